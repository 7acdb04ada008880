// The locusfit extension module: registration of the association routines.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "association.hpp"

namespace pybind11 {
namespace detail {

// Loads exactly as pybind11's list caster; only the type text reads "List[int]".
template <>
struct type_caster<std::vector<int>> : list_caster<std::vector<int>, int> {
    static constexpr auto name = const_name("List[") + make_caster<int>::name + const_name("]");
};

}  // namespace detail
}  // namespace pybind11

PYBIND11_MODULE(locusfit, m) {
    m.doc() = "Toy C++ implementation with python wrapper for genome-wide association testing";
    m.def("linear_f_test", &linear_f_test);
    m.def("logistic_reg", &logistic_reg);
    m.def("logistic_lrt", &logistic_lrt);
}
