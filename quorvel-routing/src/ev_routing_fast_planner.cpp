// The EV planner: the spine and its plan, then the plan driven leg by leg with its repairs.
#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "ev_routing_fast_internal.hpp"
#include "quorvel_routing/platform/log.hpp"

namespace quorvel_routing {

using ev_fast::kTarget;

namespace {

// How many candidates try_replace asks find_best_charge_point for. Each candidate that cannot be
// routed to, or reached with the departure charge, is added to the exclusion list before the next
// ask.
constexpr int kReplacementTries = 5;
constexpr double kTopUpRoundOffKwh = 1e-9;

// Everything that changes while the plan is driven.
struct Drive {
    // Referenced, not owned: the Drive must not outlive the context that plan_from_spine receives.
    const ev_fast::PlanContext& ctx;
    // A view of the start-to-end route held by plan_from_spine. replan_from_rejoin looks up the
    // rejoin position in it, so the vector must stay alive while the drive runs.
    std::span<const std::uint32_t> spine;
    // Used only when the rest of the spine needs no more stops; the queue is then reduced to a
    // single station-less waypoint here.
    std::uint32_t destination;
    // The node the next leg starts from. finish_leg moves it to the waypoint just reached, and
    // use_replacement moves it to the replacement station's snapped node.
    std::uint32_t current;
    // The charge on leaving `current`. It becomes the arrival charge at the destination or the
    // decided charge after a stop, and try_top_up raises it when it adds charge at the previous
    // stop.
    double departure_kwh;
    // Waypoints still to drive to, with the next target at the front. A waypoint without a station
    // is the destination, and driving ends when the queue is empty.
    std::deque<Waypoint> queue;
    // legs and leg_paths grow together in emit_leg, so the same index names the same leg.
    // leg_paths keeps internal node indices, and legs keeps OSM ids.
    std::vector<RouteLeg> legs;
    std::vector<std::vector<std::uint32_t>> leg_paths;
    // Counts calls to try_replace, including calls that find no candidate, against
    // params.max_charge_stops.
    std::uint32_t replacements = 0;
};

// A leg routed to the front waypoint, with its simulation from the departure charge.
struct LegAttempt {
    // Internal node indices from `current` to the front waypoint.
    std::vector<std::uint32_t> path;
    // The last entry of levels_kwh is read everywhere as the arrival charge.
    BatterySim sim;
};

// Unit conversions for log lines: 12500 m gives 12.5 km, and 8400 Wh gives 8.4 kWh.
double km(double m) { return m / 1000.0; }
double kwh(double wh) { return wh / 1000.0; }

// Keeps the path's order. node_osm_id aborts the process on a node index out of range.
std::vector<std::int64_t> osm_ids(const MappedGraph& graph, std::span<const std::uint32_t> path) {
    std::vector<std::int64_t> ids;
    ids.reserve(path.size());
    for (std::uint32_t v : path) ids.push_back(graph.node_osm_id(v));
    return ids;
}

// Only legs that recorded a named charge stop count. A stop where decide_charge chose not to
// charge adds no id, so that station can still be chosen later as an exclusion-list entry.
std::vector<std::int64_t> charged_station_ids(const Drive& d) {
    std::vector<std::int64_t> ids;
    for (const RouteLeg& leg : d.legs)
        if (leg.station_name) ids.push_back(leg.station_id);
    return ids;
}

// Appends the leg; the caller decides what happens to the queue.
void emit_leg(Drive& d, std::vector<std::uint32_t> path, const BatterySim& sim, const ChargeDecision* charge) {
    // The charge fields are copied only when the decision names a station. Otherwise they keep
    // RouteLeg's defaults.
    RouteLeg leg;
    leg.osm_node_ids = osm_ids(d.ctx.graph, path);
    if (charge && charge->station_name) {
        leg.station_name = charge->station_name;
        leg.station_id = charge->station_id;
        leg.energy_added_kwh = charge->energy_added_kwh;
        leg.charge_time_min = charge->charge_time_min;
        leg.battery_after_kwh = charge->battery_after_kwh;
        leg.charge_power_kw = charge->charge_power_kw;
    }
    leg.distance_m = sim.total_distance_m;
    leg.energy_wh = sim.total_energy_wh;
    // This reads the departure charge before finish_leg or use_replacement updates it, which is
    // why emit_leg runs first in both.
    leg.battery_start_kwh = d.departure_kwh;
    leg.battery_end_kwh = sim.levels_kwh.back();
    d.legs.push_back(std::move(leg));
    // The path is moved only after osm_ids has read it.
    d.leg_paths.push_back(std::move(path));
}

// Emits the leg to the front waypoint and moves on to it.
void finish_leg(Drive& d, LegAttempt leg, const ChargeDecision* charge, double next_departure_kwh) {
    emit_leg(d, std::move(leg.path), leg.sim, charge);
    // The front is read before pop_front, because popping destroys the waypoint that `front()`
    // refers to.
    d.current = d.queue.front().node;
    d.queue.pop_front();
    d.departure_kwh = next_departure_kwh;
}

// How much to charge at the front waypoint's station, aiming at the next waypoint.
Result<ChargeDecision> decide_charge(Drive& d, double arrival_kwh) {
    const Waypoint& w = d.queue.front();
    // Copies every pending waypoint, the front included, into a vector for the energy query.
    const std::vector<Waypoint> queue(d.queue.begin(), d.queue.end());
    std::optional<double> need = QR_TRY(routed_energy_kwh_to_plan_next(d.ctx.graph, d.ctx.ev, d.ctx.profile,
                                                                       d.ctx.max_steps, w.node, queue));
    // Uses the routed energy from this waypoint toward the next planned one. When the query yields
    // nothing, it falls back to the need the plan stored for this waypoint.
    return smart_charge_stop_for_charger_waypoint(need.value_or(w.planned_need_kwh), arrival_kwh, d.ctx.params,
                                                  *w.station);
}

// Completes feasible legs, and also infeasible ones once every repair has failed. The destination
// departs with its arrival charge, and a station departs with the charge its decision leaves.
Result<void> complete_leg(Drive& d, LegAttempt leg) {
    const double arrival = leg.sim.levels_kwh.back();
    const Waypoint& w = d.queue.front();
    if (!w.station) {
        log::info(kTarget, "  Leg (final): {:.1f} km, {:.1f} kWh, battery {:.1f} -> {:.1f}", km(leg.sim.total_distance_m),
                  kwh(leg.sim.total_energy_wh), d.departure_kwh, arrival);
        finish_leg(d, std::move(leg), nullptr, arrival);
        return {};
    }
    const ChargeDecision charge = QR_TRY(decide_charge(d, arrival));
    if (charge.station_name)
        log::info(kTarget, "  Leg: {:.1f} km, {:.1f} kWh, battery {:.1f} -> {:.1f}, charge to {:.1f} (+{:.1f}, {:.0f} min) at {}",
                  km(leg.sim.total_distance_m), kwh(leg.sim.total_energy_wh), d.departure_kwh, arrival,
                  charge.battery_after_kwh, charge.energy_added_kwh, charge.charge_time_min, *charge.station_name);
    else
        log::info(kTarget, "  Leg: {:.1f} km, {:.1f} kWh, battery {:.1f} -> {:.1f} (no charge) at {}",
                  km(leg.sim.total_distance_m), kwh(leg.sim.total_energy_wh), d.departure_kwh, arrival,
                  station_display_name(*w.station, "?"));
    finish_leg(d, std::move(leg), &charge, charge.battery_after_kwh);
    return {};
}

// Completes a leg made feasible by a top-up, with the log lines of a fixed leg.
Result<void> complete_fixed_leg(Drive& d, LegAttempt leg) {
    const double arrival = leg.sim.levels_kwh.back();
    const Waypoint& w = d.queue.front();
    if (!w.station) {
        log::info(kTarget, "  Leg (fixed, final): {:.1f} km, battery {:.1f} -> {:.1f}", km(leg.sim.total_distance_m),
                  d.departure_kwh, arrival);
        finish_leg(d, std::move(leg), nullptr, arrival);
        return {};
    }
    const ChargeDecision charge = QR_TRY(decide_charge(d, arrival));
    // When no charge is decided, the fixed leg is still completed but nothing is logged for it.
    if (charge.station_name)
        log::info(kTarget, "  Leg (fixed): {:.1f} km, {:.1f} kWh, battery {:.1f} -> {:.1f}, charge to {:.1f} at {}",
                  km(leg.sim.total_distance_m), kwh(leg.sim.total_energy_wh), d.departure_kwh, arrival,
                  charge.battery_after_kwh, station_display_name(*w.station, "?"));
    finish_leg(d, std::move(leg), &charge, charge.battery_after_kwh);
    return {};
}

// Fix 1: charge `short_kwh` more at the previous stop. True when the leg was completed.
Result<bool> try_top_up(Drive& d, LegAttempt& leg, double short_kwh) {
    // Extra charge can only be taken at a real earlier stop. The first leg, or a leg after a stop
    // that chose not to charge, cannot be topped up.
    if (d.legs.empty() || !d.legs.back().station_name) return false;
    RouteLeg& prev = d.legs.back();
    // Example: with capacity 75 and 60 kWh after the previous stop, there is 15 kWh of room. A 10
    // kWh shortfall fits, but a 16 kWh one returns false at once.
    const double room_kwh = d.ctx.params.battery_capacity_kwh - prev.battery_after_kwh;
    if (room_kwh < short_kwh) return false;
    // These are snapshots for the rollback below, since the previous leg and the departure charge
    // are changed before the re-simulation proves anything.
    const RouteLeg before = prev;
    const double before_departure = d.departure_kwh;
    // The shortfall itself would land the arrival exactly on the reserve, where round-off in
    // the re-simulation can leave it a hair below; a micro-watt-hour more keeps it at or above.
    const double top_up = std::min(short_kwh + kTopUpRoundOffKwh, room_kwh);
    // Priced at the power recorded for that stop: 10 kWh at 50 kW adds 12 minutes.
    const double added_min = top_up / static_cast<double>(prev.charge_power_kw) * 60.0;
    // The previous stop's charge and this leg's departure rise by the same amount, keeping the two
    // legs consistent.
    prev.battery_after_kwh += top_up;
    prev.energy_added_kwh += top_up;
    prev.charge_time_min += added_min;
    d.departure_kwh += top_up;
    BatterySim sim = QR_TRY(simulate_battery(d.ctx.graph, leg.path, d.ctx.ev, d.departure_kwh, d.ctx.params.min_charge_kwh));
    if (!sim.feasible) {
        log::warn(kTarget, "    Fix: still infeasible after top-up; will try earlier stop");
        // Restoring leaves try_replace to start from the state before the top-up.
        prev = before;
        d.departure_kwh = before_departure;
        return false;
    }
    // The log shows the shortfall, not the slightly larger amount actually added.
    log::info(kTarget, "    Fix: charge {:.1f} kWh more at {} (was {:.1f}, now {:.1f}, +{:.0f} min)", short_kwh,
              *prev.station_name, before.battery_after_kwh, prev.battery_after_kwh, added_min);
    leg.sim = std::move(sim);
    QR_TRY(complete_fixed_leg(d, std::move(leg)));
    return true;
}

// After a replacement stop: the rest of the spine from where the stop rejoins it, replanned
// unless it is feasible as it stands.
Result<void> replan_from_rejoin(Drive& d) {
    // The search starts at position 0, so the rejoin may lie before or after the point where the
    // failing leg left the spine.
    const std::size_t r = ev_fast::nearest_position(d.ctx.graph, d.spine, 0, d.current);
    const std::span<const std::uint32_t> tail = d.spine.subspan(r);
    const BatterySim sim =
        QR_TRY(simulate_battery(d.ctx.graph, tail, d.ctx.ev, d.departure_kwh, d.ctx.params.min_charge_kwh));
    if (sim.feasible) {
        log::info(kTarget, "    Remainder on original spine from rejoin[{}] feasible ({:.1f} km), no more charge stops",
                  r, km(sim.total_distance_m));
        // The leg then driven to the destination is routed anew by find_route from `current`, not
        // copied from the tail.
        d.queue.assign({Waypoint{std::nullopt, 0.0, d.destination}});
        return {};
    }
    // Stations already charged at are excluded so the new plan does not send the car back to them.
    const std::vector<std::int64_t> exclusion = charged_station_ids(d);
    // The rest of the spine starts with the charge taken at the replacement, not the charge the
    // trip started with: planning it from the latter would place too few stops.
    std::vector<Waypoint> plan = QR_TRY(build_charge_plan(d.ctx.graph, tail, d.ctx.params, d.ctx.ev, d.ctx.profile,
                                                          d.ctx.stations, d.destination, d.ctx.max_steps, exclusion,
                                                          d.departure_kwh));
    // Replaces the whole queue, dropping the stops left over from the earlier plan.
    d.queue.assign(plan.begin(), plan.end());
    log::info(kTarget, "    Replanned downstream charge stops on spine tail (from idx {}, {} waypoints)", r,
              d.queue.size());
    return {};
}

// Drives to the chosen candidate and charges to the target there.
Result<void> use_replacement(Drive& d, const ChargePoint& point, LegAttempt detour) {
    const ChargingStation& s = *point.station;
    const double arrival = detour.sim.levels_kwh.back();
    const double power = effective_charge_power_kw(d.ctx.params, s);
    // Charging never lowers the battery. With a target of 60 and an arrival of 12, 48 kWh is
    // added; arriving with 70 makes the target 70 and adds 0, which takes 0 minutes.
    const double target = std::max(d.ctx.params.charge_target_kwh, arrival);
    const double added = std::max(target - arrival, 0.0);
    const double minutes = ev_fast::charge_minutes(added, power);
    const std::string name = station_display_name(s, "?");
    log::info(kTarget,
              "    Replaced with {} (#{}, snap {:.0f}m), {:.1f} km, battery {:.1f} -> {:.1f}, charge to {:.1f} (+{:.1f}, {:.0f} min)",
              name, s.id, point.snap.distance_m, km(detour.sim.total_distance_m), d.departure_kwh, arrival, target,
              added, minutes);
    const ChargeDecision charge{target, name, s.id, added, minutes, static_cast<float>(power)};
    emit_leg(d, std::move(detour.path), detour.sim, &charge);
    // The front waypoint is not popped here, because replan_from_rejoin replaces the whole queue.
    d.current = point.snap.node;
    d.departure_kwh = target;
    return replan_from_rejoin(d);
}

// Fix 2: replace the planned stop by another station reachable from here. True when replaced.
Result<bool> try_replace(Drive& d, const LegAttempt& leg) {
    // The counter rises before the check, so failed calls also use up the allowance.
    if (++d.replacements > d.ctx.params.max_charge_stops) return false;
    std::vector<std::int64_t> exclusion = charged_station_ids(d);
    // Also excludes the planned stop that this leg could not reach.
    if (d.queue.front().station) exclusion.push_back(d.queue.front().station->id);
    for (int attempt = 0; attempt < kReplacementTries; ++attempt) {
        // Each ask searches along the infeasible leg's own path and simulation. An empty answer
        // ends the search early.
        std::optional<ChargePoint> point =
            QR_TRY(find_best_charge_point(d.ctx.graph, leg.path, leg.sim, d.ctx.params, d.ctx.ev, d.ctx.profile,
                                          d.ctx.stations, exclusion, d.ctx.max_steps));
        if (!point) return false;
        const ChargingStation& s = *point->station;
        // This is a separate route from `current` to the station, not the stretch of the failing
        // leg.
        RouteOutcome route = find_route(d.ctx.graph, d.current, point->snap.node, d.ctx.profile, d.ctx.max_steps);
        if (!route) {
            exclusion.push_back(s.id);
            continue;
        }
        BatterySim sim = QR_TRY(simulate_battery(d.ctx.graph, route->path, d.ctx.ev, d.departure_kwh,
                                                 d.ctx.params.min_charge_kwh));
        if (!sim.feasible) {
            log::warn(kTarget, "    Candidate {} (#{}) not reachable, trying earlier...", station_display_name(s, "?"), s.id);
            exclusion.push_back(s.id);
            continue;
        }
        QR_TRY(use_replacement(d, *point, LegAttempt{std::move(route->path), std::move(sim)}));
        return true;
    }
    return false;
}

// One turn of the driving loop. False when the front waypoint cannot be routed to.
Result<bool> drive_to_front(Drive& d) {
    const Waypoint& w = d.queue.front();
    RouteOutcome route = find_route(d.ctx.graph, d.current, w.node, d.ctx.profile, d.ctx.max_steps);
    // Returning false stops the loop in plan_from_spine. The waypoints still queued are left
    // undriven, and the legs so far are still returned.
    if (!route) {
        log::warn(kTarget, "Cannot route {} -> {}: {}", d.current, w.node, route.error().display());
        return false;
    }
    BatterySim sim = QR_TRY(simulate_battery(d.ctx.graph, route->path, d.ctx.ev, d.departure_kwh,
                                             d.ctx.params.min_charge_kwh));
    LegAttempt leg{std::move(route->path), std::move(sim)};
    if (leg.sim.feasible) {
        QR_TRY(complete_leg(d, std::move(leg)));
        return true;
    }
    // Example: with a reserve of 5 kWh and an arrival of -3 kWh, the leg is 8 kWh short.
    const double short_kwh = d.ctx.params.min_charge_kwh - leg.sim.levels_kwh.back();
    log::warn(kTarget, "  Leg {} -> {}: infeasible (battery {:.1f} -> {:.1f} kWh, short {:.1f} kWh)", d.current, w.node,
              d.departure_kwh, leg.sim.levels_kwh.back(), short_kwh);
    // The repairs run in order: more charge at the previous stop, then a replacement station. If
    // both fail, the leg is emitted infeasible so driving can go on past it.
    if (QR_TRY(try_top_up(d, leg, short_kwh))) return true;
    if (QR_TRY(try_replace(d, leg))) return true;
    log::warn(kTarget, "    All fixes failed; emitting infeasible leg");
    QR_TRY(complete_leg(d, std::move(leg)));
    return true;
}

// paths is passed through beside the summary, index-aligned with legs.
EvRouteFastResult result_of(std::vector<RouteLeg> legs, std::vector<std::vector<std::uint32_t>> paths) {
    return EvRouteFastResult{summarize_legs(std::move(legs)), std::move(paths)};
}

Result<EvRouteFastResult> plan_from_spine(const ev_fast::PlanContext& ctx, std::uint32_t start, std::uint32_t end,
                                          std::vector<std::uint32_t> spine) {
    // The whole spine is simulated first. When it is feasible from the initial charge, the result
    // is a single leg with no stops and no plan is built.
    const BatterySim sim = QR_TRY(
        simulate_battery(ctx.graph, spine, ctx.ev, ctx.params.initial_charge_kwh, ctx.params.min_charge_kwh));
    log::info(kTarget, "  Battery: {:.1f} km, {:.1f} kWh used, final={:.1f} kWh, feasible={}", km(sim.total_distance_m),
              kwh(sim.total_energy_wh), sim.levels_kwh.back(), sim.feasible);
    // The drive starts at `start` with the initial charge, no waypoints and no replacements.
    // d.spine views `spine`, which outlives d.
    Drive d{ctx, spine, end, start, ctx.params.initial_charge_kwh, {}, {}, {}, 0};
    if (sim.feasible) {
        // `spine` is passed as an lvalue, so the leg takes a copy and d.spine stays valid.
        emit_leg(d, spine, sim, nullptr);
        return result_of(std::move(d.legs), std::move(d.leg_paths));
    }
    // The first plan excludes no station and plans from the initial charge.
    std::vector<Waypoint> plan = QR_TRY(build_charge_plan(ctx.graph, spine, ctx.params, ctx.ev, ctx.profile,
                                                          ctx.stations, end, ctx.max_steps, {},
                                                          ctx.params.initial_charge_kwh));
    log::info(kTarget, "  Plan: {} waypoints (including destination)", plan.size());
    d.queue.assign(plan.begin(), plan.end());
    while (!d.queue.empty())
        if (!QR_TRY(drive_to_front(d))) break;
    return result_of(std::move(d.legs), std::move(d.leg_paths));
}

}  // namespace

// Routes the spine first and returns its routing error unchanged. Any error raised while planning
// from the spine is wrapped as a graph error.
EvPlanOutcome plan_ev_route(const MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                            const RoutingProfile& profile, const EvProfile& ev, const EvPlanParams& params,
                            std::span<const ChargingStation> stations, std::uint64_t max_steps) {
    log::info(kTarget, "EV routing: start={}, end={}, battery={:.1f}/{:.1f} kWh, min={:.1f} kWh", start, end,
              params.initial_charge_kwh, params.battery_capacity_kwh, params.min_charge_kwh);
    RouteOutcome spine = find_route(graph, start, end, profile, max_steps);
    if (!spine) return std::unexpected(std::move(spine).error());
    log::info(kTarget, "  Full route: {} nodes, cost={:.1f}, explored={}", spine->path.size(), spine->cost,
              spine->nodes_explored);
    const ev_fast::PlanContext ctx{graph, profile, ev, params, stations, max_steps};
    Result<EvRouteFastResult> planned = plan_from_spine(ctx, start, end, std::move(spine->path));
    if (!planned) return std::unexpected(RouteFindError::graph_error(std::move(planned).error()));
    return std::move(planned).value();
}

}  // namespace quorvel_routing
