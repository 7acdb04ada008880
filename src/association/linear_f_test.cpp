#include <cmath>
#include <limits>
#include <vector>

#include "association.hpp"
#include "block_tests.hpp"

namespace {

constexpr const char* routine = "linear_f_test";

}  // namespace

void linear_f_test(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                   const Eigen::VectorXd& phenotype, int test_size,
                   const std::vector<int>& tested_cols, ResultMatrix res) {
    using block_tests::Index;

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
    if (n_test == 0) {
        return;
    }

    Eigen::MatrixXd design(n, q);
    design.leftCols(width).setZero();
    design.rightCols(p) = covariates;
    const std::vector<Index> tested(tested_cols.begin(), tested_cols.end());
    const double n_tested = static_cast<double>(tested.size());
    std::vector<Index> kept_rows;
    kept_rows.reserve(static_cast<size_t>(n));

    for (Index i = 0; i < n_test; ++i) {
        design.leftCols(width) = genotypes.middleCols(i * width, width);
        block_tests::select_complete_rows(design, width, kept_rows);
        const Index n_obs = static_cast<Index>(kept_rows.size());
        const Eigen::MatrixXd x = design(kept_rows, Eigen::all);
        if (n_obs == 0 || !x.allFinite()) {
            block_tests::write_empty_row(res, i, width, n_obs);
            continue;
        }
        const Eigen::VectorXd y = phenotype(kept_rows);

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
        const double f_stat = numerator / (n_tested * sigma2);

        for (Index k = 0; k < width; ++k) {
            res(i, 2 * k) = beta(k);
            res(i, 2 * k + 1) = std::sqrt(xtx_inv(k, k) * sigma2);
        }
        res(i, 2 * width) = static_cast<double>(n_obs);
        res(i, 2 * width + 1) = f_stat;
    }
}
