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
// Every fit stops as the module's do (the change of the linear predictor below tol, and the next
// one predicted below 1e-10 tol), so the estimates are the module's to far better than 1e-8.
//
// A variant the engine cannot serve this way (an infinite or too few calls, an ill-conditioned
// kept design, a fit near the separation check, out of updates or not finite, a null fit above the
// full one) is declined: the caller hands it to the module, which decides as it always has.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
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

// The tests of single variants against one phenotype, with the work space they share.
class LogisticScan {
   public:
    LogisticScan(const LogisticGroup& group, int max_iter, double tol);

    // A buffer of n doubles for one variant's dosages.
    double* column() { return column_.data(); }

    // Tests the variant in column (n doubles, NaN missing). On success writes to row[0 .. 3] the
    // estimate, its standard error, the kept row count and the log-likelihood ratio (the full
    // fit's log-likelihood minus the null fit's), and returns true; returns false (row left
    // alone) when the module must answer.
    bool run(const double* column, double* row);

    // The score statistic of the variant in column from the shared null fit on its kept rows:
    // U^2 / V with U the sum over kept rows of x (y - fitted) and V the genotype's variance
    // after the covariates, x^T W x - x^T W C (C^T W C)^-1 C^T W x (W: the shared weights,
    // both sums over the kept rows), and the kept row count. Returns false when the kept
    // information cannot be factored or the numbers are not finite.
    bool score(const double* column, double& statistic, Index& n_obs);

   private:
    // The held-information fit over the columns cols_[0 .. q - 1] (rows n_obs) from beta: see
    // locusfit_internal::logistic_fit_held, whose rules it follows. held: lower triangle of the
    // first matrix held. Writes beta, loglik, the fitted values into g_ and, with want_se, the
    // standard error of coefficient 0 into se0.
    // start: when not null, the state at beta is known without a pass (the full fit's start
    // from the shared fit): the linear predictor start->eta (kept rows), the score start->score
    // and the sums start->sums.
    struct Start {
        const double* eta;
        const double* score;
        locusfit_internal::UpdateSums sums;
    };
    bool fit(Index q, Index n_obs, const double* y, Eigen::Ref<Eigen::VectorXd> beta,
             const Eigen::MatrixXd& held, bool refresh_after_first, bool want_se,
             const Start* start, double& loglik, double& se0);
    // One update pass of fit over the columns cols_[.. q] (rows n_obs) at beta_full_.head(q), in
    // blocks of rows that stay in the second-level cache: the update's sums, the score into
    // score_, and, in the same sweep, with gram the weighted Gram matrix at the new fitted values
    // (lower triangle of gram_) and with loglik their log-likelihood.
    locusfit_internal::UpdateSums pass(Index q, const double* y, const double* eta_in,
                                       double* eta_out, bool gram, double* loglik);
    // The weighted Gram matrix of the columns cols_[.. q] at the fitted values in g_ (lower
    // triangle of gram_), and their log-likelihood, over the kept rows.
    void weighted_gram(Index q);
    double kept_loglik(const double* y) const;
    // In the downdated layout, takes the missing rows' parts out of sums over every row.
    void drop_missing(Index q, const double* y, const double* eta_in, const double* eta_out,
                      bool gram, double* loglik, locusfit_internal::UpdateSums& sums);
    // Takes w times the outer product of the covariates at missing row k out of gram_.
    void drop_weighted_row(Index q, std::size_t k, double w);
    // The variant's missing rows into missing_; false when it holds an infinity.
    bool screen(const double* column);
    // The kept rows of the variant (column) and of the covariates into the buffers, and cols_
    // pointing at them (or at the originals when nothing is missing).
    void gather(const double* column);
    // Lower triangle of the covariates' information at the shared weights over the kept rows.
    void kept_information(Eigen::MatrixXd& out) const;

    LogisticGroup group_;
    int max_iter_;
    double tol_;
    std::vector<double> column_, kept_, y_kept_, w_kept_, shared_w_, zero_, scratch_, lanes_;
    std::vector<double> eta_, eta_next_, g_, residual_, w_;
    // The shared fit at every row: its linear predictor and residuals, the covariates' score
    // over all rows, and its sums (how many residuals lie below the separation margin).
    std::vector<double> shared_eta_, shared_r_, shared_score_;
    locusfit_internal::UpdateSums shared_sums_{};
    // The kept rows' shared linear predictor and residuals, the genotype times the shared
    // weights, and per-block work space of the fused passes.
    std::vector<double> eta_kept_, r_kept_, xw_, block_score_;
    std::vector<const double*> block_cols_;
    Eigen::MatrixXd block_gram_;
    // The kept design's Gram matrix (lower triangle), and a work vector.
    Eigen::MatrixXd xtx_;
    Eigen::VectorXd image_;
    std::vector<Index> missing_;
    std::vector<const double*> cols_;
    const double* y_ = nullptr;          // the kept outcome
    const double* weights_ = nullptr;    // the shared fit's weights at the kept rows
    const double* eta_start_ = nullptr;  // its linear predictor at the kept rows
    const double* r_start_ = nullptr;    // its residuals at the kept rows
    // The rows the passes run over. With few missing calls every row (the genotype's missing
    // calls read as 0), and the missing rows' parts are then taken out of every sum
    // (downdated); with many the kept rows, gathered.
    Index rows_ = 0;
    bool downdated_ = false;
    // The covariates at the missing rows, one row of p after another (downdated layout).
    std::vector<double> missing_design_;
    Eigen::MatrixXd gram_, held_, information_, cov_;
    Eigen::VectorXd beta_null_, beta_full_, score_, step_;
    locusfit_internal::GramSolver check_, solver_;
};

}  // namespace scan_engine
