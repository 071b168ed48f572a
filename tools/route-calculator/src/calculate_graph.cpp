/*
 * Turns the loaded node and edge records into an in-memory gravix graph under a routing profile,
 * finds routable nodes near the start and end through a spatial grid, and tries candidate pairs
 * until one yields a route. The stages must see the same `nodes` span: candidates are positions in
 * it, and route_over_candidates turns them back into database ids. Routability is read from the
 * built graph's out-edges, so build_route_graph must run before find_candidates.
 */
#include "calculate_graph.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>

#include "commands.hpp"
#include "quorvel_routing/platform/log.hpp"
#include "quorvel_routing/platform/text.hpp"

namespace route_calculator {

namespace qr = quorvel_routing;
namespace gx = quorvel_routing::gravix;
using qr::text::f64;

namespace {

qr::LatLon coord_of(const qr::NodeRecord& n) { return {n.lat, n.lon}; }

}  // namespace

gx::Graph build_route_graph(std::span<const qr::NodeRecord> nodes, std::span<const qr::EdgeData> edges,
                            const qr::RoutingProfile& profile) {
    qr::log::info(kLogTarget, "Building gravix graph from {} nodes and {} edges...", nodes.size(), edges.size());
    gx::Graph graph;
    graph.index_of.reserve(nodes.size());
    std::size_t zero_nodes = 0, zero_edges = 0, skipped = 0;
    for (const qr::NodeRecord& n : nodes)
        if (!gx::add_node(graph, n.id, n.id, static_cast<float>(n.lat), static_cast<float>(n.lon))) ++zero_nodes;
    for (const qr::EdgeData& e : edges) {
        // Edges touching identifier 0 are dropped before their cost is computed.
        if (e.from_node == 0 || e.to_node == 0) {
            ++zero_edges;
            continue;
        }
        const float cost = profile.compute_cost(e);
        // A NaN or negative cost (a broken length) cannot be searched either.
        if (!(cost < qr::kImpassableCost) || cost < 0.0f) {
            ++skipped;
            continue;
        }
        gx::add_edge(graph, e.from_node, e.to_node, cost);
    }
    if (zero_nodes > 0 || zero_edges > 0)
        qr::log::warn(kLogTarget, "Skipped {} nodes and {} edges with the identifier 0", zero_nodes, zero_edges);
    qr::log::info(kLogTarget, "Graph built with {} nodes ({} edges skipped due to profile restrictions)",
                  graph.nodes.size(), skipped);
    return graph;
}

qr::Result<Candidates> find_candidates(std::span<const qr::NodeRecord> nodes, const gx::Graph& graph,
                                       qr::LatLon start, qr::LatLon end) {
    qr::log::info(kLogTarget, "Building spatial grid index...");
    // The grid covers every loaded node, not just routable ones, so routability is supplied
    // separately as a set.
    const qr::SpatialGrid grid = qr::SpatialGrid::build(nodes, kGridCellDeg, coord_of);
    absl::flat_hash_set<std::uint64_t> routable;
    // The set holds positions in `nodes`, not database ids, because the grid lookup works on
    // positions. A node with only incoming edges counts as not routable.
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (!gx::out_edges(graph, nodes[i].id).empty()) routable.insert(i);
    qr::log::info(kLogTarget, "Spatial grid built. {} of {} nodes are routable", routable.size(), nodes.size());

    Candidates found{grid.find_within(nodes, coord_of, routable, start.lat, start.lon, kCandidateRadiusM),
                     grid.find_within(nodes, coord_of, routable, end.lat, end.lon, kCandidateRadiusM)};
    qr::log::info(kLogTarget, "Found {} routable nodes near start, {} near end (within {:.0f}m)", found.start.size(),
                  found.end.size(), kCandidateRadiusM);
    if (found.start.empty())
        return qr::fail(fmt::format(
            "No routable nodes found within {:.0f}m of start point ({}, {}). Try increasing the search area.",
            kCandidateRadiusM, f64(start.lat), f64(start.lon)));
    if (found.end.empty())
        return qr::fail(fmt::format(
            "No routable nodes found within {:.0f}m of end point ({}, {}). Try increasing the search area.",
            kCandidateRadiusM, f64(end.lat), f64(end.lon)));
    return found;
}

std::optional<std::vector<std::int64_t>> route_over_candidates(std::span<const qr::NodeRecord> nodes,
                                                               const gx::Graph& graph, const Candidates& candidates) {
    // For example, 40 start and 3 end candidates give a limit of 3. The first start candidate uses
    // all three tries against the three end nodes, and the search then returns none without trying
    // any other start node.
    const std::size_t limit = std::min({candidates.start.size(), candidates.end.size(), kMaxCandidatePairs});
    qr::log::info(kLogTarget, "Trying to find route (testing up to {} node pairs)...", limit);
    // Only the first few tries are logged; the budget is shared, so with a long end list the
    // first start candidate takes all of it.
    std::size_t attempts = 0;
    for (const qr::PointDistance& s : candidates.start) {
        for (const qr::PointDistance& e : candidates.end) {
            // The budget is checked before each try, so exactly `limit` routes are attempted at
            // most.
            if (attempts >= limit) return std::nullopt;
            ++attempts;
            const std::int64_t from = nodes[s.index].id, to = nodes[e.index].id;
            if (attempts <= 5) qr::log::info(kLogTarget, "  Attempt {}: Node {} -> Node {}", attempts, from, to);
            auto route = gx::route_without_turnaround(graph, from, to, kRouteStepLimit);
            // A route that comes back successful but empty counts as a failure and the next pair
            // is tried.
            if (route && !route->empty()) {
                qr::log::info(kLogTarget,
                              "  Route found on attempt {}: start node {} ({:.1f}m away), end node {} ({:.1f}m away)",
                              attempts, from, s.distance_m, to, e.distance_m);
                return std::move(*route);
            }
            // From the sixth try on, failures are not logged.
            if (attempts > 5) continue;
            if (route) qr::log::info(kLogTarget, "    No route found (empty result)");
            else qr::log::info(kLogTarget, "    Route error: {}", gx::debug_text(route.error()));
        }
    }
    return std::nullopt;
}

}  // namespace route_calculator
