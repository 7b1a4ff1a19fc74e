// zephalux.control._rollout_costs: control work with the plant given as a
// Python callable: central-difference Jacobians, rollouts through the
// callable (discrete map or explicit Euler steps) and the quadratic cost of a
// rollout. Every array operation is NumPy's own (reached through `np` at the
// moment of use, or through the number protocol), so its results and errors
// are NumPy's; this layer only drives the calls. The lock is held throughout.
#include "common/typed/typed.hpp"
#include "signal_control/_rollout_costs/numpy_calls.hpp"

#include <cstddef>
#include <vector>

namespace {

namespace t = zx::typed;

ZX_TYPED_ELEMENT(DTYPE_t, double);
using Vector = t::View<DTYPE_t, 1>;
using Perturbation = t::View<DTYPE_t, 1, t::Access::Writable>;

using zx::rollout::as_float;
using zx::rollout::copy_of;
using zx::rollout::flat_float;
using zx::rollout::item;
using zx::rollout::length;
using zx::rollout::steal;

// The number of steps of a control sequence: the length of its leading axis.
Py_ssize_t step_count(const t::Ref& U_arr) {
    if (t::ssize_attr(U_arr.get(), "ndim") == 0) t::value_error("U must have at least one dimension");
    return length(U_arr.get());
}

// (a @ M) @ a, as a double.
double quadratic_form(PyObject* a, PyObject* M) {
    t::Ref aM = steal(PyNumber_MatrixMultiply(a, M));
    t::Ref q = steal(PyNumber_MatrixMultiply(aM.get(), a));
    return t::to_double(q.get());
}

// ---- finite_difference_jacobian ---------------------------------------------------

// J[:, k] = (f(base + d) − f(base − d)) / two_eps for each position k of the
// perturbation d (`delta`, eps at k and 0.0 elsewhere, reset per column),
// `base` being x (the state columns) or u (the control columns) and the other
// argument passed as the caller's own object.
void difference_columns(PyObject* func, PyObject* x, PyObject* u, bool state, const t::Ref& delta, double eps,
                        PyObject* two_eps, PyObject* J) {
    Perturbation d;
    d = delta;
    const t::Strided<double, 1>& dv = d.strided();
    PyObject* base = state ? x : u;
    t::Ref all = steal(PySlice_New(nullptr, nullptr, nullptr));
    for (Py_ssize_t k = 0; k < dv.shape[0]; ++k) {
        for (Py_ssize_t e = 0; e < dv.shape[0]; ++e) dv.set(0.0, e);
        dv.set(eps, k);
        t::Ref plus = steal(PyNumber_Add(base, delta.get()));
        t::Ref f_plus = state ? t::call(func, {plus.get(), u}) : t::call(func, {x, plus.get()});
        t::Ref y1 = flat_float(f_plus.get());
        t::Ref minus = steal(PyNumber_Subtract(base, delta.get()));
        t::Ref f_minus = state ? t::call(func, {minus.get(), u}) : t::call(func, {x, minus.get()});
        t::Ref y2 = flat_float(f_minus.get());
        t::Ref diff = steal(PyNumber_Subtract(y1.get(), y2.get()));
        t::Ref column = steal(PyNumber_TrueDivide(diff.get(), two_eps));
        t::Ref index = t::py_int(k);
        t::Ref key = steal(PyTuple_Pack(2, all.get(), index.get()));
        if (PyObject_SetItem(J, key.get(), column.get()) < 0) t::throw_error_set();
    }
}

t::Ref finite_difference_jacobian(PyObject* func, const Vector& x, const Vector& u, double eps) {
    const Py_ssize_t n = x.shape(0);
    const Py_ssize_t m = u.shape(0);
    // The base call only fixes the number of rows.
    t::Ref f0 = t::call(func, {x.source(), u.source()});
    t::Ref fx = flat_float(f0.get());
    const Py_ssize_t out_dim = length(fx.get());
    const Py_ssize_t A_shape[2] = {out_dim, n};
    const Py_ssize_t B_shape[2] = {out_dim, m};
    t::Ref A = t::np_make("empty", A_shape, 2, "float64");
    t::Ref B = t::np_make("empty", B_shape, 2, "float64");
    t::Ref dx = t::np_make("zeros", &n, 1, "float64");
    t::Ref du = t::np_make("zeros", &m, 1, "float64");
    t::Ref two_eps = t::py_float(2.0 * eps);
    difference_columns(func, x.source(), u.source(), true, dx, eps, two_eps.get(), A.get());
    difference_columns(func, x.source(), u.source(), false, du, eps, two_eps.get(), B.get());
    return steal(PyTuple_Pack(2, A.get(), B.get()));
}

// ---- rollout_dynamics ------------------------------------------------------------

void append(const t::Ref& list, const t::Ref& value) {
    if (PyList_Append(list.get(), value.get()) < 0) t::throw_error_set();
}

t::Ref rollout_dynamics(PyObject* func, PyObject* x0, PyObject* U, PyObject* dt, PyObject* args) {
    t::Ref x = flat_float(x0);
    t::Ref U_arr = as_float(U);
    const Py_ssize_t T = step_count(U_arr);
    t::Ref states = steal(PyList_New(0));
    append(states, copy_of(x.get()));
    t::Ref extra = args == Py_None           ? steal(PyTuple_New(0))
                   : PyTuple_CheckExact(args) ? t::Ref::borrow(args)
                                              : steal(PySequence_Tuple(args));
    const bool euler = dt != Py_None;
    t::Ref dt_val = t::py_float(euler ? t::to_double(dt) : 0.0);

    // func(x, u, *extra): slot 0 is scratch for the vectorcall offset.
    const Py_ssize_t n_extra = PyTuple_GET_SIZE(extra.get());
    std::vector<PyObject*> stack(static_cast<std::size_t>(3 + n_extra));
    for (Py_ssize_t k = 0; k < n_extra; ++k) stack[static_cast<std::size_t>(3 + k)] = PyTuple_GET_ITEM(extra.get(), k);
    const std::size_t nargs = static_cast<std::size_t>(2 + n_extra) | PY_VECTORCALL_ARGUMENTS_OFFSET;

    for (Py_ssize_t step = 0; step < T; ++step) {
        t::Ref row = zx::rollout::row_item(U_arr.get(), step);
        t::Ref u = flat_float(row.get());
        stack[1] = x.get();
        stack[2] = u.get();
        t::Ref result = steal(PyObject_Vectorcall(func, stack.data() + 1, nargs, nullptr));
        t::Ref next_state;
        if (!euler) {
            next_state = flat_float(result.get());
        } else {
            t::Ref dx = flat_float(result.get());
            t::Ref scaled = steal(PyNumber_Multiply(dt_val.get(), dx.get()));
            next_state = steal(PyNumber_Add(x.get(), scaled.get()));
        }
        x = flat_float(next_state.get());
        append(states, copy_of(x.get()));
    }
    return t::np_asarray(states.get());
}

// ---- quadratic_trajectory_cost ---------------------------------------------------

// Row i of an array, flattened; zeros shaped like `like` when there is no
// reference array.
t::Ref reference_row(const t::Ref& ref, Py_ssize_t i, const t::Ref& like) {
    if (!ref) return zx::rollout::zeros_like(like.get());
    t::Ref row = item(ref.get(), i);
    return flat_float(row.get());
}

t::Ref row_of(const t::Ref& arr, Py_ssize_t i) {
    t::Ref row = item(arr.get(), i);
    return flat_float(row.get());
}

t::Ref optional_float(PyObject* obj) { return obj == Py_None ? t::Ref() : as_float(obj); }

double quadratic_trajectory_cost(PyObject* X, PyObject* U, PyObject* Q, PyObject* R, PyObject* Qf, PyObject* x_ref,
                                 PyObject* u_ref) {
    t::Ref X_arr = as_float(X);
    t::Ref U_arr = as_float(U);
    t::Ref Qm = as_float(Q);
    t::Ref Rm = as_float(R);
    t::Ref Qfm = as_float(Qf);
    t::Ref x_ref_arr = optional_float(x_ref);
    t::Ref u_ref_arr = optional_float(u_ref);
    const Py_ssize_t T = step_count(U_arr);

    // One accumulator over the steps in order; each step adds its two
    // quadratic forms already summed; the terminal term comes last.
    double cost = 0.0;
    for (Py_ssize_t step = 0; step < T; ++step) {
        t::Ref x = row_of(X_arr, step);
        t::Ref u = row_of(U_arr, step);
        t::Ref xr = reference_row(x_ref_arr, step, x);
        t::Ref ur = reference_row(u_ref_arr, step, u);
        t::Ref dx = steal(PyNumber_Subtract(x.get(), xr.get()));
        t::Ref du = steal(PyNumber_Subtract(u.get(), ur.get()));
        t::Ref dxQ = steal(PyNumber_MatrixMultiply(dx.get(), Qm.get()));
        t::Ref qx = steal(PyNumber_MatrixMultiply(dxQ.get(), dx.get()));
        t::Ref duR = steal(PyNumber_MatrixMultiply(du.get(), Rm.get()));
        t::Ref qu = steal(PyNumber_MatrixMultiply(duR.get(), du.get()));
        t::Ref stage = steal(PyNumber_Add(qx.get(), qu.get()));
        cost = cost + t::to_double(stage.get());
    }
    t::Ref x = row_of(X_arr, T);
    t::Ref xr = reference_row(x_ref_arr, T, x);
    t::Ref dx = steal(PyNumber_Subtract(x.get(), xr.get()));
    const double qf = quadratic_form(dx.get(), Qfm.get());
    return qf + cost;
}

const t::FunctionDef kFunctions[] = {
    t::def<finite_difference_jacobian>("finite_difference_jacobian", {"func", "x", "u", "eps"}, {1e-05},
                                       "Finite-difference Jacobian for a Python dynamics callback.\n\n"
                                       "    Returns (A, B) where A = d f / d x and B = d f / d u.\n    "),
    t::def<rollout_dynamics>("rollout_dynamics", {"func", "x0", "U", "dt", "args"}, {t::None, t::None},
                             "Roll out a discrete or Euler-discretized continuous system."),
    t::def<quadratic_trajectory_cost>("quadratic_trajectory_cost", {"X", "U", "Q", "R", "Qf", "x_ref", "u_ref"},
                                      {t::None, t::None}, "Compute quadratic trajectory cost for a rollout."),
};

}  // namespace

ZX_TYPED_MODULE(_rollout_costs, "zephalux.control", "Accelerated helpers for control optimization hot loops.",
                kFunctions)
