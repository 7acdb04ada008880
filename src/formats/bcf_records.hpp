// Records of a BCF 2 file (once inflated) read straight to ALT dosages, by the rules of
// vcf_text.hpp: from the sample data only the GT and DS vectors are looked at.
//
// A record is l_shared and l_indiv (uint32 each), then the shared part (CHROM as a contig number,
// 0-based POS, the reference length, QUAL, the INFO and allele counts, the sample and FORMAT
// counts, ID and alleles as typed strings, FILTER and INFO) and the per-sample part: for each
// FORMAT field its key (a typed integer naming an entry of the header's string dictionary), a
// type byte (type in the low 4 bits, values per sample in the high 4, 15 meaning a typed count
// follows) and the values of every sample in turn. GT values are (allele + 1) << 1 | phased,
// 0 for a missing allele; a shorter call ends with the type's end-of-vector value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vcf_text.hpp"

namespace formats {

// The shared part's variant fields of one record: the contig number, the 1-based position, and
// [begin, end) offsets (from the start of the record) of ID and of each allele.
struct BcfSite {
    std::int32_t contig = 0;
    std::int64_t position = 0;
    std::pair<std::size_t, std::size_t> id;
    std::vector<std::pair<std::size_t, std::size_t>> alleles;
};

// Size of the record starting at data[0 .. size-1] (8 + l_shared + l_indiv), 0 when the data
// holds less than its two lengths, or SIZE_MAX when they cannot be right.
std::size_t bcf_record_size(const std::uint8_t* data, std::size_t size);

// Reads the variant fields of a whole record of `size` bytes. Returns an empty string on success,
// else what is wrong.
std::string bcf_site(const std::uint8_t* record, std::size_t size, BcfSite& site);

// What a dosage read asks for, as VcfDosageRequest, with the dictionary numbers of GT and DS
// (-1 when the header does not declare them).
struct BcfDosageRequest {
    std::size_t n_samples = 0;
    const std::int64_t* subset = nullptr;
    std::size_t n_subset = 0;
    bool want_ds = true;
    std::int64_t gt_key = -1;
    std::int64_t ds_key = -1;
};

// Dosages of one whole record into out[0 .. n_out-1].
std::string bcf_dosage_record(const std::uint8_t* record, std::size_t size,
                              const BcfDosageRequest& request, double* out, std::int64_t& from_gt);

// Reads the whole records of data[cursor.consumed .. size-1] as vcf_dosage_lines reads lines
// (a record cut off by the end is an error when `final`); cursor.lines counts records.
std::string bcf_dosage_records(const std::uint8_t* data, std::size_t size, bool final,
                               const std::int64_t* skip, std::size_t n_rows,
                               const BcfDosageRequest& request, double* out, VcfLineCursor& cursor);

}  // namespace formats
