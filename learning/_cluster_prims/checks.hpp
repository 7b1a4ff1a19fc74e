// Argument checks shared by the _cluster_prims functions (binding layer).
#pragma once

#include <cmath>
#include <string>

#include "common/finite.hpp"
#include "common/pyarray.hpp"

namespace zx::cluster {

// Two dimensions, both non-zero, every element finite (scanned in memory order).
inline void require_finite_matrix(const carray<double>& a, const char* name) {
    require_2d_nonempty(a, name);
    const std::int64_t count = static_cast<std::int64_t>(a.size());
    if (first_non_finite(a.data(), count) != count) {
        throw py::value_error(std::string(name) + " must contain only finite values");
    }
}

// As require_finite_matrix, but NaN (a missing value) is accepted; only
// infinities are refused.
inline void require_matrix_no_inf(const carray<double>& a, const char* name) {
    require_2d_nonempty(a, name);
    const double* v = a.data();
    for (py::ssize_t i = 0; i < a.size(); ++i) {
        if (!(std::fabs(v[i]) < HUGE_VAL) && !std::isnan(v[i])) {
            throw py::value_error(std::string(name) + " must not contain infinite values");
        }
    }
}

// One dimension of length k, every element finite.
inline void require_log_determinants(const carray<double>& a, py::ssize_t k) {
    if (a.ndim() != 1 || a.shape(0) != k) {
        throw py::value_error("log_determinants must match the expected shape");
    }
    const std::int64_t count = static_cast<std::int64_t>(a.size());
    if (first_non_finite(a.data(), count) != count) {
        throw py::value_error("log_determinants must contain only finite values");
    }
}

}  // namespace zx::cluster
