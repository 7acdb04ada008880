// The per-variant passes of a logistic chunk on the private module (see scan/chunk_passes.hpp).
#include "passes_functions.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "chunk_passes.hpp"

namespace py = pybind11;

namespace {

using Doubles = py::array_t<double, py::array::forcecast>;
using Outcome = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Whether an array's first value lies where a double may be loaded from. Arrays from pickled
// buffers (a plan sent to a Dask worker) and views into byte arrays need not.
bool aligned(const py::array& a) {
    return reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0;
}

// The outcome as it is, or an aligned copy.
Outcome aligned_outcome(const Outcome& y) {
    return aligned(y) ? y : Outcome::ensure(y.attr("copy")("C"));
}

// The chunk as it lies in memory; a copy (aligned, C order) when its first value is not aligned
// for a double or its strides are not whole doubles.
std::pair<Doubles, chunk_passes::Matrix> matrix_of(const Doubles& g, const Outcome& y,
                                                   const char* name) {
    if (g.ndim() != 2 || y.ndim() != 1 || y.shape(0) != g.shape(0)) {
        throw std::invalid_argument(std::string(name) +
                                    ": g must be 2-D and y hold g.shape[0] values");
    }
    constexpr auto size = static_cast<py::ssize_t>(sizeof(double));
    Doubles held = g;
    if (!aligned(g) || g.strides(0) % size != 0 || g.strides(1) % size != 0) {
        held = Doubles::ensure(g.attr("copy")("C"));
    }
    const chunk_passes::Matrix matrix{held.data(), held.shape(0), held.shape(1),
                                      held.strides(0) / size, held.strides(1) / size};
    return {std::move(held), matrix};
}

py::tuple minor_carriers(const Doubles& g, const Outcome& y) {
    const auto [held, matrix] = matrix_of(g, y, "minor_carriers");
    const Outcome outcome = aligned_outcome(y);
    py::array_t<std::int64_t> cases(matrix.m);
    py::array_t<std::int64_t> controls(matrix.m);
    {
        py::gil_scoped_release release;
        chunk_passes::minor_carriers(matrix, outcome.data(), cases.mutable_data(),
                                     controls.mutable_data());
    }
    return py::make_tuple(cases, controls);
}

py::array_t<bool> separated_blocks(const Doubles& g, const Outcome& y, py::ssize_t block_size,
                                   bool has_constant) {
    const auto [held, matrix] = matrix_of(g, y, "separated_blocks");
    const Outcome outcome = aligned_outcome(y);
    if (block_size < 1 || matrix.m % block_size != 0) {
        throw std::invalid_argument(
            "separated_blocks: block_size must be positive and divide g.shape[1]");
    }
    py::array_t<bool> out(matrix.m / block_size);
    static_assert(sizeof(bool) == sizeof(std::uint8_t), "bool arrays are stored as bytes");
    {
        py::gil_scoped_release release;
        chunk_passes::separated_blocks(matrix, outcome.data(), block_size, has_constant,
                                       reinterpret_cast<std::uint8_t*>(out.mutable_data()));
    }
    return out;
}

}  // namespace

void add_passes_functions(py::module_& m) {
    m.def("minor_carriers", &minor_carriers,
          "Per column of g (n x m float64, NaN missing): the non-missing rows at least 0.5 from\n"
          "the major homozygote (0 when the column's mean is at most 1, else 2) among the rows\n"
          "with y == 1 and among the others, as two int64 arrays.",
          py::arg("g"), py::arg("y"));
    m.def("separated_blocks", &separated_blocks,
          "Per block of block_size columns of g (n x m float64, NaN missing), over the rows with\n"
          "no NaN in the block: whether a column's rows above its smallest value, or below its\n"
          "largest, are all cases (y == 1) or all controls; without a constant column only a\n"
          "side whose edge is 0 counts. One bool per block.",
          py::arg("g"), py::arg("y"), py::arg("block_size"), py::arg("has_constant"));
}
