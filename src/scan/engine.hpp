// The scan engine of locusscan's private module: least-squares F tests of a chunk of variants for
// a group of quantitative traits that share their samples and covariate design.
//
// What depends only on the group (the traits residualised on the covariates, their products with
// the covariates, the covariates' Gram matrix) is prepared once per group and read here for every
// chunk. A variant pays for its products with the covariates and the traits (one streaming pass of
// the shared cross-product kernel, missing calls read as 0); its missing calls are then taken out
// of the group's sums by a downdate over the missing samples, so each test runs on the variant's
// exact sample set.
//
// Every number of a (variant, trait) pair comes from the same operations whatever the chunk, the
// other variants and the other traits (the cross-product kernel's sums depend only on the two
// columns): a trait scanned with a thousand others gets the bits it gets alone, and a variant
// decoded here from PLINK 1 2-bit codes gets the bits of the same dosages passed as float64.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <string>
#include <vector>

#include "array_views.hpp"
#include "cross_products.hpp"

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

// Variants tested together: as many as fit in about 2 MB of float64 columns, at most 32.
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

// The tests of batches of variants against one group, with the work space they share.
class LinearScan {
   public:
    LinearScan(const LinearGroup& group, Index batch);

    Index batch() const { return batch_; }

    // A buffer of n doubles for the batch's variant k (k < batch()).
    double* column(Index k) { return columns_.data() + k * group_.n; }

    // Tests the count (<= batch()) variants columns[0 .. count - 1] (n doubles each, NaN
    // missing), the variants first ... first + count - 1 of a chunk of m_total. For pair (t, j),
    // row t * m_total + first + j of res (T * m_total x 4, row-major) receives beta, its standard
    // error, the kept row count and F, and answered[t * m_total + first + j] is 1; or answered is
    // 0 when the pair needs the exact test (too few rows, non-finite values, an ill-conditioned
    // design, missing rows that hold most of a sum, or an rss the sums cannot give accurately).
    void run(const double* const* columns, Index count, Index first, Index m_total, double* res,
             std::uint8_t* answered);

   private:
    LinearGroup group_;
    Index batch_;
    std::vector<double> columns_, zero_, products_, squares_, scratch_;
    std::vector<const double*> others_;
    std::vector<Index> missing_rows_;
    std::vector<locusfit_internal::MissingRows> missing_;
    std::vector<double> dropped_design_, dropped_trait_;
};

}  // namespace scan_engine
