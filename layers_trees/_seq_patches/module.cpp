// zephalux.accel._seq_patches: im2col and col2im over sequence batches
// (samples, time steps, channels) for one-dimensional convolution layers, the
// one-axis form of `_patch_pooling`'s patch functions with the same kernels.
// float64 (DTYPE_t) buffers are read in place through their strides; NumPy
// makes every array; the interpreter lock is held throughout.
#include "common/typed/typed.hpp"
#include "layers_trees/_patch_pooling/patch_steps.hpp"

namespace {

namespace t = zx::typed;
namespace pp = zx::patches;

using pp::DTYPE_t;

constexpr const char* kKernelMessages[1] = {"kernel_size must lie between 0 and T + 2*pad"};

t::Ref im2col1d(const t::View<DTYPE_t, 3>& X, int kernel_size, int stride, int pad) {
    pp::PatchPlan<1> plan;
    t::Ref cols = pp::im2col_steps<1>(X, {kernel_size}, stride, pad, kKernelMessages, plan);
    t::Ref OT = t::py_int(plan.out[0]);
    return t::Ref::steal(PyTuple_Pack(2, cols.get(), OT.get()));
}

t::Ref col2im1d(const t::View<DTYPE_t, 2>& cols, const t::ShapeItems<3>& shape, int kernel_size, int stride,
                int pad) {
    return pp::col2im_steps<1>(cols, shape, {kernel_size}, stride, pad, kKernelMessages);
}

const t::FunctionDef kFunctions[] = {
    t::def<im2col1d>("im2col1d", {"X", "kernel_size", "stride", "pad"}, {1, 0}),
    t::def<col2im1d>("col2im1d", {"cols", "shape", "kernel_size", "stride", "pad"}, {1, 0}),
};

}  // namespace

ZX_TYPED_MODULE(_seq_patches, "zephalux.accel", "Kernels for one-dimensional convolution packing and unpacking.",
                kFunctions)
