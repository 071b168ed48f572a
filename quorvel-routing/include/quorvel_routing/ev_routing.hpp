#pragma once
// The electric-vehicle result shared by both route commands (the graph-file planner and the
// database planner fill the same record), and the report both print from it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace quorvel_routing
