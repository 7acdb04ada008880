// The fast logistic fit and the Cholesky solver shared by the fast paths.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "cross_products.hpp"
#include "internal.hpp"

namespace locusfit_internal {

void GramSolver::reserve(Index q) {
    scale_.resize(q);
    work_.resize(q);
    equilibrated_.resize(q, q);
    // Factor an identity once: sizes the factor's storage and leaves its status initialised
    // (a merely size-constructed LLT holds an indeterminate status that a copy would read).
    llt_.compute(Eigen::MatrixXd::Identity(q, q));
}

bool GramSolver::factor(const ConstMatrixRef& gram) {
    q_ = gram.rows();
    if (q_ == 0 || q_ > scale_.size()) {
        return false;
    }
    if (!equilibration_scales(gram, q_, scale_)) {
        return false;
    }
    auto eq = equilibrated_.topLeftCorner(q_, q_);
    bool finite = true;
    for (Index c = 0; c < q_; ++c) {
        for (Index r = c; r < q_; ++r) {
            eq(r, c) = gram(r, c) * scale_(r) * scale_(c);
            finite = finite && std::isfinite(eq(r, c));
        }
    }
    if (!finite) {
        return false;
    }
    llt_.compute(eq);
    if (llt_.info() != Eigen::Success) {
        return false;
    }
    rcond_ = llt_.rcond();
    return rcond_ >= min_rcond;
}

void GramSolver::solve(const ConstVectorRef& rhs, Eigen::Ref<Eigen::VectorXd> out) {
    auto work = work_.head(q_);
    work = rhs.cwiseProduct(scale_.head(q_));
    llt_.solveInPlace(work);
    out = work.cwiseProduct(scale_.head(q_));
}

void GramSolver::inverse(Eigen::Ref<Eigen::MatrixXd> out) {
    out.setIdentity();
    llt_.solveInPlace(out);
    const auto s = scale_.head(q_);
    out = s.asDiagonal() * out * s.asDiagonal();
}

void LogisticWorkspace::reserve(Index n, Index q) {
    eta.resize(n);
    eta_new.resize(n);
    w.resize(n);
    z.resize(n);
    g.resize(n);
    zero.setZero(n);
    scratch.resize(cross_products_scratch(q + 1, q + 1));
    columns.resize(static_cast<size_t>(q + 1));
    gram.resize(q + 1, q + 1);
    cov.resize(q, q);
    rhs.resize(q);
    b.resize(q);
    start.resize(q);
    se.resize(q);
    solver.reserve(q);
    residual.resize(n);
    score.resize(q);
    step.resize(q);
    information.resize(q, q);
    information_size = 0;
    held_solver.reserve(q);
}

namespace {

// Lower triangle of X^T diag(weights) X into the top-left q x q of ws.gram and, when z is not
// null, X^T diag(weights) z into the first q entries of its row q.
void weighted_gram(const ConstMatrixRef& X, const Eigen::VectorXd& weights, const double* z,
                   LogisticWorkspace& ws) {
    const Index n = X.rows();
    const Index q = X.cols();
    for (Index j = 0; j < q; ++j) {
        ws.columns[static_cast<size_t>(j)] = X.col(j).data();
    }
    ws.columns[static_cast<size_t>(q)] = z;
    const Index count = z != nullptr ? q + 1 : q;
    cross_products(ws.columns.data(), count, ws.columns.data(), count, weights.data(), n,
                   ws.zero.data(), true, ws.gram.data(), ws.gram.rows(), ws.scratch.data());
}

// Standard errors from the information matrix X^T diag(ws.w) X, which is also kept as the
// workspace's information matrix. False when it cannot be factored.
bool standard_errors(const ConstMatrixRef& X, LogisticWorkspace& ws, Eigen::VectorXd& se) {
    const Index q = X.cols();
    weighted_gram(X, ws.w, nullptr, ws);
    const auto gram = ws.gram.topLeftCorner(q, q);
    ws.information_size = 0;
    if (!ws.solver.factor(gram)) {
        return false;
    }
    ws.information.topLeftCorner(q, q) = gram;
    ws.information_size = q;
    auto cov = ws.cov.topLeftCorner(q, q);
    ws.solver.inverse(cov);
    for (Index j = 0; j < q; ++j) {
        se(j) = std::sqrt(cov(j, j));
    }
    return true;
}

}  // namespace

bool logistic_fit_held(const ConstMatrixRef& X, const ConstVectorRef& y,
                       Eigen::Ref<Eigen::VectorXd> beta, Eigen::VectorXd* se, int max_iter,
                       double tol, const ConstMatrixRef* held, bool refresh_after_first,
                       LogisticWorkspace& ws, double& loglik) {
    const HeldUpdateRules rules(max_iter, tol);
    const Index n = X.rows();
    const Index q = X.cols();
    auto b = ws.b.head(q);
    auto s = ws.score.head(q);
    auto step = ws.step.head(q);
    GramSolver& solver = ws.held_solver;
    const double** columns = ws.columns.data();
    for (Index j = 0; j < q; ++j) {
        columns[j] = X.col(j).data();
    }
    double* eta = ws.eta.data();
    double* eta_next = ws.eta_new.data();
    // One pass per update: the linear predictor from the coefficients (not by adding the change:
    // the log-likelihood is a sum of n terms whose rounding follows it), then g, the residuals
    // and the score there.
    const auto update = [&](const double* eta_before, double* eta_after) {
        return logistic_update(columns, q, b.data(), n, y.data(), eta_before, separation_margin,
                               eta_after, ws.g.data(), ws.residual.data(), s.data(),
                               ws.scratch.data());
    };

    b = beta;
    UpdateSums sums = update(nullptr, eta);
    bool have_matrix = false;
    if (held != nullptr) {
        have_matrix = held->rows() == q && solver.factor(*held);
    }
    double d = std::numeric_limits<double>::infinity();
    double d_prev = std::numeric_limits<double>::infinity();
    for (int updates = 0;; ++updates) {
        if (rules.too_near_separation(sums, n)) {
            return false;
        }
        if (rules.converged(updates, d, d_prev)) {
            break;
        }
        if (updates == rules.limit) {
            return false;
        }
        if (rules.refresh(updates, have_matrix, refresh_after_first, d, d_prev)) {
            auto w = ws.w.head(n);
            const auto g = ws.g.head(n);
            w = (1.0 - g.array()) * g.array();
            weighted_gram(X, ws.w, nullptr, ws);
            if (!solver.factor(ws.gram.topLeftCorner(q, q))) {
                return false;
            }
            have_matrix = true;
        }
        solver.solve(s, step);
        b += step;
        sums = update(eta, eta_next);
        d_prev = d;
        d = sums.distance;
        if (!std::isfinite(d)) {
            return false;
        }
        std::swap(eta, eta_next);
    }

    const auto g = ws.g.head(n);
    if (se != nullptr) {
        auto w = ws.w.head(n);
        w = (1.0 - g.array()) * g.array();
        if (!standard_errors(X, ws, *se)) {
            return false;
        }
    }
    loglik = logistic_loglik(y.data(), g.data(), n);
    beta = b;
    return true;
}

void block_information(const ConstMatrixRef& X, Index width, const Eigen::VectorXd& weights,
                       const Eigen::MatrixXd& covariate_information, LogisticWorkspace& ws,
                       Eigen::MatrixXd& out) {
    const Index n = X.rows();
    const Index q = X.cols();
    for (Index j = 0; j < q; ++j) {
        ws.columns[static_cast<size_t>(j)] = X.col(j).data();
    }
    // Row j < width of `scratch` holds the block column j against every column.
    cross_products(ws.columns.data(), width, ws.columns.data(), q, weights.data(), n,
                   ws.zero.data(), false, ws.gram.data(), ws.gram.rows(), ws.scratch.data());
    for (Index j = 0; j < width; ++j) {
        for (Index k = j; k < q; ++k) {
            out(k, j) = ws.gram(k, j);
        }
    }
    const Index p = q - width;
    out.block(width, width, p, p).triangularView<Eigen::Lower>() =
        covariate_information.topLeftCorner(p, p);
}

FastOutcome logistic_fit_fast(const ConstMatrixRef& X, const ConstVectorRef& y,
                              Eigen::Ref<Eigen::VectorXd> beta, Eigen::VectorXd* se, int max_iter,
                              double tol, LogisticWorkspace& ws, double& loglik,
                              std::string* held) {
    const Index n = X.rows();
    const Index q = X.cols();
    Eigen::VectorXd* current = &ws.eta;  // eta of the latest update
    Eigen::VectorXd* next = &ws.eta_new;
    auto w = ws.w.head(n);
    auto z = ws.z.head(n);
    auto b = ws.b.head(q);
    auto rhs = ws.rhs.head(q);
    auto gram = ws.gram.topLeftCorner(q, q);

    current->head(n).noalias() = X * beta;
    bool updated = false;
    FitEnd end = FitEnd::iteration_limit;
    for (int t = 0; t < max_iter;) {
        // exp(-eta) first (the library's scalar exp), then the working values from it with the
        // same operations as working_value() in a loop free of calls, which the compiler can
        // vectorise without changing a result. A non-finite w or z makes the Gram matrix or its
        // right-hand side non-finite, which sends the fit to the exact path below.
        auto e = ws.g.head(n);
        const auto eta_now = current->head(n);
        for (Index i = 0; i < n; ++i) {
            e(i) = std::exp(-eta_now(i));
        }
        Index close = 0;
        for (Index i = 0; i < n; ++i) {
            const double ei = e(i);
            const double g = 1.0 / (1.0 + ei);
            const double v = (1.0 - g) * g;
            const double g_prime = ei / ((ei + 1.0) * (ei + 1.0));
            z(i) = (y(i) - g) / g_prime + eta_now(i);
            w(i) = (g_prime * g_prime) / v;
            close += std::abs(y(i) - g) < separation_margin ? 1 : 0;
        }
        if (separation_fires(static_cast<double>(close), n, held)) {
            return {true, FitEnd::separated};
        }
        weighted_gram(X, ws.w, ws.z.data(), ws);
        rhs = ws.gram.row(q).head(q).transpose();
        if (!ws.solver.factor(gram)) {
            return {false, FitEnd::nonfinite};
        }
        ws.solver.solve(rhs, b);
        if (!b.allFinite()) {
            return {false, FitEnd::nonfinite};
        }
        next->head(n).noalias() = X * b;
        // The rotated coefficients of the exact fit change by exactly as much as eta does; in the
        // first update their previous value is zero.
        const double d = updated ? (next->head(n) - current->head(n)).squaredNorm()
                                 : next->head(n).squaredNorm();
        std::swap(current, next);
        updated = true;
        if (d < tol) {
            end = FitEnd::converged;
            break;
        }
        ++t;
    }

    auto g = ws.g.head(n);
    const auto eta = current->head(n);
    for (Index i = 0; i < n; ++i) {
        g(i) = 1.0 / (1.0 + std::exp(-eta(i)));
    }
    if (se != nullptr) {
        for (Index i = 0; i < n; ++i) {
            w(i) = (1.0 - g(i)) * g(i);
        }
        if (!standard_errors(X, ws, *se)) {
            return {false, FitEnd::nonfinite};
        }
    }
    double sum = 0.0;
    for (Index i = 0; i < n; ++i) {
        sum += loglik_term(y(i), g(i));
    }
    loglik = sum;
    if (updated) {
        beta = b;
    }
    return {true, end};
}

}  // namespace locusfit_internal
