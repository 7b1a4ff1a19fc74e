// Reading caller memory that another thread may be writing. A caller's array
// is read in place, and other threads (NumPy copies and ufuncs, other
// extensions, our own calls after they release the interpreter lock) may
// write to it during a call. A value that addresses memory (a row pointer, a
// node id, an observation code) is therefore read exactly once into a local
// and checked as that local before it is used: the compiler may not re-read
// the caller's element after the check, which a plain load would allow.
// Pure C++.
#pragma once

#include <cstdint>

namespace zx {

// One load of *p that the compiler neither repeats nor merges (a relaxed
// atomic load: a plain move on the targets we build for).
template <class T>
inline T read_once(const T* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// The same for a float64 value that steers a computation (a weight whose sign
// decides whether a search may end).
inline double read_once(const double* p) {
    double value;
    __atomic_load(p, &value, __ATOMIC_RELAXED);
    return value;
}

// 0 <= v < n, in one comparison.
inline bool index_below(std::int64_t v, std::int64_t n) {
    return static_cast<std::uint64_t>(v) < static_cast<std::uint64_t>(n);
}

}  // namespace zx
