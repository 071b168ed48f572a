#include "chart_scale.hpp"

#include <algorithm>
#include <cmath>

namespace route_view {

double to_pixel(const LinearScale& scale, double value) {
    const double span = scale.domain_hi - scale.domain_lo;
    const double t = span == 0.0 ? 0.5 : (value - scale.domain_lo) / span;
    return scale.range_lo + t * (scale.range_hi - scale.range_lo);
}

Ticks nice_ticks(double lo, double hi, int target_count) {
    if (hi < lo) std::swap(lo, hi);
    if (hi - lo <= 0.0) {
        lo -= 1.0;
        hi += 1.0;
    }
    // The step nearest to the rough one (on a log scale) among 1, 2, 5 and 10 times a power of ten.
    const double rough = (hi - lo) / std::max(target_count, 1);
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    const double ratio = rough / power;
    const double factor = ratio >= std::sqrt(50.0) ? 10.0 : ratio >= std::sqrt(10.0) ? 5.0 : ratio >= std::sqrt(2.0) ? 2.0 : 1.0;
    const double step = factor * power;
    Ticks ticks;
    ticks.step = step;
    // The small tolerance keeps a bound that is a whole step already (27.999999 steps) in place.
    ticks.lo = std::floor(lo / step + 1e-9) * step;
    ticks.hi = std::ceil(hi / step - 1e-9) * step;
    const long count = std::lround((ticks.hi - ticks.lo) / step);
    for (long i = 0; i <= count; ++i) ticks.values.push_back(ticks.lo + static_cast<double>(i) * step);
    return ticks;
}

}  // namespace route_view
