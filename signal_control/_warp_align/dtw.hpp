// Dynamic time warping of two series under a Sakoe-Chiba band of radius r:
// D[0][0] = 0; for i = 1..n, row i holds the columns lo(i) = max(i - r, 1) ..
// hi(i) = min(i + r, m); every other cell is +infinity. A band cell is
//   D[i][j] = min(min(left, diagonal), up) + |x[i-1] - y[j-1]|
// with left = D[i][j-1], diagonal = D[i-1][j-1], up = D[i-1][j]; left and
// diagonal are compared first (left when not larger), the winner then against
// up (up unless the winner is strictly smaller). Pure C++, no Python.
//
// Within a row each cell waits for its left neighbour. The fill therefore
// runs a block of rows at once as a skewed wavefront: row k of the block
// computes column s - k at step s, so the rows' dependency chains overlap
// while every cell takes exactly the inputs it would take row by row.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "common/scratch.hpp"

namespace zx::warp {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The band radius clamped so that the band always reaches the corner (n, m).
inline std::int64_t band_radius_of(std::int64_t window, std::int64_t n, std::int64_t m) {
    const std::int64_t gap = m > n ? m - n : n - m;
    return std::max(window, gap);
}

// First and last band column of row i >= 1; i + r saturates at m.
inline std::int64_t band_lo(std::int64_t i, std::int64_t r) { return std::max<std::int64_t>(i - r, 1); }
inline std::int64_t band_hi(std::int64_t i, std::int64_t r, std::int64_t m) {
    return r >= m - i ? m : i + r;
}

// One stored band row: the cell of column j at cell[j - lo].
struct BandRow {
    double* cell;
    std::int64_t lo;
    std::int64_t hi;

    double at(std::int64_t j) const { return (j >= lo && j <= hi) ? cell[j - lo] : kInf; }
};

// One cell of the recurrence.
inline double dtw_cell(double left, double diagonal, double up, double cost) {
    const double w = left <= diagonal ? left : diagonal;
    return (w < up ? w : up) + cost;
}

// Fills the K rows `rows` (consecutive band rows) from the complete row
// `prev` before them; xs[k] is the x value of row k, y the second series
// (column j reads y[j - 1]).
template <int K>
inline void fill_rows(const BandRow& prev, const BandRow* rows, const double* xs, const double* y) {
    double last[K];  // the cell each row computed at the previous step (its left)
    for (int k = 0; k < K; ++k) last[k] = kInf;
    const std::int64_t first = rows[0].lo;
    const std::int64_t final_step = rows[K - 1].hi + (K - 1);
    for (std::int64_t s = first; s <= final_step; ++s) {
        for (int k = 0; k < K; ++k) {
            const BandRow& r = rows[k];
            const std::int64_t j = s - k;
            if (j < r.lo || j > r.hi) continue;
            const BandRow& p = k == 0 ? prev : rows[k - 1];
            const double left = j == r.lo ? kInf : last[k];
            const double v = dtw_cell(left, p.at(j - 1), p.at(j), std::fabs(xs[k] - y[j - 1]));
            r.cell[j - r.lo] = v;
            last[k] = v;
        }
    }
}

// The rows of a band in blocks of four, then one by one; row(i) gives the
// storage of row i (1..n) with its column range, row 0 being `origin`.
template <class RowOf>
inline void fill_band(std::int64_t n, const double* x, const double* y, const BandRow& origin,
                      RowOf&& row) {
    constexpr int kBlock = 4;
    BandRow prev = origin;
    std::int64_t i = 1;
    for (; i + kBlock - 1 <= n; i += kBlock) {
        BandRow rows[kBlock];
        for (int k = 0; k < kBlock; ++k) rows[k] = row(i + k);
        fill_rows<kBlock>(prev, rows, x + (i - 1), y);
        prev = rows[kBlock - 1];
    }
    for (; i <= n; ++i) {
        const BandRow r = row(i);
        fill_rows<1>(prev, &r, x + (i - 1), y);
        prev = r;
    }
}

// DtwBand: lo, hi and offset (band cells in the rows before) of rows 0..n.
struct DtwBand {
    ScratchArray<std::int64_t> lo, hi, offset;
    std::int64_t cells = 0;  // all band cells, row 0 included

    // false when the cell count would exceed 2^61 - 1 (tested before each
    // row is added).
    bool lay_out(std::int64_t n, std::int64_t m, std::int64_t r) {
        const std::size_t rows = checked_elements({n, 1}, sizeof(std::int64_t)) + 1;
        lo = ScratchArray<std::int64_t>(rows);
        hi = ScratchArray<std::int64_t>(rows);
        offset = ScratchArray<std::int64_t>(rows);
        constexpr std::int64_t kLimit = (std::int64_t{1} << 61) - 1;
        lo.data()[0] = 0;
        hi.data()[0] = 0;
        offset.data()[0] = 0;
        std::int64_t total = 1;  // row 0: the one cell (0, 0)
        for (std::int64_t i = 1; i <= n; ++i) {
            const std::int64_t a = band_lo(i, r), b = band_hi(i, r, m);
            const std::int64_t width = b - a + 1;
            if (width > kLimit - total) return false;
            lo.data()[i] = a;
            hi.data()[i] = b;
            offset.data()[i] = total;
            total += width;
        }
        cells = total;
        return true;
    }

    BandRow row(double* cells_data, std::int64_t i) const {
        return BandRow{cells_data + offset.data()[i], lo.data()[i], hi.data()[i]};
    }
};

// Fills the stored band (cells laid out by `band`) and backtracks from
// (n, m); pairs (2 per step) receives the path from the end to the start.
// Returns the number of pairs.
inline std::int64_t dtw_path_kernel(const DtwBand& band, double* cells, const double* x,
                                    std::int64_t n, const double* y, std::int32_t* pairs) {
    cells[0] = 0.0;
    const BandRow origin{cells, 0, 0};
    fill_band(n, x, y, origin, [&](std::int64_t i) { return band.row(cells, i); });
    const std::int64_t m = band.hi.data()[n];
    const auto at = [&](std::int64_t i, std::int64_t j) {
        return i == 0 ? (j == 0 ? cells[0] : kInf) : band.row(cells, i).at(j);
    };
    std::int64_t i = n, j = m, count = 0;
    while (i > 0 && j > 0) {
        pairs[2 * count] = static_cast<std::int32_t>(i - 1);
        pairs[2 * count + 1] = static_cast<std::int32_t>(j - 1);
        ++count;
        const double up = at(i - 1, j), left = at(i, j - 1), diagonal = at(i - 1, j - 1);
        if (up <= left && up <= diagonal) {
            --i;
        } else if (left <= up && left <= diagonal) {
            --j;
        } else {
            --i;
            --j;
        }
    }
    return count;
}

// Row width of the rolling rows of dtw_distance: min(2r + 1, m), and m
// without forming 2r + 1 when r exceeds 2^62 - 1.
inline std::int64_t rolling_width(std::int64_t r, std::int64_t m) {
    if (r > (std::int64_t{1} << 62) - 1) return m;
    return std::min(2 * r + 1, m);
}

// Rows of dtw_distance: a ring of five rows of `width` cells (the block of
// four rows being filled and the row before it).
inline constexpr std::int64_t kRollingRows = 5;

// D[n][m] from rolling rows: `rows` holds kRollingRows * width cells.
inline double dtw_distance_kernel(const double* x, std::int64_t n, const double* y, std::int64_t m,
                                  std::int64_t r, std::int64_t width, double* rows) {
    double origin_cell = 0.0;
    const BandRow origin{&origin_cell, 0, 0};
    BandRow last = origin;
    fill_band(n, x, y, origin, [&](std::int64_t i) {
        last = BandRow{rows + (i % kRollingRows) * width, band_lo(i, r), band_hi(i, r, m)};
        return last;
    });
    return last.cell[last.hi - last.lo];
}

}  // namespace zx::warp
