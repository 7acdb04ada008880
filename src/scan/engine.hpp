// The scan engine of locusscan's private module: least-squares F tests of a chunk of variants for
// a group of quantitative traits that share their samples and covariate design.
//
// What depends only on the group (the traits residualised on the covariates, their products with
// the covariates, the covariates' Gram matrix) is prepared once per group and read here for every
// chunk. A block of variants pays for its products with the covariates and the traits (the panel
// products: the shared columns read once per block, missing calls read as 0); each variant's
// missing calls are then taken out of the group's sums by a downdate over the missing samples, so
// each test runs on the variant's exact sample set.
//
// Every number of a (variant, trait) pair comes from the same operations whatever the chunk, the
// block, the other variants and the other traits (a panel product depends only on its two
// columns): a trait scanned with a thousand others gets the bits it gets alone, and a variant
// decoded here from PLINK 1 2-bit codes gets the bits of the same dosages passed as float64.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <string>
#include <vector>

#include "array_views.hpp"
#include "panel.hpp"

namespace scan_engine {

using array_views::ConstMatrix;
using array_views::ConstVector;
using array_views::Index;

// A group's prepared state, as views of the caller's arrays.
struct LinearGroup {
    Index n = 0;                     // samples
    Index p = 0;                     // covariate columns
    Index n_traits = 0;              // traits
    const double* design = nullptr;  // covariates, n x p (column-major)
    const double* ctc = nullptr;     // C^T C, p x p (full, symmetric)
    const double* traits = nullptr;  // residualised traits, n x n_traits (column-major)
    const double* cty = nullptr;     // C^T yt, n_traits x p (row-major)
    const double* yty = nullptr;     // yt^T yt, n_traits entries
};

// Prepares a group: the traits (columns of y, n x T) residualised on the covariates as
// traits::residualise does, and the sums over all samples. A trait whose values lie far from zero
// against its residualised spread (a phenotype of 1e8 + noise) gets a NaN yty: its tests are left
// to the exact path.
struct PreparedGroup {
    std::vector<double> design, ctc, traits, cty, yty;
};
PreparedGroup prepare_group(const ConstMatrix& covariates, const ConstMatrix& y);

// Variants tested together: one block of the panel products.
Index batch_variants(Index n);

// The dosages of one variant stored as PLINK 1 2-bit codes (sample s in bits 2 (s % 4) of byte
// s / 4) into out: row i is sample sample_map[i] (n rows) and code c reads as dosage[c] (NaN:
// missing). Every sample_map entry must lie inside the variant's bytes (checked by the caller).
void decode_codes(const std::uint8_t* codes, const std::int64_t* sample_map, Index n,
                  const double dosage[4], double* out);

// The sums of summaries::variant_sums of one column (n rows, NaN missing) into out[0 .. 6]: the
// missing count, the sum, the largest and smallest non-missing value, and the sums of the three
// rows of weights over the missing rows. The same numbers as variant_sums when the dosages are
// whole numbers (the sums are then exact in any order).
void column_sums(const double* column, Index n, const double* const weights[3], double* out);

// column_sums of variant `variant` of source from what a block of panel products noted of it
// (its calls of each code and its missing rows): the same numbers, without a second pass over
// the calls while the code dosages are whole numbers (else the calls are decoded into buffer).
void code_sums(const CodeVariants& source, Index variant, const PanelVariant& noted, Index n,
               const double* const weights[3], std::vector<double>& buffer, double* out);

// The tests of blocks of variants against one group.
class LinearScan {
   public:
    explicit LinearScan(const LinearGroup& group);

    Index batch() const { return panel_.block(); }

    // Tests the count (<= batch()) variants first ... first + count - 1 of source, of a chunk
    // of m_total (columns: source.columns[0 .. count - 1] are those variants). For pair (t, j),
    // row t * m_total + first + j of res (T * m_total x 4, row-major) receives beta, its
    // standard error, the kept row count and F, and answered[t * m_total + first + j] is 1; or
    // answered is 0 when the pair needs the exact test (too few rows, non-finite values, an
    // ill-conditioned design, missing rows that hold most of a sum, or an rss the sums cannot
    // give accurately).
    void run(const CodeVariants& source, Index first, Index count, Index m_total, double* res,
             std::uint8_t* answered);
    void run(const ColumnVariants& source, Index first, Index count, Index m_total, double* res,
             std::uint8_t* answered);

    // What the last run noted of its variant j.
    const PanelVariant& variant(Index j) const { return panel_.variant(j); }

   private:
    void tests(Index count, Index first, Index m_total, double* res, std::uint8_t* answered);

    LinearGroup group_;
    std::vector<const double*> others_;
    PanelProducts panel_;
};

}  // namespace scan_engine
