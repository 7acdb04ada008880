// The fast logistic fit and the Cholesky solver shared by the fast paths.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "paths.hpp"

namespace locusfit_paths {

void GramSolver::reserve(Index q) {
    scale_.resize(q);
    work_.resize(q);
    equilibrated_.resize(q, q);
    llt_ = Eigen::LLT<Eigen::MatrixXd>(q);
}

bool GramSolver::factor(const ConstMatrixRef& gram) {
    q_ = gram.rows();
    if (q_ == 0 || q_ > scale_.size()) {
        return false;
    }
    double smallest = std::numeric_limits<double>::infinity();
    double largest = 0.0;
    for (Index j = 0; j < q_; ++j) {
        const double d = gram(j, j);
        if (!(d > 0.0) || !std::isfinite(d)) {
            return false;
        }
        smallest = std::min(smallest, d);
        largest = std::max(largest, d);
        scale_(j) = 1.0 / std::sqrt(d);
    }
    if (largest > max_diagonal_ratio * smallest) {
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
    const double rcond = llt_.rcond();
    return rcond >= min_rcond;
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
    weighted.resize(n, q);
    gram.resize(q, q);
    rhs.resize(q);
    b.resize(q);
    solver.reserve(q);
}

namespace {

// Lower triangle of X^T diag(weights) X into ws.gram (top-left q x q).
void weighted_gram(const ConstMatrixRef& X, const Eigen::VectorXd& weights, Index n,
                   LogisticWorkspace& ws) {
    const Index q = X.cols();
    auto wx = ws.weighted.topLeftCorner(n, q);
    wx.noalias() = weights.head(n).asDiagonal() * X;
    auto gram = ws.gram.topLeftCorner(q, q);
    gram.triangularView<Eigen::Lower>() = X.transpose() * wx;
}

}  // namespace

FitOutcome logistic_fit_fast(const ConstMatrixRef& X, const ConstVectorRef& y,
                             Eigen::Ref<Eigen::VectorXd> beta, Eigen::VectorXd* se, int max_iter,
                             double tol, LogisticWorkspace& ws, double& loglik) {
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
    for (int t = 0; t < max_iter;) {
        double count = 0.0;
        bool finite = true;
        for (Index i = 0; i < n; ++i) {
            const WorkingValue wv = working_value((*current)(i), y(i));
            count += separation_count_term(y(i), wv.g);
            w(i) = wv.w;
            z(i) = wv.z;
            finite = finite && std::isfinite(wv.w) && std::isfinite(wv.z);
        }
        if (separation_fires(count, n)) {
            return FitOutcome::separated;
        }
        if (!finite) {
            return FitOutcome::needs_exact;
        }
        weighted_gram(X, ws.w, n, ws);
        rhs.noalias() = ws.weighted.topLeftCorner(n, q).transpose() * z;
        if (!ws.solver.factor(gram)) {
            return FitOutcome::needs_exact;
        }
        ws.solver.solve(rhs, b);
        if (!b.allFinite()) {
            return FitOutcome::needs_exact;
        }
        next->head(n).noalias() = X * b;
        // The rotated coefficients of the exact fit change by exactly as much as eta does; in the
        // first update their previous value is zero.
        const double d = updated ? (next->head(n) - current->head(n)).squaredNorm()
                                 : next->head(n).squaredNorm();
        std::swap(current, next);
        updated = true;
        if (d < tol) {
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
        weighted_gram(X, ws.w, n, ws);
        if (!ws.solver.factor(gram)) {
            return FitOutcome::needs_exact;
        }
        auto cov = ws.weighted.topLeftCorner(q, q);  // free again: q <= n
        ws.solver.inverse(cov);
        for (Index j = 0; j < q; ++j) {
            (*se)(j) = std::sqrt(cov(j, j));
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
    return FitOutcome::completed;
}

}  // namespace locusfit_paths
