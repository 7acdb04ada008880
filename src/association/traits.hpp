// Many quantitative traits against one genotype chunk: the least-squares F test of each variant
// for each trait, with the work that depends on the genotypes and covariates alone (the kept rows,
// the Gram matrix and its factor) done once per variant for every trait sharing the samples. Used
// by locusscan's private module.
//
// Every number of a (variant, trait) pair is computed by the same sequence of operations whatever
// other traits share the call: sums run over the rows in order, one accumulator per pair, so that
// a trait scanned with a thousand others gets the bits it gets alone.
#pragma once

#include <Eigen/Dense>
#include <cstdint>

#include "array_views.hpp"

namespace traits {

using array_views::ConstMatrix;
using array_views::ConstVector;
using array_views::Index;

// Traits per panel of the packed residualised traits.
constexpr Index panel_width = 8;

// A trait residualised on the covariates: yt = y - C alpha (alpha from the normal equations),
// with C^T yt and yt^T yt. Any alpha gives the same tests (C is in every design); it only removes
// the part of y the covariates explain, so that sums over yt hold no large means.
void residualise(const ConstMatrix& covariates, const ConstVector& y, double* yt, double* cty,
                 double* yty);

// Tests of the m variants of g (n x m, NaN for missing) for T traits. panels holds the
// residualised traits packed by panel_width (panel k, row i, lane l at
// ((k * n) + i) * panel_width + l: trait k * panel_width + l, zero beyond T); cty is T x p
// (row-major), yty has T entries. For pair (t, j), row t * m + j of res (T * m x 4, row-major)
// receives beta, its standard error, the kept row count and F, and answered[t * m + j] is 1, or
// answered is 0 when the pair needs the exact test (too few rows, non-finite values, an
// ill-conditioned design, or an rss the sums cannot give accurately).
void linear_traits(const ConstMatrix& g, const ConstMatrix& covariates, const double* panels,
                   Index n_traits, const double* cty, const double* yty, double* res,
                   std::uint8_t* answered);

}  // namespace traits
