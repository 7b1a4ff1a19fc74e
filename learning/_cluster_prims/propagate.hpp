// One propagation step along a weighted square CSR graph: result = W @ F.
// Pure C++ over contiguous buffers.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/caller_memory.hpp"
#include "common/parallel.hpp"

namespace zx::cluster {

// What a pass over a caller's CSR arrays met when a value read during the pass
// no longer passes the checks made before it (another thread wrote to the
// arrays in between). The pass stops there; its result is then discarded.
enum class CsrFault : int { none = 0, row_pointer, index };

// Row u's edge range [begin, end) read from indptr once per bound and checked
// to lie inside [0, nnz); false when it does not.
inline bool csr_row_range(const std::int64_t* indptr, std::int64_t u, std::int64_t nnz,
                          std::int64_t& begin, std::int64_t& end) {
    begin = read_once(indptr + u);
    end = read_once(indptr + u + 1);
    return begin >= 0 && begin <= end && end <= nnz;
}

// out (n, k) is zero-filled by the caller. Row i adds w * F[c] for each edge
// (c, w) of row i in stored order; every product is rounded before it is
// added. indptr and indices were checked (targets in [0, n)); every value is
// checked again as it is used.
inline CsrFault csr_propagate_kernel(const std::int64_t* indptr, const std::int64_t* indices,
                                     const double* weights, const double* F, std::int64_t n,
                                     std::int64_t nnz, std::int64_t k, double* out) {
    std::atomic<int> fault{0};
    parallel_for_rows(n, k, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            double* row = out + i * k;
            std::int64_t p0, p1;
            if (!csr_row_range(indptr, i, nnz, p0, p1)) {
                fault.store(static_cast<int>(CsrFault::row_pointer), std::memory_order_relaxed);
                return;
            }
            for (std::int64_t p = p0; p < p1; ++p) {
                const std::int64_t c = read_once(indices + p);
                if (!index_below(c, n)) {
                    fault.store(static_cast<int>(CsrFault::index), std::memory_order_relaxed);
                    return;
                }
                const double w = weights[p];
                const double* src = F + c * k;
                for (std::int64_t col = 0; col < k; ++col) row[col] = w * src[col] + row[col];
            }
        }
    });
    return static_cast<CsrFault>(fault.load());
}

}  // namespace zx::cluster
