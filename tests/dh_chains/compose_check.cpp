// Checks the paths of _pose_algebra's transform composition below the module,
// where a module call takes only the one its processor chooses: the 256-bit
// vector path (when the processor has the unit) and the dispatch must give the
// bits of the plain 4x4 path, for 1 to 33 factors per sample, on ordinary
// values and on finite values whose products overflow to infinity and NaN or
// fall to subnormals and signed zeros. Built and run by test_pose_algebra.py;
// prints "ok" and exits 0 when every check holds.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "dh_chains/_pose_algebra/pose_kernels.hpp"

#include "tests/common/check.hpp"

namespace pose = zx::pose;
using i64 = std::int64_t;

static bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// n_samples x k factors: standard normal values, or (hostile) values drawn
// from signed powers of two between 2^-1074 and 2^1023 and zeros of both signs.
static std::vector<double> factors(std::mt19937_64& rng, i64 n_samples, i64 k, bool hostile) {
    std::vector<double> T(static_cast<std::size_t>(n_samples * k * 16));
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> exponent(-1074, 1023), pick(0, 9);
    for (double& v : T) {
        if (!hostile) {
            v = normal(rng);
        } else {
            const int p = pick(rng);
            v = p == 0 ? 0.0 : p == 1 ? -0.0 : std::ldexp(p % 2 ? 1.5 : -1.25, exponent(rng));
        }
    }
    return T;
}

int main() {
    std::mt19937_64 rng(2026);
    for (bool hostile : {false, true}) {
        for (i64 k : {1, 2, 3, 4, 7, 33}) {
            for (i64 n_samples : {0, 1, 5, 64}) {
                const std::vector<double> T = factors(rng, n_samples, k, hostile);
                std::vector<double> plain(static_cast<std::size_t>(n_samples * 16), 7.0);
                std::vector<double> chosen(plain.size(), 7.0);
                pose::compose_transform_plain(T.data(), n_samples, k, plain.data());
                pose::compose_transform_kernel(T.data(), n_samples, k, chosen.data());
                CHECK(same_bits(plain, chosen));
#ifdef ZX_POSE_AVX2
                if (__builtin_cpu_supports("avx2")) {
                    std::vector<double> vector_unit(plain.size(), 7.0);
                    pose::compose_transform_avx2(T.data(), n_samples, k, vector_unit.data());
                    CHECK(same_bits(plain, vector_unit));
                }
#endif
            }
        }
    }
    // One product by hand: [A, B] gives A * B, rows of A against columns of B.
    double AB[32] = {0};
    for (int e = 0; e < 16; ++e) {
        AB[e] = e + 1;
        AB[16 + e] = (e % 5) - 2.0;
    }
    double out[16];
    pose::compose_transform_kernel(AB, 1, 2, out);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            double want = ((AB[4 * r] * AB[16 + c] + AB[4 * r + 1] * AB[20 + c]) + AB[4 * r + 2] * AB[24 + c]) +
                          AB[4 * r + 3] * AB[28 + c];
            CHECK(out[4 * r + c] == want);
        }
    }
    if (failures == 0) std::printf("ok\n");
    return failures == 0 ? 0 : 1;
}
