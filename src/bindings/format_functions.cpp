// The genotype file decoders' functions of the private module (see formats/bgen.hpp,
// formats/vcf_text.hpp and formats/bcf_records.hpp).
#include "format_functions.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bcf_records.hpp"
#include "bgen.hpp"
#include "vcf_text.hpp"

namespace py = pybind11;

namespace {

// Dosages of one decompressed BGEN genotype block into row `row` of out (C-ordered float64,
// one column per sample read). ValueError names what is wrong with the block.
void bgen_dosages(
    const py::buffer& block, std::uint32_t n_samples,
    const std::optional<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>&
        sample_index,
    py::array_t<double, py::array::c_style>& out, py::ssize_t row) {
    // The decoder reads the caller's bytes in place through a raw pointer, so the block must be
    // one-dimensional, single-byte items and unit stride. Because `||` stops early, strides[0] is
    // read only once ndim is known to be 1.
    const py::buffer_info data = block.request();
    if (data.ndim != 1 || data.itemsize != 1 || (data.ndim == 1 && data.strides[0] != 1)) {
        throw std::invalid_argument("bgen_dosages: block must be contiguous bytes");
    }
    // The decoder writes through a raw pointer into row `row`, so the row must exist and the array
    // must accept writes before the GIL is released.
    if (out.ndim() != 2 || row < 0 || row >= out.shape(0) || !out.writeable()) {
        throw std::invalid_argument("bgen_dosages: out must be a writeable 2-D array with `row`");
    }
    // There is one output column per sample read. With sample_index given, its length must equal
    // this count; for example, 3 columns need 3 positions.
    const auto n_out = static_cast<std::size_t>(out.shape(1));
    const std::int64_t* index = nullptr;
    // Without sample_index, index stays null. The registered docstring says all samples are then
    // read in file order.
    if (sample_index) {
        if (sample_index->ndim() != 1 || sample_index->shape(0) != out.shape(1)) {
            throw std::invalid_argument("bgen_dosages: one sample position per output column");
        }
        index = sample_index->data();
    }
    // out is C-ordered, so out[row] is n_out adjacent doubles starting at element (row, 0).
    double* target = out.mutable_data(row, 0);
    std::string problem;
    {
        // Only raw pointers and plain values go into formats::bgen_dosages, so it can run without
        // the GIL. Its error comes back as a string and is raised only after the GIL is held
        // again, because raising a Python exception needs the GIL.
        py::gil_scoped_release release;
        problem = formats::bgen_dosages(static_cast<const std::uint8_t*>(data.ptr),
                                        static_cast<std::size_t>(data.size), n_samples, index,
                                        n_out, target);
    }
    // An empty string means the block decoded and out[row] is filled.
    if (!problem.empty()) {
        throw py::value_error(problem);
    }
}

// Contiguous bytes of a buffer, or TypeError.
std::pair<const char*, std::size_t> byte_span(const py::buffer_info& data, const char* what) {
    // std::invalid_argument reaches Python as ValueError under pybind11's standard exception
    // translation. The returned pointer stays valid only while the caller's buffer_info is alive.
    if (data.ndim != 1 || data.itemsize != 1 || data.strides[0] != 1) {
        throw std::invalid_argument(std::string(what) + ": text must be contiguous bytes");
    }
    return {static_cast<const char*>(data.ptr), static_cast<std::size_t>(data.size)};
}

// The variant columns of the whole record lines of a VCF text (a last line without newline
// counts when `final`): (bytes used, line starts (int64), [(CHROM, POS, ID, REF, ALT)], the
// failing line or -1, what is wrong with it).
py::tuple vcf_sites(const py::buffer& text, bool final) {
    // `data` keeps the buffer view open for the whole function, so begin and end stay valid while
    // lines are sliced out of it.
    const py::buffer_info data = text.request();
    const auto [begin, size] = byte_span(data, "vcf_sites");
    const char* const end = begin + size;
    std::vector<std::int64_t> starts;
    py::list sites;
    // consumed counts the bytes of whole lines taken so far. It is returned so the caller can keep
    // the untaken tail and call again with more text.
    std::size_t consumed = 0;
    std::int64_t bad_line = -1;
    std::string problem;
    // Consecutive records with the same CHROM share one Python string object. last_chrom_text
    // holds that chromosome's bytes for the comparison.
    py::object last_chrom = py::none();
    std::string last_chrom_text;
    // On invalid UTF-8 this returns None and clears the Python error indicator. The caller then
    // turns the failure into a problem string instead of leaving an exception pending.
    auto decoded = [&](const char* p, std::size_t n) -> py::object {
        PyObject* item = PyUnicode_DecodeUTF8(p, static_cast<py::ssize_t>(n), "strict");
        if (item == nullptr) {
            PyErr_Clear();
            return py::none();
        }
        return py::reinterpret_steal<py::object>(item);
    };
    // Each pass takes one line. For "a\nb" with final false, "a" is taken and consumed becomes 2;
    // "b" has no newline, so the loop stops and "b" waits for the next chunk. With final true, "b"
    // is parsed too and consumed becomes 3.
    while (consumed < size) {
        const char* line = begin + consumed;
        const void* hit = std::memchr(line, '\n', size - consumed);
        const char* newline = hit == nullptr ? end : static_cast<const char*>(hit);
        if (newline == end && !final) {
            break;
        }
        const char* line_end = newline;
        // A trailing carriage return is dropped so CRLF files parse like LF files. The newline
        // itself is never passed to vcf_site.
        if (line_end > line && line_end[-1] == '\r') {
            --line_end;
        }
        formats::VcfSite site;
        // vcf_site fills site.position and column offsets relative to `line`. A non-empty problem
        // skips the field loop, because the loop condition tests problem.empty().
        problem = formats::vcf_site(line, static_cast<std::size_t>(line_end - line), site);
        py::object fields[5];
        // k runs over CHROM, POS, ID, REF and ALT in that order. POS (k == 1) comes from the
        // parsed integer, not from its text.
        for (int k = 0; problem.empty() && k < 5; ++k) {
            if (k == 1) {
                fields[k] = py::int_(site.position);
                continue;
            }
            // A view over the caller's bytes; site.begin/end are offsets from the start of the
            // line.
            const std::string_view here(line + site.begin[k], site.end[k] - site.begin[k]);
            // The cached string is reused only when a previous CHROM decoded and the bytes are
            // identical.
            if (k == 0 && !last_chrom.is_none() && here == last_chrom_text) {
                fields[k] = last_chrom;  // one string object per run of a chromosome
                continue;
            }
            fields[k] = decoded(here.data(), here.size());
            // Only a successful decode updates the cache, so None is never reused as a chromosome
            // name.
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
        // starts.size() equals the number of lines accepted so far, so it is the failing line's
        // index among the record lines. consumed still points at that line's first byte.
        if (!problem.empty()) {
            bad_line = static_cast<std::int64_t>(starts.size());
            break;
        }
        // This is the line's byte offset from the start of this text, recorded only for accepted
        // lines.
        starts.push_back(static_cast<std::int64_t>(consumed));
        sites.append(py::make_tuple(fields[0], fields[1], fields[2], fields[3], fields[4]));
        // This steps past the newline. A final line without a newline ends the text, so consumed
        // becomes size.
        consumed = newline == end ? size : static_cast<std::size_t>(newline - begin) + 1;
    }
    // The offsets become an int64 array with one entry per accepted line, matching the length of
    // sites.
    py::array_t<std::int64_t> offsets(static_cast<py::ssize_t>(starts.size()));
    std::copy(starts.begin(), starts.end(), offsets.mutable_data());
    return py::make_tuple(consumed, offsets, sites, bad_line, problem);
}

// The sample positions of a subset, checked: increasing and below n_samples.
const std::int64_t* checked_subset(
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& subset,
    std::size_t n_samples, const char* what) {
    // Positions must be strictly increasing and lie in [0, n_samples). With n_samples 5, [0, 2, 4]
    // passes, while [2, 2] and [5] raise. An empty subset passes.
    if (subset.ndim() != 1) {
        throw std::invalid_argument(std::string(what) + ": subset must be 1-D");
    }
    // The pointer refers to the array's own data. It is valid only while the caller still holds
    // the subset array, which it does for the whole call.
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
    // out needs one row per skip entry and one column per sample read; for example, 4 skip entries
    // and 3 samples need a 4 x 3 array.
    if (skip.ndim() != 1 || out.ndim() != 2 || !out.writeable() || out.shape(0) != skip.shape(0) ||
        static_cast<std::size_t>(out.shape(1)) != n_out) {
        throw std::invalid_argument(std::string(what) +
                                    ": out must be writeable, one row per skip entry and one "
                                    "column per sample read");
    }
    // The entries are, in order: bytes used, rows written, lines skipped, lines passed and values
    // from GT.
    if (cursor.size() != 5) {
        throw std::invalid_argument(std::string(what) + ": cursor has five entries");
    }
    formats::VcfLineCursor at;
    at.consumed = cursor[0].cast<std::size_t>();
    at.rows = cursor[1].cast<std::size_t>();
    at.skipped = cursor[2].cast<std::int64_t>();
    at.lines = cursor[3].cast<std::int64_t>();
    at.from_gt = cursor[4].cast<std::int64_t>();
    // Only consumed and rows are bounded here. consumed must lie within the text and rows within
    // the skip entries; the three counts are taken as given.
    if (at.consumed > size || at.rows > static_cast<std::size_t>(skip.shape(0))) {
        throw std::invalid_argument(std::string(what) + ": cursor lies outside the text or rows");
    }
    return at;
}

// Dosages of the record lines of a VCF text into rows of out (C-ordered float64, one column per
// sample read), going on from `cursor` = (bytes used, rows written, lines skipped before the
// next row, lines passed, values from GT); skip[r] lines are passed over before row r. Returns
// the cursor and what is wrong with line cursor[3] (empty when nothing).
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
        // The subset is checked before use, and its length decides how wide the output rows are.
        request.subset = checked_subset(*subset, n_samples, "vcf_dosages");
        request.n_subset = static_cast<std::size_t>(subset->shape(0));
    }
    const std::size_t n_out = subset ? request.n_subset : n_samples;
    // read_cursor also checks that out's shape matches n_out and the skip entries.
    formats::VcfLineCursor at = read_cursor(cursor, skip, out, n_out, size, "vcf_dosages");
    std::string problem;
    {
        // The GIL is released for the scan over the text. The cursor returned below is read back
        // from `at` after the call, so the next call resumes where this one stopped.
        py::gil_scoped_release release;
        problem = formats::vcf_dosage_lines(begin, size, final, skip.data(),
                                            static_cast<std::size_t>(skip.shape(0)), request,
                                            out.mutable_data(), at);
    }
    // The nested tuple keeps the same order that read_cursor expects, so it can be passed straight
    // back in as the next call's cursor.
    return py::make_tuple(py::make_tuple(at.consumed, at.rows, at.skipped, at.lines, at.from_gt),
                          problem);
}

// The variant fields of the whole records of inflated BCF data (after the header): (bytes used,
// record starts (int64), [(contig number, POS, ID, REF, ALT)], the failing record or -1, what is
// wrong with it). ALT is the ALT alleles joined by commas, "." when there is none.
py::tuple bcf_sites(const py::buffer& data_buffer, bool final) {
    // BCF data is binary, so the bytes are also viewed as uint8 for the record parsers.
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
    // The offsets are relative to the current record, because consumed is captured by reference.
    // Trailing NUL padding is trimmed before the strict UTF-8 decode.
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
        // A return of the largest size_t means the length fields are impossible. A return of 0, or
        // a size past the remaining bytes, means the record is incomplete: without final the loop
        // waits for more data, and with final that is an error.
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
            // An empty ID range is reported as ".".
            id =
                site.id.second > site.id.first ? text(site.id.first, site.id.second) : py::str(".");
            // alleles[0] is REF; the remaining alleles are ALT.
            ref = text(site.alleles[0].first, site.alleles[0].second);
            alt.clear();
            // Each ALT allele is trimmed of NUL padding and appended with a comma before every
            // allele but the first. The joined bytes are decoded once afterwards.
            for (std::size_t k = 1; k < site.alleles.size(); ++k) {
                std::size_t to = site.alleles[k].second;
                while (to > site.alleles[k].first && begin[consumed + to - 1] == 0) {
                    --to;
                }
                alt.append(k > 1 ? "," : "");
                alt.append(chars + consumed + site.alleles[k].first, to - site.alleles[k].first);
            }
            // A record with REF alone reports ALT as ".".
            if (site.alleles.size() == 1) {
                alt = ".";
            }
        }
        // text(0, 0) decodes zero bytes to an empty string. It is replaced below when the joined
        // ALT decodes.
        py::object alt_text = problem.empty() ? text(0, 0) : py::none();
        if (problem.empty()) {
            PyObject* item =
                PyUnicode_DecodeUTF8(alt.data(), static_cast<py::ssize_t>(alt.size()), "strict");
            if (item == nullptr) {
                PyErr_Clear();
            } else {
                alt_text = py::reinterpret_steal<py::object>(item);
            }
            // A failed decode of any of ID, REF or ALT fails the record with a single message.
            if (item == nullptr || id.is_none() || ref.is_none()) {
                problem = "the ID, REF or ALT is not UTF-8 text; re-encode the file as UTF-8";
            }
        }
        // The record index equals the count of records accepted so far. consumed stays at the
        // failing record's first byte.
        if (!problem.empty()) {
            bad = static_cast<std::int64_t>(starts.size());
            break;
        }
        starts.push_back(static_cast<std::int64_t>(consumed));
        // The contig is reported as its header number, not its name. consumed then moves to the
        // next record.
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
    // The two keys are passed through unchanged; -1 stands for a field the header does not
    // declare.
    request.gt_key = gt_key;
    request.ds_key = ds_key;
    if (subset) {
        request.subset = checked_subset(*subset, n_samples, "bcf_dosages");
        request.n_subset = static_cast<std::size_t>(subset->shape(0));
    }
    const std::size_t n_out = subset ? request.n_subset : n_samples;
    // The same cursor and output checks as for VCF text apply here.
    formats::VcfLineCursor at = read_cursor(cursor, skip, out, n_out, size, "bcf_dosages");
    std::string problem;
    {
        py::gil_scoped_release release;
        // The whole record scan runs without the GIL. The cursor in `at` is returned as in
        // vcf_dosages.
        problem = formats::bcf_dosage_records(
            reinterpret_cast<const std::uint8_t*>(chars), size, final, skip.data(),
            static_cast<std::size_t>(skip.shape(0)), request, out.mutable_data(), at);
    }
    return py::make_tuple(py::make_tuple(at.consumed, at.rows, at.skipped, at.lines, at.from_gt),
                          problem);
}

}  // namespace

// These registrations give each function its Python name and keyword arguments on the module
// passed in.
void add_format_functions(py::module_& m) {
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
