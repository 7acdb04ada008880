// Registers the table reader's functions on the private module.
#pragma once

#include <pybind11/pybind11.h>

void add_table_functions(pybind11::module_& m);
