#include "firth.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "block_tests.hpp"
#include "cross_products.hpp"
#include "kernel_checks.hpp"

namespace firth {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Smallest reciprocal condition estimate of the information accepted: below it the design is
// treated as singular (collinear columns), since the penalty and the steps would be rounding noise.
constexpr double min_rcond = 1e-14;
// Rows per slice of the hat-diagonal computation.
constexpr Index hat_rows = 256;
// Largest number of halvings of one Newton step.
constexpr int max_halvings = 40;
// A step is kept only when it raises the penalized log-likelihood by more than this many units of
// rounding of its value times the square root of its number of terms (n log terms and q of the log
// determinant): the typical rounding error of a sum whose terms' errors are independent.
constexpr double rounding_margin = 4.0;
// Fisher-scoring steps until one moves the linear predictor by less than this (squared norm),
// Newton's steps from then on.
constexpr double newton_switch = 1e-2;
// ... unless they shrink by at least this factor per step (ordinary variants, where the penalty is
// small against the likelihood): Fisher steps then finish the fit at a fraction of the cost of a
// Newton step (which sums over n rows q^3 / 2 products for the curvature of the penalty).
constexpr double fast_rate = 0.05;
// At convergence the estimated distance left to the maximum (squared change of the linear
// predictor) is below this fraction of tol.
constexpr double accuracy = 1e-8;

// Storage of one fit, sized once for n rows and q columns.
struct Workspace {
    Eigen::VectorXd zero;     // n zeros for the cross-product kernel
    Eigen::VectorXd scratch;  // the kernel's lane sums
    std::vector<const double*> columns;
    void reserve(Index n, Index q) {
        zero.setZero(n);
        scratch.resize(locusfit_internal::cross_products_scratch(q, q));
        columns.resize(static_cast<size_t>(q));
    }
};

// Everything the fit needs at one coefficient vector, with storage reused across iterations.
// The information I = X^T W X is factored after equilibration: D I D = L L^T with
// D = diag(1 / sqrt(I_jj)), so that the singularity check does not depend on the scales of the
// columns (a covariate in days next to one in centuries).
struct Evaluation {
    Eigen::VectorXd eta, pi, w;
    Eigen::MatrixXd info;   // D I D, lower triangle
    Eigen::VectorXd scale;  // the diagonal of D
    Eigen::LLT<Eigen::MatrixXd> llt;
    double pen_loglik = nan;

    // I^-1 rhs.
    Eigen::VectorXd solve(const Eigen::VectorXd& rhs) const {
        return scale.cwiseProduct(llt.solve(scale.cwiseProduct(rhs)));
    }
};

// Fills ev at beta and returns the penalized log-likelihood (NaN when the information is singular
// or a value is not finite).
double evaluate(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& beta,
                Workspace& ws, Evaluation& ev) {
    const Index n = X.rows();
    const Index q = X.cols();
    ev.eta.noalias() = X * beta;
    ev.pi.resize(n);
    ev.w.resize(n);
    double loglik = 0.0;
    for (Index i = 0; i < n; ++i) {
        // With e = exp(-|eta|) in (0, 1]: log(1 + e) gives both log pi and log(1 - pi) without
        // cancellation (to an absolute error of one rounding, also where e is tiny).
        const double eta = ev.eta(i);
        const double e = std::exp(-std::abs(eta));
        const double log1pe = std::log(1.0 + e);
        const double log_pi = eta >= 0.0 ? -log1pe : eta - log1pe;
        const double log_1m_pi = eta >= 0.0 ? -eta - log1pe : -log1pe;
        const double inv = 1.0 / (1.0 + e);
        ev.pi(i) = eta >= 0.0 ? inv : e * inv;
        ev.w(i) = e * inv * inv;
        const double yi = y(i);
        if (yi == 1.0) {
            loglik += log_pi;
        } else if (yi == 0.0) {
            loglik += log_1m_pi;
        } else {
            loglik += yi * log_pi + (1.0 - yi) * log_1m_pi;
        }
    }
    for (Index j = 0; j < q; ++j) {
        ws.columns[static_cast<size_t>(j)] = X.col(j).data();
    }
    ev.info.setZero(q, q);
    locusfit_internal::cross_products(ws.columns.data(), q, ws.columns.data(), q, ev.w.data(), n,
                                      ws.zero.data(), true, ev.info.data(), q, ws.scratch.data());
    ev.pen_loglik = nan;
    ev.scale.resize(q);
    double log_scale = 0.0;
    for (Index j = 0; j < q; ++j) {
        const double d = ev.info(j, j);
        if (!(d > 0.0) || !std::isfinite(d)) {
            return nan;
        }
        ev.scale(j) = 1.0 / std::sqrt(d);
        log_scale += std::log(ev.scale(j));
    }
    for (Index c = 0; c < q; ++c) {
        for (Index r = c; r < q; ++r) {
            ev.info(r, c) *= ev.scale(r) * ev.scale(c);
        }
    }
    if (!ev.info.allFinite()) {
        return nan;
    }
    ev.llt.compute(ev.info);
    if (ev.llt.info() != Eigen::Success || !(ev.llt.rcond() >= min_rcond)) {
        return nan;
    }
    // 1/2 log det I = sum of log L_jj - sum of log D_jj.
    double half_log_det = -log_scale;
    const auto diag = ev.llt.matrixLLT().diagonal();
    for (Index j = 0; j < q; ++j) {
        half_log_det += std::log(diag(j));
    }
    const double value = loglik + half_log_det;
    if (std::isfinite(value)) {
        ev.pen_loglik = value;
    }
    return ev.pen_loglik;
}

}  // namespace

Status penalized_fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                     const std::vector<Index>& free, Eigen::VectorXd& beta, double& pen_loglik,
                     Eigen::MatrixXd* cov, int max_iter, double tol) {
    const Index n = X.rows();
    const Index q = X.cols();
    const Index f = static_cast<Index>(free.size());
    pen_loglik = nan;

    Workspace ws;
    ws.reserve(n, q);
    Evaluation current;
    Evaluation trial;
    if (std::isnan(evaluate(X, y, beta, ws, current))) {
        // X and y are finite and so is the start, so the information is singular: X does not
        // have full column rank.
        return Status::singular_design;
    }
    const Index pairs = q * (q + 1) / 2;
    const Index slice_rows = std::min(hat_rows, n);
    Eigen::MatrixXd hat_factor(slice_rows, q);
    Eigen::MatrixXd pair_products(slice_rows, pairs);
    Eigen::MatrixXd weighted_rows(slice_rows, q);
    Eigen::MatrixXd curvature(pairs, q);
    Eigen::VectorXd leverage(n);
    Eigen::VectorXd residual(n);
    Eigen::VectorXd second_weight(n);
    Eigen::VectorXd score(q);
    Eigen::VectorXd rhs_free(f);
    Eigen::VectorXd step = Eigen::VectorXd::Zero(q);
    Eigen::VectorXd candidate(q);
    Eigen::MatrixXd info_free(f, f);
    Eigen::MatrixXd hessian;
    Eigen::LLT<Eigen::MatrixXd> llt_free;
    const double sqrt2 = std::sqrt(2.0);
    bool newton = false;
    double last_full_change = 0.0;  // the squared change of the last full Fisher step (0: none)
    bool tried_newton = false;      // a Fisher step at rounding level was replaced by Newton's

    // step = M_FF^-1 U*_F (zero outside F) for the equilibrated matrix m = D M D; false when
    // m_FF is not positive definite.
    const auto solve_free = [&](const Eigen::MatrixXd& m) {
        for (Index a = 0; a < f; ++a) {
            const Index ja = free[static_cast<size_t>(a)];
            for (Index b = 0; b < f; ++b) {
                info_free(a, b) = m(ja, free[static_cast<size_t>(b)]);
            }
            rhs_free(a) = current.scale(ja) * score(ja);
        }
        llt_free.compute(info_free);
        if (llt_free.info() != Eigen::Success) {
            return false;
        }
        rhs_free = llt_free.solve(rhs_free);
        step.setZero();
        for (Index a = 0; a < f; ++a) {
            const Index j = free[static_cast<size_t>(a)];
            step(j) = current.scale(j) * rhs_free(a);
        }
        return step.allFinite();
    };

    for (int iteration = 0; iteration < max_iter; ++iteration) {
        // Rows u_i = L^-1 D x_i of the equilibrated design (D I D = L L^T), in slices of rows that
        // stay in cache: x_i^T I^-1 x_i = |u_i|^2 gives the hat diagonal h_i = w_i |u_i|^2, and,
        // in the Newton phase, (x_i^T I^-1 x_j)^2 = (u_i (x) u_i) . (u_j (x) u_j) the curvature of
        // the penalty (see below).
        const Eigen::MatrixXd info = current.info.selfadjointView<Eigen::Lower>();
        if (newton) {
            curvature.setZero();
        }
        for (Index first = 0; first < n; first += hat_rows) {
            const Index rows = std::min(hat_rows, n - first);
            auto slice = hat_factor.topRows(rows);
            slice = X.middleRows(first, rows) * current.scale.asDiagonal();
            current.llt.matrixU().solveInPlace<Eigen::OnTheRight>(slice);
            leverage.segment(first, rows) = slice.rowwise().squaredNorm();
            if (newton) {
                // Pair products of each row's u (off-diagonal pairs weighted by sqrt 2), against
                // the rows of D X weighted by w (1 - 2 pi).
                auto pairs_slice = pair_products.topRows(rows);
                Index k = 0;
                for (Index a = 0; a < q; ++a) {
                    pairs_slice.col(k++) = slice.col(a).cwiseAbs2();
                    for (Index b = a + 1; b < q; ++b) {
                        pairs_slice.col(k++) = sqrt2 * slice.col(a).cwiseProduct(slice.col(b));
                    }
                }
                auto weighted = weighted_rows.topRows(rows);
                for (Index i = 0; i < rows; ++i) {
                    const double p = current.pi(first + i);
                    weighted.row(i) = (current.w(first + i) * (1.0 - 2.0 * p)) *
                                      X.row(first + i).cwiseProduct(current.scale.transpose());
                }
                curvature.noalias() += pairs_slice.transpose() * weighted;
            }
        }
        for (Index i = 0; i < n; ++i) {
            const double h = current.w(i) * leverage(i);
            const double p = current.pi(i);
            residual(i) = y(i) - p + h * (0.5 - p);
        }
        score.noalias() = X.transpose() * residual;

        // The step: Newton's on the penalized log-likelihood in the Newton phase (when its negative
        // Hessian is positive definite on F), else Fisher scoring, I_FF^-1 U*_F. Fisher steps leave
        // out the curvature of the penalty and so converge only linearly, slowly where the penalty
        // is as curved as the likelihood (few carriers, separation); they bring the fit close,
        // Newton's steps finish it quadratically. In equilibrated coordinates the negative Hessian
        // is D I D + 1/2 (F - S), with F_kl = tr(I^-1 I_k I^-1 I_l) = (M^T M)_kl,
        // M = sum_i w_i (1 - 2 pi_i) (u_i (x) u_i) (D x_i)^T, and
        // S_kl = tr(I^-1 I_kl) = sum_i w_i (1 - 6 pi_i + 6 pi_i^2) |u_i|^2 (D x_i)_k (D x_i)_l,
        // where I_k and I_kl are the first and second derivatives of I.
        bool newton_step = false;
        if (newton) {
            for (Index i = 0; i < n; ++i) {
                const double p = current.pi(i);
                second_weight(i) = current.w(i) * (1.0 - 6.0 * p + 6.0 * p * p) * leverage(i);
            }
            const Eigen::MatrixXd xd = X * current.scale.asDiagonal();
            hessian.noalias() = xd.transpose() * second_weight.asDiagonal() * xd;
            hessian = info + 0.5 * (curvature.transpose() * curvature - hessian);
            newton_step = solve_free(hessian);
        }
        if (!newton_step && !solve_free(info)) {
            return Status::failed;
        }
        const double change = (X * step).squaredNorm();
        // Fisher steps shrink by a constant factor, their rate: the distance to the maximum after
        // a step of length s is about s rate / (1 - rate). Estimated from two full steps in a row
        // (1, i.e. unknown, after a halved one).
        const double rate =
            !newton_step && last_full_change > 0.0 ? std::sqrt(change / last_full_change) : 1.0;
        if (!newton && change < newton_switch && rate > fast_rate) {
            newton = true;  // from the next iteration on: Fisher steps would take long
        }
        // The distance to the maximum left after the step (squared, in the linear predictor): for
        // a Newton step of the order of the square of its length, for a Fisher step its length
        // times rate / (1 - rate).
        const double ratio = rate / (1.0 - std::min(rate, 0.5));
        const double left = newton_step ? change * change : change * ratio * ratio;
        // The rounding error of the penalized log-likelihood (a sum of n + q terms).
        const double rounding = rounding_margin * std::sqrt(static_cast<double>(n + q)) *
                                std::numeric_limits<double>::epsilon() *
                                (std::abs(current.pen_loglik) + 1.0);
        // The gain the step promises, U*^T step (twice that of a quadratic: the gradient is U*).
        const double promised = score.dot(step);

        // Converged: the step moves the linear predictor by less than tol (squared norm, as the
        // unpenalized fits measure it) and leaves a far smaller distance to the maximum; or its
        // gain is below the rounding of the penalized log-likelihood, so that no line search can
        // check it, and the distance it leaves is small (a Newton step, or a fast Fisher step;
        // a slow Fisher step is replaced by a Newton step first). Either way the step is taken.
        const bool at_rounding = !(promised > 4.0 * rounding);
        if (at_rounding && !newton_step && !(left < accuracy * tol) && !tried_newton) {
            newton = true;
            tried_newton = true;
            continue;  // the same point again, with Newton's step
        }
        if ((change < tol && left < accuracy * tol) || at_rounding) {
            beta += step;
            if (std::isnan(evaluate(X, y, beta, ws, current))) {
                return Status::failed;
            }
            pen_loglik = current.pen_loglik;
            if (cov != nullptr) {
                const auto d = current.scale.asDiagonal();
                *cov = d * current.llt.solve(Eigen::MatrixXd::Identity(q, q)) * d;
            }
            return Status::converged;
        }

        // A step is taken only when it raises the penalized log-likelihood by more than its
        // rounding error: a Fisher step that overshoots to the other side of the maximum, to a
        // value equal up to rounding (the step for a single carrier is twice too long), is halved
        // instead. The step promises a gain well above rounding, so a step that gains nothing
        // after max_halvings halvings means the fit failed.
        bool accepted = false;
        double scale = 1.0;
        for (int halving = 0; halving <= max_halvings; ++halving, scale *= 0.5) {
            candidate = beta + scale * step;
            const double value = evaluate(X, y, candidate, ws, trial);
            if (!std::isnan(value) && value > current.pen_loglik + rounding) {
                accepted = true;
                break;
            }
        }
        if (!accepted) {
            return Status::failed;
        }
        last_full_change = scale == 1.0 && !newton_step ? change : 0.0;
        beta = candidate;
        std::swap(current, trial);
    }
    return Status::iteration_limit;
}

std::vector<Status> firth_lrt(const ConstMatrix& genotypes, const ConstMatrix& covariates,
                              const ConstVector& phenotype, int test_size,
                              const std::vector<int>& tested_cols, const std::vector<int>& blocks,
                              ResultRows res, int max_iter, double tol) {
    const Index n = genotypes.rows();
    const Index p = covariates.cols();
    // A repeated tested position is harmless here: it is marked once.
    kernel_checks::check_block_arguments("firth_lrt",
                                         {n, genotypes.cols(), covariates.rows(), phenotype.size(),
                                          test_size, tested_cols, &blocks, res.rows(), res.cols()},
                                         false);
    const Index width = test_size;
    const Index q = width + p;

    std::vector<char> tested(static_cast<size_t>(width), 0);
    for (const int col : tested_cols) {
        tested[static_cast<size_t>(col)] = 1;
    }
    std::vector<Index> all_cols;
    std::vector<Index> null_cols;
    for (Index j = 0; j < q; ++j) {
        all_cols.push_back(j);
        if (j >= width || !tested[static_cast<size_t>(j)]) {
            null_cols.push_back(j);
        }
    }

    // Starting values of the covariates: their penalized fit on every row (zeros when it fails,
    // e.g. for a non-finite phenotype). It depends on the covariates and the phenotype only, so a
    // block's result does not depend on which other blocks share the call.
    Eigen::VectorXd cov_beta = Eigen::VectorXd::Zero(p);
    if (!blocks.empty() && p > 0 && n >= p) {
        const Eigen::MatrixXd c = covariates;
        const Eigen::VectorXd yy = phenotype;
        std::vector<Index> cov_cols;
        for (Index j = 0; j < p; ++j) {
            cov_cols.push_back(j);
        }
        double ll = nan;
        if (c.allFinite() && yy.allFinite() &&
            penalized_fit(c, yy, cov_cols, cov_beta, ll, nullptr, max_iter, tol) !=
                Status::converged) {
            cov_beta.setZero();
        }
    }

    std::vector<Status> status(blocks.size(), Status::failed);
    std::vector<Index> kept;
    kept.reserve(static_cast<size_t>(n));
    Eigen::MatrixXd x;
    Eigen::VectorXd y;
    Eigen::VectorXd beta_null;
    Eigen::VectorXd beta_full;
    Eigen::MatrixXd cov;
    for (size_t k = 0; k < blocks.size(); ++k) {
        const Index row = static_cast<Index>(k);
        const Index first = static_cast<Index>(blocks[k]) * width;
        kept.clear();
        for (Index r = 0; r < n; ++r) {
            bool missing = false;
            for (Index j = 0; j < width; ++j) {
                missing = missing || std::isnan(genotypes(r, first + j));
            }
            if (!missing) {
                kept.push_back(r);
            }
        }
        const Index n_obs = static_cast<Index>(kept.size());
        block_tests::write_empty_row(res, row, width, n_obs);
        if (n_obs < q || q == 0) {
            status[k] = Status::too_few_observations;
            continue;
        }
        x.resize(n_obs, q);
        y.resize(n_obs);
        for (Index i = 0; i < n_obs; ++i) {
            const Index r = kept[static_cast<size_t>(i)];
            for (Index j = 0; j < width; ++j) {
                x(i, j) = genotypes(r, first + j);
            }
            for (Index j = 0; j < p; ++j) {
                x(i, width + j) = covariates(r, j);
            }
            y(i) = phenotype(r);
        }
        if (!x.allFinite() || !y.allFinite()) {
            status[k] = Status::failed;
            continue;
        }

        // The null fit from the covariates' estimates (block positions 0), then the free fit from
        // the null estimates.
        beta_null = Eigen::VectorXd::Zero(q);
        beta_null.tail(p) = cov_beta;
        double ll_null = nan;
        const Status null_status =
            penalized_fit(x, y, null_cols, beta_null, ll_null, nullptr, max_iter, tol);
        if (null_status == Status::singular_design) {
            status[k] = Status::singular_design;
            continue;
        }
        beta_full = null_status == Status::converged ? beta_null : Eigen::VectorXd::Zero(q);
        double ll_full = nan;
        const Status full_status =
            penalized_fit(x, y, all_cols, beta_full, ll_full, &cov, max_iter, tol);

        const bool both_converged =
            full_status == Status::converged && null_status == Status::converged;
        block_tests::write_row(
            res, row, width, beta_full,
            [&](Index j) { return full_status == Status::converged ? std::sqrt(cov(j, j)) : nan; },
            n_obs, both_converged ? ll_full - ll_null : nan);
        if (both_converged) {
            status[k] = Status::converged;
        } else {
            status[k] = full_status != Status::converged ? full_status : null_status;
        }
    }
    return status;
}

}  // namespace firth
