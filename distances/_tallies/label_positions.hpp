// Label positions and confusion counting over numeric label arrays of one
// element type, with the semantics of a dictionary keyed by the label values:
// a value repeated in `labels` keeps its last position, values match by
// numeric equality (+0.0 equals -0.0) and a NaN matches nothing. Knows no
// Python.
#pragma once

#include "common/typed/strided.hpp"

#include <cstdint>
#include <unordered_map>

namespace zx::tallies {

template <class T>
class LabelPositions {
public:
    explicit LabelPositions(const typed::Strided<T, 1>& labels) : labels_(labels) {
        if (labels.shape[0] > kLinearLimit) {
            map_.reserve(static_cast<std::size_t>(labels.shape[0]));
            for (std::int64_t j = 0; j < labels.shape[0]; ++j) {
                const T v = labels.get(j);
                if (v == v) map_[normalise(v)] = j;  // a NaN key can never be found
            }
        }
    }

    // Position of `v`, or -1 when it is not a label.
    std::int64_t find(T v) const {
        if (labels_.shape[0] <= kLinearLimit) {
            for (std::int64_t j = labels_.shape[0] - 1; j >= 0; --j) {
                if (labels_.get(j) == v) return j;
            }
            return -1;
        }
        if (!(v == v)) return -1;
        auto it = map_.find(normalise(v));
        return it == map_.end() ? -1 : it->second;
    }

private:
    static constexpr std::int64_t kLinearLimit = 32;
    static T normalise(T v) { return v == T(0) ? T(0) : v; }  // -0.0 and +0.0 alike

    typed::Strided<T, 1> labels_;
    std::unordered_map<T, std::int64_t> map_;
};

// Adds one to cm[row][col] for each sample, in order. Returns -1 when every
// sample was counted, otherwise the sample whose label is missing, with
// `true_missing` telling which of its two labels it was.
template <class T>
std::int64_t count_confusions(const LabelPositions<T>& index, const typed::Strided<T, 1>& yt,
                              const typed::Strided<T, 1>& yp, const typed::Strided<std::int64_t, 2>& cm,
                              bool& true_missing) {
    const std::int64_t n = yt.shape[0];
    for (std::int64_t e = 0; e < n; ++e) {
        const std::int64_t row = index.find(yt.get(e));
        if (row < 0) {
            true_missing = true;
            return e;
        }
        const std::int64_t col = index.find(yp.get(e));
        if (col < 0) {
            true_missing = false;
            return e;
        }
        cm.set(cm.get(row, col) + 1, row, col);
    }
    return -1;
}

}  // namespace zx::tallies
