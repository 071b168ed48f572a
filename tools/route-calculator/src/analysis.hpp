#pragma once
// Connectivity analysis of the database road network for the analyse command: the undirected
// view of the routable edges, degree statistics, connected components, where the start and end
// points fall, and the report and results file of it all.

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel_routing/database.hpp"
#include "quorvel_routing/edge_data.hpp"
#include "quorvel_routing/platform/error.hpp"
#include "quorvel_routing/spatial.hpp"

namespace route_calculator::analysis {

using quorvel_routing::Result;

inline constexpr const char* kLogTarget = "route_calculator::analysis";

struct GraphStatistics {
    std::uint64_t total_nodes = 0;  // the node list
    std::uint64_t total_edges = 0;  // directed edge rows
    double avg_node_degree = 0.0;   // 2 * total_edges / total_nodes, 0 without nodes
    std::uint64_t isolated_nodes = 0;
    // Over the identifiers that occur in edges, listed as nodes or not.
    std::uint64_t dead_ends = 0;               // degree 1
    std::uint64_t highly_connected_nodes = 0;  // degree above 4
    std::map<std::uint64_t, std::uint64_t> degree_distribution;  // degree -> nodes; 0 = isolated
};

struct Component {
    std::uint64_t id = 0;  // discovery number, before sorting
    std::uint64_t size = 0;
    std::vector<std::int64_t> node_ids;  // breadth-first visiting order
};

struct CoordinateAnalysis {
    // Positions in the sorted component list (0 = largest), not Component::id.
    std::optional<std::uint64_t> start_component_id;
    std::optional<std::uint64_t> end_component_id;
    bool same_component = false;
    std::uint64_t start_node_count = 0;
    std::uint64_t end_node_count = 0;
};

// Field order is the results file's member order.
struct AnalysisResult {
    GraphStatistics graph_stats;
    std::vector<Component> components;  // largest first
    quorvel_routing::WayStatistics way_stats;
    quorvel_routing::OneWayStatistics oneway_stats;
    std::uint64_t intersection_count = 0;
    std::optional<CoordinateAnalysis> coordinate_analysis;
};

struct RoutePoints {
    quorvel_routing::LatLon start;
    quorvel_routing::LatLon end;
};

// Node identifier -> neighbours, both directions of every edge row; duplicates stay.
using AnalysisGraph = absl::flat_hash_map<std::int64_t, std::vector<std::int64_t>>;

// Loads the area (the whole database without a box), analyses it and, with points, locates them.
// Fails on an area without nodes or without edges, and on any failing query.
Result<AnalysisResult> analyze_graph(quorvel_routing::DatabaseClient& client,
                                     const std::optional<quorvel_routing::BoundingBox>& box,
                                     const std::optional<RoutePoints>& points);

[[nodiscard]] AnalysisGraph build_analysis_graph(std::span<const quorvel_routing::NodeRecord> nodes,
                                                 std::span<const quorvel_routing::EdgeData> edges);

[[nodiscard]] GraphStatistics calculate_graph_statistics(std::span<const quorvel_routing::NodeRecord> nodes,
                                                         std::span<const quorvel_routing::EdgeData> edges);

// Breadth-first from each unvisited listed node in list order; sorted by size, largest first,
// equal sizes in discovery order.
[[nodiscard]] std::vector<Component> find_connected_components(const AnalysisGraph& graph,
                                                               std::span<const quorvel_routing::NodeRecord> nodes);

// Looks up the routable nodes within 30 m of each point and locates them in the components.
Result<CoordinateAnalysis> analyze_coordinates(quorvel_routing::DatabaseClient& client,
                                               const std::optional<quorvel_routing::BoundingBox>& box,
                                               const quorvel_routing::LatLon& start,
                                               const quorvel_routing::LatLon& end,
                                               const std::vector<Component>& components);

// The component part of analyze_coordinates, for nodes already found near the two points.
[[nodiscard]] CoordinateAnalysis locate_points(std::span<const std::int64_t> start_nodes,
                                               std::span<const std::int64_t> end_nodes,
                                               const std::vector<Component>& components);

// Decimal with a comma before every group of three digits: 1234567 -> "1,234,567".
[[nodiscard]] std::string format_number(std::uint64_t n);

// The report text, every line ending in a line break.
[[nodiscard]] std::string format_results(const AnalysisResult& result);
// Prints the report to standard output.
void display_results(const AnalysisResult& result);

// The results file's text: members in field order, two-blank indent, no final line break.
Result<std::string> results_json_text(const AnalysisResult& result);
// Writes the results file whole, creating or truncating it.
Result<void> save_results_to_file(const AnalysisResult& result, const std::string& path);

}  // namespace route_calculator::analysis
