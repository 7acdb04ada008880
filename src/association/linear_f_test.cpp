#include <cmath>
#include <limits>
#include <vector>

#include "association.hpp"
#include "block_tests.hpp"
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

// The fast test: the normal equations of the kept design, built from per-call covariate sums
// corrected for the dropped rows, solved with a Cholesky factor; residuals from the data.
class FastTest {
   public:
    FastTest(bool enabled, const Eigen::MatrixXd& covariates, const Eigen::VectorXd& phenotype,
             Index width, const std::vector<Index>& tested)
        : covariates_(covariates),
          y_(phenotype.head(covariates.rows())),
          width_(width),
          tested_(tested) {
        const Index n = covariates.rows();
        const Index p = covariates.cols();
        const Index q = width + p;
        usable_ = enabled && covariates.allFinite() && y_.allFinite();
        if (!usable_) {
            return;
        }
        gram_sums_.prepare(covariates);
        cty_.noalias() = covariates.transpose() * y_;
        gram_.resize(q, q);
        rhs_.resize(q);
        beta_.resize(q);
        xtx_inv_.resize(q, q);
        residual_.resize(n);
        solver_.reserve(q);
        const Index n_tested = static_cast<Index>(tested.size());
        b_.resize(n_tested);
        a_.resize(n_tested, n_tested);
        a_inv_.resize(n_tested, n_tested);
        lu_ = Eigen::PartialPivLU<Eigen::MatrixXd>(n_tested);
    }

    // Runs test i into res unless the fast path cannot serve it; returns whether it did.
    bool run(const block_tests::BlockScreen& screen, Index i, ResultMatrix& res) {
        const Index n_obs = screen.n_obs();
        const Index p = covariates_.cols();
        const Index q = width_ + p;
        if (!usable_ || screen.has_infinity || n_obs <= q) {
            return false;
        }
        const auto block = screen.block0.leftCols(width_);
        gram_sums_.build(covariates_, screen, width_, gram_);
        if (width_ == 1) {
            rhs_(0) = block.col(0).dot(y_);
        } else {
            rhs_.head(width_).noalias() = block.transpose() * y_;
        }
        auto rhs_c = rhs_.tail(p);
        rhs_c = cty_;
        for (const Index d : screen.dropped) {
            rhs_c -= covariates_.row(d).transpose() * y_(d);
        }
        if (!solver_.factor(gram_)) {
            return false;
        }
        solver_.solve(rhs_, beta_);
        solver_.inverse(xtx_inv_);

        residual_.noalias() = covariates_ * beta_.tail(p);
        if (width_ == 1) {
            residual_ += beta_(0) * block.col(0);
        } else {
            residual_.noalias() += block * beta_.head(width_);
        }
        residual_ = y_ - residual_;
        for (const Index d : screen.dropped) {
            residual_(d) = 0.0;
        }
        const double rss = residual_.squaredNorm();
        const double sigma2 = rss / static_cast<double>(n_obs - q);

        double numerator = 0.0;
        if (!tested_.empty()) {
            b_ = beta_(tested_);
            a_ = xtx_inv_(tested_, tested_);
            lu_.compute(a_);
            a_inv_ = lu_.inverse();
            numerator = (b_.transpose() * a_inv_).dot(b_);
        }
        const double f_stat = numerator / (static_cast<double>(tested_.size()) * sigma2);

        for (Index k = 0; k < width_; ++k) {
            res(i, 2 * k) = beta_(k);
            res(i, 2 * k + 1) = std::sqrt(xtx_inv_(k, k) * sigma2);
        }
        res(i, 2 * width_) = static_cast<double>(n_obs);
        res(i, 2 * width_ + 1) = f_stat;
        return true;
    }

   private:
    const Eigen::MatrixXd& covariates_;
    const Eigen::VectorBlock<const Eigen::VectorXd> y_;
    const Index width_;
    const std::vector<Index>& tested_;
    bool usable_ = false;
    block_tests::KeptGram gram_sums_;
    Eigen::VectorXd cty_;
    Eigen::MatrixXd gram_;
    Eigen::VectorXd rhs_, beta_;
    Eigen::MatrixXd xtx_inv_;
    Eigen::VectorXd residual_;
    GramSolver solver_;
    Eigen::VectorXd b_;
    Eigen::MatrixXd a_, a_inv_;
    Eigen::PartialPivLU<Eigen::MatrixXd> lu_;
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
    block_tests::BlockScreen screen;
    screen.reserve(n, width);
    FastTest fast(path == Path::automatic, covariates, phenotype, width, tested);
    for (Index i = 0; i < n_test; ++i) {
        screen.screen(genotypes.col(i * width).data(), n, width);
        int route = 1;
        if (path != Path::automatic || !fast.run(screen, i, res)) {
            screen.list_kept();
            exact_test(genotypes, covariates, phenotype, i, width, screen.kept, tested, res);
            route = screen.kept.empty() ? -1 : 0;
        }
        if (routes != nullptr) {
            (*routes)[static_cast<size_t>(i)] = route;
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
