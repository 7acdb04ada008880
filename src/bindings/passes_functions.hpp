// Registers the per-variant passes of a logistic chunk on the private module.
#pragma once

#include <pybind11/pybind11.h>

void add_passes_functions(pybind11::module_& m);
