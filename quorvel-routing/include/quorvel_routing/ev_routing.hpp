#pragma once
// The electric-vehicle result shared by both route commands (the graph-file planner and the
// database planner fill the same record), and the report both print from it.

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel_routing/charging.hpp"
#include "quorvel_routing/edge_data.hpp"
#include "quorvel_routing/spatial.hpp"

namespace quorvel_routing {

// One driven leg: from the departure (or the previous stop) to a charging stop or the destination.
struct RouteLeg {
    std::vector<std::int64_t> osm_node_ids;  // first to last
    // Present exactly when the vehicle charges at the end of the leg. The charging fields below
    // (station_id to charge_power_kw) mean something only then and are 0 otherwise.
    std::optional<std::string> station_name;
    std::int64_t station_id = 0;
    double energy_added_kwh = 0.0;
    double charge_time_min = 0.0;
    double battery_after_kwh = 0.0;  // when leaving the station
    float charge_power_kw = 0.0f;    // station power capped by the vehicle
    double distance_m = 0.0;
    double energy_wh = 0.0;
    double battery_start_kwh = 0.0;
    double battery_end_kwh = 0.0;  // on arrival, before any charging
};

struct EvRouteResult {
    std::vector<RouteLeg> legs;  // in driving order
    double total_distance_m = 0.0;
    double total_energy_wh = 0.0;
    double total_charge_time_min = 0.0;  // over the legs that charge
    std::uint32_t charge_stop_count = 0;  // legs with a station name
    double final_charge_kwh = 0.0;        // the last leg's arrival charge; 0 without legs
};

// The result of `legs` with its totals. Planners build the totals here, after their last change
// to a leg (a top-up may lengthen an earlier stop's charge).
[[nodiscard]] EvRouteResult summarize_legs(std::vector<RouteLeg> legs);

// The report of a result, one line per '\n', for the driver to print as it is (not a log event,
// so it shows whatever the log filter).
[[nodiscard]] std::string display_ev_route(const EvRouteResult& result);

// ---- charge stops on a route of database nodes (the calculate command) --------------------------

struct RoutingProfile;
struct EvPlanParams;

struct NodePairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
        return absl::HashOf(p.first, p.second);
    }
};
// (from node, to node) -> value of the directed edge.
using EdgePairTable = absl::flat_hash_map<std::pair<std::int64_t, std::int64_t>, float, NodePairHash>;

struct EdgeMaps {
    EdgePairTable cost;      // the profile's cost; for EV profiles Wh, taken as the edge's energy
    EdgePairTable length_m;  // distance_m
};

// Database node id -> position.
using NodeTable = absl::flat_hash_map<std::int64_t, LatLon>;

// The two tables over the edges the profile lets through; a later edge of a pair replaces an
// earlier one.
[[nodiscard]] EdgeMaps build_edge_maps(std::span<const EdgeData> edges, const RoutingProfile& profile);

// Splits the route (never rerouted) where the battery would fall below the reserve, at the
// station nearest to a route node shortly before that point; each stop charges to the target.
// Warnings instead of errors: no station in reach or the stop budget spent end the plan with
// one final leg. A split reached above the charge target charges nothing and leaves with the
// arrival charge.
[[nodiscard]] EvRouteResult plan_charge_stops(std::span<const std::int64_t> route, const EdgeMaps& maps,
                                              const NodeTable& nodes, std::span<const ChargingStation> stations,
                                              const EvPlanParams& params);

}  // namespace quorvel_routing
