#include "summaries.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "lanes.hpp"

namespace summaries {

namespace {

using lanes::all_lanes;
using lanes::Isa;
using lanes::LaneMask;
using lanes::Lanes;

// A double read from memory of any alignment (rows of a chunk that arrived in a message need not
// be aligned).
inline double load(const double* p) {
    double x;
    std::memcpy(&x, p, sizeof(double));
    return x;
}

// One column: the rows are taken four at a time; a group of four with a NaN (missing calls are
// sparse) is handled row by row.
template <Isa isa>
struct ColumnSums {
    static LOCUSFIT_LANES_INLINE VariantSums run(const double* column, Index n,
                                                 const double* const* weights) {
        const double infinity = std::numeric_limits<double>::infinity();
        Lanes total = {};
        Lanes high = {-infinity, -infinity, -infinity, -infinity};
        Lanes low = {infinity, infinity, infinity, infinity};
        VariantSums sums{};
        const Index n4 = n / 4 * 4;
        const auto one_row = [&](Index i) {
            const double x = load(column + i);
            if (std::isnan(x)) {
                sums.missing += 1.0;
                for (int k = 0; k < 3; ++k) {
                    sums.missing_weight[k] += load(weights[k] + i);
                }
            } else {
                total[0] += x;
                high[0] = x > high[0] ? x : high[0];
                low[0] = x < low[0] ? x : low[0];
            }
        };
        for (Index i = 0; i < n4; i += 4) {
            Lanes x;
            lanes::load(x, column + i);
            const LaneMask present = x == x;
            if (all_lanes(present)) {
                total += x;
                high = x > high ? x : high;
                low = x < low ? x : low;
            } else {
                for (Index r = i; r < i + 4; ++r) {
                    one_row(r);
                }
            }
        }
        for (Index r = n4; r < n; ++r) {
            one_row(r);
        }
        sums.total = lanes::lane_sum(total);
        const double hi = std::fmax(std::fmax(high[0], high[1]), std::fmax(high[2], high[3]));
        const double lo = std::fmin(std::fmin(low[0], low[1]), std::fmin(low[2], low[3]));
        const bool none = sums.missing == static_cast<double>(n);
        sums.high = none ? std::numeric_limits<double>::quiet_NaN() : hi;
        sums.low = none ? std::numeric_limits<double>::quiet_NaN() : lo;
        return sums;
    }
};

// Every column of a chunk, so that the choice of build is made once per chunk.
template <Isa isa>
struct ChunkSums {
    static LOCUSFIT_LANES_INLINE void run(const double* g, Index n, Index m, Index ld,
                                          const double* const* weights, VariantSums* out) {
        for (Index j = 0; j < m; ++j) {
            out[j] = ColumnSums<isa>::run(g + j * ld, n, weights);
        }
    }
};

}  // namespace

void variant_sums(const double* g, Index n, Index m, Index ld, const double* const weights[3],
                  VariantSums* out) {
    lanes::dispatch<ChunkSums>(g, n, m, ld, weights, out);
}

}  // namespace summaries
