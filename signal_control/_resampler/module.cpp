// zephalux.estimation._resampler: particle-weight normalisation and
// systematic resampling over exact float64 (DTYPE_t) vectors read in place
// through their strides. Sums run one addition at a time in index order.
// The interpreter lock is held throughout (the random draw included).
#include "common/typed/operators.hpp"
#include "common/typed/typed.hpp"
#include "signal_control/_resampler/particle_weights.hpp"

#include <cstdint>

namespace {

namespace t = zx::typed;
namespace rs = zx::resample;

ZX_TYPED_ELEMENT(DTYPE_t, double);
ZX_TYPED_ELEMENT(ITYPE_t, std::intptr_t);
using Vector = t::View<DTYPE_t, 1>;

[[noreturn]] void empty_weights() { t::value_error("weights cannot be empty"); }
[[noreturn]] void no_positive_sum() { t::value_error("weights must sum to a positive value"); }

// float(rng.random()), rng = np.random.default_rng() when None.
double random_offset(PyObject* rng) {
    t::Ref generator = t::Ref::borrow(rng);
    if (rng == Py_None) {
        t::Ref make = t::np_attr("random", "default_rng");
        generator = t::call(make.get(), {});
    }
    t::Ref draw = t::call_method(generator.get(), "random", {});
    t::Ref as_float = t::Ref::steal(PyNumber_Float(draw.get()));
    return PyFloat_AS_DOUBLE(as_float.get());
}

t::Ref systematic_resample(const Vector& weights, PyObject* rng) {
    const Py_ssize_t n = weights.shape(0);
    // norm: the caller's own memory, normalised in place.
    t::View<DTYPE_t, 1, t::Access::Writable> norm;
    {
        t::Ref arr = t::np_asarray(weights.source(), "float64");
        norm = t::flat(arr.get());
    }
    t::NewArray<ITYPE_t, 1> indices({n}, "empty", "intp");
    t::NewArray<DTYPE_t, 1> cumulative({n});
    if (n == 0) empty_weights();
    const double total = rs::weights_total<rs::Addends::AsIs>(norm.strided());
    // NaN refused too: dividing by it would leave NaN weights and all-zero
    // indices that look like a valid draw.
    if (!(total > 0.0)) no_positive_sum();
    rs::normalize_with_running_sums(norm.strided(), total, cumulative.data());
    const double offset = random_offset(rng);
    const double step = 1.0 / static_cast<double>(n);
    rs::systematic_scan(cumulative.data(), n, offset, step, indices.data());
    return indices.finish();
}

t::Ref normalize_weights(const Vector& weights) {
    const Py_ssize_t n = weights.shape(0);
    t::NewArray<DTYPE_t, 1> out({n});
    if (n == 0) empty_weights();
    // Negative weights count as +0.0, in the total and in the result.
    const double total = rs::weights_total<rs::Addends::ClampedAtZero>(weights.strided());
    // A NaN total passes: the weights come back NaN.
    if (total <= 0.0) no_positive_sum();
    rs::clamped_quotients(weights.strided(), total, out.data());
    return out.finish();
}

const t::FunctionDef kFunctions[] = {
    t::def<systematic_resample>("systematic_resample", {"weights", "rng"}, {t::None}),
    t::def<normalize_weights>("normalize_weights", {"weights"}),
};

}  // namespace

ZX_TYPED_MODULE(_resampler, "zephalux.estimation", "Accelerated hot paths for particle filters.", kFunctions)
