// Squared Euclidean distances from query rows to a whole reference set, with
// the reference set re-laid out in blocks of kLanes columns (feature-major
// inside each block). Each distance is the ordered sum over features of
// (x[f] - y[f])^2 starting from 0.0; the lanes of a block are independent
// pairs, so they run side by side in vector registers without reordering any
// pair's own sum. Pure C++.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

// On x86-64 the block loop is compiled for several instruction sets and the
// widest one the processor supports is picked at load time; every variant does
// the same IEEE operations (no contraction into fused multiply-add).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZX_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define ZX_VECTOR_CLONES
#endif

namespace zx::cluster {

typedef double lanes8_t __attribute__((vector_size(8 * sizeof(double))));

// out[b * 8 + l] for every block b: ordered feature sums of squared differences
// between x and the 8 reference rows of block b (the last block is padded).
ZX_VECTOR_CLONES inline void sqdist_blocks_row(const double* x, const double* blocks,
                                               std::int64_t n_blocks, std::int64_t d,
                                               double* out) {
    for (std::int64_t b = 0; b < n_blocks; ++b) {
        const double* blk = blocks + b * d * 8;
        lanes8_t acc = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        for (std::int64_t f = 0; f < d; ++f) {
            lanes8_t y;
            std::memcpy(&y, blk + f * 8, sizeof y);
            const lanes8_t t = x[f] - y;
            acc += t * t;
        }
        std::memcpy(out + b * 8, &acc, sizeof acc);
    }
}

class SqDistBlocks {
public:
    static constexpr std::int64_t kLanes = 8;

    SqDistBlocks(const double* Y, std::int64_t m, std::int64_t d)
        : m_(m), d_(d), blocks_((m + kLanes - 1) / kLanes),
          data_(static_cast<std::size_t>(blocks_ * d * kLanes), 0.0) {
        for (std::int64_t j = 0; j < m; ++j) {
            double* dst = data_.data() + (j / kLanes) * d * kLanes + (j % kLanes);
            const double* src = Y + j * d;
            for (std::int64_t f = 0; f < d; ++f) dst[f * kLanes] = src[f];
        }
    }

    std::int64_t size() const { return m_; }

    // Room a caller must give row(): m rounded up to whole blocks.
    std::int64_t padded_size() const { return blocks_ * kLanes; }

    // out[j] = squared distance between x and reference row j, j in [0, m);
    // out must have room for padded_size() values (the tail is scratch).
    void row(const double* x, double* out) const {
        sqdist_blocks_row(x, data_.data(), blocks_, d_, out);
    }

private:
    std::int64_t m_, d_, blocks_;
    std::vector<double> data_;
};

}  // namespace zx::cluster
