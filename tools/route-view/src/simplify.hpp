#pragma once
// Thinning of lines already projected to pixels: a vertex closer than a given distance to the
// last one kept adds nothing a reader can see.

#include "projection.hpp"

#include <span>
#include <vector>

namespace route_view {

// Keeps the first vertex, every vertex at least min_px from the last kept one, and the last
// vertex (which replaces the last kept one when the two are closer than min_px). A line whose
// kept vertices all lie within min_px of each other comes back as its two ends, or empty when
// it had fewer than two vertices.
[[nodiscard]] std::vector<PixelPoint> simplify_line(std::span<const PixelPoint> line, double min_px);

// Whether a line of pixels spans less than min_px: not worth drawing.
[[nodiscard]] bool is_speck(std::span<const PixelPoint> line, double min_px);

}  // namespace route_view
