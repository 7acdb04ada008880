// The argument checks shared by the block routines of locusscan's private module (Firth tests,
// HC3 tests): the chunk's shapes, the tested positions, the listed blocks and the result matrix.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "array_views.hpp"

namespace kernel_checks {

using array_views::Index;

// Throws std::invalid_argument with the routine's tag, e.g. "[locusscan._kernels.linear_hc3] ...".
[[noreturn]] inline void refuse(const char* routine, const std::string& what) {
    throw std::invalid_argument(std::string("[locusscan._kernels.") + routine + "] " + what);
}

// What a block routine was given: an n x m genotype chunk cut into blocks of test_size columns,
// the rows of the covariates, the entries of the phenotype, the tested block positions and the
// result matrix's shape. blocks: the blocks listed for testing (res has one row per entry), or
// null when every block of the chunk is tested (res has one row per block).
struct BlockArguments {
    Index n;
    Index m;
    Index covariate_rows;
    Index phenotype_size;
    int test_size;
    const std::vector<int>& tested_cols;
    const std::vector<int>* blocks;
    Index res_rows;
    Index res_cols;
};

// Checks the arguments in the order the routines document (test_size, the row counts, the tested
// positions, the listed blocks, the result's shape) and returns the number of blocks in the
// chunk. With distinct_tested, a repeated entry of tested_cols is refused too.
inline Index check_block_arguments(const char* routine, const BlockArguments& args,
                                   bool distinct_tested) {
    if (args.test_size < 1) {
        refuse(routine, "test_size must be at least 1, got " + std::to_string(args.test_size));
    }
    const Index width = args.test_size;
    const Index n_test = args.m / width;
    if (args.covariate_rows != args.n) {
        refuse(routine, "covariates has " + std::to_string(args.covariate_rows) +
                            " rows but genotypes has " + std::to_string(args.n));
    }
    if (args.phenotype_size != args.n) {
        refuse(routine, "phenotype has " + std::to_string(args.phenotype_size) +
                            " entries but genotypes has " + std::to_string(args.n) + " rows");
    }
    const std::vector<int>& tested = args.tested_cols;
    for (size_t k = 0; k < tested.size(); ++k) {
        const int col = tested[k];
        if (col < 0 || col >= args.test_size) {
            refuse(routine,
                   "tested_cols entry " + std::to_string(col) + " is outside 0 ... test_size - 1");
        }
        for (size_t seen = 0; distinct_tested && seen < k; ++seen) {
            if (tested[seen] == col) {
                refuse(routine, "tested_cols entry " + std::to_string(col) + " is repeated");
            }
        }
    }
    if (args.blocks != nullptr) {
        for (const int block : *args.blocks) {
            if (block < 0 || block >= n_test) {
                refuse(routine, "blocks entry " + std::to_string(block) + " is outside 0 ... " +
                                    std::to_string(n_test - 1) + " (the chunk holds " +
                                    std::to_string(n_test) + " blocks)");
            }
        }
    }
    const Index rows = args.blocks != nullptr ? static_cast<Index>(args.blocks->size()) : n_test;
    if (args.res_rows != rows || args.res_cols != 2 * width + 2) {
        refuse(routine, std::string("res should be a matrix of size (") +
                            (args.blocks != nullptr ? "len(blocks)" : "n_test") +
                            ", test_size * 2 + 2)");
    }
    return n_test;
}

}  // namespace kernel_checks
