#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "association.hpp"
#include "block_tests.hpp"
#include "cross_products.hpp"
#include "paths.hpp"

namespace locusfit_paths {

namespace {

constexpr const char* routine = "linear_f_test";

// The kept design of test i in design order (block columns, then covariates) and its outcome.
void gather_design(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                   const Eigen::VectorXd& phenotype, Index i, Index width,
                   const std::vector<Index>& kept, Eigen::MatrixXd& x, Eigen::VectorXd& y) {
    const Index p = covariates.cols();
    const Index n_obs = static_cast<Index>(kept.size());
    x.resize(n_obs, width + p);
    x.leftCols(width) = genotypes.middleCols(i * width, width)(kept, Eigen::all);
    x.rightCols(p) = covariates(kept, Eigen::all);
    y = phenotype(kept);
}

// The exact test: one thin SVD of the kept design.
void exact_test(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                const Eigen::VectorXd& phenotype, Index i, Index width,
                const std::vector<Index>& kept, const std::vector<Index>& tested,
                ResultMatrix& res) {
    const Index n_obs = static_cast<Index>(kept.size());
    Eigen::MatrixXd x;
    Eigen::VectorXd y;
    gather_design(genotypes, covariates, phenotype, i, width, kept, x, y);
    if (n_obs == 0 || !x.allFinite()) {
        block_tests::write_empty_row(res, i, width, n_obs);
        return;
    }
    const Index q = x.cols();

    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(x, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd beta = svd.solve(y);
    // Unscaled covariance from every singular value, zero ones included.
    const Eigen::MatrixXd w = svd.matrixV() * svd.singularValues().cwiseInverse().asDiagonal();
    const Eigen::MatrixXd xtx_inv = w * w.transpose();

    const Eigen::VectorXd fitted = x * beta;
    double rss = 0.0;
    for (Index r = 0; r < n_obs; ++r) {
        const double residual = y(r) - fitted(r);
        rss += residual * residual;
    }
    const double sigma2 = rss / static_cast<double>(n_obs - q);

    double numerator = 0.0;
    if (!tested.empty()) {
        const Eigen::VectorXd b = beta(tested);
        const Eigen::MatrixXd a = xtx_inv(tested, tested);
        const Eigen::RowVectorXd b_a_inv = b.transpose() * a.inverse();
        numerator = b_a_inv * b;
    }
    const double f_stat = numerator / (static_cast<double>(tested.size()) * sigma2);

    for (Index k = 0; k < width; ++k) {
        res(i, 2 * k) = beta(k);
        res(i, 2 * k + 1) = std::sqrt(xtx_inv(k, k) * sigma2);
    }
    res(i, 2 * width) = static_cast<double>(n_obs);
    res(i, 2 * width + 1) = f_stat;
}

// Cholesky solver for the small Gram matrices of the linear test, written out for sizes of a few
// dozen, where a general library routine spends most of its time outside the arithmetic. Accepts
// what GramSolver accepts, with the exact reciprocal condition number of the equilibrated matrix
// in place of an estimate (never larger than the estimate, so never less conservative), and
// computes the whole inverse on the way.
class SmallSpdSolver {
   public:
    void reserve(Index q) {
        scale_.resize(q);
        work_.resize(q);
        factor_.resize(q, q);
        inverse_.resize(q, q);
    }

    // Factors the symmetric matrix whose lower triangle is gram (q x q, q as reserved).
    bool factor(const Eigen::MatrixXd& gram) {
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

    // out = gram^-1 rhs by the factor of the last successful factor().
    void solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& out) {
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

    // gram^-1 of the last successful factor().
    const Eigen::MatrixXd& inverse() const { return inverse_; }
    double rcond() const { return rcond_; }

   private:
    double rcond_ = 0.0;
    Eigen::VectorXd scale_, work_;
    Eigen::MatrixXd factor_, inverse_;
};

// Tests whose blocks are screened together, so that one pass over the covariates serves them all.
constexpr Index batch_tests = 8;

// The fast test: the normal equations of the kept design, solved with a Cholesky factor.
//
// The phenotype is first residualised on the covariates over all rows (yt = y - C alpha, alpha by
// a least-squares solve). Regressing yt instead of y on [block, C] over any rows gives the same
// block coefficients, residuals and rss (only the covariate coefficients shift by alpha), and sums
// over yt hold no large means, so per-call sums corrected for the rows a block drops stay
// accurate. Per test this needs the products of the block columns with the covariates and yt,
// computed for a batch of tests in one pass over the covariates; rss then follows as
// yt'yt - beta' X'yt over the kept rows. When an error bound on that difference is not small
// against rss, rss is recomputed from the residuals instead. When tested_cols name a covariate,
// whose coefficient the residualisation would shift, the phenotype is used as it is and rss is
// always computed from the residuals.
class FastTest {
   public:
    FastTest(bool enabled, const Eigen::MatrixXd& covariates, const Eigen::VectorXd& phenotype,
             Index width, const std::vector<Index>& tested)
        : covariates_(covariates), width_(width), tested_(tested) {
        const Index n = covariates.rows();
        const Index p = covariates.cols();
        const Index q = width + p;
        const auto y = phenotype.head(n);
        usable_ = enabled && covariates.allFinite() && y.allFinite();
        if (!usable_) {
            return;
        }
        residualised_ = p > 0 && std::all_of(tested.begin(), tested.end(),
                                             [width](Index c) { return c < width; });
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
                       zero_.data(), true, dropped_products_.data(), p + 1,
                       dropped_scratch_.data());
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
            Eigen::VectorXd alpha(p);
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
            }
        }
        cty_.noalias() = covariates.transpose() * yt_;
        yty_ = yt_.squaredNorm();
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

    bool usable() const { return usable_; }

    // Products of the block columns of the batch's tests with the covariates and yt, for run().
    // Single-column blocks are read where they are (blocks[t], NaN read as 0), wider ones from
    // their screens' block0 (NaN rows zeroed).
    void prepare_batch(const std::vector<block_tests::BlockScreen>& screens,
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

    // For single-column blocks: the screen of the batch's test t, from the kernel's record.
    void take_screen(Index t, block_tests::BlockScreen& screen) const {
        const MissingRows& missing = missing_[static_cast<size_t>(t)];
        screen.dropped.assign(missing.rows, missing.rows + missing.count);
        screen.has_infinity = missing.infinity;
    }

    // Runs test i, the batch's test t, into res unless the fast path cannot serve it; returns
    // whether it did.
    // Single-column blocks are read at column (NaN at the dropped rows), wider ones from
    // screen.block0.
    bool run(const block_tests::BlockScreen& screen, const double* column, Index t, Index i,
             ResultMatrix& res) {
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
            cross_products(dropped_columns_.data(), p + 1, dropped_columns_.data(), p + 1, nullptr,
                           k, zero_.data(), true, dropped_products_.data(), p + 1,
                           dropped_scratch_.data());
            // dropped_products_ holds the lower triangle transposed: (c, r) at c * (p + 1) + r.
            const double* dp = dropped_products_.data();
            for (Index c = 0; c < p; ++c) {
                for (Index r = c; r < p; ++r) {
                    gram_(width_ + r, width_ + c) = gram_sums_.full()(r, c) - dp[c * (p + 1) + r];
                }
                rhs_c(c) -= dp[c * (p + 1) + p];
            }
            yty_kept -= dp[p * (p + 1) + p];
        } else {
            gram_sums_.build_covariate_part(covariates_, screen, gram_.bottomRightCorner(p, p));
            for (const Index d : screen.dropped) {
                const double yd = yt_(d);
                rhs_c -= covariates_.row(d).transpose() * yd;
                yty_kept -= yd * yd;
            }
        }
        if (!solver_.factor(gram_)) {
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

        double numerator = 0.0;
        const Index n_tested = static_cast<Index>(tested_.size());
        if (n_tested == 1) {
            const double b = beta_(tested_[0]);
            numerator = (b * (1.0 / xtx_inv(tested_[0], tested_[0]))) * b;
        } else if (n_tested > 1) {
            b_ = beta_(tested_);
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

        for (Index k = 0; k < width_; ++k) {
            res(i, 2 * k) = beta_(k);
            res(i, 2 * k + 1) = std::sqrt(xtx_inv(k, k) * sigma2);
        }
        res(i, 2 * width_) = static_cast<double>(n_obs);
        res(i, 2 * width_ + 1) = f_stat;
        return true;
    }

   private:
    const Eigen::MatrixXd& covariates_;
    const Index width_;
    const std::vector<Index>& tested_;
    bool usable_ = false;
    bool residualised_ = false;
    Eigen::VectorXd yt_;
    double yty_ = 0.0;
    block_tests::KeptGram gram_sums_;
    Eigen::VectorXd cty_;
    Eigen::MatrixXd gram_;
    Eigen::VectorXd rhs_, beta_;
    Eigen::VectorXd dropped_rows_, dropped_products_, dropped_scratch_;
    std::vector<const double*> dropped_columns_;
    Eigen::VectorXd residual_;
    SmallSpdSolver solver_;
    Eigen::VectorXd b_;
    Eigen::MatrixXd a_, a_inv_;
    Eigen::PartialPivLU<Eigen::MatrixXd> lu_;
    Eigen::VectorXd zero_;
    std::vector<const double*> block_columns_, other_columns_;
    Eigen::VectorXd products_, squares_, scratch_;
    std::vector<Index> missing_rows_;
    std::vector<MissingRows> missing_;
};

}  // namespace

void linear_f_test(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                   const Eigen::VectorXd& phenotype, int test_size,
                   const std::vector<int>& tested_cols, ResultMatrix res, Path path,
                   RouteLog* routes) {
    block_tests::check_test_size(routine, test_size);
    const Index n_test = block_tests::checked_test_count(routine, genotypes.cols(), test_size, res);
    const Index n = genotypes.rows();
    const Index p = covariates.cols();
    const Index width = test_size;
    const Index q = width + p;
    block_tests::check_rows(routine, "covariates", covariates.rows(), n);
    if (phenotype.size() < n) {
        block_tests::refuse(routine, "phenotype has " + std::to_string(phenotype.size()) +
                                         " entries but genotypes has " + std::to_string(n) +
                                         " rows");
    }
    block_tests::check_tested_cols(routine, tested_cols, q, "q = test_size + covariate columns");
    if (routes != nullptr) {
        routes->assign(static_cast<size_t>(n_test), 0);
    }
    if (n_test == 0) {
        return;
    }

    const std::vector<Index> tested(tested_cols.begin(), tested_cols.end());
    FastTest fast(path == Path::automatic, covariates, phenotype, width, tested);
    const Index batch = fast.usable() ? std::min(batch_tests, n_test) : 1;
    std::vector<block_tests::BlockScreen> screens(static_cast<size_t>(batch));
    for (auto& screen : screens) {
        // Single-column blocks are screened in place (no copy into block0).
        screen.reserve(n, width == 1 ? 0 : width);
    }
    std::vector<const double*> blocks(static_cast<size_t>(batch));
    for (Index first = 0; first < n_test; first += batch) {
        const Index count = std::min(batch, n_test - first);
        for (Index t = 0; t < count; ++t) {
            const double* block = genotypes.col((first + t) * width).data();
            blocks[static_cast<size_t>(t)] = block;
            if (width > 1) {
                screens[static_cast<size_t>(t)].screen(block, n, width);
            } else if (!fast.usable()) {
                screens[static_cast<size_t>(t)].scan(block, n);
            }
        }
        if (fast.usable()) {
            fast.prepare_batch(screens, blocks, count);
            if (width == 1) {
                for (Index t = 0; t < count; ++t) {
                    fast.take_screen(t, screens[static_cast<size_t>(t)]);
                }
            }
        }
        for (Index t = 0; t < count; ++t) {
            block_tests::BlockScreen& screen = screens[static_cast<size_t>(t)];
            const Index i = first + t;
            int route = 1;
            if (!fast.run(screen, blocks[static_cast<size_t>(t)], t, i, res)) {
                screen.list_kept();
                exact_test(genotypes, covariates, phenotype, i, width, screen.kept, tested, res);
                route = screen.kept.empty() ? -1 : 0;
            }
            if (routes != nullptr) {
                (*routes)[static_cast<size_t>(i)] = route;
            }
        }
    }
}

}  // namespace locusfit_paths

void linear_f_test(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                   const Eigen::VectorXd& phenotype, int test_size,
                   const std::vector<int>& tested_cols, ResultMatrix res) {
    locusfit_paths::linear_f_test(genotypes, covariates, phenotype, test_size, tested_cols, res,
                                  locusfit_paths::Path::automatic, nullptr);
}
