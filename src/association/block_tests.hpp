// Pieces shared by the two block tests (logistic_lrt and linear_f_test): argument checks, the
// missing-value screen of a block and the layout of a result row.
#pragma once

#include <cmath>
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
inline Index checked_test_count(const char* routine, Index m, int test_size, const ResultMatrix& res) {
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

// Rows, ascending, whose first block_width columns of design hold no NaN (infinities count as
// present). kept is reused between blocks.
inline void select_complete_rows(const Eigen::MatrixXd& design, Index block_width,
                                 std::vector<Index>& kept) {
    const Index n = design.rows();
    std::vector<char> complete(static_cast<size_t>(n), 1);
    for (Index k = 0; k < block_width; ++k) {
        const double* column = design.col(k).data();
        for (Index r = 0; r < n; ++r) {
            if (std::isnan(column[r])) {
                complete[static_cast<size_t>(r)] = 0;
            }
        }
    }
    kept.clear();
    for (Index r = 0; r < n; ++r) {
        if (complete[static_cast<size_t>(r)]) {
            kept.push_back(r);
        }
    }
}

// A row with no statistic: NaN everywhere except the count of kept observations.
inline void write_empty_row(ResultMatrix& res, Index row, Index test_size, Index n_obs) {
    res.row(row).setConstant(std::numeric_limits<double>::quiet_NaN());
    res(row, 2 * test_size) = static_cast<double>(n_obs);
}

}  // namespace block_tests
