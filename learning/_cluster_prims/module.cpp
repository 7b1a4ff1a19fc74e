// _cluster_prims: learning kernels (neighbour affinities and graphs, DBSCAN,
// mean shift, Markov passes, CSR propagation, k-means and Gaussian-mixture
// steps). Binding layer: conversion, checks in order, allocation, lock release.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/finite.hpp"
#include "common/pyarray.hpp"
#include "learning/_cluster_prims/affinity.hpp"
#include "learning/_cluster_prims/centers.hpp"
#include "learning/_cluster_prims/checks.hpp"
#include "learning/_cluster_prims/dbscan.hpp"
#include "learning/_cluster_prims/gmm.hpp"
#include "learning/_cluster_prims/graphs.hpp"
#include "learning/_cluster_prims/hmm.hpp"
#include "learning/_cluster_prims/impute.hpp"
#include "learning/_cluster_prims/index_checks.hpp"
#include "learning/_cluster_prims/propagate.hpp"

namespace py = pybind11;
using zx::carray;
using zx::new_array;
namespace cl = zx::cluster;

namespace {

// The CSR triple of per-row lists: indptr, indices and one value per edge.
template <class Entry, class Index, class Value>
py::tuple lists_to_csr(const cl::RowLists<Entry>& lists, Index index_of, Value value_of) {
    // Two passes over the lists: the first sums the row lengths to size the arrays, the second
    // copies each entry in row order. For example, rows [[2, 5], [], [1]] give indptr [0, 2, 2,
    // 3], indices [2, 5, 1], and a value per edge from value_of.
    const py::ssize_t n = static_cast<py::ssize_t>(lists.size());
    py::ssize_t nnz = 0;
    for (const auto& row : lists) nnz += static_cast<py::ssize_t>(row.size());
    // indptr always has n + 1 entries, so zero rows still give the one-entry pointer [0].
    auto indptr = new_array<std::int64_t>({n + 1});
    auto indices = new_array<std::int64_t>({nnz});
    auto values = new_array<double>({nnz});
    std::int64_t* p = indptr.mutable_data();
    std::int64_t* idx = indices.mutable_data();
    double* val = values.mutable_data();
    p[0] = 0;
    std::int64_t pos = 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        for (const Entry& e : lists[static_cast<std::size_t>(i)]) {
            idx[pos] = index_of(e);
            val[pos] = value_of(e);
            ++pos;
        }
        // Written after row i's entries, so an empty row repeats the previous bound and row i's
        // range is [p[i], p[i + 1]).
        p[i + 1] = pos;
    }
    return py::make_tuple(indptr, indices, values);
}

// A caller's CSR arrays rewritten by another thread after the checks: the
// pass that met the changed value stopped, and the call fails as the check of
// that value does.
[[noreturn]] void raise_csr_fault(cl::CsrFault fault, const char* index_message) {
    // A row-pointer fault raises the text of the indptr check in index_checks.hpp; an index fault
    // raises the message the caller passes, which matches the text its own validation function
    // uses.
    if (fault == cl::CsrFault::row_pointer) {
        throw py::value_error("indptr must be non-decreasing and non-negative");
    }
    throw py::value_error(index_message);
}

void require_n_neighbors(std::int64_t n_neighbors, py::ssize_t n) {
    // Only 1 .. n - 1 passes: with n = 5, values 1 to 4 are accepted, and with n of 1 or less
    // every value fails.
    if (n_neighbors <= 0 || n_neighbors >= n) {
        throw py::value_error("n_neighbors must be between 1 and n_samples - 1");
    }
}

carray<double> rbf_affinity(const carray<double>& X, double gamma) {
    // gamma is checked before X, so when both are bad the caller sees the gamma error.
    if (!zx::is_finite(gamma)) throw py::value_error("gamma must be finite");
    cl::require_finite_matrix(X, "X");
    const py::ssize_t n = X.shape(0), d = X.shape(1);
    // The result is allocated while the lock is held; only the kernel's fill runs after the
    // release.
    auto K = new_array<double>({n, n});
    double* k = K.mutable_data();
    {
        py::gil_scoped_release release;
        cl::rbf_affinity_kernel(X.data(), n, d, gamma, k);
    }
    return K;
}

carray<double> knn_affinity(const carray<double>& X, std::int64_t n_neighbors) {
    cl::require_finite_matrix(X, "X");
    const py::ssize_t n = X.shape(0), d = X.shape(1);
    require_n_neighbors(n_neighbors, n);
    auto A = new_array<double>({n, n});
    double* a = A.mutable_data();
    // The kernel receives an all-zero matrix, so any entry it does not write stays 0.
    std::fill(a, a + n * n, 0.0);
    {
        py::gil_scoped_release release;
        cl::knn_affinity_kernel(X.data(), n, d, n_neighbors, a);
    }
    return A;
}

// Runs with the interpreter lock held throughout; its workers touch no Python.
py::tuple knn_graph(const carray<double>& X, std::int64_t n_neighbors) {
    cl::require_finite_matrix(X, "X");
    const py::ssize_t n = X.shape(0), d = X.shape(1);
    require_n_neighbors(n_neighbors, n);
    // The per-row lists are built with the lock held; lists_to_csr then stores each neighbour
    // index with the value 1.0.
    const auto lists = cl::knn_graph_lists(X.data(), n, d, n_neighbors);
    return lists_to_csr(lists, [](std::int64_t j) { return j; }, [](std::int64_t) { return 1.0; });
}

py::tuple radius_neighbors(const carray<double>& X, const carray<double>& X_fit, double radius) {
    if (!zx::is_finite(radius) || radius <= 0.0) {
        throw py::value_error("radius must be positive and finite");
    }
    cl::require_finite_matrix(X, "X");
    cl::require_finite_matrix(X_fit, "X_fit");
    if (X_fit.shape(1) != X.shape(1)) {
        throw py::value_error("X and X_fit must have the same number of features");
    }
    const py::ssize_t n = X.shape(0), m = X_fit.shape(0), d = X.shape(1);
    // Compared against squared distances: a radius of 2 becomes the limit 4.
    const double r2 = radius * radius;
    // One list per query row is created before the lock is released, so the kernel only fills
    // existing rows.
    cl::RowLists<cl::RadiusHit> lists(static_cast<std::size_t>(n));
    {
        py::gil_scoped_release release;
        cl::radius_neighbors_kernel(X.data(), n, X_fit.data(), m, d, r2, lists);
    }
    return lists_to_csr(
        lists, [](const cl::RadiusHit& h) { return h.index; },
        [](const cl::RadiusHit& h) { return h.distance; });
}

py::tuple dbscan_neighbors(const carray<double>& X, double eps) {
    if (!zx::is_finite(eps) || eps <= 0.0) throw py::value_error("eps must be positive and finite");
    cl::require_finite_matrix(X, "X");
    const py::ssize_t n = X.shape(0), d = X.shape(1);
    // eps is squared to match squared distances: eps 0.5 becomes 0.25.
    const double e2 = eps * eps;
    cl::RowLists<std::int64_t> lists(static_cast<std::size_t>(n));
    {
        py::gil_scoped_release release;
        cl::eps_neighbors_kernel(X.data(), n, d, e2, lists);
    }
    // Each neighbour becomes one CSR entry with the value 1.0.
    return lists_to_csr(lists, [](std::int64_t j) { return j; }, [](std::int64_t) { return 1.0; });
}

carray<double> knn_impute(const carray<double>& X, const carray<double>& X_fit,
                          std::int64_t n_neighbors, bool weighted) {
    cl::require_matrix_no_inf(X, "X");
    cl::require_matrix_no_inf(X_fit, "X_fit");
    if (X_fit.shape(1) != X.shape(1)) {
        throw py::value_error("X and X_fit must have the same number of features");
    }
    // Only a lower bound here; unlike the neighbour-graph functions, n_neighbors is not capped by
    // the sample count.
    if (n_neighbors < 1) throw py::value_error("n_neighbors must be at least 1");
    const py::ssize_t n = X.shape(0), m = X_fit.shape(0), d = X.shape(1);
    auto out = new_array<double>({n, d});
    double* o = out.mutable_data();
    // The output starts as a copy of X, so every entry the kernel leaves untouched keeps X's
    // value.
    std::copy(X.data(), X.data() + n * d, o);
    {
        py::gil_scoped_release release;
        cl::knn_impute_kernel(X.data(), n, X_fit.data(), m, d, n_neighbors, weighted, o);
    }
    return out;
}

py::tuple dbscan_labels(const carray<std::int64_t>& indptr, const carray<std::int64_t>& indices,
                        std::int64_t min_samples) {
    // n comes from the validated indptr, and nnz is read again from indices for the passes below.
    const std::int64_t n = cl::validate_dbscan_graph(indptr, indices, min_samples);
    const std::int64_t nnz = static_cast<std::int64_t>(indices.shape(0));
    auto labels = new_array<std::int64_t>({n});
    std::int64_t* lab = labels.mutable_data();
    // Every label starts at -1; a node that dbscan_expand never labels keeps -1.
    std::fill(lab, lab + n, std::int64_t{-1});
    std::vector<std::uint8_t> core(static_cast<std::size_t>(n));
    std::int64_t n_core = 0;
    // Run with the lock still held, because n_core must be known to allocate core_indices, and
    // that allocation needs the interpreter.
    cl::CsrFault fault = cl::mark_core_nodes(indptr.data(), n, nnz, min_samples, core.data(), n_core);
    // A fault stops the call before the core list is built, so no partly filled result reaches the
    // caller.
    if (fault != cl::CsrFault::none) raise_csr_fault(fault, "invalid CSR indices");
    auto core_indices = new_array<std::int64_t>({n_core});
    std::int64_t* ci = core_indices.mutable_data();
    // pos advances only on core nodes, so it never passes n_core: core flags [0, 1, 0, 1] give ci
    // [1, 3].
    for (std::int64_t u = 0, pos = 0; u < n; ++u) {
        if (core[static_cast<std::size_t>(u)]) ci[pos++] = u;
    }
    {
        py::gil_scoped_release release;
        // The expansion reads the caller's arrays through raw pointers without the lock; it
        // reports a changed value as a fault instead of reading past the arrays.
        fault = cl::dbscan_expand(indptr.data(), indices.data(), n, nnz, core.data(), lab);
    }
    if (fault != cl::CsrFault::none) raise_csr_fault(fault, "invalid CSR indices");
    return py::make_tuple(labels, core_indices);
}

carray<double> meanshift_update(const carray<double>& X, const carray<double>& centers,
                                double bandwidth) {
    if (!zx::is_finite(bandwidth) || bandwidth <= 0.0) {
        throw py::value_error("bandwidth must be positive and finite");
    }
    cl::require_finite_matrix(X, "X");
    cl::require_finite_matrix(centers, "centers");
    if (centers.shape(1) != X.shape(1)) {
        throw py::value_error("X and centers must have the same number of features");
    }
    const py::ssize_t n = X.shape(0), m = centers.shape(0), d = X.shape(1);
    // Squared, like the other radii: a bandwidth of 3 becomes 9.
    const double b2 = bandwidth * bandwidth;
    auto out = new_array<double>({m, d});
    double* o = out.mutable_data();
    // The output starts as the current centers, so a center the kernel leaves unwritten is
    // returned unchanged.
    std::copy(centers.data(), centers.data() + m * d, o);
    {
        py::gil_scoped_release release;
        cl::meanshift_kernel(X.data(), n, centers.data(), m, d, b2, o);
    }
    return out;
}

// The model view that the Markov passes read, after validate_hmm_inputs.
cl::HmmModel hmm_model(const carray<std::int64_t>& observations,
                       const carray<double>& startprob, const carray<double>& transmat,
                       const carray<double>& emissionprob) {
    // A view of raw pointers into the caller's arrays: S is the state count from transmat and M
    // the symbol count from emissionprob's columns. It stays valid only while those arrays live.
    return cl::HmmModel{observations.data(), static_cast<std::int64_t>(observations.shape(0)),
                        startprob.data(),    transmat.data(),
                        emissionprob.data(), transmat.shape(0),
                        emissionprob.shape(1)};
}

// The (T, S) log-space table of one pass, filled without the lock.
template <class Pass>
carray<double> hmm_log_table(const carray<std::int64_t>& observations,
                             const carray<double>& startprob, const carray<double>& transmat,
                             const carray<double>& emissionprob, Pass pass) {
    // with_states is false here, so a model with zero states passes and yields a (T, 0) table.
    cl::validate_hmm_inputs(observations, startprob, transmat, emissionprob, false);
    const cl::HmmModel h = hmm_model(observations, startprob, transmat, emissionprob);
    auto table = new_array<double>({h.T, h.S});
    double* t = table.mutable_data();
    // Set only by the pass; read after the lock is taken back.
    bool complete;
    {
        py::gil_scoped_release release;
        complete = pass(h, t);
    }
    // A pass that returns false stops early and its partial table is discarded; the call fails
    // with the same message as the observation check.
    if (!complete) throw py::value_error("observation index out of range");
    return table;
}

carray<double> hmm_forward(const carray<std::int64_t>& observations,
                           const carray<double>& startprob, const carray<double>& transmat,
                           const carray<double>& emissionprob) {
    return hmm_log_table(observations, startprob, transmat, emissionprob,
                         cl::hmm_forward_kernel);
}

carray<double> hmm_backward(const carray<std::int64_t>& observations,
                            const carray<double>& startprob, const carray<double>& transmat,
                            const carray<double>& emissionprob) {
    return hmm_log_table(observations, startprob, transmat, emissionprob,
                         cl::hmm_backward_kernel);
}

// A model without hidden states is refused: there is no state to report.
carray<std::int64_t> hmm_viterbi(const carray<std::int64_t>& observations,
                                 const carray<double>& startprob, const carray<double>& transmat,
                                 const carray<double>& emissionprob) {
    // with_states true refuses S = 0, which would leave no state to put on the path.
    cl::validate_hmm_inputs(observations, startprob, transmat, emissionprob, true);
    const cl::HmmModel h = hmm_model(observations, startprob, transmat, emissionprob);
    auto path = new_array<std::int64_t>({h.T});
    std::int64_t* p = path.mutable_data();
    // T * S is computed in size_t; delta and psi are scratch tables owned by this call, allocated
    // before the lock is released.
    const std::size_t cells = static_cast<std::size_t>(h.T) * static_cast<std::size_t>(h.S);
    std::vector<double> delta(cells);
    std::vector<std::int64_t> psi(cells);
    bool complete;
    {
        py::gil_scoped_release release;
        complete = cl::hmm_viterbi_kernel(h, delta.data(), psi.data(), p);
    }
    if (!complete) throw py::value_error("observation index out of range");
    return path;
}

carray<double> csr_propagate(const carray<std::int64_t>& indptr,
                             const carray<std::int64_t>& indices, const carray<double>& weights,
                             const carray<double>& F) {
    // F is checked first because its row count fixes n, which validate_weighted_graph requires
    // indptr to match as n + 1 entries.
    cl::require_finite_matrix(F, "F");
    const py::ssize_t n = F.shape(0), k = F.shape(1);
    cl::validate_weighted_graph(indptr, indices, weights, n);
    const std::int64_t nnz = static_cast<std::int64_t>(indices.shape(0));
    auto out = new_array<double>({n, k});
    double* o = out.mutable_data();
    // The kernel adds into the output rows, so they must start at zero.
    std::fill(o, o + n * k, 0.0);
    cl::CsrFault fault;
    {
        py::gil_scoped_release release;
        fault = cl::csr_propagate_kernel(indptr.data(), indices.data(), weights.data(), F.data(), n,
                                         nnz, k, o);
    }
    // A fault discards the output; the message matches the one validate_weighted_graph raises for
    // indices or weights.
    if (fault != cl::CsrFault::none) raise_csr_fault(fault, "invalid CSR indices or weights");
    return out;
}

py::tuple kmeans_assign(const carray<double>& X, const carray<double>& centers) {
    cl::require_finite_matrix(X, "X");
    cl::require_finite_matrix(centers, "centers");
    if (centers.shape(1) != X.shape(1)) {
        throw py::value_error("arrays must have the same number of features");
    }
    const py::ssize_t n = X.shape(0), m = centers.shape(0), d = X.shape(1);
    // Both outputs hold one entry per sample of X.
    auto labels = new_array<std::int64_t>({n});
    auto distances = new_array<double>({n});
    std::int64_t* lab = labels.mutable_data();
    double* dist = distances.mutable_data();
    {
        py::gil_scoped_release release;
        cl::kmeans_assign_kernel(X.data(), n, centers.data(), m, d, lab, dist);
    }
    return py::make_tuple(labels, distances);
}

// Runs with the interpreter lock held throughout, on the calling thread.
py::tuple kmeans_update(const carray<double>& X, const carray<std::int64_t>& labels,
                        std::int64_t n_clusters) {
    cl::require_finite_matrix(X, "X");
    if (n_clusters < 1) throw py::value_error("n_clusters must be positive");
    const py::ssize_t n = X.shape(0), d = X.shape(1);
    // labels must be one-dimensional with one entry per row of X before the kernel reads them.
    if (labels.ndim() != 1 || labels.shape(0) != n) {
        throw py::value_error("labels must match the number of samples");
    }
    auto sums = new_array<double>({n_clusters, d});
    auto counts = new_array<std::int64_t>({n_clusters});
    double* s = sums.mutable_data();
    std::int64_t* c = counts.mutable_data();
    // Sums and counts start at zero before the kernel writes into them.
    std::fill(s, s + n_clusters * d, 0.0);
    std::fill(c, c + n_clusters, std::int64_t{0});
    // A result of zero or more is taken as a label outside [0, n_clusters); only a negative result
    // lets the call return the sums and counts.
    if (cl::kmeans_update_kernel(X.data(), n, d, labels.data(), n_clusters, s, c) >= 0) {
        throw py::value_error("labels must be between 0 and n_clusters - 1");
    }
    return py::make_tuple(sums, counts);
}

carray<double> gmm_log_gaussian(const carray<double>& X, const carray<double>& means,
                                const carray<double>& precisions,
                                const carray<double>& log_determinants) {
    cl::require_finite_matrix(X, "X");
    cl::require_finite_matrix(means, "means");
    const py::ssize_t n = X.shape(0), d = X.shape(1), k = means.shape(0);
    // means must share X's feature count before the precision shape is checked against it.
    if (means.shape(1) != d) throw py::value_error("arrays must have the same number of features");
    if (precisions.ndim() != 3 || precisions.shape(0) != k || precisions.shape(1) != d ||
        precisions.shape(2) != d) {
        throw py::value_error("precisions must have shape (n_components, n_features, n_features)");
    }
    cl::require_log_determinants(log_determinants, k);
    const std::int64_t count = static_cast<std::int64_t>(precisions.size());
    // The call passes only when first_non_finite returns count, the full number of precision
    // entries.
    if (zx::first_non_finite(precisions.data(), count) != count) {
        throw py::value_error("precisions must contain only finite values");
    }
    auto out = new_array<double>({n, k});
    double* o = out.mutable_data();
    // d times ln(2 pi), computed once per call: for d = 2 this is about 3.6758.
    const double c0 = std::log(6.283185307179586) * static_cast<double>(d);
    {
        py::gil_scoped_release release;
        cl::gmm_log_gaussian_kernel(X.data(), n, d, means.data(), precisions.data(),
                                    log_determinants.data(), k, c0, o);
    }
    return out;
}

// Runs with the interpreter lock held throughout, on the calling thread.
py::tuple gmm_m_step(const carray<double>& X, const carray<double>& responsibilities,
                     double reg_covar) {
    if (!zx::is_finite(reg_covar) || reg_covar < 0.0) {
        // Zero is accepted, so a call may add no regularization.
        throw py::value_error("reg_covar must be non-negative and finite");
    }
    cl::require_finite_matrix(X, "X");
    cl::require_finite_matrix(responsibilities, "responsibilities");
    // The component count k is taken from the responsibilities' columns.
    const py::ssize_t n = X.shape(0), d = X.shape(1), k = responsibilities.shape(1);
    if (responsibilities.shape(0) != n) {
        throw py::value_error("responsibilities must match the number of samples");
    }
    auto weights = new_array<double>({k});
    auto means = new_array<double>({k, d});
    auto cov = new_array<double>({k, d, d});
    double* mu = means.mutable_data();
    double* c = cov.mutable_data();
    // Means and covariances start at zero before the kernel writes into them.
    std::fill(mu, mu + k * d, 0.0);
    std::fill(c, c + k * d * d, 0.0);
    // A false result from the kernel fails the call with this message and drops the partly filled
    // arrays.
    if (!cl::gmm_m_step_kernel(X.data(), n, d, responsibilities.data(), k, reg_covar,
                               weights.mutable_data(), mu, c)) {
        throw py::value_error("responsibilities must be finite and non-negative");
    }
    return py::make_tuple(weights, means, cov);
}

}  // namespace

// Each m.def exposes one of the functions above under the same name, with pybind11 converting the
// arguments and the returned arrays or tuples.
PYBIND11_MODULE(_cluster_prims, m) {
    m.doc() = "Accelerated machine-learning kernels.";
    // Registered without argument names: every parameter is positional only.
    m.def("rbf_affinity", &rbf_affinity);
    m.def("knn_affinity", &knn_affinity);
    m.def("knn_graph", &knn_graph);
    m.def("knn_impute", &knn_impute);
    m.def("radius_neighbors", &radius_neighbors);
    m.def("dbscan_neighbors", &dbscan_neighbors);
    // Returns a tuple of the per-node labels and the ascending indices of the core nodes.
    m.def("dbscan_labels", &dbscan_labels);
    m.def("meanshift_update", &meanshift_update);
    m.def("hmm_forward", &hmm_forward);
    m.def("hmm_backward", &hmm_backward);
    m.def("hmm_viterbi", &hmm_viterbi);
    m.def("csr_propagate", &csr_propagate);
    m.def("kmeans_assign", &kmeans_assign);
    m.def("kmeans_update", &kmeans_update);
    m.def("gmm_log_gaussian", &gmm_log_gaussian);
    m.def("gmm_m_step", &gmm_m_step);
}
