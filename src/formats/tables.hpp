// Phenotype and covariate tables read straight into numbers: one pass over the text of the data
// lines, no object per field.
//
// The reader takes the plain form of a table only: one sample per line, fields split by tabs, by
// commas, or by runs of spaces and tabs, every line with the header's field count, the ID field a
// plain word, every value field a decimal number or a missing-value code. Anything else (quotes,
// ragged lines, spaces inside tab- or comma-separated fields, non-ASCII bytes, words such as inf,
// an ID that is empty or a missing code, a number beyond the double range) is not an error here:
// the reader says why it stops, and the caller reads the table with its general parser, which
// either reads it or says what to fix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace formats {

struct TableLayout {
    char separator = '\t';  // '\t' or ','; 0 for runs of spaces and tabs
    std::size_t n_fields = 0;
    std::size_t id_field = 0;
    std::vector<std::size_t> value_fields;  // fields read as numbers, in output order
};

// Reads the data lines text[0 .. size-1] (the header line already taken off). Row r's numbers
// go to values[r * value_fields.size() + k] (NaN for a missing code, and for any number equal to
// -9), its ID to ids[id_ends[r-1] .. id_ends[r]-1] (id_ends[-1] = 0). max_rows bounds the rows
// written (the caller counts the line breaks). Empty lines are skipped. Returns an empty string
// when the whole text was read (rows set), else why the general parser must read it.
std::string read_numeric_table(const char* text, std::size_t size, const TableLayout& layout,
                               std::size_t max_rows, double* values, std::string& ids,
                               std::int64_t* id_ends, std::size_t& rows);

// Splits the lines of a text of fields separated by runs of spaces and tabs (a PLINK .fam or
// .bim) into n_fields columns: column c's fields one after another in columns[c], each followed
// by '\n'. same_as[c] is the first column d <= c equal to column c on every row, constant[c]
// whether column c holds one value. Returns an empty string when every line was split (rows
// set), else why the general parser must read the text (the forms as for read_numeric_table).
std::string split_plain_fields(const char* text, std::size_t size, std::size_t n_fields,
                               std::vector<std::string>& columns, std::vector<std::size_t>& same_as,
                               std::vector<bool>& constant, std::size_t& rows);

// Row of each wanted ID among the table's rows (ids / id_ends as above), -1 when absent; sets
// matched[r] = 1 for each table row that a wanted ID found. Returns false (and stops) when the
// table holds an ID twice.
bool match_ids(const std::string& ids, const std::int64_t* id_ends, std::size_t rows,
               const std::vector<std::string_view>& wanted, std::int64_t* row_of_wanted,
               std::uint8_t* matched);

}  // namespace formats
