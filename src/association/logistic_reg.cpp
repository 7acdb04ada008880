/*
 * Fits a logistic regression by iteratively reweighted least squares in the coordinates of the
 * thin SVD of X, and chooses between a fast path and that exact fit. logistic_reg checks the
 * shapes first. In automatic mode, with more rows than columns and finite X and y, it then tests
 * whether the Gram matrix of X factors. It passes the fast design (or null) and a lambda that runs
 * logistic_fit_exact to fit_fast_else_exact. The exact fit stops on convergence, a NaN step,
 * separation or the iteration limit. It maps the result back to beta and takes standard errors
 * from the inverse Fisher information. A separation warning can be held in a string and printed
 * later with print_held_warning.
 */
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "association.hpp"
#include "internal.hpp"

namespace locusfit_internal {

namespace {

// Every argument error surfaces as std::invalid_argument, prefixed with the module tag.
void refuse(const std::string& what) {
    throw std::invalid_argument("[locusfit.logistic_reg] " + what);
}

void check_arguments(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const OutVector& beta,
                     const OutVector& se) {
    const Index n = X.rows();
    const Index p = X.cols();
    if (n == 0 || p == 0) {
        refuse("X must have at least one row and one column, got " + std::to_string(n) + " x " +
               std::to_string(p));
    }
    if (y.size() != n) {
        refuse("y has " + std::to_string(y.size()) + " entries but X has " + std::to_string(n) +
               " rows");
    }
    if (beta.size() != p) {
        refuse("beta has " + std::to_string(beta.size()) + " entries but X has " +
               std::to_string(p) + " columns");
    }
    if (se.size() != p) {
        refuse("se has " + std::to_string(se.size()) + " entries but X has " + std::to_string(p) +
               " columns");
    }
    if (n < p) {
        refuse("X has fewer rows (" + std::to_string(n) + ") than columns (" + std::to_string(p) +
               "); the fit needs at least as many observations as coefficients");
    }
}

// Working quantities of one IRLS iteration, from the linear predictor eta.
struct WorkingValues {
    Eigen::VectorXd g, z, w;
};

// Each call resizes g, z and w to the length of eta, so one WorkingValues can be reused across
// iterations.
void compute_working_values(const Eigen::VectorXd& eta, const Eigen::VectorXd& y,
                            WorkingValues& wv) {
    const Index n = eta.size();
    wv.g.resize(n);
    wv.z.resize(n);
    wv.w.resize(n);
    for (Index i = 0; i < n; ++i) {
        const WorkingValue v = working_value(eta(i), y(i));
        wv.g(i) = v.g;
        wv.z(i) = v.z;
        wv.w(i) = v.w;
    }
}

}  // namespace

// The test is written as !(fraction > separation_fraction), so a NaN fraction never fires. The
// percentage is truncated to an int, so 3 of 4 rows prints 75%. A non-null held receives the
// message, replacing its contents, instead of printing it.
bool separation_fires(double count, Index n, std::string* held) {
    const double fraction = count / static_cast<double>(n);
    if (!(fraction > separation_fraction)) {
        return false;
    }
    std::ostringstream line;
    line << "Warning: [locusfit.logistic_reg] A fraction of " << static_cast<int>(fraction * 100)
         << "% of the observations can be perfectly predicted (abs(y - g) < 1e-4). This might "
            "indicate complete quasi-separation. Exiting iterations early and the "
            "corresponding loglik is set to NaN";
    if (held != nullptr) {
        *held = line.str();
    } else {
        std::cout << line.str() << std::endl;
    }
    return true;
}

// Prints nothing for an empty string, so it can be called after any fit.
void print_held_warning(const std::string& held) {
    if (!held.empty()) {
        std::cout << held << std::endl;
    }
}

// When X is not finite, the fit returns NaN at once and leaves beta and se unwritten.
double logistic_fit_exact(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, OutVector beta,
                          OutVector se, int max_iter, double tol, FitEnd& end, std::string* held) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!X.allFinite()) {
        end = FitEnd::nonfinite;
        return nan;
    }
    const Index n = X.rows();
    const Index p = X.cols();

    // With X = U diag(s) V^T, each step solves only a p x p system in the coordinates gamma of eta
    // on U.
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(X, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::MatrixXd& U = svd.matrixU();
    const Eigen::VectorXd& s = svd.singularValues();
    const Eigen::MatrixXd& V = svd.matrixV();

    // The starting eta comes from the caller's beta, so the input beta is the starting point.
    // gamma starts at zero, so the first change is measured from zero.
    Eigen::VectorXd eta = X * beta;
    Eigen::VectorXd gamma = Eigen::VectorXd::Zero(p);
    Eigen::VectorXd gamma_prev;
    WorkingValues wv;

    // iteration_limit stays unless the loop ends by convergence, a NaN step or separation.
    end = FitEnd::iteration_limit;
    for (int t = 0; t < max_iter;) {
        compute_working_values(eta, y, wv);
        double count = 0.0;
        for (Index i = 0; i < n; ++i) {
            count += separation_count_term(y(i), wv.g(i));
        }
        if (separation_fires(count, n, held)) {
            end = FitEnd::separated;
            return nan;
        }
        gamma_prev = gamma;
        // These are the weighted least-squares normal equations of z on U, U^T W U gamma = U^T W
        // z, solved by LDLT.
        const Eigen::MatrixXd M = U.transpose() * wv.w.asDiagonal() * U;
        const Eigen::VectorXd r = U.transpose() * wv.w.asDiagonal() * wv.z;
        gamma = M.ldlt().solve(r);
        eta = U * gamma;
        if (gamma.hasNaN()) {
            end = FitEnd::nonfinite;
            break;  // every later update would stay NaN: the outputs are NaN either way
        }
        // tol is compared with the squared change itself. A change of 1e-4 in one coordinate gives
        // d = 1e-8.
        const double d = (gamma - gamma_prev).squaredNorm();
        if (d < tol) {
            end = FitEnd::converged;
            break;
        }
        ++t;
    }

    // Back to the columns of X: beta = V diag(1/s) U^T eta, with no threshold on s.
    const Eigen::MatrixXd back = V * s.cwiseInverse().asDiagonal() * U.transpose();
    // beta is written on every path that leaves the loop, including the iteration limit and a NaN
    // step.
    beta = back * eta;

    Eigen::VectorXd v(n);
    Eigen::VectorXd g(n);
    for (Index i = 0; i < n; ++i) {
        // g is recomputed from the final eta. v = g(1 - g) weights the information X^T diag(v) X,
        // whose inverse diagonal gives the squared standard errors.
        g(i) = 1.0 / (1.0 + std::exp(-eta(i)));
        v(i) = (1.0 - g(i)) * g(i);
    }
    const Eigen::MatrixXd information = X.transpose() * v.asDiagonal() * X;
    const Eigen::MatrixXd cov = information.inverse();
    for (Index j = 0; j < se.size(); ++j) {
        se(j) = std::sqrt(cov(j, j));
    }

    double loglik = 0.0;
    for (Index i = 0; i < n; ++i) {
        loglik += loglik_term(y(i), g(i));
    }
    return loglik;
}

double logistic_reg(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, OutVector beta,
                    OutVector se, int max_iter, double tol, Algorithm algorithm, bool* used_fast) {
    // Bad shapes throw here, before any workspace is touched.
    check_arguments(X, y, beta, se);
    LogisticWorkspace ws;
    bool fast_ready = false;
    if (algorithm == Algorithm::automatic && X.rows() > X.cols() && X.allFinite() &&
        y.allFinite()) {
        const Index p = X.cols();
        ws.reserve(X.rows(), p);
        // The fast path needs a well-conditioned X: judge it by its Gram matrix.
        auto gram = ws.gram.topLeftCorner(p, p);
        gram.setZero();
        // rankUpdate writes X^T X into the lower triangle only, and the factorization's success
        // sets fast_ready.
        gram.selfadjointView<Eigen::Lower>().rankUpdate(X.transpose());
        fast_ready = ws.solver.factor(gram);
    }
    // The fast design is always built but is passed only when fast_ready. The lambda captures X,
    // y, max_iter and tol by reference.
    FastDesign fast{X, y, nullptr, ws};
    const FitReport fit =
        fit_fast_else_exact(fast_ready ? &fast : nullptr, beta, se, true, max_iter, tol,
                            [&](Eigen::Ref<Eigen::VectorXd> b, Eigen::Ref<Eigen::VectorXd> s,
                                FitEnd& end, std::string* held) {
                                return logistic_fit_exact(X, y, b, s, max_iter, tol, end, held);
                            });
    if (used_fast != nullptr) {
        *used_fast = fit.fast;
    }
    return fit.loglik;
}

}  // namespace locusfit_internal

// This public form always uses automatic selection and does not report which path ran.
double logistic_reg(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, OutVector beta,
                    OutVector se, int max_iter, double tol) {
    return locusfit_internal::logistic_reg(X, y, beta, se, max_iter, tol,
                                           locusfit_internal::Algorithm::automatic, nullptr);
}
