/*
 * Projects longitude and latitude onto a Mercator unit square, where x runs from 0 to 1 eastward
 * and y grows southward, then maps that square to pixels. fit_box builds a Viewport from the world
 * origin of the top-left pixel and one scale shared by both axes; project, visible_box and
 * metres_per_pixel all read it.
 */
#include "projection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace route_view {

namespace {
constexpr double kEquatorM = 40075016.685578488;  // WGS 84 equator, the Mercator world's width
// Keeps a one-point or flat box from giving a zero span and an infinite scale.
constexpr double kMinSpanWorld = 1e-5;            // about 400 m at the equator
}  // namespace

WorldPoint mercator(double lon, double lat) {
    const double phi = lat * std::numbers::pi / 180.0;
    return {(lon + 180.0) / 360.0, 0.5 - std::log(std::tan(std::numbers::pi / 4.0 + phi / 2.0)) / (2.0 * std::numbers::pi)};
}

double inverse_mercator_lat(double world_y) {
    const double n = std::numbers::pi * (1.0 - 2.0 * world_y);
    return std::atan(std::sinh(n)) * 180.0 / std::numbers::pi;
}

Viewport fit_box(const LonLatBox& box, double width_px, double height_px, double padding_px) {
    const WorldPoint nw = mercator(box.west, box.north);
    const WorldPoint se = mercator(box.east, box.south);
    const double span_x = std::max(se.x - nw.x, kMinSpanWorld);
    const double span_y = std::max(se.y - nw.y, kMinSpanWorld);
    const double inner_w = std::max(width_px - 2.0 * padding_px, 1.0);
    const double inner_h = std::max(height_px - 2.0 * padding_px, 1.0);
    // The smaller ratio keeps the whole box inside, leaving slack on one axis.
    const double scale = std::min(inner_w / span_x, inner_h / span_y);
    const double centre_x = (nw.x + se.x) / 2.0;
    const double centre_y = (nw.y + se.y) / 2.0;
    // The origin is set from the centre, so that slack is split evenly on both sides.
    return {centre_x - width_px / 2.0 / scale, centre_y - height_px / 2.0 / scale, scale, width_px, height_px};
}

PixelPoint project(const Viewport& view, double lon, double lat) {
    const WorldPoint w = mercator(lon, lat);
    return {(w.x - view.world_x0) * view.pixels_per_world, (w.y - view.world_y0) * view.pixels_per_world};
}

LonLatBox visible_box(const Viewport& view) {
    const double x1 = view.world_x0 + view.width_px / view.pixels_per_world;
    const double y1 = view.world_y0 + view.height_px / view.pixels_per_world;
    // Because y grows southward, the bottom edge y1 gives the south latitude.
    return {view.world_x0 * 360.0 - 180.0, inverse_mercator_lat(y1), x1 * 360.0 - 180.0,
            inverse_mercator_lat(view.world_y0)};
}

double metres_per_pixel(const Viewport& view, double lat) {
    // A world unit spans less ground away from the equator, by cos(lat).
    return kEquatorM * std::cos(lat * std::numbers::pi / 180.0) / view.pixels_per_world;
}

ScaleBar scale_bar(double metres_per_px, double max_px) {
    const double max_m = metres_per_px * max_px;
    // Example: max_m 3700 gives power 1000, factor 2 fits and 5 does not, so the bar is 2000 m,
    // labelled "2 km".
    double power = std::pow(10.0, std::floor(std::log10(max_m)));
    double length_m = power;
    for (double factor : {2.0, 5.0, 10.0})
        if (factor * power <= max_m) length_m = factor * power;
    const std::string label = length_m >= 1000.0 ? fmt::format("{:g} km", length_m / 1000.0)
                                                 : fmt::format("{:g} m", length_m);
    return {length_m, length_m / metres_per_px, label};
}

}  // namespace route_view
