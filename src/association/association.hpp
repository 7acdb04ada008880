// The three association routines of the locusfit module.
//
// Every routine works on dense double data: read-only inputs arrive as private column-major
// copies, outputs are written in place into the caller's arrays through Eigen::Ref views.
#pragma once

#include <Eigen/Dense>
#include <vector>

// Row-major view onto a caller's C-contiguous result matrix.
using ResultMatrix =
    Eigen::Ref<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>, 0,
               Eigen::OuterStride<Eigen::Dynamic>>;
// View onto a caller's contiguous double vector.
using OutVector = Eigen::Ref<Eigen::VectorXd, 0, Eigen::InnerStride<1>>;

// Logistic regression of y on the columns of X by iteratively reweighted least squares, starting
// from the coefficients in beta. On completion beta holds the estimates, se their standard errors,
// and the log-likelihood is returned. When more than 5% of the observations are fitted to within
// 1e-4, a warning line goes to standard output, beta and se are left alone and NaN is returned.
double logistic_reg(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, OutVector beta,
                    OutVector se, int max_iter, double tol);

// One logistic likelihood-ratio test per block of test_size genotype columns: the full model (block
// columns, then covariates) against the model without the positions in tested_cols, both fitted on
// the observations with no NaN in the block. Row i of res receives the block coefficients and
// standard errors (interleaved), the number of observations used and ll_full - ll_null.
//
// The full fit starts from the covariates-only estimates (block coefficients 0), the null fit from
// the full fit's estimates. A fit from these starts that stops at the separation check or gives a
// non-finite log-likelihood (or, for the null fit, a log-likelihood above the converged full
// fit's by more than rounding) is tried once more from safe starts: the full fit from zeros (when
// the covariates-only estimates are finite), the null fit from the covariates-only estimates (when
// the full fit completed with finite estimates). The second attempt is kept when it does not fail;
// otherwise the row and the single warning line are those of the first attempt, and only kept
// attempts print.
void logistic_lrt(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                  const Eigen::VectorXd& phenotype, int test_size,
                  const std::vector<int>& tested_cols, ResultMatrix res, int max_iter, double tol);

// One least-squares F test per block of test_size genotype columns: the phenotype on the block
// columns and the covariates (no intercept is added), on the observations with no NaN in the block.
// Row i of res receives the block coefficients and standard errors (interleaved), the number of
// observations used and the F statistic for the coefficients at tested_cols.
void linear_f_test(const Eigen::MatrixXd& genotypes, const Eigen::MatrixXd& covariates,
                   const Eigen::VectorXd& phenotype, int test_size,
                   const std::vector<int>& tested_cols, ResultMatrix res);
