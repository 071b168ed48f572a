#pragma once
// Web Mercator and the fitting of a lon/lat box into a page area; the scale bar's length.

#include <string>

namespace route_view {

// A position in the Mercator world square: x east from lon -180 (0..1), y south from the top
// edge at lat 85.05 (0..1).
struct WorldPoint {
    double x = 0.0;
    double y = 0.0;
};

struct PixelPoint {
    double x = 0.0;
    double y = 0.0;
};

struct LonLatBox {
    double west = 0.0;
    double south = 0.0;
    double east = 0.0;
    double north = 0.0;
};

[[nodiscard]] WorldPoint mercator(double lon, double lat);
[[nodiscard]] double inverse_mercator_lat(double world_y);

// Maps world coordinates onto pixels: one scale for both axes, so shapes keep their form.
struct Viewport {
    double world_x0 = 0.0;  // world point drawn at pixel (0, 0)
    double world_y0 = 0.0;
    double pixels_per_world = 1.0;
    double width_px = 0.0;
    double height_px = 0.0;
};

// The largest scale at which `box` fits inside width x height less `padding_px` on every side,
// centred. A box of no extent is given a small one, so that a route of one point still shows.
[[nodiscard]] Viewport fit_box(const LonLatBox& box, double width_px, double height_px, double padding_px);

[[nodiscard]] PixelPoint project(const Viewport& view, double lon, double lat);
// The lon/lat box the whole viewport shows.
[[nodiscard]] LonLatBox visible_box(const Viewport& view);
// Ground metres per pixel at a latitude.
[[nodiscard]] double metres_per_pixel(const Viewport& view, double lat);

// The scale bar: the longest 1, 2 or 5 times a power of ten metres that fits in max_px.
struct ScaleBar {
    double length_m = 0.0;
    double length_px = 0.0;
    std::string label;  // "500 m", "2 km"
};
[[nodiscard]] ScaleBar scale_bar(double metres_per_px, double max_px);

}  // namespace route_view
