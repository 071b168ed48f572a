/*
 * Totals a list of route legs into an EvRouteResult and renders that result as a text report.
 * summarize_legs adds up distance and energy over every leg, counts only legs that carry a station
 * as charge stops, and takes the arrival charge from the last leg. display_ev_route prints each
 * leg through append_leg and then the summary.
 */
#include "quorvel_routing/ev_routing.hpp"

#include <fmt/format.h>

#include <iterator>

namespace quorvel_routing {

// Legs are taken by value so they can be moved into the result once the totals are read; an empty
// list leaves every total, and final_charge_kwh, at its default.
EvRouteResult summarize_legs(std::vector<RouteLeg> legs) {
    EvRouteResult result;
    for (const auto& leg : legs) {
        result.total_distance_m += leg.distance_m;
        result.total_energy_wh += leg.energy_wh;
        // A leg without a station name has no charge, so its charge time is not added and it is
        // not counted as a stop.
        if (!leg.station_name) continue;
        result.total_charge_time_min += leg.charge_time_min;
        ++result.charge_stop_count;
    }
    if (!legs.empty()) result.final_charge_kwh = legs.back().battery_end_kwh;
    result.legs = std::move(legs);
    return result;
}

namespace {

void append_leg(std::string& out, std::size_t number, const RouteLeg& leg) {
    auto to = std::back_inserter(out);
    // Metres and watt-hours are divided by 1000 for km and kWh, e.g. 12345 m prints as 12.3 km.
    fmt::format_to(to, "\nLeg {}: {} nodes, {:.1f} km, {:.1f} kWh consumed\n", number, leg.osm_node_ids.size(),
                   leg.distance_m / 1000.0, leg.energy_wh / 1000.0);
    fmt::format_to(to, "  Battery: {:.1f} kWh -> {:.1f} kWh\n", leg.battery_start_kwh, leg.battery_end_kwh);
    if (leg.station_name)
        fmt::format_to(to, "  Charge at {}: +{:.1f} kWh ({:.0f} min at {:.0f} kW) -> {:.1f} kWh\n", *leg.station_name,
                       leg.energy_added_kwh, leg.charge_time_min, leg.charge_power_kw, leg.battery_after_kwh);
}

}  // namespace

std::string display_ev_route(const EvRouteResult& result) {
    std::string out = "\n=== EV Route Result ===\n";
    // Legs are numbered from 1 in the report.
    for (std::size_t i = 0; i < result.legs.size(); ++i) append_leg(out, i + 1, result.legs[i]);
    auto to = std::back_inserter(out);
    fmt::format_to(to, "\n--- Summary ---\n");
    fmt::format_to(to, "Total distance: {:.1f} km\n", result.total_distance_m / 1000.0);
    fmt::format_to(to, "Total energy: {:.1f} kWh\n", result.total_energy_wh / 1000.0);
    fmt::format_to(to, "Charge stops: {}\n", result.charge_stop_count);
    // The charging time line is printed only when at least one stop was counted.
    if (result.charge_stop_count > 0)
        fmt::format_to(to, "Total charging time: {:.0f} min\n", result.total_charge_time_min);
    fmt::format_to(to, "Arriving with: {:.1f} kWh\n", result.final_charge_kwh);
    return out;
}

}  // namespace quorvel_routing
