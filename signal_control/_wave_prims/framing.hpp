// Framing of a series into overlapping rows. Pure C++.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <emmintrin.h>
#endif

namespace zx::wave {

// The number of frames of length L, hop h (both >= 1), of a series of n
// samples: with pad_end a last partial frame is added (padding p: L - n when
// n < L, else the distance from the last complete frame's end to the next hop
// boundary); 0 when even the padded series is shorter than one frame.
inline std::int64_t frame_count(std::int64_t n, std::int64_t L, std::int64_t h, bool pad_end) {
    std::int64_t p = 0;
    if (pad_end) {
        if (n < L) {
            p = L - n;
        } else {
            const std::int64_t r = (n - L) % h;
            p = r == 0 ? 0 : h - r;
        }
    }
    if (n + p < L) return 0;
    return (n + p - L) / h + 1;
}

namespace detail {

// A frame matrix this large is written past the caches: it would only evict
// the series (and everything else) on its way to memory.
inline constexpr std::int64_t kStreamingBytes = std::int64_t{8} << 20;

// row[0..taken) = from[0..taken), row[taken..L) = +0.0.
inline void write_row(double* row, const double* from, std::int64_t taken, std::int64_t L) {
    if (taken > 0) std::memcpy(row, from, static_cast<std::size_t>(taken) * sizeof(double));
    std::fill(row + taken, row + L, 0.0);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same with non-temporal stores (the caller fences once after all rows).
inline void stream_row(double* row, const double* from, std::int64_t taken, std::int64_t L) {
    std::int64_t j = 0;
    const auto value = [&](std::int64_t k) { return k < taken ? from[k] : 0.0; };
    if (reinterpret_cast<std::uintptr_t>(row) % 16 != 0 && j < L) {
        row[j] = value(j);
        ++j;
    }
    for (; j + 2 <= taken; j += 2) _mm_stream_pd(row + j, _mm_loadu_pd(from + j));
    if (j < taken && j + 2 <= L) {
        _mm_stream_pd(row + j, _mm_set_pd(value(j + 1), value(j)));
        j += 2;
    }
    for (; j + 2 <= L; j += 2) _mm_stream_pd(row + j, _mm_setzero_pd());
    if (j < L) row[j] = value(j);
}
#endif

}  // namespace detail

// Row i of the (n_frames, L) matrix `out` holds x[i*h + j] where i*h + j < n,
// else +0.0.
inline void frame_rows(const double* x, std::int64_t n, std::int64_t L, std::int64_t h, std::int64_t n_frames,
                       double* out) {
    // Frames past the series (padding only) take nothing and read nowhere.
    const auto from = [&](std::int64_t i) { return x + std::min(i * h, n); };
    const auto taken = [&](std::int64_t i) { return i * h < n ? std::min(L, n - i * h) : std::int64_t{0}; };
#if defined(__x86_64__) && defined(__GNUC__)
    if (n_frames * L >= detail::kStreamingBytes / static_cast<std::int64_t>(sizeof(double))) {
        for (std::int64_t i = 0; i < n_frames; ++i) detail::stream_row(out + i * L, from(i), taken(i), L);
        _mm_sfence();
        return;
    }
#endif
    for (std::int64_t i = 0; i < n_frames; ++i) detail::write_row(out + i * L, from(i), taken(i), L);
}

}  // namespace zx::wave
