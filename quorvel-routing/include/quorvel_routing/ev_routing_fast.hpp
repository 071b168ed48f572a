#pragma once
// Electric-vehicle planning on the graph file: the battery along a path, where to stop and how
// much to charge, and the leg-by-leg planner that keeps every leg above the reserve or says why
// it could not.
//
// The planner first routes the whole trip (the spine), places charging stops where the battery
// would cross the reserve, then drives the plan leg by leg from the charge actually on board,
// repairing a leg that falls short by charging more at the previous stop or by replacing the
// planned stop and replanning the rest of the spine. Problems are logged as warnings; only a
// spine that cannot be routed is an error.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quorvel_routing/charging.hpp"
#include "quorvel_routing/config.hpp"
#include "quorvel_routing/ev_routing.hpp"
#include "quorvel_routing/graph.hpp"
#include "quorvel_routing/platform/error.hpp"
#include "quorvel_routing/profile.hpp"
#include "quorvel_routing/router.hpp"

namespace quorvel_routing {

// ---- battery ------------------------------------------------------------------------------------

// The battery along one node path. Levels are not clamped: they may fall below the reserve and
// below zero; only the first crossing of the reserve is recorded.
struct BatterySim {
    std::optional<std::uint32_t> first_below_reserve;  // smallest position >= 1 strictly below
    std::vector<double> levels_kwh;                    // [0] = start, [p] = on arrival at node p
    std::vector<double> edge_energy_wh;                // [p - 1] = edge from node p - 1 to node p
    std::vector<double> edge_length_m;
    double total_energy_wh = 0.0;
    double total_distance_m = 0.0;
    bool feasible = true;
};

// Walks the path edge by edge (the first out-edge of u reaching v, see edge_between); a step
// without an edge is logged and counts 0 Wh and 0 m. The start itself is never tested against
// the reserve. Fails only on a corrupt edge record.
[[nodiscard]] Result<BatterySim> simulate_battery(const MappedGraph& graph, std::span<const std::uint32_t> path,
                                                  const EvProfile& ev, double start_kwh, double reserve_kwh);

// ---- planning parameters and plan ---------------------------------------------------------------

struct EvPlanParams {
    std::optional<double> max_charge_power_kw;  // caps station power in the charge time
    double battery_capacity_kwh = 0.0;
    double initial_charge_kwh = 0.0;
    double min_charge_kwh = 0.0;     // the reserve
    double charge_target_kwh = 0.0;  // what a planned stop is assumed to charge to
    std::uint32_t max_charge_stops = 20;
};

// Initial charge: the command line's, else the vehicle's, else the capacity. Reserve: the command
// line's, else the vehicle's, else 10 % of the capacity. Target: capacity x charge_target_pct.
[[nodiscard]] EvPlanParams ev_plan_params(const EvProfile& ev, const EvConfig& vehicle,
                                          std::optional<double> initial_charge_kwh,
                                          std::optional<double> min_charge_kwh);

// Refuses values that make a plan meaningless (a capacity that is not positive, a reserve at or
// above the capacity or below 0, an initial charge outside 0..capacity, a charge target at or
// below the reserve or above the capacity, a maximum charging power that is not positive, any
// non-finite value), naming the value.
[[nodiscard]] Result<void> validate_ev_plan_params(const EvPlanParams& params);

// One entry of the plan queue: a station to charge at, or the destination (no station).
struct Waypoint {
    std::optional<ChargingStation> station;
    double planned_need_kwh = 0.0;  // spine energy to the next stop; the fallback need estimate
    std::uint32_t node = kNoNode;   // the station's snapped node, or the destination
};

struct EvRouteFastResult {
    EvRouteResult summary;
    std::vector<std::vector<std::uint32_t>> leg_paths;  // parallel to summary.legs
};

using EvPlanOutcome = std::expected<EvRouteFastResult, RouteFindError>;

// Plans the trip start -> end. Every route search uses `profile` and `max_steps`, every battery
// figure `ev`. Fails only when the spine cannot be routed (the search's own error), or with a
// graph error when the file turns out to be corrupt.
[[nodiscard]] EvPlanOutcome plan_ev_route(const MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                          const RoutingProfile& profile, const EvProfile& ev,
                                          const EvPlanParams& params, std::span<const ChargingStation> stations,
                                          std::uint64_t max_steps);

// Where to stop along `spine`, leaving its first node with `departure_kwh` (the initial charge
// for the whole trip, the charge taken at a replacement stop for the rest of it): forward
// placement, redundant stops dropped, each stop's planned need; the stops as waypoints followed
// by the destination (always present).
[[nodiscard]] Result<std::vector<Waypoint>> build_charge_plan(const MappedGraph& graph,
                                                              std::span<const std::uint32_t> spine,
                                                              const EvPlanParams& params, const EvProfile& ev,
                                                              const RoutingProfile& profile,
                                                              std::span<const ChargingStation> stations,
                                                              std::uint32_t destination, std::uint64_t max_steps,
                                                              std::span<const std::int64_t> exclusion,
                                                              double departure_kwh);

// ---- charge points ------------------------------------------------------------------------------

// A station chosen along a path: the path position it is reached from, the station (an element
// of the list passed in) and the node it snapped to.
struct ChargePoint {
    std::uint32_t position = 0;
    const ChargingStation* station = nullptr;
    NearestNode snap;
};

// The station to reach before the battery crosses the reserve on `path` (whose simulation is
// `sim`): stepping back from the crossing, the best-ranked reachable station within 10 km,
// refined forward; else the first reachable one within 20 km. None when the path never crosses
// the reserve, crosses it at position 1, or no station qualifies.
[[nodiscard]] Result<std::optional<ChargePoint>> find_best_charge_point(
    const MappedGraph& graph, std::span<const std::uint32_t> path, const BatterySim& sim,
    const EvPlanParams& params, const EvProfile& ev, const RoutingProfile& profile,
    std::span<const ChargingStation> stations, std::span<const std::int64_t> exclusion, std::uint64_t max_steps);

// Whether any edge out of or into the node is something other than a motorway, a trunk road or
// their links (an edge without a class counts as other). Stations attach to such nodes first.
[[nodiscard]] bool node_has_non_mainline_access(const MappedGraph& graph, std::uint32_t node);

// The nearest routable node with non-mainline access within 5000 m of the station, else the
// nearest routable node within 5000 m; none when neither exists.
[[nodiscard]] Result<std::optional<NearestNode>> snap_station(const MappedGraph& graph,
                                                              const ChargingStation& station);

// Energy in kWh of the route from `node` (the first waypoint's) to the second waypoint of
// `queue`; none with fewer than two waypoints or when that route cannot be found.
[[nodiscard]] Result<std::optional<double>> routed_energy_kwh_to_plan_next(const MappedGraph& graph,
                                                                           const EvProfile& ev,
                                                                           const RoutingProfile& profile,
                                                                           std::uint64_t max_steps, std::uint32_t node,
                                                                           std::span<const Waypoint> queue);

// What to do at a planned station: charge to the need plus the reserve plus 1 kWh (at least the
// arrival), or skip a cosmetic charge.
struct ChargeDecision {
    double battery_after_kwh = 0.0;
    std::optional<std::string> station_name;  // present exactly when the vehicle charges
    std::int64_t station_id = 0;
    double energy_added_kwh = 0.0;
    double charge_time_min = 0.0;
    float charge_power_kw = 0.0f;
};

[[nodiscard]] ChargeDecision smart_charge_stop_for_charger_waypoint(double need_kwh, double arrival_kwh,
                                                                    const EvPlanParams& params,
                                                                    const ChargingStation& station);

// The power a charge time is computed with: the station's (50 kW when unknown, or when the
// table holds a power that is not positive), capped by the vehicle's maximum.
[[nodiscard]] double effective_charge_power_kw(const EvPlanParams& params, const ChargingStation& station);

}  // namespace quorvel_routing
