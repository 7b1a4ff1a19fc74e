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

// pow(sum, 0.5) of the squared Euclidean sums, each block of entries rooted
// while it is still in cache.
t::Ref pairwise_distances(const Matrix& X, const Matrix& Y) {
    require_same_features(X, Y);
    Table out({X.shape(0), Y.shape(0)});
    double* block = out.data();
    const std::int64_t n_Y = Y.shape(0);
    zx::metric_pairwise(metric::SqEuclidean{}, as_matrix(X), as_matrix(Y), block,
                        [&](std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1) {
                            for (std::int64_t i = i0; i < i1; ++i) zx::power_one_half_all(block + i * n_Y + j0, j1 - j0);
                        });
    return out.finish();
}

t::Ref pairwise_manhattan_distances(const Matrix& X, const Matrix& Y) { return pairwise(X, Y, metric::Manhattan{}); }

t::Ref pairwise_cosine_distances(const Matrix& X, const Matrix& Y) {
    require_same_features(X, Y);
    Table out({X.shape(0), Y.shape(0)});
    WorkVector x_norms({X.shape(0)}), y_norms({Y.shape(0)});
    const zx::StridedMatrix Xm = as_matrix(X), Ym = as_matrix(Y);
    double* xn = x_norms.data();
    double* yn = y_norms.data();
    zx::squared_norms(Xm, xn);
    zx::squared_norms(Ym, yn);
    zx::power_one_half_all(xn, Xm.rows);
    zx::power_one_half_all(yn, Ym.rows);
    // The dot products, each block of entries then finished in cache as
    // 1 - dot / floor(y_norm * x_norm).
    double* block = out.data();
    const std::int64_t n_Y = Ym.rows;
    zx::metric_pairwise(metric::Dot{}, Xm, Ym, block,
                        [&](std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1) {
                            for (std::int64_t i = i0; i < i1; ++i) {
                                double* row = block + i * n_Y;
                                for (std::int64_t j = j0; j < j1; ++j) {
                                    row[j] = metric::cosine_distance_from_norms(row[j], yn[j], xn[i]);
                                }
                            }
                        });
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
    zx::power_one_half_all(block, X.shape(0) * Y.shape(0));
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
