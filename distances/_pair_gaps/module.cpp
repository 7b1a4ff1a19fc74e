// _pair_gaps: dense pairwise distance matrices (squared Euclidean, Euclidean,
// Manhattan, Chebyshev, Minkowski, Canberra, Bray-Curtis). Binding layer:
// conversion, checks in order, allocation, lock release.
#include <pybind11/pybind11.h>

#include "common/finite.hpp"
#include "common/metrics.hpp"
#include "common/pyarray.hpp"
#include "distances/_pair_gaps/pairwise.hpp"

namespace py = pybind11;
using zx::carray;
namespace metric = zx::metric;

namespace {

// The checks every function shares, then the (n_X, n_Y) result filled by the
// metric with the interpreter lock released.
template <class M>
carray<double> pairwise(const M& m, const carray<double>& X, const carray<double>& Y) {
    // X is checked before Y, so when both are bad the error names X.
    zx::require_2d_nonempty(X, "X");
    zx::require_2d_nonempty(Y, "Y");
    // The feature counts are compared only after both inputs are known to be non-empty 2-D arrays.
    if (X.shape(1) != Y.shape(1)) {
        throw py::value_error("X and Y must have the same number of features");
    }
    const py::ssize_t nx = X.shape(0), ny = Y.shape(0), d = X.shape(1);
    // The result is allocated while the interpreter lock is still held. Only raw pointers cross
    // into the released section.
    auto out = zx::new_array<double>({nx, ny});
    double* o = out.mutable_data();
    {
        // The kernel uses only X.data(), Y.data() and o, so it can run without the lock.
        py::gil_scoped_release release;
        zx::pair_gaps::pairwise_matrix(m, X.data(), nx, Y.data(), ny, d, o);
    }
    return out;
}

carray<double> pairwise_squared_euclidean(const carray<double>& X, const carray<double>& Y) {
    return pairwise(metric::SqEuclidean{}, X, Y);
}

carray<double> pairwise_distances(const carray<double>& X, const carray<double>& Y) {
    // Euclidean distances use the ClampedSqrt root of the squared sums.
    return pairwise(metric::Euclidean<zx::ClampedSqrt>{}, X, Y);
}

carray<double> pairwise_manhattan_distances(const carray<double>& X, const carray<double>& Y) {
    return pairwise(metric::Manhattan{}, X, Y);
}

carray<double> pairwise_chebyshev(const carray<double>& X, const carray<double>& Y) {
    return pairwise(metric::Chebyshev{}, X, Y);
}

carray<double> pairwise_minkowski(const carray<double>& X, const carray<double>& Y, double p) {
    // p is checked before either array. NaN and infinity fail is_finite, and zero or negative
    // values fail the sign test.
    if (!zx::is_finite(p) || 0.0 >= p) throw py::value_error("p must be positive and finite");
    return pairwise(metric::Minkowski(p), X, Y);
}

carray<double> pairwise_canberra(const carray<double>& X, const carray<double>& Y) {
    // Canberra and Bray-Curtis both use the FloorKeepNan policy.
    return pairwise(metric::Canberra<zx::FloorKeepNan>{}, X, Y);
}

carray<double> pairwise_bray_curtis(const carray<double>& X, const carray<double>& Y) {
    return pairwise(metric::BrayCurtis<zx::FloorKeepNan>{}, X, Y);
}

}  // namespace

PYBIND11_MODULE(_pair_gaps, m) {
    m.doc() = "Accelerated pairwise distance functions.";
    // Registered without argument names: every parameter is positional only.
    m.def("pairwise_squared_euclidean", &pairwise_squared_euclidean);
    m.def("pairwise_distances", &pairwise_distances);
    m.def("pairwise_manhattan_distances", &pairwise_manhattan_distances);
    m.def("pairwise_chebyshev", &pairwise_chebyshev);
    m.def("pairwise_minkowski", &pairwise_minkowski);
    m.def("pairwise_canberra", &pairwise_canberra);
    m.def("pairwise_bray_curtis", &pairwise_bray_curtis);
}
