// _chain_inertia: batched joint-space rigid-body dynamics of one serial chain in
// DH form (mass matrices, gravity vectors, inverse dynamics without velocity
// terms, Coriolis vectors). Binding layer: conversion, checks in order, output
// buffers, lock release, batch threading.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/checks.hpp"
#include "common/dh.hpp"
#include "common/dynamics.hpp"
#include "common/parallel.hpp"
#include "common/pyarray.hpp"
#include "dh_chains/_chain_inertia/batch_dynamics.hpp"

namespace py = pybind11;
using zx::carray;
using zx::has_shape;
using zx::contiguous_array;
namespace ci = zx::chain_inertia;

namespace {

using F64 = carray<double>;
using I8 = carray<std::int8_t>;

// The arguments every function starts with, checked in order (shapes, then
// finiteness), and the per-call state built from them.
class ChainCall {
public:
    // Checks every shape of the ten leading arrays before any finiteness check, so a wrongly
    // shaped array is reported even when another array holds NaN. inputs_ records each input so
    // that target() can route an output that overlaps one of them into private storage. q_ is held
    // by reference, so a ChainCall must not outlive the caller's q.
    ChainCall(const F64& a, const F64& alpha, const F64& d, const F64& theta, const I8& joint_type,
              const F64& offset, const F64& masses, const F64& center_of_mass,
              const F64& inertias, const F64& q)
        : q_(q),
          inputs_{&a, &alpha, &d, &theta, &joint_type, &offset, &masses, &center_of_mass,
                  &inertias, &q} {
        // n is -1 when `a` is not 1D. The loop then throws on its first element, so `a` with shape
        // (2, 3) gets the same message as mismatched lengths.
        const py::ssize_t n = a.ndim() == 1 ? a.shape(0) : -1;
        // joint_type takes part in the length check, but it is an int8 array and is left out of
        // the finiteness checks below.
        const py::array* vectors[] = {&a, &alpha, &d, &theta, &joint_type, &offset, &masses};
        for (const py::array* x : vectors) {
            if (n < 0 || x->ndim() != 1 || x->shape(0) != n) {
                throw py::value_error("DH and mass arrays must be 1D with the same length");
            }
        }
        // With n = 6, center_of_mass must be (6, 3) and inertias (6, 3, 3).
        if (!has_shape(center_of_mass, {n, 3})) {
            throw py::value_error("center_of_mass must have shape (n_joints, 3)");
        }
        if (!has_shape(inertias, {n, 3, 3})) {
            throw py::value_error("inertias must have shape (n_joints, 3, 3)");
        }
        // shape(0) < 1 rejects a batch of zero samples with this error, so an empty batch never
        // gets an empty result.
        if (q.ndim() != 2 || q.shape(1) != n || q.shape(0) < 1) {
            throw py::value_error("q must have shape (n_samples, n_joints)");
        }
        // Finiteness is checked only after all shapes pass, one array at a time in this order. The
        // first array holding a non-finite value names the error.
        zx::require_finite(a, "a");
        zx::require_finite(alpha, "alpha");
        zx::require_finite(d, "d");
        zx::require_finite(theta, "theta");
        zx::require_finite(offset, "offset");
        zx::require_finite(masses, "masses");
        zx::require_finite(center_of_mass, "center_of_mass");
        zx::require_finite(inertias, "inertias");
        zx::require_finite(q, "q");
        // The per-call state is filled only once every check has passed.
        n_ = static_cast<std::int64_t>(n);
        n_samples_ = static_cast<std::int64_t>(q.shape(0));
        // model_ keeps raw pointers into masses, center_of_mass and inertias. This holds because
        // those arrays are arguments of the bound function and outlive the call.
        params_ = zx::dh_parameters(a, alpha, d, theta, joint_type, offset);
        model_ = {masses.data(), center_of_mass.data(), inertias.data()};
    }

    std::int64_t n() const { return n_; }
    std::int64_t n_samples() const { return n_samples_; }

    // Another per-sample input (qdd, qd): the shape of q, else `message`.
    void add_sample_input(const F64& x, const char* message) {
        // Both dimensions must match q's, so an input with q's element count but a transposed
        // shape is still rejected.
        if (x.ndim() != 2 || x.shape(0) != q_.shape(0) || x.shape(1) != q_.shape(1)) {
            throw py::value_error(message);
        }
        // Registered as an input so that later target() calls treat it as memory an output must
        // not overwrite. Call this before target().
        inputs_.push_back(&x);
    }

    // `base`: optional_transform, then its 16 values finite.
    void read_base(const py::object& base) {
        // base_ keeps its identity default until this call replaces it with whatever
        // optional_transform returns.
        base_ = zx::optional_transform(base, "base");
        zx::require_finite(base_.data(), 16, "base");
    }

    // The gravity vector: shape (3,), copied into the call (the computation
    // reads the copy); its finiteness is a separate step.
    void read_gravity_shape(const F64& gravity) {
        if (!has_shape(gravity, {3})) throw py::value_error("gravity must have shape (3,)");
        // The batch later points at this member copy, not at the caller's array, so the ChainCall
        // must stay alive while run() executes.
        gravity_ = {gravity.data()[0], gravity.data()[1], gravity.data()[2]};
        has_gravity_ = true;
    }
    // Kept apart from the shape step so that each function can place other checks between the two,
    // as inverse_dynamics_batch_dh does with qdd.
    void require_finite_gravity() { zx::require_finite(gravity_.data(), 3, "gravity"); }

    // Where to write the result held by `out`: in place, or private storage
    // when `out` shares memory with an input or with `other_outputs`.
    zx::OutputTarget<double> target(const contiguous_array<double>& out,
                                     std::initializer_list<const py::array*> other_outputs = {}) {
        // A copy of the inputs, extended with outputs the caller names. mass_and_gravity_batch_dh
        // passes each output as the other's companion, so an overlap between the two outputs is
        // detected as well.
        std::vector<const py::array*> others = inputs_;
        others.insert(others.end(), other_outputs.begin(), other_outputs.end());
        return zx::OutputTarget<double>(out, others);
    }

    // Runs body(batch, begin, end) over all samples with the lock released
    // (batch thread policy, work per sample `work`).
    template <class Body>
    void run(std::int64_t work, Body&& body) {
        // The chain is built on this frame and the batch points to it. Every block reads both
        // without writing, and gravity stays null unless read_gravity_shape ran.
        const zx::DhChain chain(params_);
        const ci::DynamicsBatch batch{&chain, model_, q_.data(), base_.data(),
                                      has_gravity_ ? gravity_.data() : nullptr};
        // The lock is released only after the batch is built. Nothing from here until run returns
        // may touch Python objects; the lock is taken back when release goes out of scope.
        py::gil_scoped_release release;
        // Samples are split into contiguous [begin, end) blocks, and `work` gives the cost of one
        // sample for the batch policy.
        zx::parallel_for_rows(n_samples_, work, zx::kBatchPolicy,
                              [&](std::int64_t begin, std::int64_t end) { body(batch, begin, end); });
    }

    // A per-sample result in `output` (shape (n_samples, extents...)), written
    // by body(batch, begin, end, destination) for every sample with the lock
    // released.
    template <class Body>
    contiguous_array<double> result(const py::object& output, std::int64_t work, bool matrix,
                                    Body&& body) {
        // `matrix` picks the result shape. With 10 samples and n = 6 it is (10, 6, 6) for mass
        // matrices or (10, 6) for vectors.
        auto out = matrix ? zx::output_array<double>(output, {n_samples_, n_, n_}, "output")
                          : zx::output_array<double>(output, {n_samples_, n_}, "output");
        // `data` points either into out or into private storage, depending on whether out overlaps
        // an input.
        auto dest = target(out);
        double* data = dest.data();
        run(work, [&](const ci::DynamicsBatch& b, std::int64_t begin, std::int64_t end) {
            body(b, begin, end, data);
        });
        // commit runs only after every block has finished. Results held in private storage reach
        // out only once all inputs have been read.
        dest.commit();
        return out;
    }

private:
    const F64& q_;
    std::vector<const py::array*> inputs_;
    std::int64_t n_ = 0;
    std::int64_t n_samples_ = 0;
    zx::DhParameters params_;
    zx::LinkMassModel model_;
    zx::HomogeneousTransform base_ = zx::HomogeneousTransform::identity();
    std::array<double, 3> gravity_{};
    bool has_gravity_ = false;
};

// Cost per sample is n * n for the mass-matrix-based functions. For n = 6 that is 36.
std::int64_t square_work(std::int64_t n) { return zx::work_product({n, n}); }

contiguous_array<double> mass_matrix_batch_dh(const F64& a, const F64& alpha, const F64& d,
                                              const F64& theta, const I8& joint_type,
                                              const F64& offset, const F64& masses,
                                              const F64& center_of_mass, const F64& inertias,
                                              const F64& q, const py::object& base,
                                              const py::object& output) {
    ChainCall call(a, alpha, d, theta, joint_type, offset, masses, center_of_mass, inertias, q);
    call.read_base(base);
    // No gravity is read, so the batch's gravity is null, and a null G output means only M rows
    // are written.
    return call.result(output, square_work(call.n()), true,
                       [](const ci::DynamicsBatch& b, std::int64_t begin, std::int64_t end,
                          double* M) { ci::mass_and_gravity_rows(b, begin, end, M, nullptr); });
}

contiguous_array<double> gravity_forces_batch_dh(const F64& a, const F64& alpha, const F64& d,
                                                 const F64& theta, const I8& joint_type,
                                                 const F64& offset, const F64& masses,
                                                 const F64& center_of_mass, const F64& inertias,
                                                 const F64& q, const F64& gravity,
                                                 const py::object& base, const py::object& output) {
    ChainCall call(a, alpha, d, theta, joint_type, offset, masses, center_of_mass, inertias, q);
    // Check order: gravity shape, gravity finiteness, then base.
    call.read_gravity_shape(gravity);
    call.require_finite_gravity();
    call.read_base(base);
    return call.result(output, square_work(call.n()), false,
                       [](const ci::DynamicsBatch& b, std::int64_t begin, std::int64_t end,
                          double* G) { ci::mass_and_gravity_rows(b, begin, end, nullptr, G); });
}

contiguous_array<double> inverse_dynamics_batch_dh(const F64& a, const F64& alpha, const F64& d,
                                                   const F64& theta, const I8& joint_type,
                                                   const F64& offset, const F64& masses,
                                                   const F64& center_of_mass, const F64& inertias,
                                                   const F64& q, const F64& qdd, const F64& gravity,
                                                   const py::object& base,
                                                   const py::object& output) {
    ChainCall call(a, alpha, d, theta, joint_type, offset, masses, center_of_mass, inertias, q);
    // Check order: qdd shape, gravity shape, qdd finiteness, gravity finiteness, base. A badly
    // shaped gravity is therefore reported before a NaN in qdd.
    call.add_sample_input(qdd, "qdd must have the same shape as q");
    call.read_gravity_shape(gravity);
    zx::require_finite(qdd, "qdd");
    call.require_finite_gravity();
    call.read_base(base);
    // The lambda captures the raw pointer by value. qdd stays alive for the whole call as an
    // argument.
    const double* acc = qdd.data();
    return call.result(output, square_work(call.n()), false,
                       [acc](const ci::DynamicsBatch& b, std::int64_t begin, std::int64_t end,
                             double* tau) { ci::inverse_dynamics_rows(b, acc, begin, end, tau); });
}

contiguous_array<double> coriolis_forces_batch_dh(const F64& a, const F64& alpha, const F64& d,
                                                  const F64& theta, const I8& joint_type,
                                                  const F64& offset, const F64& masses,
                                                  const F64& center_of_mass, const F64& inertias,
                                                  const F64& q, const F64& qd,
                                                  const py::object& base, double epsilon,
                                                  const py::object& output) {
    ChainCall call(a, alpha, d, theta, joint_type, offset, masses, center_of_mass, inertias, q);
    call.add_sample_input(qd, "qd must have the same shape as q");
    // !(epsilon > 0.0) also rejects zero and negative steps. For example, epsilon = 0 or -1e-6
    // throws here before qd is checked.
    if (!zx::is_finite(epsilon) || !(epsilon > 0.0)) {
        throw py::value_error("epsilon must be a positive finite value");
    }
    zx::require_finite(qd, "qd");
    call.read_base(base);
    const std::int64_t n = call.n();
    const double* vel = qd.data();
    // Cost per sample is n * n * n here, against n * n elsewhere. For n = 6 that is 216.
    return call.result(output, zx::work_product({n, n, n}), false,
                       [vel, epsilon](const ci::DynamicsBatch& b, std::int64_t begin,
                                      std::int64_t end, double* c) {
                           ci::coriolis_rows(b, vel, epsilon, begin, end, c);
                       });
}

py::tuple mass_and_gravity_batch_dh(const F64& a, const F64& alpha, const F64& d,
                                    const F64& theta, const I8& joint_type, const F64& offset,
                                    const F64& masses, const F64& center_of_mass,
                                    const F64& inertias, const F64& q, const F64& gravity,
                                    const py::object& base, const py::object& matrix_output,
                                    const py::object& force_output) {
    ChainCall call(a, alpha, d, theta, joint_type, offset, masses, center_of_mass, inertias, q);
    call.read_gravity_shape(gravity);
    call.require_finite_gravity();
    call.read_base(base);
    const std::int64_t n = call.n();
    // Both outputs are made before either target, so each target can name the other output as
    // memory it must not overwrite.
    auto m_out = zx::output_array<double>(matrix_output, {call.n_samples(), n, n}, "matrix_output");
    auto g_out = zx::output_array<double>(force_output, {call.n_samples(), n}, "force_output");
    auto M = call.target(m_out, {&g_out});
    auto G = call.target(g_out, {&m_out});
    // One run fills M and G together, one mass_and_gravity_rows call per block.
    call.run(square_work(n), [&](const ci::DynamicsBatch& b, std::int64_t begin, std::int64_t end) {
        ci::mass_and_gravity_rows(b, begin, end, M.data(), G.data());
    });
    // Both commits run only after the run has finished for every sample.
    M.commit();
    G.commit();
    return py::make_tuple(m_out, g_out);
}

}  // namespace

PYBIND11_MODULE(_chain_inertia, m) {
    m.doc() = "Accelerated batched rigid-body dynamics for serial DH chains.";
    // The ten leading parameters of every function.
#define ZX_CHAIN_ARGS                                                                            \
    py::arg("a"), py::arg("alpha"), py::arg("d"), py::arg("theta"), py::arg("joint_type"),      \
        py::arg("offset"), py::arg("masses"), py::arg("center_of_mass"), py::arg("inertias"),   \
        py::arg("q")
    // base and output default to None. Each function's Python keyword order matches its C++
    // parameter order.
    m.def("mass_matrix_batch_dh", &mass_matrix_batch_dh, ZX_CHAIN_ARGS,
          py::arg("base") = py::none(), py::arg("output") = py::none());
    m.def("gravity_forces_batch_dh", &gravity_forces_batch_dh, ZX_CHAIN_ARGS, py::arg("gravity"),
          py::arg("base") = py::none(), py::arg("output") = py::none());
    m.def("inverse_dynamics_batch_dh", &inverse_dynamics_batch_dh, ZX_CHAIN_ARGS, py::arg("qdd"),
          py::arg("gravity"), py::arg("base") = py::none(), py::arg("output") = py::none());
    // epsilon sits between base and output, as in coriolis_forces_batch_dh, and defaults to 1e-06.
    m.def("coriolis_forces_batch_dh", &coriolis_forces_batch_dh, ZX_CHAIN_ARGS, py::arg("qd"),
          py::arg("base") = py::none(), py::arg("epsilon") = 1e-06,
          py::arg("output") = py::none());
    m.def("mass_and_gravity_batch_dh", &mass_and_gravity_batch_dh, ZX_CHAIN_ARGS,
          py::arg("gravity"), py::arg("base") = py::none(), py::arg("matrix_output") = py::none(),
          py::arg("force_output") = py::none());
#undef ZX_CHAIN_ARGS
}
