#include "traits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace traits {

namespace {

// Rows per block of the trait products: a block's rows of a panel (and of four variants) stay in
// the first-level cache while the panel's accumulators are updated.
constexpr Index row_block = 256;
// Variants per tile of the trait products.
constexpr Index tile_variants = 2;
// Smallest reciprocal condition number of the equilibrated Gram matrix served here; below it the
// exact test (one SVD of the kept design) answers.
constexpr double min_rcond = 1e-7;
// The rss from the sums must exceed its rounding error bound by this factor.
constexpr double rss_margin = 1e11;

// acc[a][l] += g[a][i] * panel[i][l] for rows first ... last - 1, in row order.
template <Index NA>
void panel_products(const double* const* columns, const double* panel, Index first, Index last,
                    double* out, Index out_stride) {
    double acc[NA][panel_width];
    for (Index a = 0; a < NA; ++a) {
        for (Index l = 0; l < panel_width; ++l) {
            acc[a][l] = out[a * out_stride + l];
        }
    }
    for (Index i = first; i < last; ++i) {
        const double* row = panel + i * panel_width;
        for (Index a = 0; a < NA; ++a) {
            const double x = columns[a][i];
            for (Index l = 0; l < panel_width; ++l) {
                acc[a][l] += x * row[l];
            }
        }
    }
    for (Index a = 0; a < NA; ++a) {
        for (Index l = 0; l < panel_width; ++l) {
            out[a * out_stride + l] = acc[a][l];
        }
    }
}

}  // namespace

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
    for (Index c = 0; c < p; ++c) {
        double s = 0.0;
        for (Index i = 0; i < n; ++i) {
            s += covariates(i, c) * yt[i];
        }
        cty[c] = s;
    }
    *yty = squares;
}

void linear_traits(const ConstMatrix& g, const ConstMatrix& covariates, const double* panels,
                   Index n_traits, const double* cty, const double* yty, double* res,
                   std::uint8_t* answered) {
    const Index n = g.rows();
    const Index m = g.cols();
    const Index p = covariates.cols();
    const Index q = p + 1;
    const Index n_panels = (n_traits + panel_width - 1) / panel_width;
    const Index padded = n_panels * panel_width;

    // The genotypes with missing values set to 0, and each variant's dropped rows.
    Eigen::MatrixXd g0(n, m);
    std::vector<std::vector<Index>> dropped(static_cast<size_t>(m));
    std::vector<char> has_infinity(static_cast<size_t>(m), 0);
    for (Index j = 0; j < m; ++j) {
        for (Index i = 0; i < n; ++i) {
            const double x = g(i, j);
            if (std::isnan(x)) {
                g0(i, j) = 0.0;
                dropped[static_cast<size_t>(j)].push_back(i);
            } else {
                g0(i, j) = x;
                if (std::isinf(x)) {
                    has_infinity[static_cast<size_t>(j)] = 1;
                }
            }
        }
    }

    // products(j, t) = sum_i g0(i, j) yt(i, t), in row order.
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> products =
        Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>::Zero(m, padded);
    for (Index first = 0; first < n; first += row_block) {
        const Index last = std::min(n, first + row_block);
        for (Index j0 = 0; j0 < m; j0 += tile_variants) {
            const Index na = std::min(tile_variants, m - j0);
            const double* columns[tile_variants];
            for (Index a = 0; a < na; ++a) {
                columns[a] = g0.col(j0 + a).data();
            }
            for (Index k = 0; k < n_panels; ++k) {
                const double* panel = panels + k * n * panel_width;
                double* out = products.data() + j0 * padded + k * panel_width;
                if (na == tile_variants) {
                    panel_products<tile_variants>(columns, panel, first, last, out, padded);
                } else {
                    for (Index a = 0; a < na; ++a) {
                        panel_products<1>(columns + a, panel, first, last, out + a * padded,
                                          padded);
                    }
                }
            }
        }
    }

    Eigen::MatrixXd ctc(p, p);
    for (Index c = 0; c < p; ++c) {
        for (Index r = c; r < p; ++r) {
            double s = 0.0;
            for (Index i = 0; i < n; ++i) {
                s += covariates(i, r) * covariates(i, c);
            }
            ctc(r, c) = s;
        }
    }

    Eigen::MatrixXd gram(q, q);
    Eigen::VectorXd scale(q), rhs(q), z(q), e0(q);
    Eigen::LLT<Eigen::MatrixXd> llt(q);
    const double eps = std::numeric_limits<double>::epsilon();
    for (Index j = 0; j < m; ++j) {
        const std::vector<Index>& drop = dropped[static_cast<size_t>(j)];
        const Index n_obs = n - static_cast<Index>(drop.size());
        std::uint8_t* answered_j = answered + j;
        const auto decline_all = [&]() {
            for (Index t = 0; t < n_traits; ++t) {
                answered_j[t * m] = 0;
            }
        };
        if (n_obs <= q || has_infinity[static_cast<size_t>(j)]) {
            decline_all();
            continue;
        }
        // The kept design's Gram matrix (lower triangle), equilibrated and factored.
        const double* col = g0.col(j).data();
        double gg = 0.0;
        for (Index i = 0; i < n; ++i) {
            gg += col[i] * col[i];
        }
        gram(0, 0) = gg;
        for (Index c = 0; c < p; ++c) {
            double s = 0.0;
            for (Index i = 0; i < n; ++i) {
                s += covariates(i, c) * col[i];
            }
            gram(c + 1, 0) = s;
            for (Index r = c; r < p; ++r) {
                double x = ctc(r, c);
                for (const Index d : drop) {
                    x -= covariates(d, r) * covariates(d, c);
                }
                gram(r + 1, c + 1) = x;
            }
        }
        bool ok = true;
        for (Index k = 0; k < q; ++k) {
            ok = ok && gram(k, k) > 0.0 && std::isfinite(gram(k, k));
            scale(k) = ok ? 1.0 / std::sqrt(gram(k, k)) : 0.0;
        }
        if (!ok) {
            decline_all();
            continue;
        }
        for (Index c = 0; c < q; ++c) {
            for (Index r = c; r < q; ++r) {
                gram(r, c) *= scale(r) * scale(c);
                gram(c, r) = gram(r, c);
            }
        }
        llt.compute(gram);
        const double rcond = llt.info() == Eigen::Success ? llt.rcond() : 0.0;
        if (!(rcond >= min_rcond)) {
            decline_all();
            continue;
        }
        e0.setZero();
        e0(0) = 1.0;
        llt.matrixL().solveInPlace(e0);
        llt.matrixU().solveInPlace(e0);
        const double inv00 = e0(0) * scale(0) * scale(0);
        const double df = static_cast<double>(n_obs - q);

        for (Index t = 0; t < n_traits; ++t) {
            const Index lane = t % panel_width;
            const double* panel = panels + (t / panel_width) * n * panel_width;
            double yty_kept = yty[t];
            rhs(0) = products(j, t);
            for (Index c = 0; c < p; ++c) {
                rhs(c + 1) = cty[t * p + c];
            }
            for (const Index d : drop) {
                const double yd = panel[d * panel_width + lane];
                yty_kept -= yd * yd;
                for (Index c = 0; c < p; ++c) {
                    rhs(c + 1) -= covariates(d, c) * yd;
                }
            }
            for (Index k = 0; k < q; ++k) {
                z(k) = rhs(k) * scale(k);
            }
            llt.matrixL().solveInPlace(z);
            llt.matrixU().solveInPlace(z);
            double explained = 0.0;
            for (Index k = 0; k < q; ++k) {
                explained += z(k) * scale(k) * rhs(k);
            }
            const double beta = z(0) * scale(0);
            const double rss = yty_kept - explained;
            const double error = eps * (4.0 * yty_kept + std::abs(explained) / rcond);
            double* row = res + (t * m + j) * 4;
            if (!(rss > 0.0 && error * rss_margin <= rss && std::isfinite(yty_kept))) {
                answered_j[t * m] = 0;
                continue;
            }
            const double sigma2 = rss / df;
            row[0] = beta;
            row[1] = std::sqrt(inv00 * sigma2);
            row[2] = static_cast<double>(n_obs);
            row[3] = (beta * (1.0 / inv00)) * beta / sigma2;
            answered_j[t * m] =
                std::isfinite(row[0]) && std::isfinite(row[1]) && std::isfinite(row[3]) ? 1 : 0;
        }
    }
}

}  // namespace traits
