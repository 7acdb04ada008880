// Internals of the association routines: the exact algorithms, the fast paths that reach the same
// numbers through normal equations, the choice between them, and the pieces both share.
//
// The fast paths solve Gram matrices with a Cholesky factor instead of decomposing each kept design
// by a singular value decomposition. They run only where that is accurate to rounding: every input
// they read is finite, the kept design has more rows than columns, and the equilibrated Gram matrix
// is well conditioned by a cheap estimate. Anything else goes to the exact algorithm, which then
// produces every NaN and infinity of a degenerate case.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "association.hpp"

namespace locusfit_internal {

using Index = Eigen::Index;
using ConstMatrixRef = Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
using ConstVectorRef = Eigen::Ref<const Eigen::VectorXd>;

// Which algorithm a routine may use: the fast path wherever it is accurate (the installed module),
// or always the exact algorithm (the test-only module compares the two).
enum class Algorithm { automatic, exact };

// How a logistic fit ended: its updates met tol, it ran out of max_iter updates, it stopped at the
// separation check (its warning line printed or held, nothing written), or an update turned NaN or
// the design holds a non-finite value (log-likelihood NaN).
enum class FitEnd { converged, iteration_limit, separated, nonfinite };

// Whether a fit was tried a second time from safe starting values after its first attempt failed
// (stopped at the separation check, gave a non-finite log-likelihood, or, for the null fit, a
// log-likelihood above the converged full fit's), and whether the second attempt was kept.
enum class Retry { none, kept, discarded };

// One block of logistic_lrt, for callers that choose another method for rows whose fits did not
// converge (locusscan's private module). full_end and null_end describe the fits whose results the
// row carries: after a discarded retry, the first attempt. When fitted is false the block kept
// fewer observations than the full model has coefficients and no fit ran (the other fields are
// meaningless).
struct LrtBlockStatus {
    bool fitted = false;
    FitEnd full_end = FitEnd::nonfinite;
    FitEnd null_end = FitEnd::nonfinite;
    Retry full_retry = Retry::none;
    Retry null_retry = Retry::none;
};

// Per-test record of the route taken, for the test-only module. linear_f_test: 1 fast, 0 exact,
// -1 no decomposition (empty row). logistic_lrt: -1 no fit; otherwise bit 0 set when the full fit
// took the fast path and bit 1 when the null fit did.
using RouteLog = std::vector<int>;

// ---------------------------------------------------------------------------------------------
// Logistic working quantities, shared by both fits so that they are the same numbers bit for bit.

constexpr double separation_margin = 1e-4;
constexpr double separation_fraction = 0.05;
constexpr double log_floor = 1e-20;

struct WorkingValue {
    double g, v, g_prime, z, w;
};

// g, v, g', z and w at one observation. exp(-eta) is computed once and used for g and g'; the
// expressions are those of the fit, so the values equal two separate evaluations exactly.
inline WorkingValue working_value(double eta, double y) {
    const double e = std::exp(-eta);
    WorkingValue wv{};
    wv.g = 1.0 / (1.0 + e);
    wv.v = (1.0 - wv.g) * wv.g;
    wv.g_prime = e / ((e + 1.0) * (e + 1.0));
    wv.z = (y - wv.g) / wv.g_prime + eta;
    wv.w = (wv.g_prime * wv.g_prime) / wv.v;
    return wv;
}

inline double separation_count_term(double y, double g) {
    return std::abs(y - g) < separation_margin ? 1.0 : 0.0;
}

// Given the count of observations fitted to within the margin, returns true when more than 5% of
// the n observations are, after printing the separation warning line, or, when held is not null,
// storing it in *held (without the line end) for the caller to print or drop.
bool separation_fires(double count, Index n, std::string* held = nullptr);

// Prints a warning line stored by separation_fires, if any.
void print_held_warning(const std::string& held);

// One term of the log-likelihood. For an outcome of exactly 0 or 1 the term whose factor is zero
// would add a signed zero to a finite value, so it is skipped; the sum is unchanged bit for bit.
inline double loglik_term(double y, double g) {
    if (y == 1.0 && !std::isnan(g)) {
        return std::log(g + log_floor);
    }
    if (y == 0.0 && !std::isnan(g)) {
        return std::log((1.0 - g) + log_floor);
    }
    return y * std::log(g + log_floor) + (1.0 - y) * std::log((1.0 - g) + log_floor);
}

// ---------------------------------------------------------------------------------------------
// Cholesky solver for Gram matrices with a conditioning guard.

// Largest ratio of Gram diagonal entries (squared column norms) accepted: keeps the exact path's
// rank threshold out of play.
constexpr double max_diagonal_ratio = 1e12;
// Smallest reciprocal condition number (1-norm estimate) of the equilibrated Gram matrix accepted.
constexpr double min_rcond = 1e-7;

// Equilibration of a Gram matrix: scale(j) = 1 / sqrt(gram(j, j)) for its first q columns. Returns
// false when a diagonal entry is not positive and finite, or when the diagonal spreads over more
// than max_diagonal_ratio.
template <typename Gram>
bool equilibration_scales(const Gram& gram, Index q, Eigen::VectorXd& scale) {
    double smallest = std::numeric_limits<double>::infinity();
    double largest = 0.0;
    for (Index j = 0; j < q; ++j) {
        const double d = gram(j, j);
        if (!(d > 0.0) || !std::isfinite(d)) {
            return false;
        }
        smallest = std::min(smallest, d);
        largest = std::max(largest, d);
        scale(j) = 1.0 / std::sqrt(d);
    }
    return !(largest > max_diagonal_ratio * smallest);
}

class GramSolver {
   public:
    void reserve(Index q);
    // Factors the symmetric matrix whose lower triangle is gram. Returns false unless it is
    // positive definite with finite entries and clearly well conditioned after equilibration.
    bool factor(const ConstMatrixRef& gram);
    // out = gram^-1 rhs, with the factor of the last successful factor().
    void solve(const ConstVectorRef& rhs, Eigen::Ref<Eigen::VectorXd> out);
    // out = gram^-1 (q x q), with the factor of the last successful factor().
    void inverse(Eigen::Ref<Eigen::MatrixXd> out);
    // Reciprocal condition estimate of the equilibrated matrix of the last successful factor().
    double rcond() const { return rcond_; }

   private:
    Index q_ = 0;
    double rcond_ = 0.0;
    Eigen::VectorXd scale_;
    Eigen::VectorXd work_;
    Eigen::MatrixXd equilibrated_;
    Eigen::LLT<Eigen::MatrixXd> llt_;
};

// ---------------------------------------------------------------------------------------------
// Logistic fits.

// What the fast fit did: ended as FitEnd says, or could not serve the fit (nothing written and
// nothing printed: the caller runs the exact fit).
struct FastOutcome {
    bool served;
    FitEnd end;
};

// Working storage of the fast fit, sized once per call for the largest fit it will serve.
struct LogisticWorkspace {
    Eigen::VectorXd eta, eta_new, w, z, g;
    Eigen::VectorXd zero;     // n zeros for the cross-product kernel
    Eigen::VectorXd scratch;  // the kernel's lane sums
    std::vector<const double*> columns;
    Eigen::MatrixXd gram;  // (q + 1) x (q + 1): X^T diag(w) X, and X^T diag(w) z in the last row
    Eigen::MatrixXd cov;
    Eigen::VectorXd rhs, b;
    Eigen::VectorXd start, se;  // a fit's coefficients in the fast design's order, and their SEs
    GramSolver solver;
    // Held-matrix updates: the residuals y - g, the score and the step, and the information
    // matrix of the last fit that computed standard errors (lower triangle, fast design order),
    // which the following null fit may hold fixed.
    Eigen::VectorXd residual, score, step;
    Eigen::MatrixXd information;
    Index information_size = 0;  // 0: no information matrix held
    GramSolver held_solver;
    void reserve(Index n, Index q);
};

// The fit of logistic_reg by Newton/IRLS updates on X^T diag(w) X with a Cholesky factor, with the
// exact fit's iteration semantics. X and y must be finite and X well conditioned (the caller checks
// X^T X). When it ends converged or at the iteration limit, beta holds the estimates, se (when not
// null) the standard errors and loglik the log-likelihood; when it ends at the separation check the
// warning has been printed and nothing is written.
FastOutcome logistic_fit_fast(const ConstMatrixRef& X, const ConstVectorRef& y,
                              Eigen::Ref<Eigen::VectorXd> beta, Eigen::VectorXd* se, int max_iter,
                              double tol, LogisticWorkspace& ws, double& loglik,
                              std::string* held = nullptr);

// Whether held-matrix updates may serve a fit that converges: only with a tolerance at which a
// converged Newton fit is accurate to far better than 1e-8, and an iteration limit that leaves room
// for their extra updates. Any other call gets the Newton updates and their numbers.
inline bool held_updates_allowed(int max_iter, double tol) {
    return max_iter >= 8 && tol > 0.0 && tol <= 1e-6;
}

// The same fit as logistic_fit_fast, reached with fewer weighted Gram passes: the information
// matrix is held fixed across updates (each update then needs the score X^T (y - g) only) and
// recomputed when the change of the linear predictor does not shrink fast enough, and after the
// first update when refresh_after_first is set (a first update that moves far). The held matrix
// is `held` (lower triangle of a q x q matrix, e.g. a nearby fit's information) or, when null, the
// one at the starting values. The updates continue past tol until the next change is predicted to
// be below 1e-10 tol, so that the estimates are those of the Newton fit to well within 1e-8.
//
// Returns true when it converged, with beta, se (when not null) and loglik written. Returns false
// with nothing written and nothing printed when it cannot serve the fit: a value is not finite,
// it runs out of updates (max_iter, or 50), or the fit comes near the separation check (more than
// 4% of the observations within its margin). The caller then runs the Newton fit, which decides.
bool logistic_fit_held(const ConstMatrixRef& X, const ConstVectorRef& y,
                       Eigen::Ref<Eigen::VectorXd> beta, Eigen::VectorXd* se, int max_iter,
                       double tol, const ConstMatrixRef* held, bool refresh_after_first,
                       LogisticWorkspace& ws, double& loglik);

// The information matrix X^T diag(weights) X of a design whose first `width` columns are a block
// and whose other columns are covariates, into the lower triangle of out (q x q), with the
// covariates' part taken from covariate_information (lower triangle) instead of summed: the
// first held matrix of a block fit, where covariate_information comes from all observations and
// only approximates the kept ones'.
void block_information(const ConstMatrixRef& X, Index width, const Eigen::VectorXd& weights,
                       const Eigen::MatrixXd& covariate_information, LogisticWorkspace& ws,
                       Eigen::MatrixXd& out);

// The exact fit (one SVD of X, updates in its U basis). Arguments as logistic_reg, already checked.
// A non-finite X leaves beta and se alone and gives NaN (there is no decomposition to work from).
double logistic_fit_exact(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, OutVector beta,
                          OutVector se, int max_iter, double tol, FitEnd& end,
                          std::string* held = nullptr);

// A logistic fit's log-likelihood, how it ended and whether the fast algorithm served it.
struct FitReport {
    double loglik;
    FitEnd end;
    bool fast;
};

// The fast design of one fit: the kept rows of the design, with column j holding coefficient
// columns[j] of the fit (null: coefficient j), the kept outcome, and the workspace. The caller has
// checked that x and y are finite and that x is well conditioned (its Gram matrix).
struct FastDesign {
    ConstMatrixRef x;
    ConstVectorRef y;
    const Index* columns;
    LogisticWorkspace& ws;
    // Held-matrix updates first (logistic_fit_held), with this matrix held or, when null, the one
    // at the starting values, and from held_start (fast design order) when not null. Off unless
    // `held_updates` is set. Newton updates, when they run, start from the fit's starting values.
    bool held_updates = false;
    const ConstMatrixRef* held = nullptr;
    const Eigen::VectorXd* held_start = nullptr;
    bool held_refresh = false;  // recompute the held matrix after the first update
};

// The one place where a logistic fit chooses its algorithm: the fast fit on `fast` when given and
// it can serve, else exact_fit(beta, se, end, held), which builds the exact design only when called
// and returns the log-likelihood. beta holds the starting values on entry and receives the
// estimates; se receives the standard errors (from the fast fit only when want_se). Either fit
// leaves both alone when it stops at the separation check; its warning line goes to *held when
// held is not null, else to standard output.
template <typename ExactFit>
FitReport fit_fast_else_exact(FastDesign* fast, Eigen::Ref<Eigen::VectorXd> beta,
                              Eigen::Ref<Eigen::VectorXd> se, bool want_se, int max_iter,
                              double tol, ExactFit&& exact_fit, std::string* held = nullptr) {
    if (fast != nullptr) {
        const Index q = beta.size();
        LogisticWorkspace& ws = fast->ws;
        auto start = ws.start.head(q);
        const auto column = [&](Index j) {
            return fast->columns != nullptr ? fast->columns[j] : j;
        };
        for (Index j = 0; j < q; ++j) {
            start(j) = beta(column(j));
        }
        const auto write_back = [&]() {
            for (Index j = 0; j < q; ++j) {
                beta(column(j)) = start(j);
                if (want_se) {
                    se(column(j)) = ws.se(j);
                }
            }
        };
        double loglik = std::numeric_limits<double>::quiet_NaN();
        Eigen::VectorXd* fast_se = want_se ? &ws.se : nullptr;
        if (fast->held_updates && held_updates_allowed(max_iter, tol)) {
            if (fast->held_start != nullptr) {
                start = *fast->held_start;
            }
            if (logistic_fit_held(fast->x, fast->y, start, fast_se, max_iter, tol, fast->held,
                                  fast->held_refresh, ws, loglik)) {
                write_back();
                return {loglik, FitEnd::converged, true};
            }
            for (Index j = 0; j < q; ++j) {
                start(j) = beta(column(j));
            }
        }
        const FastOutcome outcome =
            logistic_fit_fast(fast->x, fast->y, start, fast_se, max_iter, tol, ws, loglik, held);
        if (outcome.served) {
            if (outcome.end == FitEnd::separated) {
                return {loglik, outcome.end, false};
            }
            write_back();
            return {loglik, outcome.end, true};
        }
    }
    FitEnd end = FitEnd::converged;
    const double loglik = exact_fit(beta, se, end, held);
    return {loglik, end, false};
}

// ---------------------------------------------------------------------------------------------
// The routines with an explicit choice of algorithm and an optional route record (logistic_lrt
// also with an optional record of how each block's fits went: status, one entry per block).

double logistic_reg(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, OutVector beta,
                    OutVector se, int max_iter, double tol, Algorithm algorithm, bool* used_fast);

void logistic_lrt(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                  const Eigen::VectorXd& phenotype, int test_size,
                  const std::vector<int>& tested_cols, ResultMatrix res, int max_iter, double tol,
                  Algorithm algorithm, RouteLog* routes,
                  std::vector<LrtBlockStatus>* status = nullptr);

void linear_f_test(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                   const Eigen::VectorXd& phenotype, int test_size,
                   const std::vector<int>& tested_cols, ResultMatrix res, Algorithm algorithm,
                   RouteLog* routes);

}  // namespace locusfit_internal
