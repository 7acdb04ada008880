// Firth-penalized logistic regression (Firth 1993) and the penalized likelihood-ratio test of
// Heinze & Schemper (2002), for the blocks of a genotype chunk that the ordinary likelihood-ratio
// test cannot answer (separated or nearly separated data). Used by locusscan's private module.
//
// The penalized log-likelihood is l(beta) + 1/2 log det I(beta), I = X^T W X the Fisher information
// of the full design X (block columns, then covariates), W = diag(pi (1 - pi)). The free fit
// maximises it over all coefficients, the null fit with the tested block positions fixed at 0 (the
// penalty still taken from the full design's information). The gradient of the penalized
// log-likelihood is the modified score U*_j = sum_i (y_i - pi_i + h_i (1/2 - pi_i)) x_ij (h the
// diagonal of the hat matrix W^1/2 X I^-1 X^T W^1/2). Each fit takes Fisher-scoring steps
// delta = I_FF^-1 U*_F on its free coefficients F while they converge fast, and Newton's steps with
// the exact Hessian (the curvature of the penalty included) near the maximum otherwise; a step is
// halved until the penalized log-likelihood rises by more than rounding. A fit stops when its step
// is below tol and the distance it leaves to the maximum far below, or when the gain it promises
// is below the rounding of the penalized log-likelihood.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "array_views.hpp"

namespace firth {

using array_views::ConstMatrix;
using array_views::ConstVector;
using array_views::Index;
using array_views::ResultRows;

// Outcome of one block's test.
enum class Status : std::int8_t {
    converged = 0,        // both fits met tol: the row holds the estimates and the statistic
    iteration_limit = 1,  // a fit did not meet tol within max_iter Newton steps
    failed = 2,  // non-finite input at the kept rows, singular information, or no step that
                 // raises the penalized log-likelihood where one should
    too_few_observations = 3,  // fewer kept rows than the full model has coefficients
    singular_design = 4,       // the kept design does not have full column rank (e.g. a genotype
                               // column collinear with the covariates): no penalized fit exists
};

// One penalized fit of y on X with the coefficients outside `free` held at 0 (their entries of beta
// must be 0 on entry). beta holds the starting values on entry and the last iterate on return. X
// and y must be finite; `singular_design` means the information at the start is singular. On
// `converged`, pen_loglik is the penalized log-likelihood at beta, and, when cov is not null, *cov
// receives the inverse of the full design's information there (q x q).
Status penalized_fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                     const std::vector<Index>& free, Eigen::VectorXd& beta, double& pen_loglik,
                     Eigen::MatrixXd* cov, int max_iter, double tol);

// Firth tests of the listed blocks of a chunk. The layout follows logistic_lrt: block b uses
// genotype columns b * test_size ... b * test_size + test_size - 1; its design is those columns,
// then the covariates, on the rows with no NaN in the block; tested_cols are the block positions
// the null fit fixes at 0. Row k of res (blocks.size() x (2 test_size + 2)) receives, for block
// blocks[k], the free fit's block coefficients and standard errors (interleaved), the number of
// kept rows and the difference of the two maximised penalized log-likelihoods (not doubled; NaN
// unless both fits converged). Returns the status of every listed block.
std::vector<Status> firth_lrt(const ConstMatrix& genotypes, const ConstMatrix& covariates,
                              const ConstVector& phenotype, int test_size,
                              const std::vector<int>& tested_cols, const std::vector<int>& blocks,
                              ResultRows res, int max_iter, double tol);

}  // namespace firth
