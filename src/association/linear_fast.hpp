// The fast path of linear_f_test: the normal equations of each kept design, solved with a small
// Cholesky solver, with the sums over the covariates prepared once per call.
#pragma once

#include <Eigen/Dense>
#include <vector>

#include "block_tests.hpp"
#include "cross_products.hpp"
#include "internal.hpp"

namespace locusfit_internal {

// Cholesky solver for the small Gram matrices of the linear test, written out for sizes of a few
// dozen, where a general library routine spends most of its time outside the arithmetic. Accepts
// what GramSolver accepts, with the exact reciprocal condition number of the equilibrated matrix
// in place of an estimate (never larger than the estimate, so never less conservative), and
// computes the whole inverse on the way.
class SmallSpdSolver {
   public:
    void reserve(Index q) {
        scale_.resize(q);
        work_.resize(q);
        factor_.resize(q, q);
        inverse_.resize(q, q);
    }

    // Factors the symmetric matrix whose lower triangle is gram (q x q, q as reserved).
    bool factor(const Eigen::MatrixXd& gram);

    // out = gram^-1 rhs by the factor of the last successful factor().
    void solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& out);

    // gram^-1 of the last successful factor().
    const Eigen::MatrixXd& inverse() const { return inverse_; }
    double rcond() const { return rcond_; }

   private:
    double rcond_ = 0.0;
    Eigen::VectorXd scale_, work_;
    Eigen::MatrixXd factor_, inverse_;
};

// Tests whose blocks are screened together, so that one pass over the covariates serves them all.
constexpr Index batch_tests = 8;

// The fast test: the normal equations of the kept design, solved with a Cholesky factor.
//
// The phenotype is first residualised on the covariates over all rows (yt = y - C alpha, alpha by
// a least-squares solve). Regressing yt instead of y on [block, C] over any rows gives the same
// block coefficients, residuals and rss (only the covariate coefficients shift by alpha), and sums
// over yt hold no large means, so per-call sums corrected for the rows a block drops stay
// accurate. Per test this needs the products of the block columns with the covariates and yt,
// computed for a batch of tests in one pass over the covariates; rss then follows as
// yt'yt - beta' X'yt over the kept rows. When an error bound on that difference is not small
// against rss, rss is recomputed from the residuals instead. A tested covariate's coefficient is
// that of yt plus its entry of alpha.
class LinearFastTest {
   public:
    LinearFastTest(bool enabled, const Eigen::MatrixXd& covariates,
                   const Eigen::VectorXd& phenotype, Index width, const std::vector<Index>& tested);

    bool usable() const { return usable_; }

    // Products of the block columns of the batch's tests with the covariates and yt, for run().
    // Single-column blocks are read where they are (blocks[t], NaN read as 0), wider ones from
    // their screens' block0 (NaN rows zeroed).
    void prepare_batch(const std::vector<block_tests::BlockScreen>& screens,
                       const std::vector<const double*>& blocks, Index count);

    // For single-column blocks: the screen of the batch's test t, from the kernel's record.
    void take_screen(Index t, block_tests::BlockScreen& screen) const;

    // Runs test i, the batch's test t, into res unless the fast path cannot serve it; returns
    // whether it did.
    // Single-column blocks are read at column (NaN at the dropped rows), wider ones from
    // screen.block0.
    bool run(const block_tests::BlockScreen& screen, const double* column, Index t, Index i,
             ResultMatrix& res);

   private:
    const Eigen::MatrixXd& covariates_;
    const Index width_;
    const std::vector<Index>& tested_;
    bool usable_ = false;
    bool residualised_ = false;
    Eigen::VectorXd yt_;
    Eigen::VectorXd alpha_;  // the coefficients of y on the covariates removed from yt
    double yty_ = 0.0;
    block_tests::KeptGram gram_sums_;
    Eigen::VectorXd cty_;
    Eigen::MatrixXd gram_;
    Eigen::VectorXd rhs_, beta_;
    Eigen::VectorXd dropped_rows_, dropped_products_, dropped_scratch_;
    std::vector<const double*> dropped_columns_;
    Eigen::VectorXd residual_;
    SmallSpdSolver solver_;
    Eigen::VectorXd b_;
    Eigen::MatrixXd a_, a_inv_;
    Eigen::PartialPivLU<Eigen::MatrixXd> lu_;
    Eigen::VectorXd zero_;
    std::vector<const double*> block_columns_, other_columns_;
    Eigen::VectorXd products_, squares_, scratch_;
    std::vector<Index> missing_rows_;
    std::vector<MissingRows> missing_;
};
}  // namespace locusfit_internal
