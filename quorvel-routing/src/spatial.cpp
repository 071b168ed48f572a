/*
 * Converts a double to a 32-bit integer by flooring it; NaN gives 0, and anything below or above
 * the int32 range clamps to that limit, e.g. -3.5 gives -4.
 */
#include "quorvel_routing/spatial.hpp"

#include <limits>

namespace quorvel_routing {

std::int32_t saturating_floor_i32(double value) {
    if (std::isnan(value)) return 0;
    double f = std::floor(value);
    if (f <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (f >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(f);
}

}  // namespace quorvel_routing
