// Local decisions of the planner: which station to reach before the reserve is crossed, which
// node a station attaches to, how much energy the next leg needs and how much to charge.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "ev_routing_fast_internal.hpp"
#include "quorvel_routing/platform/log.hpp"
#include "quorvel_routing/spatial.hpp"

namespace quorvel_routing {

using ev_fast::kTarget;

namespace {

constexpr double kFirstPassRadiusM = 10000.0;
constexpr double kFallbackRadiusM = 20000.0;
constexpr double kSnapRadiusM = 5000.0;
constexpr std::uint32_t kScanStep = 10;
// The level at a scanned position must exceed the reserve by this much before any detour to a
// station is simulated.
constexpr double kAcceptanceMarginKwh = 0.5;
constexpr std::size_t kMaxCandidates = 48;
// The offset keeps a station at 0 m from getting an infinite score. Example: a 50 kW station
// scores 0.2 at 0 m and 0.05 at 750 m.
constexpr double kRankingOffsetM = 250.0;
// A station of unknown power ranks as 7 kW here, but effective_charge_power_kw charges it at 50
// kW.
constexpr double kUnknownRankingPowerKw = 7.0;
constexpr double kMinRankingPowerKw = 0.5;
constexpr double kUnknownChargePowerKw = 50.0;
constexpr double kArrivalMarginKwh = 1.0;

// Road classes are compared as exact strings, and an edge without a class does not count as
// mainline.
bool is_mainline(std::optional<std::string_view> road_class) {
    static constexpr std::string_view kMainline[] = {"motorway", "motorway_link", "trunk", "trunk_link"};
    return road_class && std::ranges::find(kMainline, *road_class) != std::end(kMainline);
}

// Checks outgoing edges, then incoming ones, and returns true at the first edge that is neither
// motorway nor trunk; graph read errors are returned.
Result<bool> has_non_mainline_edge(const MappedGraph& graph, std::uint32_t node) {
    const EdgeRange out = QR_TRY(graph.out_edges(node));
    for (std::uint32_t e : out)
        if (!is_mainline(QR_TRY(graph.edge(e)).road_class)) return true;
    const IncomingRange in = QR_TRY(graph.incoming(node));
    for (IncomingEntry entry : in)
        if (!is_mainline(QR_TRY(graph.edge(entry.edge)).road_class)) return true;
    return false;
}

// Uses the station's power, or 7 kW when unknown, raised to at least 0.5 kW so no score is zero or
// negative, then capped at the vehicle's limit.
double ranking_power_kw(const EvPlanParams& params, const ChargingStation& station) {
    double power = std::max(station.power_kw ? static_cast<double>(*station.power_kw) : kUnknownRankingPowerKw,
                            kMinRankingPowerKw);
    if (params.max_charge_power_kw) power = std::min(power, *params.max_charge_power_kw);
    return power;
}

struct Candidate {
    const ChargingStation* station;
    double score;
};

// Stations within radius of the point, not excluded, best score first (stable), at most 48.
std::vector<Candidate> candidates_near(const ev_fast::PlanContext& ctx, NodeCoord point, double radius_m,
                                       std::span<const std::int64_t> exclusion) {
    // Scans every station. The score is power divided by distance plus 250 m, and the stable sort
    // keeps table order among equal scores. Keeping only 48 bounds the route searches that accept
    // runs.
    const DistanceFrom from(static_cast<double>(point.lat), static_cast<double>(point.lon));
    std::vector<Candidate> found;
    for (const ChargingStation& s : ctx.stations) {
        if (std::ranges::find(exclusion, s.id) != exclusion.end()) continue;
        const double d = from.to_m(s.lat, s.lon);
        if (d <= radius_m) found.push_back({&s, ranking_power_kw(ctx.params, s) / (d + kRankingOffsetM)});
    }
    std::ranges::stable_sort(found, [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    if (found.size() > kMaxCandidates) found.resize(kMaxCandidates);
    return found;
}

// The station, reached from path position i, if the vehicle gets there above the reserve.
Result<std::optional<ChargePoint>> accept(const ev_fast::PlanContext& ctx, std::span<const std::uint32_t> path,
                                          const BatterySim& sim, std::uint32_t i, const ChargingStation& station) {
    // The level at position i must exceed the reserve plus 0.5 kWh. The station is then snapped,
    // routed to from path[i], and the detour is simulated from that level; any edge going below
    // the reserve rejects it. Each call runs a route search bounded by max_steps.
    const double level = sim.levels_kwh[i];
    if (!(level > ctx.params.min_charge_kwh + kAcceptanceMarginKwh)) return std::nullopt;
    std::optional<NearestNode> snap = QR_TRY(snap_station(ctx.graph, station));
    if (!snap) return std::nullopt;
    RouteOutcome route = find_route(ctx.graph, path[i], snap->node, ctx.profile, ctx.max_steps);
    if (!route) return std::nullopt;
    const BatterySim detour = QR_TRY(simulate_battery(ctx.graph, route->path, ctx.ev, level, ctx.params.min_charge_kwh));
    if (!detour.feasible) return std::nullopt;
    return ChargePoint{i, &station, *snap};
}

// The first accepted candidate near path position i.
Result<std::optional<ChargePoint>> first_accepted_at(const ev_fast::PlanContext& ctx,
                                                     std::span<const std::uint32_t> path, const BatterySim& sim,
                                                     std::uint32_t i, double radius_m,
                                                     std::span<const std::int64_t> exclusion) {
    // Candidates are tried in score order, so the best-scoring station that passes accept wins,
    // not the nearest.
    for (const Candidate& c : candidates_near(ctx, ctx.graph.node_coord(path[i]), radius_m, exclusion)) {
        std::optional<ChargePoint> accepted = QR_TRY(accept(ctx, path, sim, i, *c.station));
        if (accepted) return accepted;
    }
    return std::nullopt;
}

// Steps back from k - 1 by 10 positions (never to position 0), the first accepted station wins.
Result<std::optional<ChargePoint>> scan_back(const ev_fast::PlanContext& ctx, std::span<const std::uint32_t> path,
                                             const BatterySim& sim, std::uint32_t k, double radius_m,
                                             std::span<const std::int64_t> exclusion) {
    // A signed index lets the loop end below 1 without wrapping. Example: for k = 25 the positions
    // tried are 24, 14 and 4.
    for (std::int64_t i = std::int64_t(k) - 1; i >= 1; i -= kScanStep) {
        const auto at = static_cast<std::uint32_t>(i);
        // A position not above the reserve is skipped without searching for stations.
        if (!(sim.levels_kwh[at] > ctx.params.min_charge_kwh)) continue;
        std::optional<ChargePoint> found = QR_TRY(first_accepted_at(ctx, path, sim, at, radius_m, exclusion));
        if (found) return found;
    }
    return std::nullopt;
}

// Later positions up to the crossing may reach a station too; the latest accepted one wins.
Result<ChargePoint> refine_forward(const ev_fast::PlanContext& ctx, std::span<const std::uint32_t> path,
                                   const BatterySim& sim, std::uint32_t k, ChargePoint choice,
                                   std::span<const std::int64_t> exclusion) {
    // Tries at most the nine positions after the choice, stopping before k, always with the
    // first-pass radius. A later acceptance replaces an earlier one, so the latest accepted
    // position wins.
    const std::uint32_t end = std::min(choice.position + kScanStep, k);
    for (std::uint32_t j = choice.position + 1; j < end; ++j) {
        // The scan stops at the first position at or below the reserve.
        if (sim.levels_kwh[j] <= ctx.params.min_charge_kwh) break;
        std::optional<ChargePoint> found = QR_TRY(first_accepted_at(ctx, path, sim, j, kFirstPassRadiusM, exclusion));
        if (found) choice = *found;
    }
    return choice;
}

}  // namespace

bool node_has_non_mainline_access(const MappedGraph& graph, std::uint32_t node) {
    // A node whose records are corrupt is not a place to attach a station to.
    return has_non_mainline_edge(graph, node).value_or(false);
}

// Prefers the nearest routable node within 5 km that has an edge off motorways and trunk roads, so
// a station is not attached to a mainline node. Otherwise it takes any routable node within 5 km,
// and nullopt when there is none.
Result<std::optional<NearestNode>> snap_station(const MappedGraph& graph, const ChargingStation& station) {
    const auto local_access = [&graph](std::uint32_t v) {
        return graph.is_routable(v) && node_has_non_mainline_access(graph, v);
    };
    std::optional<NearestNode> snap = QR_TRY(graph.find_nearest(station.lat, station.lon, kSnapRadiusM, local_access));
    if (snap) return snap;
    return graph.find_nearest(station.lat, station.lon, kSnapRadiusM,
                              [&graph](std::uint32_t v) { return graph.is_routable(v); });
}

Result<std::optional<ChargePoint>> find_best_charge_point(const MappedGraph& graph,
                                                          std::span<const std::uint32_t> path, const BatterySim& sim,
                                                          const EvPlanParams& params, const EvProfile& ev,
                                                          const RoutingProfile& profile,
                                                          std::span<const ChargingStation> stations,
                                                          std::span<const std::int64_t> exclusion,
                                                          std::uint64_t max_steps) {
    // A path with no crossing needs no stop. The crossing must be at position 2 or later, because
    // scan_back only tries positions from 1 up to k - 1.
    if (!sim.first_below_reserve || *sim.first_below_reserve < 2) return std::nullopt;
    const std::uint32_t k = *sim.first_below_reserve;
    const ev_fast::PlanContext ctx{graph, profile, ev, params, stations, max_steps};
    // The 10 km pass is refined forward. Only if it finds nothing is a 20 km pass run, and that
    // one is returned without refinement.
    std::optional<ChargePoint> choice = QR_TRY(scan_back(ctx, path, sim, k, kFirstPassRadiusM, exclusion));
    if (choice) return QR_TRY(refine_forward(ctx, path, sim, k, *choice, exclusion));
    return scan_back(ctx, path, sim, k, kFallbackRadiusM, exclusion);
}

// Routes from node to the second waypoint in the queue and returns that path's energy in kWh.
// Returns nullopt when the queue has fewer than two waypoints or no route is found.
Result<std::optional<double>> routed_energy_kwh_to_plan_next(const MappedGraph& graph, const EvProfile& ev,
                                                             const RoutingProfile& profile, std::uint64_t max_steps,
                                                             std::uint32_t node, std::span<const Waypoint> queue) {
    if (queue.size() < 2) return std::nullopt;
    RouteOutcome route = find_route(graph, node, queue[1].node, profile, max_steps);
    if (!route) return std::nullopt;
    const double wh = QR_TRY(ev_fast::path_energy_wh(graph, ev, route->path, 0, route->path.size()));
    return wh / 1000.0;
}

// The station's power, or the 50 kW default, is capped at the vehicle's maximum when one is set.
double effective_charge_power_kw(const EvPlanParams& params, const ChargingStation& station) {
    // A power of 0 or below in the table is as good as unknown: it must not make a charge endless.
    double power = kUnknownChargePowerKw;
    if (station.power_kw && *station.power_kw > 0.0f) power = static_cast<double>(*station.power_kw);
    return params.max_charge_power_kw ? std::min(power, *params.max_charge_power_kw) : power;
}

ChargeDecision smart_charge_stop_for_charger_waypoint(double need_kwh, double arrival_kwh, const EvPlanParams& params,
                                                      const ChargingStation& station) {
    // The target is the need plus the reserve plus a 1 kWh margin, capped at the capacity but
    // never below the arrival charge. Example: need 20 and reserve 6 give 27 kWh; arriving with 10
    // kWh adds 17 kWh, which takes 20.4 minutes at 50 kW.
    const double target = std::max(std::min(need_kwh + params.min_charge_kwh + kArrivalMarginKwh,
                                            params.battery_capacity_kwh),
                                   arrival_kwh);
    const double power = effective_charge_power_kw(params, station);
    const double added = std::max(target - arrival_kwh, 0.0);
    const double minutes = ev_fast::charge_minutes(added, power);
    // A small charge is skipped only when the arrival already covers the need and the reserve:
    // skipping it otherwise would send the vehicle on below the reserve.
    const bool needed = arrival_kwh < need_kwh + params.min_charge_kwh;
    // All four conditions must hold: under 1.5 kWh to add, arriving with at least 90% of the
    // charge target, under 20 minutes, and no charge needed.
    if (added < 1.5 && arrival_kwh >= 0.9 * params.charge_target_kwh && minutes < 20.0 && !needed) {
        log::warn(kTarget, "EV: skip cosmetic charge at {} (arrival {:.1f} kWh, +{:.2f} kWh, {:.0f} min)",
                  station_display_name(station, "?"), arrival_kwh, added, minutes);
        // A skipped stop keeps the station id, but has no name and zero added energy, time and
        // power; the vehicle leaves with its arrival charge.
        return ChargeDecision{arrival_kwh, std::nullopt, station.id, 0.0, 0.0, 0.0f};
    }
    return ChargeDecision{target,
                          station_display_name(station, fmt::format("Station #{}", station.id)),
                          station.id,
                          added,
                          minutes,
                          static_cast<float>(power)};
}

}  // namespace quorvel_routing
