// Column cross products over many rows, the inner kernel of the fast paths: weighted Gram matrices
// of the logistic fits and the block-by-covariate products of the linear test.
#pragma once

#include <Eigen/Core>

namespace locusfit_internal {

// out[j * ld + k] = sum over r < n of a[j][r] * w[r] * b[k][r], for j < na and k < nb (w null:
// weights 1). With lower_only (a and b the same list of columns) only the entries with k >= j are
// written. zero must hold n zeros: it pads the kernel's column tiles.
//
// The sums run in four interleaved lanes combined in a fixed order, so that a result depends only
// on the inputs and on the machine's instruction set: on x86-64 processors with AVX2 and FMA a
// variant compiled for them (fused multiply-adds) is chosen at run time, elsewhere a portable one.
void cross_products(const double* const* a, Eigen::Index na, const double* const* b,
                    Eigen::Index nb, const double* w, Eigen::Index n, const double* zero,
                    bool lower_only, double* out, Eigen::Index ld, double* scratch);

// The missing values of one column: the rows of its NaN, ascending, in rows (room for n entries),
// their count, and whether it holds an infinity.
struct MissingRows {
    Eigen::Index* rows;
    Eigen::Index count;
    bool infinity;
};

// As cross_products without weights, every NaN in the columns of a read as 0, in the same pass:
// squares[j] receives the sum of squares of column j of a (NaN read as 0) and missing[j] its
// missing values (j < na).
void masked_cross_products(const double* const* a, Eigen::Index na, const double* const* b,
                           Eigen::Index nb, Eigen::Index n, const double* zero, double* out,
                           Eigen::Index ld, double* squares, MissingRows* missing, double* scratch);

// What logistic_update adds up: the squared change of the linear predictor, the number of
// residuals below the margin in magnitude, and the sum of 0 * residual (0 unless a residual is not
// finite).
struct UpdateSums {
    double distance;
    double close;
    double check;
};

// The stopping and refresh rules of a fit by held-matrix updates (logistic_fit_held and the scan
// engine's fits follow the same ones, so that both stop where the Newton fit's numbers are).
struct HeldUpdateRules {
    // Fewer observations near the margin than this leave the separation check far from firing
    // (it fires above 5%).
    static constexpr double near_separation = 0.04;
    // A held matrix is recomputed when an update shrinks the squared change by less than this.
    static constexpr double slow = 0.25;
    static constexpr int most_updates = 50;

    HeldUpdateRules(int max_iter, double tolerance)
        : tol(tolerance),
          target(1e-10 * tolerance),
          limit(max_iter < most_updates ? max_iter : most_updates) {}

    // Whether the fit has come too near separation (or a value is not finite) to be served.
    bool too_near_separation(const UpdateSums& sums, Eigen::Index n) const {
        return sums.check != 0.0 || sums.close > near_separation * static_cast<double>(n);
    }
    // Stop once this change d was below tol and the next one, at the rate seen so far, would be
    // below the target.
    bool converged(int updates, double d, double d_prev) const {
        return updates > 0 && d < tol &&
               (d < target || (std::isfinite(d_prev) && d * (d / d_prev) < target));
    }
    // Whether the held matrix is recomputed before this update.
    bool refresh(int updates, bool have_matrix, bool refresh_after_first, double d,
                 double d_prev) const {
        return !have_matrix || (updates == 1 && refresh_after_first) ||
               (updates > 1 && d > slow * d_prev);
    }

    double tol;
    double target;
    int limit;
};

// One update pass of a logistic fit over the columns a[0 .. na - 1] (n rows each), in row chunks
// that stay in the first-level cache: eta_out = sum over j of c[j] * a[j] (added in order), its
// squared distance from eta_in (0 when eta_in is null; not the same array as eta_out), then
// g = 1 / (1 + exp(-eta_out)) and the residuals r = y - g, and score[j] = sum over rows of
// a[j] * r. The AVX2 variant computes exp with a vector polynomial (within a few units in the last
// place of the library's exp).
// score_lanes: scratch of 16 * na doubles.
UpdateSums logistic_update(const double* const* a, Eigen::Index na, const double* c, Eigen::Index n,
                           const double* y, const double* eta_in, double margin, double* eta_out,
                           double* g, double* r, double* score, double* score_lanes);

// The log-likelihood of the fitted probabilities g (n entries) for the outcomes y: the sum of
// loglik_term(y[i], g[i]), added in four lanes. The AVX2 variant computes the log of binary
// outcomes' terms with a vector polynomial (within a few units in the last place).
double logistic_loglik(const double* y, const double* g, Eigen::Index n);

// Doubles of scratch storage that cross_products or masked_cross_products needs for na columns
// against nb.
Eigen::Index cross_products_scratch(Eigen::Index na, Eigen::Index nb);

}  // namespace locusfit_internal
