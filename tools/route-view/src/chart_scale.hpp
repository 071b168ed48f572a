#pragma once
// Linear chart axes with round tick values.

#include <vector>

namespace route_view {

// A value range mapped linearly onto a pixel range (the pixel range may run backwards, as a
// y axis does).
struct LinearScale {
    double domain_lo = 0.0;
    double domain_hi = 1.0;
    double range_lo = 0.0;
    double range_hi = 1.0;
};

[[nodiscard]] double to_pixel(const LinearScale& scale, double value);

// Round axis values: a step of 1, 2 or 5 times a power of ten giving about `target_count`
// intervals, the domain widened outward to whole steps.
struct Ticks {
    double lo = 0.0;
    double hi = 1.0;
    double step = 1.0;
    std::vector<double> values;  // lo, lo + step, ..., hi
};
// A domain of no extent is widened by one unit each way.
[[nodiscard]] Ticks nice_ticks(double lo, double hi, int target_count);

}  // namespace route_view
