#include "firth.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "cross_products.hpp"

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
// A step is kept when the penalized log-likelihood does not fall by more than this fraction of its
// size: near the maximum the change of a step is far below the rounding error of the sum of n
// terms, while an overshooting step lowers it by orders of magnitude more.
constexpr double rounding_margin = 1e-10;

[[noreturn]] void refuse(const std::string& what) {
    throw std::invalid_argument("[locusscan._kernels.firth_lrt] " + what);
}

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
    const bool all_free = f == q;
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
    Eigen::MatrixXd hat_factor(std::min(hat_rows, n), q);
    Eigen::VectorXd leverage(n);
    Eigen::VectorXd residual(n);
    Eigen::VectorXd score(q);
    Eigen::VectorXd step_free(f);
    Eigen::VectorXd step = Eigen::VectorXd::Zero(q);
    Eigen::VectorXd candidate(q);
    Eigen::MatrixXd info_free;
    Eigen::LLT<Eigen::MatrixXd> llt_free;

    for (int iteration = 0; iteration < max_iter; ++iteration) {
        // Hat diagonal h_i = w_i x_i^T I^-1 x_i, with x_i^T I^-1 x_i the squared norm of row i of
        // X D L^-T; in slices of rows that stay in cache.
        for (Index first = 0; first < n; first += hat_rows) {
            const Index rows = std::min(hat_rows, n - first);
            auto slice = hat_factor.topRows(rows);
            slice = X.middleRows(first, rows) * current.scale.asDiagonal();
            current.llt.matrixU().solveInPlace<Eigen::OnTheRight>(slice);
            leverage.segment(first, rows) = slice.rowwise().squaredNorm();
        }
        for (Index i = 0; i < n; ++i) {
            const double h = current.w(i) * leverage(i);
            const double p = current.pi(i);
            residual(i) = y(i) - p + h * (0.5 - p);
        }
        score.noalias() = X.transpose() * residual;

        if (all_free) {
            step = current.solve(score);
        } else {
            // I_FF^-1 U_F through the equilibrated block (D I D)_FF.
            info_free.resize(f, f);
            const Eigen::MatrixXd info = current.info.selfadjointView<Eigen::Lower>();
            for (Index a = 0; a < f; ++a) {
                for (Index b = 0; b < f; ++b) {
                    info_free(a, b) =
                        info(free[static_cast<size_t>(a)], free[static_cast<size_t>(b)]);
                }
                const double d = current.scale(free[static_cast<size_t>(a)]);
                step_free(a) = d * score(free[static_cast<size_t>(a)]);
            }
            llt_free.compute(info_free);
            if (llt_free.info() != Eigen::Success) {
                return Status::failed;
            }
            step_free = llt_free.solve(step_free);
            for (Index a = 0; a < f; ++a) {
                const Index j = free[static_cast<size_t>(a)];
                step(j) = current.scale(j) * step_free(a);
            }
        }
        if (!step.allFinite()) {
            return Status::failed;
        }

        // Converged: the full step moves the linear predictor by less than tol (squared norm, as
        // the unpenalized fits measure it). The step is taken, so the estimates carry the
        // quadratically smaller error of the next iterate.
        if ((X * step).squaredNorm() < tol) {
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

        const double floor = current.pen_loglik - rounding_margin * std::abs(current.pen_loglik);
        bool accepted = false;
        double scale = 1.0;
        for (int halving = 0; halving <= max_halvings; ++halving, scale *= 0.5) {
            candidate = beta + scale * step;
            const double value = evaluate(X, y, candidate, ws, trial);
            if (!std::isnan(value) && value >= floor) {
                accepted = true;
                break;
            }
        }
        if (!accepted) {
            return Status::failed;
        }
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
    const Index m = genotypes.cols();
    const Index p = covariates.cols();
    if (test_size < 1) {
        refuse("test_size must be at least 1, got " + std::to_string(test_size));
    }
    const Index width = test_size;
    const Index n_test = m / width;
    const Index q = width + p;
    if (covariates.rows() != n) {
        refuse("covariates has " + std::to_string(covariates.rows()) + " rows but genotypes has " +
               std::to_string(n));
    }
    if (phenotype.size() != n) {
        refuse("phenotype has " + std::to_string(phenotype.size()) + " entries but genotypes has " +
               std::to_string(n) + " rows");
    }
    for (const int col : tested_cols) {
        if (col < 0 || col >= test_size) {
            refuse("tested_cols entry " + std::to_string(col) + " is outside 0 ... test_size - 1");
        }
    }
    for (const int block : blocks) {
        if (block < 0 || block >= n_test) {
            refuse("blocks entry " + std::to_string(block) + " is outside 0 ... " +
                   std::to_string(n_test - 1) + " (the chunk holds " + std::to_string(n_test) +
                   " blocks)");
        }
    }
    if (res.rows() != static_cast<Index>(blocks.size()) || res.cols() != 2 * width + 2) {
        refuse("res should be a matrix of size (len(blocks), test_size * 2 + 2)");
    }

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
        res.row(row).setConstant(nan);
        res(row, 2 * width) = static_cast<double>(n_obs);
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

        for (Index j = 0; j < width; ++j) {
            res(row, 2 * j) = beta_full(j);
            res(row, 2 * j + 1) = full_status == Status::converged ? std::sqrt(cov(j, j)) : nan;
        }
        if (full_status == Status::converged && null_status == Status::converged) {
            res(row, 2 * width + 1) = ll_full - ll_null;
            status[k] = Status::converged;
        } else {
            status[k] = full_status != Status::converged ? full_status : null_status;
        }
    }
    return status;
}

}  // namespace firth
