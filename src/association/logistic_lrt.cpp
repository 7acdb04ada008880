#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "association.hpp"
#include "block_tests.hpp"
#include "cross_products.hpp"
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

// A fit from given starting values failed when it stopped at the separation check or its
// log-likelihood is not finite. Running out of max_iter is not a failure.
bool fit_failed(const FitReport& fit) {
    return fit.end == FitEnd::separated || !std::isfinite(fit.loglik);
}

// The warning lines of a fit's two attempts, held until it is known which attempt is kept.
struct HeldWarnings {
    std::string first;
    std::string second;
};

// A fit of one block with its second attempt. first(held) runs the fit from its given starting
// values; when the result fails (failed(report)) and may_retry, second(held) runs it again from
// safe starts into outputs of its own, and the second attempt is kept, by keep_second(), unless it
// fails too. Only the kept attempt's warning line is printed. Returns the kept attempt's report;
// retry says whether a second attempt ran and was kept.
template <typename First, typename Second, typename Failed, typename KeepSecond>
FitReport fit_with_retry(First&& first, Second&& second, Failed&& failed, bool may_retry,
                         KeepSecond&& keep_second, HeldWarnings& warnings, Retry& retry) {
    warnings.first.clear();
    FitReport fit = first(&warnings.first);
    retry = Retry::none;
    if (failed(fit) && may_retry) {
        warnings.second.clear();
        const FitReport again = second(&warnings.second);
        retry = failed(again) ? Retry::discarded : Retry::kept;
        if (retry == Retry::kept) {
            fit = again;
            keep_second();
            warnings.first.clear();
        }
    }
    print_held_warning(warnings.first);
    return fit;
}

}  // namespace

void logistic_lrt(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                  const Eigen::VectorXd& phenotype, int test_size,
                  const std::vector<int>& tested_cols, ResultMatrix res, int max_iter, double tol,
                  Algorithm algorithm, RouteLog* routes, std::vector<LrtBlockStatus>* status) {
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
    if (status != nullptr) {
        status->assign(static_cast<size_t>(n_test), LrtBlockStatus{});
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
    // Second attempts write here, so that a discarded one leaves the first attempt's outputs.
    Eigen::VectorXd beta_retry(q);
    Eigen::VectorXd se_retry(q);
    Eigen::VectorXd beta_null_retry(n_null);
    // The safe start of the null fit: the covariates-only estimates, 0 for untested block columns.
    Eigen::VectorXd null_safe_start(n_null);
    for (Index k = 0; k < n_null; ++k) {
        const Index c = null_cols[static_cast<size_t>(k)];
        null_safe_start(k) = c < width ? 0.0 : cov_beta(c - width);
    }
    const bool safe_starts = cov_beta.allFinite();
    // The fast null fit's one-step start (below).
    const Index n_tested = q - n_null;
    Eigen::VectorXd tested_beta(n_tested);
    Eigen::VectorXd shift_rhs(n_null);
    Eigen::VectorXd null_held_start(n_null);
    Eigen::LLT<Eigen::MatrixXd> shift_llt(n_null);
    HeldWarnings warnings;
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
    // The full fits start from the covariates-only estimates: the information there, from all
    // observations, approximates each full fit's first held matrix in its covariates' part.
    Eigen::VectorXd start_weights;
    Eigen::VectorXd start_weights_kept;
    Eigen::MatrixXd covariate_information;
    Eigen::MatrixXd start_information;
    bool have_start_information = false;
    if (fast) {
        gram_sums.prepare(covariates);
        ws.reserve(n, q);
        x_fast.resize(n, q);
        y_fast.resize(n);
        gram.resize(q, q);
        gram_check.reserve(q);
        if (held_updates_allowed(max_iter, tol) && cov_beta.allFinite()) {
            start_weights = covariates * cov_beta;
            for (Index r = 0; r < n; ++r) {
                const double g = 1.0 / (1.0 + std::exp(-start_weights(r)));
                start_weights(r) = (1.0 - g) * g;
            }
            covariate_information.resize(p, p);
            for (Index j = 0; j < p; ++j) {
                ws.columns[static_cast<size_t>(j)] = covariates.col(j).data();
            }
            cross_products(ws.columns.data(), p, ws.columns.data(), p, start_weights.data(), n,
                           ws.zero.data(), true, covariate_information.data(), p,
                           ws.scratch.data());
            // cross_products wrote the lower triangle; mirrored for the check below.
            covariate_information.triangularView<Eigen::StrictlyUpper>() =
                covariate_information.transpose();
            have_start_information = covariate_information.allFinite();
            start_weights_kept.resize(n);
            start_information.resize(q, q);
        }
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
        // The fast fits need more kept rows than coefficients; a square design goes to the
        // exact fit.
        if (fast && !screen.has_infinity && n_obs > q) {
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
        // Both fits may hold their information matrix fixed across updates: the full fit the one
        // at its starting values, the null fit the full fit's final one (its covariate block;
        // the null design is the tail of the full design), when the full fit computed it.
        ws.information_size = 0;
        const ConstMatrixRef null_held =
            ws.information.bottomRightCorner(null_fast_cols, null_fast_cols);
        FastDesign full_fast{x_fast.topLeftCorner(rows_fast, cols_fast),
                             y_fast.head(rows_fast),
                             order.data(),
                             ws,
                             true,
                             nullptr};
        full_fast.held_refresh = true;
        const bool start_held_ready = fast_ready && have_start_information;
        const Index start_cols = start_held_ready ? q : 0;
        const ConstMatrixRef start_held = start_information.topLeftCorner(start_cols, start_cols);
        if (start_held_ready) {
            block_tests::gather_kept(start_weights.data(), n, screen.dropped,
                                     start_weights_kept.data());
            block_information(full_fast.x, width, start_weights_kept, covariate_information, ws,
                              start_information);
            full_fast.held = &start_held;
        }
        FastDesign null_fast{x_fast.block(0, cols_fast - null_fast_cols, rows_fast, null_fast_cols),
                             y_fast.head(rows_fast),
                             nullptr,
                             ws,
                             true,
                             nullptr};

        // The exact fits' kept outcome, gathered when the first of them runs.
        Eigen::VectorXd y_exact;
        bool have_y_exact = false;
        const auto exact_fit = [&](const std::vector<Index>& columns) {
            return
                [&, cols = &columns](Eigen::Ref<Eigen::VectorXd> b, Eigen::Ref<Eigen::VectorXd> s,
                                     FitEnd& end, std::string* held) {
                    if (!have_y_exact) {
                        screen.list_kept();
                        y_exact = phenotype(screen.kept);
                        have_y_exact = true;
                    }
                    const Eigen::MatrixXd x =
                        gather_columns(genotypes, covariates, first, width, screen.kept, *cols);
                    return logistic_fit_exact(x, y_exact, b, s, max_iter, tol, end, held);
                };
        };

        LrtBlockStatus block{};
        block.fitted = true;
        FastDesign* const full_design = fast_ready ? &full_fast : nullptr;
        const FitReport full = fit_with_retry(
            [&](std::string* held) {
                return fit_fast_else_exact(full_design, beta_full, se_full, true, max_iter, tol,
                                           exact_fit(all_cols), held);
            },
            [&](std::string* held) {
                beta_retry.setZero();
                se_retry.setConstant(nan);
                return fit_fast_else_exact(full_design, beta_retry, se_retry, true, max_iter, tol,
                                           exact_fit(all_cols), held);
            },
            fit_failed, safe_starts,
            [&]() {
                beta_full = beta_retry;
                se_full = se_retry;
            },
            warnings, block.full_retry);
        const double ll_full = full.loglik;

        // A null fit above the converged full fit is not at the null model's optimum. The margin
        // covers rounding in the two sums of n_obs log terms (each term within a few units of
        // rounding, the sequential sum within n_obs units of the sum of their magnitudes, which is
        // |ll_full|: every term is at most 0) and the gain of one more update after the full fit
        // met tol (at most tol / 8: the weights are at most 1/4 and the squared change of the
        // linear predictor was below tol).
        const double margin = tol + 2.0 * static_cast<double>(n_obs) *
                                        std::numeric_limits<double>::epsilon() *
                                        (std::abs(ll_full) + 4.0);
        const auto null_failed = [&](const FitReport& fit) {
            return fit_failed(fit) ||
                   (full.end == FitEnd::converged && fit.loglik > ll_full + margin);
        };
        // With the full fit's information, the null fit's held-matrix updates start one step
        // closer: the null coefficients move by H_nn^-1 H_nt beta_t when the tested coefficients
        // beta_t are set to 0 (H: the information, n: null columns, t: tested columns).
        null_fast.held = nullptr;
        null_fast.held_start = nullptr;
        if (ws.information_size == q && held_updates_allowed(max_iter, tol)) {
            null_fast.held = &null_held;
            for (Index k = 0; k < n_tested; ++k) {
                tested_beta(k) = beta_full(order[static_cast<size_t>(k)]);
            }
            shift_rhs.noalias() = ws.information.bottomLeftCorner(n_null, n_tested) * tested_beta;
            shift_llt.compute(null_held);
            if (shift_llt.info() == Eigen::Success) {
                null_held_start = beta_full(null_cols) + shift_llt.solve(shift_rhs);
                null_fast.held_start = null_held_start.allFinite() ? &null_held_start : nullptr;
            }
        }
        beta_null = beta_full(null_cols);
        // The second null attempt needs a completed full fit with finite estimates: NaN estimates
        // come from a design the exact algorithm cannot invert (a column of zeros, say), whose
        // log-likelihood is no optimum to compare with. The null fit's standard errors are not
        // used.
        FastDesign* const null_design = fast_ready ? &null_fast : nullptr;
        const FitReport null = fit_with_retry(
            [&](std::string* held) {
                return fit_fast_else_exact(null_design, beta_null, se_null, false, max_iter, tol,
                                           exact_fit(null_cols), held);
            },
            [&](std::string* held) {
                beta_null_retry = null_safe_start;
                null_fast.held_start = nullptr;  // the second attempt starts from the safe start
                return fit_fast_else_exact(null_design, beta_null_retry, se_null, false, max_iter,
                                           tol, exact_fit(null_cols), held);
            },
            null_failed, !fit_failed(full) && beta_full.allFinite() && safe_starts, [] {}, warnings,
            block.null_retry);
        const double ll_null = null.loglik;
        const int route = (full.fast ? 1 : 0) | (null.fast ? 2 : 0);
        block.full_end = full.end;
        block.null_end = null.end;
        if (status != nullptr) {
            (*status)[static_cast<size_t>(i)] = block;
        }

        block_tests::write_row(res, i, width, beta_full, se_full, n_obs, ll_full - ll_null);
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
