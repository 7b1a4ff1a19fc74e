// A* on a two-dimensional occupancy grid: 4-connected with unit steps or
// 8-connected with diagonal steps of length sqrt(2) that never cut the corner
// of a blocked cell. Cells are never closed; stale open-list entries are
// skipped when popped. Pure C++.
//
// The grid is the caller's buffer, read while the interpreter lock is
// released: its values only decide free or blocked, and each test loads the
// cell once.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/caller_memory.hpp"

namespace zx::lattice_search {

inline const double kSqrt2 = std::sqrt(2.0);
inline const double kSqrt2Minus1 = kSqrt2 - 1.0;
inline constexpr double kUnreached = std::numeric_limits<double>::infinity();

// Row step, column step and cost, in the order neighbours are tried: the four
// orthogonal steps (the only ones without diagonals), then the diagonals.
struct Step {
    std::int32_t dr, dc;
    bool diagonal;
};
inline constexpr Step kSteps[8] = {
    {-1, 0, false}, {1, 0, false},  {0, -1, false}, {0, 1, false},
    {-1, -1, true}, {-1, 1, true}, {1, -1, true},  {1, 1, true},
};

// Open-list entry: the estimate f orders the heap, g is the path length the
// entry was pushed with.
struct OpenEntry {
    double f;
    double g;
    std::int32_t cell;
};

// Binary heap ordered by f alone, with the single test "f of one entry greater
// than f of another"; g and the cell never break ties. Among equal f the pop
// order is that of this exact push and pop:
// - push sifts the new entry up while its parent's f is greater;
// - pop moves the hole from the root down, taking the right child unless its
//   f is greater than the left child's, while the hole has two children; then
//   the lone left child if there is one; then the last entry is sifted up
//   into the hole.
class OpenList {
public:
    bool empty() const { return a_.empty(); }

    void push(const OpenEntry& e) {
        a_.push_back(e);
        sift_up(a_.size() - 1, e);
    }

    OpenEntry pop() {
        const OpenEntry top = a_[0];
        const OpenEntry last = a_.back();
        a_.pop_back();
        const std::size_t len = a_.size();
        if (len == 0) return top;
        std::size_t hole = 0;
        while (2 * hole + 2 < len) {
            std::size_t child = 2 * hole + 2;
            if (a_[child].f > a_[child - 1].f) --child;
            a_[hole] = a_[child];
            hole = child;
        }
        if (2 * hole + 2 == len) {
            a_[hole] = a_[2 * hole + 1];
            hole = 2 * hole + 1;
        }
        sift_up(hole, last);
        return top;
    }

private:
    void sift_up(std::size_t hole, const OpenEntry& e) {
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!(a_[parent].f > e.f)) break;
            a_[hole] = a_[parent];
            hole = parent;
        }
        a_[hole] = e;
    }

    std::vector<OpenEntry> a_;
};

// The grid and its goal, with the heuristic of the search's connectivity.
struct Lattice {
    const std::int32_t* grid;
    std::int32_t rows, cols;
    std::int32_t goal_row, goal_col;
    bool diagonal;

    bool free(std::int32_t r, std::int32_t c) const {
        return read_once(grid + (static_cast<std::int64_t>(r) * cols + c)) == 0;
    }

    bool inside(std::int32_t r, std::int32_t c) const {
        return r >= 0 && r < rows && c >= 0 && c < cols;
    }

    // Octile distance with diagonals, Manhattan distance without.
    double grid_heuristic(std::int32_t r, std::int32_t c) const {
        const std::int32_t dr = std::abs(goal_row - r);
        const std::int32_t dc = std::abs(goal_col - c);
        if (diagonal) {
            const double lo = static_cast<double>(dc < dr ? dc : dr);
            const double hi = static_cast<double>(dc < dr ? dr : dc);
            return lo * kSqrt2Minus1 + hi;
        }
        return static_cast<double>(dr) + static_cast<double>(dc);
    }
};

// The search state of one call: the best known length g and the predecessor
// of every cell (-2 unvisited, -1 the start), and the open list. Built with
// the start pushed; search() then runs to the goal or until the list is empty.
class GridSearch {
public:
    GridSearch(const Lattice& lattice, std::int32_t start)
        : lat_(lattice),
          g_(static_cast<std::size_t>(lattice.rows) * static_cast<std::size_t>(lattice.cols), kUnreached),
          pred_(g_.size(), -2) {
        g_[static_cast<std::size_t>(start)] = 0.0;
        pred_[static_cast<std::size_t>(start)] = -1;
        const std::int32_t r = start / lat_.cols, c = start % lat_.cols;
        open_.push({lat_.grid_heuristic(r, c), 0.0, start});
    }

    // True with *cost the goal's path length when the goal is popped.
    bool search(double* cost) {
        const std::int32_t goal = lat_.goal_row * lat_.cols + lat_.goal_col;
        const int n_steps = lat_.diagonal ? 8 : 4;
        while (!open_.empty()) {
            const OpenEntry e = open_.pop();
            const std::int32_t u = e.cell;
            const double g_u = e.g;
            if (g_u > g_[static_cast<std::size_t>(u)]) continue;
            if (u == goal) {
                *cost = g_u;
                return true;
            }
            const std::int32_t r = u / lat_.cols, c = u % lat_.cols;
            for (int s = 0; s < n_steps; ++s) {
                const Step& step = kSteps[s];
                const std::int32_t nr = r + step.dr, nc = c + step.dc;
                if (!lat_.inside(nr, nc) || !lat_.free(nr, nc)) continue;
                if (step.diagonal && (!lat_.free(nr, c) || !lat_.free(r, nc))) continue;
                const double new_g = (step.diagonal ? kSqrt2 : 1.0) + g_u;
                const std::int32_t v = nr * lat_.cols + nc;
                double& g_v = g_[static_cast<std::size_t>(v)];
                if (g_v > new_g) {
                    g_v = new_g;
                    pred_[static_cast<std::size_t>(v)] = u;
                    open_.push({lat_.grid_heuristic(nr, nc) + new_g, new_g, v});
                }
            }
        }
        return false;
    }

    // The cells from the start to `cell`, following the predecessors. Every
    // predecessor had a strictly shorter length when it was set, so the walk
    // ends at the start; the bound only makes that plain.
    std::vector<std::int32_t> path_to(std::int32_t cell) const {
        std::vector<std::int32_t> path;
        for (std::int32_t v = cell; v >= 0 && path.size() < g_.size();
             v = pred_[static_cast<std::size_t>(v)]) {
            path.push_back(v);
        }
        return std::vector<std::int32_t>(path.rbegin(), path.rend());
    }

private:
    Lattice lat_;
    std::vector<double> g_;
    std::vector<std::int32_t> pred_;
    OpenList open_;
};

}  // namespace zx::lattice_search
