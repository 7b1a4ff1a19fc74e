// zephalux.utils._similarity_scores: linear, cosine, polynomial and sigmoid
// kernel matrices between two sets of row vectors. Three are array
// expressions over NumPy's matrix product; the cosine kernel runs its own
// loops over rows and features.
#include "common/metrics.hpp"
#include "common/typed/typed.hpp"

#include <cstdint>
#include <vector>

namespace {

namespace t = zx::typed;

ZX_TYPED_ELEMENT(DTYPE_t, double);
using Matrix = t::View<DTYPE_t, 2>;

zx::StridedMatrix as_matrix(const Matrix& m) {
    const auto& s = m.strided();
    return zx::StridedMatrix{s.data, s.shape[0], s.shape[1], s.strides[0], s.strides[1]};
}

// X_arr @ Y_arr.T
t::Ref product_with_transpose(PyObject* X_arr, PyObject* Y_arr) {
    t::Ref YT = t::getattr(Y_arr, "T");
    return t::Ref::steal(PyNumber_MatrixMultiply(X_arr, YT.get()));
}

// K = (converted X) @ (converted Y).T, held as a two-dimensional float64 array.
void kernel_product(PyObject* X, PyObject* Y, Matrix& K) {
    t::Ref X_arr = t::np_asarray(X, "float64");
    t::Ref Y_arr = t::np_asarray(Y, "float64");
    K = product_with_transpose(X_arr.get(), Y_arr.get());
}

// K = (gamma * K) + coef0, in place on the fresh product (the values of the
// expression, without its temporaries).
t::Ref scale_shift(const Matrix& K, double gamma, double coef0) {
    t::Ref k = K.object();
    t::Ref g = t::py_float(gamma);
    t::Ref c = t::py_float(coef0);
    k = t::Ref::steal(PyNumber_InPlaceMultiply(k.get(), g.get()));
    return t::Ref::steal(PyNumber_InPlaceAdd(k.get(), c.get()));
}

t::Ref linear_kernel(PyObject* X, PyObject* Y) {
    Matrix X_arr, Y_arr;
    X_arr = t::np_asarray(X, "float64");
    Y_arr = t::np_asarray(Y, "float64");
    return product_with_transpose(X_arr.object().get(), Y_arr.object().get());
}

t::Ref cosine_kernel(PyObject* X, PyObject* Y) {
    Matrix X_arr, Y_arr;
    X_arr = t::np_asarray(X, "float64");
    Y_arr = t::np_asarray(Y, "float64");
    if (X_arr.shape(1) != Y_arr.shape(1)) t::value_error("X and Y must have the same number of features");
    const std::int64_t n_X = X_arr.shape(0), n_Y = Y_arr.shape(0);
    t::NewArray<DTYPE_t, 2> out({n_X, n_Y});

    // Each entry is dot / floor(xnorm^0.5 * ynorm^0.5) from its own three
    // ordered sums; a row's squared norm is the same sum for every pair, so
    // it is formed once per row.
    const zx::StridedMatrix Xm = as_matrix(X_arr), Ym = as_matrix(Y_arr);
    std::vector<double> x_root(static_cast<std::size_t>(n_X)), y_root(static_cast<std::size_t>(n_Y));
    zx::squared_norms(Xm, x_root.data());
    zx::squared_norms(Ym, y_root.data());
    zx::power_one_half_all(x_root.data(), n_X);
    zx::power_one_half_all(y_root.data(), n_Y);
    // The dot products, each block of entries then finished in cache.
    double* block = out.data();
    zx::metric_pairwise(zx::metric::Dot{}, Xm, Ym, block,
                        [&](std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1) {
                            for (std::int64_t i = i0; i < i1; ++i) {
                                double* row = block + i * n_Y;
                                for (std::int64_t j = j0; j < j1; ++j) {
                                    row[j] = zx::metric::cosine_similarity_from_norms(row[j], x_root[i], y_root[j]);
                                }
                            }
                        });
    return out.finish();
}

t::Ref poly_kernel(PyObject* X, PyObject* Y, double gamma, double coef0, int degree) {
    Matrix K;
    kernel_product(X, Y, K);
    t::Ref k = scale_shift(K, gamma, coef0);
    t::Ref e = t::py_int(degree);
    return t::Ref::steal(PyNumber_InPlacePower(k.get(), e.get(), Py_None));
}

t::Ref sigmoid_kernel(PyObject* X, PyObject* Y, double gamma, double coef0) {
    Matrix K;
    kernel_product(X, Y, K);
    t::Ref k = scale_shift(K, gamma, coef0);
    t::Ref tanh = t::np_attr("tanh");
    return t::call(tanh.get(), {k.get()}, {{"out", k.get()}});
}

const t::FunctionDef kFunctions[] = {
    t::def<linear_kernel>("linear_kernel", {"X", "Y"}),
    t::def<cosine_kernel>("cosine_kernel", {"X", "Y"}),
    t::def<poly_kernel>("poly_kernel", {"X", "Y", "gamma", "coef0", "degree"}),
    t::def<sigmoid_kernel>("sigmoid_kernel", {"X", "Y", "gamma", "coef0"}),
};

}  // namespace

ZX_TYPED_MODULE(_similarity_scores, "zephalux.utils", "Accelerated helpers for scalar kernel hot paths.",
                kFunctions)
