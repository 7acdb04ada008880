// The fast path of linear_f_test and its Cholesky solver.
#include "linear_fast.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace locusfit_internal {

namespace {

// Largest share of a per-call sum of squares (a covariate's, or yt's) that the rows a test drops
// may hold, against its kept rows' share, for the difference of the two to serve the test.
constexpr double max_dropped_share = 3.0;
// Largest ratio of the kept rows' sum of squares of yt to the residual sum of squares.
constexpr double max_explained_ratio = 1e4;

}  // namespace

bool SmallSpdSolver::factor(const Eigen::MatrixXd& gram) {
    const Index q = gram.rows();
    if (!equilibration_scales(gram, q, scale_)) {
        return false;
    }
    // Equilibrate into the lower triangle of factor_ (row-major, so that the sums of the
    // factorisation run along rows), and take its 1-norm.
    double* const l = factor_.data();
    work_.setZero();
    for (Index c = 0; c < q; ++c) {
        for (Index r = c; r < q; ++r) {
            const double x = gram(r, c) * scale_(r) * scale_(c);
            if (!std::isfinite(x)) {
                return false;
            }
            l[r * q + c] = x;
            work_(c) += std::abs(x);
            if (r != c) {
                work_(r) += std::abs(x);
            }
        }
    }
    const double norm = work_.maxCoeff();
    // Cholesky factor L (lower, row-major), column by column.
    for (Index j = 0; j < q; ++j) {
        double d = l[j * q + j];
        for (Index k = 0; k < j; ++k) {
            d -= l[j * q + k] * l[j * q + k];
        }
        if (!(d > 0.0)) {
            return false;
        }
        const double ljj = std::sqrt(d);
        l[j * q + j] = ljj;
        for (Index i = j + 1; i < q; ++i) {
            double x = l[i * q + j];
            for (Index k = 0; k < j; ++k) {
                x -= l[i * q + k] * l[j * q + k];
            }
            l[i * q + j] = x / ljj;
        }
    }
    // L^-1 into the lower triangle of inverse_, then (L L^T)^-1 = L^-T L^-1 in full.
    double* const v = inverse_.data();
    for (Index j = 0; j < q; ++j) {
        v[j * q + j] = 1.0 / l[j * q + j];
        for (Index i = j + 1; i < q; ++i) {
            double x = 0.0;
            for (Index k = j; k < i; ++k) {
                x -= l[i * q + k] * v[j * q + k];
            }
            v[j * q + i] = x / l[i * q + i];
        }
    }
    for (Index c = 0; c < q; ++c) {
        for (Index r = c; r < q; ++r) {
            double x = 0.0;
            for (Index k = r; k < q; ++k) {
                x += v[r * q + k] * v[c * q + k];
            }
            work_(r) = x;  // entry (r, c) of the inverse, r >= c
        }
        for (Index r = c; r < q; ++r) {
            v[c * q + r] = work_(r);
        }
    }
    double inverse_norm = 0.0;
    for (Index c = 0; c < q; ++c) {
        double column = 0.0;
        for (Index r = 0; r < q; ++r) {
            column += std::abs(r >= c ? v[c * q + r] : v[r * q + c]);
        }
        inverse_norm = std::max(inverse_norm, column);
    }
    rcond_ = 1.0 / (norm * inverse_norm);
    if (!(rcond_ >= min_rcond)) {
        return false;
    }
    // Undo the equilibration: gram^-1 = S (S gram S)^-1 S, stored in full.
    for (Index c = 0; c < q; ++c) {
        for (Index r = c; r < q; ++r) {
            const double x = v[c * q + r] * scale_(r) * scale_(c);
            v[c * q + r] = x;
            v[r * q + c] = x;
        }
    }
    return true;
}

void SmallSpdSolver::solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& out) {
    const Index q = rhs.size();
    const double* const l = factor_.data();
    double* const x = out.data();
    for (Index i = 0; i < q; ++i) {
        double t = rhs(i) * scale_(i);
        for (Index k = 0; k < i; ++k) {
            t -= l[i * q + k] * x[k];
        }
        x[i] = t / l[i * q + i];
    }
    for (Index i = q - 1; i >= 0; --i) {
        double t = x[i];
        for (Index k = i + 1; k < q; ++k) {
            t -= l[k * q + i] * x[k];
        }
        x[i] = t / l[i * q + i];
    }
    for (Index i = 0; i < q; ++i) {
        x[i] *= scale_(i);
    }
}

LinearFastTest::LinearFastTest(bool enabled, const Eigen::MatrixXd& covariates,
                               const Eigen::VectorXd& phenotype, Index width,
                               const std::vector<Index>& tested)
    : covariates_(covariates), width_(width), tested_(tested) {
    const Index n = covariates.rows();
    const Index p = covariates.cols();
    const Index q = width + p;
    const auto y = phenotype.head(n);
    usable_ = enabled && covariates.allFinite() && y.allFinite();
    if (!usable_) {
        return;
    }
    residualised_ = p > 0;
    alpha_.setZero(p);
    zero_.setZero(n);
    dropped_rows_.resize((n / 4 + 1) * (p + 1));
    dropped_columns_.resize(static_cast<size_t>(p + 1));
    dropped_products_.resize((p + 1) * (p + 1));
    dropped_scratch_.resize(cross_products_scratch(p + 1, p + 1));
    // C^T C and C^T y in one pass (the lower triangle of [C, y]^T [C, y], transposed).
    yt_ = y;
    for (Index c = 0; c < p; ++c) {
        dropped_columns_[static_cast<size_t>(c)] = covariates.col(c).data();
    }
    dropped_columns_[static_cast<size_t>(p)] = yt_.data();
    cross_products(dropped_columns_.data(), p + 1, dropped_columns_.data(), p + 1, nullptr, n,
                   zero_.data(), true, dropped_products_.data(), p + 1, dropped_scratch_.data());
    Eigen::MatrixXd ctc = Eigen::MatrixXd::Zero(p, p);
    Eigen::VectorXd cty(p);
    for (Index c = 0; c < p; ++c) {
        for (Index r = c; r < p; ++r) {
            ctc(r, c) = dropped_products_(c * (p + 1) + r);
        }
        cty(c) = dropped_products_(c * (p + 1) + p);
    }
    gram_sums_.prepare(covariates, ctc);
    if (residualised_) {
        // alpha from the normal equations when C^T C is well conditioned, else by a pivoted
        // QR of C. Any alpha would do in exact arithmetic; it only has to remove the part of
        // y that the covariates explain, so that the sums over yt hold no large means.
        Eigen::VectorXd& alpha = alpha_;
        SmallSpdSolver covariate_solver;
        covariate_solver.reserve(p);
        if (covariate_solver.factor(ctc)) {
            covariate_solver.solve(cty, alpha);
        } else {
            alpha = covariates.colPivHouseholderQr().solve(y);
        }
        residualised_ = alpha.allFinite();
        if (residualised_) {
            yt_.noalias() -= covariates * alpha;
        } else {
            alpha.setZero();
        }
    }
    cty_.noalias() = covariates.transpose() * yt_;
    yty_ = yt_.squaredNorm();
    // Sums that overflow on finite data (a phenotype near the largest doubles) leave every test
    // to the exact path.
    if (!std::isfinite(yty_) || !cty_.allFinite()) {
        usable_ = false;
        return;
    }
    gram_.resize(q, q);
    rhs_.resize(q);
    beta_.resize(q);

    residual_.resize(n);
    solver_.reserve(q);
    const Index n_tested = static_cast<Index>(tested.size());
    b_.resize(n_tested);
    a_.resize(n_tested, n_tested);
    a_inv_.resize(n_tested, n_tested);
    lu_ = Eigen::PartialPivLU<Eigen::MatrixXd>(n_tested);

    other_columns_.resize(static_cast<size_t>(p + 1));
    for (Index c = 0; c < p; ++c) {
        other_columns_[static_cast<size_t>(c)] = covariates.col(c).data();
    }
    other_columns_[static_cast<size_t>(p)] = yt_.data();
    block_columns_.resize(static_cast<size_t>(batch_tests * width));
    products_.resize((p + 1) * batch_tests * width);
    squares_.resize(batch_tests * width);
    // Single-column blocks are screened by the kernel; wider ones come NaN-free from block0,
    // so their records share one buffer that is never written.
    missing_rows_.resize(width == 1 ? batch_tests * n : n);
    missing_.resize(static_cast<size_t>(batch_tests * width));
    for (Index j = 0; j < batch_tests * width; ++j) {
        missing_[static_cast<size_t>(j)].rows = missing_rows_.data() + (width == 1 ? j * n : 0);
    }
    scratch_.resize(cross_products_scratch(batch_tests * width, p + 1));
}

void LinearFastTest::prepare_batch(const std::vector<block_tests::BlockScreen>& screens,
                                   const std::vector<const double*>& blocks, Index count) {
    const Index p = covariates_.cols();
    for (Index t = 0; t < count; ++t) {
        for (Index k = 0; k < width_; ++k) {
            block_columns_[static_cast<size_t>(t * width_ + k)] =
                width_ == 1 ? blocks[static_cast<size_t>(t)]
                            : screens[static_cast<size_t>(t)].block0.col(k).data();
        }
    }
    masked_cross_products(block_columns_.data(), count * width_, other_columns_.data(), p + 1,
                          covariates_.rows(), zero_.data(), products_.data(), p + 1,
                          squares_.data(), missing_.data(), scratch_.data());
}

void LinearFastTest::take_screen(Index t, block_tests::BlockScreen& screen) const {
    const MissingRows& missing = missing_[static_cast<size_t>(t)];
    screen.dropped.assign(missing.rows, missing.rows + missing.count);
    screen.has_infinity = missing.infinity;
}

bool LinearFastTest::run(const block_tests::BlockScreen& screen, const double* column, Index t,
                         Index i, ResultMatrix& res) {
    const Index n_obs = screen.n_obs();
    const Index n = covariates_.rows();
    const Index p = covariates_.cols();
    const Index q = width_ + p;
    if (!usable_ || screen.has_infinity || n_obs <= q) {
        return false;
    }
    const Eigen::MatrixXd& block = screen.block0;  // width_ > 1 only
    if (width_ == 1) {
        gram_(0, 0) = squares_(t);
    } else {
        gram_.topLeftCorner(width_, width_).triangularView<Eigen::Lower>() =
            block.transpose() * block;
    }
    for (Index k = 0; k < width_; ++k) {
        const double* products = products_.data() + (t * width_ + k) * (p + 1);
        for (Index c = 0; c < p; ++c) {
            gram_(width_ + c, k) = products[c];
        }
        rhs_(k) = products[p];
    }
    auto rhs_c = rhs_.tail(p);
    rhs_c = cty_;
    double yty_kept = yty_;
    const bool few_dropped = 4 * static_cast<Index>(screen.dropped.size()) <= n;
    if (few_dropped) {
        // The per-call sums minus those over the dropped rows of [C, yt], which are gathered
        // and multiplied by the kernel.
        const Index k = static_cast<Index>(screen.dropped.size());
        for (Index c = 0; c <= p; ++c) {
            const double* from = c < p ? covariates_.col(c).data() : yt_.data();
            double* to = dropped_rows_.data() + c * k;
            for (Index j = 0; j < k; ++j) {
                to[j] = from[screen.dropped[static_cast<size_t>(j)]];
            }
            dropped_columns_[static_cast<size_t>(c)] = to;
        }
        cross_products(dropped_columns_.data(), p + 1, dropped_columns_.data(), p + 1, nullptr, k,
                       zero_.data(), true, dropped_products_.data(), p + 1,
                       dropped_scratch_.data());
        // dropped_products_ holds the lower triangle transposed: (c, r) at c * (p + 1) + r.
        const double* dp = dropped_products_.data();
        // A difference of sums keeps the kept rows' digits only while the dropped rows do not
        // dominate the sum: a value far out at a dropped row (a phenotype of 1e14, a covariate of
        // 1e9) would leave its rounding in the row. Such tests go to the exact path.
        for (Index c = 0; c <= p; ++c) {
            const double full = c < p ? gram_sums_.full()(c, c) : yty_;
            const double dropped = dp[c * (p + 1) + c];
            if (!(dropped <= max_dropped_share * (full - dropped))) {
                return false;
            }
        }
        for (Index c = 0; c < p; ++c) {
            for (Index r = c; r < p; ++r) {
                gram_(width_ + r, width_ + c) = gram_sums_.full()(r, c) - dp[c * (p + 1) + r];
            }
            rhs_c(c) -= dp[c * (p + 1) + p];
        }
        yty_kept -= dp[p * (p + 1) + p];
    } else {
        // Many rows dropped: every sum over the covariates and yt afresh, over the kept rows.
        gram_sums_.build_covariate_part(covariates_, screen, gram_.bottomRightCorner(p, p));
        rhs_c.setZero();
        yty_kept = 0.0;
        Index next = 0;
        const auto add_kept = [&](Index stop) {
            for (; next < stop; ++next) {
                const double yr = yt_(next);
                rhs_c += covariates_.row(next).transpose() * yr;
                yty_kept += yr * yr;
            }
        };
        for (const Index d : screen.dropped) {
            add_kept(d);
            next = d + 1;
        }
        add_kept(n);
    }
    if (!std::isfinite(yty_kept) || !rhs_.allFinite() || !solver_.factor(gram_)) {
        return false;
    }
    solver_.solve(rhs_, beta_);
    const Eigen::MatrixXd& xtx_inv = solver_.inverse();

    double rss = 0.0;
    bool from_sums = false;
    if (residualised_) {
        const double explained = beta_.dot(rhs_);
        rss = yty_kept - explained;
        // Rounding of the sums and of the explained part (the latter amplified by up to the
        // condition number of the equilibrated Gram matrix), against rss.
        const double error = std::numeric_limits<double>::epsilon() *
                             (4.0 * yty_kept + std::abs(explained) / solver_.rcond());
        from_sums = rss > 0.0 && error <= 1e-11 * rss;
        // yt is residualised over all rows: over the kept ones it can hold a large part that the
        // covariates explain (a dropped row far out moves alpha), and the normal equations lose
        // the block coefficients' digits under it. Such tests go to the exact path.
        if (!(yty_kept <= max_explained_ratio * rss)) {
            return false;
        }
    }
    if (!from_sums) {
        residual_.noalias() = covariates_ * beta_.tail(p);
        if (width_ == 1) {  // NaN at the dropped rows, which are set to 0 below
            residual_ += beta_(0) * Eigen::Map<const Eigen::VectorXd>(column, n);
        } else {
            residual_.noalias() += block * beta_.head(width_);
        }
        residual_ = yt_ - residual_;
        for (const Index d : screen.dropped) {
            residual_(d) = 0.0;
        }
        rss = residual_.squaredNorm();
    }
    const double sigma2 = rss / static_cast<double>(n_obs - q);

    // The tested coefficients of y: those of yt, plus alpha for a covariate.
    const auto tested_beta = [&](Index position) {
        return position < width_ ? beta_(position) : beta_(position) + alpha_(position - width_);
    };
    double numerator = 0.0;
    const Index n_tested = static_cast<Index>(tested_.size());
    if (n_tested == 1) {
        const double b = tested_beta(tested_[0]);
        numerator = (b * (1.0 / xtx_inv(tested_[0], tested_[0]))) * b;
    } else if (n_tested > 1) {
        for (Index k = 0; k < n_tested; ++k) {
            b_(k) = tested_beta(tested_[static_cast<size_t>(k)]);
        }
        for (Index c = 0; c < n_tested; ++c) {
            for (Index r = 0; r < n_tested; ++r) {
                a_(r, c) =
                    xtx_inv(tested_[static_cast<size_t>(r)], tested_[static_cast<size_t>(c)]);
            }
        }
        lu_.compute(a_);
        a_inv_ = lu_.inverse();
        numerator = (b_.transpose() * a_inv_).dot(b_);
    }
    const double f_stat = numerator / (static_cast<double>(tested_.size()) * sigma2);

    block_tests::write_row(
        res, i, width_, beta_, [&](Index k) { return std::sqrt(xtx_inv(k, k) * sigma2); }, n_obs,
        f_stat);
    return true;
}
}  // namespace locusfit_internal
