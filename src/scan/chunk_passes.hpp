// Per-variant passes of a logistic chunk that decide how a row is answered: the minor-allele
// carriers among cases and controls (the score screen sends a variant with few of them to the
// full test) and the columns whose values separate the outcome (no maximum-likelihood estimate).
// Each reads a chunk once per column, in whichever order its memory is laid out.
#pragma once

#include <Eigen/Core>
#include <cstdint>

namespace chunk_passes {

using Index = Eigen::Index;

// A read-only n x m matrix of doubles; element (i, j) at data[i * row_stride + j * col_stride]
// (strides in elements).
struct Matrix {
    const double* data;
    Index n;
    Index m;
    Index row_stride;
    Index col_stride;
};

// Per column j of g (NaN missing): the non-missing rows whose value lies at least 0.5 from the
// major homozygote's (0 when the column's mean over those rows is at most 1, else 2), counted
// among the rows where y == 1 into cases[j] and among the others into controls[j].
void minor_carriers(const Matrix& g, const double* y, std::int64_t* cases, std::int64_t* controls);

// Per block b of block_size columns (columns b * block_size ...), over the rows where none of the
// block's columns is NaN: out[b] = 1 when one of its columns separates the outcome (y == 1 for a
// case), else 0. A column separates when its rows above its smallest value, or those below its
// largest, are at least one and all cases or all controls; without a constant column in the
// design (has_constant false) only a side whose edge value is 0 counts. g.m must be a multiple
// of block_size (block_size >= 1).
void separated_blocks(const Matrix& g, const double* y, Index block_size, bool has_constant,
                      std::uint8_t* out);

}  // namespace chunk_passes
