// The table reader's functions of the private module (see formats/tables.hpp).
#include "tables_functions.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tables.hpp"

namespace py = pybind11;

namespace {

// Returns a view of the buffer's bytes without copying, valid only while the buffer lives. A bytes
// object, bytearray or 1-D uint8 array passes; a 2-D array or a strided view raises ValueError
// naming `what`.
std::string_view bytes_of(const py::buffer_info& data, const char* what) {
    if (data.ndim != 1 || data.itemsize != 1 || data.strides[0] != 1) {
        throw py::value_error(std::string(what) + " must be contiguous bytes");
    }
    return {static_cast<const char*>(data.ptr), static_cast<std::size_t>(data.size)};
}

// (rows, values, ids, id_ends), or a str saying why the general parser must read the table.
py::object read_numeric_table(const py::buffer& text, std::int64_t start, const std::string& sep,
                              std::size_t n_fields, std::size_t id_field,
                              const std::vector<std::size_t>& value_fields) {
    const py::buffer_info data = text.request();
    const std::string_view all = bytes_of(data, "text");
    // start may equal the text's length, which leaves an empty body.
    if (start < 0 || static_cast<std::size_t>(start) > all.size()) {
        throw py::value_error("start must lie within the text");
    }
    // An empty sep becomes '\0' in the layout, the reader's mark for runs of spaces and tabs.
    if (sep.size() > 1 || (sep.size() == 1 && sep[0] != '\t' && sep[0] != ',')) {
        throw py::value_error("sep must be '\\t', ',' or '' (runs of spaces and tabs)");
    }
    formats::TableLayout layout;
    layout.separator = sep.empty() ? '\0' : sep[0];
    layout.n_fields = n_fields;
    layout.id_field = id_field;
    layout.value_fields = value_fields;
    const std::string_view body = all.substr(static_cast<std::size_t>(start));
    // Rows are at most the line breaks plus one (a last line without its break).
    const std::size_t max_rows =
        static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
    // This guards that max_rows * k doubles of 8 bytes fit in a signed size. When k is 0 the check
    // is skipped, because dividing by k would fail and the array would be empty anyway.
    const std::size_t k = value_fields.size();
    if (k != 0 &&
        max_rows > static_cast<std::size_t>(std::numeric_limits<py::ssize_t>::max()) / 8 / k) {
        throw py::value_error("table too large");
    }
    // The values array is sized for the upper bound max_rows, so only its first `rows` rows are
    // filled. The caller slices it to those rows.
    py::array_t<double> values({static_cast<py::ssize_t>(max_rows), static_cast<py::ssize_t>(k)});
    py::array_t<std::int64_t> id_ends(static_cast<py::ssize_t>(max_rows));
    // IDs are appended end to end into one string, and id_ends[r] holds the offset just past row
    // r's ID.
    std::string ids;
    std::size_t rows = 0;
    std::string why;
    {
        // The reader touches only raw pointers and std::string, no Python objects, so the GIL is
        // released while it runs.
        py::gil_scoped_release release;
        why = formats::read_numeric_table(body.data(), body.size(), layout, max_rows,
                                          values.mutable_data(), ids, id_ends.mutable_data(), rows);
    }
    // A non-empty reason is returned as a str rather than raised, so the caller can fall back to
    // the general parser.
    if (!why.empty()) {
        return py::str(why);
    }
    // py::bytes copies the accumulated IDs into a new bytes object.
    return py::make_tuple(rows, values, py::bytes(ids), id_ends);
}

// (row of each wanted ID or -1, mask of the table rows matched), or None when the table holds
// an ID twice.
py::object match_ids(
    const py::bytes& ids,
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& id_ends,
    std::size_t rows, const py::list& wanted) {
    // id_ends may be longer than rows, since read_numeric_table sizes it to its row bound.
    if (id_ends.ndim() != 1 || static_cast<std::size_t>(id_ends.shape(0)) < rows) {
        throw py::value_error("id_ends must hold one end per row");
    }
    std::vector<std::string_view> keys;
    keys.reserve(wanted.size());
    // Each key views the UTF-8 form that the str object caches. That view stays valid while
    // `wanted` keeps the str alive for this call.
    for (const py::handle item : wanted) {
        // Any non-str item raises TypeError before any matching is done.
        if (!PyUnicode_Check(item.ptr())) {
            throw py::type_error("wanted IDs must be str");
        }
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item.ptr(), &length);
        // A str that cannot be encoded as UTF-8, such as one holding a lone surrogate, returns
        // null, and its Python error is propagated.
        if (utf8 == nullptr) {
            throw py::error_already_set();
        }
        keys.emplace_back(utf8, static_cast<std::size_t>(length));
    }
    // The IDs are copied into a std::string, so the matcher works on plain C++ data once the GIL
    // is released.
    const std::string blob = ids;
    py::array_t<std::int64_t> row_of(static_cast<py::ssize_t>(keys.size()));
    // The matcher writes one byte per table row into this array. astype then turns it into a
    // separate bool array.
    py::array_t<std::uint8_t> matched(static_cast<py::ssize_t>(rows));
    bool unique = false;
    {
        py::gil_scoped_release release;
        unique = formats::match_ids(blob, id_ends.data(), rows, keys, row_of.mutable_data(),
                                    matched.mutable_data());
    }
    // A duplicate ID in the table leaves no single row per ID, so None is returned and the caller
    // can choose another path.
    if (!unique) {
        return py::none();
    }
    return py::make_tuple(row_of, matched.attr("astype")("bool"));
}

// (rows, columns, same_as, constant) of a text of fields separated by runs of spaces and tabs, or
// a str saying why the general parser must read it.
py::object split_plain_fields(const py::buffer& text, std::size_t n_fields) {
    const py::buffer_info data = text.request();
    const std::string_view all = bytes_of(data, "text");
    // These are output parameters that the splitter fills; they are read only when it returns no
    // reason.
    std::vector<std::string> columns;
    std::vector<std::size_t> same_as;
    std::vector<bool> constant;
    std::size_t rows = 0;
    std::string why;
    {
        py::gil_scoped_release release;
        why = formats::split_plain_fields(all.data(), all.size(), n_fields, columns, same_as,
                                          constant, rows);
    }
    if (!why.empty()) {
        return py::str(why);
    }
    py::list out;
    for (const std::string& column : columns) {
        // Each column becomes its own bytes object.
        out.append(py::bytes(column));
    }
    py::list same;
    py::list single;
    for (std::size_t c = 0; c < n_fields; ++c) {
        same.append(same_as[c]);
        // An element of std::vector<bool> is a proxy, so it is cast to bool before being appended.
        single.append(static_cast<bool>(constant[c]));
    }
    return py::make_tuple(rows, out, same, single);
}

}  // namespace

// match_ids takes the ids, id_ends and rows that read_numeric_table returned, so the two are
// called in that order.
void add_table_functions(py::module_& m) {
    m.def("read_numeric_table", &read_numeric_table,
          "Numbers and IDs of a table's data lines text[start:], fields split by sep ('\\t', ','\n"
          "or '' for runs of spaces and tabs): (rows, values, ids, id_ends), values an array of\n"
          "at least rows x len(value_fields) float64 (NaN for a missing code or -9), row r's ID\n"
          "ids[id_ends[r-1]:id_ends[r]]. A str instead says why the general parser must read it.",
          py::arg("text"), py::arg("start"), py::arg("sep"), py::arg("n_fields"),
          py::arg("id_field"), py::arg("value_fields"));
    m.def("match_ids", &match_ids,
          "Row of each wanted ID (list of str) among the first `rows` IDs of a table read by\n"
          "read_numeric_table, -1 when absent, and the mask of table rows matched; None when\n"
          "the table holds an ID twice.",
          py::arg("ids"), py::arg("id_ends"), py::arg("rows"), py::arg("wanted"));
    m.def("split_plain_fields", &split_plain_fields,
          "Columns of a text of n_fields fields per line separated by runs of spaces and tabs:\n"
          "(rows, columns, same_as, constant), column c's fields each followed by '\\n' in one\n"
          "bytes, same_as[c] the first column equal to it on every row, constant[c] whether it\n"
          "holds one value. A str instead says why the general parser must read the text.",
          py::arg("text"), py::arg("n_fields"));
}
