#include "summaries.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace summaries {

namespace {

// Four doubles handled as one value; one AVX register or two SSE2 registers.
typedef double Lanes __attribute__((vector_size(32)));
typedef __typeof__(Lanes{} == Lanes{}) LaneMask;

// A double read from memory of any alignment (rows of a chunk that arrived in a message need not
// be aligned).
inline double load(const double* p) {
    double x;
    std::memcpy(&x, p, sizeof(double));
    return x;
}

// One column: the rows are taken four at a time; a group of four with a NaN (missing calls are
// sparse) is handled row by row.
#define SUMMARIES_COLUMN_BODY                                                              \
    const double infinity = std::numeric_limits<double>::infinity();                       \
    Lanes total = {};                                                                      \
    Lanes high = {-infinity, -infinity, -infinity, -infinity};                             \
    Lanes low = {infinity, infinity, infinity, infinity};                                  \
    VariantSums sums{};                                                                    \
    const Index n4 = n / 4 * 4;                                                            \
    const auto one_row = [&](Index i) {                                                    \
        const double x = load(column + i);                                                 \
        if (std::isnan(x)) {                                                               \
            sums.missing += 1.0;                                                           \
            for (int k = 0; k < 3; ++k) {                                                  \
                sums.missing_weight[k] += load(weights[k] + i);                            \
            }                                                                              \
        } else {                                                                           \
            total[0] += x;                                                                 \
            high[0] = x > high[0] ? x : high[0];                                           \
            low[0] = x < low[0] ? x : low[0];                                              \
        }                                                                                  \
    };                                                                                     \
    for (Index i = 0; i < n4; i += 4) {                                                    \
        Lanes x;                                                                           \
        std::memcpy(&x, column + i, sizeof(Lanes));                                        \
        const LaneMask present = x == x;                                                   \
        if (present[0] & present[1] & present[2] & present[3]) {                           \
            total += x;                                                                    \
            high = x > high ? x : high;                                                    \
            low = x < low ? x : low;                                                       \
        } else {                                                                           \
            for (Index r = i; r < i + 4; ++r) {                                            \
                one_row(r);                                                                \
            }                                                                              \
        }                                                                                  \
    }                                                                                      \
    for (Index r = n4; r < n; ++r) {                                                       \
        one_row(r);                                                                        \
    }                                                                                      \
    sums.total = (total[0] + total[1]) + (total[2] + total[3]);                            \
    const double hi = std::fmax(std::fmax(high[0], high[1]), std::fmax(high[2], high[3])); \
    const double lo = std::fmin(std::fmin(low[0], low[1]), std::fmin(low[2], low[3]));     \
    const bool none = sums.missing == static_cast<double>(n);                              \
    sums.high = none ? std::numeric_limits<double>::quiet_NaN() : hi;                      \
    sums.low = none ? std::numeric_limits<double>::quiet_NaN() : lo;                       \
    return sums;

VariantSums column_sums_portable(const double* column, Index n, const double* const weights[3]) {
    SUMMARIES_COLUMN_BODY
}

#if defined(__x86_64__) && defined(__GNUC__)
#define SUMMARIES_HAVE_AVX2_VARIANT 1
__attribute__((target("avx2"))) VariantSums column_sums_avx2(const double* column, Index n,
                                                             const double* const weights[3]) {
    SUMMARIES_COLUMN_BODY
}

bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

void variant_sums(const double* g, Index n, Index m, Index ld, const double* const weights[3],
                  VariantSums* out) {
#ifdef SUMMARIES_HAVE_AVX2_VARIANT
    static const bool avx2 = cpu_has_avx2();
    if (avx2) {
        for (Index j = 0; j < m; ++j) {
            out[j] = column_sums_avx2(g + j * ld, n, weights);
        }
        return;
    }
#endif
    for (Index j = 0; j < m; ++j) {
        out[j] = column_sums_portable(g + j * ld, n, weights);
    }
}

}  // namespace summaries
