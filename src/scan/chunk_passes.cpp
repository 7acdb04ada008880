#include "chunk_passes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace chunk_passes {

namespace {

// Column-major when the rows of a column are adjacent (or there is one row): columns outer,
// rows inner; otherwise rows outer, so that each pass walks the memory once in order. The loops
// are free of data-dependent branches (a NaN fails every comparison), as the outcome and the
// missing calls follow no pattern a branch predictor could learn.
bool by_columns(const Matrix& g) { return g.row_stride == 1 || g.n <= 1; }

// 1 for a case (y == 1), else 0, per row.
std::vector<std::int64_t> case_flags(const double* y, Index n) {
    std::vector<std::int64_t> flags(static_cast<std::size_t>(n));
    for (Index i = 0; i < n; ++i) {
        flags[static_cast<std::size_t>(i)] = y[i] == 1.0 ? 1 : 0;
    }
    return flags;
}

// Per column first ... first + width - 1: the extremes and, beyond them, the rows and the cases
// among them, over the rows where the value is not NaN and kept (null: every row) is non-zero.
struct Edges {
    std::vector<double> low, high;
    // Per column: rows above low, cases among them, rows below high, cases among them.
    std::vector<std::int64_t> counts;
};

// Column k of e from the n values of column (one row after another), over the rows whose value
// is not NaN and kept(i) true. Four running extremes break the chain of dependent comparisons; the
// extremes are exact whatever the order.
template <typename Kept>
void column_edges(const double* column, Index n, const std::int64_t* is_case, Kept kept, Edges& e,
                  std::size_t k) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double lo[4] = {e.low[k], e.low[k], e.low[k], e.low[k]};
    double hi[4] = {e.high[k], e.high[k], e.high[k], e.high[k]};
    Index i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int u = 0; u < 4; ++u) {
            const double v = kept(i + u) ? column[i + u] : nan;
            lo[u] = v < lo[u] ? v : lo[u];
            hi[u] = v > hi[u] ? v : hi[u];
        }
    }
    for (; i < n; ++i) {
        const double v = kept(i) ? column[i] : nan;
        lo[0] = v < lo[0] ? v : lo[0];
        hi[0] = v > hi[0] ? v : hi[0];
    }
    for (int u = 1; u < 4; ++u) {
        lo[0] = lo[u] < lo[0] ? lo[u] : lo[0];
        hi[0] = hi[u] > hi[0] ? hi[u] : hi[0];
    }
    const double low = lo[0];
    const double high = hi[0];
    std::int64_t above = 0, above_cases = 0, below = 0, below_cases = 0;
    for (i = 0; i < n; ++i) {
        const double v = kept(i) ? column[i] : nan;
        const std::int64_t a = v > low;
        const std::int64_t b = v < high;
        above += a;
        above_cases += a & is_case[i];
        below += b;
        below_cases += b & is_case[i];
    }
    e.low[k] = low;
    e.high[k] = high;
    std::int64_t* c = e.counts.data() + 4 * k;
    c[0] = above;
    c[1] = above_cases;
    c[2] = below;
    c[3] = below_cases;
}

Edges edges(const Matrix& g, const std::int64_t* is_case, Index first, Index width,
            const std::int64_t* kept) {
    const auto w = static_cast<std::size_t>(width);
    Edges e{std::vector<double>(w, std::numeric_limits<double>::infinity()),
            std::vector<double>(w, -std::numeric_limits<double>::infinity()),
            std::vector<std::int64_t>(4 * w, 0)};
    // A dropped row reads as NaN, which no comparison selects.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto value = [&](Index i, double v) { return kept == nullptr || kept[i] ? v : nan; };
    if (by_columns(g)) {
        for (std::size_t k = 0; k < w; ++k) {
            const double* column = g.data + (first + static_cast<Index>(k)) * g.col_stride;
            if (kept == nullptr) {
                column_edges(
                    column, g.n, is_case, [](Index) { return true; }, e, k);
            } else {
                column_edges(
                    column, g.n, is_case, [kept](Index i) { return kept[i] != 0; }, e, k);
            }
        }
        return e;
    }
    for (Index i = 0; i < g.n; ++i) {
        const double* row = g.data + i * g.row_stride + first * g.col_stride;
        for (std::size_t k = 0; k < w; ++k) {
            const double v = value(i, row[static_cast<Index>(k) * g.col_stride]);
            e.low[k] = v < e.low[k] ? v : e.low[k];
            e.high[k] = v > e.high[k] ? v : e.high[k];
        }
    }
    for (Index i = 0; i < g.n; ++i) {
        const double* row = g.data + i * g.row_stride + first * g.col_stride;
        for (std::size_t k = 0; k < w; ++k) {
            const double v = value(i, row[static_cast<Index>(k) * g.col_stride]);
            const std::int64_t a = v > e.low[k];
            const std::int64_t b = v < e.high[k];
            std::int64_t* c = e.counts.data() + 4 * k;
            c[0] += a;
            c[1] += a & is_case[i];
            c[2] += b;
            c[3] += b & is_case[i];
        }
    }
    return e;
}

// Whether column k of e separates the outcome.
bool separates(const Edges& e, std::size_t k, bool has_constant) {
    const std::int64_t* c = e.counts.data() + 4 * k;
    const bool low_side = c[0] > 0 && (c[1] == 0 || c[1] == c[0]);
    const bool high_side = c[2] > 0 && (c[3] == 0 || c[3] == c[2]);
    return (low_side && (has_constant || e.low[k] == 0.0)) ||
           (high_side && (has_constant || e.high[k] == 0.0));
}

}  // namespace

void minor_carriers(const Matrix& g, const double* y, std::int64_t* cases, std::int64_t* controls) {
    const auto m = static_cast<std::size_t>(g.m);
    const std::vector<std::int64_t> is_case = case_flags(y, g.n);
    std::vector<double> total(m, 0.0);
    std::vector<std::int64_t> kept(m, 0);
    std::vector<std::int64_t> carriers(m, 0);
    std::vector<double> major(m);
    // Mean dosage at most 1: the major homozygote is 0 (a NaN sum falls to 2).
    const auto major_of = [](double sum, std::int64_t count) {
        return sum <= static_cast<double>(count) ? 0.0 : 2.0;
    };
    if (by_columns(g)) {
        for (std::size_t j = 0; j < m; ++j) {
            const double* column = g.data + static_cast<Index>(j) * g.col_stride;
            double sum = 0.0;
            std::int64_t count = 0;
            for (Index i = 0; i < g.n; ++i) {
                const double v = column[i];
                const bool ok = !std::isnan(v);
                sum += ok ? v : 0.0;
                count += ok;
            }
            const double hom = major_of(sum, count);
            std::int64_t in_all = 0, in_cases = 0;
            for (Index i = 0; i < g.n; ++i) {
                // |NaN - hom| >= 0.5 is false: a missing call is no carrier.
                const std::int64_t carrier = std::fabs(column[i] - hom) >= 0.5;
                in_all += carrier;
                in_cases += carrier & is_case[static_cast<std::size_t>(i)];
            }
            cases[j] = in_cases;
            controls[j] = in_all - in_cases;
        }
        return;
    }
    for (Index i = 0; i < g.n; ++i) {
        const double* row = g.data + i * g.row_stride;
        for (std::size_t j = 0; j < m; ++j) {
            const double v = row[static_cast<Index>(j) * g.col_stride];
            const bool ok = !std::isnan(v);
            total[j] += ok ? v : 0.0;
            kept[j] += ok;
        }
    }
    for (std::size_t j = 0; j < m; ++j) {
        major[j] = major_of(total[j], kept[j]);
        cases[j] = 0;
    }
    for (Index i = 0; i < g.n; ++i) {
        const double* row = g.data + i * g.row_stride;
        const std::int64_t case_row = is_case[static_cast<std::size_t>(i)];
        for (std::size_t j = 0; j < m; ++j) {
            const std::int64_t carrier =
                std::fabs(row[static_cast<Index>(j) * g.col_stride] - major[j]) >= 0.5;
            carriers[j] += carrier;
            cases[j] += carrier & case_row;
        }
    }
    for (std::size_t j = 0; j < m; ++j) {
        controls[j] = carriers[j] - cases[j];
    }
}

void separated_blocks(const Matrix& g, const double* y, Index block_size, bool has_constant,
                      std::uint8_t* out) {
    const Index n_blocks = g.m / block_size;
    const std::vector<std::int64_t> is_case = case_flags(y, g.n);
    if (block_size == 1) {
        // Each column is its own block: one set of passes over the whole chunk.
        const Edges e = edges(g, is_case.data(), 0, g.m, nullptr);
        for (Index b = 0; b < n_blocks; ++b) {
            out[b] = separates(e, static_cast<std::size_t>(b), has_constant) ? 1 : 0;
        }
        return;
    }
    std::vector<std::int64_t> kept(static_cast<std::size_t>(g.n));
    for (Index b = 0; b < n_blocks; ++b) {
        const Index first = b * block_size;
        std::fill(kept.begin(), kept.end(), 1);
        for (Index j = first; j < first + block_size; ++j) {
            for (Index i = 0; i < g.n; ++i) {
                if (std::isnan(g.data[i * g.row_stride + j * g.col_stride])) {
                    kept[static_cast<std::size_t>(i)] = 0;
                }
            }
        }
        const Edges e = edges(g, is_case.data(), first, block_size, kept.data());
        bool separated = false;
        for (std::size_t k = 0; k < static_cast<std::size_t>(block_size); ++k) {
            separated = separated || separates(e, k, has_constant);
        }
        out[b] = separated ? 1 : 0;
    }
}

}  // namespace chunk_passes
