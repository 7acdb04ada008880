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

}  // namespace

PreparedGroup prepare_group(const ConstMatrix& covariates, const ConstMatrix& y) {
    const Index n = covariates.rows();
    const Index p = covariates.cols();
    const Index n_traits = y.cols();
    PreparedGroup group;
    group.design.resize(checked_size(n, p));
    group.traits.resize(checked_size(n, n_traits));
    group.ctc.assign(checked_size(p, p), 0.0);
    group.cty.assign(checked_size(n_traits, p), 0.0);
    group.yty.assign(static_cast<std::size_t>(n_traits), 0.0);
    for (Index c = 0; c < p; ++c) {
        for (Index i = 0; i < n; ++i) {
            group.design[static_cast<std::size_t>(c * n + i)] = covariates(i, c);
        }
        for (Index r = c; r < p; ++r) {
            double s = 0.0;
            for (Index i = 0; i < n; ++i) {
                s += covariates(i, r) * covariates(i, c);
            }
            group.ctc[static_cast<std::size_t>(r * p + c)] = s;
            group.ctc[static_cast<std::size_t>(c * p + r)] = s;
        }
    }
    for (Index t = 0; t < n_traits; ++t) {
        double* yty = group.yty.data() + t;
        traits::residualise(covariates, y.col(t), group.traits.data() + t * n,
                            group.cty.data() + t * p, yty);
        const double largest = n > 0 ? y.col(t).cwiseAbs().maxCoeff() : 0.0;
        if (!(largest <= max_offset_ratio * std::sqrt(*yty / static_cast<double>(n)))) {
            *yty = std::numeric_limits<double>::quiet_NaN();  // every pair to the exact test
        }
    }
    return group;
}

Index batch_variants(Index n) {
    // The panel (variants x its chunk of rows) stays in the second-level cache; more variants per
    // block read the shared columns less often, to little gain past a few dozen.
    (void)n;
    return 64;
}

void decode_codes(const std::uint8_t* codes, const std::int64_t* sample_map, Index n,
                  const double dosage[4], double* out) {
    for (Index i = 0; i < n; ++i) {
        const std::int64_t s = sample_map[i];
        out[i] = dosage[(codes[s >> 2] >> (2 * (s & 3))) & 3u];
    }
}

void column_sums(const double* column, Index n, const double* const weights[3], double* out) {
    double missing = 0.0;
    double total = 0.0;
    double high = -std::numeric_limits<double>::infinity();
    double low = std::numeric_limits<double>::infinity();
    double missing_weight[3] = {0.0, 0.0, 0.0};
    for (Index i = 0; i < n; ++i) {
        const double x = column[i];
        if (std::isnan(x)) {
            missing += 1.0;
            for (Index k = 0; k < 3; ++k) {
                missing_weight[k] += weights[k][i];
            }
        } else {
            total += x;
            high = std::max(high, x);
            low = std::min(low, x);
        }
    }
    const bool none = missing == static_cast<double>(n);
    out[0] = missing;
    out[1] = total;
    out[2] = none ? std::numeric_limits<double>::quiet_NaN() : high;
    out[3] = none ? std::numeric_limits<double>::quiet_NaN() : low;
    for (Index k = 0; k < 3; ++k) {
        out[4 + k] = missing_weight[k];
    }
}

void code_sums(const CodeVariants& source, Index variant, const PanelVariant& noted, Index n,
               const double* const weights[3], std::vector<double>& buffer, double* out) {
    // Sums of whole numbers below 2^53 are exact in any order: from the counts of each code.
    bool whole = true;
    for (const double d : source.dosage) {
        whole = whole && (std::isnan(d) || (std::abs(d) <= 1048576.0 && d == std::floor(d)));
    }
    if (!whole) {
        buffer.resize(static_cast<std::size_t>(n));
        decode_codes(source.codes + variant * source.width, source.sample_map, n, source.dosage,
                     buffer.data());
        column_sums(buffer.data(), n, weights, out);
        return;
    }
    double total = 0.0;
    double high = -std::numeric_limits<double>::infinity();
    double low = std::numeric_limits<double>::infinity();
    bool any = false;
    for (int c = 0; c < 4; ++c) {
        const double d = source.dosage[c];
        if (std::isnan(d) || noted.counts[c] == 0.0) {
            continue;
        }
        total += noted.counts[c] * d;
        high = std::max(high, d);
        low = std::min(low, d);
        any = true;
    }
    double missing_weight[3] = {0.0, 0.0, 0.0};
    for (const Index d : noted.missing) {
        for (Index k = 0; k < 3; ++k) {
            missing_weight[k] += weights[k][d];
        }
    }
    out[0] = static_cast<double>(noted.missing.size());
    out[1] = total;
    out[2] = any ? high : std::numeric_limits<double>::quiet_NaN();
    out[3] = any ? low : std::numeric_limits<double>::quiet_NaN();
    for (Index k = 0; k < 3; ++k) {
        out[4 + k] = missing_weight[k];
    }
}

namespace {

// The covariates, then the traits: the shared columns of a group's panel products.
std::vector<const double*> group_columns(const LinearGroup& group) {
    std::vector<const double*> columns(static_cast<std::size_t>(group.p + group.n_traits));
    for (Index c = 0; c < group.p; ++c) {
        columns[static_cast<std::size_t>(c)] = group.design + c * group.n;
    }
    for (Index t = 0; t < group.n_traits; ++t) {
        columns[static_cast<std::size_t>(group.p + t)] = group.traits + t * group.n;
    }
    return columns;
}

}  // namespace

LinearScan::LinearScan(const LinearGroup& group)
    : group_(group),
      others_(group_columns(group)),
      panel_(group.n, others_.data(), group.p + group.n_traits, nullptr, nullptr,
             batch_variants(group.n)) {}

void LinearScan::run(const CodeVariants& source, Index first, Index count, Index m_total,
                     double* res, std::uint8_t* answered) {
    panel_.run(source, first, count);
    tests(count, first, m_total, res, answered);
}

void LinearScan::run(const ColumnVariants& source, Index first, Index count, Index m_total,
                     double* res, std::uint8_t* answered) {
    panel_.run(source, count);
    tests(count, first, m_total, res, answered);
}

void LinearScan::tests(Index count, Index first_variant, Index m_total, double* res,
                       std::uint8_t* answered) {
    const LinearGroup& group = group_;
    const Index n = group.n;
    const Index p = group.p;
    const Index n_traits = group.n_traits;
    const Index q = p + 1;
    const double eps = std::numeric_limits<double>::epsilon();
    Eigen::MatrixXd gram(q, q);
    Eigen::VectorXd rhs(q), beta(q);
    locusfit_internal::SmallSpdSolver solver;
    solver.reserve(q);
    for (Index j = 0; j < count; ++j) {
        const PanelVariant& noted = panel_.variant(j);
        const Index n_dropped = static_cast<Index>(noted.missing.size());
        const Index n_obs = n - n_dropped;
        const Index out_j = first_variant + j;
        const auto decline_all = [&]() {
            for (Index t = 0; t < n_traits; ++t) {
                answered[t * m_total + out_j] = 0;
            }
        };
        if (n_obs <= q || noted.infinity) {
            decline_all();
            continue;
        }
        const double* row_j = panel_.products(j);
        gram(0, 0) = noted.square;
        // What the dropped rows hold of the covariates' and the traits' sums.
        const std::vector<double>& dropped_sums = noted.dropped;
        const Index width = p + n_traits;
        bool ok = true;
        for (Index c = 0; c < p; ++c) {
            gram(c + 1, 0) = row_j[c];
            for (Index r = c; r < p; ++r) {
                const double s = dropped_sums[static_cast<std::size_t>(c * width + r)];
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
        for (Index t = 0; t < n_traits; ++t) {
            const Index trait_column = p + t;
            const double trait_squares =
                dropped_sums[static_cast<std::size_t>(trait_column * width + trait_column)];
            rhs(0) = row_j[trait_column];
            for (Index c = 0; c < p; ++c) {
                rhs(c + 1) = group.cty[static_cast<std::size_t>(t * p + c)] -
                             dropped_sums[static_cast<std::size_t>(c * width + trait_column)];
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
