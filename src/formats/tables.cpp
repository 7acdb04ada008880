/*
 * Reads text tables line by line in two ways and matches IDs against the result.
 * read_numeric_table keeps one ID field and chosen value fields per line, writing values row-major
 * as doubles and IDs end to end with cumulative end offsets; match_ids takes IDs in that same
 * ids/id_ends form, hashes them and looks up wanted names. split_plain_fields keeps every field,
 * one newline-joined string per column, and notes which columns never change or repeat an earlier
 * one. Both parsers end lines at LF or CRLF, skip empty lines, and reject quotes, control
 * characters other than tab, and bytes of 0x80 and up.
 */
#include "tables.hpp"

#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

namespace formats {

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// The missing-value codes of the tables (PLINK's -9 and the usual spellings of NA).
bool is_missing_code(std::string_view field) {
    // Matches are exact and case-sensitive, so for example "NAN" or "Na" is not a missing code.
    static constexpr std::string_view kCodes[] = {"",    "-9", "-9.0", "NA", "NaN",
                                                  "nan", "na", "N/A",  "."};
    for (std::string_view code : kCodes) {
        if (field == code) {
            return true;
        }
    }
    return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether field is a plain decimal number: [+-]? (d+ .? d* | . d+) ([eE] [+-]? d+)?
bool is_decimal(std::string_view field) {
    // Examples: "1.", ".5" and "-2e+3" pass, while ".", "+", "1e" and "1.5x" fail.
    std::size_t i = 0;
    const std::size_t n = field.size();
    if (i < n && (field[i] == '+' || field[i] == '-')) {
        ++i;
    }
    std::size_t digits = 0;
    while (i < n && is_digit(field[i])) {
        ++i;
        ++digits;
    }
    if (i < n && field[i] == '.') {
        ++i;
        while (i < n && is_digit(field[i])) {
            ++i;
            ++digits;
        }
    }
    // digits counts integer and fraction digits together, so a lone sign or point has none and is
    // rejected.
    if (digits == 0) {
        return false;
    }
    if (i < n && (field[i] == 'e' || field[i] == 'E')) {
        ++i;
        if (i < n && (field[i] == '+' || field[i] == '-')) {
            ++i;
        }
        std::size_t exponent_digits = 0;
        while (i < n && is_digit(field[i])) {
            ++i;
            ++exponent_digits;
        }
        if (exponent_digits == 0) {
            return false;
        }
    }
    return i == n;
}

// The correctly rounded double of a value field; false when the general parser must decide
// (not a decimal number or a missing code, or beyond the double range).
bool field_value(std::string_view field, double& value) {
    // A decimal goes to from_chars even when it spells -9; only non-numeric spellings are looked
    // up as missing codes here.
    if (!is_decimal(field)) {  // -9 and -9.0 are decimals, read as -9 below
        if (is_missing_code(field)) {
            value = kMissing;
            return true;
        }
        return false;
    }
    const char* first = field.data();
    const char* last = field.data() + field.size();
    if (*first == '+') {  // from_chars takes a minus sign only
        ++first;
    }
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    // A number beyond the double range such as "1e400" makes from_chars report an error, so it
    // falls to the general parser.
    const std::from_chars_result got = std::from_chars(first, last, value);
    if (got.ec != std::errc() || got.ptr != last) {
        return false;
    }
    // The test is on the parsed value, so every decimal spelling of -9 ("-9", "-9.0", "-9e0",
    // "-90e-1") becomes missing, not only the listed codes.
    if (value == -9.0) {
        value = kMissing;
    }
    return true;
#else
    (void)first;
    (void)last;
    // In this build any decimal, -9 included, returns false; only non-numeric missing codes still
    // come back as NaN.
    return false;  // no correctly rounded parse in this standard library: the general parser
#endif
}

}  // namespace

// values is row-major with value_fields.size() columns; id_ends[r] is the end offset in ids of row
// r's ID, and IDs are appended to whatever ids already holds. rows counts only non-empty lines.
std::string read_numeric_table(const char* text, std::size_t size, const TableLayout& layout,
                               std::size_t max_rows, double* values, std::string& ids,
                               std::int64_t* id_ends, std::size_t& rows) {
    rows = 0;
    const std::size_t k = layout.value_fields.size();
    // With no fields there is no ID field either, so n_fields of 0 is refused here.
    if (layout.n_fields == 0 || layout.id_field >= layout.n_fields) {
        return "no ID field";
    }
    // Output slot of each field: -1 skipped, -2 the ID, else the value column.
    std::vector<std::ptrdiff_t> slot(layout.n_fields, -1);
    slot[layout.id_field] = -2;
    for (std::size_t c = 0; c < k; ++c) {
        // A value field equal to id_field already has slot -2, not -1, so it is refused as named
        // twice.
        if (layout.value_fields[c] >= layout.n_fields || slot[layout.value_fields[c]] != -1) {
            return "a value field out of range or named twice";
        }
        slot[layout.value_fields[c]] = static_cast<std::ptrdiff_t>(c);
    }
    // A separator of 0 splits on runs of spaces and tabs; any other separator splits on each
    // single occurrence, so "a,,b" yields an empty middle field, and blanks inside fields are
    // refused.
    const bool runs = layout.separator == 0;
    std::size_t pos = 0;
    while (pos < size) {
        const void* found = std::memchr(text + pos, '\n', size - pos);
        const std::size_t stop =
            found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - text)
                             : size;
        std::size_t end = stop;
        const std::size_t next = found != nullptr ? stop + 1 : size;
        // Drops the CR of a CRLF ending, so a line holding only "\r" counts as empty.
        if (end > pos && text[end - 1] == '\r') {
            --end;
        }
        if (end == pos) {  // an empty line
            pos = next;
            continue;
        }
        // Checked before the line is parsed, so writes to values and id_ends never pass row
        // max_rows - 1.
        if (rows == max_rows) {
            return "more rows than line breaks";
        }
        // In run mode a leading blank would make an empty first field.
        if (runs && (text[pos] == ' ' || text[pos] == '\t')) {
            return "a line starts with a space";
        }
        std::size_t field = 0;
        std::size_t start = pos;
        for (std::size_t i = pos; i <= end; ++i) {
            const bool at_end = i == end;
            // The '\0' at the end is never tested: split is already true there.
            const char c = at_end ? '\0' : text[i];
            bool split = at_end;
            if (!at_end) {
                const auto byte = static_cast<unsigned char>(c);
                // A tab passes this check, yet outside run mode it still fails below unless it is
                // the separator itself.
                if (byte >= 0x80 || c == '"' || (byte < 0x20 && c != '\t')) {
                    return "a quote, a control character or a non-ASCII byte";
                }
                if (runs) {
                    split = c == ' ' || c == '\t';
                } else if (c == layout.separator) {
                    split = true;
                } else if (c == ' ' || c == '\t') {
                    return "a space inside a field";
                }
            }
            if (!split) {
                continue;
            }
            // Tested before slot[field] is read, which keeps that index within n_fields.
            if (field == layout.n_fields) {
                return "a line with more fields than the header";
            }
            const std::string_view value(text + start, i - start);
            const std::ptrdiff_t to = slot[field];
            if (to == -2) {
                if (is_missing_code(value)) {
                    return "a missing ID";
                }
                ids.append(value.data(), value.size());
                id_ends[rows] = static_cast<std::int64_t>(ids.size());
            } else if (to >= 0) {
                // On failure the row's earlier values stay written and rows is not advanced.
                if (!field_value(value, values[rows * k + static_cast<std::size_t>(to)])) {
                    return "a value that is not a plain number";
                }
            }
            ++field;
            // Trace "a b  " (end 5): at i 3 the run ends on the last space, i + 1 equals end, and
            // the line closes with two fields. A trailing separator in separator mode instead adds
            // an empty field.
            if (runs) {  // a run of separators is one; trailing ones end the line
                while (i + 1 < end && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
                    ++i;
                }
                if (i + 1 == end) {
                    break;
                }
            }
            start = i + 1;
        }
        if (field != layout.n_fields) {
            return "a line with fewer fields than the header";
        }
        ++rows;
        pos = next;
    }
    return "";
}

// Always splits on runs of blanks. Each column string holds every row's field followed by '\n'.
// same_as[c] is the lowest earlier column equal to c on every row, else c; constant[c] says the
// column equals its first-row value throughout.
std::string split_plain_fields(const char* text, std::size_t size, std::size_t n_fields,
                               std::vector<std::string>& columns, std::vector<std::size_t>& same_as,
                               std::vector<bool>& constant, std::size_t& rows) {
    rows = 0;
    columns.assign(n_fields, std::string());
    same_as.resize(n_fields);
    constant.assign(n_fields, true);
    // The outputs are already sized before this return, so callers see empty vectors for zero
    // fields.
    if (n_fields == 0) {
        return "no fields";
    }
    // Start and length of each field of the line being split, and of the first line.
    std::vector<std::string_view> fields(n_fields);
    std::vector<std::string_view> first(n_fields);
    // same[c * n_fields + d]: columns c and d equal on every row so far (d < c).
    std::vector<char> same(n_fields * n_fields, 1);
    std::size_t pos = 0;
    while (pos < size) {
        const void* found = std::memchr(text + pos, '\n', size - pos);
        const std::size_t stop =
            found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - text)
                             : size;
        const std::size_t next = found != nullptr ? stop + 1 : size;
        std::size_t end = stop;
        if (end > pos && text[end - 1] == '\r') {
            --end;
        }
        if (end == pos) {
            pos = next;
            continue;
        }
        if (text[pos] == ' ' || text[pos] == '\t') {
            return "a line starts with a space";
        }
        std::size_t field = 0;
        std::size_t start = pos;
        for (std::size_t i = pos; i <= end; ++i) {
            const bool at_end = i == end;
            // A blank at the end makes the end split like any other separator.
            const char c = at_end ? ' ' : text[i];
            if (!at_end) {
                const auto byte = static_cast<unsigned char>(c);
                if (byte >= 0x80 || c == '"' || (byte < 0x20 && c != '\t')) {
                    return "a quote, a control character or a non-ASCII byte";
                }
            }
            if (!at_end && c != ' ' && c != '\t') {
                continue;
            }
            if (field == n_fields) {
                return "a line with more fields than expected";
            }
            fields[field++] = std::string_view(text + start, i - start);
            while (i + 1 < end && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
                ++i;
            }
            if (at_end || i + 1 == end) {
                break;
            }
            start = i + 1;
        }
        if (field != n_fields) {
            return "a line with fewer fields than expected";
        }
        for (std::size_t c = 0; c < n_fields; ++c) {
            // first keeps views into text, so it holds no copies of the first line.
            if (rows == 0) {
                first[c] = fields[c];
            } else if (constant[c] && fields[c] != first[c]) {
                constant[c] = false;
            }
            for (std::size_t d = 0; d < c; ++d) {
                char& flag = same[c * n_fields + d];
                flag = static_cast<char>(flag && fields[c] == fields[d]);
            }
            columns[c].append(fields[c].data(), fields[c].size());
            columns[c].push_back('\n');
        }
        ++rows;
        pos = next;
    }
    for (std::size_t c = 0; c < n_fields; ++c) {
        same_as[c] = c;
        for (std::size_t d = 0; d < c; ++d) {
            // Columns are scanned upward and the loop stops at the first match, so the lowest
            // equal column wins. With no data rows every flag stays 1, so every column c > 0
            // reports same_as 0 and every column is constant.
            if (same[c * n_fields + d]) {
                same_as[c] = d;
                break;
            }
        }
    }
    return "";
}

// Returns false when the ID offsets are inconsistent or two rows share an ID. row_of_wanted[i] is
// the row of wanted[i], or -1 when absent, and matched[r] is 1 for each row that some wanted name
// found.
bool match_ids(const std::string& ids, const std::int64_t* id_ends, std::size_t rows,
               const std::vector<std::string_view>& wanted, std::int64_t* row_of_wanted,
               std::uint8_t* matched) {
    // An open-addressing table of row numbers (-1: empty slot), at most half full: no allocation
    // per ID, which at a biobank's 500,000 IDs is most of the cost of a node-based map.
    std::vector<std::string_view> keys;
    keys.reserve(rows);
    std::size_t begin = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const auto end = static_cast<std::size_t>(id_ends[r]);
        // Offsets must not decrease or pass the end of ids; matched is reset in this same pass, so
        // an early false leaves it partly reset.
        if (end < begin || end > ids.size()) {
            return false;
        }
        keys.emplace_back(ids.data() + begin, end - begin);
        begin = end;
        matched[r] = 0;
    }
    std::size_t slots = 16;
    // Slots stay a power of two of at least 16 and at least 2 * rows, e.g. 20 rows give 64, so the
    // mask replaces a modulo and an empty slot always stops a probe.
    while (slots < 2 * rows) {
        slots *= 2;
    }
    const std::size_t mask = slots - 1;
    std::vector<std::int64_t> slot_row(slots, -1);
    const std::hash<std::string_view> hash;
    // The slot of key, or the empty slot where it would go.
    const auto find = [&](std::string_view key) {
        std::size_t at = hash(key) & mask;
        // Linear probing: a collision moves to the next slot, wrapping through the mask.
        while (slot_row[at] >= 0 && keys[static_cast<std::size_t>(slot_row[at])] != key) {
            at = (at + 1) & mask;
        }
        return at;
    };
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t at = find(keys[r]);
        // An occupied slot means the same ID was seen on an earlier row.
        if (slot_row[at] >= 0) {
            return false;
        }
        slot_row[at] = static_cast<std::int64_t>(r);
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        // Repeated wanted names all get the same row; a missing name lands on an empty slot and
        // reads -1.
        const std::int64_t r = slot_row[find(wanted[i])];
        row_of_wanted[i] = r;
        if (r >= 0) {
            matched[static_cast<std::size_t>(r)] = 1;
        }
    }
    return true;
}

}  // namespace formats
