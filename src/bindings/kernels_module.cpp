// locusscan._kernels: numerical kernels of the locusscan package beyond the locusfit module's
// surface. Private: locusscan calls it, users do not.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "association.hpp"
#include "engine.hpp"
#include "firth.hpp"
#include "format_functions.hpp"
#include "internal.hpp"
#include "logistic_engine.hpp"
#include "passes_functions.hpp"
#include "robust.hpp"
#include "summaries.hpp"
#include "tables_functions.hpp"

namespace py = pybind11;

namespace {

// The GIL stays held during the tests. The status vector, one per listed block, is copied into a
// numpy int8 array.
py::array_t<std::int8_t> firth_lrt(const firth::ConstMatrix& genotypes,
                                   const firth::ConstMatrix& covariates,
                                   const firth::ConstVector& phenotype, int test_size,
                                   const std::vector<int>& tested_cols,
                                   const std::vector<int>& blocks, firth::ResultRows res,
                                   int max_iter, double tol) {
    const std::vector<firth::Status> status = firth::firth_lrt(
        genotypes, covariates, phenotype, test_size, tested_cols, blocks, res, max_iter, tol);
    // Each status is stored as its enum's integer value, which the docstring lists as 0 to 4.
    py::array_t<std::int8_t> out(static_cast<py::ssize_t>(status.size()));
    auto view = out.mutable_unchecked<1>();
    for (size_t k = 0; k < status.size(); ++k) {
        view(static_cast<py::ssize_t>(k)) = static_cast<std::int8_t>(status[k]);
    }
    return out;
}

// The GIL is released for the whole HC3 run, which writes only into res.
void linear_hc3(const robust::ConstMatrix& genotypes, const robust::ConstMatrix& covariates,
                const robust::ConstVector& phenotype, int test_size,
                const std::vector<int>& tested_cols, robust::ResultRows res) {
    py::gil_scoped_release release;
    robust::linear_hc3(genotypes, covariates, phenotype, test_size, tested_cols, res);
}

// logistic_lrt exactly (same rows of res, same output lines), returning per block how its fits
// ended: 0 both converged (or no fit: too few observations), 1 a fit ran out of max_iter updates
// (a fit running away, as it does when the block's columns separate the outcome, alone or in a
// combination), 2 a fit stopped at the separation check, 3 a fit gave a non-finite
// log-likelihood.
py::array_t<std::int8_t> logistic_lrt_ends(const Eigen::MatrixXd& genotypes,
                                           const Eigen::MatrixXd& covariates,
                                           const Eigen::VectorXd& phenotype, int test_size,
                                           const std::vector<int>& tested_cols, ResultMatrix res,
                                           int max_iter, double tol) {
    using locusfit_internal::FitEnd;
    // This is the routine used by locusfit.logistic_lrt with automatic path choice. No route log
    // is requested, only the per-block fit ends.
    std::vector<locusfit_internal::LrtBlockStatus> status;
    locusfit_internal::logistic_lrt(genotypes, covariates, phenotype, test_size, tested_cols, res,
                                    max_iter, tol, locusfit_internal::Algorithm::automatic, nullptr,
                                    &status);
    // Codes rise with the order of the FitEnd cases. Anything outside the listed cases falls to 3,
    // the code for a non-finite log-likelihood.
    const auto code = [](FitEnd end) -> std::int8_t {
        switch (end) {
            case FitEnd::converged:
                return 0;
            case FitEnd::iteration_limit:
                return 1;
            case FitEnd::separated:
                return 2;
            case FitEnd::nonfinite:
                break;
        }
        return 3;
    };
    py::array_t<std::int8_t> out(static_cast<py::ssize_t>(status.size()));
    auto view = out.mutable_unchecked<1>();
    for (size_t k = 0; k < status.size(); ++k) {
        const auto& block = status[k];
        view(static_cast<py::ssize_t>(k)) =
            block.fitted ? std::max(code(block.full_end), code(block.null_end)) : 0;
    }
    return out;
}

using ColumnMajor = py::array_t<double, py::array::f_style>;
using RowMajor = py::array_t<double, py::array::c_style>;

// The group's prepared arrays as the engine's view, after checking their shapes.
scan_engine::LinearGroup group_view(const ColumnMajor& design, const RowMajor& ctc,
                                    const ColumnMajor& traits, const RowMajor& cty,
                                    const RowMajor& yty) {
    // n comes from design rows, p from ctc, and T from yty. With n = 100, p = 3 and T = 2, this
    // expects design (100, 3), ctc (3, 3), traits (100, 2), cty (2, 3) and yty (2,).
    if (ctc.ndim() != 2 || design.ndim() != 2 || traits.ndim() != 2 || cty.ndim() != 2 ||
        yty.ndim() != 1 || ctc.shape(1) != ctc.shape(0) || design.shape(1) != ctc.shape(0) ||
        traits.shape(0) != design.shape(0) || traits.shape(1) != yty.shape(0) ||
        cty.shape(0) != yty.shape(0) || cty.shape(1) != ctc.shape(0)) {
        throw std::invalid_argument(
            "linear engine: expected design (n, p), ctc (p, p), traits (n, T), cty (T, p) and "
            "yty (T,) as from linear_group");
    }
    // The group stores raw pointers into the numpy arrays. They stay valid only while the caller's
    // arrays are alive, which holds for the duration of the call.
    scan_engine::LinearGroup group;
    group.n = design.shape(0);
    group.p = design.shape(1);
    group.n_traits = yty.shape(0);
    group.design = design.data();
    group.ctc = ctc.data();
    group.traits = traits.data();
    group.cty = cty.data();
    group.yty = yty.data();
    return group;
}

void check_results(const scan_engine::LinearGroup& group, py::ssize_t m, const RowMajor& res,
                   const py::array_t<std::uint8_t, py::array::c_style>& answered) {
    // There is one result row per trait and variant, at t * m + j. For example, T = 2 and m = 5
    // need res (10, 4) and answered (10,).
    if (res.ndim() != 2 || res.shape(0) != group.n_traits * m || res.shape(1) != 4 ||
        answered.ndim() != 1 || answered.shape(0) != group.n_traits * m || !res.writeable() ||
        !answered.writeable()) {
        throw std::invalid_argument(
            "linear engine: expected writeable res (T * m, 4) and answered (T * m,)");
    }
}

py::tuple linear_group(const scan_engine::ConstMatrix& covariates,
                       const scan_engine::ConstMatrix& y) {
    if (y.rows() != covariates.rows()) {
        throw std::invalid_argument("linear_group: y must have one row per row of covariates");
    }
    scan_engine::PreparedGroup group;
    {
        // The preparation runs without the GIL. The result vectors are copied into new numpy
        // arrays only after the GIL is held again, since creating arrays needs it.
        py::gil_scoped_release release;
        group = scan_engine::prepare_group(covariates, y);
    }
    const py::ssize_t n = covariates.rows();
    const py::ssize_t p = covariates.cols();
    const py::ssize_t n_traits = y.cols();
    // The flat vectors are copied element by element, so design and traits are laid out
    // column-major while ctc, cty and yty are laid out row-major.
    const auto column_major = [](const std::vector<double>& values, py::ssize_t rows,
                                 py::ssize_t cols) {
        ColumnMajor out({rows, cols});
        std::copy(values.begin(), values.end(), out.mutable_data());
        return out;
    };
    const auto row_major = [](const std::vector<double>& values, std::vector<py::ssize_t> shape) {
        RowMajor out(shape);
        std::copy(values.begin(), values.end(), out.mutable_data());
        return out;
    };
    return py::make_tuple(column_major(group.design, n, p), row_major(group.ctc, {p, p}),
                          column_major(group.traits, n, n_traits),
                          row_major(group.cty, {n_traits, p}), row_major(group.yty, {n_traits}));
}

void linear_scan(const scan_engine::ConstMatrix& g, const ColumnMajor& design, const RowMajor& ctc,
                 const ColumnMajor& traits, const RowMajor& cty, const RowMajor& yty, RowMajor& res,
                 py::array_t<std::uint8_t, py::array::c_style>& answered) {
    const scan_engine::LinearGroup group = group_view(design, ctc, traits, cty, yty);
    if (g.rows() != group.n) {
        throw std::invalid_argument("linear_scan: g must have one row per sample of the group");
    }
    const py::ssize_t m = g.cols();
    check_results(group, m, res, answered);
    double* const out = res.mutable_data();
    std::uint8_t* const flags = answered.mutable_data();
    // Columns read in place, row i of variant j at g.col(j).data()[i * inner stride].
    std::vector<const double*> columns(static_cast<std::size_t>(m));
    for (py::ssize_t j = 0; j < m; ++j) {
        columns[static_cast<std::size_t>(j)] = g.col(j).data();
    }
    // The GIL stays released until return. Every array is either a reference held by the caller or
    // a raw pointer taken above.
    py::gil_scoped_release release;
    scan_engine::LinearScan engine(group);
    // Variants go through the engine in batches. With m = 10 and a batch of 4, first takes 0, 4
    // and 8 with counts 4, 4 and 2.
    for (py::ssize_t first = 0; first < m; first += engine.batch()) {
        const py::ssize_t count = std::min<py::ssize_t>(engine.batch(), m - first);
        scan_engine::ColumnVariants source;
        source.columns = columns.data() + first;
        source.stride = g.innerStride();
        // The total m goes along with each batch because the result rows are laid out as t * m +
        // j.
        engine.run(source, first, count, m, out, flags);
    }
}

py::array_t<double> linear_scan_bed(const py::array_t<std::uint8_t, py::array::c_style>& codes,
                                    const py::array_t<std::int64_t, py::array::c_style>& sample_map,
                                    const RowMajor& dosages, const RowMajor& weights,
                                    const ColumnMajor& design, const RowMajor& ctc,
                                    const ColumnMajor& traits, const RowMajor& cty,
                                    const RowMajor& yty, RowMajor& res,
                                    py::array_t<std::uint8_t, py::array::c_style>& answered) {
    const scan_engine::LinearGroup group = group_view(design, ctc, traits, cty, yty);
    // codes holds one row of packed 2-bit codes per variant. weights needs one column per sample,
    // matching variant_sums.
    if (codes.ndim() != 2 || sample_map.ndim() != 1 || sample_map.shape(0) != group.n ||
        dosages.ndim() != 1 || dosages.shape(0) != 4 || weights.ndim() != 2 ||
        weights.shape(0) != 3 || weights.shape(1) != group.n) {
        throw std::invalid_argument(
            "linear_scan_bed: expected codes (m, bytes per variant), sample_map (n,), "
            "dosages (4,) and weights (3, n)");
    }
    const py::ssize_t m = codes.shape(0);
    const py::ssize_t width = codes.shape(1);
    const std::int64_t* map = sample_map.data();
    // Each entry is a 2-bit position, and four positions fill a byte. With width 25 bytes, entry
    // 99 lands in byte 24 and passes, while entry 100 lands in byte 25 and raises.
    for (py::ssize_t i = 0; i < group.n; ++i) {
        if (map[i] < 0 || map[i] / 4 >= width) {
            throw std::invalid_argument(
                "linear_scan_bed: a sample_map entry lies outside the codes");
        }
    }
    check_results(group, m, res, answered);
    // The four dosages are read with bounds checks while the GIL is still held. The engine
    // receives plain values instead of the array.
    const double code_dosage[4] = {dosages.at(0), dosages.at(1), dosages.at(2), dosages.at(3)};
    const py::ssize_t n = group.n;
    // Row k of the C-ordered 3 x n weights starts k * n doubles in.
    const double* const rows[3] = {weights.data(), weights.data() + n, weights.data() + 2 * n};
    // The sums array is allocated before the GIL is released, because allocation needs Python.
    py::array_t<double> sums({m, static_cast<py::ssize_t>(7)});
    double* const out = res.mutable_data();
    std::uint8_t* const flags = answered.mutable_data();
    double* const sums_out = sums.mutable_data();
    const std::uint8_t* const packed = codes.data();
    {
        py::gil_scoped_release release;
        scan_engine::LinearScan engine(group);
        scan_engine::CodeVariants source;
        source.codes = packed;
        source.width = width;
        source.sample_map = map;
        std::copy(code_dosage, code_dosage + 4, source.dosage);
        std::vector<double> buffer;
        // code_sums runs right after each batch and reads engine.variant(k), the k-th variant of
        // the current batch, before the next run reuses it. Its seven values go to row first + k.
        for (py::ssize_t first = 0; first < m; first += engine.batch()) {
            const py::ssize_t count = std::min<py::ssize_t>(engine.batch(), m - first);
            engine.run(source, first, count, m, out, flags);
            for (py::ssize_t k = 0; k < count; ++k) {
                scan_engine::code_sums(source, first + k, engine.variant(k), n, rows, buffer,
                                       sums_out + (first + k) * 7);
            }
        }
    }
    return sums;
}

// A phenotype's prepared logistic state as the engine's view, after checking the shapes.
scan_engine::LogisticGroup logistic_view(const ColumnMajor& design, const RowMajor& y,
                                         const RowMajor& beta, const RowMajor& fitted,
                                         const RowMajor& information, const RowMajor& ctc,
                                         double loglik) {
    // The design must have at least one column, since the engine starts from the covariates-only
    // fit held in beta, fitted and information.
    if (design.ndim() != 2 || y.ndim() != 1 || beta.ndim() != 1 || fitted.ndim() != 1 ||
        information.ndim() != 2 || ctc.ndim() != 2 || y.shape(0) != design.shape(0) ||
        fitted.shape(0) != design.shape(0) || beta.shape(0) != design.shape(1) ||
        information.shape(0) != design.shape(1) || information.shape(1) != design.shape(1) ||
        ctc.shape(0) != design.shape(1) || ctc.shape(1) != design.shape(1) || design.shape(1) < 1) {
        throw std::invalid_argument(
            "logistic engine: expected design (n, p), y (n,), beta (p,), fitted (n,), "
            "information (p, p) and ctc (p, p) as from logistic_group");
    }
    scan_engine::LogisticGroup group;
    group.n = design.shape(0);
    group.p = design.shape(1);
    group.design = design.data();
    group.y = y.data();
    group.beta = beta.data();
    group.fitted = fitted.data();
    group.information = information.data();
    group.ctc = ctc.data();
    group.loglik = loglik;
    return group;
}

py::tuple logistic_group(const scan_engine::ConstMatrix& covariates,
                         const scan_engine::ConstVector& y, int max_iter, double tol) {
    scan_engine::PreparedLogistic state;
    {
        py::gil_scoped_release release;
        // The covariates-only fit runs without the GIL. ok is returned alongside the state so the
        // caller can send every variant to the module when it is false.
        state = scan_engine::prepare_logistic(covariates, y, max_iter, tol);
    }
    const py::ssize_t n = covariates.rows();
    const py::ssize_t p = covariates.cols();
    const auto array = [](const std::vector<double>& values, std::vector<py::ssize_t> shape) {
        RowMajor out(shape);
        std::copy(values.begin(), values.end(), out.mutable_data());
        return out;
    };
    // The design is copied into a Fortran-ordered array, and the other vectors into C-ordered
    // ones.
    ColumnMajor design({n, p});
    std::copy(state.design.begin(), state.design.end(), design.mutable_data());
    return py::make_tuple(design, array(state.y, {n}), array(state.beta, {p}),
                          array(state.fitted, {n}), array(state.information, {p, p}),
                          array(state.ctc, {p, p}), state.loglik, state.ok);
}

// Runs the engine over the m variants that column(j, buffer) yields: the likelihood-ratio test
// (score false; group_size variants at a time) or the score statistic (score true: row j = NaN,
// NaN, kept rows, statistic). Returns the sweeps over the rows the tests made (0 for scores).
py::ssize_t logistic_rows(const scan_engine::LogisticGroup& group, py::ssize_t m, int max_iter,
                          double tol, bool score, py::ssize_t group_size, py::ssize_t block,
                          double* out, std::uint8_t* flags,
                          const scan_engine::LogisticScan::ColumnSource& column) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    scan_engine::LogisticScan engine(group, max_iter, tol, group_size, block);
    // For the likelihood-ratio test the engine pulls all m columns itself through the callback,
    // and the sweep count comes from the engine.
    if (!score) {
        engine.run(m, column, out, flags);
        return engine.sweeps();
    }
    // Scores are computed one variant at a time. The engine's column buffer is handed to the
    // callback, which may fill it or return a pointer into g instead.
    for (py::ssize_t j = 0; j < m; ++j) {
        const double* x = column(j, engine.column());
        double* row = out + 4 * j;
        double statistic = nan;
        scan_engine::Index n_obs = 0;
        const bool ok = engine.score(x, statistic, n_obs);
        row[0] = nan;
        row[1] = nan;
        row[2] = static_cast<double>(n_obs);
        // A failed score writes NaN and flag 0, so the module answers that variant.
        row[3] = ok ? statistic : nan;
        flags[j] = ok ? 1 : 0;
    }
    return 0;
}

py::ssize_t checked_group(py::ssize_t group_size) {
    // A group size below 1 would leave the engine no variants to test at once, so it is rejected
    // before any other check.
    if (group_size < 1) {
        throw std::invalid_argument("logistic engine: group must be at least 1");
    }
    return group_size;
}

void check_logistic_results(py::ssize_t m, const RowMajor& res,
                            const py::array_t<std::uint8_t, py::array::c_style>& answered) {
    // Logistic results have one row per variant: res (m, 4) and answered (m,).
    if (res.ndim() != 2 || res.shape(0) != m || res.shape(1) != 4 || answered.ndim() != 1 ||
        answered.shape(0) != m || !res.writeable() || !answered.writeable()) {
        throw std::invalid_argument(
            "logistic engine: expected writeable res (m, 4) and answered (m,)");
    }
}

py::ssize_t logistic_scan(const scan_engine::ConstMatrix& g, const ColumnMajor& design,
                          const RowMajor& y, const RowMajor& beta, const RowMajor& fitted,
                          const RowMajor& information, const RowMajor& ctc, double loglik,
                          int max_iter, double tol, bool score, RowMajor& res,
                          py::array_t<std::uint8_t, py::array::c_style>& answered,
                          py::ssize_t group_size, py::ssize_t block) {
    checked_group(group_size);
    const scan_engine::LogisticGroup group =
        logistic_view(design, y, beta, fitted, information, ctc, loglik);
    if (g.rows() != group.n) {
        throw std::invalid_argument("logistic_scan: g must have one row per sample of the group");
    }
    const py::ssize_t m = g.cols();
    check_logistic_results(m, res, answered);
    double* const out = res.mutable_data();
    std::uint8_t* const flags = answered.mutable_data();
    py::gil_scoped_release release;
    // The callback runs without the GIL. A column with unit inner stride is read in place;
    // otherwise its n values are gathered into the engine's buffer.
    return logistic_rows(group, m, max_iter, tol, score, group_size, block, out, flags,
                         [&](scan_engine::Index j, double* buffer) -> const double* {
                             if (g.innerStride() == 1) {
                                 return g.col(j).data();  // read in place
                             }
                             for (py::ssize_t i = 0; i < group.n; ++i) {
                                 buffer[i] = g(i, j);
                             }
                             return buffer;
                         });
}

// Packed codes always use the engine's default block; only the group size can be set.
py::ssize_t logistic_scan_bed(const py::array_t<std::uint8_t, py::array::c_style>& codes,
                              const py::array_t<std::int64_t, py::array::c_style>& sample_map,
                              const RowMajor& dosages, const ColumnMajor& design, const RowMajor& y,
                              const RowMajor& beta, const RowMajor& fitted,
                              const RowMajor& information, const RowMajor& ctc, double loglik,
                              int max_iter, double tol, bool score, RowMajor& res,
                              py::array_t<std::uint8_t, py::array::c_style>& answered,
                              py::ssize_t group_size) {
    checked_group(group_size);
    const scan_engine::LogisticGroup group =
        logistic_view(design, y, beta, fitted, information, ctc, loglik);
    if (codes.ndim() != 2 || sample_map.ndim() != 1 || sample_map.shape(0) != group.n ||
        dosages.ndim() != 1 || dosages.shape(0) != 4) {
        throw std::invalid_argument(
            "logistic_scan_bed: expected codes (m, bytes per variant), sample_map (n,) and "
            "dosages (4,)");
    }
    const py::ssize_t m = codes.shape(0);
    const py::ssize_t width = codes.shape(1);
    const std::int64_t* map = sample_map.data();
    for (py::ssize_t i = 0; i < group.n; ++i) {
        // This is the same bounds check as linear_scan_bed: an entry's byte, at map[i] / 4, must
        // lie within a variant's width bytes.
        if (map[i] < 0 || map[i] / 4 >= width) {
            throw std::invalid_argument(
                "logistic_scan_bed: a sample_map entry lies outside the codes");
        }
    }
    check_logistic_results(m, res, answered);
    const double code_dosage[4] = {dosages.at(0), dosages.at(1), dosages.at(2), dosages.at(3)};
    double* const out = res.mutable_data();
    std::uint8_t* const flags = answered.mutable_data();
    const std::uint8_t* const packed = codes.data();
    py::gil_scoped_release release;
    return logistic_rows(
        group, m, max_iter, tol, score, group_size, scan_engine::VariantFit::default_block, out,
        flags, [&](scan_engine::Index j, double* buffer) -> const double* {
            // Variant j's width bytes start at j * width. decode_codes fills the buffer with n
            // dosages through sample_map, and the buffer itself is returned.
            scan_engine::decode_codes(packed + j * width, map, group.n, code_dosage, buffer);
            return buffer;
        });
}

// (m, 7) array: per column of g, the missing count, the sum, the largest and the smallest of the
// non-missing values, and the sums of the three rows of weights over the missing rows.
py::array_t<double> variant_sums(
    const py::array_t<double, py::array::f_style | py::array::forcecast>& g,
    const py::array_t<double, py::array::c_style | py::array::forcecast>& weights) {
    // forcecast turns g into Fortran-ordered float64, so each variant's n values are adjacent.
    if (g.ndim() != 2 || weights.ndim() != 2 || weights.shape(0) != 3 ||
        weights.shape(1) != g.shape(0)) {
        throw std::invalid_argument("variant_sums: g must be 2-D and weights 3 x g.shape[0]");
    }
    const py::ssize_t n = g.shape(0);
    const py::ssize_t m = g.shape(1);
    std::vector<summaries::VariantSums> sums(static_cast<size_t>(m));
    // Row k of the C-ordered 3 x n weights starts k * n doubles in (also when n is 0).
    const double* const rows[3] = {weights.data(), weights.data() + n, weights.data() + 2 * n};
    {
        py::gil_scoped_release release;
        // Column j of the Fortran-ordered g starts j * n doubles in, so n is passed both as the
        // row count and as the column stride.
        summaries::variant_sums(g.data(), n, m, n, rows, sums.data());
    }
    py::array_t<double> out({m, static_cast<py::ssize_t>(7)});
    auto view = out.mutable_unchecked<2>();
    // The columns are: 0 missing count, 1 sum, 2 largest, 3 smallest, and 4 to 6 the weight sums
    // over missing rows.
    for (py::ssize_t j = 0; j < m; ++j) {
        const summaries::VariantSums& s = sums[static_cast<size_t>(j)];
        view(j, 0) = s.missing;
        view(j, 1) = s.total;
        view(j, 2) = s.high;
        view(j, 3) = s.low;
        for (py::ssize_t k = 0; k < 3; ++k) {
            view(j, 4 + k) = s.missing_weight[k];
        }
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_kernels, m) {
    // The table, format and passes functions are registered on this same module alongside the
    // kernels defined here.
    add_table_functions(m);
    m.doc() = "Private numerical kernels of locusscan (Firth-penalized logistic tests, HC3 tests)";
    m.def(
        "firth_lrt", &firth_lrt,
        "Firth-penalized logistic likelihood-ratio tests of the listed blocks of a chunk.\n\n"
        "Block b is genotype columns b*test_size ... b*test_size + test_size - 1 followed by the\n"
        "covariates, on the rows without NaN in the block; tested_cols are the block positions\n"
        "fixed at 0 in the null fit. Row k of res (len(blocks) x (2*test_size + 2), C-contiguous\n"
        "float64) receives block blocks[k]'s coefficients and standard errors (interleaved), the\n"
        "kept row count and the penalized log-likelihood difference (not doubled). Returns one\n"
        "int8 status per block: 0 converged, 1 iteration limit, 2 failed, 3 too few rows,\n"
        "4 singular design (columns not of full rank).",
        py::arg("genotypes"), py::arg("covariates"), py::arg("phenotype"), py::arg("test_size"),
        py::arg("tested_cols"), py::arg("blocks"), py::arg("res"), py::arg("max_iter"),
        py::arg("tol"));
    m.def("linear_hc3", &linear_hc3,
          "Least-squares tests with HC3 standard errors, one per block of test_size genotype\n"
          "columns (block columns, then covariates, on the rows without NaN in the block). Row b\n"
          "of res (n_test x (2*test_size + 2), C-contiguous float64) receives the coefficients\n"
          "and HC3 standard errors (interleaved), the kept row count and the Wald chi-square of\n"
          "the tested_cols positions under the HC3 covariance.",
          py::arg("genotypes"), py::arg("covariates"), py::arg("phenotype"), py::arg("test_size"),
          py::arg("tested_cols"), py::arg("res"));
    m.def("logistic_lrt_ends", &logistic_lrt_ends,
          "locusfit.logistic_lrt (same arguments, same rows of res), returning one int8 per\n"
          "block: 0 both fits converged (or no fit), 1 a fit ran out of max_iter updates,\n"
          "2 a fit stopped at the separation check, 3 a non-finite log-likelihood.",
          py::arg("genotypes"), py::arg("covariates"), py::arg("phenotype"), py::arg("test_size"),
          py::arg("tested_cols"), py::arg("res"), py::arg("max_iter"), py::arg("tol"));
    m.def("linear_group", &linear_group,
          "The prepared state of a group of linear traits sharing samples and covariates:\n"
          "(design, ctc, traits, cty, yty), the covariates and the traits residualised on them\n"
          "(column-major), C^T C, C^T yt and yt^T yt.",
          py::arg("covariates"), py::arg("y"));
    m.def("linear_scan", &linear_scan,
          "Least-squares F tests of every variant of g (n x m, NaN missing) for every trait of\n"
          "a group from linear_group; rows t * m + j of res receive beta, its standard error,\n"
          "the kept row count and F; answered[t * m + j] is 0 where the exact test must answer.",
          py::arg("g"), py::arg("design"), py::arg("ctc"), py::arg("traits"), py::arg("cty"),
          py::arg("yty"), py::arg("res"), py::arg("answered"));
    m.def("linear_scan_bed", &linear_scan_bed,
          "linear_scan on variants stored as PLINK 1 2-bit codes (m x bytes per variant, uint8):\n"
          "row i is sample sample_map[i], code c reads as dosages[c]. Returns the per-variant\n"
          "sums of variant_sums (weights 3 x n) as an (m, 7) float64 array.",
          py::arg("codes"), py::arg("sample_map"), py::arg("dosages"), py::arg("weights"),
          py::arg("design"), py::arg("ctc"), py::arg("traits"), py::arg("cty"), py::arg("yty"),
          py::arg("res"), py::arg("answered"));
    m.def("logistic_group", &logistic_group,
          "The prepared state of a binary phenotype and its covariates: (design, y, beta,\n"
          "fitted, information, ctc, loglik, ok), the covariates-only fit's estimates, fitted\n"
          "probabilities, information matrix and log-likelihood; ok False when the engine\n"
          "cannot serve the phenotype (every variant then goes to the module).",
          py::arg("covariates"), py::arg("y"), py::arg("max_iter"), py::arg("tol"));
    // group and block have defaults taken from the engine's own constants, so callers may leave
    // them out.
    m.def("logistic_scan", &logistic_scan,
          "Likelihood-ratio tests (or, with score, score statistics) of every variant of g\n"
          "(n x m, NaN missing) from a state of logistic_group: row j of res receives beta, its\n"
          "standard error, the kept row count and the log-likelihood ratio (score: NaN, NaN,\n"
          "the kept row count, the statistic); answered[j] is 0 where the module must answer.\n"
          "group: variants tested together (the rows do not depend on it). Returns the\n"
          "sweeps over the rows made, one per variant and sweep.",
          py::arg("g"), py::arg("design"), py::arg("y"), py::arg("beta"), py::arg("fitted"),
          py::arg("information"), py::arg("ctc"), py::arg("loglik"), py::arg("max_iter"),
          py::arg("tol"), py::arg("score"), py::arg("res"), py::arg("answered"),
          py::arg("group") = scan_engine::LogisticScan::default_group,
          py::arg("block") = scan_engine::VariantFit::default_block);
    // No block argument is exposed here; logistic_scan_bed always uses the engine's default block.
    m.def("logistic_scan_bed", &logistic_scan_bed,
          "logistic_scan on variants stored as PLINK 1 2-bit codes (m x bytes per variant):\n"
          "row i is sample sample_map[i], code c reads as dosages[c].",
          py::arg("codes"), py::arg("sample_map"), py::arg("dosages"), py::arg("design"),
          py::arg("y"), py::arg("beta"), py::arg("fitted"), py::arg("information"), py::arg("ctc"),
          py::arg("loglik"), py::arg("max_iter"), py::arg("tol"), py::arg("score"), py::arg("res"),
          py::arg("answered"), py::arg("group") = scan_engine::LogisticScan::default_group);
    m.def("variant_sums", &variant_sums,
          "Per column of g (n x m float64): missing count, sum, largest and smallest of the\n"
          "non-missing values, and the sums of the 3 rows of weights (3 x n) over the missing\n"
          "rows, as an (m, 7) float64 array.",
          py::arg("g"), py::arg("weights"));
    add_format_functions(m);
    add_passes_functions(m);
}
