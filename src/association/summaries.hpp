// Per-variant summaries of a genotype chunk over each variant's non-missing rows, in one pass:
// what the scan reports beside the test (allele frequency, counts) and checks before trusting it
// (dosage range, constant columns, constant outcome). Used by locusscan's private module.
#pragma once

#include <Eigen/Core>

namespace summaries {

using Index = Eigen::Index;

// Sums over the rows of one variant.
struct VariantSums {
    double missing;  // rows with NaN
    double total;    // sum of the other values
    double high;     // largest and smallest of the other values (NaN when every row is missing)
    double low;
    // Sums of the three row weights (e.g. 0/1 indicators of an outcome value) over the missing
    // rows.
    double missing_weight[3];
};

// Summaries of the m columns of g (n rows, column j starting at g + j * ld) into out[0 .. m-1].
// weights[k] holds n row weights (k < 3). Column and weight values are read whatever their
// alignment.
void variant_sums(const double* g, Index n, Index m, Index ld, const double* const weights[3],
                  VariantSums* out);

}  // namespace summaries
