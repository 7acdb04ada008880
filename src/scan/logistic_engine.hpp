// The scan engine's logistic half: likelihood-ratio tests of single variants against one binary
// phenotype, from a covariates-only fit made once per phenotype and sample set.
//
// The covariates-only (null) fit, its fitted probabilities and its information matrix depend only
// on the phenotype and the covariates. They are computed once when a scan is planned and read
// here for every variant:
// - a variant without missing calls has that fit as its null fit;
// - a variant with missing calls starts its null fit from the shared estimates, with the shared
//   information downdated over the missing samples held as the first matrix, and iterates to the
//   same convergence rule as the module's held-information fits;
// - the full fit starts from (0, null estimates), holding the information at the null fit.
// The full fit's first state is the shared fit's, known without a pass over the rows; each later
// update is one sweep over the columns that also makes, where the next check wants them, the
// weighted Gram matrix and the log-likelihood. With few missing calls the sweeps run over every
// row (the missing calls read as 0) and the missing rows' parts are taken out of each sum, so the
// covariates are read where they lie rather than gathered per variant.
// Several variants are tested together: each keeps its own state and decisions, and every sweep
// runs in blocks of rows on which each variant of the group that waits for a sweep takes its turn,
// so a block of the design is read from memory once for all of them. A variant's sums do not
// depend on the others: its numbers are those it has alone.
// Every fit stops as the module's do (the change of the linear predictor below tol, and the next
// one predicted below 1e-10 tol), so the estimates are the module's to far better than 1e-8.
//
// A variant the engine cannot serve this way (an infinite or too few calls, an ill-conditioned
// kept design, a fit near the separation check, out of updates or not finite, a null fit above the
// full one) is declined: the caller hands it to the module, which decides as it always has.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "array_views.hpp"
#include "cross_products.hpp"
#include "internal.hpp"

namespace scan_engine {

using array_views::ConstMatrix;
using array_views::ConstVector;
using array_views::Index;

// A phenotype's prepared state, as views of the caller's arrays.
struct LogisticGroup {
    Index n = 0;                          // samples
    Index p = 0;                          // covariate columns
    const double* design = nullptr;       // covariates, n x p (column-major)
    const double* y = nullptr;            // outcome, n
    const double* beta = nullptr;         // covariates-only estimates, p
    const double* fitted = nullptr;       // fitted probabilities at beta, n
    const double* information = nullptr;  // C^T diag(w) C at beta, p x p (full, symmetric)
    const double* ctc = nullptr;          // C^T C, p x p (full, symmetric)
    double loglik = std::numeric_limits<double>::quiet_NaN();  // log-likelihood at beta
};

// The arrays of a LogisticGroup. ok is false when the covariates-only fit could not be made to
// the engine's standard (the fit would stop at the separation check, run out of updates, or the
// design is ill conditioned): every variant then goes to the module.
struct PreparedLogistic {
    std::vector<double> design, y, beta, fitted, information, ctc;
    double loglik = std::numeric_limits<double>::quiet_NaN();
    bool ok = false;
};
PreparedLogistic prepare_logistic(const ConstMatrix& covariates, const ConstVector& y, int max_iter,
                                  double tol);

// Whether the engine serves fits with this iteration limit and tolerance: only where the module
// itself runs held-information fits, whose numbers do not depend on the starting values.
bool logistic_engine_serves(int max_iter, double tol);

// The shared fit's state at every row, as the first update pass of a fit from it computes it:
// its linear predictor (the genotype's coefficient 0 adds nothing), weights and residuals, the
// covariates' score and the pass's sums. Read by every variant's fits.
struct SharedLogistic {
    explicit SharedLogistic(const LogisticGroup& group);
    LogisticGroup group;
    std::vector<double> weights, eta, r, score, zero;
    locusfit_internal::UpdateSums sums{};
};

// What a test asks for next: a sweep over its rows, or nothing more (the test is over).
enum class Sweep { none, products, update, gram };

// One variant's likelihood-ratio test as a sequence of sweeps over its rows, with the decisions
// between them. A sweep is made by the caller, block by block (sweep_begin, sweep_block over
// consecutive row blocks of block_rows from row 0 to rows(), sweep_end), so that several
// variants can take their turns on each block of the design while it is in the cache; the sums of
// a sweep do not depend on what else is done between its blocks.
class VariantFit {
   public:
    // Rows per block: a multiple of the update's row chunk, small enough that a block of the
    // design stays in the second-level cache while several variants read it.
    static constexpr Index block_rows = 4096;

    VariantFit(const SharedLogistic& shared, int max_iter, double tol);

    // A buffer of n doubles for one variant's dosages.
    double* column() { return column_.data(); }

    // Starts the test of the variant in column (n doubles, NaN missing; read until the test is
    // over). Returns the first sweep it needs, or Sweep::none when it is declined at once.
    Sweep begin(const double* column);
    // The rows the current sweep runs over.
    Index rows() const { return rows_; }
    void sweep_begin();
    void sweep_block(Index first, Index rows);
    void sweep_end();
    // Goes on after a sweep: the next sweep needed, or Sweep::none when the test is over.
    Sweep advance();
    // After the test: true with row[0 .. 3] written (the estimate, its standard error, the kept
    // row count and the log-likelihood ratio), false (row left alone) when the module must answer.
    bool result(double* row) const;

    // The score statistic of the variant in column from the shared null fit on its kept rows:
    // U^2 / V with U the sum over kept rows of x (y - fitted) and V the genotype's variance
    // after the covariates, x^T W x - x^T W C (C^T W C)^-1 C^T W x (W: the shared weights,
    // both sums over the kept rows), and the kept row count. Returns false when the kept
    // information cannot be factored or the numbers are not finite.
    bool score(const double* column, double& statistic, Index& n_obs);

   private:
    // A held-information fit over the columns cols_[.. q] (rows n_obs) from *beta, following
    // the rules of locusfit_internal::logistic_fit_held, held as its state between sweeps.
    // held: lower triangle of the first matrix held. On success writes *beta, loglik, the
    // fitted values into g_ and, with want_se, the standard error of coefficient 0 into se0.
    // start: when set, the state at beta is known without a pass (the full fit's start from the
    // shared fit): the linear predictor start.eta (kept rows), the score start.score and the
    // sums start.sums.
    struct Start {
        const double* eta;
        const double* score;
        locusfit_internal::UpdateSums sums;
    };
    enum class Resume { begin, first_pass, refresh_gram, pass, final_gram };
    enum class Status { sweep, done, failed };
    struct Fit {
        Index q = 0;
        Index n_obs = 0;
        Eigen::VectorXd* beta = nullptr;
        const Eigen::MatrixXd* held = nullptr;
        bool refresh_after_first = false;
        bool want_se = false;
        bool has_start = false;
        Start start{};
        Resume at = Resume::begin;
        // The loop's state: the latest linear predictor, the pending pass's output and flags,
        // and whether gram_ and ll hold the values at the latest pass's fitted values.
        const double* eta_now = nullptr;
        double* eta_out = nullptr;
        bool pass_gram = false;
        bool pass_loglik = false;
        double ll = std::numeric_limits<double>::quiet_NaN();
        bool gram_fresh = false;
        bool ll_fresh = false;
        bool have_matrix = false;
        locusfit_internal::UpdateSums sums{};
        double d = 0.0;
        double d_prev = 0.0;
        int updates = 0;
        double loglik = std::numeric_limits<double>::quiet_NaN();
        double se0 = 0.0;
    };
    void fit_start(Index q, Eigen::VectorXd* beta, const Eigen::MatrixXd* held,
                   bool refresh_after_first, bool want_se, const Start* start);
    Status fit_resume();
    Status fit_loop_start();
    Status fit_top();
    Status fit_refresh();
    Status fit_step();
    Status fit_after_pass();
    Status fit_finish();
    Status fit_final();
    Status fit_complete();

    // The test's stages between the fits.
    Sweep after_products();
    Sweep after_full();
    Sweep after_null();
    // Continues the current fit; on its end goes to the next stage.
    Sweep go_on();

    // The requests of the sweeps.
    Sweep request_update(Index q, const double* eta_in, double* eta_out, bool gram, bool loglik);
    Sweep request_gram(Index q);

    // In the downdated layout, takes the missing rows' parts out of sums over every row.
    void drop_missing(Index q, const double* y, const double* eta_in, const double* eta_out,
                      bool gram, double* loglik, locusfit_internal::UpdateSums& sums);
    // Takes w times the outer product of the covariates at missing row k out of gram_.
    void drop_weighted_row(Index q, std::size_t k, double w);
    double kept_loglik(const double* y) const;
    // The variant's missing rows into missing_; false when it holds an infinity.
    bool screen(const double* column);
    // The kept rows of the variant (column) and of the covariates into the buffers, and cols_
    // pointing at them (or at the originals when few are missing).
    void gather(const double* column);
    // Lower triangle of the covariates' information at the shared weights over the kept rows.
    void kept_information(Eigen::MatrixXd& out) const;
    // The last q columns of cols_.
    const double* const* last_columns(Index q) const {
        return cols_.data() + (cols_.size() - static_cast<std::size_t>(q));
    }

    const SharedLogistic& shared_;
    const LogisticGroup& group_;
    int max_iter_;
    double tol_;
    locusfit_internal::HeldUpdateRules rules_;
    std::vector<double> column_, kept_, y_kept_, w_kept_, scratch_, lanes_;
    std::vector<double> eta_, eta_next_, g_, residual_, w_;
    // The kept rows' shared linear predictor and residuals (gathered layout), the genotype times
    // the shared weights over a block, and per-block work space of the sweeps.
    std::vector<double> eta_kept_, r_kept_, xw_, block_score_;
    std::vector<const double*> block_cols_, product_cols_;
    Eigen::MatrixXd block_gram_, products_, block_products_;
    // The kept design's Gram matrix (lower triangle), and a work vector.
    Eigen::MatrixXd xtx_;
    Eigen::VectorXd image_;
    std::vector<Index> missing_;
    std::vector<const double*> cols_;
    const double* y_ = nullptr;          // the kept outcome
    const double* weights_ = nullptr;    // the shared fit's weights at the kept rows
    const double* eta_start_ = nullptr;  // its linear predictor at the kept rows
    const double* r_start_ = nullptr;    // its residuals at the kept rows
    // The rows the sweeps run over. With few missing calls every row (the genotype's missing
    // calls read as 0), and the missing rows' parts are then taken out of every sum
    // (downdated); with many the kept rows, gathered.
    Index rows_ = 0;
    bool downdated_ = false;
    // The covariates at the missing rows, one row of p after another (downdated layout).
    std::vector<double> missing_design_;
    Eigen::MatrixXd gram_, held_, information_, cov_;
    Eigen::VectorXd beta_null_, beta_full_, score_, step_;
    locusfit_internal::GramSolver check_, solver_;

    // The current sweep: its kind and, for an update, its columns, input and output linear
    // predictors and what it also makes; its sums as they add up.
    Sweep sweep_ = Sweep::none;
    Index sweep_q_ = 0;
    const double* sweep_eta_in_ = nullptr;
    double* sweep_eta_out_ = nullptr;
    bool sweep_gram_ = false;
    bool sweep_loglik_ = false;
    locusfit_internal::UpdateSums sweep_sums_{};
    double sweep_ll_ = 0.0;

    // The test's state: its stage, the fits' estimates and starting score, and its outcome.
    enum class Stage { products, full, null, over };
    Stage stage_ = Stage::over;
    Fit fit_;
    Index n_obs_ = 0;
    Eigen::VectorXd beta_, start_score_, null_start_;
    Start from_shared_{};
    double ll_full_ = 0.0;
    double ll_null_ = 0.0;
    double se0_ = 0.0;
    bool ok_ = false;
};

// The tests of single variants against one phenotype: up to group_size variants at a time, each
// with its own VariantFit, take their turns on every block of rows of each sweep.
class LogisticScan {
   public:
    // Variants tested together by default.
    static constexpr Index default_group = 8;

    LogisticScan(const LogisticGroup& group, int max_iter, double tol,
                 Index group_size = default_group);

    // column(j, buffer) gives variant j's n dosages (NaN missing), in buffer (room for n
    // doubles) or in memory of its own that stays valid until the call ends.
    using ColumnSource = std::function<const double*(Index j, double* buffer)>;

    // Tests variants 0 .. m - 1: answered[j] = 1 with row j of rows (4 doubles each) as
    // VariantFit::result writes it, or answered[j] = 0 (row left alone) where the module must
    // answer. A variant's numbers do not depend on the group size nor on the other variants.
    void run(Index m, const ColumnSource& column, double* rows, std::uint8_t* answered);

    // VariantFit::score on the first variant slot (column: that slot's buffer or any n doubles).
    double* column() { return fits_.front().column(); }
    bool score(const double* column, double& statistic, Index& n_obs) {
        return fits_.front().score(column, statistic, n_obs);
    }

    // The sweeps over the rows made so far, one per variant and sweep.
    Index sweeps() const { return sweeps_; }

   private:
    SharedLogistic shared_;
    int max_iter_;
    double tol_;
    Index group_size_;
    std::vector<VariantFit> fits_;
    Index sweeps_ = 0;
};

}  // namespace scan_engine
