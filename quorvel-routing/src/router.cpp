/*
 * Finds a route between two node indices of a memory-mapped graph. Every public overload funnels
 * into the landmark overload with the full argument list. That overload decides whether landmark
 * bounds apply, visits the profile variant and calls search_with. search_with validates the
 * endpoints and builds their private islands, then restarts the workspace with begin. It then
 * hands a Search to the pair-restricted, triple-restricted or bidirectional search, chosen from
 * the graph's restriction data. Workspaces and search counters are thread-local, so each thread
 * reuses its own arrays and keeps its own statistics.
 */
#include "quorvel_routing/router.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "quorvel_routing/platform/stopwatch.hpp"
#include "router_internal.hpp"

namespace quorvel_routing {

using namespace router_detail;

// ---- workspace ---------------------------------------------------------------------------------

SearchWorkspace::SearchWorkspace() : impl_(std::make_unique<Impl>()) {}
SearchWorkspace::~SearchWorkspace() = default;
SearchWorkspace::SearchWorkspace(SearchWorkspace&&) noexcept = default;
SearchWorkspace& SearchWorkspace::operator=(SearchWorkspace&&) noexcept = default;

// Labels are never cleared between searches; each search gets a fresh even mark instead, and
// labels stamped with an older mark read as unreached. For example, with mark 0 the first search
// runs with mark 2 and settles nodes with 3; the next runs with 4, so every 3 is stale.
void SearchWorkspace::Impl::begin(const MappedGraph& graph) {
    if (graph.node_count() != nodes || graph.edge_count() != edges) {
        *this = Impl{};
        nodes = graph.node_count();
        edges = graph.edge_count();
    }
    // Marks are even and grow by two (a settled node label carries mark + 1); before they wrap,
    // every array goes back to zero.
    if (mark >= std::numeric_limits<std::uint32_t>::max() - 3) {
        for (auto* a : {&forward, &backward}) a->zero();
        edge_memo.zero();
        node_memo.zero();
        mark = 0;
    }
    mark += 2;
    error = Error{};
}

// Memos are allocated only on first need for the current graph shape. The edge memo gets one slot
// more than the edge count.
void SearchWorkspace::Impl::need_memos(bool wide) {
    if (edge_memo.size() == 0) {
        edge_memo = ZeroedArray<EdgeMemo>(std::size_t(edges) + 1, wide);
        node_memo = ZeroedArray<NodeMemo>(nodes, wide);
    }
}

// Both directions' label arrays are allocated together, so checking only the forward one is
// enough.
void SearchWorkspace::Impl::need_node_labels(bool wide) {
    if (forward.size() == 0) {
        forward = ZeroedArray<NodeLabel>(nodes, wide);
        backward = ZeroedArray<NodeLabel>(nodes, wide);
    }
}

// ---- shared steps ------------------------------------------------------------------------------

Result<Endpoints> router_detail::endpoints(const MappedGraph& g, std::uint32_t start, std::uint32_t end) {
    // The range check runs before any graph read, so private_island_from never sees an
    // out-of-range index. The message names start when both are out of range.
    if (start >= g.node_count() || end >= g.node_count())
        return fail(fmt::format("Node index {} is outside the graph ({} nodes)", start >= g.node_count() ? start : end,
                                g.node_count()));
    Endpoints ep;
    // Graph read errors propagate here; search_with then reports them as a GraphError outcome.
    ep.start_island = QR_TRY(private_island_from(g, start));
    ep.end_island = QR_TRY(private_island_from(g, end));
    return ep;
}

namespace {

// Landmarks that hold for the request, with the metric they hold in.
struct Bounds {
    const Landmarks* landmarks = nullptr;
    LandmarkMetric metric = LandmarkMetric::Time;
};

// The profile is a concrete alternative of RoutingProfile's variant. begin runs only after the
// endpoints validate, so a rejected request leaves the workspace mark unchanged.
template <class Profile>
RouteOutcome search_with(const MappedGraph& g, std::uint32_t start, std::uint32_t end, const Profile& profile,
                         std::uint64_t max_steps, const std::optional<std::int64_t>& approach,
                         SearchWorkspace::Impl& ws, const Bounds& bounds) {
    auto ep = endpoints(g, start, end);
    if (!ep) return std::unexpected(RouteFindError::graph_error(std::move(ep).error()));
    ws.begin(g);
    const NodeCoord goal = g.node_coord(end);
    // Both potentials exist only when bounds carry landmarks. toward_end bounds the cost to the
    // end node, and from_start the cost from the start node.
    std::optional<LandmarkPotential> toward_end, from_start;
    if (bounds.landmarks != nullptr) {
        toward_end = LandmarkPotential{bounds.landmarks, bounds.metric, end, true};
        from_start = LandmarkPotential{bounds.landmarks, bounds.metric, start, false};
    }
    Search<Profile> s{g,          ws,         std::move(*ep), EdgeCostOf<Profile>(profile),
                      Heuristic(profile), DistanceFrom(goal.lat, goal.lon), start, end, max_steps,
                      false,      toward_end, from_start};
    // The approach way id reaches only the restricted searches; the bidirectional search does not
    // take it.
    switch (search_form_for(g)) {
        case SearchForm::PairRestricted: return pair_restricted(s, approach);
        case SearchForm::TripleRestricted: return triple_restricted(s, approach);
        case SearchForm::Bidirectional: break;
    }
    return bidirectional(s);
}

// Each thread owns one workspace, so the overloads without a workspace argument reuse allocations
// and never share labels across threads.
SearchWorkspace& thread_workspace() {
    thread_local SearchWorkspace workspace;
    return workspace;
}

}  // namespace

// ---- public ------------------------------------------------------------------------------------

std::string RouteFindError::display() const {
    switch (kind) {
        case Kind::NoRoute:
            return "No drivable route found between these points on the loaded map (disconnected network or "
                   "impassable roads).";
        case Kind::StepLimit:
            return fmt::format(
                "Route search hit the step budget ({}). The trip may be too long for this limit\u2014try increasing "
                "MaxSteps or splitting into shorter legs.",
                step_budget);
        case Kind::GraphError: return fmt::format("Route search failed on a corrupt graph file: {}", error.message);
    }
    // Reached only for a kind value outside the enumerators.
    return {};
}

// A graph carrying both kinds of restriction data is searched in pair-restricted form.
SearchForm search_form_for(const MappedGraph& graph) {
    if (!graph.restriction_pairs().empty()) return SearchForm::PairRestricted;
    if (!graph.osm_triples().empty()) return SearchForm::TripleRestricted;
    return SearchForm::Bidirectional;
}

RouteOutcome find_route(const MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                        const RoutingProfile& profile, std::uint64_t max_steps) {
    return find_route_with_approach(graph, start, end, profile, max_steps, std::nullopt);
}

RouteOutcome find_route_with_approach(const MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                      const RoutingProfile& profile, std::uint64_t max_steps,
                                      std::optional<std::int64_t> approach_osm_id) {
    return find_route_with_approach(graph, start, end, profile, max_steps, approach_osm_id, thread_workspace());
}

RouteOutcome find_route_with_approach(const MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                      const RoutingProfile& profile, std::uint64_t max_steps,
                                      std::optional<std::int64_t> approach_osm_id, SearchWorkspace& workspace) {
    return find_route_with_landmarks(graph, start, end, profile, max_steps, approach_osm_id, nullptr, workspace);
}

RouteOutcome find_route_with_landmarks(const MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                       const RoutingProfile& profile, std::uint64_t max_steps,
                                       std::optional<std::int64_t> approach_osm_id, const Landmarks* landmarks) {
    return find_route_with_landmarks(graph, start, end, profile, max_steps, approach_osm_id, landmarks,
                                     thread_workspace());
}

RouteOutcome find_route_with_landmarks(const MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                       const RoutingProfile& profile, std::uint64_t max_steps,
                                       std::optional<std::int64_t> approach_osm_id, const Landmarks* landmarks,
                                       SearchWorkspace& workspace) {
    const platform::Stopwatch started;
    Bounds bounds;
    // Landmarks are used only when both endpoints are in range and the landmarks have a metric for
    // this profile. Otherwise bounds stays empty and the search uses the profile's heuristic; an
    // out-of-range node is still reported by endpoints.
    if (landmarks != nullptr && start < graph.node_count() && end < graph.node_count()) {
        if (auto metric = landmarks->metric_for(profile)) bounds = Bounds{landmarks, *metric};
    }
    RouteOutcome outcome = std::visit(
        [&](const auto& p) {
            return search_with(graph, start, end, p, max_steps, approach_osm_id, workspace.impl(), bounds);
        },
        profile.kind);
    // Every call counts as a search and adds its elapsed time. Pops grow by the nodes explored on
    // success and by the full step budget on a step-limit failure; nothing is added for no-route
    // or graph errors.
    detail::SearchCounters& counters = detail::search_counters();
    counters.searches += 1;
    if (outcome) counters.pops += outcome->nodes_explored;
    else if (outcome.error().kind == RouteFindError::Kind::StepLimit) counters.pops += outcome.error().step_budget;
    counters.search_ms += started.elapsed_ms();
    return outcome;
}

detail::SearchCounters& detail::search_counters() {
    thread_local SearchCounters counters;
    return counters;
}

// Depth-first walk over out-edges whose access class is 1 to 4, starting at node, which is always
// in the island. The island holds at most kPrivateIslandCap nodes: the walk returns as soon as an
// insert reaches the cap, even with nodes still stacked.
Result<PrivateIsland> private_island_from(const MappedGraph& graph, std::uint32_t node) {
    PrivateIsland island;
    island.insert(node);
    std::vector<std::uint32_t> stack{node};
    while (!stack.empty()) {
        // Covers a cap already met by the start node alone, before any edge is read.
        if (island.size() >= kPrivateIslandCap) break;
        const std::uint32_t u = stack.back();
        stack.pop_back();
        const EdgeRange range = QR_TRY(graph.out_edges(u));
        for (std::uint32_t e : range) {
            const EdgeFields edge = QR_TRY(graph.edge_fields(e));
            if (edge.access_class < 1 || edge.access_class > 4) continue;
            // Only newly inserted targets are stacked, so each node is expanded at most once and
            // cycles end the walk.
            if (island.insert(edge.target).second) {
                stack.push_back(edge.target);
                if (island.size() >= kPrivateIslandCap) return island;
            }
        }
    }
    return island;
}

// An edge touches a terminus when either endpoint lies in either island; the two islands are
// checked symmetrically.
bool edge_is_terminus(const PrivateIsland& start_island, const PrivateIsland& end_island, std::uint32_t source,
                      std::uint32_t target) {
    return start_island.contains(source) || start_island.contains(target) || end_island.contains(source) ||
           end_island.contains(target);
}

std::optional<double> access_penalty(std::uint8_t access_class, float cost, bool terminus) {
    return access_penalty_of(access_class, cost, terminus);
}

// Only the latitudes are converted to radians here; the longitudes go to bearing_from_trig in
// degrees.
double initial_bearing_deg(double lat1, double lon1, double lat2, double lon2) {
    const double phi1 = lat1 * kDegToRad;
    const double phi2 = lat2 * kDegToRad;
    return bearing_from_trig(std::sin(phi1), std::cos(phi1), lon1, std::sin(phi2), std::cos(phi2), lon2);
}

// Public wrapper over the internal turn_penalty_of, with the arguments passed through unchanged.
double turn_penalty(double bearing_in_deg, double bearing_out_deg, std::uint32_t out_degree) {
    return turn_penalty_of(bearing_in_deg, bearing_out_deg, out_degree);
}

}  // namespace quorvel_routing
