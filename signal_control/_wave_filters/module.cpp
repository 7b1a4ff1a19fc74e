// zephalux.accel._wave_filters: the IIR filter and the ridge path of
// _wave_prims for exact float64 arrays read in place through their strides,
// with almost no value checks: NaN and infinities go through the arithmetic.
// Results and working matrices are made through NumPy; everything runs on the
// caller's thread with the interpreter lock held.
#include "common/metrics.hpp"
#include "common/scratch.hpp"
#include "common/typed/typed.hpp"
#include "signal_control/wave_kernels.hpp"

#include <cstdint>
#include <limits>

namespace {

namespace t = zx::typed;
namespace wave = zx::wave;

ZX_TYPED_ELEMENT(DTYPE_t, double);
ZX_TYPED_ELEMENT(ITYPE_t, Py_ssize_t);

using Vector = t::View<DTYPE_t, 1>;
using Matrix = t::View<DTYPE_t, 2>;

zx::StridedReader strided(const Vector& v) { return {v.strided().data, v.strided().strides[0]}; }

// Whether a one-dimensional view can be read as a plain double array.
bool plain(const Vector& v) { return v.strided().c_contiguous_aligned(); }
zx::ContiguousReader contiguous(const Vector& v) { return {reinterpret_cast<const double*>(v.strided().data)}; }

// No value is tested: empty x, b or a simply bound the loops, and a[0] is
// never read.
t::Ref iir_filter_1d(const Vector& x, const Vector& b, const Vector& a) {
    const std::int64_t n = x.shape(0), nb = b.shape(0), na = a.shape(0);
    t::NewArray<DTYPE_t, 1> y({n}, "zeros");
    if (plain(x) && plain(b) && plain(a)) {
        wave::iir_filter(contiguous(x), n, contiguous(b), nb, contiguous(a), na, y.data());
    } else {
        wave::iir_filter(strided(x), n, strided(b), nb, strided(a), na, y.data());
    }
    return y.finish();
}

// Only the empty score is refused; every negative max_jump leaves the window
// unbounded, and a NaN smoothness makes every candidate lose.
t::Ref ridge_path(const Matrix& score, double smoothness, int max_jump) {
    const std::int64_t F = score.shape(0), T = score.shape(1);
    if (F == 0 || T == 0) t::value_error("score must be a non-empty 2D array");
    t::NewArray<DTYPE_t, 2> acc({F, T}, -std::numeric_limits<double>::infinity());
    t::NewArray<ITYPE_t, 2> back({F, T}, "zeros", "intp");
    t::NewArray<ITYPE_t, 1> path({T}, "zeros", "intp");
    zx::ScratchArray<double> columns(zx::checked_elements({2, F}));
    zx::ScratchArray<Py_ssize_t> arg(zx::checked_elements({F}, sizeof(Py_ssize_t)));
    const wave::RidgeWork<Py_ssize_t> work{acc.data(), back.data(), columns.data(), columns.data() + F,
                                           arg.data()};
    const auto& s = score.strided();
    const zx::StridedMatrix scores{s.data, F, T, s.strides[0], s.strides[1]};
    wave::ridge_path(scores, F, T, smoothness, max_jump, work, path.data());
    return path.finish();
}

const t::FunctionDef kFunctions[] = {
    t::def<iir_filter_1d>("iir_filter_1d", {"x", "b", "a"}),
    t::def<ridge_path>("ridge_path", {"score", "smoothness", "max_jump"}, {-1}),
};

}  // namespace

ZX_TYPED_MODULE(_wave_filters, "zephalux.accel", "Kernels for IIR signal filtering and ridge extraction.",
                kFunctions)
