#include "bgen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "little_endian.hpp"

namespace formats {

namespace {

// Up to 8 bytes from data[pos ..] as a little-endian word; bytes past the end read as zero.
std::uint64_t load_word(const std::uint8_t* data, std::size_t size, std::size_t pos) {
    std::uint64_t word = 0;
    const std::size_t n = pos < size ? std::min<std::size_t>(8, size - pos) : 0;
    for (std::size_t k = 0; k < n; ++k) {
        word |= static_cast<std::uint64_t>(data[pos + k]) << (8 * k);
    }
    return word;
}

// The B-bit values of a probability area, read in order.
class BitReader {
   public:
    BitReader(const std::uint8_t* data, std::size_t size, unsigned bits)
        : data_(data), size_(size), bits_(bits), mask_((std::uint64_t{1} << bits) - 1) {}

    std::uint64_t next() {
        const std::uint64_t word = load_word(data_, size_, static_cast<std::size_t>(bit_ >> 3));
        const std::uint64_t value = (word >> (bit_ & 7)) & mask_;
        bit_ += bits_;
        return value;
    }

   private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::uint64_t bit_ = 0;
    unsigned bits_;
    std::uint64_t mask_;
};

// Dosage of one sample from its stored values v[0..z-1] (z = ploidy, 1 or 2).
inline double sample_dosage(bool phased, unsigned ploidy, std::uint64_t v0, std::uint64_t v1,
                            double scale) {
    if (ploidy == 1) {
        return 2.0 * static_cast<double>(v0) / scale;
    }
    if (phased) {
        return static_cast<double>(v0 + v1) / scale;
    }
    return static_cast<double>(2 * v0 + v1) / scale;
}

// Diploid samples of 8 or 16 bits: each sample's values at a fixed place. The loops have no
// branches on the data (missing samples and probabilities adding up to more than 1 are noted and
// told after them) so that the compiler can vectorize them; the dosage is sample_dosage's
// quotient, computed in the same way.
template <typename Unit>
inline void stored_pair(const std::uint8_t* values, std::size_t i, std::int32_t& v0,
                        std::int32_t& v1) {
    if constexpr (sizeof(Unit) == 1) {
        v0 = values[2 * i];
        v1 = values[2 * i + 1];
    } else {  // stored little-endian whatever the machine
        v0 = load_u16(values + 4 * i);
        v1 = load_u16(values + 4 * i + 2);
    }
}

template <typename Unit>
std::string fixed_diploid(const std::uint8_t* status, const std::uint8_t* values, bool phased,
                          std::uint32_t n_samples, const std::int64_t* sample_index,
                          std::size_t n_out, double* out) {
    constexpr std::int32_t scale_units = std::numeric_limits<Unit>::max();
    constexpr double scale = static_cast<double>(scale_units);
    const std::int32_t weight = phased ? 1 : 2;  // of the first value: see sample_dosage
    const std::int32_t limit = phased ? 2 * scale_units : scale_units;  // of v0 + v1
    std::int32_t too_large = 0;
    // One sample's dosage; the flag collects a sum above 1 without a branch.
    const auto dosage_of = [&](std::size_t i) {
        std::int32_t v0;
        std::int32_t v1;
        stored_pair<Unit>(values, i, v0, v1);
        const bool missing = (status[i] & 0x80) != 0;
        too_large |=
            static_cast<std::int32_t>(!missing) & static_cast<std::int32_t>(v0 + v1 > limit);
        const double dosage = static_cast<double>(weight * v0 + v1) / scale;
        return missing ? kMissing : dosage;
    };
    if (sample_index == nullptr) {
        if (n_out != n_samples) {
            return "the output does not have one place per sample";
        }
        for (std::size_t i = 0; i < n_out; ++i) {
            out[i] = dosage_of(i);
        }
    } else {
        for (std::size_t k = 0; k < n_out; ++k) {
            const auto i = static_cast<std::uint64_t>(sample_index[k]);
            if (i >= n_samples) {
                return "a sample position lies outside the block";
            }
            out[k] = dosage_of(static_cast<std::size_t>(i));
        }
    }
    if (too_large != 0) {
        return "the genotype probabilities of a sample add up to more than 1";
    }
    return {};
}

}  // namespace

std::string bgen_dosages(const std::uint8_t* block, std::size_t size, std::uint32_t n_samples,
                         const std::int64_t* sample_index, std::size_t n_out, double* out) {
    if (size < 8) {
        return "the genotype block is shorter than its header";
    }
    const std::uint32_t n = load_u32(block);
    if (n != n_samples) {
        return "the genotype block holds " + std::to_string(n) + " samples, not " +
               std::to_string(n_samples);
    }
    const std::uint16_t n_alleles = load_u16(block + 4);
    if (n_alleles != 2) {
        return "the genotype block has " + std::to_string(n_alleles) +
               " alleles where 2 were announced";
    }
    const unsigned min_ploidy = block[6];
    const unsigned max_ploidy = block[7];
    // Header, one status byte per sample, the phased flag and the bit depth.
    if (size - 8 < static_cast<std::size_t>(n) + 2) {
        return "the genotype block is shorter than its sample list";
    }
    const std::uint8_t* status = block + 8;
    const unsigned phased_flag = block[8 + static_cast<std::size_t>(n)];
    const unsigned bits = block[9 + static_cast<std::size_t>(n)];
    if (phased_flag > 1) {
        return "the genotype block's phased flag is " + std::to_string(phased_flag);
    }
    if (bits < 1 || bits > 32) {
        return "the genotype block stores " + std::to_string(bits) +
               " bits per probability (1 to 32 are possible)";
    }
    const bool phased = phased_flag == 1;
    const std::uint8_t* values = block + 10 + static_cast<std::size_t>(n);
    const std::size_t values_size = size - 10 - static_cast<std::size_t>(n);

    // Each sample of ploidy z stores z values (K = 2: z - 1 + 1 genotypes unphased, z haplotypes
    // of one value phased).
    std::uint64_t n_values = 0;
    bool all_diploid = true;
    bool checked = false;
    if (min_ploidy == 2 && max_ploidy == 2) {  // the common case, checked in one pass
        unsigned other = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            other |= (status[i] & 0x3Fu) ^ 2u;
        }
        checked = other == 0;
        n_values = checked ? 2 * static_cast<std::uint64_t>(n) : 0;
    }
    for (std::uint32_t i = 0; !checked && i < n; ++i) {
        const unsigned ploidy = status[i] & 0x3F;
        if (ploidy > 2) {
            return "a sample has ploidy " + std::to_string(ploidy) + "; ploidy 1 and 2 are read";
        }
        if (ploidy < min_ploidy || ploidy > max_ploidy) {
            return "a sample's ploidy lies outside the block's stated range";
        }
        all_diploid = all_diploid && ploidy == 2;
        n_values += ploidy;
    }
    const std::uint64_t needed = (n_values * bits + 7) / 8;
    if (needed > values_size) {
        return "the genotype block is shorter than its probabilities";
    }

    if (all_diploid && bits == 8) {
        return fixed_diploid<std::uint8_t>(status, values, phased, n, sample_index, n_out, out);
    }
    if (all_diploid && bits == 16) {
        return fixed_diploid<std::uint16_t>(status, values, phased, n, sample_index, n_out, out);
    }

    // Any bit depth and ploidy: every sample in file order, then the ones asked for.
    const std::uint64_t scale_units = (std::uint64_t{1} << bits) - 1;
    const double scale = static_cast<double>(scale_units);
    std::vector<double> all;
    double* target = out;
    if (sample_index != nullptr) {
        all.resize(n);
        target = all.data();
    } else if (n_out != n) {
        return "the output does not have one place per sample";
    }
    BitReader reader(values, values_size, bits);
    for (std::uint32_t i = 0; i < n; ++i) {
        const unsigned ploidy = status[i] & 0x3F;
        if (ploidy == 0) {
            target[i] = kMissing;
            continue;
        }
        const std::uint64_t v0 = reader.next();
        const std::uint64_t v1 = ploidy == 2 ? reader.next() : 0;
        if (status[i] & 0x80) {
            target[i] = kMissing;
            continue;
        }
        if (!phased && v0 + v1 > scale_units) {
            return "the genotype probabilities of a sample add up to more than 1";
        }
        target[i] = sample_dosage(phased, ploidy, v0, v1, scale);
    }
    if (sample_index != nullptr) {
        for (std::size_t k = 0; k < n_out; ++k) {
            const std::int64_t i = sample_index[k];
            if (i < 0 || static_cast<std::uint64_t>(i) >= n) {
                return "a sample position lies outside the block";
            }
            out[k] = all[static_cast<std::size_t>(i)];
        }
    }
    return {};
}

}  // namespace formats
