#include "engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "linear_fast.hpp"
#include "traits.hpp"

namespace scan_engine {

namespace {

// Rows per block of the products: a block's rows of a panel stay in the first two cache levels
// while every variant of the chunk adds its calls in those rows. The blocking does not change any
// sum (each accumulator still adds its rows in order).
constexpr Index row_block = 2048;
// Largest share of a sum (a covariate's sum of squares, or a trait's) that the rows a variant
// drops may hold, against its kept rows' share, for the difference of the two to serve the test.
constexpr double max_dropped_share = 3.0;
// Largest ratio of the kept rows' sum of squares of a residualised trait to the residual sum of
// squares: beyond it the normal equations lose the genotype coefficient's digits.
constexpr double max_explained_ratio = 1e4;
// The rss from the sums must exceed its rounding error bound by this factor.
constexpr double rss_margin = 1e11;
// Largest ratio of a phenotype's largest magnitude to the root mean square of its residualised
// values: beyond it the rounding of y - C alpha (relative to y) is no longer negligible against
// what the tests measure, and the exact test answers.
constexpr double max_offset_ratio = 1e4;

std::size_t checked_size(Index a, Index b) {
    if (a < 0 || b < 0 ||
        (a > 0 && static_cast<std::size_t>(b) > std::numeric_limits<std::size_t>::max() /
                                                    sizeof(double) / static_cast<std::size_t>(a))) {
        throw std::length_error("scan engine: array size out of range");
    }
    return static_cast<std::size_t>(a) * static_cast<std::size_t>(b);
}

void pack(const double* column, Index n, Index k, double* panels) {
    double* panel = panels + (k / panel_width) * n * panel_width + k % panel_width;
    for (Index i = 0; i < n; ++i) {
        panel[i * panel_width] = column[i];
    }
}

// out[l] += sum over calls b ... e - 1 of value * panel row, lane by lane, in call order.
void accumulate(const double* values, const Index* rows, Index b, Index e, const double* panel,
                double* out) {
    double acc[panel_width];
    for (Index l = 0; l < panel_width; ++l) {
        acc[l] = out[l];
    }
    for (Index k = b; k < e; ++k) {
        const double x = values[k];
        const double* row = panel + rows[k] * panel_width;
        for (Index l = 0; l < panel_width; ++l) {
            acc[l] += x * row[l];
        }
    }
    for (Index l = 0; l < panel_width; ++l) {
        out[l] = acc[l];
    }
}

void begin_calls(Calls& calls, Index n, Index m) {
    calls.n = n;
    calls.start.assign(1, 0);
    calls.missing_start.assign(1, 0);
    calls.rows.clear();
    calls.values.clear();
    calls.missing.clear();
    calls.squares.clear();
    calls.infinity.clear();
    calls.start.reserve(static_cast<std::size_t>(m) + 1);
    calls.missing_start.reserve(static_cast<std::size_t>(m) + 1);
    calls.squares.reserve(static_cast<std::size_t>(m));
    calls.infinity.reserve(static_cast<std::size_t>(m));
}

// Adds row i's value x to the variant being built; returns x * x (0 for a zero or missing call).
inline double add_call(Calls& calls, Index i, double x, std::uint8_t& infinity) {
    if (std::isnan(x)) {
        calls.missing.push_back(i);
        return 0.0;
    }
    if (x == 0.0) {
        return 0.0;
    }
    if (std::isinf(x)) {
        infinity = 1;
    }
    calls.rows.push_back(i);
    calls.values.push_back(x);
    return x * x;
}

void end_variant(Calls& calls, double squares, std::uint8_t infinity) {
    calls.start.push_back(static_cast<Index>(calls.rows.size()));
    calls.missing_start.push_back(static_cast<Index>(calls.missing.size()));
    calls.squares.push_back(squares);
    calls.infinity.push_back(infinity);
}

}  // namespace

PreparedGroup prepare_group(const ConstMatrix& covariates, const ConstMatrix& y) {
    const Index n = covariates.rows();
    const Index p = covariates.cols();
    const Index n_traits = y.cols();
    PreparedGroup group;
    group.design.assign(checked_size(panel_count(p) * panel_width, n), 0.0);
    group.traits.assign(checked_size(panel_count(n_traits) * panel_width, n), 0.0);
    group.ctc.assign(checked_size(p, p), 0.0);
    group.cty.assign(checked_size(n_traits, p), 0.0);
    group.yty.assign(static_cast<std::size_t>(n_traits), 0.0);
    Eigen::VectorXd column(n);
    for (Index c = 0; c < p; ++c) {
        column = covariates.col(c);
        pack(column.data(), n, c, group.design.data());
        for (Index r = c; r < p; ++r) {
            double s = 0.0;
            for (Index i = 0; i < n; ++i) {
                s += covariates(i, r) * covariates(i, c);
            }
            group.ctc[static_cast<std::size_t>(r * p + c)] = s;
            group.ctc[static_cast<std::size_t>(c * p + r)] = s;
        }
    }
    Eigen::VectorXd yt(n);
    for (Index t = 0; t < n_traits; ++t) {
        double* yty = group.yty.data() + t;
        traits::residualise(covariates, y.col(t), yt.data(), group.cty.data() + t * p, yty);
        pack(yt.data(), n, t, group.traits.data());
        const double largest = n > 0 ? y.col(t).cwiseAbs().maxCoeff() : 0.0;
        if (!(largest <= max_offset_ratio * std::sqrt(*yty / static_cast<double>(n)))) {
            *yty = std::numeric_limits<double>::quiet_NaN();  // every pair to the exact test
        }
    }
    return group;
}

void calls_from_dosages(const ConstMatrix& g, Calls& calls) {
    const Index n = g.rows();
    const Index m = g.cols();
    begin_calls(calls, n, m);
    for (Index j = 0; j < m; ++j) {
        double squares = 0.0;
        std::uint8_t infinity = 0;
        for (Index i = 0; i < n; ++i) {
            squares += add_call(calls, i, g(i, j), infinity);
        }
        end_variant(calls, squares, infinity);
    }
}

void calls_from_codes(const std::uint8_t* codes, Index m, Index bytes_per_variant,
                      const std::int64_t* sample_map, Index n, const double dosage[4],
                      Calls& calls) {
    begin_calls(calls, n, m);
    for (Index j = 0; j < m; ++j) {
        const std::uint8_t* variant = codes + j * bytes_per_variant;
        double squares = 0.0;
        std::uint8_t infinity = 0;
        for (Index i = 0; i < n; ++i) {
            const std::int64_t s = sample_map[i];
            const unsigned code = (variant[s >> 2] >> (2 * (s & 3))) & 3u;
            squares += add_call(calls, i, dosage[code], infinity);
        }
        end_variant(calls, squares, infinity);
    }
}

void call_sums(const Calls& calls, const double* const weights[3], double* out) {
    const Index m = calls.n_variants();
    for (Index j = 0; j < m; ++j) {
        double* row = out + j * 7;
        const Index b = calls.start[static_cast<std::size_t>(j)];
        const Index e = calls.start[static_cast<std::size_t>(j) + 1];
        const Index mb = calls.missing_start[static_cast<std::size_t>(j)];
        const Index me = calls.missing_start[static_cast<std::size_t>(j) + 1];
        const Index n_missing = me - mb;
        double total = 0.0;
        double high = -std::numeric_limits<double>::infinity();
        double low = std::numeric_limits<double>::infinity();
        for (Index k = b; k < e; ++k) {
            const double x = calls.values[static_cast<std::size_t>(k)];
            total += x;
            high = std::max(high, x);
            low = std::min(low, x);
        }
        if (calls.n - n_missing > e - b) {  // zero calls
            high = std::max(high, 0.0);
            low = std::min(low, 0.0);
        }
        const bool none = n_missing == calls.n;
        row[0] = static_cast<double>(n_missing);
        row[1] = total;
        row[2] = none ? std::numeric_limits<double>::quiet_NaN() : high;
        row[3] = none ? std::numeric_limits<double>::quiet_NaN() : low;
        for (Index w = 0; w < 3; ++w) {
            double s = 0.0;
            for (Index k = mb; k < me; ++k) {
                s += weights[w][calls.missing[static_cast<std::size_t>(k)]];
            }
            row[4 + w] = s;
        }
    }
}

void linear_scan(const LinearGroup& group, const Calls& calls, Index first_variant, Index m_total,
                 double* res, std::uint8_t* answered) {
    const Index n = group.n;
    const Index p = group.p;
    const Index n_traits = group.n_traits;
    const Index m = calls.n_variants();
    const Index q = p + 1;
    const Index n_design = panel_count(p);
    const Index n_panels = n_design + panel_count(n_traits);
    const Index width = n_panels * panel_width;

    // products(j, l): sums over variant j's calls of value * lane l of the packed covariates,
    // then of the packed traits.
    std::vector<double> products(checked_size(m, width), 0.0);
    std::vector<Index> cursor(calls.start.begin(), calls.start.end() - 1);
    std::vector<Index> end(cursor.size());
    for (Index first = 0; first < n; first += row_block) {
        const Index last = std::min(n, first + row_block);
        for (Index j = 0; j < m; ++j) {
            const Index stop = calls.start[static_cast<std::size_t>(j) + 1];
            Index e = cursor[static_cast<std::size_t>(j)];
            while (e < stop && calls.rows[static_cast<std::size_t>(e)] < last) {
                ++e;
            }
            end[static_cast<std::size_t>(j)] = e;
        }
        for (Index k = 0; k < n_panels; ++k) {
            const double* panel = k < n_design ? group.design + k * n * panel_width
                                               : group.traits + (k - n_design) * n * panel_width;
            for (Index j = 0; j < m; ++j) {
                accumulate(calls.values.data(), calls.rows.data(),
                           cursor[static_cast<std::size_t>(j)], end[static_cast<std::size_t>(j)],
                           panel, products.data() + j * width + k * panel_width);
            }
        }
        cursor.swap(end);
    }

    const double eps = std::numeric_limits<double>::epsilon();
    Eigen::MatrixXd gram(q, q);
    Eigen::VectorXd rhs(q), beta(q);
    locusfit_internal::SmallSpdSolver solver;
    solver.reserve(q);
    std::vector<double> dropped_design, dropped_trait;
    for (Index j = 0; j < m; ++j) {
        const Index mb = calls.missing_start[static_cast<std::size_t>(j)];
        const Index n_dropped = calls.missing_start[static_cast<std::size_t>(j) + 1] - mb;
        const Index* dropped = calls.missing.data() + mb;
        const Index n_obs = n - n_dropped;
        const Index out_j = first_variant + j;
        const auto decline_all = [&]() {
            for (Index t = 0; t < n_traits; ++t) {
                answered[t * m_total + out_j] = 0;
            }
        };
        if (n_obs <= q || calls.infinity[static_cast<std::size_t>(j)]) {
            decline_all();
            continue;
        }
        // The covariates at the dropped rows, dropped x p.
        dropped_design.resize(checked_size(n_dropped, p));
        for (Index d = 0; d < n_dropped; ++d) {
            for (Index c = 0; c < p; ++c) {
                dropped_design[static_cast<std::size_t>(d * p + c)] =
                    group.design[((c / panel_width) * n + dropped[d]) * panel_width +
                                 c % panel_width];
            }
        }
        const double* row_j = products.data() + j * width;
        gram(0, 0) = calls.squares[static_cast<std::size_t>(j)];
        bool ok = true;
        for (Index c = 0; c < p; ++c) {
            gram(c + 1, 0) = row_j[c];
            for (Index r = c; r < p; ++r) {
                double s = 0.0;
                for (Index d = 0; d < n_dropped; ++d) {
                    s += dropped_design[static_cast<std::size_t>(d * p + r)] *
                         dropped_design[static_cast<std::size_t>(d * p + c)];
                }
                const double full = group.ctc[static_cast<std::size_t>(r * p + c)];
                gram(r + 1, c + 1) = full - s;
                // A difference of sums keeps the kept rows' digits only while the dropped rows
                // do not dominate the sum.
                if (r == c && !(s <= max_dropped_share * (full - s))) {
                    ok = false;
                }
            }
        }
        if (!ok || !solver.factor(gram)) {
            decline_all();
            continue;
        }
        const double inv00 = solver.inverse()(0, 0);
        const double rcond = solver.rcond();
        const double df = static_cast<double>(n_obs - q);
        dropped_trait.resize(static_cast<std::size_t>(n_dropped));
        for (Index t = 0; t < n_traits; ++t) {
            const double* lane =
                group.traits + (t / panel_width) * n * panel_width + t % panel_width;
            double trait_squares = 0.0;
            for (Index d = 0; d < n_dropped; ++d) {
                const double yd = lane[dropped[d] * panel_width];
                dropped_trait[static_cast<std::size_t>(d)] = yd;
                trait_squares += yd * yd;
            }
            rhs(0) = row_j[n_design * panel_width + t];
            for (Index c = 0; c < p; ++c) {
                double s = 0.0;
                for (Index d = 0; d < n_dropped; ++d) {
                    s += dropped_design[static_cast<std::size_t>(d * p + c)] *
                         dropped_trait[static_cast<std::size_t>(d)];
                }
                rhs(c + 1) = group.cty[static_cast<std::size_t>(t * p + c)] - s;
            }
            const double yty = group.yty[static_cast<std::size_t>(t)];
            const double yty_kept = yty - trait_squares;
            std::uint8_t& flag = answered[t * m_total + out_j];
            if (!(trait_squares <= max_dropped_share * yty_kept) || !std::isfinite(yty_kept) ||
                !rhs.allFinite()) {
                flag = 0;
                continue;
            }
            solver.solve(rhs, beta);
            double explained = 0.0;
            for (Index k = 0; k < q; ++k) {
                explained += beta(k) * rhs(k);
            }
            const double rss = yty_kept - explained;
            const double error = eps * (4.0 * yty_kept + std::abs(explained) / rcond);
            if (!(rss > 0.0 && error * rss_margin <= rss &&
                  yty_kept <= max_explained_ratio * rss)) {
                flag = 0;
                continue;
            }
            const double sigma2 = rss / df;
            const double b = beta(0);
            double* row = res + (t * m_total + out_j) * 4;
            row[0] = b;
            row[1] = std::sqrt(inv00 * sigma2);
            row[2] = static_cast<double>(n_obs);
            row[3] = (b * (1.0 / inv00)) * b / sigma2;
            flag = std::isfinite(row[0]) && std::isfinite(row[1]) && std::isfinite(row[3]) ? 1 : 0;
        }
    }
}

}  // namespace scan_engine
