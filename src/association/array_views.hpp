// Views onto the caller's NumPy arrays, shared by the routines of locusscan's private module
// (Firth fits, HC3 tests, many-trait tests): read-only inputs in any memory layout, without a
// copy, and a row-major view onto a C-contiguous result matrix.
#pragma once

#include <Eigen/Dense>

namespace array_views {

using Index = Eigen::Index;
using ConstMatrix =
    Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
using ConstVector = Eigen::Ref<const Eigen::VectorXd, 0, Eigen::InnerStride<Eigen::Dynamic>>;
using ResultRows =
    Eigen::Ref<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>, 0,
               Eigen::OuterStride<Eigen::Dynamic>>;

}  // namespace array_views
