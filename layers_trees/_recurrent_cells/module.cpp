// zephalux.accel._recurrent_cells: forward passes of a simple tanh RNN, an
// f/i/g/o LSTM and a z/r/h GRU over a batch of sequences (N, T, D), from zero
// states. Exact float64 (DTYPE_t) buffers read in place through their strides;
// results and working states made zero-filled through np.zeros. Everything
// runs on the caller's thread with the interpreter lock held.
#include "common/typed/typed.hpp"
#include "layers_trees/_recurrent_cells/recurrences.hpp"

namespace {

namespace t = zx::typed;
namespace rc = zx::recurrent;

ZX_TYPED_ELEMENT(DTYPE_t, double);

using Sequences = t::View<DTYPE_t, 3>;
using Matrix = t::View<DTYPE_t, 2>;
using Vector = t::View<DTYPE_t, 1>;

template <int N>
using Zeros = t::NewArray<DTYPE_t, N>;

// ---- checks ---------------------------------------------------------------------

void require_units(int units) {
    if (units <= 0) t::value_error("units must be positive");
}

// Only the leading rows and columns of a weight matrix are read: it needs at
// least (rows, cols) of them.
void require_weights(const char* name, const Matrix& M, Py_ssize_t rows, Py_ssize_t cols) {
    if (M.shape(0) < rows || M.shape(1) < cols) t::raise_format(PyExc_ValueError, "%s has the wrong shape", name);
}

void require_bias(const char* name, const Vector& b, Py_ssize_t size) {
    if (b.shape(0) < size) t::raise_format(PyExc_ValueError, "%s has the wrong shape", name);
}

t::Ref pack(std::initializer_list<t::Ref> items) {
    t::Ref tuple = t::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t k = 0;
    for (const t::Ref& item : items) PyTuple_SET_ITEM(tuple.get(), k++, t::Ref(item).release());
    return tuple;
}

// ---- the three forward passes ------------------------------------------------------

t::Ref simple_rnn_forward(const Sequences& X, const Matrix& W_xh, const Matrix& W_hh, const Vector& b) {
    const Py_ssize_t N = X.shape(0), T = X.shape(1), D = X.shape(2);
    const Py_ssize_t u = W_hh.shape(0);
    Zeros<3> H({N, T, u}, "zeros");
    Zeros<2> h_prev({N, u}, "zeros");
    Zeros<2> h_next({N, u}, "zeros");
    require_weights("W_xh", W_xh, D, u);
    require_weights("W_hh", W_hh, u, u);
    require_bias("b", b, u);
    rc::simple_rnn_steps(X.strided(), W_xh.strided(), W_hh.strided(), b.strided(), u, H.data(), h_prev.data(),
                         h_next.data());
    return H.finish();
}

t::Ref lstm_forward(const Sequences& X, const Matrix& W, const Matrix& U, const Vector& b, int units) {
    const Py_ssize_t N = X.shape(0), T = X.shape(1), D = X.shape(2);
    const Py_ssize_t u = units;  // 4u in 64 bits
    Zeros<3> H({N, T, u}, "zeros");
    Zeros<3> C({N, T, u}, "zeros");
    Zeros<3> G({N, T, 4 * u}, "zeros");
    Zeros<2> h_prev({N, u}, "zeros");
    Zeros<2> h_next({N, u}, "zeros");
    Zeros<2> c_prev({N, u}, "zeros");
    Zeros<2> c_next({N, u}, "zeros");
    require_units(units);
    require_weights("W", W, D, 4 * u);
    require_weights("U", U, u, 4 * u);
    require_bias("b", b, 4 * u);
    rc::lstm_steps(X.strided(), W.strided(), U.strided(), b.strided(), u, H.data(), C.data(), G.data(),
                   h_prev.data(), h_next.data(), c_prev.data(), c_next.data());
    return pack({H.finish(), C.finish(), G.finish()});
}

t::Ref gru_forward(const Sequences& X, const Matrix& W_zr, const Matrix& W_h, const Matrix& U_zr, const Matrix& U_h,
                   const Vector& b_zr, const Vector& b_h, int units) {
    const Py_ssize_t N = X.shape(0), T = X.shape(1), D = X.shape(2);
    const Py_ssize_t u = units;  // 2u, 3u in 64 bits
    Zeros<3> H({N, T, u}, "zeros");
    Zeros<3> G({N, T, 3 * u}, "zeros");
    Zeros<2> h_prev({N, u}, "zeros");
    Zeros<2> h_next({N, u}, "zeros");
    require_units(units);
    require_weights("W_zr", W_zr, D, 2 * u);
    require_weights("W_h", W_h, D, u);
    require_weights("U_zr", U_zr, u, 2 * u);
    require_weights("U_h", U_h, u, u);
    require_bias("b_zr", b_zr, 2 * u);
    require_bias("b_h", b_h, u);
    rc::gru_steps(X.strided(), W_zr.strided(), W_h.strided(), U_zr.strided(), U_h.strided(), b_zr.strided(),
                  b_h.strided(), u, H.data(), G.data(), h_prev.data(), h_next.data());
    return pack({H.finish(), G.finish()});
}

// ---- registration ---------------------------------------------------------------

const t::FunctionDef kFunctions[] = {
    t::def<simple_rnn_forward>("simple_rnn_forward", {"X", "W_xh", "W_hh", "b"}),
    t::def<lstm_forward>("lstm_forward", {"X", "W", "U", "b", "units"}, {},
                         "Run the project's f/i/g/o LSTM recurrence."),
    t::def<gru_forward>("gru_forward", {"X", "W_zr", "W_h", "U_zr", "U_h", "b_zr", "b_h", "units"}, {},
                        "Run the project's z/r/h GRU recurrence."),
};

}  // namespace

ZX_TYPED_MODULE(_recurrent_cells, "zephalux.accel", "Forward kernels for recurrent layers.", kFunctions)
