// zephalux.control._riccati_gains: the discrete algebraic Riccati solution by
// fixed-point iteration and the finite-horizon LQR backward recursion for a
// linear system (A, B) with state weight Q and control weight R.
//
// Both are sequences of whole-array NumPy operations (matrix products,
// element-wise sums, np.linalg.solve, np.abs, np.max) evaluated through the C
// API in the order and grouping Python would evaluate the formulas; every
// named intermediate is a typed two-dimensional float64 local, re-checked on
// each assignment. The interpreter lock is held throughout.
#include "common/typed/operators.hpp"
#include "common/typed/typed.hpp"
#include "common/typed/typed_local.hpp"

#include <cstdint>
#include <utility>

namespace {

namespace t = zx::typed;

ZX_TYPED_ELEMENT(DTYPE_t, double);
using MatrixArg = t::NoneOr<t::View<DTYPE_t, 2>>;
using Matrix = t::Local<DTYPE_t, 2>;  // a named intermediate

PyObject* object_of(const MatrixArg& a) { return a.is_none ? Py_None : a.view.source(); }

// local = np.asarray(a, dtype=np.float64): the argument itself for a float64
// array, and for None a 0-d array that the two-dimension check refuses.
void as_float64(const MatrixArg& a, Matrix& local) { local = t::np_asarray(object_of(a), "float64"); }

// Python's `value <= tol` on the object np.max returned.
bool at_most(PyObject* value, PyObject* tol) {
    t::Ref le = t::Ref::steal(PyObject_RichCompare(value, tol, Py_LE));
    return t::to_truth(le.get());
}

t::Ref solve_discrete_are(const MatrixArg& A_arg, const MatrixArg& B_arg, const MatrixArg& Q_arg,
                          const MatrixArg& R_arg, int max_iter, double tol) {
    Matrix A, B, Q, R, P, BtP, S, K, P_next, diff;
    {
        t::Ref Q0 = t::np_asarray(object_of(Q_arg), "float64");
        P = t::call_method(Q0.get(), "copy", {});
    }
    as_float64(A_arg, A);
    as_float64(B_arg, B);
    as_float64(Q_arg, Q);
    as_float64(R_arg, R);
    if (max_iter <= 0) return P.object();

    // The transposes are views of the unchanging A and B: taken once.
    const t::Ref At = t::transpose(A.get());
    const t::Ref Bt = t::transpose(B.get());
    const t::Ref tol_obj = t::py_float(tol);
    for (int i = 0; i < max_iter; ++i) {
        BtP = t::matmul(Bt.get(), P.get());
        {
            t::Ref BtPB = t::matmul(BtP.get(), B.get());
            S = t::add_owned_right(R.get(), std::move(BtPB));
        }
        {
            t::Ref solve = t::np_attr("linalg", "solve");
            t::Ref BtPA = t::matmul(BtP.get(), A.get());
            K = t::call(solve.get(), {S.get(), BtPA.get()});
        }
        {
            // ((A.T @ P) @ A) - (((A.T @ P) @ B) @ K), then + Q; A.T @ P is
            // formed once for each term.
            t::Ref AtP = t::matmul(At.get(), P.get());
            t::Ref AtPA = t::matmul(AtP.get(), A.get());
            t::Ref AtP2 = t::matmul(At.get(), P.get());
            t::Ref AtPB = t::matmul(AtP2.get(), B.get());
            t::Ref AtPBK = t::matmul(AtPB.get(), K.get());
            t::Ref delta = t::subtract_owned_left(std::move(AtPA), AtPBK.get());
            P_next = t::add_owned_left(std::move(delta), Q.get());
        }
        {
            t::Ref abs_fn = t::np_attr("abs");
            t::Ref change = t::subtract(P_next.get(), P.get());
            diff = t::call(abs_fn.get(), {change.get()});
        }
        {
            t::Ref max_fn = t::np_attr("max");
            t::Ref largest = t::call(max_fn.get(), {diff.get()});
            if (at_most(largest.get(), tol_obj.get())) return P_next.object();
        }
        P = P_next.object();
    }
    return P.object();
}

// [None] * count, made in 64-bit arithmetic (MemoryError when it cannot be).
t::Ref none_list(std::int64_t count) {
    t::Ref list = t::Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    for (Py_ssize_t k = 0; k < static_cast<Py_ssize_t>(count); ++k) PyList_SET_ITEM(list.get(), k, Py_NewRef(Py_None));
    return list;
}

t::Ref finite_horizon_lqr(const MatrixArg& A_arg, const MatrixArg& B_arg, const MatrixArg& Q_arg,
                          const MatrixArg& R_arg, int horizon, PyObject* Qf, PyObject* reference) {
    Matrix A, B, Q, R, S, K_t;
    as_float64(A_arg, A);
    as_float64(B_arg, B);
    as_float64(Q_arg, Q);
    as_float64(R_arg, R);
    if (horizon < 1) t::value_error("horizon must be at least 1");

    const t::Ref Qf_arr = t::np_asarray(Qf == Py_None ? Q.get() : Qf, "float64");
    t::Ref ref = t::Ref::borrow(reference);
    if (reference != Py_None) ref = t::np_asarray(reference, "float64");

    const std::int64_t steps = horizon;
    t::Ref P = none_list(steps + 1);
    t::Ref K = none_list(steps);
    PyList_SetItem(P.get(), static_cast<Py_ssize_t>(steps), t::call_method(Qf_arr.get(), "copy", {}).release());

    const t::Ref At = t::transpose(A.get());
    const t::Ref Bt = t::transpose(B.get());
    for (std::int64_t step = steps - 1; step >= 0; --step) {
        PyObject* P_next = PyList_GET_ITEM(P.get(), static_cast<Py_ssize_t>(step + 1));
        {
            t::Ref BtP = t::matmul(Bt.get(), P_next);
            t::Ref BtPB = t::matmul(BtP.get(), B.get());
            S = t::add_owned_right(R.get(), std::move(BtPB));
        }
        {
            // B.T @ P[t + 1] formed afresh for the right-hand side.
            t::Ref solve = t::np_attr("linalg", "solve");
            t::Ref BtP = t::matmul(Bt.get(), P_next);
            t::Ref BtPA = t::matmul(BtP.get(), A.get());
            K_t = t::call(solve.get(), {S.get(), BtPA.get()});
        }
        PyList_SetItem(K.get(), static_cast<Py_ssize_t>(step), K_t.object().release());
        {
            // Q + ((A.T @ P[t + 1]) @ (A - (B @ K_t))): the closed-loop form.
            t::Ref AtP = t::matmul(At.get(), P_next);
            t::Ref BK = t::matmul(B.get(), K_t.get());
            t::Ref closed = t::subtract_owned_right(A.get(), std::move(BK));
            t::Ref AtPAcl = t::matmul(AtP.get(), closed.get());
            t::Ref P_t = t::add_owned_right(Q.get(), std::move(AtPAcl));
            PyList_SetItem(P.get(), static_cast<Py_ssize_t>(step), P_t.release());
        }
    }
    return t::Ref::steal(PyTuple_Pack(3, K.get(), P.get(), ref.get()));
}

const t::FunctionDef kFunctions[] = {
    t::def<solve_discrete_are>("solve_discrete_are", {"A", "B", "Q", "R", "max_iter", "tol"}, {1000, 1e-9},
                               "Solve the discrete algebraic Riccati equation by fixed-point iteration."),
    t::def<finite_horizon_lqr>("finite_horizon_lqr", {"A", "B", "Q", "R", "horizon", "Qf", "reference"},
                               {t::None, t::None},
                               "Finite-horizon discrete LQR solved by Riccati backward recursion."),
};

}  // namespace

ZX_TYPED_MODULE(_riccati_gains, "zephalux.control", "Accelerated hot paths for Riccati-style control computations.",
                kFunctions)
