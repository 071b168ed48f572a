#pragma once
// Statistics, the fast report and the GeoJSON feature of a car route found on the graph file.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel_routing/edge_data.hpp"
#include "quorvel_routing/graph.hpp"
#include "quorvel_routing/gravix.hpp"
#include "quorvel_routing/platform/error.hpp"
#include "quorvel_routing/profile.hpp"
#include "quorvel_routing/spatial.hpp"

namespace route_calculator {

struct RouteStats {
    double distance_m = 0.0;
    double ascent_m = 0.0;
    double descent_m = 0.0;
    std::optional<float> min_elevation_m;
    std::optional<float> max_elevation_m;
    bool has_elevation = false;
    nlohmann::json coordinates = nlohmann::json::array();  // [lon, lat] or [lon, lat, elevation]
};

// Straight-line length through the path's nodes; elevations from the first out-edge of u whose
// target is v, for each consecutive pair (u, v). The first position never carries an elevation.
[[nodiscard]] quorvel_routing::Result<RouteStats> fast_route_stats(const quorvel_routing::MappedGraph& graph,
                                                                    std::span<const std::uint32_t> path);

struct FastReportInput {
    std::string profile_name;
    std::string cost_unit;
    quorvel_routing::LatLon start;
    quorvel_routing::LatLon end;
    std::size_t route_nodes = 0;
    double cost = 0.0;
    std::uint64_t nodes_explored = 0;
    double route_time_ms = 0.0;
    double total_time_ms = 0.0;
    std::uint32_t landmarks = 0;  // landmarks the search was bounded by; 0: the straight-line bound
};

// The report lines, each ending in a newline, starting with the empty line.
[[nodiscard]] std::string render_fast_report(const FastReportInput& input, const RouteStats& stats);
// The elevation block shared by the reports (empty line, heading, four lines).
[[nodiscard]] std::string render_elevation_block(const RouteStats& stats);

[[nodiscard]] nlohmann::json fast_route_geojson(const FastReportInput& input, const RouteStats& stats);

// A FeatureCollection of one LineString feature.
[[nodiscard]] nlohmann::json route_feature_collection(nlohmann::json coordinates, nlohmann::json properties);

// ---- the database form (calculate) ------------------------------------------------------------

struct DatabaseRouteStats {
    RouteStats route;
    // Car profiles only: seconds of driving by the car-fast costs of the route's edges (also for
    // car-short, whose own costs are metres and would not be a duration).
    std::optional<double> estimated_time_s;
};

// Length by the graph's great-circle kilometres through the route's nodes; elevations from the
// loaded edge of each consecutive pair (the last loaded one when a pair repeats), the first
// position from any loaded edge leaving the first node.
[[nodiscard]] DatabaseRouteStats database_route_stats(const quorvel_routing::gravix::Graph& graph,
                                                      std::span<const std::int64_t> route,
                                                      std::span<const quorvel_routing::EdgeData> edges,
                                                      const quorvel_routing::RoutingProfile& profile);

struct DatabaseReportInput {
    std::string profile_name;
    std::string cost_unit;
    quorvel_routing::LatLon start;
    quorvel_routing::LatLon end;
    std::vector<std::int64_t> route_node_ids;
};

// The report lines, each ending in a newline, starting with the empty line.
[[nodiscard]] std::string render_database_report(const DatabaseReportInput& input, const DatabaseRouteStats& stats);

[[nodiscard]] nlohmann::json database_route_geojson(const DatabaseReportInput& input, const DatabaseRouteStats& stats);

}  // namespace route_calculator
