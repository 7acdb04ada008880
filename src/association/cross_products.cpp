#include "cross_products.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal.hpp"
#include "lanes.hpp"

namespace locusfit_internal {

namespace {

using Index = Eigen::Index;
using lanes::all_lanes;
using lanes::Integers;
using lanes::Isa;
using lanes::lane_sum;
using lanes::LaneMask;
using lanes::Lanes;
using lanes::load;
using lanes::store;

inline double nan_to_zero(double x) { return x == x ? x : 0.0; }

// Appends the rows first ... last - 1 of column that hold a NaN to missing, and notes an
// infinity.
inline void note_missing(const double* column, Index first, Index last, MissingRows& missing) {
    for (Index r = first; r < last; ++r) {
        const double x = column[r];
        if (std::isnan(x)) {
            missing.rows[missing.count++] = r;
        } else if (std::isinf(x)) {
            missing.infinity = true;
        }
    }
}

// Notes the missing values of each of the J columns pa in the rows first ... last - 1 when its
// flag (the lane sums of x - x over them) is not 0; resets the flags and moves first to last.
template <int J>
LOCUSFIT_LANES_INLINE void check_group(const double* const* pa, MissingRows* const* missing,
                                       Lanes* flag, Index& first, Index last) {
    for (int j = 0; j < J; ++j) {
        const double sum = (flag[j][0] + flag[j][1]) + (flag[j][2] + flag[j][3]);
        if (sum != 0.0 && missing[j] != nullptr) {
            note_missing(pa[j], first, last, *missing[j]);
        }
        flag[j] = Lanes{0.0, 0.0, 0.0, 0.0};
    }
    first = last;
}

// Rows per chunk: the columns of one chunk stay in the first-level cache while every tile of
// column pairs runs over it.
constexpr Index chunk_rows = 256;

// Adds the rows first ... last - 1 (a multiple of four apart) of one tile of J columns of a against
// K columns of b to the tile's lane sums acc.
//
// Masked: NaN values of a count as 0. Squares: also adds the squares of the J columns of a to
// their lane sums squares and notes their NaN rows and infinities in missing.
template <int J, int K, bool Weighted, bool Masked, bool Squares>
LOCUSFIT_LANES_INLINE void tile_rows(const double* const* pa, const double* const* pb,
                                     const double* w, Index first, Index last, Index ahead,
                                     double* acc, double* squares, MissingRows* const* missing) {
    Lanes square[J];
    if (Squares) {
        for (int j = 0; j < J; ++j) {
            load(square[j], squares + 4 * j);
        }
    }
    Lanes sum[J][K];
    for (int j = 0; j < J; ++j) {
        for (int k = 0; k < K; ++k) {
            load(sum[j][k], acc + 4 * (j * K + k));
        }
    }
    // Squares: the missing values are looked for in groups of 16 rows, flagged by one sum.
    Lanes flag[J];
    for (int j = 0; j < J; ++j) {
        flag[j] = Lanes{0.0, 0.0, 0.0, 0.0};
    }
    Index group_first = first;
    for (Index r = first; r < last; r += 4) {
        if (Squares && r - group_first == 16) {
            check_group<J>(pa, missing, flag, group_first, r);
        }
        Lanes xa[J];
        for (int j = 0; j < J; ++j) {
            Lanes x;
            load(x, pa[j] + r);
            xa[j] = x;
            if (Squares) {
                flag[j] += x - x;  // 0 for finite values, NaN for NaN and infinities
                // The next chunk of the column (ahead rows on, 0 in the last chunk), read from
                // memory while this one is summed.
                __builtin_prefetch(pa[j] + r + ahead);
            }
            if (Masked) {
                lanes::nan_to_zero(xa[j]);
            }
            if (Squares) {
                square[j] += xa[j] * xa[j];
            }
        }
        if (Weighted) {
            Lanes wv;
            load(wv, w + r);
            for (int j = 0; j < J; ++j) {
                xa[j] = xa[j] * wv;
            }
        }
        for (int k = 0; k < K; ++k) {
            Lanes xb;
            load(xb, pb[k] + r);
            for (int j = 0; j < J; ++j) {
                sum[j][k] += xa[j] * xb;
            }
        }
    }
    if (Squares) {
        check_group<J>(pa, missing, flag, group_first, last);
    }
    for (int j = 0; j < J; ++j) {
        for (int k = 0; k < K; ++k) {
            store(acc + 4 * (j * K + k), sum[j][k]);
        }
        if (Squares) {
            store(squares + 4 * j, square[j]);
        }
    }
}

// squares and missing (Masked only): the sums of squares and the missing values of the columns
// of a.
template <int J, int K, bool Weighted, bool Masked>
LOCUSFIT_LANES_INLINE void all_tiles(const double* const* a, Index na, const double* const* b,
                                     Index nb, const double* w, Index n, const double* zero,
                                     bool lower_only, double* out, Index ld, double* squares,
                                     MissingRows* missing, double* scratch) {
    const Index tiles_a = (na + J - 1) / J;
    const Index tiles_b = (nb + K - 1) / K;
    const auto first_tile_b = [&](Index ta) { return lower_only ? ta * J / K : Index{0}; };
    const auto column = [zero](const double* const* cols, Index count, Index c) {
        return c < count ? cols[c] : zero;
    };
    double* const square_sums = scratch + tiles_a * tiles_b * J * K * 4;
    if (Masked) {
        for (Index j = 0; j < na; ++j) {
            missing[j].count = 0;
            missing[j].infinity = false;
        }
    }
    std::fill(scratch, square_sums + (Masked ? tiles_a * J * 4 : 0), 0.0);
    const Index n4 = n / 4 * 4;
    for (Index first = 0; first < n4; first += chunk_rows) {
        const Index last = first + chunk_rows < n4 ? first + chunk_rows : n4;
        const Index ahead = last + chunk_rows <= n4 ? chunk_rows : 0;
        for (Index ta = 0; ta < tiles_a; ++ta) {
            const double* pa[J];
            MissingRows* pm[J];
            for (int j = 0; j < J; ++j) {
                pa[j] = column(a, na, ta * J + j);
                pm[j] = Masked && ta * J + j < na ? missing + ta * J + j : nullptr;
            }
            for (Index tb = first_tile_b(ta); tb < tiles_b; ++tb) {
                const double* pb[K];
                for (int k = 0; k < K; ++k) {
                    pb[k] = column(b, nb, tb * K + k);
                }
                double* const acc = scratch + (ta * tiles_b + tb) * J * K * 4;
                if (Masked && tb == 0) {
                    tile_rows<J, K, Weighted, Masked, true>(pa, pb, w, first, last, ahead, acc,
                                                            square_sums + ta * J * 4, pm);
                } else {
                    tile_rows<J, K, Weighted, Masked, false>(pa, pb, w, first, last, ahead, acc,
                                                             nullptr, pm);
                }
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
                        const double x = Weighted ? a[j][r] * w[r]
                                         : Masked ? nan_to_zero(a[j][r])
                                                  : a[j][r];
                        tail += x * b[k][r];
                    }
                    const double* v = sums + 4 * ((j - ta * J) * K + (k - tb * K));
                    out[j * ld + k] = ((v[0] + v[1]) + (v[2] + v[3])) + tail;
                }
            }
        }
    }
    if (Masked) {
        for (Index j = 0; j < na; ++j) {
            note_missing(a[j], n4, n, missing[j]);
            double tail = 0.0;
            for (Index r = n4; r < n; ++r) {
                const double x = nan_to_zero(a[j][r]);
                tail += x * x;
            }
            const double* v = square_sums + 4 * j;
            squares[j] = ((v[0] + v[1]) + (v[2] + v[3])) + tail;
        }
    }
}

// cross_products, with or without weights.
template <Isa isa>
struct CrossProducts {
    static LOCUSFIT_LANES_INLINE void run(const double* const* a, Index na, const double* const* b,
                                          Index nb, const double* w, Index n, const double* zero,
                                          bool lower_only, double* out, Index ld, double* scratch) {
        if (w != nullptr) {
            all_tiles<2, 4, true, false>(a, na, b, nb, w, n, zero, lower_only, out, ld, nullptr,
                                         nullptr, scratch);
        } else {
            all_tiles<2, 4, false, false>(a, na, b, nb, w, n, zero, lower_only, out, ld, nullptr,
                                          nullptr, scratch);
        }
    }
};

template <Isa isa>
struct MaskedProducts {
    static LOCUSFIT_LANES_INLINE void run(const double* const* a, Index na, const double* const* b,
                                          Index nb, Index n, const double* zero, double* out,
                                          Index ld, double* squares, MissingRows* missing,
                                          double* scratch) {
        all_tiles<1, 12, false, true>(a, na, b, nb, nullptr, n, zero, false, out, ld, squares,
                                      missing, scratch);
    }
};

// The residual pass of logistic_update: g, the residuals y - g, the count of residuals below the
// margin in magnitude and the sum of 0 * residual. The portable build uses the library's exp;
// the AVX2 build the vector exp below wherever |eta| <= 700.
struct ResidualSums {
    double close;
    double check;
};

inline void residual_tail(const double* eta, const double* y, Index first, Index n, double margin,
                          double* g, double* r, ResidualSums& sums) {
    for (Index i = first; i < n; ++i) {
        g[i] = 1.0 / (1.0 + std::exp(-eta[i]));
        r[i] = y[i] - g[i];
        sums.check += r[i] * 0.0;
        sums.close += std::abs(r[i]) < margin ? 1.0 : 0.0;
    }
}

// The Taylor coefficients of e^t from degree 13 down to 0 (1/13!, ..., 1/2, 1, 1).
constexpr double exp_taylor[] = {1.0 / 6227020800.0,
                                 1.0 / 479001600.0,
                                 1.0 / 39916800.0,
                                 1.0 / 3628800.0,
                                 1.0 / 362880.0,
                                 1.0 / 40320.0,
                                 1.0 / 5040.0,
                                 1.0 / 720.0,
                                 1.0 / 120.0,
                                 1.0 / 24.0,
                                 1.0 / 6.0,
                                 0.5,
                                 1.0,
                                 1.0};
// atanh(f) / f = sum over k of s^k / (2k + 1) with s = f^2, from k = 11 down to 1 (the k = 0
// term is added separately).
constexpr double atanh_series[] = {1.0 / 23.0, 1.0 / 21.0, 1.0 / 19.0, 1.0 / 17.0,
                                   1.0 / 15.0, 1.0 / 13.0, 1.0 / 11.0, 1.0 / 9.0,
                                   1.0 / 7.0,  1.0 / 5.0,  1.0 / 3.0};

// exp(x) for four lanes with |x| <= 700: x = k ln2 + t with |t| <= ln2 / 2 (k rounded to nearest
// by adding and subtracting 1.5 * 2^52, ln2 split in two so that k * ln2_high is exact), e^t by
// its Taylor polynomial of degree 13 (truncation below 2e-19 relative), times 2^k built from its
// exponent bits. Within a few units in the last place of the library's exp.
LOCUSFIT_LANES_INLINE void vector_exp(Lanes& result, const Lanes& x) {
    const Lanes shifter = {6755399441055744.0, 6755399441055744.0, 6755399441055744.0,
                           6755399441055744.0};
    const Lanes rounded = x * 1.4426950408889634074 + shifter;
    const Lanes k = rounded - shifter;
    const Lanes t = (x - k * 0.693147180369123816490) - k * 1.90821492927058770002e-10;
    Lanes poly = Lanes{} + exp_taylor[0];
    for (size_t c = 1; c < sizeof(exp_taylor) / sizeof(double); ++c) {
        poly = poly * t + exp_taylor[c];
    }
    const Integers k_bits =
        reinterpret_cast<Integers>(rounded) - reinterpret_cast<Integers>(shifter);
    const Integers scale_bits = (k_bits + 1023) << 52;
    result = poly * reinterpret_cast<Lanes>(scale_bits);
}

template <Isa isa>
struct Residuals {
    static LOCUSFIT_LANES_INLINE ResidualSums run(const double* eta, const double* y, Index n,
                                                  double margin, double* g, double* r) {
        ResidualSums sums{0.0, 0.0};
        Lanes close = {};
        Lanes check = {};
        const Lanes one = {1.0, 1.0, 1.0, 1.0};
        const Index n4 = n / 4 * 4;
        for (Index i = 0; i < n4; i += 4) {
            Lanes x;
            load(x, eta + i);
            x = -x;
            Lanes e;
            const LaneMask in_range = (x <= 700.0) & (x >= -700.0);
            if (isa == Isa::avx2_fma && all_lanes(in_range)) {
                vector_exp(e, x);
            } else {
                for (int lane = 0; lane < 4; ++lane) {
                    e[lane] = std::exp(x[lane]);
                }
            }
            const Lanes gi = one / (one + e);
            Lanes yi;
            load(yi, y + i);
            const Lanes ri = yi - gi;
            store(g + i, gi);
            store(r + i, ri);
            check += ri * 0.0;
            const Lanes magnitude =
                reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(ri) &
                                        ~reinterpret_cast<LaneMask>(Lanes{-0.0, -0.0, -0.0, -0.0}));
            close +=
                reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(one) & (magnitude < margin));
        }
        sums.close = lane_sum(close);
        sums.check = lane_sum(check);
        residual_tail(eta, y, n4, n, margin, g, r, sums);
        return sums;
    }
};

// One chunk of rows first ... last - 1 of logistic_update: the linear predictor from the columns
// (added in order), its squared change, the residual pass, and the chunk's share of the score in
// the lane sums of score_lanes (four sets of four lanes per column, so that four sums are in
// flight at a time).
template <Isa isa>
struct Update {
    static LOCUSFIT_LANES_INLINE UpdateSums run(const double* const* a, Index na, const double* c,
                                                Index n, const double* y, const double* eta_in,
                                                double margin, double* eta_out, double* g,
                                                double* r, double* score, double* score_lanes) {
        UpdateSums sums{0.0, 0.0, 0.0};
        Lanes distance = {};
        double distance_tail = 0.0;
        std::fill(score_lanes, score_lanes + 16 * na, 0.0);
        for (Index first = 0; first < n; first += chunk_rows) {
            const Index last = first + chunk_rows < n ? first + chunk_rows : n;
            const Index last4 = first + (last - first) / 4 * 4;
            for (Index j0 = 0; j0 < na; j0 += 4) {
                // Four columns per sweep of the chunk; a short last group is padded with a zero
                // coefficient (adding 0 times a finite value leaves every sum as it is).
                double cj[4];
                const double* column[4];
                for (Index k = 0; k < 4; ++k) {
                    cj[k] = j0 + k < na ? c[j0 + k] : 0.0;
                    column[k] = j0 + k < na ? a[j0 + k] : a[j0];
                }
                for (Index i = first; i < last4; i += 4) {
                    Lanes sum = {};
                    if (j0 > 0) {
                        load(sum, eta_out + i);
                    }
                    for (Index k = 0; k < 4; ++k) {
                        Lanes x;
                        load(x, column[k] + i);
                        sum += cj[k] * x;
                    }
                    store(eta_out + i, sum);
                }
                for (Index i = last4; i < last; ++i) {
                    double sum = j0 > 0 ? eta_out[i] : 0.0;
                    for (Index k = 0; k < 4; ++k) {
                        sum += cj[k] * column[k][i];
                    }
                    eta_out[i] = sum;
                }
            }
            if (eta_in != nullptr) {
                for (Index i = first; i < last4; i += 4) {
                    Lanes now;
                    Lanes before;
                    load(now, eta_out + i);
                    load(before, eta_in + i);
                    const Lanes change = now - before;
                    distance += change * change;
                }
                for (Index i = last4; i < last; ++i) {
                    distance_tail += (eta_out[i] - eta_in[i]) * (eta_out[i] - eta_in[i]);
                }
            }
            const ResidualSums part = Residuals<isa>::run(eta_out + first, y + first, last - first,
                                                          margin, g + first, r + first);
            sums.close += part.close;
            sums.check += part.check;
            const Index last16 = first + (last - first) / 16 * 16;
            for (Index j = 0; j < na; ++j) {
                const double* column = a[j];
                Lanes acc[4];
                for (int k = 0; k < 4; ++k) {
                    load(acc[k], score_lanes + 16 * j + 4 * k);
                }
                for (Index i = first; i < last16; i += 16) {
                    for (int k = 0; k < 4; ++k) {
                        Lanes x;
                        Lanes ri;
                        load(x, column + i + 4 * k);
                        load(ri, r + i + 4 * k);
                        acc[k] += x * ri;
                    }
                }
                for (Index i = last16; i < last; ++i) {
                    acc[0][0] += column[i] * r[i];
                }
                for (int k = 0; k < 4; ++k) {
                    store(score_lanes + 16 * j + 4 * k, acc[k]);
                }
            }
        }
        for (Index j = 0; j < na; ++j) {
            const double* v = score_lanes + 16 * j;
            double total = 0.0;
            for (int k = 0; k < 16; k += 4) {
                total += (v[k] + v[k + 1]) + (v[k + 2] + v[k + 3]);
            }
            score[j] = total;
        }
        sums.distance = lane_sum(distance) + distance_tail;
        return sums;
    }
};

// log(x) for four lanes of positive normal doubles: x = 2^e m with m in [sqrt(1/2), sqrt(2)),
// log(m) = 2 atanh(f) with f = (m - 1) / (m + 1) (|f| <= 0.172) by its series up to f^23
// (truncation below 1e-18 relative), plus e ln2 with ln2 split in two. Within a few units in the
// last place of the library's log.
LOCUSFIT_LANES_INLINE void vector_log(Lanes& result, const Lanes& x) {
    const Integers bits = reinterpret_cast<Integers>(x);
    const Integers mantissa_bits = (bits & 0x000FFFFFFFFFFFFFLL) | 0x3FF0000000000000LL;
    Lanes m = reinterpret_cast<Lanes>(mantissa_bits);
    const LaneMask above = m > 1.4142135623730950488;
    m = reinterpret_cast<Lanes>((reinterpret_cast<LaneMask>(m * 0.5) & above) |
                                (reinterpret_cast<LaneMask>(m) & ~above));
    const Integers exponent = ((bits >> 52) - 1023) - above;
    const Lanes e = __builtin_convertvector(exponent, Lanes);
    const Lanes f = (m - 1.0) / (m + 1.0);
    const Lanes s = f * f;
    Lanes poly = Lanes{} + atanh_series[0];
    for (size_t c = 1; c < sizeof(atanh_series) / sizeof(double); ++c) {
        poly = poly * s + atanh_series[c];
    }
    const Lanes twice_f = f + f;
    const Lanes log_m = twice_f + twice_f * (s * poly);
    result = e * 0.693147180369123816490 + (e * 1.90821492927058770002e-10 + log_m);
}

// The log-likelihood sum over n observations (terms as loglik_term), in four lanes. Groups of four
// with outcomes 0 or 1 and g in [0, 1] take the vector log (AVX2 build); others the library's.
template <Isa isa>
struct Loglik {
    static LOCUSFIT_LANES_INLINE double run(const double* y, const double* g, Index n) {
        Lanes sum = {};
        const Index n4 = n / 4 * 4;
        for (Index i = 0; i < n4; i += 4) {
            Lanes yi;
            Lanes gi;
            load(yi, y + i);
            load(gi, g + i);
            const LaneMask one = yi == 1.0;
            const LaneMask usable = (one | (yi == 0.0)) & (gi >= 0.0) & (gi <= 1.0);
            if (isa == Isa::avx2_fma && all_lanes(usable)) {
                const Lanes chosen =
                    reinterpret_cast<Lanes>((reinterpret_cast<LaneMask>(gi) & one) |
                                            (reinterpret_cast<LaneMask>(1.0 - gi) & ~one)) +
                    log_floor;
                Lanes term;
                vector_log(term, chosen);
                sum += term;
            } else {
                for (int lane = 0; lane < 4; ++lane) {
                    sum[lane] += loglik_term(yi[lane], gi[lane]);
                }
            }
        }
        double tail = 0.0;
        for (Index i = n4; i < n; ++i) {
            tail += loglik_term(y[i], g[i]);
        }
        return lane_sum(sum) + tail;
    }
};

}  // namespace

void cross_products(const double* const* a, Index na, const double* const* b, Index nb,
                    const double* w, Index n, const double* zero, bool lower_only, double* out,
                    Index ld, double* scratch) {
    lanes::dispatch<CrossProducts>(a, na, b, nb, w, n, zero, lower_only, out, ld, scratch);
}

void masked_cross_products(const double* const* a, Index na, const double* const* b, Index nb,
                           Index n, const double* zero, double* out, Index ld, double* squares,
                           MissingRows* missing, double* scratch) {
    lanes::dispatch<MaskedProducts>(a, na, b, nb, n, zero, out, ld, squares, missing, scratch);
}

UpdateSums logistic_update(const double* const* a, Index na, const double* c, Index n,
                           const double* y, const double* eta_in, double margin, double* eta_out,
                           double* g, double* r, double* score, double* score_lanes) {
    return lanes::dispatch<Update>(a, na, c, n, y, eta_in, margin, eta_out, g, r, score,
                                   score_lanes);
}

double logistic_loglik(const double* y, const double* g, Index n) {
    return lanes::dispatch<Loglik>(y, g, n);
}

Index cross_products_scratch(Index na, Index nb) {
    // Column counts padded to every tile shape used (2 or 4 columns of a, 3 or 4 of b).
    const Index padded_a = (na + 3) / 4 * 4;
    const Index padded_b = (nb + 11) / 12 * 12;
    return padded_a * padded_b * 4 + padded_a * 4;
}

}  // namespace locusfit_internal
