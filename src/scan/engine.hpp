// The scan engine of locusscan's private module: least-squares F tests of a chunk of variants for
// a group of quantitative traits that share their samples and covariate design.
//
// What depends only on the group (the traits residualised on the covariates, their products with
// the covariates, the covariates' Gram matrix, and the covariates and traits packed row by row) is
// prepared once per group and read here for every chunk. A variant pays for its products with
// those columns over its non-zero calls only; its missing calls are taken out of the group's sums
// by a downdate over the missing samples, so each test runs on the variant's exact sample set.
//
// Every number of a (variant, trait) pair is a sum over the rows in row order with its own
// accumulator, whatever the chunk, the other variants and the other traits: a trait scanned with a
// thousand others gets the bits it gets alone, and a variant decoded here from PLINK 1 2-bit codes
// gets the bits of the same dosages passed as float64 (skipping a zero call adds nothing to a sum
// of finite products).
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <string>
#include <vector>

#include "array_views.hpp"

namespace scan_engine {

using array_views::ConstMatrix;
using array_views::ConstVector;
using array_views::Index;

// Columns per panel of the packed covariates and traits.
constexpr Index panel_width = 8;

// Number of panels holding `columns` columns.
inline Index panel_count(Index columns) { return (columns + panel_width - 1) / panel_width; }

// A group's prepared state, as views of the caller's arrays. Panel k of a packed matrix holds
// row i, lane l at ((k * n) + i) * panel_width + l: column k * panel_width + l, zero beyond the
// last column.
struct LinearGroup {
    Index n = 0;                     // samples
    Index p = 0;                     // covariate columns
    Index n_traits = 0;              // traits
    const double* design = nullptr;  // covariates, panel_count(p) panels
    const double* ctc = nullptr;     // C^T C, p x p (full, symmetric)
    const double* traits = nullptr;  // residualised traits, panel_count(n_traits) panels
    const double* cty = nullptr;     // C^T yt, n_traits x p (row-major)
    const double* yty = nullptr;     // yt^T yt, n_traits entries
};

// Prepares a group: the traits (columns of y, n x T) residualised on the covariates as
// traits::residualise does, packed with the covariates, and the sums over all samples. A trait
// whose values lie far from zero against its residualised spread (a phenotype of 1e8 + noise)
// gets a NaN yty: its tests are left to the exact path.
struct PreparedGroup {
    std::vector<double> design, ctc, traits, cty, yty;
};
PreparedGroup prepare_group(const ConstMatrix& covariates, const ConstMatrix& y);

// A chunk's calls, one compressed column per variant: the rows and values of its non-zero calls,
// its missing rows (ascending), the sum of squares of its calls and whether one is infinite.
struct Calls {
    Index n = 0;
    std::vector<Index> start;          // variant j's calls are start[j] ... start[j + 1] - 1
    std::vector<Index> rows;           // their rows
    std::vector<double> values;        // their values
    std::vector<Index> missing_start;  // variant j's missing rows: missing_start[j] ... [j + 1] - 1
    std::vector<Index> missing;
    std::vector<double> squares;
    std::vector<std::uint8_t> infinity;

    Index n_variants() const { return static_cast<Index>(squares.size()); }
};

// The calls of the columns of g (n x m, NaN for missing).
void calls_from_dosages(const ConstMatrix& g, Calls& calls);

// The calls of m variants stored as PLINK 1 2-bit codes: variant j's codes are the
// bytes_per_variant bytes at codes + j * bytes_per_variant, sample s in bits 2 (s % 4) of byte
// s / 4. Row i of a column is sample sample_map[i] (n rows), and code c reads as dosage[c] (NaN:
// missing). Every sample_map entry must be below 4 * bytes_per_variant (checked by the caller).
void calls_from_codes(const std::uint8_t* codes, Index m, Index bytes_per_variant,
                      const std::int64_t* sample_map, Index n, const double dosage[4],
                      Calls& calls);

// The per-variant sums of summaries::variant_sums (missing count, sum, largest and smallest
// non-missing value, and the sums of the three rows of weights over the missing rows) from the
// calls, into out (m x 7, row-major). Equal to those from float64 dosages when the dosages are
// whole numbers (the sums are then exact in any order).
void call_sums(const Calls& calls, const double* const weights[3], double* out);

// Variants whose calls are gathered at a time: the calls of a batch, not of a whole chunk, are held
// in memory (a few MB at any sample count).
constexpr Index variant_batch = 32;

// The tests of the calls' variants for the group's traits, the variants first ... first + m - 1
// of a chunk of m_total. For pair (t, j), row t * m_total + first + j of res (T * m_total x 4,
// row-major) receives beta, its standard error, the kept row count and F, and
// answered[t * m_total + first + j] is 1; or answered is 0 when the pair needs the exact test (too
// few rows, non-finite values, an ill-conditioned design, missing rows that hold most of a sum, or
// an rss the sums cannot give accurately).
void linear_scan(const LinearGroup& group, const Calls& calls, Index first, Index m_total,
                 double* res, std::uint8_t* answered);

}  // namespace scan_engine
