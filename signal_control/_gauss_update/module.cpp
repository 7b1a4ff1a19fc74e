// zephalux.estimation._gauss_update: single steps of a linear Kalman filter.
// The belief (mean column and covariance) lives with the caller; each call
// takes it, returns the new one and keeps nothing.
//
// Every argument is a plain object converted with np.asarray(v,
// dtype=np.float64) (a column through .reshape(-1, 1)); the steps are
// whole-array NumPy operations (matrix products, element-wise sums,
// np.linalg.solve, np.eye) evaluated through the C API in the order and
// grouping Python would evaluate the formulas. Every converted input (but B
// and u inside the control term) and every named intermediate is a typed
// two-dimensional float64 local, re-checked on each assignment. The
// interpreter lock is held throughout.
#include "common/typed/operators.hpp"
#include "common/typed/typed.hpp"
#include "common/typed/typed_local.hpp"

#include <utility>

namespace {

namespace t = zx::typed;

ZX_TYPED_ELEMENT(DTYPE_t, double);
using Matrix = t::Local<DTYPE_t, 2>;

// np.asarray(v, dtype=np.float64)
t::Ref as_matrix(PyObject* v) { return t::np_asarray(v, "float64"); }

// np.asarray(v, dtype=np.float64).reshape(-1, 1)
t::Ref as_column(PyObject* v) {
    t::Ref arr = t::np_asarray(v, "float64");
    return t::column(arr.get());
}

// (mean.ravel(), covariance)
t::Ref belief(const Matrix& mean, const Matrix& covariance) {
    t::Ref flat = t::call_method(mean.get(), "ravel", {});
    return t::Ref::steal(PyTuple_Pack(2, flat.get(), covariance.get()));
}

t::Ref kalman_predict(PyObject* x, PyObject* P, PyObject* F, PyObject* Q, PyObject* B, PyObject* u) {
    Matrix x_mat, P_mat, F_mat, Q_mat, x_pred, P_pred;
    x_mat = as_column(x);
    P_mat = as_matrix(P);
    F_mat = as_matrix(F);
    Q_mat = as_matrix(Q);
    x_pred = t::matmul(F_mat.get(), x_mat.get());
    if (u != Py_None) {
        if (B == Py_None) t::value_error("Control input provided but no control matrix B is available");
        t::Ref B_arr = as_matrix(B);
        t::Ref u_col = as_column(u);
        t::Ref Bu = t::matmul(B_arr.get(), u_col.get());
        x_pred = t::add_owned_right(x_pred.get(), std::move(Bu));
    }
    {
        t::Ref FP = t::matmul(F_mat.get(), P_mat.get());
        t::Ref Ft = t::transpose(F_mat.get());
        t::Ref FPFt = t::matmul(FP.get(), Ft.get());
        P_pred = t::add_owned_left(std::move(FPFt), Q_mat.get());
    }
    return belief(x_pred, P_pred);
}

// The measurement update from the innovation y (a column), steps 3 to 9.
t::Ref update_from_innovation(const Matrix& x_mat, const Matrix& P_mat, const Matrix& y, const Matrix& H_mat,
                              const Matrix& R_mat) {
    Matrix S, PHt, K, x_post, I, P_post;
    const t::Ref Ht = t::transpose(H_mat.get());
    {
        t::Ref HP = t::matmul(H_mat.get(), P_mat.get());
        t::Ref HPHt = t::matmul(HP.get(), Ht.get());
        S = t::add_owned_left(std::move(HPHt), R_mat.get());
    }
    PHt = t::matmul(P_mat.get(), Ht.get());
    {
        // K = np.linalg.solve(S, PHt.T).T: S X = (P H^T)^T, no inverse formed.
        t::Ref solve = t::np_attr("linalg", "solve");
        t::Ref rhs = t::transpose(PHt.get());
        t::Ref X = t::call(solve.get(), {S.get(), rhs.get()});
        K = t::transpose(X.get());
    }
    {
        t::Ref Ky = t::matmul(K.get(), y.get());
        x_post = t::add_owned_right(x_mat.get(), std::move(Ky));
    }
    {
        t::Ref eye = t::np_attr("eye");
        t::Ref n = t::Ref::steal(PyLong_FromSsize_t(PyArray_DIM(reinterpret_cast<PyArrayObject*>(P_mat.get()), 0)));
        t::Ref dtype = t::np_attr("float64");
        I = t::call(eye.get(), {n.get()}, {{"dtype", dtype.get()}});
    }
    {
        t::Ref KH = t::matmul(K.get(), H_mat.get());
        t::Ref IKH = t::subtract_owned_right(I.get(), std::move(KH));
        P_post = t::matmul(IKH.get(), P_mat.get());
    }
    return belief(x_post, P_post);
}

t::Ref kalman_update(PyObject* x, PyObject* P, PyObject* z, PyObject* H, PyObject* R) {
    Matrix x_mat, P_mat, z_mat, H_mat, R_mat, y;
    x_mat = as_column(x);
    P_mat = as_matrix(P);
    z_mat = as_column(z);
    H_mat = as_matrix(H);
    R_mat = as_matrix(R);
    {
        t::Ref Hx = t::matmul(H_mat.get(), x_mat.get());
        y = t::subtract_owned_right(z_mat.get(), std::move(Hx));
    }
    return update_from_innovation(x_mat, P_mat, y, H_mat, R_mat);
}

t::Ref kalman_update_innovation(PyObject* x, PyObject* P, PyObject* innovation, PyObject* H, PyObject* R) {
    Matrix x_mat, P_mat, y, H_mat, R_mat;
    x_mat = as_column(x);
    P_mat = as_matrix(P);
    y = as_column(innovation);
    H_mat = as_matrix(H);
    R_mat = as_matrix(R);
    return update_from_innovation(x_mat, P_mat, y, H_mat, R_mat);
}

const t::FunctionDef kFunctions[] = {
    t::def<kalman_predict>("kalman_predict", {"x", "P", "F", "Q", "B", "u"}, {t::None, t::None},
                           "Run the linear Kalman predict step."),
    t::def<kalman_update>("kalman_update", {"x", "P", "z", "H", "R"}, {}, "Run the linear Kalman update step."),
    t::def<kalman_update_innovation>("kalman_update_innovation", {"x", "P", "innovation", "H", "R"}, {},
                                     "Run a Kalman update when the innovation vector is already computed."),
};

}  // namespace

ZX_TYPED_MODULE(_gauss_update, "zephalux.estimation", "Accelerated hot paths for Kalman-style filters.", kFunctions)
