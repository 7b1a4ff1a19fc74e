// The IIR recurrence and the ridge dynamic programme shared by _wave_prims
// (C-contiguous buffers) and zephalux.accel._wave_filters (any strides). Both
// read their operands through readers (ContiguousReader, StridedReader,
// StridedMatrix) and assume nothing about the values: NaN and infinities go
// through IEEE arithmetic. Pure C++.
//
// Arithmetic order (kept exactly; the build forbids contraction into fused
// multiply-add):
//   IIR    y[i] = ((0.0 + x[i]*b[0] + x[i-1]*b[1] + ...) - y[i-1]*a[1]) - y[i-2]*a[2] ...
//          one accumulator per sample, the feed-forward products in increasing
//          k, then the feedback products in increasing k; terms before the
//          start of the series are absent; a[0] is never read.
//   ridge  cand = acc[j][t-1] - (d*s)*d with d = double(j - f); the best
//          predecessor by strict > from -inf, the window's first row as the
//          initial choice; the end row by strict > from row 0.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "common/finite.hpp"
#include "common/metrics.hpp"

// x86-64 with GNU inline assembly: SSE2 vectors and the x87 unit.
#if defined(__x86_64__) && defined(__GNUC__)
#define ZX_WAVE_X86 1
#include <emmintrin.h>
#endif

namespace zx::wave {

// ---- IIR filter ----------------------------------------------------------------
//
// Past the first samples every term of both sums exists, and the feedback
// runs through the last na - 1 outputs. The recurrence is one chain of
// dependent roundings per sample (the product with a[1], then na - 1
// subtractions); the feed-forward sums and everything else hang off it.
//
// On x86-64 that chain runs on the x87 unit, whose subtraction answers a
// cycle sooner than the SSE one, with its precision set to 53 bits: it then
// rounds every sum and product to exactly the double the SSE unit gives,
// unless a value leaves the normal double range. Each candidate output is
// checked, a few samples behind the chain, by recomputing it in double
// arithmetic from the outputs before it; the first one that differs is
// replaced by the double result and the rest of the run is discarded, so every
// output returned is the double recurrence's own (by induction over the
// samples). After such a sample the filter goes on in double arithmetic for a
// stretch before trying the x87 unit again.

namespace detail {

// 0.0 plus the feed-forward products of sample i >= nb - 1, in increasing k.
template <class X, class B>
inline double feed_forward(const X& x, std::int64_t i, const B& b, std::int64_t nb) {
    double s = 0.0;
    for (std::int64_t k = 0; k < nb; ++k) s = s + x[i - k] * b[k];
    return s;
}

// s less the feedback products of the sample at y[0], from the NA - 1 outputs
// before it, in increasing k (ak[0] is not read).
template <int NA>
inline double feedback(double s, const double* y, const double* ak) {
    for (int k = 1; k < NA; ++k) s = s - y[-k] * ak[k];
    return s;
}

// Samples [begin, end) in double arithmetic, the last NA - 1 outputs kept in
// registers.
template <int NA, class X, class B>
void iir_steady(const X& x, std::int64_t begin, std::int64_t end, const B& b, std::int64_t nb, const double* ak,
                double* y) {
    double prev[NA - 1];  // prev[k - 1] = y[i - k]
    for (int k = 1; k < NA; ++k) prev[k - 1] = y[begin - k];
    for (std::int64_t i = begin; i < end; ++i) {
        double s = feed_forward(x, i, b, nb);
        for (int k = 1; k < NA; ++k) s = s - prev[k - 1] * ak[k];
        for (int k = NA - 2; k > 0; --k) prev[k] = prev[k - 1];
        prev[0] = s;
        y[i] = s;
    }
}

// Without feedback the samples are independent: blocks of them are summed
// side by side, each still over k in increasing order.
template <class X, class B>
void fir_steady(const X& x, std::int64_t begin, std::int64_t end, const B& b, std::int64_t nb, double* y) {
    constexpr std::int64_t kBlock = 64;
    double acc[kBlock];
    for (std::int64_t i0 = begin; i0 < end; i0 += kBlock) {
        const std::int64_t m = std::min(kBlock, end - i0);
        for (std::int64_t j = 0; j < m; ++j) acc[j] = 0.0;
        for (std::int64_t k = 0; k < nb; ++k) {
            const double bk = b[k];
            for (std::int64_t j = 0; j < m; ++j) acc[j] = acc[j] + x[i0 + j - k] * bk;
        }
        for (std::int64_t j = 0; j < m; ++j) y[i0 + j] = acc[j];
    }
}

#ifdef ZX_WAVE_X86
// Highest feedback order run on the x87 unit: its eight registers hold the
// outputs kept, the running sum and a product.
inline constexpr int kX87MaxOrder = 7;
// Runs shorter than this stay in double arithmetic.
inline constexpr std::int64_t kX87MinRun = 64;
// Double-arithmetic samples after one the x87 unit did not reproduce.
inline constexpr std::int64_t kExactStretch = 512;

// The x87 precision set to 53 bits (double) for the object's lifetime.
class X87DoublePrecision {
public:
    X87DoublePrecision() {
        asm volatile("fnstcw %0" : "=m"(saved_));
        const std::uint16_t doubled = static_cast<std::uint16_t>((saved_ & ~0x0300) | 0x0200);
        asm volatile("fldcw %0" : : "m"(doubled) : "memory");
    }
    ~X87DoublePrecision() { asm volatile("fldcw %0" : : "m"(saved_) : "memory"); }
    X87DoublePrecision(const X87DoublePrecision&) = delete;
    X87DoublePrecision& operator=(const X87DoublePrecision&) = delete;

private:
    std::uint16_t saved_;
};

// c * v on the x87 unit into the register that held c: v stays where it is,
// so the product that heads the chain needs no register copy before it.
inline long double x87_product(long double c, long double v) {
    long double p;
    asm("fmul %2, %0" : "=t"(p) : "0"(c), "f"(v));
    return p;
}

// Samples i and i + 1 of a series.
inline __m128d load_pair(const ContiguousReader& x, std::int64_t i) { return _mm_loadu_pd(x.p + i); }
inline __m128d load_pair(const StridedReader& x, std::int64_t i) { return _mm_set_pd(x[i + 1], x[i]); }

// The feed-forward sums of samples i and i + 1 side by side, each in the
// order of feed_forward.
template <class X, class B>
inline __m128d feed_forward_pair(const X& x, std::int64_t i, const B& b, std::int64_t nb) {
    __m128d s = _mm_setzero_pd();
    for (std::int64_t k = 0; k < nb; ++k) s = _mm_add_pd(s, _mm_mul_pd(load_pair(x, i - k), _mm_set1_pd(b[k])));
    return s;
}

// Samples [begin, stop) (stop - begin even; y exact before begin): the
// feed-forward sums kLead samples ahead, the x87 chain, and the double check
// of each pair kDelay samples behind. Returns `stop` when every sample is
// exact, otherwise j + 1 for the first sample j whose candidate differed (y[j]
// then holds the double result; y after j is to be recomputed).
// Runs under X87DoublePrecision; not inlined, so no x87 operation moves
// outside it.
template <int NA, class X, class B>
[[gnu::noinline]] std::int64_t iir_x87_run(const X& x, std::int64_t begin, std::int64_t stop, const B& b,
                                          std::int64_t nb, const double* ak, double* y) {
    constexpr std::int64_t kLead = 8, kDelay = 8, kRing = 32;
    alignas(16) double ff[kRing];  // feed-forward sums, by (sample - begin) mod kRing
    const auto slot = [&](std::int64_t i) { return ff + ((i - begin) & (kRing - 1)); };
    const auto lead = [&](std::int64_t i) { _mm_store_pd(slot(i), feed_forward_pair(x, i, b, nb)); };
    long double prev[NA - 1];  // prev[k - 1] = y[i - k]
    for (int k = 1; k < NA; ++k) prev[k - 1] = y[begin - k];
    // True when samples j and j + 1 hold their double results; otherwise the
    // first that did not is corrected and `redo` is the sample after it.
    std::int64_t redo = stop;
    const auto checked = [&](std::int64_t j) {
        __m128d v = _mm_load_pd(slot(j));
        for (int k = 1; k < NA; ++k) v = _mm_sub_pd(v, _mm_mul_pd(_mm_loadu_pd(y + j - k), _mm_set1_pd(ak[k])));
        const __m128i same =
            _mm_cmpeq_epi32(_mm_castpd_si128(v), _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + j)));
        const int mask = _mm_movemask_epi8(same);
        if (mask == 0xFFFF) return true;
        if ((mask & 0xFF) != 0xFF) {
            _mm_storel_pd(y + j, v);
            redo = j + 1;
        } else {
            _mm_storeh_pd(y + j + 1, v);
            redo = j + 2;
        }
        return false;
    };
    for (std::int64_t i = begin; i < std::min(begin + kLead, stop); i += 2) lead(i);
    for (std::int64_t i = begin; i < stop; i += 2) {
        if (i + kLead < stop) lead(i + kLead);
        for (std::int64_t u = i; u < i + 2; ++u) {
            long double s = *slot(u);
            s = s - x87_product(static_cast<long double>(ak[1]), prev[0]);
            for (int k = 2; k < NA; ++k) s = s - prev[k - 1] * static_cast<long double>(ak[k]);
            for (int k = NA - 2; k > 0; --k) prev[k] = prev[k - 1];
            prev[0] = s;
            y[u] = static_cast<double>(s);
        }
        const std::int64_t j = i - kDelay;
        if (j >= begin && !checked(j)) [[unlikely]] return redo;
    }
    for (std::int64_t j = std::max(begin, stop - kDelay); j < stop; j += 2) {
        if (!checked(j)) return redo;
    }
    return stop;
}
#endif

// Samples [begin, n) with NA feedback coefficients (NA >= 2).
template <int NA, class X, class B, class A>
void iir_feedback(const X& x, std::int64_t begin, std::int64_t n, const B& b, std::int64_t nb, const A& a,
                  double* y) {
    double ak[NA];
    ak[0] = 0.0;
    for (int k = 1; k < NA; ++k) ak[k] = a[k];
    // Samples computed in double arithmetic.
    const auto steady = [&](std::int64_t from, std::int64_t to) { iir_steady<NA>(x, from, to, b, nb, ak, y); };
#ifdef ZX_WAVE_X86
    if constexpr (NA <= kX87MaxOrder) {
        X87DoublePrecision precision;
        std::int64_t i = begin;
        while (n - i >= kX87MinRun) {
            const std::int64_t stop = i + ((n - i) & ~std::int64_t{1});
            const std::int64_t exact = iir_x87_run<NA>(x, i, stop, b, nb, ak, y);
            if (exact == stop) {
                i = stop;
                break;
            }
            i = std::min(n, exact + kExactStretch);
            steady(exact, i);
        }
        steady(i, n);
        return;
    }
#endif
    steady(begin, n);
}

// The same for any number of feedback coefficients, reading past outputs back.
template <class X, class B, class A>
void iir_feedback_any(const X& x, std::int64_t begin, std::int64_t n, const B& b, std::int64_t nb, const A& a,
                      std::int64_t na, double* y) {
    for (std::int64_t i = begin; i < n; ++i) {
        double s = feed_forward(x, i, b, nb);
        for (std::int64_t k = 1; k < na; ++k) s = s - y[i - k] * a[k];
        y[i] = s;
    }
}

}  // namespace detail

// y[0..n) from x[0..n), b[0..nb), a[0..na) (any of them may be empty).
template <class X, class B, class A>
void iir_filter(const X& x, std::int64_t n, const B& b, std::int64_t nb, const A& a, std::int64_t na,
                double* y) {
    // Samples near the start, where some terms reach before the series.
    const std::int64_t head = std::min(n, std::max<std::int64_t>({nb - 1, na - 1, 0}));
    for (std::int64_t i = 0; i < head; ++i) {
        double s = 0.0;
        const std::int64_t kb = std::min(i + 1, nb);
        for (std::int64_t k = 0; k < kb; ++k) s = s + x[i - k] * b[k];
        const std::int64_t ka = std::min(i + 1, na);
        for (std::int64_t k = 1; k < ka; ++k) s = s - y[i - k] * a[k];
        y[i] = s;
    }
    // The rest reads the outputs before it: only past a full head.
    if (head == n) return;
    switch (na) {
        case 0:
        case 1: detail::fir_steady(x, head, n, b, nb, y); break;
        case 2: detail::iir_feedback<2>(x, head, n, b, nb, a, y); break;
        case 3: detail::iir_feedback<3>(x, head, n, b, nb, a, y); break;
        case 4: detail::iir_feedback<4>(x, head, n, b, nb, a, y); break;
        case 5: detail::iir_feedback<5>(x, head, n, b, nb, a, y); break;
        case 6: detail::iir_feedback<6>(x, head, n, b, nb, a, y); break;
        case 7: detail::iir_feedback<7>(x, head, n, b, nb, a, y); break;
        case 8: detail::iir_feedback<8>(x, head, n, b, nb, a, y); break;
        case 9: detail::iir_feedback<9>(x, head, n, b, nb, a, y); break;
        default: detail::iir_feedback_any(x, head, n, b, nb, a, na, y); break;
    }
}

// ---- ridge path ------------------------------------------------------------------

// One time step for every row f: the best predecessor of f in its window over
// `prev`, the accumulated column t - 1 (contiguous, F values). best[f] is the
// winning candidate (-inf when none wins, a NaN candidate never does) and
// arg[f] its row. The window of f is [max(f - reach, 0), min(f + reach + 1, F)).
// Rows are independent, so the candidates are visited one offset j - f at a
// time across all rows, each row still seeing its window in increasing j.
// The choice is written as bit masks so that it vectorises across rows.
template <class Index>
void ridge_column(const double* __restrict__ prev, std::int64_t F, double s, std::int64_t reach,
                  double* __restrict__ best, Index* __restrict__ arg) {
    static_assert(sizeof(Index) == sizeof(double), "row indices as wide as the scores");
    for (std::int64_t f = 0; f < F; ++f) {
        best[f] = -std::numeric_limits<double>::infinity();
        arg[f] = static_cast<Index>(f > reach ? f - reach : 0);
    }
    for (std::int64_t o = -reach; o <= reach; ++o) {
        const double d = static_cast<double>(o);
        const double penalty = (d * s) * d;
        const std::int64_t lo = o < 0 ? -o : 0;
        const std::int64_t hi = o > 0 ? F - o : F;
        std::int64_t f = lo;
#ifdef ZX_WAVE_X86
        // Two rows at a time: the same comparison and choice per lane.
        const __m128d pen = _mm_set1_pd(penalty);
        const __m128i step = _mm_set1_epi64x(2);
        __m128i rows = _mm_set_epi64x(static_cast<long long>(f + 1 + o), static_cast<long long>(f + o));
        for (; f + 2 <= hi; f += 2) {
            const __m128d cand = _mm_sub_pd(_mm_loadu_pd(prev + (f + o)), pen);
            const __m128d held = _mm_loadu_pd(best + f);
            const __m128d wins = _mm_cmpgt_pd(cand, held);
            _mm_storeu_pd(best + f, _mm_or_pd(_mm_and_pd(wins, cand), _mm_andnot_pd(wins, held)));
            const __m128i mask = _mm_castpd_si128(wins);
            const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(arg + f));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(arg + f),
                             _mm_or_si128(_mm_and_si128(mask, rows), _mm_andnot_si128(mask, kept)));
            rows = _mm_add_epi64(rows, step);
        }
#endif
        for (; f < hi; ++f) {
            const double cand = prev[f + o] - penalty;
            const double held = best[f];
            const std::uint64_t wins = -static_cast<std::uint64_t>(cand > held);  // all ones when it wins
            const std::uint64_t chosen = (zx::bits_of(cand) & wins) | (zx::bits_of(held) & ~wins);
            std::memcpy(best + f, &chosen, sizeof chosen);
            const std::uint64_t row = static_cast<std::uint64_t>(f + o);
            arg[f] = static_cast<Index>((row & wins) | (static_cast<std::uint64_t>(arg[f]) & ~wins));
        }
    }
}

// Working storage of one ridge_path call: the accumulated-score matrix `acc`
// and the back-pointer matrix `back`, both C-contiguous (F, T) (column 0 of
// `back` is neither written nor read), two columns of F values and F rows.
template <class Index>
struct RidgeWork {
    double* acc;
    Index* back;
    double* prev;
    double* cur;
    Index* arg;
};

// The best row path through `score` (F rows, T >= 1 columns, read as
// score.at(f, t)) with penalty s * (j - f)^2 per step and, for max_jump >= 0,
// at most max_jump rows per step (any negative max_jump: no bound). Writes
// path[0..T).
template <class Score, class Index>
void ridge_path(const Score& score, std::int64_t F, std::int64_t T, double s, std::int64_t max_jump,
                const RidgeWork<Index>& w, Index* path) {
    // min(f + J + 1, F) without forming f + J + 1: a jump past F - 1 rows
    // reaches every row.
    const std::int64_t reach = (max_jump < 0 || max_jump > F - 1) ? F - 1 : max_jump;
    double* prev = w.prev;
    double* cur = w.cur;
    for (std::int64_t f = 0; f < F; ++f) {
        prev[f] = score.at(f, 0);
        w.acc[f * T] = prev[f];
    }
    for (std::int64_t t = 1; t < T; ++t) {
        ridge_column(prev, F, s, reach, cur, w.arg);
        for (std::int64_t f = 0; f < F; ++f) {
            const double v = cur[f] + score.at(f, t);
            cur[f] = v;
            w.acc[f * T + t] = v;
            w.back[f * T + t] = w.arg[f];
        }
        std::swap(prev, cur);
    }
    // `prev` now holds column T - 1.
    std::int64_t end = 0;
    double best = prev[0];
    for (std::int64_t f = 1; f < F; ++f) {
        if (prev[f] > best) {
            best = prev[f];
            end = f;
        }
    }
    std::int64_t row = end;
    path[T - 1] = static_cast<Index>(row);
    for (std::int64_t t = T - 1; t >= 1; --t) {
        row = static_cast<std::int64_t>(w.back[row * T + t]);
        path[t - 1] = static_cast<Index>(row);
    }
}

}  // namespace zx::wave
