#pragma once
// The route search stages of `calculate`: the in-memory graph from the loaded box, the
// candidate nodes near both points, and the tries over candidate pairs.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorvel_routing/database.hpp"
#include "quorvel_routing/gravix.hpp"
#include "quorvel_routing/platform/error.hpp"
#include "quorvel_routing/profile.hpp"
#include "quorvel_routing/spatial.hpp"

namespace route_calculator {

inline constexpr double kCandidateRadiusM = 500.0;
inline constexpr double kGridCellDeg = 0.001;
inline constexpr std::size_t kMaxCandidatePairs = 100;
inline constexpr std::uint64_t kRouteStepLimit = 10'000'000;

// Every loaded node, and every loaded edge the profile lets through, keyed by database id.
// Records with the identifier 0 (refused by the graph) are left out and counted in the log.
[[nodiscard]] quorvel_routing::gravix::Graph build_route_graph(std::span<const quorvel_routing::NodeRecord> nodes,
                                                               std::span<const quorvel_routing::EdgeData> edges,
                                                               const quorvel_routing::RoutingProfile& profile);

// Loaded nodes (by position in `nodes`) within 500 m of each point, nearest first, among the
// nodes with an outgoing edge in the graph.
struct Candidates {
    std::vector<quorvel_routing::PointDistance> start;
    std::vector<quorvel_routing::PointDistance> end;
};
[[nodiscard]] quorvel_routing::Result<Candidates> find_candidates(std::span<const quorvel_routing::NodeRecord> nodes,
                                                                  const quorvel_routing::gravix::Graph& graph,
                                                                  quorvel_routing::LatLon start,
                                                                  quorvel_routing::LatLon end);

// The first route found over the candidate pairs (start candidates outer, end candidates inner,
// one shared budget of min(#start, #end, 100) tries); none when every try fails.
[[nodiscard]] std::optional<std::vector<std::int64_t>> route_over_candidates(
    std::span<const quorvel_routing::NodeRecord> nodes, const quorvel_routing::gravix::Graph& graph,
    const Candidates& candidates);

}  // namespace route_calculator
