#include "logistic_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "cross_products.hpp"

namespace scan_engine {

namespace {

using locusfit_internal::cross_products;
using locusfit_internal::cross_products_scratch;

std::size_t checked_count(Index a, Index b) {
    if (a < 0 || b < 0 ||
        (a > 0 && static_cast<std::size_t>(b) > std::numeric_limits<std::size_t>::max() /
                                                    sizeof(double) / static_cast<std::size_t>(a))) {
        throw std::length_error("logistic engine: array size out of range");
    }
    return static_cast<std::size_t>(a) * static_cast<std::size_t>(b);
}

// Mirrors the lower triangle of a square matrix into its upper one.
void mirror(Eigen::Ref<Eigen::MatrixXd> m) {
    m.triangularView<Eigen::StrictlyUpper>() = m.transpose();
}

}  // namespace

bool logistic_engine_serves(int max_iter, double tol) {
    return locusfit_internal::held_updates_allowed(max_iter, tol);
}

PreparedLogistic prepare_logistic(const ConstMatrix& covariates, const ConstVector& y, int max_iter,
                                  double tol) {
    const Index n = covariates.rows();
    const Index p = covariates.cols();
    if (y.size() != n) {
        throw std::invalid_argument("logistic engine: y must have one entry per covariate row");
    }
    PreparedLogistic out;
    const Eigen::MatrixXd c = covariates;
    const Eigen::VectorXd yv = y;
    out.design.assign(c.data(), c.data() + checked_count(n, p));
    out.y.assign(yv.data(), yv.data() + n);
    out.beta.assign(static_cast<std::size_t>(p), 0.0);
    out.fitted.assign(static_cast<std::size_t>(n), 0.0);
    out.information.assign(checked_count(p, p), 0.0);
    out.ctc.assign(checked_count(p, p), 0.0);
    if (p == 0 || n <= p || !c.allFinite() || !yv.allFinite() ||
        !logistic_engine_serves(max_iter, tol)) {
        return out;
    }
    Eigen::Map<Eigen::MatrixXd> ctc(out.ctc.data(), p, p);
    ctc.setZero();
    ctc.selfadjointView<Eigen::Lower>().rankUpdate(c.transpose());
    mirror(ctc);
    locusfit_internal::GramSolver check;
    check.reserve(p);
    if (!check.factor(ctc)) {
        return out;
    }
    // The module's covariates-only fit, then held-information updates to the engine's rule.
    Eigen::VectorXd beta = Eigen::VectorXd::Zero(p);
    Eigen::VectorXd se = Eigen::VectorXd::Zero(p);
    const double first = locusfit_internal::logistic_reg(
        c, yv, beta, se, max_iter, tol, locusfit_internal::Algorithm::automatic, nullptr);
    if (!std::isfinite(first) || !beta.allFinite()) {
        return out;
    }
    locusfit_internal::LogisticWorkspace ws;
    ws.reserve(n, p);
    double loglik = std::numeric_limits<double>::quiet_NaN();
    if (!locusfit_internal::logistic_fit_held(c, yv, beta, nullptr, max_iter, tol, nullptr, false,
                                              ws, loglik)) {
        return out;
    }
    std::copy(beta.data(), beta.data() + p, out.beta.begin());
    std::copy(ws.g.data(), ws.g.data() + n, out.fitted.begin());
    Eigen::VectorXd w(n);
    for (Index i = 0; i < n; ++i) {
        const double g = ws.g(i);
        w(i) = (1.0 - g) * g;
    }
    std::vector<const double*> columns(static_cast<std::size_t>(p));
    for (Index j = 0; j < p; ++j) {
        columns[static_cast<std::size_t>(j)] = c.col(j).data();
    }
    Eigen::Map<Eigen::MatrixXd> information(out.information.data(), p, p);
    Eigen::VectorXd scratch(cross_products_scratch(p, p));
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(n);
    cross_products(columns.data(), p, columns.data(), p, w.data(), n, zero.data(), true,
                   information.data(), p, scratch.data());
    mirror(information);
    out.loglik = loglik;
    out.ok = std::isfinite(loglik) && information.allFinite();
    return out;
}

LogisticScan::LogisticScan(const LogisticGroup& group, int max_iter, double tol)
    : group_(group), max_iter_(max_iter), tol_(tol) {
    const Index n = group.n;
    const Index p = group.p;
    const Index q = p + 1;
    column_.resize(static_cast<std::size_t>(n));
    kept_.resize(checked_count(n, q));
    y_kept_.resize(static_cast<std::size_t>(n));
    w_kept_.resize(static_cast<std::size_t>(n));
    shared_w_.resize(static_cast<std::size_t>(n));
    for (Index i = 0; i < n; ++i) {
        const double f = group.fitted[i];
        shared_w_[static_cast<std::size_t>(i)] = (1.0 - f) * f;
    }
    zero_.assign(static_cast<std::size_t>(n), 0.0);
    scratch_.resize(static_cast<std::size_t>(cross_products_scratch(q + 1, q + 1)));
    lanes_.resize(checked_count(16, q));
    eta_.resize(static_cast<std::size_t>(n));
    eta_next_.resize(static_cast<std::size_t>(n));
    g_.resize(static_cast<std::size_t>(n));
    residual_.resize(static_cast<std::size_t>(n));
    w_.resize(static_cast<std::size_t>(n));
    missing_.reserve(static_cast<std::size_t>(n));
    cols_.resize(static_cast<std::size_t>(q));
    gram_.resize(q, q);
    held_.resize(q, q);
    information_.resize(p, p);
    cov_.resize(q, q);
    beta_null_.resize(p);
    beta_full_.resize(q);
    score_.resize(q);
    step_.resize(q);
    check_.reserve(q);
    solver_.reserve(q);
    eta_kept_.resize(static_cast<std::size_t>(n));
    r_kept_.resize(static_cast<std::size_t>(n));
    xw_.resize(static_cast<std::size_t>(n));
    block_score_.resize(static_cast<std::size_t>(q));
    block_cols_.resize(static_cast<std::size_t>(q));
    block_gram_.resize(q, q);
    xtx_.resize(q, q);
    image_.resize(q);
    // The shared fit's state at every row, as the first update pass of a fit from it computes
    // it: its linear predictor (the genotype's coefficient 0 adds nothing), fitted values and
    // residuals, and the covariates' score.
    shared_eta_.resize(static_cast<std::size_t>(n));
    shared_r_.resize(static_cast<std::size_t>(n));
    shared_score_.resize(static_cast<std::size_t>(p));
    std::vector<const double*> design(static_cast<std::size_t>(p));
    for (Index c = 0; c < p; ++c) {
        design[static_cast<std::size_t>(c)] = group.design + c * n;
    }
    shared_sums_ = locusfit_internal::logistic_update(
        design.data(), p, group.beta, n, group.y, nullptr, locusfit_internal::separation_margin,
        shared_eta_.data(), g_.data(), shared_r_.data(), shared_score_.data(), lanes_.data());
}

bool LogisticScan::screen(const double* column) {
    missing_.clear();
    for (Index i = 0; i < group_.n; ++i) {
        const double x = column[i];
        if (std::isnan(x)) {
            missing_.push_back(i);
        } else if (std::isinf(x)) {
            return false;
        }
    }
    return true;
}

void LogisticScan::gather(const double* column) {
    const Index n = group_.n;
    const Index p = group_.p;
    // Sweeps over every row: the genotype column x, the shared design and fit as they are.
    const auto use_all_rows = [&](const double* x, bool downdated) {
        cols_[0] = x;
        for (Index c = 0; c < p; ++c) {
            cols_[static_cast<std::size_t>(c + 1)] = group_.design + c * n;
        }
        y_ = group_.y;
        weights_ = shared_w_.data();
        eta_start_ = shared_eta_.data();
        r_start_ = shared_r_.data();
        rows_ = n;
        downdated_ = downdated;
    };
    if (missing_.empty()) {
        use_all_rows(column, false);
        return;
    }
    if (4 * static_cast<Index>(missing_.size()) <= n) {
        double* x = kept_.data();
        for (Index i = 0; i < n; ++i) {
            x[i] = column[i];
        }
        for (const Index d : missing_) {
            x[d] = 0.0;
        }
        use_all_rows(x, true);
        missing_design_.resize(missing_.size() * static_cast<std::size_t>(p));
        for (Index c = 0; c < p; ++c) {
            const double* column_c = group_.design + c * n;
            for (std::size_t k = 0; k < missing_.size(); ++k) {
                missing_design_[k * static_cast<std::size_t>(p) + static_cast<std::size_t>(c)] =
                    column_c[missing_[k]];
            }
        }
        return;
    }
    const Index n_obs = n - static_cast<Index>(missing_.size());
    rows_ = n_obs;
    downdated_ = false;
    const auto copy_kept = [&](const double* src, double* dst) {
        Index from = 0;
        Index to = 0;
        for (const Index d : missing_) {
            std::copy(src + from, src + d, dst + to);
            to += d - from;
            from = d + 1;
        }
        std::copy(src + from, src + n, dst + to);
    };
    copy_kept(column, kept_.data());
    cols_[0] = kept_.data();
    for (Index c = 0; c < p; ++c) {
        double* dst = kept_.data() + (c + 1) * n_obs;
        copy_kept(group_.design + c * n, dst);
        cols_[static_cast<std::size_t>(c + 1)] = dst;
    }
    copy_kept(group_.y, y_kept_.data());
    y_ = y_kept_.data();
    copy_kept(group_.fitted, w_kept_.data());
    for (Index i = 0; i < n_obs; ++i) {
        const double f = w_kept_[static_cast<std::size_t>(i)];
        w_kept_[static_cast<std::size_t>(i)] = (1.0 - f) * f;
    }
    weights_ = w_kept_.data();
    copy_kept(shared_eta_.data(), eta_kept_.data());
    copy_kept(shared_r_.data(), r_kept_.data());
    eta_start_ = eta_kept_.data();
    r_start_ = r_kept_.data();
}

void LogisticScan::kept_information(Eigen::MatrixXd& out) const {
    const Index n = group_.n;
    const Index p = group_.p;
    for (Index c = 0; c < p; ++c) {
        for (Index r = c; r < p; ++r) {
            double s = 0.0;
            for (const Index d : missing_) {
                const double f = group_.fitted[d];
                s += group_.design[r * n + d] * ((1.0 - f) * f) * group_.design[c * n + d];
            }
            out(r, c) = group_.information[r * p + c] - s;
        }
    }
}

locusfit_internal::UpdateSums LogisticScan::pass(Index q, const double* y, const double* eta_in,
                                                 double* eta_out, bool gram, double* loglik) {
    const Index n_rows = rows_;
    // Rows per block: a multiple of the update's row chunk, small enough that the block's
    // columns stay in the second-level cache between the update and the Gram matrix.
    constexpr Index block_rows = 4096;
    const double* const* columns = cols_.data() + (cols_.size() - static_cast<std::size_t>(q));
    const double* b = beta_full_.data();
    auto s = score_.head(q);
    s.setZero();
    if (gram) {
        gram_.topLeftCorner(q, q).setZero();
    }
    double ll = 0.0;
    locusfit_internal::UpdateSums sums{0.0, 0.0, 0.0};
    for (Index first = 0; first < n_rows; first += block_rows) {
        const Index rows = std::min(block_rows, n_rows - first);
        for (Index j = 0; j < q; ++j) {
            block_cols_[static_cast<std::size_t>(j)] = columns[j] + first;
        }
        const locusfit_internal::UpdateSums part = locusfit_internal::logistic_update(
            block_cols_.data(), q, b, rows, y + first, eta_in == nullptr ? nullptr : eta_in + first,
            locusfit_internal::separation_margin, eta_out + first, g_.data() + first,
            residual_.data() + first, block_score_.data(), lanes_.data());
        sums.distance += part.distance;
        sums.close += part.close;
        sums.check += part.check;
        for (Index j = 0; j < q; ++j) {
            s(j) += block_score_[static_cast<std::size_t>(j)];
        }
        if (gram) {
            double* w = w_.data() + first;
            const double* g = g_.data() + first;
            for (Index i = 0; i < rows; ++i) {
                w[i] = (1.0 - g[i]) * g[i];
            }
            cross_products(block_cols_.data(), q, block_cols_.data(), q, w, rows, zero_.data(),
                           true, block_gram_.data(), block_gram_.rows(), scratch_.data());
            for (Index c = 0; c < q; ++c) {
                for (Index r = c; r < q; ++r) {
                    gram_(r, c) += block_gram_(r, c);
                }
            }
        }
        if (loglik != nullptr) {
            ll += locusfit_internal::logistic_loglik(y + first, g_.data() + first, rows);
        }
    }
    if (loglik != nullptr) {
        *loglik = ll;
    }
    drop_missing(q, y, eta_in, eta_out, gram, loglik, sums);
    return sums;
}

void LogisticScan::drop_missing(Index q, const double* y, const double* eta_in,
                                const double* eta_out, bool gram, double* loglik,
                                locusfit_internal::UpdateSums& sums) {
    if (!downdated_) {
        return;
    }
    // The genotype (column 0 of the full fit) reads 0 at the missing rows: only the covariates'
    // parts are taken out.
    const Index p = group_.p;
    const Index skip = q - p;
    auto s = score_.head(q);
    for (std::size_t k = 0; k < missing_.size(); ++k) {
        const Index d = missing_[k];
        const double* c = missing_design_.data() + k * static_cast<std::size_t>(p);
        const double r = residual_[static_cast<std::size_t>(d)];
        const double g = g_[static_cast<std::size_t>(d)];
        for (Index j = 0; j < p; ++j) {
            s(skip + j) -= c[j] * r;
        }
        sums.close -= std::abs(r) < locusfit_internal::separation_margin ? 1.0 : 0.0;
        if (eta_in != nullptr) {
            const double change = eta_out[d] - eta_in[d];
            sums.distance -= change * change;
        }
        if (gram) {
            drop_weighted_row(q, k, (1.0 - g) * g);
        }
        if (loglik != nullptr) {
            *loglik -= locusfit_internal::loglik_term(y[d], g);
        }
    }
    // A distance is a sum of squares: rounding must not leave it below 0.
    sums.distance = std::max(sums.distance, 0.0);
}

void LogisticScan::drop_weighted_row(Index q, std::size_t k, double w) {
    const Index p = group_.p;
    const Index skip = q - p;
    const double* c = missing_design_.data() + k * static_cast<std::size_t>(p);
    for (Index j = 0; j < p; ++j) {
        const double wc = w * c[j];
        for (Index r = j; r < p; ++r) {
            gram_(skip + r, skip + j) -= wc * c[r];
        }
    }
}

void LogisticScan::weighted_gram(Index q) {
    for (Index i = 0; i < rows_; ++i) {
        const double g = g_[static_cast<std::size_t>(i)];
        w_[static_cast<std::size_t>(i)] = (1.0 - g) * g;
    }
    const double* const* columns = cols_.data() + (cols_.size() - static_cast<std::size_t>(q));
    cross_products(columns, q, columns, q, w_.data(), rows_, zero_.data(), true, gram_.data(),
                   gram_.rows(), scratch_.data());
    if (downdated_) {
        for (std::size_t k = 0; k < missing_.size(); ++k) {
            drop_weighted_row(q, k, w_[static_cast<std::size_t>(missing_[k])]);
        }
    }
}

double LogisticScan::kept_loglik(const double* y) const {
    double ll = locusfit_internal::logistic_loglik(y, g_.data(), rows_);
    if (downdated_) {
        for (const Index d : missing_) {
            ll -= locusfit_internal::loglik_term(y[d], g_[static_cast<std::size_t>(d)]);
        }
    }
    return ll;
}

bool LogisticScan::fit(Index q, Index n_obs, const double* y, Eigen::Ref<Eigen::VectorXd> beta,
                       const Eigen::MatrixXd& held, bool refresh_after_first, bool want_se,
                       const Start* start, double& loglik, double& se0) {
    // The rules of locusfit_internal::logistic_fit_held.
    const locusfit_internal::HeldUpdateRules rules(max_iter_, tol_);
    auto b = beta_full_.head(q);
    auto s = score_.head(q);
    auto step = step_.head(q);
    double* eta = eta_.data();
    double* eta_next = eta_next_.data();
    const double* eta_now = eta;
    double ll = std::numeric_limits<double>::quiet_NaN();
    // Whether gram_ and ll hold the values at the latest pass's fitted values.
    bool gram_fresh = false;
    bool ll_fresh = false;

    b = beta;
    locusfit_internal::UpdateSums sums{};
    if (start != nullptr) {
        eta_now = start->eta;
        s = Eigen::Map<const Eigen::VectorXd>(start->score, q);
        sums = start->sums;
    } else {
        sums = pass(q, y, nullptr, eta, false, nullptr);
    }
    bool have_matrix = solver_.factor(held.topLeftCorner(q, q));
    double d = std::numeric_limits<double>::infinity();
    double d_prev = std::numeric_limits<double>::infinity();
    for (int updates = 0;; ++updates) {
        if (rules.too_near_separation(sums, n_obs)) {
            return false;
        }
        if (rules.converged(updates, d, d_prev)) {
            break;
        }
        if (updates == rules.limit) {
            return false;
        }
        if (rules.refresh(updates, have_matrix, refresh_after_first, d, d_prev)) {
            if (!gram_fresh) {
                weighted_gram(q);  // at the latest fitted values
            }
            if (!solver_.factor(gram_.topLeftCorner(q, q))) {
                return false;
            }
            have_matrix = true;
        }
        solver_.solve(s, step);
        b += step;
        // The change of the linear predictor this step makes, from the kept rows' Gram matrix.
        // When it ends the fit by the rules and is so small that nothing computed at the new
        // estimates moves beyond rounding (the log-likelihood by the step's second-order gain,
        // the standard errors by less than 1e-10 relative), the sweep at them is not made.
        const auto kept_xtx = xtx_.bottomRightCorner(q, q);
        auto image = image_.head(q);
        image.noalias() = kept_xtx.selfadjointView<Eigen::Lower>() * step;
        const double d_next = std::max(step.dot(image), 0.0);
        if (ll_fresh && rules.converged(updates + 1, d_next, d) &&
            (!want_se || (gram_fresh && d_next < rules.target))) {
            ll += 0.5 * s.dot(step);
            break;
        }
        // The Gram matrix is made in the same sweep when the next check will want it: the
        // refresh after the first update, and, where the rate so far predicts that this update
        // ends the fit, the matrix of the standard errors; the log-likelihood likewise.
        const double predicted = d * (d / d_prev) * (d / d_prev);
        const bool last = std::isfinite(d_prev) && d_prev > 0.0 && predicted < tol_ &&
                          predicted * (predicted / d) < 100.0 * rules.target;
        const bool gram = (updates == 0 && refresh_after_first) || (last && want_se);
        const bool with_loglik = last || d < tol_ || (!want_se && updates > 0);
        double* const out = eta_now == eta ? eta_next : eta;
        sums = pass(q, y, eta_now, out, gram, with_loglik ? &ll : nullptr);
        gram_fresh = gram;
        ll_fresh = with_loglik;
        d_prev = d;
        d = sums.distance;
        if (!std::isfinite(d)) {
            return false;
        }
        eta_now = out;
    }
    if (want_se) {
        if (!gram_fresh) {
            weighted_gram(q);
        }
        if (!solver_.factor(gram_.topLeftCorner(q, q))) {
            return false;
        }
        auto cov = cov_.topLeftCorner(q, q);
        solver_.inverse(cov);
        se0 = std::sqrt(cov(0, 0));
    }
    loglik = ll_fresh ? ll : kept_loglik(y);
    beta = b;
    return std::isfinite(loglik) && b.allFinite();
}

bool LogisticScan::run(const double* column, double* row) {
    const Index n = group_.n;
    const Index p = group_.p;
    const Index q = p + 1;
    if (!screen(column)) {
        return false;
    }
    const Index n_obs = n - static_cast<Index>(missing_.size());
    // The fits need more kept rows than coefficients; a square design goes to the module.
    if (n_obs <= q) {
        return false;
    }
    gather(column);

    // One sweep over the kept design gives the genotype's products with every column, plain and
    // at the shared weights, and its score at the shared fit: the genotype and the genotype
    // times the weights against the genotype, the covariates and the shared residuals.
    {
        const double* x = cols_[0];
        for (Index i = 0; i < rows_; ++i) {
            xw_[static_cast<std::size_t>(i)] = x[i] * weights_[i];
        }
    }
    const double* sweep_a[2] = {cols_[0], xw_.data()};
    std::vector<const double*>& sweep_b = block_cols_;
    sweep_b.assign(cols_.begin(), cols_.end());
    sweep_b.push_back(r_start_);
    const Index width = q + 1;
    Eigen::MatrixXd products(width, 2);
    cross_products(sweep_a, 2, sweep_b.data(), width, nullptr, rows_, zero_.data(), false,
                   products.data(), width, scratch_.data());

    // The kept design must be well conditioned, judged as the module judges it: by its Gram
    // matrix, the covariates' part downdated over the missing rows while they are few.
    gram_.col(0) = products.col(0).head(q);
    auto cc = gram_.bottomRightCorner(p, p);
    if (4 * static_cast<Index>(missing_.size()) <= n) {
        for (Index c = 0; c < p; ++c) {
            for (Index r = c; r < p; ++r) {
                double s = 0.0;
                for (const Index d : missing_) {
                    s += group_.design[r * n + d] * group_.design[c * n + d];
                }
                cc(r, c) = group_.ctc[r * p + c] - s;
            }
        }
    } else {
        Eigen::MatrixXd kept_ctc(p, p);
        cross_products(cols_.data() + 1, p, cols_.data() + 1, p, nullptr, n_obs, zero_.data(), true,
                       kept_ctc.data(), p, scratch_.data());
        cc.triangularView<Eigen::Lower>() = kept_ctc;
    }
    if (!check_.factor(gram_)) {
        return false;
    }
    xtx_ = gram_;

    // The covariates' information at the shared weights over the kept rows: the first matrix
    // held by both fits.
    if (missing_.empty()) {
        information_ = Eigen::Map<const Eigen::MatrixXd>(group_.information, p, p);
    } else {
        kept_information(information_);
    }

    // The full fit from (0, shared estimates), holding the information there over the kept
    // rows. Without missing calls that matrix is the information at the start exactly; with them
    // the first update's matrix replaces it.
    // The fit's state there is the shared fit's at the kept rows: the covariates' score is the
    // shared one less the missing rows' part, and so are the sums of the separation check.
    Eigen::Map<const Eigen::VectorXd> shared_beta(group_.beta, p);
    held_.col(0) = products.col(1).head(q);
    held_.bottomRightCorner(p, p).triangularView<Eigen::Lower>() = information_;
    Eigen::VectorXd beta(q);
    beta(0) = 0.0;
    beta.tail(p) = shared_beta;
    Eigen::VectorXd start_score(q);
    start_score(0) = products(q, 0);
    Start from_shared{eta_start_, start_score.data(), shared_sums_};
    for (Index c = 0; c < p; ++c) {
        double s = shared_score_[static_cast<std::size_t>(c)];
        for (const Index d : missing_) {
            s -= group_.design[c * n + d] * shared_r_[static_cast<std::size_t>(d)];
        }
        start_score(1 + c) = s;
    }
    for (const Index d : missing_) {
        from_shared.sums.close -=
            std::abs(shared_r_[static_cast<std::size_t>(d)]) < locusfit_internal::separation_margin
                ? 1.0
                : 0.0;
    }
    double ll_full = 0.0;
    double se0 = 0.0;
    if (!fit(q, n_obs, y_, beta, held_, !missing_.empty(), true, &from_shared, ll_full, se0)) {
        return false;
    }

    // The null fit: without missing calls the shared fit is it. With them it holds the full
    // fit's final information (its covariates' part, left in gram_ by the standard errors) and
    // starts one step closer: the covariates' coefficients move by H_cc^-1 H_cx beta_x when the
    // genotype's beta_x is set to 0.
    double ll_null = group_.loglik;
    if (!missing_.empty()) {
        information_.triangularView<Eigen::Lower>() = gram_.block(1, 1, p, p);
        beta_null_ = beta.tail(p);
        if (check_.factor(information_)) {
            Eigen::VectorXd shift(p);
            check_.solve(gram_.block(1, 0, p, 1) * beta(0), shift);
            if (shift.allFinite()) {
                beta_null_ += shift;
            }
        }
        double unused = 0.0;
        Eigen::VectorXd start = beta_null_;
        if (!fit(p, n_obs, y_, start, information_, false, false, nullptr, ll_null, unused)) {
            return false;
        }
    }

    // As the module: a null fit above the converged full fit is not at the null optimum.
    const double margin = tol_ + 2.0 * static_cast<double>(n_obs) *
                                     std::numeric_limits<double>::epsilon() *
                                     (std::abs(ll_full) + 4.0);
    if (!(ll_null <= ll_full + margin) || !std::isfinite(se0)) {
        return false;
    }
    row[0] = beta(0);
    row[1] = se0;
    row[2] = static_cast<double>(n_obs);
    row[3] = ll_full - ll_null;
    return true;
}

bool LogisticScan::score(const double* column, double& statistic, Index& n_obs) {
    const Index n = group_.n;
    const Index p = group_.p;
    const Index q = p + 1;
    n_obs = 0;
    if (!screen(column)) {
        return false;
    }
    n_obs = n - static_cast<Index>(missing_.size());
    if (n_obs <= q) {
        return false;
    }
    gather(column);
    // Residuals of the shared fit at the kept rows.
    const double* x = cols_[0];
    Eigen::VectorXd u(q);
    {
        // u(0) = sum x r; u(1 + c) = sum c r, over kept rows.
        Index k = 0;
        Index next_missing = 0;
        const std::size_t n_missing = missing_.size();
        u.setZero();
        for (Index i = 0; i < n; ++i) {
            if (static_cast<std::size_t>(next_missing) < n_missing &&
                missing_[static_cast<std::size_t>(next_missing)] == i) {
                ++next_missing;
                continue;
            }
            const double r = group_.y[i] - group_.fitted[i];
            u(0) += x[downdated_ ? i : k] * r;
            ++k;
        }
        for (const Index d : missing_) {
            const double r = group_.y[d] - group_.fitted[d];
            for (Index c = 0; c < p; ++c) {
                u(1 + c) -= group_.design[c * n + d] * r;
            }
        }
    }
    // The information at the shared weights over the kept rows.
    Eigen::VectorXd products(q);
    cross_products(cols_.data(), 1, cols_.data(), q, weights_, rows_, zero_.data(), false,
                   products.data(), q, scratch_.data());
    if (missing_.empty()) {
        information_ = Eigen::Map<const Eigen::MatrixXd>(group_.information, p, p);
    } else {
        kept_information(information_);
    }
    held_.col(0) = products;
    held_.bottomRightCorner(p, p).triangularView<Eigen::Lower>() = information_;
    if (!solver_.factor(held_)) {
        return false;
    }
    // With the covariates' score of the kept rows (non-zero where calls are missing), the
    // statistic is U^T I^-1 U less the covariates' own part: the score of the genotype after one
    // Newton step of the null fit on the kept rows.
    Eigen::VectorXd solved(q);
    solver_.solve(u, solved);
    double total = u.dot(solved);
    if (!missing_.empty()) {
        // check_ is sized for q columns and factors the p x p part as well.
        if (!check_.factor(held_.bottomRightCorner(p, p))) {
            return false;
        }
        Eigen::VectorXd uc = u.tail(p);
        Eigen::VectorXd solved_c(p);
        check_.solve(uc, solved_c);
        total -= uc.dot(solved_c);
    }
    statistic = std::max(total, 0.0);
    return std::isfinite(statistic);
}

}  // namespace scan_engine
