/*
 * Decodes BCF records held in memory. bcf_record_size reads a record's two length words to find
 * where it ends. bcf_site takes the contig, 1-based position and the byte ranges of ID and alleles
 * from the shared part. bcf_dosage_record turns each sample's GT or DS FORMAT values into a
 * dosage. bcf_dosage_records walks back-to-back records, skipping and filling rows, and keeps its
 * place in a VcfLineCursor so a buffer may end inside a record until `final`. Variable-length
 * fields are walked with Cursor, which checks each read against the end before advancing, and each
 * problem comes back as a non-empty string.
 */
#include "bcf_records.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "little_endian.hpp"

namespace formats {

namespace {

// Bytes of one value of a BCF type (0: the type holds no values or is unknown).
std::size_t type_size(unsigned type) {
    // In BCF, types 1, 2 and 3 are 8-, 16- and 32-bit integers, 5 is a 32-bit float and 7 is a
    // character. Every other type gives 0, so skip refuses a nonzero count of it.
    switch (type) {
        case 1:
        case 7:
            return 1;
        case 2:
            return 2;
        case 3:
        case 5:
            return 4;
        default:
            return 0;
    }
}

// Reads along [p, end): a typed descriptor and integers, with every read checked.
struct Cursor {
    // p advances with every read; end is one past the last byte this cursor may read.
    const std::uint8_t* p;
    const std::uint8_t* end;

    bool byte(unsigned& out) {
        if (p >= end) {
            return false;
        }
        out = *p++;
        return true;
    }

    // An integer of BCF type `type` (1, 2 or 3).
    bool integer(unsigned type, std::int64_t& out) {
        const std::size_t size = type_size(type);
        // Float (5) and character (7) types have a size but are refused as integers. Multi-byte
        // values are little-endian and sign-extended, so bytes 0xFE 0xFF give -2.
        if (type == 5 || type == 7 || size == 0 || static_cast<std::size_t>(end - p) < size) {
            return false;
        }
        if (size == 1) {
            out = static_cast<std::int8_t>(p[0]);
        } else if (size == 2) {
            out = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
        } else {
            out = load_i32(p);
        }
        p += size;
        return true;
    }

    // A type byte and its count (the count may follow as a typed integer).
    bool descriptor(unsigned& type, std::size_t& count) {
        unsigned byte_value = 0;
        if (!byte(byte_value)) {
            return false;
        }
        // The low nibble is the type and the high nibble the count. A count of 15 means the real
        // count follows as a typed integer whose own count must be 1. For example, 0xF7 0x11 0x14
        // is 20 characters.
        type = byte_value & 0x0F;
        count = byte_value >> 4;
        if (count == 15) {
            unsigned count_type = 0;
            std::int64_t value = 0;
            if (!byte(count_type) || (count_type >> 4) != 1 || !integer(count_type & 0x0F, value) ||
                value < 0) {
                return false;
            }
            count = static_cast<std::size_t>(value);
        }
        return true;
    }

    // Passes over `count` values of `type`; false when they run past the end.
    bool skip(unsigned type, std::size_t count) {
        const std::size_t size = type_size(type);
        // A type of size 0 is accepted only with count 0, such as an empty field.
        if (count != 0 && size == 0) {
            return false;
        }
        // The check divides instead of multiplying, so count * size cannot overflow. With count
        // 10, size 4 and 39 bytes left, 10 > 9 fails.
        if (count > static_cast<std::size_t>(end - p) / (size == 0 ? 1 : size)) {
            return false;
        }
        p += count * size;
        return true;
    }
};

// A GT value of the given size at p: the allele (-1 missing) or -2 for the end of the call.
inline int gt_allele(const std::uint8_t* p, std::size_t size) {
    std::int64_t value;
    std::int64_t end_of_vector;
    std::int64_t missing;
    // The width picks the end-of-vector and missing sentinels; each sits at the bottom of its
    // signed range.
    if (size == 1) {
        value = static_cast<std::int8_t>(p[0]);
        end_of_vector = -127;
        missing = -128;
    } else if (size == 2) {
        value = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
        end_of_vector = -32767;
        missing = -32768;
    } else {
        value = load_i32(p);
        end_of_vector = std::numeric_limits<std::int32_t>::min() + 1;
        missing = std::numeric_limits<std::int32_t>::min();
    }
    if (value == end_of_vector) {
        return -2;
    }
    // A value is (allele + 1) << 1 plus a phase bit, so 0 or 1 gives allele index -1, which means
    // missing.
    if (value == missing || (value >> 1) == 0) {
        return -1;
    }
    // 0x02 gives 0 (REF), and 0x04 or phased 0x05 gives 1. Larger alleles and other negative
    // values become 2, which the caller rejects.
    return value < 0 ? 2 : static_cast<int>(std::min<std::int64_t>((value >> 1) - 1, 2));
}

}  // namespace

// Returns 0 when fewer than 8 bytes are present, so more data is needed. Returns SIZE_MAX when the
// shared length is under its 24 fixed bytes. Otherwise returns 8 plus both lengths: shared 40 and
// indiv 100 give 148.
std::size_t bcf_record_size(const std::uint8_t* data, std::size_t size) {
    if (size < 8) {
        return 0;
    }
    const std::uint64_t shared = load_u32(data);
    const std::uint64_t indiv = load_u32(data + 4);
    if (shared < 24) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(8 + shared + indiv);
}

std::string bcf_site(const std::uint8_t* record, std::size_t size, BcfSite& site) {
    const std::size_t shared = load_u32(record);
    // size is checked to be at least 32 first, so size - 8 cannot wrap.
    if (size < 8 + 24 || shared > size - 8) {
        return "the record is shorter than its fixed fields";
    }
    const std::uint8_t* base = record + 8;
    site.contig = load_i32(base);
    // The stored position is 0-based, so a stored 99 becomes position 100.
    site.position = static_cast<std::int64_t>(load_i32(base + 4)) + 1;
    // n_allele is the 16-bit value at bytes 18–19 of the shared part; the ID and then the alleles
    // follow the 24 fixed bytes.
    const std::size_t n_alleles = base[18] | (base[19] << 8);
    Cursor at{base + 24, base + shared};
    unsigned type = 0;
    std::size_t count = 0;
    // A non-empty ID must be characters; a count of 0 with any type is an empty ID.
    if (!at.descriptor(type, count) || (type != 7 && count != 0)) {
        return "the record's ID is not a string";
    }
    // Offsets are taken from the record's start, including the 8 length bytes, so callers slice
    // the same buffer.
    site.id = {static_cast<std::size_t>(at.p - record), static_cast<std::size_t>(at.p - record)};
    if (!at.skip(7, count)) {
        return "the record's ID runs past its end";
    }
    site.id.second = static_cast<std::size_t>(at.p - record);
    site.alleles.clear();
    for (std::size_t k = 0; k < n_alleles; ++k) {
        if (!at.descriptor(type, count) || (type != 7 && count != 0)) {
            return "an allele of the record is not a string";
        }
        const auto begin = static_cast<std::size_t>(at.p - record);
        if (!at.skip(7, count)) {
            return "an allele of the record runs past its end";
        }
        site.alleles.emplace_back(begin, static_cast<std::size_t>(at.p - record));
    }
    // With no alleles the loop does not run, so the missing REF is reported here.
    if (n_alleles == 0) {
        return "the record has no REF allele";
    }
    return {};
}

std::string bcf_dosage_record(const std::uint8_t* record, std::size_t size,
                              const BcfDosageRequest& request, double* out, std::int64_t& from_gt) {
    const std::size_t shared = load_u32(record);
    const std::size_t indiv = load_u32(record + 4);
    // indiv must fill exactly the rest of the record.
    if (size < 8 + 24 || shared > size - 8 || indiv != size - 8 - shared) {
        return "the record is shorter than its fixed fields";
    }
    const std::uint8_t* base = record + 8;
    // The low 24 bits hold n_sample and the high 8 bits n_fmt.
    const std::uint32_t packed = load_u32(base + 20);
    const std::size_t n_samples = packed & 0xFFFFFF;
    const std::size_t n_formats = packed >> 24;
    if (n_samples != request.n_samples) {
        return "the record has " + std::to_string(n_samples) + " samples, not " +
               std::to_string(request.n_samples);
    }
    // Each FORMAT field is a typed key, then a type descriptor, then count values for each of the
    // n_samples samples.
    Cursor at{base + shared, base + shared + indiv};
    const std::uint8_t* gt = nullptr;
    std::size_t gt_size = 0;
    std::size_t gt_count = 0;
    const std::uint8_t* ds = nullptr;
    std::size_t ds_count = 0;
    for (std::size_t f = 0; f < n_formats; ++f) {
        unsigned key_type = 0;
        std::int64_t key = 0;
        unsigned type = 0;
        std::size_t count = 0;
        if (!at.byte(key_type) || !at.integer(key_type & 0x0F, key) ||
            !at.descriptor(type, count)) {
            return "a FORMAT field's key or type runs past the record's end";
        }
        const std::uint8_t* values = at.p;
        // This guards that count * n_samples does not overflow before skip is called.
        if (count > 0 && n_samples > std::numeric_limits<std::size_t>::max() / count) {
            return "a FORMAT field is too large";
        }
        if (!at.skip(type, count * n_samples)) {
            return "a FORMAT field runs past the record's end";
        }
        // GT is kept only when it is stored as an integer type and is non-empty. A key that
        // appears again replaces the earlier match.
        if (key == request.gt_key && type >= 1 && type <= 3 && count > 0) {
            gt = values;
            gt_size = type_size(type);
            gt_count = count;
        } else if (request.want_ds && key == request.ds_key && count > 0) {
            // DS values are read below as 4-byte floats, so any other type is refused.
            if (type != 5) {
                return "DS is not stored as floating-point numbers";
            }
            ds = values;
            ds_count = count;
        }
    }
    // With a subset, output k reads sample subset[k]; without one, every sample is read in order.
    const std::size_t n_out = request.subset == nullptr ? n_samples : request.n_subset;
    for (std::size_t k = 0; k < n_out; ++k) {
        const std::size_t i =
            request.subset == nullptr ? k : static_cast<std::size_t>(request.subset[k]);
        if (i >= n_samples) {
            return "a sample position lies outside the record";
        }
        double call = kMissing;
        bool haploid = true;
        if (gt != nullptr) {
            const std::uint8_t* p = gt + i * gt_count * gt_size;
            int ploidy = 0;
            int missing = 0;
            int alt = 0;
            // The loop stops at the end-of-vector sentinel, so a haploid call in a field two
            // values wide counts ploidy 1.
            for (std::size_t a = 0; a < gt_count; ++a) {
                const int allele = gt_allele(p + a * gt_size, gt_size);
                if (allele == -2) {
                    break;
                }
                if (allele > 1) {
                    return "a GT call names an allele above 1 but the record has one ALT allele";
                }
                ++ploidy;
                missing += allele < 0;
                alt += allele > 0 ? allele : 0;
            }
            if (ploidy > 2) {
                return "a GT call has more than two alleles (ploidy 1 and 2 are read)";
            }
            haploid = ploidy <= 1;
            // The call needs at least one allele present. Diploid "./1" gives 1, haploid "1" gives
            // 2.0, and a ploidy of 0 stays missing.
            if (missing < ploidy) {
                call = haploid ? 2.0 * alt : static_cast<double>(alt);
            }
        }
        double value = call;
        bool from_call = true;
        // A DS value that is not NaN overrides the call and is doubled for a haploid GT, so DS 0.4
        // with GT "1" gives 0.8. Without GT, the value is not doubled.
        if (ds != nullptr) {
            float number;
            // Only the first DS value of sample i is read.
            std::memcpy(&number, ds + i * ds_count * 4, 4);
            if (!std::isnan(number)) {
                value = gt != nullptr && haploid ? 2.0 * number : static_cast<double>(number);
                from_call = false;
            }
        }
        // from_gt counts outputs that took the GT call because DS was requested but was absent or
        // NaN for the sample.
        if (from_call && request.want_ds && !std::isnan(value)) {
            ++from_gt;
        }
        out[k] = value;
    }
    return {};
}

std::string bcf_dosage_records(const std::uint8_t* data, std::size_t size, bool final,
                               const std::int64_t* skip, std::size_t n_rows,
                               const BcfDosageRequest& request, double* out,
                               VcfLineCursor& cursor) {
    const std::size_t n_out = request.subset == nullptr ? request.n_samples : request.n_subset;
    // Progress lives in cursor, so a later call resumes at the same row, skip count and offset.
    while (cursor.rows < n_rows && cursor.consumed < size) {
        const std::uint8_t* record = data + cursor.consumed;
        const std::size_t left = size - cursor.consumed;
        const std::size_t record_size = bcf_record_size(record, left);
        // Broken length words are an error even when more data may follow.
        if (record_size == std::numeric_limits<std::size_t>::max()) {
            return "the record's length fields cannot be right";
        }
        // A record that is cut short is left for the next call, unless this is the final buffer.
        if (record_size == 0 || record_size > left) {
            if (final) {
                return "the file ends inside a record";
            }
            break;
        }
        // skip[r] counts the records passed over before row r. With skip {2, 0}, the third record
        // becomes row 0 and the fourth becomes row 1.
        if (cursor.skipped < skip[cursor.rows]) {
            ++cursor.skipped;
        } else {
            std::int64_t from_gt = 0;
            std::string problem =
                bcf_dosage_record(record, record_size, request, out + cursor.rows * n_out, from_gt);
            if (!problem.empty()) {
                return problem;
            }
            cursor.from_gt += from_gt;
            ++cursor.rows;
            cursor.skipped = 0;
        }
        // lines counts every record, whether skipped or read.
        ++cursor.lines;
        cursor.consumed += record_size;
    }
    return {};
}

}  // namespace formats
