// Where along the spine to stop: forward placement, redundant stops dropped, planned need.
#include <fmt/format.h>

#include <algorithm>

#include "ev_routing_fast_internal.hpp"
#include "quorvel_routing/platform/log.hpp"

namespace quorvel_routing {

using ev_fast::kTarget;

namespace {

// The stop's position is an index on the spine. need_kwh is left at zero until fill_planned_needs
// sets it, and snap holds the graph node the station attaches to.
struct PlannedStop {
    const ChargingStation* station;
    std::size_t position;  // on the spine
    double need_kwh = 0.0;
    NearestNode snap;
};

// The simulation of a prefix of the path: the same numbers as simulating the prefix again.
BatterySim truncated(BatterySim sim, std::size_t node_count) {
    // Callers pass at least one node. first_below_reserve and feasible are kept: the window ends
    // at the crossing, so the crossing index is the window's last position.
    sim.levels_kwh.resize(node_count);
    sim.edge_energy_wh.resize(node_count - 1);
    sim.edge_length_m.resize(node_count - 1);
    // The totals covered the whole remaining path, so they are rebuilt from the kept edges only.
    sim.total_energy_wh = 0.0;
    sim.total_distance_m = 0.0;
    for (std::size_t e = 0; e + 1 < node_count; ++e) {
        sim.total_energy_wh += sim.edge_energy_wh[e];
        sim.total_distance_m += sim.edge_length_m[e];
    }
    return sim;
}

// Walks the spine: at each crossing of the reserve, a station reachable before it; the vehicle
// leaves each stop at the charge target and goes on from the spine position nearest to it.
Result<std::vector<PlannedStop>> place_all_charge_stops(const ev_fast::PlanContext& ctx,
                                                        std::span<const std::uint32_t> spine,
                                                        std::span<const std::int64_t> exclusion,
                                                        double departure_kwh) {
    std::vector<PlannedStop> planned;
    const std::size_t n = spine.size();
    std::size_t start = 0;
    double charge = departure_kwh;
    // Each round simulates the rest of the spine from start with the current charge. It stops when
    // the rest is feasible, when no station is found, or when the stop limit is reached.
    while (true) {
        const std::span<const std::uint32_t> rest = spine.subspan(start);
        const BatterySim sim = QR_TRY(simulate_battery(ctx.graph, rest, ctx.ev, charge, ctx.params.min_charge_kwh));
        if (sim.feasible) break;
        // k counts from start, so start + k is the crossing on the spine. The window spans the
        // spine up to and including the crossing, and only that stretch is searched for a station.
        const std::size_t k = *sim.first_below_reserve;
        const std::size_t last = std::min(n - 1, start + k);
        const std::span<const std::uint32_t> window = spine.subspan(start, last - start + 1);
        const BatterySim window_sim = truncated(sim, window.size());

        // Stations already planned are excluded too, so the same station is never chosen twice.
        std::vector<std::int64_t> excluded(exclusion.begin(), exclusion.end());
        for (const PlannedStop& s : planned) excluded.push_back(s.station->id);
        std::optional<ChargePoint> point =
            QR_TRY(find_best_charge_point(ctx.graph, window, window_sim, ctx.params, ctx.ev, ctx.profile,
                                          ctx.stations, excluded, ctx.max_steps));
        if (!point) {
            log::warn(kTarget, "No reachable station found near path[{}..{}]; aborting", start, start + k);
            break;
        }
        // The charge point's position is within the window, so start is added to get a spine
        // position.
        const std::size_t p = start + point->position;
        log::info(kTarget, "  Place stop #{}: {} (#{}) near path[{}], snap {:.0f}m", planned.size() + 1,
                  station_display_name(*point->station, "?"), point->station->id, p, point->snap.distance_m);
        planned.push_back(PlannedStop{point->station, p, 0.0, point->snap});
        // The search for the nearest position begins at p, so start never moves back. Example: a
        // stop at p = 120 whose snap node lies closest to spine position 124 makes the next round
        // simulate from 124 with the charge target.
        start = ev_fast::nearest_position(ctx.graph, spine, p, point->snap.node);
        charge = ctx.params.charge_target_kwh;
        // The limit is checked only after a stop has been placed.
        if (planned.size() >= ctx.params.max_charge_stops) {
            log::warn(kTarget, "Reached max charge stops ({}) during planning", ctx.params.max_charge_stops);
            break;
        }
    }
    return planned;
}

// Whether the vehicle, leaving stop i at the charge target, reaches the stop after next (or the
// destination) above the reserve; the stop in between is then not needed.
Result<bool> next_stop_is_redundant(const ev_fast::PlanContext& ctx, const std::vector<PlannedStop>& stops,
                                    std::size_t i, std::uint32_t destination) {
    // Tries the stretch from stop i's snap node to stop i + 2's snap node, or to the destination
    // when i + 1 is the last stop.
    const std::uint32_t to = i + 2 < stops.size() ? stops[i + 2].snap.node : destination;
    RouteOutcome route = find_route(ctx.graph, stops[i].snap.node, to, ctx.profile, ctx.max_steps);
    // When no route is found the stop is treated as needed and kept.
    if (!route) return false;
    const BatterySim sim = QR_TRY(simulate_battery(ctx.graph, route->path, ctx.ev, ctx.params.charge_target_kwh,
                                                   ctx.params.min_charge_kwh));
    return sim.feasible;
}

// Whole passes until one removes nothing; the first stop always stays.
Result<void> squash_redundant_planned_charge_stops(const ev_fast::PlanContext& ctx, std::vector<PlannedStop>& stops,
                                                   std::uint32_t destination) {
    // With fewer than two stops there is no stop after the first to drop.
    if (stops.size() < 2) return {};
    bool removed = true;
    while (removed) {
        removed = false;
        std::size_t i = 0;
        // After an erase, i stays put so the stop that has moved into i + 1 is tested next. The
        // outer loop repeats full passes until one removes nothing, and each test runs a route
        // search.
        while (i + 1 < stops.size()) {
            if (!QR_TRY(next_stop_is_redundant(ctx, stops, i, destination))) {
                ++i;
                continue;
            }
            const ChargingStation& dropped = *stops[i + 1].station;
            log::info(kTarget,
                      "EV placement: drop redundant intermediate stop #{} ({}) \u2014 still feasible to next at "
                      "{:.1f} kWh departure",
                      dropped.id, station_display_name(dropped, "?"), ctx.params.charge_target_kwh);
            stops.erase(stops.begin() + static_cast<std::ptrdiff_t>(i + 1));
            removed = true;
        }
    }
    return {};
}

// Each stop's need: the spine energy from its position to the next stop's (or the spine's end).
Result<void> fill_planned_needs(const ev_fast::PlanContext& ctx, std::span<const std::uint32_t> spine,
                                std::vector<PlannedStop>& stops) {
    for (std::size_t k = 0; k < stops.size(); ++k) {
        // The need runs from the stop's own position to the next surviving stop's position, or to
        // the last spine index for the final stop.
        const std::size_t end = k + 1 < stops.size() ? stops[k + 1].position : spine.size() - 1;
        // path_energy_wh returns Wh, so the result is divided by 1000 for kWh.
        stops[k].need_kwh = QR_TRY(ev_fast::path_energy_wh(ctx.graph, ctx.ev, spine, stops[k].position, end)) / 1000.0;
    }
    return {};
}

}  // namespace

// Places stops along the spine, drops the redundant ones, and only then fills the needs, so each
// need reaches the next stop that survived. Returns one waypoint per stop with its station, need
// and snap node, followed by a destination waypoint with no station and zero need. An empty spine
// yields only the destination waypoint.
Result<std::vector<Waypoint>> build_charge_plan(const MappedGraph& graph, std::span<const std::uint32_t> spine,
                                                const EvPlanParams& params, const EvProfile& ev,
                                                const RoutingProfile& profile,
                                                std::span<const ChargingStation> stations, std::uint32_t destination,
                                                std::uint64_t max_steps, std::span<const std::int64_t> exclusion,
                                                double departure_kwh) {
    const ev_fast::PlanContext ctx{graph, profile, ev, params, stations, max_steps};
    std::vector<PlannedStop> stops;
    if (!spine.empty()) {
        stops = QR_TRY(place_all_charge_stops(ctx, spine, exclusion, departure_kwh));
        QR_TRY(squash_redundant_planned_charge_stops(ctx, stops, destination));
        QR_TRY(fill_planned_needs(ctx, spine, stops));
    }
    std::vector<Waypoint> plan;
    for (const PlannedStop& s : stops) plan.push_back(Waypoint{*s.station, s.need_kwh, s.snap.node});
    // This warning is also logged when the spine is empty.
    if (stops.empty()) log::warn(kTarget, "No reachable station found during forward placement");
    plan.push_back(Waypoint{std::nullopt, 0.0, destination});
    return plan;
}

}  // namespace quorvel_routing
