// A quantitative trait residualised on the covariates, the first step of the scan engine's
// many-trait tests (src/scan/engine.hpp). Used by locusscan's private module.
#pragma once

#include <Eigen/Dense>

#include "array_views.hpp"

namespace traits {

using array_views::ConstMatrix;
using array_views::ConstVector;
using array_views::Index;

// A trait residualised on the covariates: yt = y - C alpha (alpha from the normal equations),
// with C^T yt and yt^T yt. Any alpha gives the same tests (C is in every design); it only removes
// the part of y the covariates explain, so that sums over yt hold no large means.
void residualise(const ConstMatrix& covariates, const ConstVector& y, double* yt, double* cty,
                 double* yty);

}  // namespace traits
