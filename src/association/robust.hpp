// Least-squares tests with heteroskedasticity-consistent standard errors (HC3, MacKinnon & White
// 1985), for the blocks of a genotype chunk. Used by locusscan's private module.
//
// Per block the design is the block's columns, then the covariates, on the rows with no NaN in the
// block. The coefficients are the ordinary least-squares ones; their covariance is the sandwich
// (X^T X)^-1 X^T diag(e_i^2 / (1 - h_i)^2) X (X^T X)^-1, with e the residuals and h the diagonal
// of the hat matrix. The block's part of it is computed after the covariates are projected out
// (Frisch-Waugh-Lovell): the block coefficients' rows of (X^T X)^-1 X^T are those of the
// residualised block columns, and h is the covariates' leverage plus that of the residualised
// block.
#pragma once

#include <Eigen/Dense>
#include <vector>

#include "array_views.hpp"

namespace robust {

using array_views::ConstMatrix;
using array_views::ConstVector;
using array_views::Index;
using array_views::ResultRows;

// One test per block of test_size genotype columns (block b: columns b * test_size ...
// b * test_size + test_size - 1). Row b of res (m / test_size rows, 2 test_size + 2 columns)
// receives the block coefficients and their HC3 standard errors (interleaved), the number of kept
// rows and the Wald chi-square b_T^T V_TT^-1 b_T of the positions in tested_cols (V the HC3
// covariance). Blocks with no more kept rows than coefficients, a non-finite value at the kept
// rows, or a block column that is (to working precision) a combination of the covariates and the
// other block columns get NaN beside their row count. The covariates and the phenotype must be
// finite (rows are not screened for them).
void linear_hc3(const ConstMatrix& genotypes, const ConstMatrix& covariates,
                const ConstVector& phenotype, int test_size, const std::vector<int>& tested_cols,
                ResultRows res);

}  // namespace robust
