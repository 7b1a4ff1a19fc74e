// zephalux.math_tools._sequence_stats: statistics of one float64 series
// (moving average, autocorrelation at one lag and up to a maximum lag,
// exponential smoothing, offline CUSUM change points), read in place
// through its stride.
#include "common/scratch.hpp"
#include "common/typed/typed.hpp"
#include "signal_control/_sequence_stats/series_kernels.hpp"

#include <cstdint>
#include <vector>

namespace {

namespace t = zx::typed;
namespace series = zx::series;

ZX_TYPED_ELEMENT(DTYPE_t, double);
using Series = t::View<DTYPE_t, 1>;

void require_non_empty(const Series& x) {
    if (x.shape(0) == 0) t::value_error("x must be a non-empty 1D array");
}

t::Ref rolling_mean_1d(const Series& x, int window) {
    require_non_empty(x);
    if (window < 1) t::value_error("window must be at least 1");
    if (x.shape(0) < window) t::value_error("window cannot exceed the series length");
    t::NewArray<DTYPE_t, 1> out({x.shape(0) - window + 1});
    series::rolling_mean(x.strided(), window, out.data());
    return out.finish();
}

// The n values of np.asarray(x, dtype=np.float64) as one contiguous run: the
// array's own memory when it is laid out so, else a private copy. (Fewer
// values, from a replaced np, are refused as an access out of bounds.)
class ContiguousSeries {
public:
    ContiguousSeries(PyObject* x, std::int64_t n) {
        t::Ref converted = t::np_asarray(x, "float64");
        view_ = t::flat(converted.get());
        const t::Strided<double, 1>& s = view_.strided();
        if (s.shape[0] < n) t::raise_format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
        n_ = n;
        if (s.c_contiguous_aligned()) {
            data_ = reinterpret_cast<const double*>(s.data);
        } else {
            copy_.resize(zx::checked_elements({n_}));
            const zx::StridedReader r = series::reader_of(s);
            for (std::int64_t k = 0; k < n_; ++k) copy_[static_cast<std::size_t>(k)] = r[k];
            data_ = copy_.data();
        }
    }

    const double* data() const { return data_; }
    std::int64_t size() const { return n_; }

private:
    Series view_;
    std::vector<double> copy_;
    const double* data_ = nullptr;
    std::int64_t n_ = 0;
};

double autocorrelation_1d(const Series& x, int lag, bool demean) {
    require_non_empty(x);
    if (lag < 0) t::value_error("lag must be non-negative");
    const std::int64_t n = x.shape(0);
    if (lag == 0) return 1.0;
    if (lag >= n) return 0.0;
    const ContiguousSeries c(x.source(), n);
    const series::Centring centre = series::centring_of(c.data(), n, demean);
    double denom, num;
    series::lagged_products_range(c.data(), n, centre, 0, 0, &denom);
    if (denom == 0.0) return 0.0;
    series::lagged_products_range(c.data(), n, centre, lag, lag, &num);
    return num / denom;
}

// Every entry is float(autocorrelation_1d(x, lag, demean=demean)) through
// the module's current attribute of that name. While that attribute is this
// module's own function and x is a non-empty float64 series, all lags are
// computed in one pass over one copy: each call would copy, centre and sum
// the same values in the same order, so the entries are bit for bit the
// same.
t::Ref autocorrelation_function_1d(const Series& x, int max_lag, bool demean) {
    if (max_lag < 0) t::value_error("max_lag must be non-negative");
    const std::int64_t lags = static_cast<std::int64_t>(max_lag) + 1;
    t::NewArray<DTYPE_t, 1> out({lags});
    double* o = out.data();
    t::Ref function = t::global("autocorrelation_1d");
    const std::int64_t n = x.shape(0);
    if (t::is_function_of<autocorrelation_1d>(function.get()) && n > 0) {
        o[0] = 1.0;
        const std::int64_t last = std::min<std::int64_t>(max_lag, n - 1);
        for (std::int64_t lag = last + 1; lag < lags; ++lag) o[lag] = 0.0;
        if (last >= 1) {
            const ContiguousSeries c(x.source(), n);
            // Lag 0's numerator is the denominator; o[0] is set back to 1.0.
            series::lagged_products_range(c.data(), n, series::centring_of(c.data(), n, demean), 0, last, o);
            const double denom = o[0];
            for (std::int64_t lag = 1; lag <= last; ++lag) o[lag] = denom == 0.0 ? 0.0 : o[lag] / denom;
            o[0] = 1.0;
        }
        return out.finish();
    }
    t::Ref flag = t::Ref::borrow(demean ? Py_True : Py_False);
    for (std::int64_t lag = 0; lag < lags; ++lag) {
        t::Ref l = t::py_int(static_cast<Py_ssize_t>(lag));
        t::Ref value = t::call(function.get(), {x.source(), l.get()}, {{"demean", flag.get()}});
        o[lag] = t::to_double(value.get());
    }
    return out.finish();
}

t::Ref exponential_smoothing_1d(const Series& x, double alpha) {
    require_non_empty(x);
    if (!(alpha > 0.0 && alpha <= 1.0)) t::value_error("alpha must be in (0, 1]");
    t::NewArray<DTYPE_t, 1> out({x.shape(0)});
    series::exponential_smoothing(x.strided(), alpha, out.data());
    return out.finish();
}

t::Ref cusum_change_points_1d(const Series& x, double threshold, double drift, int direction_code) {
    require_non_empty(x);
    if (threshold <= 0.0) t::value_error("threshold must be positive");
    const std::vector<std::int64_t> alarms =
        series::cusum_change_points(x.strided(), threshold, drift, direction_code);
    t::Ref list = t::Ref::steal(PyList_New(static_cast<Py_ssize_t>(alarms.size())));
    for (std::size_t k = 0; k < alarms.size(); ++k) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), t::check(PyLong_FromLongLong(alarms[k])));
    }
    return list;
}

const t::FunctionDef kFunctions[] = {
    t::def<rolling_mean_1d>("rolling_mean_1d", {"x", "window"}),
    t::def<autocorrelation_1d>("autocorrelation_1d", {"x", "lag", "demean"}, {true}),
    t::def<autocorrelation_function_1d>("autocorrelation_function_1d", {"x", "max_lag", "demean"}, {true}),
    t::def<exponential_smoothing_1d>("exponential_smoothing_1d", {"x", "alpha"}),
    t::def<cusum_change_points_1d>("cusum_change_points_1d", {"x", "threshold", "drift", "direction_code"}),
};

}  // namespace

ZX_TYPED_MODULE(_sequence_stats, "zephalux.math_tools", "Accelerated helpers for time-series hot paths.",
                kFunctions)
