// zephalux.accel._patch_pooling: im2col, col2im and max pooling over NHWC
// batches (samples, rows, columns, channels) for two-dimensional convolution
// and pooling layers. float64 (DTYPE_t) and 64-bit index (ITYPE_t) buffers
// are read in place through their strides; NumPy makes every array; the
// interpreter lock is held throughout.
#include "common/typed/typed.hpp"
#include "layers_trees/_patch_pooling/patch_kernels.hpp"
#include "layers_trees/_patch_pooling/patch_steps.hpp"

#include <cstdint>

namespace {

namespace t = zx::typed;
namespace pp = zx::patches;

using pp::DTYPE_t;
using pp::ITYPE_t;
using Batch = t::View<DTYPE_t, 4>;
using Indices = t::View<ITYPE_t, 4>;

constexpr const char* kKernelMessages[2] = {"kh must lie between 0 and H + 2*pad",
                                            "kw must lie between 0 and W + 2*pad"};

// ---- patches -----------------------------------------------------------------------

t::Ref im2col(const Batch& X, int kh, int kw, int stride, int pad) {
    pp::PatchPlan<2> plan;
    t::Ref cols = pp::im2col_steps<2>(X, {kh, kw}, stride, pad, kKernelMessages, plan);
    t::Ref OH = t::py_int(plan.out[0]);
    t::Ref OW = t::py_int(plan.out[1]);
    return t::Ref::steal(PyTuple_Pack(3, cols.get(), OH.get(), OW.get()));
}

t::Ref col2im(const t::View<DTYPE_t, 2>& cols, const t::ShapeItems<4>& shape, int kh, int kw, int stride, int pad) {
    return pp::col2im_steps<2>(cols, shape, {kh, kw}, stride, pad, kKernelMessages);
}

// ---- max pooling -------------------------------------------------------------------

t::Ref maxpool_forward(const Batch& X, int k, int stride) {
    const std::int64_t N = X.shape(0), H = X.shape(1), W = X.shape(2), C = X.shape(3);
    pp::require_stride(stride);
    const std::int64_t OH = pp::output_extent(H, k, stride);
    const std::int64_t OW = pp::output_extent(W, k, stride);
    t::NewArray<DTYPE_t, 4> out({N, OH, OW, C});
    t::NewArray<ITYPE_t, 4> argmax({N, OH, OW, C}, "empty", "intp");
    if (k < 1 || k > H || k > W) t::value_error("k must lie between 1 and the image height and width");

    t::View<DTYPE_t, 4, t::Access::Writable> source;
    source = t::np_ascontiguousarray(X.source(), "float64");
    pp::require_covers(source, {N, H, W, C});
    pp::Windows w;
    w.N = N;
    w.C = C;
    w.OH = OH;
    w.OW = OW;
    w.kh = w.kw = k;
    w.stride = stride;
    pp::max_windows(source.strided(), w, out.data(), argmax.data());
    t::Ref values = out.finish();
    t::Ref where = argmax.finish();
    return t::Ref::steal(PyTuple_Pack(2, values.get(), where.get()));
}

// The limits of the scatter, after the arrays are in hand: each window of
// grad's OH x OW inside the H x W image, grad and argmax covering (N, OH, OW, C),
// every index read in [0, k*k).
void check_scatter(const pp::Windows& w, std::int64_t H, std::int64_t W,
                   const t::View<DTYPE_t, 4, t::Access::Writable>& grad,
                   const t::View<ITYPE_t, 4, t::Access::Writable>& argmax) {
    if (w.kh < 1) t::value_error("k must be at least 1");
    const std::int64_t needed[4] = {w.N, w.OH, w.OW, w.C};
    auto window_fits = [&w](std::int64_t windows, std::int64_t extent) {
        std::int64_t last = 0;
        std::int64_t end = 0;
        return windows == 0 || (pp::checked_product({windows - 1, w.stride}, last) &&
                                pp::checked_sum(last, w.kh, end) && end <= extent);
    };
    bool grad_fits = window_fits(w.OH, H) && window_fits(w.OW, W);
    bool argmax_fits = true;
    for (int k = 0; k < 4; ++k) {
        grad_fits = grad_fits && grad.shape(k) >= needed[k];
        argmax_fits = argmax_fits && argmax.shape(k) >= needed[k];
    }
    if (!grad_fits) t::value_error("grad has the wrong shape");
    if (!argmax_fits) t::value_error("argmax has the wrong shape");
    if (!pp::window_indices_valid(argmax.strided(), w)) {
        t::value_error("argmax must contain window indices in [0, k*k)");
    }
}

t::Ref maxpool_backward(const Batch& grad, const Indices& argmax, const t::ShapeItems<4>& shape, int k, int stride) {
    const std::int64_t N = shape[0], H = shape[1], W = shape[2], C = shape[3];
    pp::Windows w;
    w.N = N;
    w.C = C;
    w.OH = grad.shape(1);
    w.OW = grad.shape(2);
    w.kh = w.kw = k;
    w.stride = stride;
    t::NewArray<DTYPE_t, 4> dX({N, H, W, C}, "zeros");
    t::Ref grad_source = t::np_ascontiguousarray(grad.source(), "float64");
    t::Ref argmax_source = t::np_ascontiguousarray(argmax.source(), "intp");
    t::View<DTYPE_t, 4, t::Access::Writable> g;
    t::View<ITYPE_t, 4, t::Access::Writable> a;
    g = grad_source;
    a = argmax_source;

    pp::require_stride(stride);
    check_scatter(w, H, W, g, a);
    // argmax may be the caller's own array, which another thread can rewrite
    // while the scatter runs: each index is checked again where it is used.
    if (!pp::scatter_windows(g.strided(), a.strided(), w, H, W, dX.data())) {
        t::value_error("argmax must contain window indices in [0, k*k)");
    }
    return dX.finish();
}

const t::FunctionDef kFunctions[] = {
    t::def<im2col>("im2col", {"X", "kh", "kw", "stride", "pad"}, {1, 0}),
    t::def<col2im>("col2im", {"cols", "shape", "kh", "kw", "stride", "pad"}, {1, 0}),
    t::def<maxpool_forward>("maxpool_forward", {"X", "k", "stride"}),
    t::def<maxpool_backward>("maxpool_backward", {"grad", "argmax", "shape", "k", "stride"}),
};

}  // namespace

ZX_TYPED_MODULE(_patch_pooling, "zephalux.accel", "Accelerated convolution and max-pooling helpers.", kFunctions)
