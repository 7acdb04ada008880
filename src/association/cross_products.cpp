#include "cross_products.hpp"

#include <algorithm>
#include <cstring>

namespace locusfit_paths {

namespace {

using Index = Eigen::Index;

// Four doubles handled as one value; compiled to one AVX register or two SSE2 registers.
typedef double Lanes __attribute__((vector_size(32)));

// Rows per chunk: the columns of one chunk stay in the first-level cache while every tile of
// column pairs runs over it.
constexpr Index chunk_rows = 256;

#define LOCUSFIT_LOAD(v, p) std::memcpy(&(v), (p), sizeof(Lanes))

// Adds the rows first ... last - 1 (a multiple of four apart) of one tile of J columns of a against
// K columns of b to the tile's lane sums acc.
template <int J, int K, bool Weighted>
inline __attribute__((always_inline)) void tile_rows(const double* const* pa,
                                                     const double* const* pb, const double* w,
                                                     Index first, Index last, double* acc) {
    Lanes sum[J][K];
    for (int j = 0; j < J; ++j) {
        for (int k = 0; k < K; ++k) {
            LOCUSFIT_LOAD(sum[j][k], acc + 4 * (j * K + k));
        }
    }
    for (Index r = first; r < last; r += 4) {
        Lanes xa[J];
        for (int j = 0; j < J; ++j) {
            LOCUSFIT_LOAD(xa[j], pa[j] + r);
        }
        if (Weighted) {
            Lanes wv;
            LOCUSFIT_LOAD(wv, w + r);
            for (int j = 0; j < J; ++j) {
                xa[j] = xa[j] * wv;
            }
        }
        for (int k = 0; k < K; ++k) {
            Lanes xb;
            LOCUSFIT_LOAD(xb, pb[k] + r);
            for (int j = 0; j < J; ++j) {
                sum[j][k] += xa[j] * xb;
            }
        }
    }
    for (int j = 0; j < J; ++j) {
        for (int k = 0; k < K; ++k) {
            std::memcpy(acc + 4 * (j * K + k), &sum[j][k], sizeof(Lanes));
        }
    }
}

template <int J, int K, bool Weighted>
inline __attribute__((always_inline)) void all_tiles(const double* const* a, Index na,
                                                     const double* const* b, Index nb,
                                                     const double* w, Index n, const double* zero,
                                                     bool lower_only, double* out, Index ld,
                                                     double* scratch) {
    const Index tiles_a = (na + J - 1) / J;
    const Index tiles_b = (nb + K - 1) / K;
    const auto first_tile_b = [&](Index ta) { return lower_only ? ta * J / K : Index{0}; };
    const auto column = [zero](const double* const* cols, Index count, Index c) {
        return c < count ? cols[c] : zero;
    };
    std::fill(scratch, scratch + tiles_a * tiles_b * J * K * 4, 0.0);
    const Index n4 = n / 4 * 4;
    for (Index first = 0; first < n4; first += chunk_rows) {
        const Index last = first + chunk_rows < n4 ? first + chunk_rows : n4;
        for (Index ta = 0; ta < tiles_a; ++ta) {
            const double* pa[J];
            for (int j = 0; j < J; ++j) {
                pa[j] = column(a, na, ta * J + j);
            }
            for (Index tb = first_tile_b(ta); tb < tiles_b; ++tb) {
                const double* pb[K];
                for (int k = 0; k < K; ++k) {
                    pb[k] = column(b, nb, tb * K + k);
                }
                tile_rows<J, K, Weighted>(pa, pb, w, first, last,
                                          scratch + (ta * tiles_b + tb) * J * K * 4);
            }
        }
    }
    for (Index ta = 0; ta < tiles_a; ++ta) {
        for (Index tb = first_tile_b(ta); tb < tiles_b; ++tb) {
            const double* sums = scratch + (ta * tiles_b + tb) * J * K * 4;
            for (Index j = ta * J; j < (ta + 1) * J && j < na; ++j) {
                for (Index k = tb * K; k < (tb + 1) * K && k < nb; ++k) {
                    if (lower_only && k < j) {
                        continue;
                    }
                    double tail = 0.0;
                    for (Index r = n4; r < n; ++r) {
                        const double x = Weighted ? a[j][r] * w[r] : a[j][r];
                        tail += x * b[k][r];
                    }
                    const double* v = sums + 4 * ((j - ta * J) * K + (k - tb * K));
                    out[j * ld + k] = ((v[0] + v[1]) + (v[2] + v[3])) + tail;
                }
            }
        }
    }
}

#define LOCUSFIT_CROSS_PRODUCTS_BODY                                                    \
    if (w != nullptr) {                                                                 \
        all_tiles<2, 4, true>(a, na, b, nb, w, n, zero, lower_only, out, ld, scratch);  \
    } else {                                                                            \
        all_tiles<2, 4, false>(a, na, b, nb, w, n, zero, lower_only, out, ld, scratch); \
    }

void cross_products_portable(const double* const* a, Index na, const double* const* b, Index nb,
                             const double* w, Index n, const double* zero, bool lower_only,
                             double* out, Index ld, double* scratch){LOCUSFIT_CROSS_PRODUCTS_BODY}
#if defined(__x86_64__) && defined(__GNUC__)
#define LOCUSFIT_HAVE_AVX2_VARIANT 1
__attribute__((target("avx2,fma"))) void cross_products_avx2(
    const double* const* a, Index na, const double* const* b, Index nb, const double* w, Index n,
    const double* zero, bool lower_only, double* out, Index ld, double* scratch) {
    LOCUSFIT_CROSS_PRODUCTS_BODY
}

bool cpu_has_avx2_fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

}  // namespace

void cross_products(const double* const* a, Index na, const double* const* b, Index nb,
                    const double* w, Index n, const double* zero, bool lower_only, double* out,
                    Index ld, double* scratch) {
#ifdef LOCUSFIT_HAVE_AVX2_VARIANT
    static const bool avx2 = cpu_has_avx2_fma();
    if (avx2) {
        cross_products_avx2(a, na, b, nb, w, n, zero, lower_only, out, ld, scratch);
        return;
    }
#endif
    cross_products_portable(a, na, b, nb, w, n, zero, lower_only, out, ld, scratch);
}

Index cross_products_scratch(Index na, Index nb) {
    return ((na + 1) / 2) * ((nb + 3) / 4) * 2 * 4 * 4;
}

}  // namespace locusfit_paths
