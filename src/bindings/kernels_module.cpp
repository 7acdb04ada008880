// locusscan._kernels: numerical kernels of the locusscan package beyond the locusfit module's
// surface. Private: locusscan calls it, users do not.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "association.hpp"
#include "bcf_records.hpp"
#include "bgen.hpp"
#include "engine.hpp"
#include "firth.hpp"
#include "internal.hpp"
#include "logistic_engine.hpp"
#include "robust.hpp"
#include "summaries.hpp"
#include "tables_functions.hpp"
#include "vcf_text.hpp"

namespace py = pybind11;

namespace {

py::array_t<std::int8_t> firth_lrt(const firth::ConstMatrix& genotypes,
                                   const firth::ConstMatrix& covariates,
                                   const firth::ConstVector& phenotype, int test_size,
                                   const std::vector<int>& tested_cols,
                                   const std::vector<int>& blocks, firth::ResultRows res,
                                   int max_iter, double tol) {
    const std::vector<firth::Status> status = firth::firth_lrt(
        genotypes, covariates, phenotype, test_size, tested_cols, blocks, res, max_iter, tol);
    py::array_t<std::int8_t> out(static_cast<py::ssize_t>(status.size()));
    auto view = out.mutable_unchecked<1>();
    for (size_t k = 0; k < status.size(); ++k) {
        view(static_cast<py::ssize_t>(k)) = static_cast<std::int8_t>(status[k]);
    }
    return out;
}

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
    std::vector<locusfit_internal::LrtBlockStatus> status;
    locusfit_internal::logistic_lrt(genotypes, covariates, phenotype, test_size, tested_cols, res,
                                    max_iter, tol, locusfit_internal::Algorithm::automatic, nullptr,
                                    &status);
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
    if (ctc.ndim() != 2 || design.ndim() != 2 || traits.ndim() != 2 || cty.ndim() != 2 ||
        yty.ndim() != 1 || ctc.shape(1) != ctc.shape(0) || design.shape(1) != ctc.shape(0) ||
        traits.shape(0) != design.shape(0) || traits.shape(1) != yty.shape(0) ||
        cty.shape(0) != yty.shape(0) || cty.shape(1) != ctc.shape(0)) {
        throw std::invalid_argument(
            "linear engine: expected design (n, p), ctc (p, p), traits (n, T), cty (T, p) and "
            "yty (T,) as from linear_group");
    }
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
        py::gil_scoped_release release;
        group = scan_engine::prepare_group(covariates, y);
    }
    const py::ssize_t n = covariates.rows();
    const py::ssize_t p = covariates.cols();
    const py::ssize_t n_traits = y.cols();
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
    py::gil_scoped_release release;
    scan_engine::LinearScan engine(group, scan_engine::batch_variants(group.n));
    std::vector<const double*> columns(static_cast<std::size_t>(engine.batch()));
    for (py::ssize_t first = 0; first < m; first += engine.batch()) {
        const py::ssize_t count = std::min<py::ssize_t>(engine.batch(), m - first);
        for (py::ssize_t k = 0; k < count; ++k) {
            if (g.innerStride() == 1) {  // read in place
                columns[static_cast<std::size_t>(k)] = g.col(first + k).data();
            } else {
                double* column = engine.column(k);
                for (py::ssize_t i = 0; i < group.n; ++i) {
                    column[i] = g(i, first + k);
                }
                columns[static_cast<std::size_t>(k)] = column;
            }
        }
        engine.run(columns.data(), count, first, m, out, flags);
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
    for (py::ssize_t i = 0; i < group.n; ++i) {
        if (map[i] < 0 || map[i] / 4 >= width) {
            throw std::invalid_argument(
                "linear_scan_bed: a sample_map entry lies outside the codes");
        }
    }
    check_results(group, m, res, answered);
    const double code_dosage[4] = {dosages.at(0), dosages.at(1), dosages.at(2), dosages.at(3)};
    const py::ssize_t n = group.n;
    const double* const rows[3] = {weights.data(), weights.data() + n, weights.data() + 2 * n};
    py::array_t<double> sums({m, static_cast<py::ssize_t>(7)});
    double* const out = res.mutable_data();
    std::uint8_t* const flags = answered.mutable_data();
    double* const sums_out = sums.mutable_data();
    const std::uint8_t* const packed = codes.data();
    {
        py::gil_scoped_release release;
        scan_engine::LinearScan engine(group, scan_engine::batch_variants(n));
        std::vector<const double*> columns(static_cast<std::size_t>(engine.batch()));
        for (py::ssize_t first = 0; first < m; first += engine.batch()) {
            const py::ssize_t count = std::min<py::ssize_t>(engine.batch(), m - first);
            for (py::ssize_t k = 0; k < count; ++k) {
                double* column = engine.column(k);
                scan_engine::decode_codes(packed + (first + k) * width, map, n, code_dosage,
                                          column);
                scan_engine::column_sums(column, n, rows, sums_out + (first + k) * 7);
                columns[static_cast<std::size_t>(k)] = column;
            }
            engine.run(columns.data(), count, first, m, out, flags);
        }
    }
    return sums;
}

// A phenotype's prepared logistic state as the engine's view, after checking the shapes.
scan_engine::LogisticGroup logistic_view(const ColumnMajor& design, const RowMajor& y,
                                         const RowMajor& beta, const RowMajor& fitted,
                                         const RowMajor& information, const RowMajor& ctc,
                                         double loglik) {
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
        state = scan_engine::prepare_logistic(covariates, y, max_iter, tol);
    }
    const py::ssize_t n = covariates.rows();
    const py::ssize_t p = covariates.cols();
    const auto array = [](const std::vector<double>& values, std::vector<py::ssize_t> shape) {
        RowMajor out(shape);
        std::copy(values.begin(), values.end(), out.mutable_data());
        return out;
    };
    ColumnMajor design({n, p});
    std::copy(state.design.begin(), state.design.end(), design.mutable_data());
    return py::make_tuple(design, array(state.y, {n}), array(state.beta, {p}),
                          array(state.fitted, {n}), array(state.information, {p, p}),
                          array(state.ctc, {p, p}), state.loglik, state.ok);
}

// Runs the engine over the m variants that column(j, buffer) yields: the likelihood-ratio test
// (score false) or the score statistic (score true: row j = NaN, NaN, kept rows, statistic).
template <typename Column>
void logistic_rows(const scan_engine::LogisticGroup& group, py::ssize_t m, int max_iter, double tol,
                   bool score, double* out, std::uint8_t* flags, Column&& column) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    scan_engine::LogisticScan engine(group, max_iter, tol);
    for (py::ssize_t j = 0; j < m; ++j) {
        const double* x = column(j, engine.column());
        double* row = out + 4 * j;
        if (score) {
            double statistic = nan;
            scan_engine::Index n_obs = 0;
            const bool ok = engine.score(x, statistic, n_obs);
            row[0] = nan;
            row[1] = nan;
            row[2] = static_cast<double>(n_obs);
            row[3] = ok ? statistic : nan;
            flags[j] = ok ? 1 : 0;
        } else {
            flags[j] = engine.run(x, row) ? 1 : 0;
        }
    }
}

void check_logistic_results(py::ssize_t m, const RowMajor& res,
                            const py::array_t<std::uint8_t, py::array::c_style>& answered) {
    if (res.ndim() != 2 || res.shape(0) != m || res.shape(1) != 4 || answered.ndim() != 1 ||
        answered.shape(0) != m || !res.writeable() || !answered.writeable()) {
        throw std::invalid_argument(
            "logistic engine: expected writeable res (m, 4) and answered (m,)");
    }
}

void logistic_scan(const scan_engine::ConstMatrix& g, const ColumnMajor& design, const RowMajor& y,
                   const RowMajor& beta, const RowMajor& fitted, const RowMajor& information,
                   const RowMajor& ctc, double loglik, int max_iter, double tol, bool score,
                   RowMajor& res, py::array_t<std::uint8_t, py::array::c_style>& answered) {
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
    logistic_rows(group, m, max_iter, tol, score, out, flags,
                  [&](py::ssize_t j, double* buffer) -> const double* {
                      if (g.innerStride() == 1) {
                          return g.col(j).data();  // read in place
                      }
                      for (py::ssize_t i = 0; i < group.n; ++i) {
                          buffer[i] = g(i, j);
                      }
                      return buffer;
                  });
}

void logistic_scan_bed(const py::array_t<std::uint8_t, py::array::c_style>& codes,
                       const py::array_t<std::int64_t, py::array::c_style>& sample_map,
                       const RowMajor& dosages, const ColumnMajor& design, const RowMajor& y,
                       const RowMajor& beta, const RowMajor& fitted, const RowMajor& information,
                       const RowMajor& ctc, double loglik, int max_iter, double tol, bool score,
                       RowMajor& res, py::array_t<std::uint8_t, py::array::c_style>& answered) {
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
    logistic_rows(group, m, max_iter, tol, score, out, flags,
                  [&](py::ssize_t j, double* buffer) -> const double* {
                      scan_engine::decode_codes(packed + j * width, map, group.n, code_dosage,
                                                buffer);
                      return buffer;
                  });
}

// (m, 7) array: per column of g, the missing count, the sum, the largest and the smallest of the
// non-missing values, and the sums of the three rows of weights over the missing rows.
py::array_t<double> variant_sums(
    const py::array_t<double, py::array::f_style | py::array::forcecast>& g,
    const py::array_t<double, py::array::c_style | py::array::forcecast>& weights) {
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
        summaries::variant_sums(g.data(), n, m, n, rows, sums.data());
    }
    py::array_t<double> out({m, static_cast<py::ssize_t>(7)});
    auto view = out.mutable_unchecked<2>();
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

// Dosages of one decompressed BGEN genotype block into row `row` of out (C-ordered float64,
// one column per sample read). ValueError names what is wrong with the block.
void bgen_dosages(
    const py::buffer& block, std::uint32_t n_samples,
    const std::optional<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>&
        sample_index,
    py::array_t<double, py::array::c_style>& out, py::ssize_t row) {
    const py::buffer_info data = block.request();
    if (data.ndim != 1 || data.itemsize != 1 || (data.ndim == 1 && data.strides[0] != 1)) {
        throw std::invalid_argument("bgen_dosages: block must be contiguous bytes");
    }
    if (out.ndim() != 2 || row < 0 || row >= out.shape(0) || !out.writeable()) {
        throw std::invalid_argument("bgen_dosages: out must be a writeable 2-D array with `row`");
    }
    const auto n_out = static_cast<std::size_t>(out.shape(1));
    const std::int64_t* index = nullptr;
    if (sample_index) {
        if (sample_index->ndim() != 1 || sample_index->shape(0) != out.shape(1)) {
            throw std::invalid_argument("bgen_dosages: one sample position per output column");
        }
        index = sample_index->data();
    }
    double* target = out.mutable_data(row, 0);
    std::string problem;
    {
        py::gil_scoped_release release;
        problem = formats::bgen_dosages(static_cast<const std::uint8_t*>(data.ptr),
                                        static_cast<std::size_t>(data.size), n_samples, index,
                                        n_out, target);
    }
    if (!problem.empty()) {
        throw py::value_error(problem);
    }
}

// Contiguous bytes of a buffer, or TypeError.
std::pair<const char*, std::size_t> byte_span(const py::buffer_info& data, const char* what) {
    if (data.ndim != 1 || data.itemsize != 1 || data.strides[0] != 1) {
        throw std::invalid_argument(std::string(what) + ": text must be contiguous bytes");
    }
    return {static_cast<const char*>(data.ptr), static_cast<std::size_t>(data.size)};
}

// The variant columns of the whole record lines of a VCF text (a last line without newline
// counts when `final`): (bytes used, line starts (int64), [(CHROM, POS, ID, REF, ALT)], the
// failing line or -1, what is wrong with it).
py::tuple vcf_sites(const py::buffer& text, bool final) {
    const py::buffer_info data = text.request();
    const auto [begin, size] = byte_span(data, "vcf_sites");
    const char* const end = begin + size;
    std::vector<std::int64_t> starts;
    py::list sites;
    std::size_t consumed = 0;
    std::int64_t bad_line = -1;
    std::string problem;
    py::object last_chrom = py::none();
    std::string last_chrom_text;
    auto decoded = [&](const char* p, std::size_t n) -> py::object {
        PyObject* item = PyUnicode_DecodeUTF8(p, static_cast<py::ssize_t>(n), "strict");
        if (item == nullptr) {
            PyErr_Clear();
            return py::none();
        }
        return py::reinterpret_steal<py::object>(item);
    };
    while (consumed < size) {
        const char* line = begin + consumed;
        const void* hit = std::memchr(line, '\n', size - consumed);
        const char* newline = hit == nullptr ? end : static_cast<const char*>(hit);
        if (newline == end && !final) {
            break;
        }
        const char* line_end = newline;
        if (line_end > line && line_end[-1] == '\r') {
            --line_end;
        }
        formats::VcfSite site;
        problem = formats::vcf_site(line, static_cast<std::size_t>(line_end - line), site);
        py::object fields[5];
        for (int k = 0; problem.empty() && k < 5; ++k) {
            if (k == 1) {
                fields[k] = py::int_(site.position);
                continue;
            }
            const std::string_view here(line + site.begin[k], site.end[k] - site.begin[k]);
            if (k == 0 && !last_chrom.is_none() && here == last_chrom_text) {
                fields[k] = last_chrom;  // one string object per run of a chromosome
                continue;
            }
            fields[k] = decoded(here.data(), here.size());
            if (k == 0 && !fields[k].is_none()) {
                last_chrom = fields[k];
                last_chrom_text.assign(here);
            }
            if (fields[k].is_none()) {
                problem =
                    "the CHROM, ID, REF or ALT column is not UTF-8 text; re-encode the file as "
                    "UTF-8";
            }
        }
        if (!problem.empty()) {
            bad_line = static_cast<std::int64_t>(starts.size());
            break;
        }
        starts.push_back(static_cast<std::int64_t>(consumed));
        sites.append(py::make_tuple(fields[0], fields[1], fields[2], fields[3], fields[4]));
        consumed = newline == end ? size : static_cast<std::size_t>(newline - begin) + 1;
    }
    py::array_t<std::int64_t> offsets(static_cast<py::ssize_t>(starts.size()));
    std::copy(starts.begin(), starts.end(), offsets.mutable_data());
    return py::make_tuple(consumed, offsets, sites, bad_line, problem);
}

// Dosages of the record lines of a VCF text into rows of out (C-ordered float64, one column per
// sample read), going on from `cursor` = (bytes used, rows written, lines skipped before the
// next row, lines passed, values from GT); skip[r] lines are passed over before row r. Returns
// the cursor and what is wrong with line cursor[3] (empty when nothing).
// The sample positions of a subset, checked: increasing and below n_samples.
const std::int64_t* checked_subset(
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& subset,
    std::size_t n_samples, const char* what) {
    if (subset.ndim() != 1) {
        throw std::invalid_argument(std::string(what) + ": subset must be 1-D");
    }
    const std::int64_t* positions = subset.data();
    const auto n = static_cast<std::size_t>(subset.shape(0));
    for (std::size_t k = 0; k < n; ++k) {
        if (positions[k] < 0 || static_cast<std::size_t>(positions[k]) >= n_samples ||
            (k > 0 && positions[k] <= positions[k - 1])) {
            throw std::invalid_argument(std::string(what) +
                                        ": subset must be increasing sample positions");
        }
    }
    return positions;
}

// A read's cursor from its Python tuple, checked against the text, the rows and out.
formats::VcfLineCursor read_cursor(
    const py::tuple& cursor,
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& skip,
    py::array_t<double, py::array::c_style>& out, std::size_t n_out, std::size_t size,
    const char* what) {
    if (skip.ndim() != 1 || out.ndim() != 2 || !out.writeable() || out.shape(0) != skip.shape(0) ||
        static_cast<std::size_t>(out.shape(1)) != n_out) {
        throw std::invalid_argument(std::string(what) +
                                    ": out must be writeable, one row per skip entry and one "
                                    "column per sample read");
    }
    if (cursor.size() != 5) {
        throw std::invalid_argument(std::string(what) + ": cursor has five entries");
    }
    formats::VcfLineCursor at;
    at.consumed = cursor[0].cast<std::size_t>();
    at.rows = cursor[1].cast<std::size_t>();
    at.skipped = cursor[2].cast<std::int64_t>();
    at.lines = cursor[3].cast<std::int64_t>();
    at.from_gt = cursor[4].cast<std::int64_t>();
    if (at.consumed > size || at.rows > static_cast<std::size_t>(skip.shape(0))) {
        throw std::invalid_argument(std::string(what) + ": cursor lies outside the text or rows");
    }
    return at;
}

py::tuple vcf_dosages(
    const py::buffer& text, bool final,
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& skip,
    std::size_t n_samples,
    const std::optional<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>&
        subset,
    bool want_ds, py::array_t<double, py::array::c_style>& out, const py::tuple& cursor) {
    const py::buffer_info data = text.request();
    const auto [begin, size] = byte_span(data, "vcf_dosages");
    formats::VcfDosageRequest request;
    request.n_samples = n_samples;
    request.want_ds = want_ds;
    if (subset) {
        request.subset = checked_subset(*subset, n_samples, "vcf_dosages");
        request.n_subset = static_cast<std::size_t>(subset->shape(0));
    }
    const std::size_t n_out = subset ? request.n_subset : n_samples;
    formats::VcfLineCursor at = read_cursor(cursor, skip, out, n_out, size, "vcf_dosages");
    std::string problem;
    {
        py::gil_scoped_release release;
        problem = formats::vcf_dosage_lines(begin, size, final, skip.data(),
                                            static_cast<std::size_t>(skip.shape(0)), request,
                                            out.mutable_data(), at);
    }
    return py::make_tuple(py::make_tuple(at.consumed, at.rows, at.skipped, at.lines, at.from_gt),
                          problem);
}

// The variant fields of the whole records of inflated BCF data (after the header): (bytes used,
// record starts (int64), [(contig number, POS, ID, REF, ALT)], the failing record or -1, what is
// wrong with it). ALT is the ALT alleles joined by commas, "." when there is none.
py::tuple bcf_sites(const py::buffer& data_buffer, bool final) {
    const py::buffer_info data = data_buffer.request();
    const auto [chars, size] = byte_span(data, "bcf_sites");
    const auto* begin = reinterpret_cast<const std::uint8_t*>(chars);
    std::vector<std::int64_t> starts;
    py::list sites;
    std::size_t consumed = 0;
    std::int64_t bad = -1;
    std::string problem;
    std::string alt;
    formats::BcfSite site;
    auto text = [&](std::size_t from, std::size_t to) -> py::object {
        while (to > from && begin[consumed + to - 1] == 0) {  // strings may be padded with NULs
            --to;
        }
        PyObject* item = PyUnicode_DecodeUTF8(chars + consumed + from,
                                              static_cast<py::ssize_t>(to - from), "strict");
        if (item == nullptr) {
            PyErr_Clear();
            return py::none();
        }
        return py::reinterpret_steal<py::object>(item);
    };
    while (consumed < size) {
        const std::size_t record_size = formats::bcf_record_size(begin + consumed, size - consumed);
        if (record_size == std::numeric_limits<std::size_t>::max()) {
            problem = "the record's length fields cannot be right";
        } else if (record_size == 0 || record_size > size - consumed) {
            if (!final) {
                break;
            }
            problem = "the file ends inside a record";
        } else {
            problem = formats::bcf_site(begin + consumed, record_size, site);
        }
        py::object id;
        py::object ref;
        if (problem.empty()) {
            id =
                site.id.second > site.id.first ? text(site.id.first, site.id.second) : py::str(".");
            ref = text(site.alleles[0].first, site.alleles[0].second);
            alt.clear();
            for (std::size_t k = 1; k < site.alleles.size(); ++k) {
                std::size_t to = site.alleles[k].second;
                while (to > site.alleles[k].first && begin[consumed + to - 1] == 0) {
                    --to;
                }
                alt.append(k > 1 ? "," : "");
                alt.append(chars + consumed + site.alleles[k].first, to - site.alleles[k].first);
            }
            if (site.alleles.size() == 1) {
                alt = ".";
            }
        }
        py::object alt_text = problem.empty() ? text(0, 0) : py::none();
        if (problem.empty()) {
            PyObject* item =
                PyUnicode_DecodeUTF8(alt.data(), static_cast<py::ssize_t>(alt.size()), "strict");
            if (item == nullptr) {
                PyErr_Clear();
            } else {
                alt_text = py::reinterpret_steal<py::object>(item);
            }
            if (item == nullptr || id.is_none() || ref.is_none()) {
                problem = "the ID, REF or ALT is not UTF-8 text; re-encode the file as UTF-8";
            }
        }
        if (!problem.empty()) {
            bad = static_cast<std::int64_t>(starts.size());
            break;
        }
        starts.push_back(static_cast<std::int64_t>(consumed));
        sites.append(py::make_tuple(site.contig, site.position, id, ref, alt_text));
        consumed += record_size;
    }
    py::array_t<std::int64_t> offsets(static_cast<py::ssize_t>(starts.size()));
    std::copy(starts.begin(), starts.end(), offsets.mutable_data());
    return py::make_tuple(consumed, offsets, sites, bad, problem);
}

// Dosages of the records of inflated BCF data into rows of out, as vcf_dosages reads lines;
// gt_key and ds_key are the header dictionary's numbers of GT and DS (-1: not declared).
py::tuple bcf_dosages(
    const py::buffer& data_buffer, bool final,
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& skip,
    std::size_t n_samples,
    const std::optional<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>&
        subset,
    bool want_ds, std::int64_t gt_key, std::int64_t ds_key,
    py::array_t<double, py::array::c_style>& out, const py::tuple& cursor) {
    const py::buffer_info data = data_buffer.request();
    const auto [chars, size] = byte_span(data, "bcf_dosages");
    formats::BcfDosageRequest request;
    request.n_samples = n_samples;
    request.want_ds = want_ds;
    request.gt_key = gt_key;
    request.ds_key = ds_key;
    if (subset) {
        request.subset = checked_subset(*subset, n_samples, "bcf_dosages");
        request.n_subset = static_cast<std::size_t>(subset->shape(0));
    }
    const std::size_t n_out = subset ? request.n_subset : n_samples;
    formats::VcfLineCursor at = read_cursor(cursor, skip, out, n_out, size, "bcf_dosages");
    std::string problem;
    {
        py::gil_scoped_release release;
        problem = formats::bcf_dosage_records(
            reinterpret_cast<const std::uint8_t*>(chars), size, final, skip.data(),
            static_cast<std::size_t>(skip.shape(0)), request, out.mutable_data(), at);
    }
    return py::make_tuple(py::make_tuple(at.consumed, at.rows, at.skipped, at.lines, at.from_gt),
                          problem);
}

}  // namespace

PYBIND11_MODULE(_kernels, m) {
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
    m.def("logistic_scan", &logistic_scan,
          "Likelihood-ratio tests (or, with score, score statistics) of every variant of g\n"
          "(n x m, NaN missing) from a state of logistic_group: row j of res receives beta, its\n"
          "standard error, the kept row count and the log-likelihood ratio (score: NaN, NaN,\n"
          "the kept row count, the statistic); answered[j] is 0 where the module must answer.",
          py::arg("g"), py::arg("design"), py::arg("y"), py::arg("beta"), py::arg("fitted"),
          py::arg("information"), py::arg("ctc"), py::arg("loglik"), py::arg("max_iter"),
          py::arg("tol"), py::arg("score"), py::arg("res"), py::arg("answered"));
    m.def("logistic_scan_bed", &logistic_scan_bed,
          "logistic_scan on variants stored as PLINK 1 2-bit codes (m x bytes per variant):\n"
          "row i is sample sample_map[i], code c reads as dosages[c].",
          py::arg("codes"), py::arg("sample_map"), py::arg("dosages"), py::arg("design"),
          py::arg("y"), py::arg("beta"), py::arg("fitted"), py::arg("information"), py::arg("ctc"),
          py::arg("loglik"), py::arg("max_iter"), py::arg("tol"), py::arg("score"), py::arg("res"),
          py::arg("answered"));
    m.def("variant_sums", &variant_sums,
          "Per column of g (n x m float64): missing count, sum, largest and smallest of the\n"
          "non-missing values, and the sums of the 3 rows of weights (3 x n) over the missing\n"
          "rows, as an (m, 7) float64 array.",
          py::arg("g"), py::arg("weights"));
    m.def("bgen_dosages", &bgen_dosages,
          "Dosages (first-allele counts, haploid doubled, NaN missing) of one decompressed BGEN\n"
          "layout-2 genotype block of n_samples samples, written to out[row] (the samples at\n"
          "sample_index, or all in file order). ValueError says what is wrong with the block.",
          py::arg("block"), py::arg("n_samples"), py::arg("sample_index"), py::arg("out"),
          py::arg("row"));
    m.def("vcf_sites", &vcf_sites,
          "The variant columns of the whole record lines of a VCF text: (bytes used, line\n"
          "starts, [(CHROM, POS, ID, REF, ALT)], failing line or -1, what is wrong with it).",
          py::arg("text"), py::arg("final"));
    m.def("vcf_dosages", &vcf_dosages,
          "ALT dosages (DS, else GT; or GT alone) of the record lines of a VCF text into the rows\n"
          "of out, skip[r] lines passed over before row r, going on from cursor (bytes used,\n"
          "rows, lines skipped, lines passed, values from GT). Returns (cursor, problem).",
          py::arg("text"), py::arg("final"), py::arg("skip"), py::arg("n_samples"),
          py::arg("subset"), py::arg("want_ds"), py::arg("out"), py::arg("cursor"));
    m.def("bcf_sites", &bcf_sites,
          "The variant fields of the whole records of inflated BCF data: (bytes used, record\n"
          "starts, [(contig number, POS, ID, REF, ALT)], failing record or -1, what is wrong).",
          py::arg("data"), py::arg("final"));
    m.def("bcf_dosages", &bcf_dosages,
          "vcf_dosages for the records of inflated BCF data, with the header dictionary's\n"
          "numbers of GT and DS (-1 when not declared).",
          py::arg("data"), py::arg("final"), py::arg("skip"), py::arg("n_samples"),
          py::arg("subset"), py::arg("want_ds"), py::arg("gt_key"), py::arg("ds_key"),
          py::arg("out"), py::arg("cursor"));
}
