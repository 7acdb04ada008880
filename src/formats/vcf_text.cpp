#include "vcf_text.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

namespace formats {

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// Position of the first `c` in [p, end), or end.
inline const char* find(const char* p, const char* end, char c) {
    if (p >= end) {
        return end;
    }
    const void* hit = std::memchr(p, c, static_cast<std::size_t>(end - p));
    return hit == nullptr ? end : static_cast<const char*>(hit);
}

// Position of the first `c` in [p, end), or end, by a plain loop (for the short subfields of a
// sample, shorter than a library call's set-up).
inline const char* find_near(const char* p, const char* end, char c) {
    while (p < end && *p != c) {
        ++p;
    }
    return p;
}

// Exact powers of ten up to 1e22 (every one is a double).
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The double nearest to the number written in [p, end): the whole text must be the number.
// Decimals of at most 19 significant digits whose digits fit in 53 bits and whose power of ten
// is at most 22 are one exact division or product of two doubles (so correctly rounded); the
// rest goes to the library's correctly rounded reader.
bool parse_number(const char* p, const char* end, double& value) {
    if (p < end && *p == '+') {
        ++p;
    }
    const char* q = p;
    bool negative = false;
    if (q < end && *q == '-') {
        negative = true;
        ++q;
    }
    std::uint64_t mantissa = 0;
    int digits = 0;
    int seen = 0;
    int exponent = 0;
    bool simple = true;
    for (; q < end && *q >= '0' && *q <= '9'; ++q, ++seen) {
        if (digits < 19) {
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q - '0');
            digits += (mantissa != 0);
        } else {
            simple = false;
        }
    }
    if (q < end && *q == '.') {
        ++q;
        for (; q < end && *q >= '0' && *q <= '9'; ++q, ++seen) {
            if (digits < 19) {
                mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q - '0');
                digits += (mantissa != 0);
                --exponent;
            } else {
                simple = false;
            }
        }
    }
    if (seen == 0) {
        simple = false;  // "nan", "inf" or not a number: the library decides
    }
    if (simple && q < end && (*q == 'e' || *q == 'E')) {
        ++q;
        bool minus = false;
        if (q < end && (*q == '-' || *q == '+')) {
            minus = *q == '-';
            ++q;
        }
        int power = 0;
        int power_digits = 0;
        for (; q < end && *q >= '0' && *q <= '9'; ++q, ++power_digits) {
            if (power < 10000) {
                power = power * 10 + (*q - '0');
            }
        }
        if (power_digits == 0) {
            return false;
        }
        exponent += minus ? -power : power;
    }
    if (simple && q == end && mantissa <= (std::uint64_t{1} << 53) && exponent >= -22 &&
        exponent <= 22) {
        const auto m = static_cast<double>(mantissa);
        value = exponent < 0 ? m / kPow10[-exponent] : m * kPow10[exponent];
        value = negative ? -value : value;
        return true;
    }
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    const std::from_chars_result read = std::from_chars(p, end, value);
    return read.ec == std::errc() && read.ptr == end;
#else
    const std::string text(p, end);
    char* stop = nullptr;
    value = std::strtod(text.c_str(), &stop);
    return !text.empty() && stop == text.c_str() + text.size();
#endif
}

// The double of the float nearest to `value` (htslib keeps FORMAT floats in 32 bits).
inline double as_float(double value) {
    if (std::isnan(value)) {
        return value;
    }
    if (std::fabs(value) > static_cast<double>(FLT_MAX)) {
        return value > 0 ? std::numeric_limits<double>::infinity()
                         : -std::numeric_limits<double>::infinity();
    }
    return static_cast<double>(static_cast<float>(value));
}

// A GT subfield: its dosage on the diploid scale (NaN missing) and whether it is haploid.
struct Call {
    double dosage = kMissing;
    bool haploid = true;
};

// Reads a GT subfield [p, end); an empty one is a missing haploid call, as `.`.
const char* read_call(const char* p, const char* end, Call& call) {
    if (p == end) {
        call = Call{};
        return nullptr;
    }
    int ploidy = 0;
    int missing = 0;
    int alt = 0;
    while (true) {
        if (p < end && *p == '.') {
            ++missing;
            ++p;
        } else if (p < end && *p >= '0' && *p <= '9') {
            int allele = 0;
            for (; p < end && *p >= '0' && *p <= '9'; ++p) {
                allele = allele * 10 + (*p - '0');
                if (allele > 1) {
                    return "a GT call names an allele above 1 but the record has one ALT allele";
                }
            }
            alt += allele;
        } else {
            return "a GT call is not alleles (numbers or '.') separated by '/' or '|'";
        }
        ++ploidy;
        if (p == end) {
            break;
        }
        if (*p != '/' && *p != '|') {
            return "a GT call is not alleles (numbers or '.') separated by '/' or '|'";
        }
        ++p;
    }
    if (ploidy > 2) {
        return "a GT call has more than two alleles (ploidy 1 and 2 are read)";
    }
    call.haploid = ploidy == 1;
    if (missing == ploidy) {
        call.dosage = kMissing;
    } else {
        call.dosage = call.haploid ? 2.0 * alt : static_cast<double>(alt);
    }
    return nullptr;
}

// The common sample column, read in one pass: a diploid call of alleles 0 and 1 first and, when
// `read_ds`, a plain decimal DS next (digits, a point, digits: at most 19 of them). Returns false
// for anything else, which the general reading takes. Sets the dosage, whether it is the call's,
// and where the column ends.
inline bool common_sample(const char* p, const char* end, bool read_ds, double& value,
                          bool& from_call, const char*& column_end) {
    if (end - p < 3) {
        return false;
    }
    const auto a = static_cast<unsigned>(p[0] - '0');
    const auto b = static_cast<unsigned>(p[2] - '0');
    if (a > 1 || b > 1 || (p[1] != '/' && p[1] != '|')) {
        return false;
    }
    const char* q = p + 3;
    if (q < end && *q != '\t' && *q != ':') {
        return false;
    }
    value = static_cast<double>(a + b);
    from_call = true;
    if (!read_ds || q == end || *q == '\t') {
        column_end = find_near(q, end, '\t');
        return true;
    }
    ++q;
    std::uint64_t mantissa = 0;
    int digits = 0;
    int fraction = 0;
    for (; q < end && static_cast<unsigned>(*q - '0') <= 9; ++q, ++digits) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q - '0');
    }
    if (q < end && *q == '.') {
        for (++q; q < end && static_cast<unsigned>(*q - '0') <= 9; ++q, ++digits, ++fraction) {
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q - '0');
        }
    }
    if (digits == 0 || digits > 19 || fraction > 22 || mantissa > (std::uint64_t{1} << 53) ||
        (q < end && *q != '\t' && *q != ':' && *q != ',')) {
        return false;
    }
    value = as_float(static_cast<double>(mantissa) / kPow10[fraction]);
    from_call = false;
    column_end = q < end && *q == '\t' ? q : find_near(q, end, '\t');
    return true;
}

// Skips `count` tab-separated columns from p; returns the start of the next one, or null when the
// line ends first.
const char* skip_columns(const char* p, const char* end, int count) {
    for (int k = 0; k < count; ++k) {
        const char* tab = find(p, end, '\t');
        if (tab == end) {
            return nullptr;
        }
        p = tab + 1;
    }
    return p;
}

}  // namespace

std::string vcf_site(const char* line, std::size_t size, VcfSite& site) {
    const char* const begin = line;
    const char* const end = line + size;
    const char* p = begin;
    for (int k = 0; k < 5; ++k) {
        const char* tab = find(p, end, '\t');
        if (tab == end) {
            return "the line has fewer than the 8 fixed columns and FORMAT";
        }
        site.begin[k] = static_cast<std::size_t>(p - begin);
        site.end[k] = static_cast<std::size_t>(tab - begin);
        if (tab == p) {
            return "column " + std::to_string(k + 1) + " is empty";
        }
        p = tab == end ? end : tab + 1;
    }
    const char* pos = begin + site.begin[1];
    const char* pos_end = begin + site.end[1];
    std::int64_t value = 0;
    for (const char* q = pos; q < pos_end; ++q) {
        if (*q < '0' || *q > '9' || value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
            return "POS is not a whole number within 64 bits";
        }
        value = value * 10 + (*q - '0');
    }
    site.position = value;
    return {};
}

std::string vcf_dosage_line(const char* line, std::size_t size, const VcfDosageRequest& request,
                            double* out, std::int64_t& from_gt) {
    const char* const end = line + size;
    const char* format = skip_columns(line, end, 8);
    if (format == nullptr) {
        return "the line has no FORMAT column";
    }
    const char* format_end = find(format, end, '\t');
    if (format_end == end && request.n_samples > 0) {
        return "the line has no sample columns";
    }
    // Which subfields are GT and DS.
    int gt_at = -1;
    int ds_at = -1;
    int n_keys = 0;
    for (const char* key = format;; ++n_keys) {
        const char* key_end = find(key, format_end, ':');
        const auto length = key_end - key;
        if (length == 2 && key[0] == 'G' && key[1] == 'T') {
            gt_at = n_keys;
        } else if (length == 2 && key[0] == 'D' && key[1] == 'S') {
            ds_at = n_keys;
        }
        if (key_end == format_end) {
            break;
        }
        key = key_end + 1;
    }
    if (!request.want_ds) {
        ds_at = -1;
    }
    const int last_key = gt_at > ds_at ? gt_at : ds_at;
    const std::size_t n_out = request.subset == nullptr ? request.n_samples : request.n_subset;
    // Columns are counted as they are passed: `p` starts column i while `open`.
    const char* p = format_end == end ? end : format_end + 1;
    bool open = format_end != end;
    std::size_t next = 0;  // position in the subset
    std::size_t i = 0;
    const bool common_layout = gt_at == 0 && (ds_at == 1 || ds_at == -1);
    for (; open; ++i) {
        const bool wanted =
            i < request.n_samples &&
            (request.subset == nullptr ||
             (next < n_out && static_cast<std::uint64_t>(request.subset[next]) == i));
        const char* column_end = nullptr;
        double common_value = 0.0;
        bool common_from_call = false;
        if (wanted && common_layout &&
            common_sample(p, end, ds_at == 1, common_value, common_from_call, column_end)) {
            if (common_from_call && request.want_ds) {
                ++from_gt;
            }
            out[request.subset == nullptr ? i : next] = common_value;
            ++next;
        } else if (wanted) {
            column_end = find_near(p, end, '\t');
            // The subfields up to the last one needed.
            Call call;
            const char* ds = nullptr;
            const char* ds_end = nullptr;
            const char* field = p;
            for (int k = 0; k <= last_key; ++k) {
                const char* field_end = find_near(field, column_end, ':');
                if (k == gt_at) {
                    const char* problem = read_call(field, field_end, call);
                    if (problem != nullptr) {
                        return problem;
                    }
                } else if (k == ds_at) {
                    ds = field;
                    ds_end = find_near(field, field_end, ',');
                }
                if (field_end == column_end) {
                    break;
                }
                field = field_end + 1;
            }
            double value = call.dosage;
            bool from_call = true;
            if (ds != nullptr && !(ds_end == ds || (ds_end - ds == 1 && *ds == '.'))) {
                double number = 0.0;
                if (!parse_number(ds, ds_end, number)) {
                    return "a DS value is not a number";
                }
                number = as_float(number);
                if (!std::isnan(number)) {
                    value = gt_at >= 0 && call.haploid ? 2.0 * number : number;
                    from_call = false;
                }
            }
            if (from_call && request.want_ds && !std::isnan(value)) {
                ++from_gt;
            }
            out[request.subset == nullptr ? i : next] = value;
            ++next;
        } else {
            column_end = find_near(p, end, '\t');
        }
        open = column_end != end;
        p = open ? column_end + 1 : end;
    }
    if (i != request.n_samples) {
        return "the line has " + std::to_string(i) + " sample columns, not " +
               std::to_string(request.n_samples);
    }
    if (next != n_out) {
        return "a sample position lies outside the line";
    }
    return {};
}

std::string vcf_dosage_lines(const char* text, std::size_t size, bool final,
                             const std::int64_t* skip, std::size_t n_rows,
                             const VcfDosageRequest& request, double* out, VcfLineCursor& cursor) {
    const std::size_t n_out = request.subset == nullptr ? request.n_samples : request.n_subset;
    const char* const end = text + size;
    while (cursor.rows < n_rows && cursor.consumed < size) {
        const char* line = text + cursor.consumed;
        const char* newline = find(line, end, '\n');
        if (newline == end && !final) {
            break;
        }
        const char* line_end = newline;
        if (line_end > line && line_end[-1] == '\r') {
            --line_end;
        }
        if (cursor.skipped < skip[cursor.rows]) {
            ++cursor.skipped;
        } else {
            std::int64_t from_gt = 0;
            std::string problem = vcf_dosage_line(line, static_cast<std::size_t>(line_end - line),
                                                  request, out + cursor.rows * n_out, from_gt);
            if (!problem.empty()) {
                return problem;
            }
            cursor.from_gt += from_gt;
            ++cursor.rows;
            cursor.skipped = 0;
        }
        ++cursor.lines;
        cursor.consumed = newline == end ? size : static_cast<std::size_t>(newline - text) + 1;
    }
    return {};
}

}  // namespace formats
