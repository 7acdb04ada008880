#include "robust.hpp"

#include <cmath>
#include <limits>

#include "block_tests.hpp"
#include "kernel_checks.hpp"

namespace robust {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A block column whose part outside the span of the covariates (and of the block's earlier
// columns) is shorter than this fraction of the column is a combination of them to working
// precision; the covariate basis keeps the pivots above this fraction of the largest.
constexpr double collinear = 1e-10;

// The covariates' share of a kept design: an orthonormal basis of their span, each kept row's
// leverage in it, and the outcome with the covariates projected out.
struct CovariateBasis {
    Eigen::MatrixXd basis;
    Eigen::VectorXd leverage;
    Eigen::VectorXd y_resid;

    void build(const Eigen::MatrixXd& cov, const Eigen::VectorXd& y) {
        const Index n = cov.rows();
        Index rank = 0;
        if (cov.cols() > 0 && n > 0) {
            Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(cov);
            qr.setThreshold(collinear);
            rank = qr.rank();
            basis = qr.householderQ() * Eigen::MatrixXd::Identity(n, rank);
        } else {
            basis.resize(n, 0);
        }
        leverage = basis.rowwise().squaredNorm();
        y_resid = y - basis * (basis.transpose() * y);
    }

    // x minus its projection on the basis, projected twice so that rounding of the first pass does
    // not leave a component along the covariates.
    void project_out(Eigen::MatrixXd& x) const {
        for (int pass = 0; pass < 2; ++pass) {
            x.noalias() -= basis * (basis.transpose() * x);
        }
    }
};

// The HC3 test of one block: x holds its kept columns (overwritten), basis the covariates' share
// of the same kept rows.
void test_block(Eigen::MatrixXd& x, const CovariateBasis& cov, Index q,
                const std::vector<Index>& tested, Index b, ResultRows& res) {
    const Index n = x.rows();
    const Index width = x.cols();
    if (n <= q || !x.allFinite()) {
        block_tests::write_empty_row(res, b, width, n);
        return;
    }
    const Eigen::VectorXd norms = x.colwise().norm();
    cov.project_out(x);
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(x);
    const Eigen::MatrixXd r = qr.matrixQR().topRows(width).triangularView<Eigen::Upper>();
    for (Index k = 0; k < width; ++k) {
        if (!(std::abs(r(k, k)) > collinear * norms(k))) {
            block_tests::write_empty_row(res, b, width, n);
            return;
        }
    }
    const Eigen::MatrixXd qb = qr.householderQ() * Eigen::MatrixXd::Identity(n, width);
    const Eigen::VectorXd theta = qb.transpose() * cov.y_resid;
    const Eigen::VectorXd beta = r.triangularView<Eigen::Upper>().solve(theta);
    const Eigen::VectorXd resid = cov.y_resid - qb * theta;
    // Rows of the residualised block scaled by e_i / (1 - h_i): their cross products are
    // R V R^T, with V the HC3 covariance of the block coefficients.
    Eigen::MatrixXd scaled(n, width);
    for (Index i = 0; i < n; ++i) {
        const double h = cov.leverage(i) + qb.row(i).squaredNorm();
        scaled.row(i) = qb.row(i) * (resid(i) / (1.0 - h));
    }
    const Eigen::MatrixXd middle = scaled.transpose() * scaled;
    const Eigen::MatrixXd r_inv =
        r.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(width, width));
    const Eigen::MatrixXd v = r_inv * middle * r_inv.transpose();

    double wald = nan;
    if (!tested.empty()) {
        const Eigen::VectorXd bt = beta(tested);
        const Eigen::MatrixXd vt = v(tested, tested);
        const Eigen::LDLT<Eigen::MatrixXd> ldlt(vt);
        if (ldlt.info() == Eigen::Success && ldlt.isPositive()) {
            wald = bt.dot(ldlt.solve(bt));
        }
    }
    block_tests::write_row(
        res, b, width, beta, [&](Index k) { return std::sqrt(v(k, k)); }, n, wald);
}

}  // namespace

void linear_hc3(const ConstMatrix& genotypes, const ConstMatrix& covariates,
                const ConstVector& phenotype, int test_size, const std::vector<int>& tested_cols,
                ResultRows res) {
    const Index n = genotypes.rows();
    const Index p = covariates.cols();
    // Distinct tested positions: each is one degree of freedom of the Wald test.
    const Index n_test = kernel_checks::check_block_arguments(
        "linear_hc3",
        {n, genotypes.cols(), covariates.rows(), phenotype.size(), test_size, tested_cols, nullptr,
         res.rows(), res.cols()},
        true);
    const Index width = test_size;
    const std::vector<Index> tested(tested_cols.begin(), tested_cols.end());
    const Index q = width + p;

    // The basis over every row serves the blocks without a missing value; a block with one gets
    // its own over its kept rows.
    CovariateBasis all_rows;
    bool have_all_rows = false;
    CovariateBasis kept_rows;
    std::vector<Index> kept;
    kept.reserve(static_cast<size_t>(n));
    Eigen::MatrixXd x;
    for (Index b = 0; b < n_test; ++b) {
        kept.clear();
        for (Index i = 0; i < n; ++i) {
            bool missing = false;
            for (Index k = 0; k < width; ++k) {
                missing = missing || std::isnan(genotypes(i, b * width + k));
            }
            if (!missing) {
                kept.push_back(i);
            }
        }
        const Index n_kept = static_cast<Index>(kept.size());
        if (n_kept <= q) {
            block_tests::write_empty_row(res, b, width, n_kept);
            continue;
        }
        x = genotypes.middleCols(b * width, width)(kept, Eigen::all);
        if (n_kept == n) {
            if (!have_all_rows) {
                all_rows.build(covariates, phenotype);
                have_all_rows = true;
            }
            test_block(x, all_rows, q, tested, b, res);
        } else {
            kept_rows.build(covariates(kept, Eigen::all), phenotype(kept));
            test_block(x, kept_rows, q, tested, b, res);
        }
    }
}

}  // namespace robust
