// zephalux.utils._tallies: confusion-matrix counts from true and predicted
// labels of any hashable kind, positions taken from the caller's `labels`.
#include "common/typed/typed.hpp"
#include "distances/_tallies/label_positions.hpp"

#include <cstdint>

namespace {

namespace t = zx::typed;

ZX_TYPED_ELEMENT(INT_t, std::int64_t);
ZX_TYPED_ELEMENT(DTYPE_t, double);

Py_ssize_t ndim_of(const t::Ref& a) { return t::ssize_attr(a.get(), "ndim"); }
Py_ssize_t length_of(const t::Ref& a) { return PyObject_Length(a.get()); }

// raise KeyError(label) from None
[[noreturn]] void raise_missing_label(PyObject* array, Py_ssize_t e) {
    t::Ref label = t::Ref::steal(PySequence_GetItem(array, e));
    t::Ref error = t::Ref::steal(PyObject_CallOneArg(PyExc_KeyError, label.get()));
    if (PyObject_SetAttrString(error.get(), "__cause__", Py_None) < 0) t::throw_error_set();
    PyErr_SetRaisedException(error.release());
    t::throw_error_set();
}

// The position map of the labels as a dictionary: element object -> position,
// later positions overwriting earlier ones.
t::Ref position_dict(const t::Ref& lbls, Py_ssize_t m) {
    t::Ref index = t::Ref::steal(PyDict_New());
    for (Py_ssize_t j = 0; j < m; ++j) {
        t::Ref key = t::Ref::steal(PySequence_GetItem(lbls.get(), j));
        t::Ref pos = t::py_int(j);
        if (PyDict_SetItem(index.get(), key.get(), pos.get()) < 0) t::throw_error_set();
    }
    return index;
}

Py_ssize_t lookup(PyObject* index, PyObject* array, Py_ssize_t e) {
    t::Ref label = t::Ref::steal(PySequence_GetItem(array, e));
    PyObject* pos = nullptr;
    if (PyDict_GetItemRef(index, label.get(), &pos) < 0) t::throw_error_set();
    if (pos == nullptr) raise_missing_label(array, e);
    t::Ref owned = t::Ref::steal(pos);
    return PyLong_AsSsize_t(pos);
}

// Counting through C++ when all three label arrays are one-dimensional of the
// same numeric element type E; the result is the one the dictionary gives.
template <class E>
bool count_numeric(const t::Ref& yt, const t::Ref& yp, const t::Ref& lbls, const t::Strided<std::int64_t, 2>& cm) {
    t::View<E, 1> tv, pv, lv;
    if (!tv.try_acquire(yt.get()) || !pv.try_acquire(yp.get()) || !lv.try_acquire(lbls.get())) return false;
    const zx::tallies::LabelPositions<typename E::type> index(lv.strided());
    bool true_missing = false;
    const std::int64_t e = zx::tallies::count_confusions(index, tv.strided(), pv.strided(), cm, true_missing);
    if (e >= 0) raise_missing_label(true_missing ? yt.get() : yp.get(), e);
    return true;
}

t::Ref confusion_matrix_counts(PyObject* y_true, PyObject* y_pred, PyObject* labels) {
    t::Ref yt = t::np_asarray(y_true);
    t::Ref yp = t::np_asarray(y_pred);
    t::Ref lbls = t::np_asarray(labels);
    if (ndim_of(yt) == 0) t::value_error("y_true and y_pred must be 1D arrays");
    const Py_ssize_t n = length_of(yt);
    if (ndim_of(lbls) == 0) t::value_error("labels must be a 1D array");
    const Py_ssize_t m = length_of(lbls);
    if (n < 0 || m < 0) t::throw_error_set();

    // Numeric one-dimensional labels cannot fail as dictionary keys, so their
    // map is only built (as a dictionary) when the counting needs one.
    t::View<DTYPE_t, 1> probe_float;
    t::View<INT_t, 1> probe_int;
    const bool numeric_labels = probe_int.try_acquire(lbls.get()) || probe_float.try_acquire(lbls.get());
    probe_int.release();
    probe_float.release();
    t::Ref index;
    if (!numeric_labels) index = position_dict(lbls, m);

    t::NewArray<INT_t, 2> cm({m, m}, "zeros");

    if (ndim_of(yt) != 1 || ndim_of(yp) != 1) t::value_error("y_true and y_pred must be 1D arrays");
    if (length_of(yp) != n) t::value_error("y_true and y_pred must have the same length");

    const t::Strided<std::int64_t, 2> counts = cm.block();
    if (numeric_labels &&
        (count_numeric<INT_t>(yt, yp, lbls, counts) || count_numeric<DTYPE_t>(yt, yp, lbls, counts))) {
        return cm.finish();
    }
    if (!index) index = position_dict(lbls, m);
    for (Py_ssize_t e = 0; e < n; ++e) {
        const Py_ssize_t row = lookup(index.get(), yt.get(), e);
        const Py_ssize_t col = lookup(index.get(), yp.get(), e);
        counts.set(counts.get(row, col) + 1, row, col);
    }
    return cm.finish();
}

const t::FunctionDef kFunctions[] = {
    t::def<confusion_matrix_counts>("confusion_matrix_counts", {"y_true", "y_pred", "labels"}),
};

}  // namespace

ZX_TYPED_MODULE(_tallies, "zephalux.utils", "Accelerated helpers for metric hot paths.", kFunctions)
