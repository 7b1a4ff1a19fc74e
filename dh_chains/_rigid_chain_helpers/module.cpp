// zephalux.robotics._rigid_chain_helpers: single-call helpers for rigid
// transforms and serial DH chains. Five conversions take plain objects and
// convert them through NumPy; four DH kinematics functions take exact float64
// (DTYPE_t) and int8 (ITYPE_t) buffers, read in place through their strides.
// Everything runs on the caller's thread with the interpreter lock held.
#include "common/rotation.hpp"
#include "common/transform4.hpp"
#include "common/typed/typed.hpp"
#include "dh_chains/_rigid_chain_helpers/chain_kinematics.hpp"
#include "dh_chains/_rigid_chain_helpers/transform_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

namespace t = zx::typed;
namespace rigid = zx::rigid;

// DTYPE_t types every float64 view and result below; ITYPE_t types only the joint_type codes of
// the DH functions.
ZX_TYPED_ELEMENT(DTYPE_t, double);
ZX_TYPED_ELEMENT(ITYPE_t, std::int8_t);

using Vector = t::View<DTYPE_t, 1>;
using Matrix = t::View<DTYPE_t, 2>;
using Codes = t::View<ITYPE_t, 1>;

// A float64 result made through NumPy and filled as one row-major block.
template <int N>
using NewArray = t::NewArray<DTYPE_t, N>;

// ---- internal helpers ---------------------------------------------------------

// T as a two-dimensional float64 array of shape (4, 4): the caller's own array
// when it already is one (any strides, read-only or not), else NumPy's
// conversion. Nothing writes into it.
void _as_transform(PyObject* T, Matrix& M) {
    M = t::np_asarray(T, "float64");
    // Both dimensions are checked, so a (4, 3) or (3, 4) input is rejected as well as a
    // wrong-sized square.
    if (M.shape(0) != 4 || M.shape(1) != 4) t::value_error("Expected a 4x4 transform");
}

// R converted to a two-dimensional float64 array of shape (3, 3).
void as_rotation(PyObject* R, Matrix& M) {
    M = t::np_asarray(R, "float64");
    if (M.shape(0) != 3 || M.shape(1) != 3) t::value_error("Expected a 3x3 matrix");
}

// np.<fn>(args...) on Python floats, taken back as a float64 number.
double np_scalar(const char* fn, std::initializer_list<double> args) {
    t::Ref f = t::np_attr(fn);
    // At most two arguments fit. x keeps each Python float alive until the call returns, while
    // argv only borrows them.
    t::Ref x[2];
    PyObject* argv[2] = {nullptr, nullptr};
    std::size_t k = 0;
    for (double v : args) {
        x[k] = t::py_float(v);
        argv[k] = x[k].get();
        ++k;
    }
    // Called with k positional arguments and no keyword names; steal takes the new reference the
    // call returns.
    t::Ref r = t::Ref::steal(PyObject_Vectorcall(f.get(), argv, k, nullptr));
    // -1.0 is both a real angle and the error value of PyFloat_AsDouble, so a pending exception is
    // checked before throwing.
    const double v = PyFloat_AsDouble(r.get());
    if (v == -1.0 && PyErr_Occurred()) t::throw_error_set();
    return v;
}

// ---- conversions ----------------------------------------------------------------

t::Ref quaternion_to_matrix(PyObject* q) {
    t::Ref arr = t::np_asarray(q, "float64");
    Vector v;
    v = t::flat(arr.get());
    // The converted input is flattened, so any shape with four elements is accepted and read as w,
    // x, y, z.
    if (v.shape(0) != 4) t::value_error("Expected a 4-vector (w, x, y, z)");
    const zx::Quaternion raw{v(0), v(1), v(2), v(3)};
    const double n = zx::quaternion_norm(raw);
    // Only an exact zero norm is rejected. A NaN norm compares unequal to zero and goes through
    // the division.
    if (n == 0.0) t::value_error("Quaternion must be non-zero");
    NewArray<2> R({3, 3});
    // Divides each component by the norm before building the rotation, written with a row stride
    // of 3. For example, (2, 0, 0, 0) has norm 2, becomes (1, 0, 0, 0) and gives the identity.
    zx::quaternion_to_rotation(zx::quaternion_divide(raw, n), R.data(), 3);
    return R.finish();
}

t::Ref matrix_to_quaternion(PyObject* R) {
    Matrix M;
    as_rotation(R, M);
    // The lambda reads M through its strides, so a transposed or sliced 3x3 view needs no copy.
    const zx::Quaternion q = zx::rotation_to_quaternion_unnormalised([&M](int i, int k) { return M(i, k); });
    NewArray<1> Q({4});
    double* s = Q.data();
    s[0] = q.w;
    s[1] = q.x;
    s[2] = q.y;
    s[3] = q.z;
    t::Ref out = Q.finish();
    // Normalised by NumPy's element-wise division, so its floating-point
    // warnings reach the caller as they would from Python.
    t::Ref norm = t::py_float(std::sqrt(((s[0] * s[0] + s[1] * s[1]) + s[2] * s[2]) + s[3] * s[3]));
    // The result is a new array, out divided by the Euclidean norm of the four components.
    return t::Ref::steal(PyNumber_TrueDivide(out.get(), norm.get()));
}

t::Ref matrix_to_euler(PyObject* R) {
    Matrix M;
    as_rotation(R, M);
    // Pitch comes from -R[2][0], clamped to [-1, 1] so that rounding cannot push arcsin out of its
    // domain. For example, 1.0000000000000002 becomes 1 and gives a pitch of pi/2. A NaN fails
    // both comparisons and is left as it is.
    double s = -M(2, 0);
    if (s < -1.0) {
        s = -1.0;
    } else if (s > 1.0) {
        s = 1.0;
    }
    const double pitch = np_scalar("arcsin", {s});
    // At a clamped pitch of plus or minus pi/2 this cosine is about 6e-17, which falls below the
    // 1e-12 test and selects the gimbal-lock branch.
    const double c = np_scalar("cos", {pitch});
    double roll;
    double yaw;
    if (std::fabs(c) > 1e-12) {
        // roll = atan2(R21, R22) and yaw = atan2(R10, R00), each computed through NumPy's arctan2.
        roll = np_scalar("arctan2", {M(2, 1), M(2, 2)});
        yaw = np_scalar("arctan2", {M(1, 0), M(0, 0)});
    } else {
        // Gimbal lock (and a NaN cosine): yaw folds into roll.
        roll = np_scalar("arctan2", {-M(1, 2), M(1, 1)});
        yaw = 0.0;
    }
    NewArray<1> angles({3});
    double* a = angles.data();
    // The output order is roll, pitch, yaw.
    a[0] = roll;
    a[1] = pitch;
    a[2] = yaw;
    return angles.finish();
}

t::Ref invert_transform(PyObject* T) {
    Matrix M;
    _as_transform(T, M);
    NewArray<2> inv({4, 4});
    // The kernel reads M in place through its strides and writes 16 row-major values into the new
    // array.
    rigid::invert_transform_kernel(M.strided(), inv.data());
    return inv.finish();
}

t::Ref transform_points(PyObject* T, PyObject* points) {
    Matrix M;
    _as_transform(T, M);
    t::Ref P = t::np_asarray(points, "float64");
    t::Ref shape = t::getattr(P.get(), "shape");
    // ndim is taken from the length of the converted array's shape tuple.
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.get());
    // A 0-d array is rejected before its last dimension is read. Any other rank passes if its last
    // dimension is 3.
    if (ndim == 0 || PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.get(), ndim - 1)) != 3) {
        t::value_error("Points must have shape (..., 3)");
    }
    Matrix F;
    // A 2-D input is used as it is. Any other rank is reshaped to (-1, 3), so (2, 5, 3) becomes
    // (10, 3) and (3,) becomes (1, 3).
    if (ndim == 2) {
        F = P;  // already (k, 3)
    } else {
        t::Ref minus_one = t::py_int(-1);
        t::Ref three = t::py_int(3);
        F = t::call_method(P.get(), "reshape", {minus_one.get(), three.get()});
    }
    // One output row is produced for each flattened point.
    NewArray<2> rows({F.shape(0), 3});
    rigid::transform_points_kernel(M.strided(), F.strided(), rows.data());
    t::Ref out = rows.finish();
    // The rows are reshaped back to the caller's shape, so (10, 3) returns as (2, 5, 3).
    return t::call_method(out.get(), "reshape", {shape.get()});
}

// ---- DH kinematics ----------------------------------------------------------------

// base and tool as 16 row-major values each; the caller's arrays are only read.
struct Frames {
    double base[16];
    double tool[16];
    bool has_tool = false;
    // When no tool was given, the chain walk receives nullptr instead of tool.
    const double* tool_or_null() const { return has_tool ? tool : nullptr; }
};

// The checks shared by the four DH functions once the buffers are held: the
// base, the tool, then the lengths of the DH arrays.
Frames check_chain(const Vector& a, const Vector& alpha, const Vector& d, const Vector& theta,
                   const Codes& joint_type, const Vector& offset, PyObject* base, PyObject* tool) {
    Frames f;
    // A base of None becomes the identity transform.
    if (base == Py_None) {
        zx::mat4_set_identity(f.base);
    } else {
        Matrix B;
        // The base uses its own shape check, so its error message names the base, unlike
        // _as_transform.
        B = t::np_asarray(base, "float64");
        if (B.shape(0) != 4 || B.shape(1) != 4) t::value_error("Expected a 4x4 base transform");
        rigid::load_transform(B.strided(), f.base);
    }
    if (tool != Py_None) {
        Matrix M;
        _as_transform(tool, M);
        rigid::load_transform(M.strided(), f.tool);
        f.has_tool = true;
    }
    // The chain length n comes from a. Every other DH array must match it, and a mismatch is
    // reported only after base and tool have been checked.
    const Py_ssize_t n = a.shape(0);
    if (alpha.shape(0) != n || d.shape(0) != n || theta.shape(0) != n || joint_type.shape(0) != n ||
        offset.shape(0) != n) {
        t::value_error("DH parameter arrays must have the same length");
    }
    return f;
}

rigid::LinkTable link_table(const Vector& a, const Vector& alpha, const Vector& d, const Vector& theta,
                            const Codes& joint_type, const Vector& offset) {
    // The table wraps the six strided views without copying them, so the caller's arrays must
    // outlive it.
    return rigid::LinkTable(a.strided(), alpha.strided(), d.strided(), theta.strided(), joint_type.strided(),
                            offset.strided());
}

void require_single_configuration(const Vector& a, const Vector& q) {
    // q must hold exactly one value per joint.
    if (q.shape(0) != a.shape(0)) t::value_error("q must have shape (n_joints,)");
}

void require_batch(const Vector& a, const Matrix& q) {
    // Only the joint count is checked. Any number of samples, zero included, passes.
    if (q.shape(1) != a.shape(0)) t::value_error("q must have shape (n_samples, n_joints)");
}

t::Ref forward_kinematics_dh(const Vector& a, const Vector& alpha, const Vector& d, const Vector& theta,
                             const Codes& joint_type, const Vector& offset, const Vector& q, PyObject* base,
                             PyObject* tool, bool return_frames) {
    const Frames f = check_chain(a, alpha, d, theta, joint_type, offset, base, tool);
    require_single_configuration(a, q);
    const rigid::LinkTable chain = link_table(a, alpha, d, theta, joint_type, offset);
    const Py_ssize_t n = a.shape(0);
    const auto& qs = q.strided();
    // Joint j's value is read from q through its stride.
    auto joint_value = [&qs](std::int64_t j) { return qs.get(j); };

    NewArray<2> end({4, 4});
    if (!return_frames) {
        rigid::walk_chain(chain, joint_value, f.base, f.tool_or_null(), end.data());
        return end.finish();
    }
    // The frame count is n + 1, plus one more when a tool is present. For example, six joints with
    // a tool give (8, 4, 4).
    NewArray<3> all({n + 1 + (f.has_tool ? 1 : 0), 4, 4});
    // Slot 0 holds the base, and the walk records the following frames from slot 1 onward.
    std::copy(f.base, f.base + 16, all.data());
    rigid::WalkRecord record;
    record.frames = all.data() + 16;
    rigid::walk_chain(chain, joint_value, f.base, f.tool_or_null(), end.data(), record);
    t::Ref E = end.finish();
    t::Ref frames = all.finish();
    // Returns the pair (end transform, frames). PyTuple_Pack adds its own references, and E and
    // frames drop theirs on return.
    return t::Ref::steal(PyTuple_Pack(2, E.get(), frames.get()));
}

t::Ref geometric_jacobian_dh(const Vector& a, const Vector& alpha, const Vector& d, const Vector& theta,
                             const Codes& joint_type, const Vector& offset, const Vector& q, PyObject* base,
                             PyObject* tool) {
    const Frames f = check_chain(a, alpha, d, theta, joint_type, offset, base, tool);
    require_single_configuration(a, q);
    const rigid::LinkTable chain = link_table(a, alpha, d, theta, joint_type, offset);
    const Py_ssize_t n = a.shape(0);
    // J is created zero-filled, with shape (6, n): one column per joint.
    NewArray<2> J({6, n}, "zeros");
    // Three values per joint are kept for each recorded origin and each z axis.
    std::vector<double> origins(static_cast<std::size_t>(3 * n)), z_axes(origins.size());
    rigid::WalkRecord record;
    record.origins = origins.data();
    record.z_axes = z_axes.data();
    double E[16];
    const auto& qs = q.strided();
    rigid::walk_chain(chain, [&qs](std::int64_t j) { return qs.get(j); }, f.base, f.tool_or_null(), E, record);
    // The columns are built from the origins and axes recorded by the walk together with the end
    // transform E.
    rigid::jacobian_columns(chain, origins.data(), z_axes.data(), E, J.data());
    return J.finish();
}

using BatchKernel = void (*)(const rigid::LinkTable&, const rigid::Matrix&, const double*, const double*, double*);

// The road of both batch functions: the checks, a new (n_samples, rows, cols)
// result, then the kernel over every row of q.
template <BatchKernel kernel>
t::Ref batch_dh(const Vector& a, const Vector& alpha, const Vector& d, const Vector& theta, const Codes& joint_type,
                const Vector& offset, const Matrix& q, PyObject* base, PyObject* tool, Py_ssize_t rows,
                Py_ssize_t cols) {
    const Frames f = check_chain(a, alpha, d, theta, joint_type, offset, base, tool);
    require_batch(a, q);
    const rigid::LinkTable chain = link_table(a, alpha, d, theta, joint_type, offset);
    // The result holds one (rows, cols) block per row of q.
    NewArray<3> out({q.shape(0), rows, cols});
    kernel(chain, q.strided(), f.base, f.tool_or_null(), out.data());
    return out.finish();
}

t::Ref forward_kinematics_batch_dh(const Vector& a, const Vector& alpha, const Vector& d, const Vector& theta,
                                   const Codes& joint_type, const Vector& offset, const Matrix& q,
                                   PyObject* base, PyObject* tool) {
    // Each sample gets a 4x4 end transform.
    return batch_dh<rigid::forward_kinematics_batch>(a, alpha, d, theta, joint_type, offset, q, base, tool, 4, 4);
}

t::Ref geometric_jacobian_batch_dh(const Vector& a, const Vector& alpha, const Vector& d, const Vector& theta,
                                   const Codes& joint_type, const Vector& offset, const Matrix& q,
                                   PyObject* base, PyObject* tool) {
    // Each sample gets a 6 x n_joints Jacobian.
    return batch_dh<rigid::geometric_jacobian_batch>(a, alpha, d, theta, joint_type, offset, q, base, tool, 6,
                                                     a.shape(0));
}

// ---- registration ---------------------------------------------------------------

#define ZX_DH_PARAMS "a", "alpha", "d", "theta", "joint_type", "offset", "q", "base", "tool"

// Each default list is shorter than its names, so only base, tool and, for forward_kinematics_dh,
// return_frames take defaults: None, None and true.
const t::FunctionDef kFunctions[] = {
    t::def<quaternion_to_matrix>("quaternion_to_matrix", {"q"}),
    t::def<matrix_to_quaternion>("matrix_to_quaternion", {"R"}),
    t::def<matrix_to_euler>("matrix_to_euler", {"R"}),
    t::def<invert_transform>("invert_transform", {"T"}),
    t::def<transform_points>("transform_points", {"T", "points"}),
    t::def<forward_kinematics_dh>("forward_kinematics_dh", {ZX_DH_PARAMS, "return_frames"},
                                  {t::None, t::None, true},
                                  "Compute forward kinematics for packed DH parameters."),
    t::def<forward_kinematics_batch_dh>("forward_kinematics_batch_dh", {ZX_DH_PARAMS}, {t::None, t::None},
                                        "Compute end-effector transforms for a batch of DH configurations."),
    t::def<geometric_jacobian_dh>("geometric_jacobian_dh", {ZX_DH_PARAMS}, {t::None, t::None},
                                  "Compute the geometric Jacobian for packed DH parameters."),
    t::def<geometric_jacobian_batch_dh>("geometric_jacobian_batch_dh", {ZX_DH_PARAMS}, {t::None, t::None},
                                        "Compute geometric Jacobians for a batch of DH configurations."),
};

#undef ZX_DH_PARAMS

}  // namespace

// Registers the table under the module name _rigid_chain_helpers in the package zephalux.robotics.
ZX_TYPED_MODULE(_rigid_chain_helpers, "zephalux.robotics", "Accelerated helpers for robotics kinematics hot paths.",
                kFunctions)
