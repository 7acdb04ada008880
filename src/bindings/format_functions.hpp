// Registers the genotype file decoders' functions (BGEN blocks, VCF text, BCF records) on the
// private module.
#pragma once

#include <pybind11/pybind11.h>

void add_format_functions(pybind11::module_& m);
