// The steps that im2col and col2im share between `_patch_pooling` (two
// spatial axes, NHWC batches) and `_seq_patches` (one spatial axis, (N, T, C)
// sequences): the limits of the window model, checked in 64-bit arithmetic,
// the padded input made through NumPy, and the accumulator's result view. The
// modules' bindings call them in their own order.
#pragma once

#include "common/typed/typed.hpp"
#include "layers_trees/_patch_pooling/patch_kernels.hpp"

#include <cstdint>
#include <initializer_list>

namespace zx::patches {

namespace t = zx::typed;

ZX_TYPED_ELEMENT(DTYPE_t, double);
ZX_TYPED_ELEMENT(ITYPE_t, std::int64_t);

// ---- 64-bit size arithmetic -----------------------------------------------------

// a + b and the product of `factors`; false when the value does not fit.
inline bool checked_sum(std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}

inline bool checked_product(std::initializer_list<std::int64_t> factors, std::int64_t& out) {
    out = 1;
    for (std::int64_t f : factors) {
        if (__builtin_mul_overflow(out, f, &out)) return false;
    }
    return true;
}

// A size that sizes an allocation: one past 64 bits is MemoryError.
[[noreturn]] inline void size_past_64_bits() {
    PyErr_NoMemory();
    t::throw_error_set();
}

// extent + 2*pad, the extent the windows walk.
inline std::int64_t padded_extent(std::int64_t extent, int pad) {
    std::int64_t padded = 0;
    if (!checked_sum(extent, 2 * static_cast<std::int64_t>(pad), padded)) size_past_64_bits();
    return padded;
}

// (padded - k) / stride + 1, truncating toward zero; stride >= 1.
inline std::int64_t output_extent(std::int64_t padded, std::int64_t k, std::int64_t stride) {
    std::int64_t span = 0;
    if (!checked_sum(padded, -k, span)) size_past_64_bits();
    return span / stride + 1;
}

inline void require_stride(int stride) {
    if (stride < 1) t::value_error("stride must be at least 1");
}

// An array NumPy made for the call covers at least `dims` (a replaced np
// could hand back less).
template <class V, int N>
void require_covers(const V& view, const std::int64_t (&dims)[N]) {
    for (int k = 0; k < N; ++k) {
        if (view.shape(k) < dims[k]) t::raise_format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", k);
    }
}

// ---- the window model of im2col and col2im over S spatial axes ------------------

template <int S>
struct PatchPlan {
    static constexpr int ndim = S + 2;  // samples, the spatial axes, channels
    std::int64_t N = 0, C = 0;
    std::int64_t extent[S] = {};  // H, W (T)
    std::int64_t padded[S] = {};  // extent + 2*pad
    std::int64_t kernel[S] = {};  // kh, kw (kernel_size)
    std::int64_t out[S] = {};     // OH, OW (OT)
    std::int64_t stride = 1;
    int pad = 0;

    // The batch dimensions of the padded input (X itself when pad <= 0), and
    // of col2im's accumulator.
    void input_dims(std::int64_t (&dims)[ndim]) const {
        dims[0] = N;
        for (int s = 0; s < S; ++s) dims[1 + s] = pad > 0 ? padded[s] : extent[s];
        dims[S + 1] = C;
    }
    void accumulator_dims(Py_ssize_t (&dims)[ndim]) const {
        dims[0] = N;
        for (int s = 0; s < S; ++s) dims[1 + s] = padded[s];
        dims[S + 1] = C;
    }

    // The kernels' view: one spatial axis is a single image row.
    Windows windows() const {
        Windows w;
        w.N = N;
        w.C = C;
        w.stride = stride;
        w.OH = S == 2 ? out[0] : 1;
        w.kh = S == 2 ? kernel[0] : 1;
        w.OW = out[S - 1];
        w.kw = kernel[S - 1];
        return w;
    }

    // N * OH * OW rows of kh * kw * C values.
    bool rows(std::int64_t& value) const {
        return S == 2 ? checked_product({N, out[0], out[1]}, value) : checked_product({N, out[0]}, value);
    }
    bool width(std::int64_t& value) const {
        return S == 2 ? checked_product({kernel[0], kernel[1], C}, value) : checked_product({kernel[0], C}, value);
    }
};

// The plan's sizes from the batch's dimensions (N, spatial..., C) and the
// integer parameters, with the padded extents (MemoryError past 64 bits).
template <int S>
PatchPlan<S> patch_plan(const std::int64_t (&dims)[S + 2], const int (&kernel)[S], int stride, int pad) {
    PatchPlan<S> p;
    p.N = dims[0];
    p.C = dims[S + 1];
    p.stride = stride;
    p.pad = pad;
    for (int s = 0; s < S; ++s) {
        p.extent[s] = dims[1 + s];
        p.kernel[s] = kernel[s];
        p.padded[s] = padded_extent(p.extent[s], pad);
    }
    return p;
}

// 0 <= kernel <= extent + 2*pad on every axis (each axis's own message), then
// the output extents.
template <int S>
void check_windows(PatchPlan<S>& p, const char* const (&kernel_messages)[S]) {
    for (int s = 0; s < S; ++s) {
        if (p.kernel[s] < 0 || p.kernel[s] > p.padded[s]) t::value_error(kernel_messages[s]);
    }
    for (int s = 0; s < S; ++s) p.out[s] = output_extent(p.padded[s], p.kernel[s], p.stride);
}

// ---- im2col ----------------------------------------------------------------------

template <int S>
using BatchView = t::View<DTYPE_t, S + 2>;

// The copy source: np.ascontiguousarray(X, dtype=np.float64), then, when pad
// > 0, np.pad(..., ((0, 0), (pad, pad)..., (0, 0)), mode="constant").
template <int S>
t::Ref padded_input(PyObject* X, int pad) {
    t::Ref contiguous = t::np_ascontiguousarray(X, "float64");
    if (pad <= 0) return contiguous;
    t::Ref zero = t::py_int(0);
    t::Ref p = t::py_int(pad);
    t::Ref none_pair = t::Ref::steal(PyTuple_Pack(2, zero.get(), zero.get()));
    t::Ref pad_pair = t::Ref::steal(PyTuple_Pack(2, p.get(), p.get()));
    t::Ref widths = t::Ref::steal(PyTuple_New(S + 2));
    for (int k = 0; k < S + 2; ++k) {
        PyObject* pair = (k == 0 || k == S + 1) ? none_pair.get() : pad_pair.get();
        PyTuple_SET_ITEM(widths.get(), k, Py_NewRef(pair));
    }
    t::Ref fn = t::np_attr("pad");
    t::Ref mode = t::Ref::steal(PyUnicode_FromString("constant"));
    return t::call(fn.get(), {contiguous.get(), widths.get()}, {{"mode", mode.get()}});
}

// The batch view with one spatial axis as a single image row.
inline Image as_image(const typed::Strided<double, 4>& X) { return X; }
inline Image as_image(const typed::Strided<double, 3>& X) {
    Image image;
    image.data = X.data;
    image.shape[0] = X.shape[0];
    image.shape[1] = 1;
    image.shape[2] = X.shape[1];
    image.shape[3] = X.shape[2];
    image.strides[0] = X.strides[0];
    image.strides[1] = 0;
    image.strides[2] = X.strides[1];
    image.strides[3] = X.strides[2];
    return image;
}

// im2col over S spatial axes: the own limit checks, the padded input, `cols`
// from np.empty, then the padded input as a writable view and the copy.
// Returns `cols` and the plan (for the output extents).
template <int S>
t::Ref im2col_steps(const BatchView<S>& X, const int (&kernel)[S], int stride, int pad,
                    const char* const (&kernel_messages)[S], PatchPlan<S>& plan) {
    std::int64_t dims[S + 2];
    for (int k = 0; k < S + 2; ++k) dims[k] = X.shape(k);
    require_stride(stride);
    plan = patch_plan<S>(dims, kernel, stride, pad);
    check_windows<S>(plan, kernel_messages);
    std::int64_t rows = 0;
    std::int64_t width = 0;
    if (!plan.rows(rows) || !plan.width(width)) size_past_64_bits();

    t::Ref source = padded_input<S>(X.source(), pad);
    t::NewArray<DTYPE_t, 2> cols({rows, width});
    t::View<DTYPE_t, S + 2, t::Access::Writable> X_pad;
    X_pad = source;
    std::int64_t input_dims[S + 2];
    plan.input_dims(input_dims);
    require_covers(X_pad, input_dims);
    copy_windows(as_image(X_pad.strided()), plan.windows(), cols.data());
    return cols.finish();
}

// ---- col2im ----------------------------------------------------------------------

// dX_pad[:, pad:-pad, ..., :], a view sharing the accumulator's memory.
template <int S>
t::Ref crop_padding(PyObject* dX_pad, int pad) {
    t::Ref start = t::py_int(pad);
    t::Ref stop = t::py_int(-static_cast<Py_ssize_t>(pad));
    t::Ref all = t::Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    t::Ref inner = t::Ref::steal(PySlice_New(start.get(), stop.get(), nullptr));
    t::Ref index = t::Ref::steal(PyTuple_New(S + 2));
    for (int k = 0; k < S + 2; ++k) {
        PyObject* item = (k == 0 || k == S + 1) ? all.get() : inner.get();
        PyTuple_SET_ITEM(index.get(), k, Py_NewRef(item));
    }
    return t::Ref::steal(PyObject_GetItem(dX_pad, index.get()));
}

// col2im over S spatial axes: the own limit checks (a negative N, C or padded
// extent is left to np.zeros), the accumulator from np.zeros, then `cols` as
// a writable view and the sums. Returns the accumulator, or its unpadded view
// when pad > 0.
template <int S>
t::Ref col2im_steps(const t::View<DTYPE_t, 2>& cols, const t::ShapeItems<S + 2>& shape, const int (&kernel)[S],
                    int stride, int pad, const char* const (&kernel_messages)[S]) {
    std::int64_t dims[S + 2];
    for (int k = 0; k < S + 2; ++k) dims[k] = shape[k];
    require_stride(stride);
    PatchPlan<S> plan = patch_plan<S>(dims, kernel, stride, pad);
    bool sizes_valid = plan.N >= 0 && plan.C >= 0;
    for (int s = 0; s < S; ++s) sizes_valid = sizes_valid && plan.padded[s] >= 0;
    if (sizes_valid) {
        check_windows<S>(plan, kernel_messages);
        std::int64_t rows = 0;
        std::int64_t width = 0;
        if (!plan.rows(rows) || !plan.width(width) || cols.shape(0) < rows || cols.shape(1) < width) {
            t::value_error("cols has the wrong shape");
        }
    }

    Py_ssize_t acc_dims[S + 2];
    plan.accumulator_dims(acc_dims);
    t::NewArray<DTYPE_t, S + 2> dX_pad(acc_dims, "zeros");
    t::View<DTYPE_t, 2, t::Access::Writable> source;
    source.acquire(cols.source());
    const Windows w = plan.windows();
    add_windows(source.strided(), w, S == 2 ? plan.padded[0] : 1, plan.padded[S - 1], dX_pad.data());
    t::Ref result = dX_pad.finish();
    return pad > 0 ? crop_padding<S>(result.get(), pad) : result;
}

}  // namespace zx::patches
