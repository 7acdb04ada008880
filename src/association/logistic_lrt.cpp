#include <limits>
#include <vector>

#include "association.hpp"
#include "block_tests.hpp"
#include "paths.hpp"

namespace locusfit_paths {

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
                  Path path, RouteLog* routes) {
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
    logistic_reg(covariates, phenotype, cov_beta, cov_se, max_iter, tol, path, nullptr);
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
    const bool fast = path == Path::automatic && covariates.allFinite() && phenotype.allFinite();
    block_tests::KeptGram gram_sums;
    LogisticWorkspace ws;
    Eigen::MatrixXd x_fast;
    Eigen::VectorXd y_fast;
    Eigen::MatrixXd gram;
    GramSolver gram_check;
    Eigen::VectorXd b_fast, se_fast;
    if (fast) {
        gram_sums.prepare(covariates);
        ws.reserve(n, q);
        x_fast.resize(n, q);
        y_fast.resize(n);
        gram.resize(q, q);
        gram_check.reserve(q);
        b_fast.resize(q);
        se_fast.resize(q);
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
        int route = 0;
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
        const auto x_full_fast = x_fast.topRows(n_obs);
        const auto y_kept_fast = y_fast.head(n_obs);

        double ll_full = nan;
        bool full_done = false;
        if (fast_ready) {
            for (Index j = 0; j < q; ++j) {
                b_fast(j) = beta_full(order[static_cast<size_t>(j)]);
            }
            const FitOutcome outcome = logistic_fit_fast(x_full_fast, y_kept_fast, b_fast, &se_fast,
                                                         max_iter, tol, ws, ll_full);
            if (outcome == FitOutcome::completed) {
                for (Index j = 0; j < q; ++j) {
                    beta_full(order[static_cast<size_t>(j)]) = b_fast(j);
                    se_full(order[static_cast<size_t>(j)]) = se_fast(j);
                }
                route |= 1;
            }
            full_done = outcome != FitOutcome::needs_exact;
        }
        Eigen::VectorXd y_exact;
        if (!full_done || !fast_ready) {
            screen.list_kept();
            y_exact = phenotype(screen.kept);
        }
        if (!full_done) {
            const Eigen::MatrixXd x_full =
                gather_columns(genotypes, covariates, first, width, screen.kept, all_cols);
            ll_full = logistic_reg(x_full, y_exact, beta_full, se_full, max_iter, tol, Path::exact,
                                   nullptr);
        }

        beta_null = beta_full(null_cols);
        double ll_null = nan;
        bool null_done = false;
        if (fast_ready) {
            const FitOutcome outcome =
                logistic_fit_fast(x_full_fast.rightCols(n_null), y_kept_fast, beta_null, nullptr,
                                  max_iter, tol, ws, ll_null);
            if (outcome == FitOutcome::completed) {
                route |= 2;
            }
            null_done = outcome != FitOutcome::needs_exact;
            if (!null_done) {
                screen.list_kept();
                y_exact = phenotype(screen.kept);
            }
        }
        if (!null_done) {
            const Eigen::MatrixXd x_null =
                gather_columns(genotypes, covariates, first, width, screen.kept, null_cols);
            ll_null = logistic_reg(x_null, y_exact, beta_null, se_null, max_iter, tol, Path::exact,
                                   nullptr);
        }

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

}  // namespace locusfit_paths

void logistic_lrt(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                  const Eigen::VectorXd& phenotype, int test_size,
                  const std::vector<int>& tested_cols, ResultMatrix res, int max_iter, double tol) {
    locusfit_paths::logistic_lrt(genotypes, covariates, phenotype, test_size, tested_cols, res,
                                 max_iter, tol, locusfit_paths::Path::automatic, nullptr);
}
