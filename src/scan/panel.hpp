// Products of a block of variants with a few shared columns (the covariates, the traits), row
// chunk by row chunk.
//
// A variant's dosages are decoded (from PLINK 1 2-bit codes) or copied (from float64 columns),
// a chunk of rows at a time, into a small panel that stays in cache, its missing calls read as 0
// and noted; the panel is then multiplied with the same rows of the shared columns. Every shared
// column is read from memory once per block rather than once per variant, so the cost per variant
// is the panel's arithmetic, not the design's traffic.
//
// A product of a variant with a shared column is summed in four lanes (row r in lane r % 4, the
// rows in order), the lanes added in pairs at the end and the last n % 4 rows after them: its bits
// depend only on the two columns, never on the block, the variant's place in it or the chunking.
#pragma once

#include <cstdint>
#include <vector>

#include "array_views.hpp"

namespace scan_engine {

using array_views::Index;

// Variants stored as PLINK 1 2-bit codes: variant v's codes start at codes + v * width; row i of
// the panel is sample sample_map[i] (bits 2 (s % 4) of byte s / 4) and code c reads as dosage[c]
// (NaN: missing). Every sample_map entry must lie inside a variant's bytes (checked by the caller).
struct CodeVariants {
    const std::uint8_t* codes = nullptr;
    Index width = 0;
    const std::int64_t* sample_map = nullptr;
    double dosage[4] = {0.0, 0.0, 0.0, 0.0};
};

// Variants as float64 columns (NaN missing): row i of variant j at columns[j][i * stride].
struct ColumnVariants {
    const double* const* columns = nullptr;
    Index stride = 1;
};

// What a block gives per variant.
struct PanelVariant {
    std::vector<Index> missing;  // rows of the missing calls, ascending
    bool infinity = false;       // a call is infinite
    double square = 0.0;         // sum of x^2 (weighted: x w x), missing calls read as 0
    double residual = 0.0;       // weighted only: sum of x r
    double counts[4] = {0.0, 0.0, 0.0, 0.0};  // codes only: the calls of each code
    // Over the missing rows, in order: the shared columns' Gram matrix, dropped[c * n_others + r]
    // = sum of o_r (w) o_c for r >= c (unweighted: without w), and, weighted, the sums of o_c r
    // in dropped_residual[c]: what the missing rows hold of sums over all rows.
    std::vector<double> dropped, dropped_residual;
};

// The products of blocks of up to block() variants with n_others shared columns (n rows each).
// With weights (n entries) the products are sums of (x w) times the shared column, the square
// is sum of (x w) x, and residual the sum of x r with the n residuals r; without, plain sums.
// A variant's missing rows are added to its dropped sums while their chunk is in cache.
class PanelProducts {
   public:
    PanelProducts(Index n, const double* const* others, Index n_others, const double* weights,
                  const double* residuals, Index block);

    Index block() const { return block_; }

    // The products of variants first ... first + count - 1 (count <= block()).
    void run(const CodeVariants& source, Index first, Index count);
    void run(const ColumnVariants& source, Index count);

    // Product of the block's variant j with shared column k.
    double product(Index j, Index k) const {
        return products_[static_cast<std::size_t>(j * n_others_ + k)];
    }
    const double* products(Index j) const {
        return products_.data() + static_cast<std::size_t>(j * n_others_);
    }
    const PanelVariant& variant(Index j) const { return variants_[static_cast<std::size_t>(j)]; }

    // Rows per chunk of the panel.
    static constexpr Index chunk_rows = 256;

   private:
    template <typename Fill>
    void products(Index count, Fill&& fill);
    void code_tables(const CodeVariants& source);
    void fill_codes(const CodeVariants& source, Index first_variant, Index count, Index first,
                    Index last);
    void fill_columns(const ColumnVariants& source, Index count, Index first, Index last);
    // Adds the rows of variant j's missing calls from the index from on to its dropped sums.
    void drop_rows(PanelVariant& v, std::size_t from);

    Index n_;
    Index n_others_;
    Index padded_others_;
    const double* weights_;
    const double* residuals_;
    Index block_;
    Index padded_block_;
    std::vector<const double*> others_;
    std::vector<double> panel_, zero_, lanes_, products_;
    std::vector<PanelVariant> variants_;
    std::vector<std::size_t> marks_;
    // The code tables of the last run: per byte its four rows' dosages (missing read as 0), its
    // calls of each code (16 bits a code) and its missing rows (bit k: row k of the byte).
    std::vector<double> byte_values_;
    std::vector<std::uint64_t> byte_counts_;
    std::vector<std::uint8_t> byte_missing_;
    double code_value_[4] = {0.0, 0.0, 0.0, 0.0};
    bool code_missing_[4] = {false, false, false, false};
};

}  // namespace scan_engine
