// zephalux.utils._vector_gaps: one distance between two vectors, returned as
// a Python float. Each input is flattened through NumPy; the float64 metrics
// read the flat buffers in place through their strides with the shared metric
// primitives (NaN-replacing floor, plain square root).
#include "common/metrics.hpp"
#include "common/typed/typed.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

namespace t = zx::typed;
namespace metric = zx::metric;

// Element tags for the views: double for the float64 metric buffers, int64 for the Hamming fast
// path, bool for the Jaccard truth arrays.
ZX_TYPED_ELEMENT(DTYPE_t, double);
ZX_TYPED_ELEMENT(INT_t, std::int64_t);
ZX_TYPED_ELEMENT(BOOL_t, bool);
using Vector = t::View<DTYPE_t, 1>;

// A = np.asarray(a, dtype=np.float64).reshape(-1), held as a 1-D buffer.
void as_vector(PyObject* a, Vector& A) {
    // Any input shape is flattened, so lengths are compared as element counts: shapes (2, 3) and
    // (3, 2) both give 6 and pass the check.
    t::Ref arr = t::np_asarray(a, "float64");
    A = t::flat(arr.get());
}

// Passes the data pointer with the flat view's own stride, so a non-contiguous flat view is read
// in place.
zx::StridedReader reader(const Vector& v) { return {v.strided().data, v.strided().strides[0]}; }

void require_same_length(std::int64_t n, std::int64_t m) {
    if (n != m) t::value_error("a and b must have the same shape");
}

template <class M>
double float64_metric(PyObject* a, PyObject* b, const M& m) {
    Vector A, B;
    as_vector(a, A);
    as_vector(b, B);
    // Both conversions run before the length check, so a conversion error is raised ahead of a
    // shape mismatch.
    require_same_length(A.shape(0), B.shape(0));
    return zx::pair_value_with(m, reader(A), reader(B), A.shape(0));
}

double euclidean_distance(PyObject* a, PyObject* b) {
    return float64_metric(a, b, metric::Euclidean<zx::PlainSqrt>{});
}

double manhattan_distance(PyObject* a, PyObject* b) { return float64_metric(a, b, metric::Manhattan{}); }

double minkowski_distance(PyObject* a, PyObject* b, double p) {
    Vector A, B;
    as_vector(a, A);
    as_vector(b, B);
    // NaN is refused with the non-positive orders.
    if (!(p > 0.0)) t::value_error("p must be positive");
    // p is checked before the lengths, so a bad p with mismatched inputs raises the p error.
    require_same_length(A.shape(0), B.shape(0));
    // The order +inf is the limit of the metric: the Chebyshev distance.
    if (p == std::numeric_limits<double>::infinity()) {
        return zx::pair_value_with(metric::Chebyshev{}, reader(A), reader(B), A.shape(0));
    }
    // Any finite p > 0, including the default 2.0, takes the general Minkowski metric.
    return zx::pair_value_with(metric::Minkowski(p), reader(A), reader(B), A.shape(0));
}

double chebyshev_distance(PyObject* a, PyObject* b) { return float64_metric(a, b, metric::Chebyshev{}); }

double cosine_distance(PyObject* a, PyObject* b) {
    return float64_metric(a, b, metric::CosineDistance<zx::PlainSqrt>{});
}

// Number of positions whose elements differ under Python's `!=`, over the
// element count. Arrays of one numeric element type compare through their
// buffers (the NumPy scalars compare exactly so); others element by element.
template <class E>
bool count_mismatches_typed(PyObject* AA_flat, PyObject* BB_flat, double& acc) {
    t::View<E, 1> x, y;
    // If either array is not a one-dimensional view of E, the function returns before adding
    // anything, so the fallback loop starts from acc = 0.
    if (!x.try_acquire(AA_flat) || !y.try_acquire(BB_flat)) return false;
    const auto& xs = x.strided();
    const auto& ys = y.strided();
    // The two lengths were already checked equal, so xs.shape[0] bounds both reads.
    for (std::int64_t i = 0; i < xs.shape[0]; ++i) {
        if (xs.get(i) != ys.get(i)) acc += 1.0;
    }
    return true;
}

double hamming_distance(PyObject* a, PyObject* b) {
    t::Ref AA = t::np_asarray(a);
    t::Ref BB = t::np_asarray(b);
    t::Ref AA_flat = t::flat(AA.get());
    t::Ref BB_flat = t::flat(BB.get());
    const Py_ssize_t n = t::ssize_attr(AA.get(), "size");
    require_same_length(n, t::ssize_attr(BB.get(), "size"));
    double acc = 0.0;
    // float64 is tried before int64, and both arrays must share the type. An int64 a with a
    // float64 b fails both attempts and takes the element loop.
    if (!count_mismatches_typed<DTYPE_t>(AA_flat.get(), BB_flat.get(), acc) &&
        !count_mismatches_typed<INT_t>(AA_flat.get(), BB_flat.get(), acc)) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            t::Ref x = t::Ref::steal(PySequence_GetItem(AA_flat.get(), i));
            t::Ref y = t::Ref::steal(PySequence_GetItem(BB_flat.get(), i));
            // Python's `!=` on the two elements; a NaN compared with itself counts as a mismatch
            // here, as it does on the typed path.
            t::Ref ne = t::Ref::steal(PyObject_RichCompare(x.get(), y.get(), Py_NE));
            if (t::to_truth(ne.get())) acc += 1.0;
        }
    }
    // Mismatches over the element count: two differing positions out of four give 0.5.
    return acc / static_cast<double>(n);
}

// np.asarray(x).astype(bool): NumPy's truth of every element.
t::Ref as_truth(PyObject* x) {
    t::Ref arr = t::np_asarray(x);
    // Casting to Python's bool type makes every nonzero element true.
    return t::call_method(arr.get(), "astype", {reinterpret_cast<PyObject*>(&PyBool_Type)});
}

double jaccard_distance(PyObject* a, PyObject* b) {
    t::Ref AA = as_truth(a);
    t::Ref BB = as_truth(b);
    t::View<BOOL_t, 1> AA_flat, BB_flat;
    AA_flat = t::flat(AA.get());
    BB_flat = t::flat(BB.get());
    require_same_length(t::ssize_attr(AA.get(), "size"), t::ssize_attr(BB.get(), "size"));
    const auto& xs = AA_flat.strided();
    const auto& ys = BB_flat.strided();
    double inter = 0.0, uni = 0.0;
    for (std::int64_t i = 0; i < xs.shape[0]; ++i) {
        const bool x = xs.get(i), y = ys.get(i);
        if (x && y) inter += 1.0;
        if (x || y) uni += 1.0;
    }
    // uni - inter counts positions where exactly one side is true. For x = [1,1,0] and y =
    // [1,0,1], inter is 1 and uni is 3, giving 2/3. When both are all false, uni is 0 and passes
    // through FloorReplaceNan before the division.
    return (uni - inter) / zx::FloorReplaceNan::apply(uni);
}

double mahalanobis_distance(PyObject* a, PyObject* b, PyObject* VI) {
    Vector A, B;
    as_vector(a, A);
    as_vector(b, B);
    const std::int64_t d = A.shape(0);
    // Scratch buffers of length d for the panel routine, allocated before the length check.
    t::NewArray<DTYPE_t, 1> diff({d}), tmp({d});
    require_same_length(d, B.shape(0));
    t::View<DTYPE_t, 2> VI_mat;
    // With no VI given, a d x d float64 identity matrix is built through NumPy.
    if (VI == Py_None) {
        t::Ref eye = t::np_attr("eye");
        t::Ref size = t::py_int(d);
        t::Ref dtype = t::np_attr("float64");
        VI_mat = t::call(eye.get(), {size.get()}, {{"dtype", dtype.get()}});
    } else {
        VI_mat = t::np_asarray(VI, "float64");
    }
    // Squareness is checked before the size is matched against the feature count.
    if (VI_mat.shape(0) != VI_mat.shape(1)) t::value_error("VI must be a square matrix");
    if (VI_mat.shape(0) != d) t::value_error("VI must match the number of features");
    const auto& v = VI_mat.strided();
    // Both axis strides are passed, so a non-contiguous VI is read in place.
    const zx::StridedMatrix VI_m{v.data, v.shape[0], v.shape[1], v.strides[0], v.strides[1]};
    const double q = zx::mahalanobis_form_by_panels(reader(A), reader(B), VI_m, d, diff.data(), tmp.data());
    // The distance is the plain square root of the quadratic form that the panel routine returns.
    return zx::PlainSqrt::apply(q);
}

double canberra_distance(PyObject* a, PyObject* b) {
    return float64_metric(a, b, metric::Canberra<zx::FloorReplaceNan>{});
}

double bray_curtis_distance(PyObject* a, PyObject* b) {
    return float64_metric(a, b, metric::BrayCurtis<zx::FloorReplaceNan>{});
}

// Exported functions in positional argument order. Minkowski's p defaults to 2.0 and Mahalanobis's
// VI defaults to None.
const t::FunctionDef kFunctions[] = {
    t::def<euclidean_distance>("euclidean_distance", {"a", "b"}),
    t::def<manhattan_distance>("manhattan_distance", {"a", "b"}),
    t::def<minkowski_distance>("minkowski_distance", {"a", "b", "p"}, {2.0}),
    t::def<chebyshev_distance>("chebyshev_distance", {"a", "b"}),
    t::def<cosine_distance>("cosine_distance", {"a", "b"}),
    t::def<hamming_distance>("hamming_distance", {"a", "b"}),
    t::def<jaccard_distance>("jaccard_distance", {"a", "b"}),
    t::def<mahalanobis_distance>("mahalanobis_distance", {"a", "b", "VI"}, {t::None}),
    t::def<canberra_distance>("canberra_distance", {"a", "b"}),
    t::def<bray_curtis_distance>("bray_curtis_distance", {"a", "b"}),
};

}  // namespace

// Registers the module under zephalux.utils with the given docstring.
ZX_TYPED_MODULE(_vector_gaps, "zephalux.utils", "Accelerated hot paths for scalar and vector distance computations.",
                kFunctions)
