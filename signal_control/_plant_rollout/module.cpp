// _plant_rollout: the states of a discrete-time linear plant driven by a
// control sequence, computed without calling back into Python. Binding layer:
// conversion, the shape checks in order, allocation with the lock held, the
// rollout with the lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "common/checks.hpp"
#include "common/column_panels.hpp"
#include "common/pyarray.hpp"
#include "signal_control/_plant_rollout/rollout_kernel.hpp"

namespace py = pybind11;
using zx::carray;

namespace {

carray<double> linear_rollout(const carray<double>& A, const carray<double>& B,
                              const carray<double>& x0, const carray<double>& U) {
    if (A.ndim() != 2 || A.shape(0) != A.shape(1)) {
        throw py::value_error("A must be a square 2D matrix");
    }
    const std::int64_t n = A.shape(0);
    if (B.ndim() != 2 || B.shape(0) != n || B.shape(1) < 1) {
        throw py::value_error("B must have shape (A.shape[0], control_dim)");
    }
    const std::int64_t m = B.shape(1);
    if (x0.ndim() != 1 || x0.shape(0) != n) {
        throw py::value_error("x0 must have shape (A.shape[0],)");
    }
    if (U.ndim() != 2 || U.shape(1) != m) {
        throw py::value_error("U must have shape (steps, B.shape[1])");
    }
    const std::int64_t steps = U.shape(0);

    carray<double> X = zx::new_result_carray<double>({steps + 1, n});
    zx::ColumnPanels A_cols(n, n);
    zx::ColumnPanels B_cols(n, m);
    double* out = X.mutable_data();
    {
        py::gil_scoped_release release;
        A_cols.fill(A.data());
        B_cols.fill(B.data());
        zx::plant::linear_rollout(A_cols, B_cols, x0.data(), U.data(), steps, n, m, out);
    }
    return X;
}

}  // namespace

PYBIND11_MODULE(_plant_rollout, m) {
    m.doc() = "Accelerated kernels for control workloads that need no Python callbacks.";
    m.def("linear_rollout", &linear_rollout, py::arg("A"), py::arg("B"), py::arg("x0"),
          py::arg("U"));
}
