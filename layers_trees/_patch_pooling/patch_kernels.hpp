// Patch extraction, its adjoint and max pooling over batches in NHWC layout
// (samples, rows, columns, channels), channels fastest. One spatial axis is
// the case of a single image row: H = kh = OH = 1.
//
// Inputs are strided views (any strides, any alignment: every load goes
// through memcpy); results are C-contiguous blocks the caller allocated. The
// callers establish every limit beforehand (windows inside the input, results
// of the stated sizes), so the loops check nothing. Knows no Python.
#pragma once

#include "common/typed/strided.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zx::patches {

using Image = typed::Strided<double, 4>;
using Indices = typed::Strided<std::int64_t, 4>;

// Where the windows of a (padded) batch lie: OH x OW windows per sample, each
// kh x kw pixels of C channels, the top-left pixel of window (oh, ow) at
// (oh*stride, ow*stride).
struct Windows {
    std::int64_t N = 0, C = 0;
    std::int64_t OH = 0, OW = 0;
    std::int64_t kh = 0, kw = 0;
    std::int64_t stride = 1;

    // No (sample, window, channel) position: the pooled results are empty and
    // the pooling loops would visit nothing, however large the other extents.
    bool no_positions() const { return N <= 0 || OH <= 0 || OW <= 0 || C <= 0; }
};

namespace detail {

template <class T>
inline T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The first pixel of window (oh, ow) of sample n.
inline const char* window_origin(const Image& X, const Windows& w, std::int64_t n, std::int64_t oh,
                                 std::int64_t ow) {
    return X.data + n * X.strides[0] + oh * w.stride * X.strides[1] + ow * w.stride * X.strides[2];
}

// A run of contiguous values, copied as one block (inline: the runs are short,
// kw*C values, and many).
inline void copy_run(double* __restrict dst, const char* src, std::int64_t count) {
    for (std::int64_t p = 0; p < count; ++p) dst[p] = load<double>(src + p * sizeof(double));
}

}  // namespace detail

// im2col: cols[row, (i*kw + j)*C + c] = X_pad[n, oh*stride + i, ow*stride + j, c]
// with row = (n*OH + oh)*OW + ow; `cols` is (N*OH*OW, kh*kw*C), C-contiguous.
// A window row of kw pixels is one run of kw*C values in `cols`, and in X_pad
// too when its pixels and channels are contiguous: then copied as one block.
inline void copy_windows(const Image& X_pad, const Windows& w, double* cols) {
    const std::int64_t run = w.kw * w.C;
    if (run == 0 || w.kh == 0) return;
    const std::ptrdiff_t sc = X_pad.strides[3];
    const std::ptrdiff_t sw = X_pad.strides[2];
    const bool runs_contiguous = sc == static_cast<std::ptrdiff_t>(sizeof(double)) &&
                                 (w.kw == 1 || sw == static_cast<std::ptrdiff_t>(w.C * sizeof(double)));
    double* out = cols;
    for (std::int64_t n = 0; n < w.N; ++n) {
        for (std::int64_t oh = 0; oh < w.OH; ++oh) {
            for (std::int64_t ow = 0; ow < w.OW; ++ow) {
                const char* origin = detail::window_origin(X_pad, w, n, oh, ow);
                for (std::int64_t i = 0; i < w.kh; ++i, out += run) {
                    const char* src = origin + i * X_pad.strides[1];
                    if (runs_contiguous) {
                        detail::copy_run(out, src, run);
                        continue;
                    }
                    double* dst = out;
                    for (std::int64_t j = 0; j < w.kw; ++j) {
                        const char* pixel = src + j * sw;
                        for (std::int64_t c = 0; c < w.C; ++c) *dst++ = detail::load<double>(pixel + c * sc);
                    }
                }
            }
        }
    }
}

namespace detail {

template <bool Contiguous>
inline void add_run(double* __restrict dst, const char* src, std::int64_t count, std::ptrdiff_t step) {
    if constexpr (Contiguous) {
        for (std::int64_t p = 0; p < count; ++p) dst[p] += load<double>(src + p * sizeof(double));
    } else {
        for (std::int64_t p = 0; p < count; ++p) dst[p] += load<double>(src + p * step);
    }
}

template <bool Contiguous>
void add_windows_impl(const typed::Strided<double, 2>& cols, const Windows& w, std::int64_t Hp, std::int64_t Wp,
                      double* acc) {
    const std::int64_t run = w.kw * w.C;
    const std::ptrdiff_t step = cols.strides[1];
    std::int64_t row = 0;
    for (std::int64_t n = 0; n < w.N; ++n) {
        for (std::int64_t oh = 0; oh < w.OH; ++oh) {
            for (std::int64_t ow = 0; ow < w.OW; ++ow, ++row) {
                const char* src = cols.data + row * cols.strides[0];
                for (std::int64_t i = 0; i < w.kh; ++i) {
                    double* dst = acc + ((n * Hp + oh * w.stride + i) * Wp + ow * w.stride) * w.C;
                    add_run<Contiguous>(dst, src + i * run * step, run, step);
                }
            }
        }
    }
}

}  // namespace detail

// col2im: acc[n, oh*stride + i, ow*stride + j, c] += cols[row, (i*kw + j)*C + c]
// in increasing row order, `acc` the C-contiguous (N, Hp, Wp, C) accumulator
// (zeros on entry) and `cols` at least (N*OH*OW, kh*kw*C). A row adds at most
// one value to each element, so every sum takes its terms in row order.
inline void add_windows(const typed::Strided<double, 2>& cols, const Windows& w, std::int64_t Hp, std::int64_t Wp,
                        double* acc) {
    if (w.kw * w.C == 0 || w.kh == 0) return;
    if (cols.strides[1] == static_cast<std::ptrdiff_t>(sizeof(double))) {
        detail::add_windows_impl<true>(cols, w, Hp, Wp, acc);
    } else {
        detail::add_windows_impl<false>(cols, w, Hp, Wp, acc);
    }
}

namespace detail {

template <bool Contiguous>
void max_windows_impl(const Image& X, const Windows& w, double* __restrict out, std::int64_t* __restrict argmax) {
    const std::ptrdiff_t sc = Contiguous ? static_cast<std::ptrdiff_t>(sizeof(double)) : X.strides[3];
    const std::int64_t C = w.C;
    for (std::int64_t n = 0; n < w.N; ++n) {
        for (std::int64_t oh = 0; oh < w.OH; ++oh) {
            for (std::int64_t ow = 0; ow < w.OW; ++ow, out += C, argmax += C) {
                const char* origin = window_origin(X, w, n, oh, ow);
                for (std::int64_t c = 0; c < C; ++c) {
                    out[c] = load<double>(origin + c * sc);
                    argmax[c] = 0;
                }
                for (std::int64_t i = 0; i < w.kh; ++i) {
                    for (std::int64_t j = i == 0 ? 1 : 0; j < w.kw; ++j) {
                        const std::int64_t idx = i * w.kw + j;
                        const char* pixel = origin + i * X.strides[1] + j * X.strides[2];
                        for (std::int64_t c = 0; c < C; ++c) {
                            // strict and ordered: the first of equal maxima stays,
                            // a NaN never replaces and is never replaced
                            const double v = load<double>(pixel + c * sc);
                            const double best = out[c];
                            const bool greater = v > best;
                            out[c] = greater ? v : best;
                            argmax[c] = greater ? idx : argmax[c];
                        }
                    }
                }
            }
        }
    }
}

}  // namespace detail

// Max pooling over square windows (kh = kw = k): out and argmax are the
// C-contiguous (N, OH, OW, C) results; argmax holds the window-local index
// i*k + j of the first element that no later one exceeds (strictly).
inline void max_windows(const Image& X, const Windows& w, double* out, std::int64_t* argmax) {
    if (w.no_positions()) return;
    if (X.strides[3] == static_cast<std::ptrdiff_t>(sizeof(double))) {
        detail::max_windows_impl<true>(X, w, out, argmax);
    } else {
        detail::max_windows_impl<false>(X, w, out, argmax);
    }
}

// Whether every index max pooling's backward pass will read lies in [0, k*k).
inline bool window_indices_valid(const Indices& argmax, const Windows& w) {
    if (w.no_positions()) return true;
    const std::int64_t kk = w.kh * w.kw;
    bool valid = true;
    for (std::int64_t n = 0; n < w.N; ++n) {
        for (std::int64_t oh = 0; oh < w.OH; ++oh) {
            for (std::int64_t ow = 0; ow < w.OW; ++ow) {
                const char* p = argmax.data + n * argmax.strides[0] + oh * argmax.strides[1] + ow * argmax.strides[2];
                for (std::int64_t c = 0; c < w.C; ++c) {
                    const std::int64_t idx = detail::load<std::int64_t>(p + c * argmax.strides[3]);
                    valid &= idx >= 0 && idx < kk;
                }
            }
        }
    }
    return valid;
}

// The backward scatter: dX[n, oh*stride + idx / k, ow*stride + idx % k, c] +=
// grad[n, oh, ow, c], idx = argmax[n, oh, ow, c], in this loop order; dX is
// the C-contiguous (N, H, W, C) accumulator (zeros on entry). Each index is
// read once and checked where it is used, so values that change while the
// scatter runs never address memory outside dX: false at the first one
// outside [0, k*k), with dX partly written.
inline bool scatter_windows(const Image& grad, const Indices& argmax, const Windows& w, std::int64_t H,
                            std::int64_t W, double* dX) {
    if (w.no_positions()) return true;
    const std::int64_t k = w.kw;
    const std::int64_t kk = w.kh * w.kw;
    for (std::int64_t n = 0; n < w.N; ++n) {
        for (std::int64_t oh = 0; oh < w.OH; ++oh) {
            for (std::int64_t ow = 0; ow < w.OW; ++ow) {
                const char* g = grad.data + n * grad.strides[0] + oh * grad.strides[1] + ow * grad.strides[2];
                const char* a = argmax.data + n * argmax.strides[0] + oh * argmax.strides[1] + ow * argmax.strides[2];
                for (std::int64_t c = 0; c < w.C; ++c) {
                    const std::int64_t idx = detail::load<std::int64_t>(a + c * argmax.strides[3]);
                    if (idx < 0 || idx >= kk) return false;
                    const std::int64_t row = oh * w.stride + idx / k;
                    const std::int64_t col = ow * w.stride + idx % k;
                    dX[((n * H + row) * W + col) * w.C + c] += detail::load<double>(g + c * grad.strides[3]);
                }
            }
        }
    }
    return true;
}

}  // namespace zx::patches
