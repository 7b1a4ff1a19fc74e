// zephalux.accel._pair_gap_tables: dense pairwise distance matrices between
// the rows of two float64 matrices read in place through their strides, on
// the calling thread. Empty inputs are accepted. The distances are the shared
// metric primitives with the NaN-replacing floor and the power one half as
// the Euclidean root.
#include "common/metrics.hpp"
#include "common/typed/mahalanobis_forms.hpp"
#include "common/typed/typed.hpp"

#include <cstdint>

namespace {

namespace t = zx::typed;
namespace metric = zx::metric;

ZX_TYPED_ELEMENT(DTYPE_t, double);
using Matrix = t::View<DTYPE_t, 2>;
using Table = t::NewArray<DTYPE_t, 2>;
using WorkVector = t::NewArray<DTYPE_t, 1>;

zx::StridedMatrix as_matrix(const Matrix& m) {
    const auto& s = m.strided();
    return zx::StridedMatrix{s.data, s.shape[0], s.shape[1], s.strides[0], s.strides[1]};
}

// The first step of every function, before its result
// out = np.empty((n_X, n_Y), dtype=np.float64) is made.
void require_same_features(const Matrix& X, const Matrix& Y) {
    if (Y.shape(1) != X.shape(1)) t::value_error("X and Y must have the same number of features");
}

// out[i][j] = m(X row i, Y row j) for every pair.
template <class M>
t::Ref pairwise(const Matrix& X, const Matrix& Y, const M& m) {
    require_same_features(X, Y);
    Table out({X.shape(0), Y.shape(0)});
    zx::metric_pairwise(m, as_matrix(X), as_matrix(Y), out.data());
    return out.finish();
}

t::Ref pairwise_squared_euclidean(const Matrix& X, const Matrix& Y) {
    return pairwise(X, Y, metric::SqEuclidean{});
}

t::Ref pairwise_distances(const Matrix& X, const Matrix& Y) {
    return pairwise(X, Y, metric::Euclidean<zx::PowerOneHalf>{});
}

t::Ref pairwise_manhattan_distances(const Matrix& X, const Matrix& Y) { return pairwise(X, Y, metric::Manhattan{}); }

t::Ref pairwise_cosine_distances(const Matrix& X, const Matrix& Y) {
    require_same_features(X, Y);
    Table out({X.shape(0), Y.shape(0)});
    WorkVector x_norms({X.shape(0)}), y_norms({Y.shape(0)});
    const zx::StridedMatrix Xm = as_matrix(X), Ym = as_matrix(Y);
    const std::int64_t d = Xm.cols;
    double* xn = x_norms.data();
    double* yn = y_norms.data();
    for (std::int64_t i = 0; i < Xm.rows; ++i) {
        xn[i] = zx::PowerOneHalf::apply(zx::accumulate(metric::Dot{}, Xm.row(i), Xm.row(i), d));
    }
    for (std::int64_t j = 0; j < Ym.rows; ++j) {
        yn[j] = zx::PowerOneHalf::apply(zx::accumulate(metric::Dot{}, Ym.row(j), Ym.row(j), d));
    }
    // The dot products first, then each entry 1 - dot / floor(y_norm * x_norm).
    double* block = out.data();
    zx::metric_pairwise(metric::Dot{}, Xm, Ym, block);
    for (std::int64_t i = 0; i < Xm.rows; ++i) {
        double* row = block + i * Ym.rows;
        for (std::int64_t j = 0; j < Ym.rows; ++j) row[j] = metric::cosine_distance_from_norms(row[j], yn[j], xn[i]);
    }
    return out.finish();
}

t::Ref pairwise_hamming_distances(const Matrix& X, const Matrix& Y) {
    return pairwise(X, Y, metric::Hamming(X.shape(1)));
}

t::Ref pairwise_jaccard_distances(const Matrix& X, const Matrix& Y) { return pairwise(X, Y, metric::Jaccard{}); }

t::Ref pairwise_mahalanobis_distances(const Matrix& X, const Matrix& Y, const Matrix& VI) {
    require_same_features(X, Y);
    Table out({X.shape(0), Y.shape(0)});
    const std::int64_t d = X.shape(1);
    WorkVector diff({d}), tmp({d});
    if (VI.shape(0) != VI.shape(1) || VI.shape(0) != d) {
        t::value_error("VI must be a square matrix matching the number of features");
    }
    // The forms of all pairs, then pow(q, 0.5) with no clamp.
    double* block = out.data();
    t::mahalanobis_forms(as_matrix(X), as_matrix(Y), as_matrix(VI), diff.data(), tmp.data(), block);
    const std::int64_t count = X.shape(0) * Y.shape(0);
    for (std::int64_t e = 0; e < count; ++e) block[e] = zx::PowerOneHalf::apply(block[e]);
    return out.finish();
}

const t::FunctionDef kFunctions[] = {
    t::def<pairwise_squared_euclidean>("pairwise_squared_euclidean", {"X", "Y"}),
    t::def<pairwise_distances>("pairwise_distances", {"X", "Y"}),
    t::def<pairwise_manhattan_distances>("pairwise_manhattan_distances", {"X", "Y"}),
    t::def<pairwise_cosine_distances>("pairwise_cosine_distances", {"X", "Y"}),
    t::def<pairwise_hamming_distances>("pairwise_hamming_distances", {"X", "Y"}),
    t::def<pairwise_jaccard_distances>("pairwise_jaccard_distances", {"X", "Y"}),
    t::def<pairwise_mahalanobis_distances>("pairwise_mahalanobis_distances", {"X", "Y", "VI"}),
};

}  // namespace

ZX_TYPED_MODULE(_pair_gap_tables, "zephalux.accel", "Accelerated pairwise-distance routines.", kFunctions)
