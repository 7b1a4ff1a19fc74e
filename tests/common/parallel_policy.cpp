// Checks the row-parallel runner's decisions and failure path; built and run
// by test_parallel.py. Prints "ok" and exits 0 when every check holds.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/parallel.hpp"

#include "tests/common/check.hpp"

using Blocks = std::set<std::pair<std::int64_t, std::int64_t>>;

static Blocks run_blocks(unsigned hw, std::int64_t rows, std::int64_t work, zx::ThreadPolicy p) {
    Blocks blocks;
    std::mutex mu;
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(rows));
    zx::parallel_for_rows_on(hw, rows, work, p, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) seen[static_cast<std::size_t>(i)]++;
        std::lock_guard<std::mutex> lock(mu);
        blocks.insert({b, e});
    });
    for (auto& s : seen) CHECK(s.load() == 1);
    return blocks;
}

int main() {
    using zx::kBatchPolicy;
    using zx::kLearningPolicy;
    using zx::plan_rows;
    // Threshold: a product equal to 2^20 uses threads, one below does not.
    CHECK(plan_rows(1024, 1024, kLearningPolicy, 8).threads == 4);
    CHECK(plan_rows(1024, 1023, kLearningPolicy, 8).threads == 0);
    // Fewer than four rows, or no work, always run serially.
    CHECK(plan_rows(3, 1LL << 40, kLearningPolicy, 8).threads == 0);
    CHECK(plan_rows(1 << 20, 0, kLearningPolicy, 8).threads == 0);
    // Batch policy: 4 x 1024 = 4096 reaches its threshold.
    CHECK(plan_rows(4, 1024, kBatchPolicy, 2).threads == 2);
    CHECK(plan_rows(4, 1023, kBatchPolicy, 2).threads == 0);
    CHECK(plan_rows(1000, 1000, kBatchPolicy, 64).threads == 8);
    // Machines reporting 0 or 1 hardware threads run serially.
    CHECK(plan_rows(1 << 20, 1 << 20, kLearningPolicy, 0).threads == 0);
    CHECK(plan_rows(1 << 20, 1 << 20, kLearningPolicy, 1).threads == 0);
    // Five rows on four threads: chunk 2, three blocks, no empty fourth.
    zx::RowPlan five = plan_rows(5, 1 << 20, kLearningPolicy, 4);
    CHECK(five.threads == 3 && five.chunk == 2);
    CHECK((run_blocks(4, 5, 1 << 20, kLearningPolicy) == Blocks{{0, 2}, {2, 4}, {4, 5}}));
    CHECK((run_blocks(4, 3, 1 << 20, kLearningPolicy) == Blocks{{0, 3}}));
    CHECK((run_blocks(4, 1024, 1023, kLearningPolicy) == Blocks{{0, 1024}}));
    CHECK(run_blocks(4, 1024, 1024, kLearningPolicy).size() == 4);
    CHECK(run_blocks(4, 0, 1 << 20, kLearningPolicy).empty());
    // Work products saturate instead of overflowing.
    CHECK(zx::work_product({1LL << 40, 1LL << 40}) == INT64_MAX);
    CHECK(zx::work_product({7, 0, 5}) == 0);

    // A failure inside a worker reaches the caller after all workers joined:
    // allocation failures as std::bad_alloc, others as std::runtime_error.
    std::atomic<int> finished{0};
    bool got_bad_alloc = false;
    try {
        zx::parallel_for_rows_on(4, 8, 1 << 20, kLearningPolicy, [&](std::int64_t b, std::int64_t) {
            if (b == 2) throw std::bad_alloc();
            finished++;
        });
    } catch (const std::bad_alloc&) {
        got_bad_alloc = true;
    }
    CHECK(got_bad_alloc && finished.load() == 3);
    bool got_runtime = false;
    try {
        zx::parallel_for_rows_on(4, 8, 1 << 20, kLearningPolicy, [&](std::int64_t b, std::int64_t) {
            if (b == 0) throw std::logic_error("boom");
        });
    } catch (const std::runtime_error& e) {
        got_runtime = std::string(e.what()) == "boom";
    }
    CHECK(got_runtime);

    if (failures == 0) std::printf("ok\n");
    return failures == 0 ? 0 : 1;
}
