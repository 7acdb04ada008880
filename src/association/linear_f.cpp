// linear_f_test: the routine, its exact path (one SVD of each kept design) and the choice between
// that and the fast path of linear_fast.cpp.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "association.hpp"
#include "block_tests.hpp"
#include "internal.hpp"
#include "linear_fast.hpp"

namespace locusfit_internal {

namespace {

// Name handed to every block_tests check below, so that a refusal from this routine carries it.
constexpr const char* routine = "linear_f_test";

// The kept design of test i in design order (block columns, then covariates) and its outcome.
void gather_design(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                   const Eigen::VectorXd& phenotype, Index i, Index width,
                   const std::vector<Index>& kept, Eigen::MatrixXd& x, Eigen::VectorXd& y) {
    const Index p = covariates.cols();
    const Index n_obs = static_cast<Index>(kept.size());
    x.resize(n_obs, width + p);
    // Only the kept rows are copied, block columns first, so design position k is block column k
    // for k < width and covariate k - width after that; tested indexes these positions.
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
    // With no kept rows or a non-finite value there is nothing to decompose, so the row gets
    // write_empty_row's values for n_obs kept rows.
    if (n_obs == 0 || !x.allFinite()) {
        block_tests::write_empty_row(res, i, width, n_obs);
        return;
    }
    const Index q = x.cols();

    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(x, Eigen::ComputeThinU | Eigen::ComputeThinV);
    // Least-squares coefficients through the SVD's pseudo-inverse.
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
    // Residual variance on n_obs - q degrees of freedom: 10 kept rows and 3 design columns divide
    // rss by 7. With n_obs equal to q the divisor is 0, so sigma2 and everything built on it turn
    // infinite or NaN.
    const double sigma2 = rss / static_cast<double>(n_obs - q);

    double numerator = 0.0;
    // Wald form b^T A^-1 b, with A the tested rows and columns of the unscaled covariance; it
    // needs sigma2 only in the division below.
    if (!tested.empty()) {
        const Eigen::VectorXd b = beta(tested);
        const Eigen::MatrixXd a = xtx_inv(tested, tested);
        const Eigen::RowVectorXd b_a_inv = b.transpose() * a.inverse();
        numerator = b_a_inv * b;
    }
    // Dividing by the number of tested positions gives the F statistic; with no tested positions
    // this is 0 / 0, NaN.
    const double f_stat = numerator / (static_cast<double>(tested.size()) * sigma2);

    // Each coefficient's standard error is sqrt of its diagonal entry of (X^T X)^-1 times sigma2.
    block_tests::write_row(
        res, i, width, beta, [&](Index k) { return std::sqrt(xtx_inv(k, k) * sigma2); }, n_obs,
        f_stat);
}

}  // namespace

void linear_f_test(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                   const Eigen::VectorXd& phenotype, int test_size,
                   const std::vector<int>& tested_cols, ResultMatrix res, Algorithm algorithm,
                   RouteLog* routes) {
    // The checks run before any data is read, in order: test_size, block count against res,
    // covariate rows, phenotype length, tested positions.
    block_tests::check_test_size(routine, test_size);
    const Index n_test = block_tests::checked_test_count(routine, genotypes.cols(), test_size, res);
    const Index n = genotypes.rows();
    const Index p = covariates.cols();
    const Index width = test_size;
    const Index q = width + p;
    block_tests::check_rows(routine, "covariates", covariates.rows(), n);
    // Only a shorter phenotype is refused; a longer one passes this check.
    if (phenotype.size() < n) {
        block_tests::refuse(routine, "phenotype has " + std::to_string(phenotype.size()) +
                                         " entries but genotypes has " + std::to_string(n) +
                                         " rows");
    }
    // tested_cols is checked against q, so a covariate position may be tested as well as a block
    // column.
    block_tests::check_tested_cols(routine, tested_cols, q, "q = test_size + covariate columns");
    if (routes != nullptr) {
        // Every test starts at route 0 and gets its own route in the loop below.
        routes->assign(static_cast<size_t>(n_test), 0);
    }
    if (n_test == 0) {
        return;
    }

    const std::vector<Index> tested(tested_cols.begin(), tested_cols.end());
    LinearFastTest fast(algorithm == Algorithm::automatic, covariates, phenotype, width, tested);
    // With the fast path usable, up to batch_tests blocks are prepared together; otherwise each
    // block is handled alone.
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
            // In the column-major chunk a block's width columns are adjacent, so the pointer to
            // its first column reaches the whole n x width block.
            const double* block = genotypes.col((first + t) * width).data();
            blocks[static_cast<size_t>(t)] = block;
            // Multi-column blocks are screened here. A single column is scanned here only when the
            // fast path is off; otherwise the fast object fills its screen through take_screen
            // after prepare_batch.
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
            // Route 1 when fast.run wrote the row; otherwise the kept rows are listed and the
            // exact test writes it, route 0, or -1 when no row was kept.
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

}  // namespace locusfit_internal

// Public entry: the automatic choice of algorithm and no route record.
void linear_f_test(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                   const Eigen::VectorXd& phenotype, int test_size,
                   const std::vector<int>& tested_cols, ResultMatrix res) {
    locusfit_internal::linear_f_test(genotypes, covariates, phenotype, test_size, tested_cols, res,
                                     locusfit_internal::Algorithm::automatic, nullptr);
}
