#pragma once
// The roads of the graph file around the route, grouped by how they are drawn, as pixel lines
// joined through nodes where a road simply continues and thinned to what the map can show.

#include "projection.hpp"
#include "quorvel_routing/graph.hpp"
#include "quorvel_routing/platform/error.hpp"
#include "route_document.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace route_view {

// Drawn in this order: minor roads first, so that the main ones lie on top.
enum class RoadStyle : std::uint8_t { Service, Minor, Tertiary, Secondary, Primary, Trunk, Motorway };
inline constexpr std::size_t kRoadStyleCount = 7;

[[nodiscard]] RoadStyle road_style(std::optional<std::string_view> road_class);
[[nodiscard]] std::string_view road_style_name(RoadStyle style);  // CSS class: "road-motorway"

struct RoadLayer {
    std::array<std::vector<std::vector<PixelPoint>>, kRoadStyleCount> lines;  // by RoadStyle
    std::size_t edge_count = 0;  // road edges drawn (each way counted once)
    bool minor_roads_left_out = false;
};

// Above this many ground metres per pixel, service and residential roads would only be a grey
// smear and are left out.
inline constexpr double kMinorRoadsMaxMetresPerPixel = 30.0;

// Fails when the graph's grid does not cover every position of the route, naming the first
// position outside it.
[[nodiscard]] quorvel_routing::Result<void> check_graph_covers(const quorvel_routing::MappedGraph& graph,
                                                               const RouteDocument& route);

// The roads of the graph inside the viewport.
[[nodiscard]] quorvel_routing::Result<RoadLayer> collect_roads(const quorvel_routing::MappedGraph& graph,
                                                               const Viewport& view);

}  // namespace route_view
