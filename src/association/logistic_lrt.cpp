#include <limits>
#include <vector>

#include "association.hpp"
#include "block_tests.hpp"
#include "internal.hpp"

namespace locusfit_internal {

namespace {

constexpr const char* routine = "logistic_lrt";

// Rows kept of the listed design columns (block columns first, then covariates), in list order.
Eigen::MatrixXd gather_columns(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                               Index first_genotype, Index width, const std::vector<Index>& kept,
                               const std::vector<Index>& columns) {
    const Index n_obs = static_cast<Index>(kept.size());
    Eigen::MatrixXd x(n_obs, static_cast<Index>(columns.size()));
    for (Index j = 0; j < x.cols(); ++j) {
        const Index c = columns[static_cast<size_t>(j)];
        x.col(j) = c < width ? genotypes.col(first_genotype + c)(kept).eval()
                             : covariates.col(c - width)(kept).eval();
    }
    return x;
}

}  // namespace

void logistic_lrt(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                  const Eigen::VectorXd& phenotype, int test_size,
                  const std::vector<int>& tested_cols, ResultMatrix res, int max_iter, double tol,
                  Algorithm algorithm, RouteLog* routes) {
    using block_tests::refuse;
    const double nan = std::numeric_limits<double>::quiet_NaN();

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
    if (routes != nullptr) {
        routes->assign(static_cast<size_t>(n_test), -1);
    }

    // Covariates-only fit on every observation: its estimates are the starting values of the
    // covariate coefficients in every full model.
    Eigen::VectorXd cov_beta = Eigen::VectorXd::Zero(p);
    Eigen::VectorXd cov_se = Eigen::VectorXd::Zero(p);
    logistic_reg(covariates, phenotype, cov_beta, cov_se, max_iter, tol, algorithm, nullptr);
    if (n_test == 0) {
        return;
    }
    const Index q = width + p;

    // The null model keeps every block position that is not tested, then all covariates.
    std::vector<char> tested(static_cast<size_t>(width), 0);
    for (const int col : tested_cols) {
        tested[static_cast<size_t>(col)] = 1;
    }
    std::vector<Index> null_cols;
    std::vector<Index> order;  // tested positions, then null_cols: the null design is a tail
    for (Index j = 0; j < q; ++j) {
        if (j >= width || !tested[static_cast<size_t>(j)]) {
            null_cols.push_back(j);
        } else {
            order.push_back(j);
        }
    }
    const Index n_null = static_cast<Index>(null_cols.size());
    order.insert(order.end(), null_cols.begin(), null_cols.end());
    std::vector<Index> all_cols(static_cast<size_t>(q));
    for (Index j = 0; j < q; ++j) {
        all_cols[static_cast<size_t>(j)] = j;
    }

    Eigen::VectorXd beta_full = Eigen::VectorXd::Zero(q);
    Eigen::VectorXd se_full = Eigen::VectorXd::Zero(q);
    Eigen::VectorXd beta_null = Eigen::VectorXd::Zero(n_null);
    Eigen::VectorXd se_null = Eigen::VectorXd::Zero(n_null);
    block_tests::BlockScreen screen;
    screen.reserve(n, width);

    // Fast-path storage, sized once: the kept design with its columns in `order`, the kept outcome,
    // the fit workspace and the check of the unweighted Gram matrix.
    const bool fast =
        algorithm == Algorithm::automatic && covariates.allFinite() && phenotype.allFinite();
    block_tests::KeptGram gram_sums;
    LogisticWorkspace ws;
    Eigen::MatrixXd x_fast;
    Eigen::VectorXd y_fast;
    Eigen::MatrixXd gram;
    GramSolver gram_check;
    if (fast) {
        gram_sums.prepare(covariates);
        ws.reserve(n, q);
        x_fast.resize(n, q);
        y_fast.resize(n);
        gram.resize(q, q);
        gram_check.reserve(q);
    }

    for (Index i = 0; i < n_test; ++i) {
        const Index first = i * width;
        screen.screen(genotypes.col(first).data(), n, width);
        const Index n_obs = screen.n_obs();
        if (n_obs < q) {
            block_tests::write_empty_row(res, i, width, n_obs);
            continue;
        }

        beta_full.head(width).setZero();
        beta_full.tail(p) = cov_beta;
        se_full.setConstant(nan);
        bool fast_ready = false;
        if (fast && !screen.has_infinity) {
            gram_sums.build(covariates, screen, width, gram);
            fast_ready = gram_check.factor(gram);
        }
        if (fast_ready) {
            for (Index j = 0; j < q; ++j) {
                const Index c = order[static_cast<size_t>(j)];
                const double* src =
                    c < width ? genotypes.col(first + c).data() : covariates.col(c - width).data();
                block_tests::gather_kept(src, n, screen.dropped, x_fast.col(j).data());
            }
            block_tests::gather_kept(phenotype.data(), n, screen.dropped, y_fast.data());
        }
        // The fast designs of both fits (empty when the fast path does not serve the block): the
        // null design is the tail of the full one.
        const Index rows_fast = fast_ready ? n_obs : 0;
        const Index cols_fast = fast_ready ? q : 0;
        const Index null_fast_cols = fast_ready ? n_null : 0;
        FastDesign full_fast{x_fast.topLeftCorner(rows_fast, cols_fast), y_fast.head(rows_fast),
                             order.data(), ws};
        FastDesign null_fast{x_fast.block(0, cols_fast - null_fast_cols, rows_fast, null_fast_cols),
                             y_fast.head(rows_fast), nullptr, ws};

        // The exact fits' kept outcome, gathered when the first of them runs.
        Eigen::VectorXd y_exact;
        bool have_y_exact = false;
        const auto exact_fit = [&](const std::vector<Index>& columns) {
            return [&, cols = &columns](Eigen::Ref<Eigen::VectorXd> b,
                                        Eigen::Ref<Eigen::VectorXd> s, FitEnd& end) {
                if (!have_y_exact) {
                    screen.list_kept();
                    y_exact = phenotype(screen.kept);
                    have_y_exact = true;
                }
                const Eigen::MatrixXd x =
                    gather_columns(genotypes, covariates, first, width, screen.kept, *cols);
                return logistic_fit_exact(x, y_exact, b, s, max_iter, tol, end);
            };
        };

        const FitReport full =
            fit_fast_else_exact(fast_ready ? &full_fast : nullptr, beta_full, se_full, true,
                                max_iter, tol, exact_fit(all_cols));
        beta_null = beta_full(null_cols);
        const FitReport null =
            fit_fast_else_exact(fast_ready ? &null_fast : nullptr, beta_null, se_null, false,
                                max_iter, tol, exact_fit(null_cols));
        const double ll_full = full.loglik;
        const double ll_null = null.loglik;
        const int route = (full.fast ? 1 : 0) | (null.fast ? 2 : 0);

        for (Index k = 0; k < width; ++k) {
            res(i, 2 * k) = beta_full(k);
            res(i, 2 * k + 1) = se_full(k);
        }
        res(i, 2 * width) = static_cast<double>(n_obs);
        res(i, 2 * width + 1) = ll_full - ll_null;
        if (routes != nullptr) {
            (*routes)[static_cast<size_t>(i)] = route;
        }
    }
}

}  // namespace locusfit_internal

void logistic_lrt(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                  const Eigen::VectorXd& phenotype, int test_size,
                  const std::vector<int>& tested_cols, ResultMatrix res, int max_iter, double tol) {
    locusfit_internal::logistic_lrt(genotypes, covariates, phenotype, test_size, tested_cols, res,
                                    max_iter, tol, locusfit_internal::Algorithm::automatic,
                                    nullptr);
}
