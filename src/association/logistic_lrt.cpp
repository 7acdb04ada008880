#include <limits>
#include <vector>

#include "association.hpp"
#include "block_tests.hpp"

namespace {

constexpr const char* routine = "logistic_lrt";

}  // namespace

void logistic_lrt(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                  const Eigen::VectorXd& phenotype, int test_size,
                  const std::vector<int>& tested_cols, ResultMatrix res, int max_iter, double tol) {
    using block_tests::Index;
    using block_tests::refuse;

    block_tests::check_test_size(routine, test_size);
    const Index n_test = block_tests::checked_test_count(routine, genotypes.cols(), test_size, res);
    const Index n = genotypes.rows();
    const Index p = covariates.cols();
    const Index width = test_size;
    block_tests::check_rows(routine, "covariates", covariates.rows(), n);
    if (phenotype.size() != n) {
        refuse(routine, "phenotype has " + std::to_string(phenotype.size()) +
                            " entries but genotypes has " + std::to_string(n) + " rows");
    }
    if (p == 0) {
        refuse(routine, "covariates must have at least one column (e.g. an intercept)");
    }
    if (n < p) {
        refuse(routine, "there are fewer observations (" + std::to_string(n) +
                            ") than covariate columns (" + std::to_string(p) + ")");
    }
    block_tests::check_tested_cols(routine, tested_cols, width, "test_size");

    // Covariates-only fit on every observation: its estimates are the starting values of the
    // covariate coefficients in every full model.
    Eigen::VectorXd cov_beta = Eigen::VectorXd::Zero(p);
    Eigen::VectorXd cov_se = Eigen::VectorXd::Zero(p);
    logistic_reg(covariates, phenotype, cov_beta, cov_se, max_iter, tol);
    if (n_test == 0) {
        return;
    }

    const Index q = width + p;
    Eigen::MatrixXd design(n, q);
    design.leftCols(width).setZero();
    design.rightCols(p) = covariates;

    // The null model keeps every block position that is not tested, then all covariates.
    std::vector<char> tested(static_cast<size_t>(width), 0);
    for (const int col : tested_cols) {
        tested[static_cast<size_t>(col)] = 1;
    }
    std::vector<Index> null_cols;
    for (Index j = 0; j < q; ++j) {
        if (j >= width || !tested[static_cast<size_t>(j)]) {
            null_cols.push_back(j);
        }
    }

    Eigen::VectorXd beta_full = Eigen::VectorXd::Zero(q);
    Eigen::VectorXd se_full = Eigen::VectorXd::Zero(q);
    Eigen::VectorXd beta_null = Eigen::VectorXd::Zero(static_cast<Index>(null_cols.size()));
    Eigen::VectorXd se_null = Eigen::VectorXd::Zero(static_cast<Index>(null_cols.size()));
    std::vector<Index> kept_rows;
    kept_rows.reserve(static_cast<size_t>(n));

    for (Index i = 0; i < n_test; ++i) {
        design.leftCols(width) = genotypes.middleCols(i * width, width);
        block_tests::select_complete_rows(design, width, kept_rows);
        const Index n_obs = static_cast<Index>(kept_rows.size());
        if (n_obs < q) {
            block_tests::write_empty_row(res, i, width, n_obs);
            continue;
        }

        beta_full.head(width).setZero();
        beta_full.tail(p) = cov_beta;
        se_full.setConstant(std::numeric_limits<double>::quiet_NaN());
        const Eigen::VectorXd y = phenotype(kept_rows);
        const Eigen::MatrixXd x_full = design(kept_rows, Eigen::all);
        const double ll_full = logistic_reg(x_full, y, beta_full, se_full, max_iter, tol);

        beta_null = beta_full(null_cols);
        const Eigen::MatrixXd x_null = design(kept_rows, null_cols);
        const double ll_null = logistic_reg(x_null, y, beta_null, se_null, max_iter, tol);

        for (Index k = 0; k < width; ++k) {
            res(i, 2 * k) = beta_full(k);
            res(i, 2 * k + 1) = se_full(k);
        }
        res(i, 2 * width) = static_cast<double>(n_obs);
        res(i, 2 * width + 1) = ll_full - ll_null;
    }
}
