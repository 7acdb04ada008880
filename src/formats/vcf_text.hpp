// Records of VCF text read straight to ALT dosages: the first five columns of a record for the
// variant table, and from the sample columns only the FORMAT fields a dosage needs (DS, and GT
// for the samples lacking a DS value or for hard calls).
//
// A dosage follows these rules, per sample:
// - GT: the ALT alleles called, on the diploid scale: a haploid call counts 0 or 2; a diploid call
//   with one allele missing (`./1`) counts the allele that is there; `.` and `./.` are missing.
//   Phased (`|`) and unphased (`/`) calls count alike. Allele indexes above 1 (the record has
//   one ALT) and ploidy above 2 are errors.
// - DS: the value stored as a 32-bit float (the decimal text correctly rounded to double, then
//   to float, as htslib stores it); a haploid sample's DS is doubled. A sample without a DS value
//   (`.`, empty, NaN or the subfield left out) takes its GT dosage, and is counted.
//
// Every read stays inside the text given: a line that does not follow the layout is an error,
// returned as a sentence (the caller names the file and line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace formats {

// The first five columns of a record line (CHROM, POS, ID, REF, ALT) as [begin, end) offsets
// into the line, and POS read as a number.
struct VcfSite {
    std::size_t begin[5] = {};
    std::size_t end[5] = {};
    std::int64_t position = 0;
};

// Splits the record line line[0 .. size-1] (without its newline). Returns an empty string on
// success, else what is wrong.
std::string vcf_site(const char* line, std::size_t size, VcfSite& site);

// What a dosage read asks for: the file's sample count, the samples read (sorted, distinct file
// positions; null for all) and whether DS is read (else GT).
struct VcfDosageRequest {
    std::size_t n_samples = 0;
    const std::int64_t* subset = nullptr;
    std::size_t n_subset = 0;
    bool want_ds = true;
};

// Where a read of several lines stands: bytes of the text used up, rows written, lines skipped
// before the next row, lines passed and values taken from GT.
struct VcfLineCursor {
    std::size_t consumed = 0;
    std::size_t rows = 0;
    std::int64_t skipped = 0;
    std::int64_t lines = 0;
    std::int64_t from_gt = 0;
};

// Dosages of one record line into out[0 .. n_out-1] (n_out: the subset's size, or n_samples).
std::string vcf_dosage_line(const char* line, std::size_t size, const VcfDosageRequest& request,
                            double* out, std::int64_t& from_gt);

// Reads the whole lines of text[cursor.consumed .. size-1] (a last line without newline counts
// only when `final`): before row r, skip[r] lines are passed over; row r's dosages go to
// out[r * n_out ...]. Stops after n_rows rows or at the end of the whole lines. On an error,
// cursor.lines is the failing line (counted from the first line of the text).
std::string vcf_dosage_lines(const char* text, std::size_t size, bool final,
                             const std::int64_t* skip, std::size_t n_rows,
                             const VcfDosageRequest& request, double* out, VcfLineCursor& cursor);

}  // namespace formats
