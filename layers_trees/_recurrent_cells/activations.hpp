// The activations of the recurrent layers: the numerically stable logistic
// function and tanh, each value through one call of the C library's exp or
// tanh. The results are those of the plain formulas; the forms below only keep
// the processor's branch prediction out of the way (pre-activations change
// sign and magnitude at random, and a mispredicted branch costs about as much
// as an exp). Knows no Python.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/finite.hpp"

namespace zx::recurrent {


// x >= 0 (-0.0 included): 1 / (exp(-x) + 1); otherwise (NaN included)
// e / (e + 1) with e = exp(x). So 0.5 at ±0, exactly 1 and 0 far out, no
// overflow, NaN for NaN. The two cases are selected by masks: -x is x with
// its sign flipped, and the numerator is 1.0 or e.
inline double stable_sigmoid(double x) {
    const std::uint64_t positive = x >= 0.0;
    const std::uint64_t take_one = 0 - positive;  // all ones when x >= 0
    const double e = std::exp(from_bits(bits_of(x) ^ (positive << 63)));
    const double numerator = from_bits((bits_of(1.0) & take_one) | (bits_of(e) & ~take_one));
    return numerator / (e + 1.0);
}

inline void sigmoid_in_place(double* v, std::ptrdiff_t n) {
    for (std::ptrdiff_t j = 0; j < n; ++j) v[j] = stable_sigmoid(v[j]);
}

// tanh of v[0 .. n-1] in place. The library's tanh chooses its formula by the
// sign and the magnitude of its argument, so the calls are made in an order
// grouped by those (a counting sort of each chunk's values over a few
// classes); each value still gets exactly its own tanh.
inline void tanh_in_place(double* v, std::ptrdiff_t n) {
    constexpr int kChunk = 256;
    constexpr int kClasses = 10;
    for (std::ptrdiff_t first = 0; first < n; first += kChunk) {
        const int m = static_cast<int>(std::min<std::ptrdiff_t>(kChunk, n - first));
        double* w = v + first;
        std::uint8_t cls[kChunk];
        int start[kClasses + 1] = {};
        for (int j = 0; j < m; ++j) {
            const double x = w[j];
            const double a = std::fabs(x);
            const int c = (x < 0.0) * 5 + (a >= 0.1733) + (a >= 0.5199) + (a >= 1.0) + (a >= 6.93);
            cls[j] = static_cast<std::uint8_t>(c);
            ++start[c + 1];
        }
        for (int c = 0; c < kClasses; ++c) start[c + 1] += start[c];
        std::uint16_t order[kChunk];
        for (int j = 0; j < m; ++j) order[start[cls[j]]++] = static_cast<std::uint16_t>(j);
        for (int k = 0; k < m; ++k) {
            const int j = order[k];
            w[j] = std::tanh(w[j]);
        }
    }
}

}  // namespace zx::recurrent
