#pragma once
// The in-memory road graph of the database route command: nodes keyed by their 64-bit database
// identifier (held at dense indices), directed edges with f32 costs, and an A* search that never
// steps from a node straight back to the node it came from.
//
// Unrelated to the importer `gravix-import` despite the name: that tool writes the graph file
// and the database tables; this module only holds what the route command loaded from them.

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel_routing::gravix {

struct Node {
    std::int64_t id = 0;
    std::int64_t osm_id = 0;
    float lat = 0.0f;
    float lon = 0.0f;
};

struct Edge {
    std::uint32_t to = 0;  // dense index of the target node
    float cost = 0.0f;
};

struct Graph {
    absl::flat_hash_map<std::int64_t, std::uint32_t> index_of;
    std::vector<Node> nodes;               // by dense index
    std::vector<std::vector<Edge>> out;    // by dense index; at most one edge per target
};

// Stores or replaces the node. Refuses (returns false) the identifier 0.
bool add_node(Graph& graph, std::int64_t id, std::int64_t osm_id, float lat, float lon);

// Stores or replaces the directed edge. Refuses (returns false) an edge with an end node not in
// the graph, and a cost that is negative, infinite or NaN (the search needs finite costs >= 0).
bool add_edge(Graph& graph, std::int64_t from_id, std::int64_t to_id, float cost);

[[nodiscard]] const Node* find_node(const Graph& graph, std::int64_t id);

// The node's outgoing edges (empty for an unknown identifier).
[[nodiscard]] std::span<const Edge> out_edges(const Graph& graph, std::int64_t id);

// Great-circle kilometres on a sphere of diameter 12 742.0176 km, computed in 64-bit and
// narrowed. Not haversine_m: this router's heuristic and the database report's distance use
// this slightly different sphere and the f32 result, and must keep doing so to agree.
[[nodiscard]] float great_circle_km(float lat1, float lon1, float lat2, float lon2);

enum class SearchError : std::uint8_t { StepLimitExceeded };

// "StepLimitExceeded".
[[nodiscard]] std::string_view debug_text(SearchError error);

// The least-cost route from `from` to `to` by identifiers, `from` first; A* with the
// great-circle kilometres to `to` as the estimate (the costs of the profiles are at least that).
// Empty when no route exists or either node is unknown; [from] when from == to. Fails with
// StepLimitExceeded when `step_limit` states have been expanded without reaching `to`.
[[nodiscard]] std::expected<std::vector<std::int64_t>, SearchError> route_without_turnaround(
    const Graph& graph, std::int64_t from, std::int64_t to, std::uint64_t step_limit);

}  // namespace quorvel_routing::gravix
