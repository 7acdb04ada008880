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
    bool fit(Index q, Index n_obs, const double* y, Eigen::Ref<Eigen::VectorXd> beta,
             const Eigen::MatrixXd& held, bool refresh_after_first, bool want_se, double& loglik,
             double& se0);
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
    std::vector<Index> missing_;
    std::vector<const double*> cols_;
    const double* y_ = nullptr;        // the kept outcome
    const double* weights_ = nullptr;  // the shared fit's weights at the kept rows
    Eigen::MatrixXd gram_, held_, information_, cov_;
    Eigen::VectorXd beta_null_, beta_full_, score_, step_;
    locusfit_internal::GramSolver check_, solver_;
};

}  // namespace scan_engine
