/*
 * Computes, for a block of variants, each variant's dot products with a set of shared columns, its
 * sum of squares and its residual sum, optionally weighted. products() walks the rows in chunks of
 * chunk_rows: a fill callback (fill_codes or fill_columns) writes each variant's chunk into panel_
 * and records missing rows, drop_rows folds those rows into the dropped sums, and PanelChunk
 * multiplies the panel with the shared columns into four-lane accumulators in lanes_. Rows past
 * the last multiple of four are added in scalar code afterwards. run() for codes must build the
 * byte tables before filling.
 */
#include "panel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "lanes.hpp"

namespace scan_engine {

namespace {

using lanes::Isa;
using lanes::Lanes;
using lanes::load;
using lanes::store;

// Register tile: variants by shared columns.
constexpr Index tile_variants = 2;
// With tile_variants this sets a tile of 2 by 6 lane accumulators; the constructor pads the block
// to a multiple of 2 and the shared columns to a multiple of 6, so chunk() needs no partial tiles.
constexpr Index tile_others = 6;

// Throws unless a * b elements of sizeof(double) fit in size_t, so the vector sizes below cannot
// wrap; a zero a or b gives 0.
std::size_t checked_product(Index a, Index b) {
    if (a < 0 || b < 0 ||
        (a > 0 && static_cast<std::size_t>(b) > std::numeric_limits<std::size_t>::max() /
                                                    sizeof(double) / static_cast<std::size_t>(a))) {
        throw std::length_error("panel products: array size out of range");
    }
    return static_cast<std::size_t>(a) * static_cast<std::size_t>(b);
}

// Rounds a non-negative a up to a multiple of b, e.g. round_up(5, 2) = 6 and round_up(1, 6) = 6.
Index round_up(Index a, Index b) { return (a + b - 1) / b * b; }

// One chunk of rows of a block: the panel (variants columns of rows doubles, ld apart) against
// the shared columns others[0 .. n_others - 1] (already at the chunk's first row), rows a
// multiple of four. The lane sums of pair (j, k) at acc + 4 (j * n_others + k), of variant j's
// square at squares + 4 j and of its residual product at residuals + 4 j.
struct ChunkJob {
    const double* panel;
    Index ld;
    Index variants;  // a multiple of tile_variants
    const double* const* others;
    Index n_others;   // a multiple of tile_others
    const double* w;  // null: unweighted
    const double* r;  // weighted only
    Index rows;
    double* acc;
    double* squares;
    double* residuals;
};

// Adds rows 0 .. rows - 1 into J by K lane sums kept in acc (pair (j, k) at 4 (j ld_acc + k));
// loading and storing acc each call is what carries a pair's lane sums across chunks, so row r
// always lands in lane r % 4 in row order.
template <int J, int K, bool Weighted>
LOCUSFIT_LANES_INLINE void tile(const double* const* x, const double* const* o, const double* w,
                                Index rows, double* acc, Index ld_acc) {
    Lanes sum[J][K];
    for (int j = 0; j < J; ++j) {
        for (int k = 0; k < K; ++k) {
            load(sum[j][k], acc + 4 * (j * ld_acc + k));
        }
    }
    for (Index i = 0; i < rows; i += 4) {
        Lanes xa[J];
        for (int j = 0; j < J; ++j) {
            load(xa[j], x[j] + i);
        }
        // Weighted: the variant's values are scaled by w before the products, so each sum is (x w)
        // o.
        if (Weighted) {
            Lanes wv;
            load(wv, w + i);
            for (int j = 0; j < J; ++j) {
                xa[j] = xa[j] * wv;
            }
        }
        for (int k = 0; k < K; ++k) {
            Lanes xb;
            load(xb, o[k] + i);
            for (int j = 0; j < J; ++j) {
                sum[j][k] += xa[j] * xb;
            }
        }
    }
    for (int j = 0; j < J; ++j) {
        for (int k = 0; k < K; ++k) {
            store(acc + 4 * (j * ld_acc + k), sum[j][k]);
        }
    }
}

// Runs every tile for the chunk, then the square and, weighted, the residual of each variant over
// the same rows, each in its own four lanes.
template <bool Weighted>
LOCUSFIT_LANES_INLINE void chunk(const ChunkJob& job) {
    constexpr int J = static_cast<int>(tile_variants);
    constexpr int K = static_cast<int>(tile_others);
    for (Index j0 = 0; j0 < job.variants; j0 += J) {
        const double* x[J];
        for (int j = 0; j < J; ++j) {
            // The panel stores variant j's chunk at panel + j ld, ld being chunk_rows.
            x[j] = job.panel + (j0 + j) * job.ld;
        }
        for (Index k0 = 0; k0 < job.n_others; k0 += K) {
            tile<J, K, Weighted>(x, job.others + k0, job.w, job.rows,
                                 job.acc + 4 * (j0 * job.n_others + k0), job.n_others);
        }
        for (int j = 0; j < J; ++j) {
            Lanes square;
            load(square, job.squares + 4 * (j0 + j));
            Lanes residual;
            if (Weighted) {
                load(residual, job.residuals + 4 * (j0 + j));
            }
            for (Index i = 0; i < job.rows; i += 4) {
                Lanes xv;
                load(xv, x[j] + i);
                // The square here is (x w) x and the residual x r; unweighted the square is x x
                // and residual is not touched.
                if (Weighted) {
                    Lanes wv;
                    Lanes rv;
                    load(wv, job.w + i);
                    load(rv, job.r + i);
                    const Lanes xw = xv * wv;
                    square += xw * xv;
                    residual += xv * rv;
                } else {
                    square += xv * xv;
                }
            }
            store(job.squares + 4 * (j0 + j), square);
            if (Weighted) {
                store(job.residuals + 4 * (j0 + j), residual);
            }
        }
    }
}

template <Isa isa>
struct PanelChunk {
    // Picks the weighted or unweighted instantiation once per chunk from whether w is null.
    static LOCUSFIT_LANES_INLINE void run(const ChunkJob* job) {
        if (job->w != nullptr) {
            chunk<true>(*job);
        } else {
            chunk<false>(*job);
        }
    }
};

}  // namespace

// padded_others_ is at least 6 even with no shared columns, and block_ at least 1; e.g. n_others =
// 3, block = 5 gives padded_others_ = 6 and padded_block_ = 6.
PanelProducts::PanelProducts(Index n, const double* const* others, Index n_others,
                             const double* weights, const double* residuals, Index block)
    : n_(n),
      n_others_(n_others),
      padded_others_(round_up(std::max(n_others, Index{1}), tile_others)),
      weights_(weights),
      residuals_(residuals),
      block_(std::max(block, Index{1})),
      padded_block_(round_up(block_, tile_variants)) {
    if (n < 0 || n_others < 0) {
        throw std::invalid_argument("panel products: negative size");
    }
    // Padding slots stay null; products() reads them as zero_ so the extra tile columns add only
    // zeros.
    others_.assign(static_cast<std::size_t>(padded_others_), nullptr);
    for (Index k = 0; k < n_others; ++k) {
        others_[static_cast<std::size_t>(k)] = others[k];
    }
    panel_.assign(checked_product(padded_block_, chunk_rows), 0.0);
    zero_.assign(static_cast<std::size_t>(chunk_rows), 0.0);
    // lanes_ holds the pair sums (padded_block_ by padded_others_ slots) and then two more slots
    // per variant, its square and its residual, each slot four lanes: for the example above 6 * 8
    // * 4 = 192 doubles.
    lanes_.assign(checked_product(checked_product(padded_block_, padded_others_ + 2), 4), 0.0);
    products_.assign(checked_product(block_, std::max(n_others, Index{1})), 0.0);
    variants_.resize(static_cast<std::size_t>(block_));
    for (PanelVariant& v : variants_) {
        // dropped is n_others by n_others though drop_rows fills only entries with r >= c.
        v.dropped.assign(checked_product(n_others, n_others), 0.0);
        v.dropped_residual.assign(residuals != nullptr ? static_cast<std::size_t>(n_others) : 0,
                                  0.0);
    }
    marks_.resize(static_cast<std::size_t>(block_));
}

template <typename Fill>
void PanelProducts::products(Index count, Fill&& fill) {
    // A count of 0 is allowed; no variant is then touched.
    if (count < 0 || count > block_) {
        throw std::invalid_argument("panel products: more variants than the block holds");
    }
    // Rounded up to a whole tile; the at most one extra column is zeroed below.
    const Index variants = round_up(count, tile_variants);
    const Index ld_others = padded_others_;
    double* const acc = lanes_.data();
    double* const squares = acc + 4 * padded_block_ * ld_others;
    double* const residuals = squares + 4 * padded_block_;
    // All lanes start at zero each run, so sums never carry from one block to the next.
    std::fill(lanes_.begin(), lanes_.end(), 0.0);
    for (Index j = 0; j < count; ++j) {
        PanelVariant& v = variants_[static_cast<std::size_t>(j)];
        v.missing.clear();
        v.infinity = false;
        std::fill(v.counts, v.counts + 4, 0.0);
        std::fill(v.dropped.begin(), v.dropped.end(), 0.0);
        std::fill(v.dropped_residual.begin(), v.dropped_residual.end(), 0.0);
    }
    // Each chunk's missing rows go into the dropped sums while the chunk is in cache.
    const auto fill_and_drop = [&](Index first, Index last) {
        for (Index j = 0; j < count; ++j) {
            marks_[static_cast<std::size_t>(j)] =
                variants_[static_cast<std::size_t>(j)].missing.size();
        }
        fill(first, last);
        for (Index j = 0; j < count; ++j) {
            drop_rows(variants_[static_cast<std::size_t>(j)], marks_[static_cast<std::size_t>(j)]);
        }
    };
    // Tile padding: variants past count read as zero columns.
    for (Index j = count; j < variants; ++j) {
        std::fill(panel_.begin() + j * chunk_rows, panel_.begin() + (j + 1) * chunk_rows, 0.0);
    }
    // Only rows below n4 go through the lanes; e.g. n = 1030 gives n4 = 1028, chunks [0, 256) ..
    // [1024, 1028), and rows 1028 and 1029 handled below.
    const Index n4 = n_ / 4 * 4;
    std::vector<const double*> others(static_cast<std::size_t>(ld_others));
    for (Index first = 0; first < n4; first += chunk_rows) {
        const Index last = std::min(first + chunk_rows, n4);
        fill_and_drop(first, last);
        for (Index k = 0; k < ld_others; ++k) {
            const double* column = others_[static_cast<std::size_t>(k)];
            // Shared columns are offset to the chunk's first row; null padding slots point at
            // zero_, which has chunk_rows zeros, enough for any chunk.
            others[static_cast<std::size_t>(k)] = column != nullptr ? column + first : zero_.data();
        }
        const ChunkJob job{panel_.data(),
                           chunk_rows,
                           variants,
                           others.data(),
                           ld_others,
                           weights_ != nullptr ? weights_ + first : nullptr,
                           residuals_ != nullptr ? residuals_ + first : nullptr,
                           last - first,
                           acc,
                           squares,
                           residuals};
        lanes::dispatch<PanelChunk>(&job);
    }
    // The last n % 4 rows, added after the lanes.
    if (n4 < n_) {
        // The last rows are filled at the panel's start, so row r sits at x[r - n4] below.
        fill_and_drop(n4, n_);
    }
    // Lanes are always added as (0 + 1) + (2 + 3), a fixed order, so the total does not depend on
    // the block.
    const auto lane_total = [](const double* v) { return (v[0] + v[1]) + (v[2] + v[3]); };
    for (Index j = 0; j < count; ++j) {
        const double* x = panel_.data() + j * chunk_rows;
        for (Index k = 0; k < n_others_; ++k) {
            const double* column = others_[static_cast<std::size_t>(k)];
            double tail = 0.0;
            for (Index r = n4; r < n_; ++r) {
                const double xv = weights_ != nullptr ? x[r - n4] * weights_[r] : x[r - n4];
                tail += xv * column[r];
            }
            // products_ is packed with stride n_others_, while the lane slots use the padded
            // stride ld_others.
            products_[static_cast<std::size_t>(j * n_others_ + k)] =
                lane_total(acc + 4 * (j * ld_others + k)) + tail;
        }
        double square_tail = 0.0;
        double residual_tail = 0.0;
        for (Index r = n4; r < n_; ++r) {
            const double xv = x[r - n4];
            const double xw = weights_ != nullptr ? xv * weights_[r] : xv;
            square_tail += xw * xv;
            if (residuals_ != nullptr) {
                residual_tail += xv * residuals_[r];
            }
        }
        PanelVariant& v = variants_[static_cast<std::size_t>(j)];
        v.square = lane_total(squares + 4 * j) + square_tail;
        v.residual = residuals_ != nullptr ? lane_total(residuals + 4 * j) + residual_tail : 0.0;
    }
}

// For each missing row d from index from on, adds o_r(d) w(d) o_c(d) to dropped[c * n_others + r]
// for r >= c, reading the shared columns at the full row d; weighted, also adds o_c(d) r(d) to
// dropped_residual[c].
void PanelProducts::drop_rows(PanelVariant& v, std::size_t from) {
    const Index k_count = n_others_;
    for (std::size_t m = from; m < v.missing.size(); ++m) {
        const Index d = v.missing[m];
        const double weight = weights_ != nullptr ? weights_[d] : 1.0;
        for (Index c = 0; c < k_count; ++c) {
            const double xc = others_[static_cast<std::size_t>(c)][d];
            double* column = v.dropped.data() + c * k_count;
            if (weights_ != nullptr) {
                for (Index r = c; r < k_count; ++r) {
                    column[r] += (others_[static_cast<std::size_t>(r)][d] * weight) * xc;
                }
                v.dropped_residual[static_cast<std::size_t>(c)] += xc * residuals_[d];
            } else {
                for (Index r = c; r < k_count; ++r) {
                    column[r] += others_[static_cast<std::size_t>(r)][d] * xc;
                }
            }
        }
    }
}

void PanelProducts::code_tables(const CodeVariants& source) {
    for (int c = 0; c < 4; ++c) {
        const double d = source.dosage[c];
        // Only NaN marks a code missing; an infinite dosage is read as 0 here and flagged in run()
        // instead.
        code_missing_[c] = std::isnan(d);
        code_value_[c] = std::isfinite(d) ? d : 0.0;  // missing read as 0; infinities declined
    }
    byte_values_.resize(256 * 4);
    byte_counts_.resize(256);
    byte_missing_.resize(256);
    for (unsigned b = 0; b < 256; ++b) {
        std::uint64_t counts = 0;
        std::uint8_t missing = 0;
        // Each of the byte's four 2-bit codes adds 1 to its code's 16-bit field, e.g. byte
        // 0b11100100 holds codes 0, 1, 2, 3 in rows 0 .. 3 and adds 1 to every field.
        for (unsigned k = 0; k < 4; ++k) {
            const unsigned c = (b >> (2 * k)) & 3u;
            byte_values_[b * 4 + k] = code_value_[c];
            counts += std::uint64_t{1} << (16 * c);
            if (code_missing_[c]) {
                missing = static_cast<std::uint8_t>(missing | (1u << k));
            }
        }
        byte_counts_[b] = counts;
        byte_missing_[b] = missing;
    }
}

void PanelProducts::fill_codes(const CodeVariants& source, Index first_variant, Index count,
                               Index first, Index last) {
    const Index rows = last - first;
    const std::int64_t* map = source.sample_map + first;
    // Whole bytes when the chunk's samples run on from a multiple of four.
    bool aligned = rows % 4 == 0 && rows > 0 && map[0] % 4 == 0;
    for (Index i = 1; aligned && i < rows; ++i) {
        aligned = map[i] == map[0] + i;
    }
    for (Index j = 0; j < count; ++j) {
        const std::uint8_t* bytes = source.codes + (first_variant + j) * source.width;
        double* out = panel_.data() + j * chunk_rows;
        PanelVariant& v = variants_[static_cast<std::size_t>(j)];
        if (aligned) {
            const std::uint8_t* b = bytes + map[0] / 4;
            // Packed counts are summed per chunk; with at most chunk_rows = 256 calls per chunk no
            // 16-bit field can overflow into the next.
            std::uint64_t counts = 0;
            for (Index q = 0; q < rows / 4; ++q) {
                const unsigned byte = b[q];
                std::memcpy(out + 4 * q, byte_values_.data() + 4 * byte, 4 * sizeof(double));
                counts += byte_counts_[byte];
                const unsigned missing = byte_missing_[byte];
                if (missing != 0) {
                    for (Index k = 0; k < 4; ++k) {
                        if ((missing >> k) & 1u) {
                            // Rows are pushed in byte and bit order, keeping missing ascending.
                            v.missing.push_back(first + 4 * q + k);
                        }
                    }
                }
            }
            for (int c = 0; c < 4; ++c) {
                v.counts[c] += static_cast<double>((counts >> (16 * c)) & 0xFFFFu);
            }
        } else {
            Index counts[4] = {0, 0, 0, 0};
            for (Index i = 0; i < rows; ++i) {
                const std::int64_t s = map[i];
                const unsigned c = (bytes[s >> 2] >> (2 * (s & 3))) & 3u;
                out[i] = code_value_[c];
                ++counts[c];
                if (code_missing_[c]) {
                    v.missing.push_back(first + i);
                }
            }
            for (int c = 0; c < 4; ++c) {
                v.counts[c] += static_cast<double>(counts[c]);
            }
        }
    }
}

// Rows are written at out[i - first], while missing rows are recorded as absolute row numbers.
void PanelProducts::fill_columns(const ColumnVariants& source, Index count, Index first,
                                 Index last) {
    // Copies rows first ... last - 1 of column (step stride) to out, NaN as 0, noting v's
    // missing rows and infinities.
    const auto copy_slow = [&](const double* column, Index stride, Index from, Index to,
                               double* out, PanelVariant& v) {
        for (Index i = from; i < to; ++i) {
            const double x = column[i * stride];
            if (std::isnan(x)) {
                out[i - first] = 0.0;
                v.missing.push_back(i);
            } else {
                v.infinity = v.infinity || std::isinf(x);
                out[i - first] = x;
            }
        }
    };
    constexpr Index group = 16;
    for (Index j = 0; j < count; ++j) {
        const double* column = source.columns[j];
        double* out = panel_.data() + j * chunk_rows;
        PanelVariant& v = variants_[static_cast<std::size_t>(j)];
        if (source.stride != 1) {
            copy_slow(column, source.stride, first, last, out, v);
            continue;
        }
        // Contiguous: copied a group of rows at a time, looked at closely only where x - x is
        // not 0 (NaN or an infinity).
        Index i = first;
        // A group is copied first; for finite x, x - x is 0, while a NaN or an infinity gives NaN,
        // so only groups holding one are rerun through copy_slow, which overwrites the group with
        // the same values and records its missing rows and infinities.
        for (; i + group <= last; i += group) {
            bool odd = false;
            for (Index k = 0; k < group; ++k) {
                const double x = column[i + k];
                out[i - first + k] = x;
                odd |= !(x - x == 0.0);
            }
            if (odd) {
                copy_slow(column, 1, i, i + group, out, v);
            }
        }
        // Handles the rows after the last whole group, all rows when fewer than 16.
        copy_slow(column, 1, i, last, out, v);
    }
}

void PanelProducts::run(const CodeVariants& source, Index first, Index count) {
    // The byte tables must be built before products() calls fill_codes.
    code_tables(source);
    products(count, [&](Index a, Index b) { fill_codes(source, first, count, a, b); });
    for (Index j = 0; j < count; ++j) {
        PanelVariant& v = variants_[static_cast<std::size_t>(j)];
        for (int c = 0; c < 4; ++c) {
            // An infinite dosage code counts as an infinity only if some call of that code
            // occurred in the block's variant.
            v.infinity = v.infinity || (std::isinf(source.dosage[c]) && v.counts[c] > 0.0);
        }
    }
}

void PanelProducts::run(const ColumnVariants& source, Index count) {
    products(count, [&](Index a, Index b) { fill_columns(source, count, a, b); });
}

}  // namespace scan_engine
