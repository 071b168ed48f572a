/*
 * Implements pixel-distance thinning with closer_than, which is strict, so a vertex exactly min_px
 * from the last kept one counts as far enough.
 */
#include "simplify.hpp"

#include <cmath>

namespace route_view {

namespace {
bool closer_than(const PixelPoint& a, const PixelPoint& b, double min_px) {
    return std::hypot(a.x - b.x, a.y - b.y) < min_px;
}
}  // namespace

std::vector<PixelPoint> simplify_line(std::span<const PixelPoint> line, double min_px) {
    std::vector<PixelPoint> kept;
    if (line.size() < 2) return kept;
    kept.push_back(line.front());
    for (std::size_t i = 1; i + 1 < line.size(); ++i)
        if (!closer_than(line[i], kept.back(), min_px)) kept.push_back(line[i]);
    // The size check keeps the first vertex from being replaced, so a line of two or more vertices
    // always comes back with at least two.
    if (kept.size() > 1 && closer_than(line.back(), kept.back(), min_px)) kept.back() = line.back();
    else kept.push_back(line.back());
    return kept;
}

bool is_speck(std::span<const PixelPoint> line, double min_px) {
    if (line.size() < 2) return true;
    for (const PixelPoint& p : line)
        if (!closer_than(p, line.front(), min_px)) return false;
    return true;
}

}  // namespace route_view
