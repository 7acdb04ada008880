// Dosages from the genotype probability blocks of BGEN files (layout 2, the form of BGEN 1.2 and
// 1.3), straight from the packed probabilities: no per-sample probability arrays.
//
// A block, once decompressed, holds: the sample count N (uint32), the allele count K (uint16),
// the least and largest ploidy (uint8 each), one byte per sample (bit 7: missing, bits 0-5:
// ploidy), the phased flag (uint8), the bits per probability B (uint8, 1-32) and then the
// probabilities, B bits each, packed from the least significant bit of each byte up. Only
// biallelic variants (K = 2) of ploidy 1 and 2 are decoded here.
//
// Dosage counted: copies of the first allele. Unphased, a sample of ploidy Z stores the
// probabilities of carrying Z, Z-1, ... , 1 copies of it (the last, zero copies, is implied);
// phased, it stores per haplotype the probability that the haplotype carries it. A haploid
// sample's expected count (0..1) is doubled onto the diploid scale (0..2), as PLINK 2 does, so
// that a chromosome X male counts 0 or 2 copies in every format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace formats {

// Decodes one decompressed probability block of n_samples samples. Writes the dosage of sample
// sample_index[k] (file positions; all samples in file order when sample_index is null) to
// out[k], NaN when the sample is missing. Returns an empty string on success, else a sentence
// saying what is wrong with the block (nothing is read outside block[0 .. size-1], and out is
// left partly written).
std::string bgen_dosages(const std::uint8_t* block, std::size_t size, std::uint32_t n_samples,
                         const std::int64_t* sample_index, std::size_t n_out, double* out);

}  // namespace formats
