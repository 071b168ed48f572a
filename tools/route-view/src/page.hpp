#pragma once
// The HTML page: the map, the elevation and battery charts and the summary, as inline SVG with a
// little CSS; nothing is fetched when it opens.

#include "projection.hpp"
#include "road_layer.hpp"
#include "route_document.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace route_view {

inline constexpr double kMapWidthPx = 1000.0;

// Where the route lies and how the map shows it: the route's box with a margin, fitted into the
// map's width; the height follows the box's form within limits.
[[nodiscard]] Viewport map_viewport(const RouteDocument& route);

// Distance from the route's start to every position, in kilometres, leg after leg (a leg's first
// position repeats the previous leg's last one). Where the file states a leg's distance, the
// leg is stretched to it, so that the charts end where the summary says: the file measures
// along the roads, the positions only give straight steps between nodes.
[[nodiscard]] std::vector<std::vector<double>> distances_km(const RouteDocument& route);

// One point of a chart line, in the data's units.
struct ChartPoint {
    double x = 0.0;
    double y = 0.0;
};
// The battery content along the trip, one line per leg: the samples at the positions they were
// taken at, then the leg's end content.
[[nodiscard]] std::vector<std::vector<ChartPoint>> battery_lines(const RouteDocument& route,
                                                                 const std::vector<std::vector<double>>& km);

// Escapes text for XML and HTML content and attribute values.
[[nodiscard]] std::string xml_escape(std::string_view text);

[[nodiscard]] std::string render_page(const RouteDocument& route, const Viewport& view,
                                      const std::optional<RoadLayer>& roads, std::string_view title);

}  // namespace route_view
