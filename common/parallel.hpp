// Row-parallel runner shared by every threaded kernel.
//
// A kernel whose result is a set of independent rows hands a row-range body to
// parallel_for_rows. The runner decides, from the row count, a per-row work
// measure and a thread policy, whether the call is worth threads; if so it gives
// contiguous blocks of rows to short-lived worker threads and joins them in
// creation order. Every row is computed by exactly one body call, so results do
// not depend on the thread count or on the block boundaries.
//
// Pure C++: no Python here. Workers never touch Python objects.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zx {

struct ThreadPolicy {
    std::int64_t cap;   // threads at most
    double threshold;   // rows * work at least, to use threads
};

// Learning kernels and distance matrices.
inline constexpr ThreadPolicy kLearningPolicy{4, 1048576.0};
// Batched chain kinematics, dynamics and clearance.
inline constexpr ThreadPolicy kBatchPolicy{8, 4096.0};

// Product of non-negative sizes as a work measure, saturating at the int64
// maximum instead of overflowing (a saturated measure simply means "large").
inline std::int64_t work_product(std::initializer_list<std::int64_t> factors) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t w = 1;
    for (std::int64_t f : factors) {
        if (f <= 0) return 0;
        if (w > kMax / f) return kMax;
        w *= f;
    }
    return w;
}

// How a call is split: threads == 0 means it runs serially on the caller.
struct RowPlan {
    std::int64_t threads = 0;  // worker threads actually started
    std::int64_t chunk = 0;    // rows per block
};

// The policy decision, separated from thread creation so that it can be
// checked for any hardware thread count.
inline RowPlan plan_rows(std::int64_t rows, std::int64_t work, ThreadPolicy policy,
                         unsigned hardware_threads) {
    RowPlan plan;
    if (rows < 4 || work < 1 ||
        static_cast<double>(rows) * static_cast<double>(work) < policy.threshold) {
        return plan;
    }
    std::int64_t h = hardware_threads == 0 ? 1 : static_cast<std::int64_t>(hardware_threads);
    h = std::min(h, policy.cap);
    const std::int64_t n = std::min(rows, h);
    if (n <= 1) return plan;
    plan.chunk = (rows + n - 1) / n;
    for (std::int64_t t = 0; t < n; ++t) {
        if (t * plan.chunk < rows) ++plan.threads;
    }
    return plan;
}

namespace detail {

// Raised on the calling thread after every worker has been joined: the first
// failure in creation order wins. Allocation failures stay std::bad_alloc (the
// binding layer turns them into MemoryError); anything else becomes a
// std::runtime_error (RuntimeError). Nothing escapes a worker thread.
[[noreturn]] inline void rethrow_worker_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    } catch (...) {
        throw std::runtime_error("worker thread failed");
    }
}

}  // namespace detail

// Runs body(begin, end) over [0, rows) with the given hardware thread count.
template <class Body>
void parallel_for_rows_on(unsigned hardware_threads, std::int64_t rows, std::int64_t work,
                          ThreadPolicy policy, Body&& body) {
    const RowPlan plan = plan_rows(rows, work, policy, hardware_threads);
    if (plan.threads == 0) {
        if (rows > 0) body(std::int64_t{0}, rows);
        return;
    }
    std::vector<std::thread> workers;
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(plan.threads));
    workers.reserve(static_cast<std::size_t>(plan.threads));
    std::exception_ptr start_failure;
    for (std::int64_t t = 0; t < plan.threads; ++t) {
        const std::int64_t begin = t * plan.chunk;
        const std::int64_t end = std::min(begin + plan.chunk, rows);
        try {
            workers.emplace_back([&body, &failures, t, begin, end]() noexcept {
                try {
                    body(begin, end);
                } catch (...) {
                    failures[static_cast<std::size_t>(t)] = std::current_exception();
                }
            });
        } catch (const std::system_error& e) {
            start_failure = std::make_exception_ptr(std::runtime_error(e.what()));
            break;
        } catch (...) {
            start_failure = std::current_exception();
            break;
        }
    }
    for (std::thread& w : workers) w.join();
    if (start_failure) detail::rethrow_worker_failure(start_failure);
    for (const std::exception_ptr& f : failures) {
        if (f) detail::rethrow_worker_failure(f);
    }
}

template <class Body>
void parallel_for_rows(std::int64_t rows, std::int64_t work, ThreadPolicy policy, Body&& body) {
    parallel_for_rows_on(std::thread::hardware_concurrency(), rows, work, policy,
                         std::forward<Body>(body));
}

}  // namespace zx
