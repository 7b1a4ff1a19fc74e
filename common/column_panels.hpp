// A row-major matrix stored column by column, each column padded to a whole
// number of lane blocks, for kernels that form the row sums of a
// matrix-vector product for kLanes rows at once: one accumulator per row,
// the terms of each row still added in increasing column order, the lanes
// of a block independent outputs (so the compiler vectorises across rows
// without reordering any sum). Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/scratch.hpp"

namespace zx {

// Rows computed together by one block of accumulators.
inline constexpr std::int64_t kPanelLanes = 8;

// One lane block of accumulators, held as pairs of the compiler's two-lane
// vectors (SSE2 registers). Their arithmetic is lane by lane, so each row
// keeps its own accumulator and its own order of additions.
typedef double LanePair __attribute__((vector_size(2 * sizeof(double))));
inline constexpr int kLanePairs = static_cast<int>(kPanelLanes / 2);

struct PanelBlock {
    LanePair pair[kLanePairs];

    // Every lane set to v.
    static PanelBlock filled(double v) {
        PanelBlock b;
        for (int q = 0; q < kLanePairs; ++q) b.pair[q] = LanePair{v, v};
        return b;
    }
    // The lanes from p[0 .. kPanelLanes).
    static PanelBlock load(const double* p) {
        PanelBlock b;
        std::memcpy(b.pair, p, sizeof b.pair);
        return b;
    }
    void store(double* p) const { std::memcpy(p, pair, sizeof pair); }
    double lane(int k) const { return pair[k / 2][k % 2]; }

    // lane k = lane k + column[k]·v
    void add_column_times(const double* column, double v) {
        const LanePair vv = {v, v};
        for (int q = 0; q < kLanePairs; ++q) {
            LanePair c;
            std::memcpy(&c, column + 2 * q, sizeof c);
            pair[q] = pair[q] + c * vv;
        }
    }
    // lane k = lane k + v·column[k]
    void add_times_column(double v, const double* column) {
        const LanePair vv = {v, v};
        for (int q = 0; q < kLanePairs; ++q) {
            LanePair c;
            std::memcpy(&c, column + 2 * q, sizeof c);
            pair[q] = pair[q] + vv * c;
        }
    }
};

// rows rounded up to a whole number of lane blocks.
inline std::int64_t panel_stride(std::int64_t rows) {
    return (rows + kPanelLanes - 1) / kPanelLanes * kPanelLanes;
}

// The columns of a row-major (rows, cols) matrix: column j holds the
// `stride` values at j * stride, element i of the column being M[i][j] and
// the padding lanes 0.0.
class ColumnPanels {
public:
    ColumnPanels() = default;

    // Storage for a (rows, cols) matrix; std::bad_alloc (MemoryError) when it
    // cannot be addressed or allocated. Allocate with the interpreter lock
    // held; fill() touches no Python object.
    ColumnPanels(std::int64_t rows, std::int64_t cols)
        : rows_(rows), cols_(cols), stride_(panel_stride(rows)),
          data_(checked_elements({stride_, cols})) {}

    void fill(const double* M) {
        if (stride_ == 0) return;  // no rows: no storage
        double* out = data_.data();
        for (std::int64_t j = 0; j < cols_; ++j) {
            double* col = out + j * stride_;
            for (std::int64_t i = 0; i < rows_; ++i) col[i] = M[i * cols_ + j];
            for (std::int64_t i = rows_; i < stride_; ++i) col[i] = 0.0;
        }
    }

    std::int64_t rows() const { return rows_; }
    std::int64_t cols() const { return cols_; }
    std::int64_t stride() const { return stride_; }
    // Lane block of column j starting at row i0 (a multiple of kPanelLanes).
    const double* block(std::int64_t j, std::int64_t i0) const { return data_.data() + j * stride_ + i0; }

private:
    std::int64_t rows_ = 0;
    std::int64_t cols_ = 0;
    std::int64_t stride_ = 0;
    ScratchArray<double> data_;
};

}  // namespace zx
