// Argument checks of the functions that take a caller's CSR graph or hidden
// Markov model (binding layer). Every caller index that later addresses
// memory is checked here, before the computation reads through it.
#pragma once

#include <cstdint>

#include "common/finite.hpp"
#include "common/pyarray.hpp"

namespace zx::cluster {

// indptr (n + 1) starts at 0, ends at nnz, and never decreases, so every
// row range [indptr[i], indptr[i + 1]) lies inside [0, nnz).
inline void require_csr_row_pointer(const carray<std::int64_t>& indptr, std::int64_t n,
                                    std::int64_t nnz) {
    const std::int64_t* p = indptr.data();
    if (p[0] != 0 || p[n] != nnz) throw py::value_error("invalid CSR row pointer");
    for (std::int64_t i = 0; i < n; ++i) {
        if (p[i] < 0 || p[i + 1] < p[i]) {
            throw py::value_error("indptr must be non-decreasing and non-negative");
        }
    }
}

// The CSR checks of dbscan_labels; returns n, the number of nodes.
inline std::int64_t validate_dbscan_graph(const carray<std::int64_t>& indptr,
                                          const carray<std::int64_t>& indices,
                                          std::int64_t min_samples) {
    if (indptr.ndim() != 1 || indices.ndim() != 1 || indptr.shape(0) < 2 || min_samples < 1) {
        throw py::value_error("invalid CSR arrays or min_samples");
    }
    const std::int64_t n = indptr.shape(0) - 1;
    const std::int64_t nnz = indices.shape(0);
    require_csr_row_pointer(indptr, n, nnz);
    const std::int64_t* idx = indices.data();
    for (std::int64_t p = 0; p < nnz; ++p) {
        if (idx[p] < 0 || idx[p] >= n) throw py::value_error("invalid CSR indices");
    }
    return n;
}

// The CSR checks of csr_propagate over n nodes (the rows of F, checked first).
inline void validate_weighted_graph(const carray<std::int64_t>& indptr,
                                    const carray<std::int64_t>& indices,
                                    const carray<double>& weights, std::int64_t n) {
    if (indptr.ndim() != 1 || indices.ndim() != 1 || weights.ndim() != 1 || indptr.shape(0) == 0 ||
        weights.shape(0) != indices.shape(0) || indptr.shape(0) != n + 1) {
        throw py::value_error("invalid CSR arrays");
    }
    const std::int64_t nnz = indices.shape(0);
    require_csr_row_pointer(indptr, n, nnz);
    const std::int64_t* idx = indices.data();
    const double* w = weights.data();
    for (std::int64_t p = 0; p < nnz; ++p) {
        if (idx[p] < 0 || idx[p] >= n || !is_finite(w[p])) {
            throw py::value_error("invalid CSR indices or weights");
        }
    }
}

// The shared checks of the hidden Markov model passes: shapes, non-negative
// probabilities (NaN and +infinity pass), observations in [0, M).
// with_states additionally refuses a model without hidden states, which has
// no state to report on any step.
inline void validate_hmm_inputs(const carray<std::int64_t>& observations,
                                const carray<double>& startprob, const carray<double>& transmat,
                                const carray<double>& emissionprob, bool with_states) {
    const bool shapes_ok =
        observations.ndim() == 1 && observations.shape(0) >= 1 && startprob.ndim() == 1 &&
        transmat.ndim() == 2 && emissionprob.ndim() == 2 && transmat.shape(0) == transmat.shape(1) &&
        startprob.shape(0) == transmat.shape(0) && emissionprob.shape(0) == transmat.shape(0);
    if (!shapes_ok || (with_states && transmat.shape(0) == 0)) {
        throw py::value_error("invalid HMM array shapes");
    }
    for (const carray<double>* probs : {&startprob, &transmat, &emissionprob}) {
        const double* v = probs->data();
        for (py::ssize_t i = 0; i < probs->size(); ++i) {
            if (v[i] < 0.0) throw py::value_error("HMM probabilities must be non-negative");
        }
    }
    const std::int64_t M = emissionprob.shape(1);
    const std::int64_t* o = observations.data();
    for (py::ssize_t t = 0; t < observations.shape(0); ++t) {
        if (o[t] < 0 || o[t] >= M) throw py::value_error("observation index out of range");
    }
}

}  // namespace zx::cluster
