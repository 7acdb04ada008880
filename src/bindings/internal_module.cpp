// Test-only module: the association routines with an explicit choice between the fast paths and
// the exact algorithms, and a record of the route each fit or test took. Built with
// LOCUSFIT_TESTING=ON for the differential tests; never part of the installed locusfit module.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <tuple>

#include "association.hpp"
#include "internal.hpp"

namespace py = pybind11;
using locusfit_internal::Algorithm;

namespace {

// exact true forces the exact algorithm; false lets the routine choose between its fast path and
// the exact one.
Algorithm algorithm_of(bool exact) { return exact ? Algorithm::exact : Algorithm::automatic; }

// beta and se are written in place. The tuple pairs the log-likelihood with whether the fast path
// produced the fit.
std::tuple<double, bool> logistic_reg_both_ways(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                OutVector beta, OutVector se, int max_iter,
                                                double tol, bool exact) {
    // This starts false, so the flag reads true only when the routine reports the fast path.
    bool used_fast = false;
    const double loglik = locusfit_internal::logistic_reg(X, y, beta, se, max_iter, tol,
                                                          algorithm_of(exact), &used_fast);
    return {loglik, used_fast};
}

// The per-test route codes are collected in `routes`. The registered docstring gives their
// meaning: -1 no fit, bit 0 full fit fast, bit 1 null fit fast.
locusfit_internal::RouteLog logistic_lrt_both_ways(const Eigen::MatrixXd& genotypes,
                                                   const Eigen::MatrixXd& covariates,
                                                   const Eigen::VectorXd& phenotype, int test_size,
                                                   const std::vector<int>& tested_cols,
                                                   ResultMatrix res, int max_iter, double tol,
                                                   bool exact) {
    locusfit_internal::RouteLog routes;
    locusfit_internal::logistic_lrt(genotypes, covariates, phenotype, test_size, tested_cols, res,
                                    max_iter, tol, algorithm_of(exact), &routes);
    return routes;
}

// The switch has no default, so FitEnd::nonfinite, and any value outside the listed enumerators,
// falls through to the final return.
const char* end_name(locusfit_internal::FitEnd end) {
    switch (end) {
        case locusfit_internal::FitEnd::converged:
            return "converged";
        case locusfit_internal::FitEnd::iteration_limit:
            return "iteration_limit";
        case locusfit_internal::FitEnd::separated:
            return "separated";
        case locusfit_internal::FitEnd::nonfinite:
            break;
    }
    return "nonfinite";
}

// This follows the same pattern as end_name: Retry::discarded, and anything unlisted, ends at the
// return after the switch.
const char* retry_name(locusfit_internal::Retry retry) {
    switch (retry) {
        case locusfit_internal::Retry::none:
            return "none";
        case locusfit_internal::Retry::kept:
            return "kept";
        case locusfit_internal::Retry::discarded:
            break;
    }
    return "discarded";
}

// Per test None (no fit) or (full fit's end, null fit's end, full retry, null retry) as names.
py::list logistic_lrt_status(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                             const Eigen::VectorXd& phenotype, int test_size,
                             const std::vector<int>& tested_cols, ResultMatrix res, int max_iter,
                             double tol, bool exact) {
    // No route log is wanted here, so that pointer is null and only the per-block status vector is
    // filled.
    std::vector<locusfit_internal::LrtBlockStatus> status;
    locusfit_internal::logistic_lrt(genotypes, covariates, phenotype, test_size, tested_cols, res,
                                    max_iter, tol, algorithm_of(exact), nullptr, &status);
    py::list out;
    for (const auto& block : status) {
        // A block without a fit becomes None, so the list keeps one entry per block.
        if (!block.fitted) {
            out.append(py::none());
        } else {
            out.append(py::make_tuple(end_name(block.full_end), end_name(block.null_end),
                                      retry_name(block.full_retry), retry_name(block.null_retry)));
        }
    }
    return out;
}

// Per test the route log holds 1 for fast, 0 for exact or -1 when no row was kept, as the
// registered docstring states.
locusfit_internal::RouteLog linear_f_test_both_ways(const Eigen::MatrixXd& genotypes,
                                                    const Eigen::MatrixXd& covariates,
                                                    const Eigen::VectorXd& phenotype, int test_size,
                                                    const std::vector<int>& tested_cols,
                                                    ResultMatrix res, bool exact) {
    locusfit_internal::RouteLog routes;
    locusfit_internal::linear_f_test(genotypes, covariates, phenotype, test_size, tested_cols, res,
                                     algorithm_of(exact), &routes);
    return routes;
}

}  // namespace

// The names mirror the public routines, each taking an extra `exact` argument to force one path.
PYBIND11_MODULE(_locusfit_internal, m) {
    m.doc() = "Test-only access to the fast and the exact paths of the locusfit routines";
    m.def("logistic_reg", &logistic_reg_both_ways,
          "As locusfit.logistic_reg; returns (loglik, whether the fast path served the fit).",
          py::arg("X"), py::arg("y"), py::arg("beta"), py::arg("se"), py::arg("max_iter"),
          py::arg("tol"), py::arg("exact"));
    m.def("logistic_lrt", &logistic_lrt_both_ways,
          "As locusfit.logistic_lrt; returns per test -1 (no fit) or bit 0 = full fit fast, "
          "bit 1 = null fit fast.",
          py::arg("genotypes"), py::arg("covariates"), py::arg("phenotype"), py::arg("test_size"),
          py::arg("tested_cols"), py::arg("res"), py::arg("max_iter"), py::arg("tol"),
          py::arg("exact"));
    m.def("logistic_lrt_status", &logistic_lrt_status,
          "As logistic_lrt; returns per test None (no fit) or (full fit's end, null fit's end, "
          "full retry, null retry): ends 'converged', 'iteration_limit', 'separated', "
          "'nonfinite'; retries 'none', 'kept', 'discarded'.",
          py::arg("genotypes"), py::arg("covariates"), py::arg("phenotype"), py::arg("test_size"),
          py::arg("tested_cols"), py::arg("res"), py::arg("max_iter"), py::arg("tol"),
          py::arg("exact"));
    m.def("linear_f_test", &linear_f_test_both_ways,
          "As locusfit.linear_f_test; returns per test 1 (fast), 0 (exact) or -1 (no kept row).",
          py::arg("genotypes"), py::arg("covariates"), py::arg("phenotype"), py::arg("test_size"),
          py::arg("tested_cols"), py::arg("res"), py::arg("exact"));
}
