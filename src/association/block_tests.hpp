// Pieces shared by the block tests (logistic_lrt and linear_f_test; the layout of a result row also
// by the Firth and HC3 tests of locusscan's private module): argument checks, the missing-value
// screen of a block and the writers of a result row.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "association.hpp"

namespace block_tests {

using Index = Eigen::Index;

// Throws std::invalid_argument with the routine's tag, e.g. "[locusfit.linear_f_test] ...".
[[noreturn]] inline void refuse(const char* routine, const std::string& what) {
    throw std::invalid_argument(std::string("[locusfit.") + routine + "] " + what);
}

inline void check_test_size(const char* routine, int test_size) {
    if (test_size < 1) {
        refuse(routine, "test_size must be at least 1, got " + std::to_string(test_size));
    }
}

// n_test = m / test_size; res must be n_test x (2 test_size + 2). All in 64-bit arithmetic.
inline Index checked_test_count(const char* routine, Index m, int test_size,
                                const ResultMatrix& res) {
    const Index n_test = m / test_size;
    const Index width = 2 * static_cast<Index>(test_size) + 2;
    if (res.rows() != n_test || res.cols() != width) {
        refuse(routine, "res should be a matrix of size (n_test, test_size * 2 + 2)");
    }
    return n_test;
}

inline void check_rows(const char* routine, const char* what, Index rows, Index n) {
    if (rows != n) {
        refuse(routine, std::string(what) + " has " + std::to_string(rows) +
                            " rows but genotypes has " + std::to_string(n));
    }
}

// Every entry of tested_cols must lie in 0 ... limit - 1.
inline void check_tested_cols(const char* routine, const std::vector<int>& tested_cols, Index limit,
                              const char* range_name) {
    for (const int col : tested_cols) {
        if (col < 0 || col >= limit) {
            refuse(routine, "tested_cols entry " + std::to_string(col) + " is outside 0 ... " +
                                range_name + " - 1 = " + std::to_string(limit - 1));
        }
    }
}

// The missing-value screen of one block, with storage reused from block to block.
struct BlockScreen {
    Eigen::MatrixXd block0;              // the block with every value of a dropped row set to 0
    std::vector<unsigned char> missing;  // 1 for a row with a NaN in the block
    std::vector<Index> dropped;          // rows with a NaN in the block, ascending
    std::vector<Index> kept;             // rows without, ascending (filled by list_kept)
    bool has_infinity = false;           // an infinite value somewhere in the block

    void reserve(Index n, Index width) {
        block0.resize(n, width);
        missing.assign(static_cast<size_t>(n), 0);
        dropped.reserve(static_cast<size_t>(n));
        kept.reserve(static_cast<size_t>(n));
    }

    // Screens the n x width block stored column-major at block (only NaN counts as missing;
    // infinities are present values).
    void screen(const double* block, Index n, Index width) {
        has_infinity = false;
        if (width == 1) {
            dropped.clear();
            has_infinity = screen_column(block, n, block0.data(), dropped);
            return;
        }
        for (const Index d : dropped) {
            missing[static_cast<size_t>(d)] = 0;  // clear the marks of the previous block
        }
        for (Index k = 0; k < width; ++k) {
            column_nan_.clear();
            has_infinity |= screen_column(block + k * n, n, block0.col(k).data(), column_nan_);
            for (const Index r : column_nan_) {
                missing[static_cast<size_t>(r)] = 1;
            }
        }
        dropped.clear();
        const unsigned char* flags = missing.data();
        Index r = 0;
        for (; r + 8 <= n; r += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, flags + r, sizeof(word));
            if (word != 0) {
                for (Index j = r; j < r + 8; ++j) {
                    if (flags[j]) {
                        dropped.push_back(j);
                    }
                }
            }
        }
        for (; r < n; ++r) {
            if (flags[r]) {
                dropped.push_back(r);
            }
        }
        for (const Index d : dropped) {
            block0.row(d).setZero();
        }
    }

    // Screens the single column at column like screen() without copying it: block0 is left as it
    // is.
    void scan(const double* column, Index n) {
        dropped.clear();
        has_infinity = screen_column<false>(column, n, nullptr, dropped);
    }

    Index n_obs() const { return static_cast<Index>(missing.size() - dropped.size()); }

   private:
    std::vector<Index> column_nan_;

    // Copies column to out with NaN set to 0 (when Copy) and appends the rows of the NaN to
    // nan_rows (ascending). Returns whether the column holds an infinity. Works in groups of eight
    // rows: x - x is 0 for every finite x, so one sum flags a group that needs a closer look.
    template <bool Copy = true>
    static bool screen_column(const double* column, Index n, double* out,
                              std::vector<Index>& nan_rows) {
        bool infinity = false;
        Index r = 0;
        for (; r + 8 <= n; r += 8) {
            double d[8];
            for (Index j = 0; j < 8; ++j) {
                const double x = column[r + j];
                d[j] = x - x;
                if (Copy) {
                    out[r + j] = x;
                }
            }
            const double flag = ((d[0] + d[1]) + (d[2] + d[3])) + ((d[4] + d[5]) + (d[6] + d[7]));
            if (flag != 0.0) {  // NaN: a NaN or an infinity in the group
                for (Index j = r; j < r + 8; ++j) {
                    const double x = column[j];
                    if (std::isnan(x)) {
                        if (Copy) {
                            out[j] = 0.0;
                        }
                        nan_rows.push_back(j);
                    } else if (std::isinf(x)) {
                        infinity = true;
                    }
                }
            }
        }
        for (; r < n; ++r) {
            const double x = column[r];
            if (Copy) {
                out[r] = std::isnan(x) ? 0.0 : x;
            }
            if (std::isnan(x)) {
                nan_rows.push_back(r);
            }
            infinity = infinity || std::isinf(x);
        }
        return infinity;
    }

   public:
    // Fills kept from the last screen.
    void list_kept() {
        kept.clear();
        Index next = 0;
        for (const Index d : dropped) {
            for (; next < d; ++next) {
                kept.push_back(next);
            }
            next = d + 1;
        }
        for (; next < static_cast<Index>(missing.size()); ++next) {
            kept.push_back(next);
        }
    }
};

// Copies the entries of the n-vector src at the rows not listed in dropped (ascending) to dst.
inline void gather_kept(const double* src, Index n, const std::vector<Index>& dropped,
                        double* dst) {
    Index from = 0;
    for (const Index d : dropped) {
        std::copy(src + from, src + d, dst);
        dst += d - from;
        from = d + 1;
    }
    std::copy(src + from, src + n, dst);
}

// X^T X of a block's kept design [block columns, covariates]: the covariate part is summed once
// per call over all rows and corrected for the rows a block drops (or summed afresh when a block
// drops many), the block part is summed over the rows with the dropped ones set to 0.
class KeptGram {
   public:
    void prepare(const Eigen::MatrixXd& covariates) {
        const Index p = covariates.cols();
        ctc_.setZero(p, p);
        ctc_.selfadjointView<Eigen::Lower>().rankUpdate(covariates.transpose());
        kept_covariates_.resize(covariates.rows(), p);
    }

    // As prepare(), with C^T C (lower triangle) computed by the caller.
    void prepare(const Eigen::MatrixXd& covariates, const Eigen::MatrixXd& ctc) {
        ctc_ = ctc;
        kept_covariates_.resize(covariates.rows(), covariates.cols());
    }

    // C^T C over all rows (lower triangle).
    const Eigen::MatrixXd& full() const { return ctc_; }

    // Lower triangle of the kept Gram matrix into gram (q x q, q = width + covariate columns).
    void build(const Eigen::MatrixXd& covariates, const BlockScreen& screen, Index width,
               Eigen::Ref<Eigen::MatrixXd> gram) {
        const Index p = covariates.cols();
        const auto block = screen.block0.leftCols(width);
        gram.topLeftCorner(width, width).triangularView<Eigen::Lower>() = block.transpose() * block;
        gram.bottomLeftCorner(p, width).noalias() = covariates.transpose() * block;
        build_covariate_part(covariates, screen, gram.bottomRightCorner(p, p));
    }

    // Lower triangle of the covariates' kept Gram matrix (p x p) into cc.
    template <typename Corner>
    void build_covariate_part(const Eigen::MatrixXd& covariates, const BlockScreen& screen,
                              Corner&& cc) {
        const Index n = covariates.rows();
        const Index p = covariates.cols();
        const std::vector<Index>& dropped = screen.dropped;
        if (p == 0) {
            return;  // nothing to sum (and no column storage to hand to a product)
        }
        if (4 * static_cast<Index>(dropped.size()) <= n) {
            cc.template triangularView<Eigen::Lower>() = ctc_;
            for (const Index d : dropped) {
                for (Index c = 0; c < p; ++c) {
                    const double x = covariates(d, c);
                    for (Index r = c; r < p; ++r) {
                        cc(r, c) -= covariates(d, r) * x;
                    }
                }
            }
        } else {
            const Index n_obs = n - static_cast<Index>(dropped.size());
            for (Index c = 0; c < p; ++c) {
                gather_kept(covariates.col(c).data(), n, dropped, kept_covariates_.col(c).data());
            }
            cc.setZero();
            cc.template selfadjointView<Eigen::Lower>().rankUpdate(
                kept_covariates_.topRows(n_obs).transpose());
        }
    }

   private:
    Eigen::MatrixXd ctc_;
    Eigen::MatrixXd kept_covariates_;
};

// The layout of a result row of every block test: for each of the block's test_size columns its
// coefficient and standard error (interleaved), then the count of kept observations and the
// statistic.

// A row with no statistic: NaN everywhere except the count of kept observations.
inline void write_empty_row(ResultMatrix& res, Index row, Index test_size, Index n_obs) {
    res.row(row).setConstant(std::numeric_limits<double>::quiet_NaN());
    res(row, 2 * test_size) = static_cast<double>(n_obs);
}

// A full row. coefficient(k) and standard_error(k) give block column k's values (vectors or
// functions of k), read in the order k = 0, 1, ...
template <typename Coefficient, typename StandardError>
void write_row(ResultMatrix& res, Index row, Index test_size, const Coefficient& coefficient,
               const StandardError& standard_error, Index n_obs, double statistic) {
    for (Index k = 0; k < test_size; ++k) {
        res(row, 2 * k) = coefficient(k);
        res(row, 2 * k + 1) = standard_error(k);
    }
    res(row, 2 * test_size) = static_cast<double>(n_obs);
    res(row, 2 * test_size + 1) = statistic;
}

}  // namespace block_tests
