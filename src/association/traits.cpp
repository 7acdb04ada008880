/*
 * Regresses y on the covariates by least squares. It writes the residuals to yt (n values), the
 * covariates' cross products with those residuals to cty (p values) and the residual sum of
 * squares to yty. C^T C is filled in both triangles by explicit loops and solved by Cholesky. If
 * the factorization fails or the coefficients are not finite, alpha stays zero, so yt equals y.
 * With no covariates, yt is y and yty is y^T y.
 */
#include "traits.hpp"

namespace traits {

void residualise(const ConstMatrix& covariates, const ConstVector& y, double* yt, double* cty,
                 double* yty) {
    const Index n = covariates.rows();
    const Index p = covariates.cols();
    Eigen::VectorXd alpha = Eigen::VectorXd::Zero(p);
    if (p > 0) {
        Eigen::MatrixXd ctc(p, p);
        Eigen::VectorXd ctyv(p);
        for (Index c = 0; c < p; ++c) {
            for (Index r = c; r < p; ++r) {
                double s = 0.0;
                for (Index i = 0; i < n; ++i) {
                    s += covariates(i, r) * covariates(i, c);
                }
                ctc(r, c) = s;
                ctc(c, r) = s;
            }
            double s = 0.0;
            for (Index i = 0; i < n; ++i) {
                s += covariates(i, c) * y(i);
            }
            ctyv(c) = s;
        }
        const Eigen::LLT<Eigen::MatrixXd> llt(ctc);
        if (llt.info() == Eigen::Success) {
            alpha = llt.solve(ctyv);
        }
        if (!alpha.allFinite()) {
            alpha.setZero();
        }
    }
    double squares = 0.0;
    for (Index i = 0; i < n; ++i) {
        double fitted = 0.0;
        for (Index c = 0; c < p; ++c) {
            fitted += covariates(i, c) * alpha(c);
        }
        yt[i] = y(i) - fitted;
        squares += yt[i] * yt[i];
    }
    // cty is taken from the residuals, not from y. After a successful solve it is zero up to
    // rounding, and with alpha zeroed it equals C^T y.
    for (Index c = 0; c < p; ++c) {
        double s = 0.0;
        for (Index i = 0; i < n; ++i) {
            s += covariates(i, c) * yt[i];
        }
        cty[c] = s;
    }
    *yty = squares;
}

}  // namespace traits
