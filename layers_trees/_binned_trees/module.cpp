// _binned_trees: one regression tree of a gradient-boosting ensemble fitted on
// binned features from per-row gradients and hessians, and prediction with
// such a tree from its five node arrays. Binding layer: conversion, checks in
// order, private copies of the caller's indices, lock release, results.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/caller_memory.hpp"
#include "common/pyarray.hpp"
#include "common/scratch.hpp"
#include "layers_trees/_binned_trees/bin_codes.hpp"
#include "layers_trees/_binned_trees/hist_predict.hpp"
#include "layers_trees/_binned_trees/hist_tree.hpp"

namespace py = pybind11;
using zx::carray;
namespace bt = zx::binned_trees;

namespace {

using I32 = carray<std::int32_t>;
using F64 = carray<double>;

// X holds fewer than 2^31 elements: row ids, node ids and flat indices are 32-bit.
constexpr py::ssize_t kMaxFitElements = py::ssize_t{1} << 31;

// One field of every node, as a new array in node order.
template <class T>
carray<T> field_array(const std::vector<bt::HistNode>& nodes, T bt::HistNode::*field) {
    auto arr = zx::new_array<T>({static_cast<py::ssize_t>(nodes.size())});
    T* out = arr.mutable_data();
    for (std::size_t i = 0; i < nodes.size(); ++i) out[i] = nodes[i].*field;
    return arr;
}

py::tuple fit_hist_tree(const I32& X, const F64& g, const F64& h, int min_leaf, int max_depth, double l2) {
    if (X.ndim() != 2 || g.ndim() != 1 || h.ndim() != 1) {
        throw py::value_error("X must be 2D and g/h must be 1D");
    }
    const py::ssize_t n_rows = X.shape(0), n_features = X.shape(1);
    if (g.shape(0) != n_rows || h.shape(0) != n_rows) {
        throw py::value_error("X, g, and h must contain the same number of rows");
    }
    if (n_rows == 0 || n_features == 0) throw py::value_error("X must be non-empty");
    // A NaN l2 and -0.0 pass.
    if (min_leaf < 1 || max_depth < 0 || l2 < 0.0) {
        throw py::value_error("min_leaf, max_depth, and l2 must be valid");
    }
    if (X.size() >= kMaxFitElements) throw py::value_error("X must have fewer than 2147483648 elements");
    // The build reads a private copy of the codes, taken and range-checked
    // here: another thread may rewrite X while the lock is released.
    bt::AnyBinCodes codes;
    if (!bt::snapshot_bin_codes(X.data(), n_rows, n_features, codes)) {
        throw py::value_error("X must contain bin codes between 0 and 2147483646");
    }
    const bt::Gradients grad{g.data(), h.data()};
    const bt::HistTreeParams params{min_leaf, max_depth, l2};
    std::vector<bt::HistNode> nodes;
    {
        py::gil_scoped_release release;
        nodes = std::visit(
            [&](const auto& c) {
                using Codes = std::remove_cvref_t<decltype(c)>;
                bt::HistTreeBuilder<typename Codes::code_type> builder(c, grad, params);
                return builder.build();
            },
            codes);
    }
    return py::make_tuple(field_array(nodes, &bt::HistNode::feature), field_array(nodes, &bt::HistNode::threshold),
                          field_array(nodes, &bt::HistNode::left), field_array(nodes, &bt::HistNode::right),
                          field_array(nodes, &bt::HistNode::value));
}

F64 predict_hist_tree(const I32& X, const I32& feature, const I32& threshold, const I32& left, const I32& right,
                      const F64& value) {
    const py::ssize_t n_nodes = feature.ndim() == 1 ? feature.shape(0) : 0;
    bool shapes_ok = X.ndim() == 2 && n_nodes > 0;
    for (const py::array* a : {static_cast<const py::array*>(&threshold), static_cast<const py::array*>(&left),
                               static_cast<const py::array*>(&right), static_cast<const py::array*>(&value)}) {
        shapes_ok = shapes_ok && a->ndim() == 1 && a->shape(0) == n_nodes;
    }
    if (!shapes_ok) throw py::value_error("invalid histogram tree arrays");
    const py::ssize_t n_rows = X.shape(0), n_features = X.shape(1);

    // The traversal follows a private copy of the tree, checked here: the ids
    // it follows are the ones that passed, whatever other threads do to the
    // caller's arrays while the lock is released.
    const std::size_t count = zx::checked_elements({n_nodes}, sizeof(bt::PackedNode));
    std::vector<bt::PackedNode> nodes(count);
    std::vector<double> leaf_value(value.data(), value.data() + n_nodes);
    const std::int32_t* f = feature.data();
    const std::int32_t* t = threshold.data();
    const std::int32_t* l = left.data();
    const std::int32_t* r = right.data();
    for (std::size_t i = 0; i < count; ++i) {
        nodes[i] = {zx::read_once(f + i), zx::read_once(t + i), zx::read_once(l + i), zx::read_once(r + i)};
    }
    for (const bt::PackedNode& node : nodes) {
        if (node.feature < -1 || node.feature >= n_features) {
            throw py::value_error("tree feature index is out of range");
        }
        if (node.feature >= 0) {
            if (node.left < 0 || node.left >= n_nodes || node.right < 0 || node.right >= n_nodes) {
                throw py::value_error("tree child index is out of range");
            }
        } else if (node.left != -1 || node.right != -1) {
            throw py::value_error("leaf node must not have children");
        }
    }

    auto result = zx::new_array<double>({n_rows});
    double* out = result.mutable_data();
    bool acyclic;
    {
        py::gil_scoped_release release;
        acyclic = bt::predict_rows(X.data(), n_rows, n_features, nodes.data(), leaf_value.data(), n_nodes, out);
    }
    if (!acyclic) throw py::value_error("histogram tree contains a cycle");
    return result;
}

}  // namespace

PYBIND11_MODULE(_binned_trees, m) {
    m.doc() = "Accelerated histogram tree kernels.";
    // Registered without argument names: every parameter is positional only.
    m.def("fit_hist_tree", &fit_hist_tree, "Fit one histogram tree");
    m.def("predict_hist_tree", &predict_hist_tree, "Predict one histogram tree");
}
