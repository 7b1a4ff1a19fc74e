// One propagation step along a weighted square CSR graph: result = W @ F.
// Pure C++ over contiguous buffers.
#pragma once

#include <cstdint>

#include "common/parallel.hpp"

namespace zx::cluster {

// out (n, k) is zero-filled by the caller. Row i adds w * F[c] for each edge
// (c, w) of row i in stored order; every product is rounded before it is
// added. Targets lie in [0, n).
inline void csr_propagate_kernel(const std::int64_t* indptr, const std::int64_t* indices,
                                 const double* weights, const double* F, std::int64_t n,
                                 std::int64_t k, double* out) {
    parallel_for_rows(n, k, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            double* row = out + i * k;
            for (std::int64_t p = indptr[i]; p < indptr[i + 1]; ++p) {
                const double w = weights[p];
                const double* src = F + indices[p] * k;
                for (std::int64_t col = 0; col < k; ++col) row[col] = w * src[col] + row[col];
            }
        }
    });
}

}  // namespace zx::cluster
