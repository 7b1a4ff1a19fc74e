// _lattice_search: grid A* path finding. Binding layer: conversion, checks in
// order, the search state and first open-list entry with the interpreter lock
// held, the search with it released, the path list built after taking it back.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "common/pyarray.hpp"
#include "urdf_planning/_lattice_search/grid_astar.hpp"

namespace py = pybind11;
using zx::carray;
namespace ls = zx::lattice_search;

namespace {

// Cell ids are 32-bit: rows * cols must stay below this.
constexpr std::int64_t kCellLimit = std::int64_t{1} << 31;

bool inside(std::int64_t r, std::int64_t c, std::int64_t rows, std::int64_t cols) {
    return r >= 0 && r < rows && c >= 0 && c < cols;
}

py::tuple astar(const carray<std::int32_t>& grid, const py::tuple& start, const py::tuple& goal,
                bool diagonal) {
    if (grid.ndim() != 2) throw py::value_error("grid must be a 2D array");
    if (start.size() != 2 || goal.size() != 2) {
        throw py::value_error("start and goal must be 2D coordinates");
    }
    // A float, a non-number or an integer outside 32 bits fails the cast with RuntimeError.
    const auto start_row = py::cast<std::int32_t>(start[0]);
    const auto start_col = py::cast<std::int32_t>(start[1]);
    const auto goal_row = py::cast<std::int32_t>(goal[0]);
    const auto goal_col = py::cast<std::int32_t>(goal[1]);
    const std::int64_t rows = grid.shape(0), cols = grid.shape(1);
    if (!inside(start_row, start_col, rows, cols) || !inside(goal_row, goal_col, rows, cols)) {
        throw py::value_error("start and goal must be inside grid");
    }
    const std::int32_t* cells = grid.data();
    if (cells[start_row * cols + start_col] != 0 || cells[goal_row * cols + goal_col] != 0) {
        throw py::value_error("start and goal must be free cells");
    }
    // rows and cols are at least 1 here, and a C-contiguous buffer's element
    // count cannot overflow 64 bits.
    if (rows * cols >= kCellLimit) throw py::value_error("grid must have fewer than 2**31 cells");

    const auto r32 = static_cast<std::int32_t>(rows), c32 = static_cast<std::int32_t>(cols);
    const ls::Lattice lattice{cells, r32, c32, goal_row, goal_col, diagonal};
    ls::GridSearch search(lattice, start_row * c32 + start_col);
    double cost = 0.0;
    bool found;
    std::vector<std::int32_t> path;
    {
        py::gil_scoped_release release;
        found = search.search(&cost);
        if (found) path = search.path_to(goal_row * c32 + goal_col);
    }
    if (!found) return py::make_tuple(py::none(), std::numeric_limits<double>::infinity());
    py::list cells_on_path(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        cells_on_path[i] = py::make_tuple(path[i] / c32, path[i] % c32);
    }
    return py::make_tuple(cells_on_path, cost);
}

}  // namespace

PYBIND11_MODULE(_lattice_search, m) {
    m.doc() = "Accelerated grid A* pathfinding.";
    m.def("astar", &astar, py::arg("grid"), py::arg("start"), py::arg("goal"), py::arg("diagonal"));
}
