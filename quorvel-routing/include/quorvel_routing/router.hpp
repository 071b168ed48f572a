#pragma once
// Least-cost route search on the mapped graph file, in one of three forms chosen by the
// restrictions the graph carries:
//   restriction pairs            -> unidirectional A* over (node, incoming edge)
//   OSM triples only             -> unidirectional A* over (previous node's OSM id, node)
//   no restrictions              -> bidirectional A* over nodes
// All forms share the profile's edge cost, the straight-line heuristic, the admission of edges by
// access class around private islands at both ends, and the step budget.
//
// A restricted state is named by its incoming edge (a node has one slot for "no incoming edge"),
// so every form keeps its labels in flat arrays indexed by edge or node, in a workspace that a
// thread's searches share: memory that is zero means unreached, fresh arrays are lazily zeroed
// pages, and each search tags what it writes so that nothing is reset between searches.

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel_routing/graph.hpp"
#include "quorvel_routing/platform/error.hpp"
#include "quorvel_routing/profile.hpp"

namespace quorvel_routing {

struct RouteSearchResult {
    std::vector<std::uint32_t> path;  // node indices, start first, end last
    double cost = 0.0;                // in the profile's cost unit
    std::uint64_t nodes_explored = 0; // queue pops, stale ones included
};

struct RouteFindError {
    enum class Kind : std::uint8_t {
        NoRoute,
        StepLimit,
        // The graph file turned out to be corrupt while it was searched (an edge or adjacency
        // record pointing outside the file's counts), or a node index passed in is out of range.
        GraphError,
    };
    Kind kind = Kind::NoRoute;
    std::uint64_t step_budget = 0;  // StepLimit
    Error error;                    // GraphError

    [[nodiscard]] static RouteFindError no_route() { return {Kind::NoRoute, 0, {}}; }
    [[nodiscard]] static RouteFindError step_limit(std::uint64_t budget) { return {Kind::StepLimit, budget, {}}; }
    [[nodiscard]] static RouteFindError graph_error(Error e) { return {Kind::GraphError, 0, std::move(e)}; }

    // The text printed for the user.
    [[nodiscard]] std::string display() const;
    bool operator==(const RouteFindError& o) const {
        return kind == o.kind && step_budget == o.step_budget && error.message == o.error.message;
    }
};

using RouteOutcome = std::expected<RouteSearchResult, RouteFindError>;

// Working memory of route searches. Searches on one thread share one by default (its arrays fit
// the largest graph searched and live as long as the thread); a caller may keep its own and pass
// it in. A workspace serves one search at a time.
class SearchWorkspace {
public:
    SearchWorkspace();
    ~SearchWorkspace();
    SearchWorkspace(SearchWorkspace&&) noexcept;
    SearchWorkspace& operator=(SearchWorkspace&&) noexcept;
    SearchWorkspace(const SearchWorkspace&) = delete;
    SearchWorkspace& operator=(const SearchWorkspace&) = delete;

    struct Impl;
    [[nodiscard]] Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Same as find_route_with_approach without an approach node.
[[nodiscard]] RouteOutcome find_route(const MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                      const RoutingProfile& profile, std::uint64_t max_steps);

// `approach_osm_id`: the OSM identifier of the node the vehicle arrives at the start from. The
// restricted forms apply turn restrictions (and, with restriction pairs, turn penalties) to the
// first move out of the start as well; the bidirectional form ignores it.
[[nodiscard]] RouteOutcome find_route_with_approach(const MappedGraph& graph, std::uint32_t start,
                                                    std::uint32_t end, const RoutingProfile& profile,
                                                    std::uint64_t max_steps,
                                                    std::optional<std::int64_t> approach_osm_id);
// The same in the caller's workspace instead of the thread's.
[[nodiscard]] RouteOutcome find_route_with_approach(const MappedGraph& graph, std::uint32_t start,
                                                    std::uint32_t end, const RoutingProfile& profile,
                                                    std::uint64_t max_steps,
                                                    std::optional<std::int64_t> approach_osm_id,
                                                    SearchWorkspace& workspace);

class Landmarks;

// find_route_with_approach with landmark lower bounds in place of the straight-line heuristic,
// when `landmarks` hold for the profile (Landmarks::metric_for: car-fast and car-short);
// otherwise, or with no landmarks, exactly find_route_with_approach. Same costs and routes (paths
// may differ only between routes of equal cost); usually far fewer pops. The bidirectional form
// then gives both halves one potential (half the bound toward the end minus half the bound from
// the start, negated backward) and stops as soon as their two smallest keys reach the best
// meeting, besides its own rule.
[[nodiscard]] RouteOutcome find_route_with_landmarks(const MappedGraph& graph, std::uint32_t start,
                                                     std::uint32_t end, const RoutingProfile& profile,
                                                     std::uint64_t max_steps,
                                                     std::optional<std::int64_t> approach_osm_id,
                                                     const Landmarks* landmarks);
[[nodiscard]] RouteOutcome find_route_with_landmarks(const MappedGraph& graph, std::uint32_t start,
                                                     std::uint32_t end, const RoutingProfile& profile,
                                                     std::uint64_t max_steps,
                                                     std::optional<std::int64_t> approach_osm_id,
                                                     const Landmarks* landmarks, SearchWorkspace& workspace);

enum class SearchForm : std::uint8_t { Bidirectional, PairRestricted, TripleRestricted };
// The form find_route uses on this graph.
[[nodiscard]] SearchForm search_form_for(const MappedGraph& graph);

// ---- endpoints: private islands and access classes --------------------------------------------

using PrivateIsland = absl::flat_hash_set<std::uint32_t>;
inline constexpr std::size_t kPrivateIslandCap = 10000;

// The node and every node reachable from it over out-edges of access class 1 to 4, at most
// kPrivateIslandCap nodes. Fails only on a corrupt adjacency record.
[[nodiscard]] Result<PrivateIsland> private_island_from(const MappedGraph& graph, std::uint32_t node);

// True when the edge's source or target lies in either island.
[[nodiscard]] bool edge_is_terminus(const PrivateIsland& start_island, const PrivateIsland& end_island,
                                    std::uint32_t source, std::uint32_t target);

// Penalty added to an edge of cost c by its access class, or none when the edge may not be used:
// 0 -> 0; 1..3 -> 0 at a terminus, else 9c; 4 -> 0 at a terminus, else not used; 5..7 -> not used.
[[nodiscard]] std::optional<double> access_penalty(std::uint8_t access_class, float cost, bool terminus);

// Extra cost of turning from the edge source(p) -> u onto u -> v in the pair-restricted search,
// from the initial bearings and the out-degree of u: 500 for a reversal (> 150 degrees) where u
// has at least 3 out-edges, plus ((left - 90) / 90)^2 x 500 for a left turn sharper than 90
// degrees where u has at least 2.
[[nodiscard]] double turn_penalty(double bearing_in_deg, double bearing_out_deg, std::uint32_t out_degree);

// Initial bearing from point 1 to point 2 in degrees, 0 <= b < 360.
[[nodiscard]] double initial_bearing_deg(double lat1, double lon1, double lat2, double lon2);

// ---- for the benchmark -------------------------------------------------------------------------

namespace detail {
// What the route searches of this thread cost, for benchmarks of callers that make many of them
// (the EV planner). Every find_route_with_approach call adds one search, its time and, when it
// finds a route or hits the step budget, its pops; a search that fails otherwise adds no pops.
// Never reset here: the caller zeroes the record before what it measures.
struct SearchCounters {
    std::uint64_t searches = 0;
    std::uint64_t pops = 0;
    double search_ms = 0.0;
};
[[nodiscard]] SearchCounters& search_counters();
}  // namespace detail

}  // namespace quorvel_routing
