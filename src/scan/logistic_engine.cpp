/*
 * Runs logistic regression tests of one genotype column at a time against a covariate design
 * shared by all variants. prepare_logistic fits the covariates-only model once, and SharedLogistic
 * turns that fit into the weights, linear predictor, residuals, score and separation sums that
 * every variant starts from. VariantFit is a resumable state machine for one variant: begin()
 * returns the sweep it needs, and the caller then runs sweep_begin, sweep_block over rows() in
 * blocks and sweep_end, then calls advance(), repeating until Sweep::none; after that result()
 * holds the row. Missing calls are handled two ways: when few, the genotype is zeroed and the
 * missing rows' parts are subtracted after each sweep; when many, the kept rows are copied into
 * compact buffers. LogisticScan::run keeps several VariantFits in flight so that each block of
 * rows is read once for all of them.
 */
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

// Returns a * b. It throws when either is negative, or when a * b doubles would not fit in size_t
// bytes, because the bound is divided by sizeof(double) before the comparison.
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
    // Only the strictly upper part is written, and the diagonal is kept. The callers fill just the
    // lower triangle (a Lower rank update, a lower cross product), so this must run before the
    // matrix is read as a full one.
    m.triangularView<Eigen::StrictlyUpper>() = m.transpose();
}

}  // namespace

// The engine answers only for the (max_iter, tol) settings that held_updates_allowed accepts.
// prepare_logistic returns before setting ok for any other settings.
bool logistic_engine_serves(int max_iter, double tol) {
    return locusfit_internal::held_updates_allowed(max_iter, tol);
}

// Owns copies of the covariates (n x p, column-major) and y, then fits the covariates-only model.
// Each early return leaves beta, fitted, information and ctc at zero and ok as PreparedLogistic
// initialises it, so a group that fails here is never served.
PreparedLogistic prepare_logistic(const ConstMatrix& covariates, const ConstVector& y, int max_iter,
                                  double tol) {
    const Index n = covariates.rows();
    const Index p = covariates.cols();
    // One outcome per covariate row is required. Every later loop indexes y and the design columns
    // with the same row index.
    if (y.size() != n) {
        throw std::invalid_argument("logistic engine: y must have one entry per covariate row");
    }
    PreparedLogistic out;
    // Dense Eigen copies give contiguous column-major storage, so column c of the stored design
    // starts at c * n, which is how SharedLogistic and VariantFit address it.
    const Eigen::MatrixXd c = covariates;
    const Eigen::VectorXd yv = y;
    out.design.assign(c.data(), c.data() + checked_count(n, p));
    out.y.assign(yv.data(), yv.data() + n);
    out.beta.assign(static_cast<std::size_t>(p), 0.0);
    out.fitted.assign(static_cast<std::size_t>(n), 0.0);
    out.information.assign(checked_count(p, p), 0.0);
    out.ctc.assign(checked_count(p, p), 0.0);
    // A design with no columns, no more rows than columns, any non-finite entry, or unserved fit
    // settings is not prepared.
    if (p == 0 || n <= p || !c.allFinite() || !yv.allFinite() ||
        !logistic_engine_serves(max_iter, tol)) {
        return out;
    }
    Eigen::Map<Eigen::MatrixXd> ctc(out.ctc.data(), p, p);
    ctc.setZero();
    // Adds (C^T)(C^T)^T = C^T C into the lower triangle only.
    ctc.selfadjointView<Eigen::Lower>().rankUpdate(c.transpose());
    mirror(ctc);
    locusfit_internal::GramSolver check;
    check.reserve(p);
    // The factorisation serves only as a conditioning check of the covariates. A design that
    // GramSolver rejects gets no fit.
    if (!check.factor(ctc)) {
        return out;
    }
    // The module's covariates-only fit, then held-information updates to the engine's rule.
    Eigen::VectorXd beta = Eigen::VectorXd::Zero(p);
    Eigen::VectorXd se = Eigen::VectorXd::Zero(p);
    // The module's own fit supplies the starting estimates. Its return value and the estimates
    // must both be finite to go on.
    const double first = locusfit_internal::logistic_reg(
        c, yv, beta, se, max_iter, tol, locusfit_internal::Algorithm::automatic, nullptr);
    if (!std::isfinite(first) || !beta.allFinite()) {
        return out;
    }
    locusfit_internal::LogisticWorkspace ws;
    ws.reserve(n, p);
    double loglik = std::numeric_limits<double>::quiet_NaN();
    // Refines beta with held-information updates, the same rule the per-variant fits use. ws.g is
    // read afterwards as the fitted probabilities at the result.
    if (!locusfit_internal::logistic_fit_held(c, yv, beta, nullptr, max_iter, tol, nullptr, false,
                                              ws, loglik)) {
        return out;
    }
    std::copy(beta.data(), beta.data() + p, out.beta.begin());
    std::copy(ws.g.data(), ws.g.data() + n, out.fitted.begin());
    // Each row's weight is the Bernoulli variance g (1 - g); for example, g = 0.2 gives 0.16.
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
    // Information matrix C^T diag(w) C, written to the lower triangle and then mirrored.
    cross_products(columns.data(), p, columns.data(), p, w.data(), n, zero.data(), true,
                   information.data(), p, scratch.data());
    mirror(information);
    out.loglik = loglik;
    // ok also requires the refined log-likelihood and every information entry to be finite.
    out.ok = std::isfinite(loglik) && information.allFinite();
    return out;
}

// Evaluates the shared fit once over all n rows, giving what every variant's full fit starts from
// when its genotype coefficient is 0. That includes the linear predictor eta, the residuals r, the
// covariates' score, and the sums of the separation check. The fitted values logistic_update
// writes are kept only locally, because the weights come from g.fitted.
SharedLogistic::SharedLogistic(const LogisticGroup& g) : group(g) {
    const Index n = g.n;
    const Index p = g.p;
    weights.resize(static_cast<std::size_t>(n));
    for (Index i = 0; i < n; ++i) {
        const double f = g.fitted[i];
        weights[static_cast<std::size_t>(i)] = (1.0 - f) * f;
    }
    zero.assign(static_cast<std::size_t>(n), 0.0);
    eta.resize(static_cast<std::size_t>(n));
    r.resize(static_cast<std::size_t>(n));
    score.resize(static_cast<std::size_t>(p));
    std::vector<double> fitted(static_cast<std::size_t>(n));
    std::vector<double> lanes(checked_count(16, p));
    std::vector<const double*> design(static_cast<std::size_t>(p));
    for (Index c = 0; c < p; ++c) {
        design[static_cast<std::size_t>(c)] = g.design + c * n;
    }
    // No previous linear predictor is passed here, so no eta change enters sums.distance at this
    // start.
    sums = locusfit_internal::logistic_update(design.data(), p, g.beta, n, g.y, nullptr,
                                              locusfit_internal::separation_margin, eta.data(),
                                              fitted.data(), r.data(), score.data(), lanes.data());
}

// Sizes every buffer for q = p + 1 coefficients once, so consecutive variants reuse them. w_ and
// xw_ hold one block of rows, because sweep_block never receives more than block_rows rows. The
// buffers for compacted kept rows are sized in gather on first use.
VariantFit::VariantFit(const SharedLogistic& shared, int max_iter, double tol)
    : shared_(shared), group_(shared.group), max_iter_(max_iter), tol_(tol), rules_(max_iter, tol) {
    const Index n = group_.n;
    const Index p = group_.p;
    const Index q = p + 1;
    const std::size_t block = static_cast<std::size_t>(block_rows);
    column_.resize(static_cast<std::size_t>(n));
    scratch_.resize(static_cast<std::size_t>(cross_products_scratch(q + 1, q + 1)));
    lanes_.resize(checked_count(16, q));
    eta_.resize(static_cast<std::size_t>(n));
    eta_next_.resize(static_cast<std::size_t>(n));
    g_.resize(static_cast<std::size_t>(n));
    residual_.resize(static_cast<std::size_t>(n));
    w_.resize(block);
    xw_.resize(block);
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
    block_score_.resize(static_cast<std::size_t>(q));
    block_cols_.resize(static_cast<std::size_t>(q + 1));
    product_cols_.resize(static_cast<std::size_t>(q + 1));
    block_gram_.resize(q, q);
    products_.resize(q + 1, 2);
    block_products_.resize(q + 1, 2);
    xtx_.resize(q, q);
    image_.resize(q);
    beta_.resize(q);
    start_score_.resize(q);
    null_start_.resize(p);
}

// Collects the NaN rows of the column in ascending order; copy_kept and the merge loop in score
// rely on that order. It returns false at the first infinite value, leaving missing_ partial, and
// the variant then gets no answer.
bool VariantFit::screen(const double* column) {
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

// Sets the columns, outcome, weights and starting eta and residuals that the sweeps read, together
// with rows_ and downdated_.
void VariantFit::gather(const double* column) {
    const Index n = group_.n;
    const Index p = group_.p;
    // Sweeps over every row: the genotype column x, the shared design and fit as they are.
    const auto use_all_rows = [&](const double* x, bool downdated) {
        cols_[0] = x;
        for (Index c = 0; c < p; ++c) {
            cols_[static_cast<std::size_t>(c + 1)] = group_.design + c * n;
        }
        y_ = group_.y;
        weights_ = shared_.weights.data();
        eta_start_ = shared_.eta.data();
        r_start_ = shared_.r.data();
        rows_ = n;
        downdated_ = downdated;
    };
    // With no missing calls, the variant reads the shared arrays directly.
    if (missing_.empty()) {
        use_all_rows(column, false);
        return;
    }
    // At most a quarter of the rows are missing (for n = 1000, up to 250). The genotype is copied
    // with 0 at the missing rows, so its products there vanish, and all n rows are swept. The
    // covariates' parts of those rows are then subtracted through missing_design_ (missing x p,
    // row-major).
    if (4 * static_cast<Index>(missing_.size()) <= n) {
        kept_.resize(static_cast<std::size_t>(n));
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
    // Many missing calls: the kept rows gathered, in buffers made on first use.
    const Index n_obs = n - static_cast<Index>(missing_.size());
    rows_ = n_obs;
    downdated_ = false;
    // Holds the genotype, then p covariate columns, each n_obs long, at offsets (c + 1) * n_obs.
    // The n * (p + 1) size covers any n_obs.
    kept_.resize(checked_count(n, p + 1));
    y_kept_.resize(static_cast<std::size_t>(n));
    w_kept_.resize(static_cast<std::size_t>(n));
    eta_kept_.resize(static_cast<std::size_t>(n));
    r_kept_.resize(static_cast<std::size_t>(n));
    // Copies each run between consecutive missing rows. For example, with n = 6 and missing {1,
    // 4}, rows 0, 2, 3 and 5 land at 0 to 3. This needs missing_ ascending and free of duplicates.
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
    // The kept weights are recomputed from the fitted probabilities at the kept rows, which gives
    // the same f (1 - f) as the shared weights.
    for (Index i = 0; i < n_obs; ++i) {
        const double f = w_kept_[static_cast<std::size_t>(i)];
        w_kept_[static_cast<std::size_t>(i)] = (1.0 - f) * f;
    }
    weights_ = w_kept_.data();
    copy_kept(shared_.eta.data(), eta_kept_.data());
    copy_kept(shared_.r.data(), r_kept_.data());
    eta_start_ = eta_kept_.data();
    r_start_ = r_kept_.data();
}

// Kept-row covariate information: the group's full matrix less f (1 - f) c_r c_c over the missing
// rows. Only the lower triangle (r >= c) of out is written.
void VariantFit::kept_information(Eigen::MatrixXd& out) const {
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

// Records the parameters of the next update sweep for sweep_begin, sweep_block and sweep_end. A
// null eta_in means the first pass, where no eta change is measured.
Sweep VariantFit::request_update(Index q, const double* eta_in, double* eta_out, bool gram,
                                 bool loglik) {
    sweep_ = Sweep::update;
    sweep_q_ = q;
    sweep_eta_in_ = eta_in;
    sweep_eta_out_ = eta_out;
    sweep_gram_ = gram;
    sweep_loglik_ = loglik;
    return sweep_;
}

// A sweep that only rebuilds the weighted Gram matrix from the fitted values g_ of the latest
// update. It runs no new update.
Sweep VariantFit::request_gram(Index q) {
    sweep_ = Sweep::gram;
    sweep_q_ = q;
    sweep_gram_ = true;
    sweep_loglik_ = false;
    return sweep_;
}

// Zeroes the accumulators of the recorded sweep; it must run before that sweep's first
// sweep_block. A gram sweep clears only the q x q corner it will fill.
void VariantFit::sweep_begin() {
    switch (sweep_) {
        case Sweep::products:
            products_.setZero();
            break;
        case Sweep::update:
            score_.head(sweep_q_).setZero();
            sweep_sums_ = locusfit_internal::UpdateSums{0.0, 0.0, 0.0};
            sweep_ll_ = 0.0;
            if (sweep_gram_) {
                gram_.topLeftCorner(sweep_q_, sweep_q_).setZero();
            }
            break;
        case Sweep::gram:
            gram_.topLeftCorner(sweep_q_, sweep_q_).setZero();
            break;
        case Sweep::none:
            break;
    }
}

void VariantFit::sweep_block(Index first, Index rows) {
    if (sweep_ == Sweep::products) {
        // The genotype and the genotype times the shared weights against the genotype, the
        // covariates and the shared residuals.
        const Index q = group_.p + 1;
        // products_ is (q + 1) x 2. Column 0 holds x against the genotype, the covariates and
        // r_start, and column 1 holds x w against the same columns; after_products reads these as
        // the Gram column, the held information column and the starting score.
        const double* x = cols_[0] + first;
        const double* w = weights_ + first;
        for (Index i = 0; i < rows; ++i) {
            xw_[static_cast<std::size_t>(i)] = x[i] * w[i];
        }
        const double* sweep_a[2] = {x, xw_.data()};
        for (Index j = 0; j < q; ++j) {
            product_cols_[static_cast<std::size_t>(j)] = cols_[static_cast<std::size_t>(j)] + first;
        }
        product_cols_[static_cast<std::size_t>(q)] = r_start_ + first;
        cross_products(sweep_a, 2, product_cols_.data(), q + 1, nullptr, rows, shared_.zero.data(),
                       false, block_products_.data(), q + 1, scratch_.data());
        products_ += block_products_;
        return;
    }
    const Index q = sweep_q_;
    // last_columns(q) supplies the q columns the current fit is using, offset here to this block's
    // first row.
    const double* const* columns = last_columns(q);
    for (Index j = 0; j < q; ++j) {
        block_cols_[static_cast<std::size_t>(j)] = columns[j] + first;
    }
    if (sweep_ == Sweep::update) {
        const double* y = y_ + first;
        // One update at beta_full_ over this block writes eta_out, g_ and residual_ for these rows
        // and returns this block's part of the score and the separation sums. Summing the parts
        // over blocks gives the sweep's totals.
        const locusfit_internal::UpdateSums part = locusfit_internal::logistic_update(
            block_cols_.data(), q, beta_full_.data(), rows, y,
            sweep_eta_in_ == nullptr ? nullptr : sweep_eta_in_ + first,
            locusfit_internal::separation_margin, sweep_eta_out_ + first, g_.data() + first,
            residual_.data() + first, block_score_.data(), lanes_.data());
        sweep_sums_.distance += part.distance;
        sweep_sums_.close += part.close;
        sweep_sums_.check += part.check;
        for (Index j = 0; j < q; ++j) {
            score_(j) += block_score_[static_cast<std::size_t>(j)];
        }
    }
    if (sweep_gram_) {
        const double* g = g_.data() + first;
        for (Index i = 0; i < rows; ++i) {
            // The weights are taken from this pass's fitted values, so the Gram matrix is the one
            // at the updated estimates.
            w_[static_cast<std::size_t>(i)] = (1.0 - g[i]) * g[i];
        }
        cross_products(block_cols_.data(), q, block_cols_.data(), q, w_.data(), rows,
                       shared_.zero.data(), true, block_gram_.data(), block_gram_.rows(),
                       scratch_.data());
        // Only the lower triangle is accumulated, which is the part that solver factorisation and
        // the downdates touch.
        for (Index c = 0; c < q; ++c) {
            for (Index r = c; r < q; ++r) {
                gram_(r, c) += block_gram_(r, c);
            }
        }
    }
    if (sweep_ == Sweep::update && sweep_loglik_) {
        sweep_ll_ += locusfit_internal::logistic_loglik(y_ + first, g_.data() + first, rows);
    }
}

// Finishes a sweep by taking the missing rows out of its sums when the genotype was zeroed rather
// than the rows dropped. In the update case drop_missing makes the downdated_ check itself.
void VariantFit::sweep_end() {
    if (sweep_ == Sweep::update) {
        drop_missing(sweep_q_, y_, sweep_eta_in_, sweep_eta_out_, sweep_gram_,
                     sweep_loglik_ ? &sweep_ll_ : nullptr, sweep_sums_);
    } else if (sweep_ == Sweep::gram && downdated_) {
        for (std::size_t k = 0; k < missing_.size(); ++k) {
            const double g = g_[static_cast<std::size_t>(missing_[k])];
            drop_weighted_row(sweep_q_, k, (1.0 - g) * g);
        }
    }
}

// Makes the sums of a downdated sweep those of the kept rows. For each missing row it subtracts
// the covariates' score terms, the row's count in close (|r| below separation_margin), its squared
// eta change, its weighted Gram row and its log-likelihood term. skip is 1 in the full fit, where
// the covariates follow the genotype, and 0 in the null fit.
void VariantFit::drop_missing(Index q, const double* y, const double* eta_in, const double* eta_out,
                              bool gram, double* loglik, locusfit_internal::UpdateSums& sums) {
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
        // close counts the rows whose residual lies within separation_margin, as the swept rows
        // counted them, so each missing row that was counted is taken off.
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

// Subtracts w c c^T of missing row k from the covariate block of gram_, lower triangle only.
void VariantFit::drop_weighted_row(Index q, std::size_t k, double w) {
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

// Log-likelihood at the latest g_ over the rows swept, less the missing rows' terms when they were
// swept with the genotype zeroed.
double VariantFit::kept_loglik(const double* y) const {
    double ll = locusfit_internal::logistic_loglik(y, g_.data(), rows_);
    if (downdated_) {
        for (const Index d : missing_) {
            ll -= locusfit_internal::loglik_term(y[d], g_[static_cast<std::size_t>(d)]);
        }
    }
    return ll;
}

// Resets the fit's state for q coefficients. beta is read at the start and overwritten on success,
// and held is factored as the first iteration matrix. A start, when given, replaces the first
// update sweep.
void VariantFit::fit_start(Index q, Eigen::VectorXd* beta, const Eigen::MatrixXd* held,
                           bool refresh_after_first, bool want_se, const Start* start) {
    fit_ = Fit{};
    fit_.q = q;
    fit_.n_obs = n_obs_;
    fit_.beta = beta;
    fit_.held = held;
    fit_.refresh_after_first = refresh_after_first;
    fit_.want_se = want_se;
    fit_.has_start = start != nullptr;
    if (start != nullptr) {
        fit_.start = *start;
    }
    fit_.at = Resume::begin;
}

// Each return of Status::sweep leaves the request in sweep_, and the caller must run that sweep
// before calling again; at names the step to continue with.
VariantFit::Status VariantFit::fit_resume() {
    Fit& f = fit_;
    switch (f.at) {
        case Resume::begin: {
            beta_full_.head(f.q) = *f.beta;
            f.eta_now = eta_.data();
            // The start's eta, score and sums are taken as the state at beta, so the first update
            // pass is skipped.
            if (f.has_start) {
                f.eta_now = f.start.eta;
                score_.head(f.q) = Eigen::Map<const Eigen::VectorXd>(f.start.score, f.q);
                f.sums = f.start.sums;
                return fit_loop_start();
            }
            f.at = Resume::first_pass;
            // With no start, one update at beta itself computes the score, into eta_, without gram
            // or log-likelihood.
            request_update(f.q, nullptr, eta_.data(), false, false);
            return Status::sweep;
        }
        case Resume::first_pass:
            f.sums = sweep_sums_;
            return fit_loop_start();
        case Resume::refresh_gram:
            return fit_refresh();
        case Resume::pass:
            return fit_after_pass();
        case Resume::final_gram:
            return fit_final();
    }
    return Status::failed;
}

// A singular held matrix leaves have_matrix false for the rules to decide a refresh. Both
// distances start infinite because no step has been measured yet.
VariantFit::Status VariantFit::fit_loop_start() {
    Fit& f = fit_;
    f.have_matrix = solver_.factor(f.held->topLeftCorner(f.q, f.q));
    f.d = std::numeric_limits<double>::infinity();
    f.d_prev = std::numeric_limits<double>::infinity();
    f.updates = 0;
    return fit_top();
}

// Checks run in a fixed order: separation first, then convergence, then the update limit, then
// whether to refactor at the current fitted values.
VariantFit::Status VariantFit::fit_top() {
    Fit& f = fit_;
    if (rules_.too_near_separation(f.sums, f.n_obs)) {
        return Status::failed;
    }
    if (rules_.converged(f.updates, f.d, f.d_prev)) {
        return fit_finish();
    }
    if (f.updates == rules_.limit) {
        return Status::failed;
    }
    if (rules_.refresh(f.updates, f.have_matrix, f.refresh_after_first, f.d, f.d_prev)) {
        // A Gram matrix built by the last update pass is already at the latest fitted values, so
        // it is factored without another sweep.
        if (!f.gram_fresh) {
            f.at = Resume::refresh_gram;  // the matrix at the latest fitted values
            request_gram(f.q);
            return Status::sweep;
        }
        return fit_refresh();
    }
    return fit_step();
}

// The refreshed matrix replaces the held one for every later step; a singular one ends the fit.
VariantFit::Status VariantFit::fit_refresh() {
    Fit& f = fit_;
    if (!solver_.factor(gram_.topLeftCorner(f.q, f.q))) {
        return Status::failed;
    }
    f.have_matrix = true;
    return fit_step();
}

// Takes one step: the factored matrix solved against the current score, added to the estimates.
VariantFit::Status VariantFit::fit_step() {
    Fit& f = fit_;
    const Index q = f.q;
    auto b = beta_full_.head(q);
    auto s = score_.head(q);
    auto step = step_.head(q);
    solver_.solve(s, step);
    b += step;
    // The change of the linear predictor this step makes, from the kept rows' Gram matrix.
    // When it ends the fit by the rules and is so small that nothing computed at the new
    // estimates moves beyond rounding (the log-likelihood by the step's second-order gain,
    // the standard errors by less than 1e-10 relative), the sweep at them is not made.
    const auto kept_xtx = xtx_.bottomRightCorner(q, q);
    auto image = image_.head(q);
    image.noalias() = kept_xtx.selfadjointView<Eigen::Lower>() * step;
    // step^T X^T X step is the squared change of the linear predictor over the kept rows. It is
    // clamped at 0 against rounding.
    const double d_next = std::max(step.dot(image), 0.0);
    if (f.ll_fresh && rules_.converged(f.updates + 1, d_next, f.d) &&
        (!f.want_se || (f.gram_fresh && d_next < rules_.target))) {
        // The log-likelihood is advanced by the step's quadratic gain, 0.5 s^T step, instead of by
        // a sweep.
        f.ll += 0.5 * s.dot(step);
        return fit_finish();
    }
    // The Gram matrix is made in the same sweep when the next check will want it: the
    // refresh after the first update, and, where the rate so far predicts that this update
    // ends the fit, the matrix of the standard errors; the log-likelihood likewise.
    const double d = f.d;
    const double d_prev = f.d_prev;
    // Extrapolates the next distance from the last rate. For example, with d = 1e-4 and d_prev =
    // 1e-2, the ratio is 1e-2 and predicted is 1e-4 * 1e-4 = 1e-8.
    const double predicted = d * (d / d_prev) * (d / d_prev);
    const bool last = std::isfinite(d_prev) && d_prev > 0.0 && predicted < tol_ &&
                      predicted * (predicted / d) < 100.0 * rules_.target;
    f.pass_gram = (f.updates == 0 && f.refresh_after_first) || (last && f.want_se);
    f.pass_loglik = last || d < tol_ || (!f.want_se && f.updates > 0);
    // The output linear predictor alternates between eta_ and eta_next_, so the pass reads the
    // previous one intact and can measure the change.
    f.eta_out = f.eta_now == eta_.data() ? eta_next_.data() : eta_.data();
    f.at = Resume::pass;
    request_update(q, f.eta_now, f.eta_out, f.pass_gram, f.pass_loglik);
    return Status::sweep;
}

// Takes in an update pass. The distance just measured becomes d, and the previous d becomes
// d_prev; a non-finite distance ends the fit.
VariantFit::Status VariantFit::fit_after_pass() {
    Fit& f = fit_;
    if (f.pass_loglik) {
        f.ll = sweep_ll_;
    }
    f.gram_fresh = f.pass_gram;
    f.ll_fresh = f.pass_loglik;
    f.d_prev = f.d;
    f.d = sweep_sums_.distance;
    f.sums = sweep_sums_;
    if (!std::isfinite(f.d)) {
        return Status::failed;
    }
    f.eta_now = f.eta_out;
    ++f.updates;
    return fit_top();
}

// Standard errors need the Gram matrix at the final fitted values, which costs one more gram sweep
// when the last pass did not make one.
VariantFit::Status VariantFit::fit_finish() {
    Fit& f = fit_;
    if (f.want_se) {
        if (!f.gram_fresh) {
            f.at = Resume::final_gram;
            request_gram(f.q);
            return Status::sweep;
        }
        return fit_final();
    }
    return fit_complete();
}

// Inverts the final Gram matrix. Entry (0, 0) is the variance of the first coefficient, the
// genotype's in the full fit.
VariantFit::Status VariantFit::fit_final() {
    Fit& f = fit_;
    const Index q = f.q;
    if (!solver_.factor(gram_.topLeftCorner(q, q))) {
        return Status::failed;
    }
    auto cov = cov_.topLeftCorner(q, q);
    solver_.inverse(cov);
    f.se0 = std::sqrt(cov(0, 0));
    return fit_complete();
}

// Writes the estimates back through beta. When the last pass computed no log-likelihood, it is
// recomputed at the latest g_.
VariantFit::Status VariantFit::fit_complete() {
    Fit& f = fit_;
    const auto b = beta_full_.head(f.q);
    f.loglik = f.ll_fresh ? f.ll : kept_loglik(y_);
    *f.beta = b;
    return std::isfinite(f.loglik) && b.allFinite() ? Status::done : Status::failed;
}

// Starts a variant. Sweep::none here means no answer, because ok_ is already false: the column
// holds an infinity, or too few rows are kept.
Sweep VariantFit::begin(const double* column) {
    const Index n = group_.n;
    const Index q = group_.p + 1;
    ok_ = false;
    stage_ = Stage::over;
    sweep_ = Sweep::none;
    if (!screen(column)) {
        return Sweep::none;
    }
    n_obs_ = n - static_cast<Index>(missing_.size());
    // The fits need more kept rows than coefficients; a square design goes to the module.
    if (n_obs_ <= q) {
        return Sweep::none;
    }
    gather(column);
    // One sweep over the kept design gives the genotype's products with every column, plain and
    // at the shared weights, and its score at the shared fit.
    stage_ = Stage::products;
    sweep_ = Sweep::products;
    return sweep_;
}

// Called after sweep_end to take in the sweep and return the next one needed, or none once
// result() is final.
Sweep VariantFit::advance() {
    switch (stage_) {
        case Stage::products:
            return after_products();
        case Stage::full:
        case Stage::null:
            return go_on();
        case Stage::over:
            break;
    }
    return Sweep::none;
}

Sweep VariantFit::go_on() {
    const Status status = fit_resume();
    if (status == Status::sweep) {
        return sweep_;
    }
    if (status == Status::failed) {
        stage_ = Stage::over;
        return Sweep::none;
    }
    return stage_ == Stage::full ? after_full() : after_null();
}

// Sets up the full fit from the products sweep. ok_ stays false on every early return because
// stage_ is already over.
Sweep VariantFit::after_products() {
    const Index n = group_.n;
    const Index p = group_.p;
    const Index q = p + 1;
    stage_ = Stage::over;
    // The kept design must be well conditioned, judged as the module judges it: by its Gram
    // matrix, the covariates' part downdated over the missing rows while they are few.
    gram_.col(0) = products_.col(0).head(q);
    auto cc = gram_.bottomRightCorner(p, p);
    // Same few-missing threshold as gather: while it holds, the covariates' Gram matrix is
    // downdated over the missing rows; otherwise it is summed over the compacted kept rows.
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
        cross_products(cols_.data() + 1, p, cols_.data() + 1, p, nullptr, n_obs_,
                       shared_.zero.data(), true, kept_ctc.data(), p, scratch_.data());
        cc.triangularView<Eigen::Lower>() = kept_ctc;
    }
    if (!check_.factor(gram_)) {
        return Sweep::none;
    }
    // Kept X^T X, saved so that fit_step can measure each step's change of the linear predictor.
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
    held_.col(0) = products_.col(1).head(q);
    held_.bottomRightCorner(p, p).triangularView<Eigen::Lower>() = information_;
    // Starts at genotype coefficient 0 and the shared covariate estimates, where the shared fit's
    // state holds exactly.
    beta_(0) = 0.0;
    beta_.tail(p) = Eigen::Map<const Eigen::VectorXd>(group_.beta, p);
    // The genotype's score is x^T r at the shared fit. With few missing calls, x is 0 at those
    // rows, so they add nothing here.
    start_score_(0) = products_(q, 0);
    from_shared_ = Start{eta_start_, start_score_.data(), shared_.sums};
    for (Index c = 0; c < p; ++c) {
        double s = shared_.score[static_cast<std::size_t>(c)];
        for (const Index d : missing_) {
            s -= group_.design[c * n + d] * shared_.r[static_cast<std::size_t>(d)];
        }
        start_score_(1 + c) = s;
    }
    for (const Index d : missing_) {
        from_shared_.sums.close -=
            std::abs(shared_.r[static_cast<std::size_t>(d)]) < locusfit_internal::separation_margin
                ? 1.0
                : 0.0;
    }
    stage_ = Stage::full;
    // A refresh after the first update is asked for only when calls are missing, and standard
    // errors are wanted.
    fit_start(q, &beta_, &held_, !missing_.empty(), true, &from_shared_);
    return go_on();
}

// Keeps the full fit's log-likelihood and the genotype's standard error, then sets up the null
// fit.
Sweep VariantFit::after_full() {
    const Index p = group_.p;
    ll_full_ = fit_.loglik;
    se0_ = fit_.se0;
    // The null fit: without missing calls the shared fit is it. With them it holds the full
    // fit's final information (its covariates' part, left in gram_ by the standard errors) and
    // starts one step closer: the covariates' coefficients move by H_cc^-1 H_cx beta_x when the
    // genotype's beta_x is set to 0.
    ll_null_ = group_.loglik;
    if (missing_.empty()) {
        return after_null();
    }
    information_.triangularView<Eigen::Lower>() = gram_.block(1, 1, p, p);
    beta_null_ = beta_.tail(p);
    if (check_.factor(information_)) {
        Eigen::VectorXd shift(p);
        // Solves H_cc shift = H_cx beta_x using the final Gram matrix's blocks. A non-finite shift
        // is dropped, and the null fit then starts at the full fit's covariate estimates.
        check_.solve(gram_.block(1, 0, p, 1) * beta_(0), shift);
        if (shift.allFinite()) {
            beta_null_ += shift;
        }
    }
    null_start_ = beta_null_;
    stage_ = Stage::null;
    // The null fit has p coefficients, holds the full fit's covariate information, and computes no
    // standard errors.
    fit_start(p, &null_start_, &information_, false, false, nullptr);
    return go_on();
}

Sweep VariantFit::after_null() {
    if (stage_ == Stage::null) {
        ll_null_ = fit_.loglik;
    }
    stage_ = Stage::over;
    // As the module: a null fit above the converged full fit is not at the null optimum.
    const double margin = tol_ + 2.0 * static_cast<double>(n_obs_) *
                                     std::numeric_limits<double>::epsilon() *
                                     (std::abs(ll_full_) + 4.0);
    ok_ = ll_null_ <= ll_full_ + margin && std::isfinite(se0_);
    return Sweep::none;
}

// Writes the genotype estimate, its standard error, the kept row count and the log-likelihood gain
// of the full fit over the null. It returns false, writing nothing, when the variant got no
// answer.
bool VariantFit::result(double* row) const {
    if (!ok_) {
        return false;
    }
    row[0] = beta_(0);
    row[1] = se0_;
    row[2] = static_cast<double>(n_obs_);
    row[3] = ll_full_ - ll_null_;
    return true;
}

// Score test of the genotype at the shared fit, with no iteration. n_obs is set even when the test
// fails after the screen, so the caller can see the kept count.
bool VariantFit::score(const double* column, double& statistic, Index& n_obs) {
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
            // x has full length (zeros at missing rows) when downdated, and is compacted
            // otherwise; k counts the kept rows for the compacted case.
            u(0) += x[downdated_ ? i : k] * r;
            ++k;
        }
        // The covariates' score over all rows is taken as zero at the shared fit, so the kept
        // rows' score is minus the missing rows' part.
        for (const Index d : missing_) {
            const double r = group_.y[d] - group_.fitted[d];
            for (Index c = 0; c < p; ++c) {
                u(1 + c) -= group_.design[c * n + d] * r;
            }
        }
    }
    // The information at the shared weights over the kept rows.
    Eigen::VectorXd products(q);
    // First column of the kept-row information: the genotype against itself and the covariates at
    // the shared weights.
    cross_products(cols_.data(), 1, cols_.data(), q, weights_, rows_, shared_.zero.data(), false,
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
    // Rounding can make the difference slightly negative, so it is clamped at 0; a non-finite
    // value is reported as a failure.
    statistic = std::max(total, 0.0);
    return std::isfinite(statistic);
}

// At least one variant slot is always made; more are added in run as the variant count allows.
LogisticScan::LogisticScan(const LogisticGroup& group, int max_iter, double tol, Index group_size)
    : shared_(group), max_iter_(max_iter), tol_(tol), group_size_(std::max<Index>(group_size, 1)) {
    fits_.reserve(static_cast<std::size_t>(group_size_));
    fits_.emplace_back(shared_, max_iter_, tol_);
}

void LogisticScan::run(Index m, const ColumnSource& column, double* rows, std::uint8_t* answered) {
    // The variant slots: as many as the group holds, no more than there are variants.
    const std::size_t slots =
        static_cast<std::size_t>(std::max<Index>(1, std::min(group_size_, m)));
    while (fits_.size() < slots) {
        fits_.emplace_back(shared_, max_iter_, tol_);
    }
    // The variant each slot tests (-1: none) and the sweep it waits for.
    std::vector<Index> variant(slots, -1);
    std::vector<Sweep> wants(slots, Sweep::none);
    Index next = 0;
    // Starts the next variants in slot s until one needs a sweep or none is left.
    const auto fill = [&](std::size_t s) {
        VariantFit& fit = fits_[s];
        variant[s] = -1;
        wants[s] = Sweep::none;
        while (next < m) {
            const Index j = next++;
            // column is handed variant j and the fit's own column buffer, and the pointer it
            // returns is what begin reads.
            const Sweep sweep = fit.begin(column(j, fit.column()));
            if (sweep != Sweep::none) {
                variant[s] = j;
                wants[s] = sweep;
                return;
            }
            answered[j] = fit.result(rows + 4 * j) ? 1 : 0;
        }
    };
    for (std::size_t s = 0; s < slots; ++s) {
        fill(s);
    }
    // Each round runs one sweep for every waiting slot; the loop ends once no slot waits and no
    // variant is left.
    for (;;) {
        Index most = 0;
        bool any = false;
        for (std::size_t s = 0; s < slots; ++s) {
            if (wants[s] != Sweep::none) {
                fits_[s].sweep_begin();
                // Slots differ in rows() (n, or n_obs when rows are compacted), so blocks run up
                // to the largest.
                most = std::max(most, fits_[s].rows());
                any = true;
            }
        }
        if (!any) {
            break;
        }
        for (const Sweep w : wants) {
            sweeps_ += w == Sweep::none ? 0 : 1;
        }
        // Block by block, every waiting variant takes its turn while the block is in the cache.
        for (Index first = 0; first < most; first += VariantFit::block_rows) {
            for (std::size_t s = 0; s < slots; ++s) {
                const Index rows_s = fits_[s].rows();
                // A slot with fewer rows stops sweeping once the blocks pass its end, and its last
                // block is cut to its row count.
                if (wants[s] != Sweep::none && first < rows_s) {
                    fits_[s].sweep_block(first, std::min(VariantFit::block_rows, rows_s - first));
                }
            }
        }
        for (std::size_t s = 0; s < slots; ++s) {
            if (wants[s] == Sweep::none) {
                continue;
            }
            VariantFit& fit = fits_[s];
            // Ends and advances each sweep only after every block. A finished slot writes its row
            // and answered flag, then takes the next variant, whose first sweep begins in the next
            // round.
            fit.sweep_end();
            wants[s] = fit.advance();
            if (wants[s] == Sweep::none) {
                const Index j = variant[s];
                answered[j] = fit.result(rows + 4 * j) ? 1 : 0;
                fill(s);
            }
        }
    }
}

}  // namespace scan_engine
