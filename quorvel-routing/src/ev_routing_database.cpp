// Charge stops for a route found on the database graph: the route is kept as it is and split at
// route nodes near charging stations, with the edge costs taken as the energy drawn.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "quorvel_routing/ev_routing.hpp"
#include "quorvel_routing/ev_routing_fast.hpp"
#include "quorvel_routing/platform/log.hpp"
#include "quorvel_routing/profile.hpp"

namespace quorvel_routing {

namespace {

constexpr std::string_view kTarget = "quorvel_routing::ev_routing";
constexpr double kDefaultWhPerM = 0.16;
constexpr double kDetourFactor = 1.5;
constexpr std::size_t kScanStride = 10;

// One walk over the remaining route.
struct Walk {
    std::vector<double> level_kwh;  // charge on reaching each position
    double energy_wh = 0.0;
    double distance_m = 0.0;
    std::optional<std::size_t> below_reserve;  // first position under the reserve
};

struct StationNear {
    const ChargingStation* station = nullptr;
    double distance_m = 0.0;
};

// The state of one planning run: what is left to drive and what has been decided.
struct Plan {
    std::span<const std::int64_t> rest;
    double departure_kwh = 0.0;
    std::vector<RouteLeg> legs;
    std::uint32_t stops = 0;
};

// What the station test of one scan accepts.
struct Reach {
    double max_distance_m;
    double margin_kwh;
};

float table_value(const EdgePairTable& table, std::int64_t from, std::int64_t to) {
    auto it = table.find({from, to});
    return it == table.end() ? 0.0f : it->second;
}

Walk walk(std::span<const std::int64_t> route, const EdgeMaps& maps, double start_kwh, double reserve_kwh) {
    Walk w;
    w.level_kwh.reserve(route.size());
    w.level_kwh.push_back(start_kwh);
    for (std::size_t p = 1; p < route.size(); ++p) {
        const double energy = table_value(maps.cost, route[p - 1], route[p]);
        w.level_kwh.push_back(w.level_kwh.back() - energy / 1000.0);
        w.energy_wh += energy;
        w.distance_m += table_value(maps.length_m, route[p - 1], route[p]);
    }
    for (std::size_t p = 0; p < w.level_kwh.size() && !w.below_reserve; ++p)
        if (w.level_kwh[p] < reserve_kwh) w.below_reserve = p;
    return w;
}

std::optional<StationNear> nearest_station(const NodeTable& nodes, std::span<const ChargingStation> stations,
                                           std::int64_t node) {
    auto it = nodes.find(node);
    if (it == nodes.end() || stations.empty()) return std::nullopt;
    const DistanceFrom from(it->second);
    StationNear best;
    for (const ChargingStation& s : stations) {
        const double d = from.to_m(s.lat, s.lon);
        if (!best.station || d < best.distance_m) best = StationNear{&s, d};
    }
    return best;
}

struct Scan {
    std::span<const std::int64_t> route;
    const Walk& walk;
    const NodeTable& nodes;
    std::span<const ChargingStation> stations;
    double reserve_kwh;
    double wh_per_m;

    // The station at position i when the vehicle would reach it with `reach` kept.
    std::optional<StationNear> qualifying(std::size_t i, Reach reach) const {
        if (!(walk.level_kwh[i] > reserve_kwh)) return std::nullopt;
        std::optional<StationNear> near = nearest_station(nodes, stations, route[i]);
        if (!near || near->distance_m > reach.max_distance_m) return std::nullopt;
        const double arrival = walk.level_kwh[i] - wh_per_m * kDetourFactor * near->distance_m / 1000.0;
        if (arrival < reserve_kwh + reach.margin_kwh) return std::nullopt;
        return near;
    }

    // Backwards from k - 1 in steps of 10, the first position with a qualifying station.
    std::optional<std::size_t> back_scan(std::size_t k, Reach reach) const {
        for (std::size_t i = k - 1;; i -= kScanStride) {
            if (qualifying(i, reach)) return i;
            if (i < kScanStride + 1) return std::nullopt;
        }
    }

    // A later position (before the battery reaches the reserve) whose station also qualifies.
    std::size_t refine(std::size_t chosen, std::size_t k, Reach reach) const {
        std::size_t best = chosen;
        for (std::size_t j = chosen + 1; j < std::min(chosen + kScanStride, k); ++j) {
            if (walk.level_kwh[j] <= reserve_kwh) break;
            if (qualifying(j, reach)) best = j;
        }
        return best;
    }
};

std::optional<std::size_t> choose_split(const Scan& scan, std::size_t k) {
    if (k < 2) return std::nullopt;
    const Reach close{10000.0, 0.5};
    if (std::optional<std::size_t> i = scan.back_scan(k, close)) return scan.refine(*i, k, close);
    return scan.back_scan(k, Reach{20000.0, 0.0});
}

void emit_final_leg(Plan& plan, const Walk& w) {
    RouteLeg leg;
    leg.osm_node_ids.assign(plan.rest.begin(), plan.rest.end());
    leg.distance_m = w.distance_m;
    leg.energy_wh = w.energy_wh;
    leg.battery_start_kwh = plan.departure_kwh;
    leg.battery_end_kwh = w.level_kwh.back();
    plan.legs.push_back(std::move(leg));
}

// Ends the leg at position s with a charge at the station; the split node starts the next leg.
void split_at(Plan& plan, const EdgeMaps& maps, std::size_t s, const StationNear& near, double arrival_kwh,
              const EvPlanParams& params) {
    const ChargingStation& station = *near.station;
    log::info(kTarget,
              "  Charge stop {}: near node {} (route index {}), station #{} ({:.0f}m from route), battery at split: "
              "{:.1f} kWh",
              plan.stops + 1, plan.rest[s], s, station.id, near.distance_m, arrival_kwh);
    const double effective = effective_charge_power_kw(params, station);
    // Arriving above the target (a high reserve or start): nothing is charged and the vehicle
    // leaves with what it has, rather than "charging" down to the target.
    const double added = std::max(params.charge_target_kwh - arrival_kwh, 0.0);
    const double leave_kwh = std::max(params.charge_target_kwh, arrival_kwh);

    const std::span<const std::int64_t> driven = plan.rest.first(s + 1);
    RouteLeg leg;
    leg.osm_node_ids.assign(driven.begin(), driven.end());
    leg.station_name = station_display_name(station, fmt::format("Station #{}", station.id));
    leg.station_id = station.id;
    leg.energy_added_kwh = added;
    leg.charge_time_min = added > 0.0 ? added / effective * 60.0 : 0.0;
    leg.battery_after_kwh = leave_kwh;
    leg.charge_power_kw = static_cast<float>(effective);
    for (std::size_t p = 1; p < driven.size(); ++p) {
        leg.distance_m += table_value(maps.length_m, driven[p - 1], driven[p]);
        leg.energy_wh += table_value(maps.cost, driven[p - 1], driven[p]);
    }
    leg.battery_start_kwh = plan.departure_kwh;
    leg.battery_end_kwh = arrival_kwh;
    plan.legs.push_back(std::move(leg));
    ++plan.stops;
    plan.rest = plan.rest.subspan(s);
    plan.departure_kwh = leave_kwh;
}

}  // namespace

EdgeMaps build_edge_maps(std::span<const EdgeData> edges, const RoutingProfile& profile) {
    EdgeMaps maps;
    maps.cost.reserve(edges.size());
    maps.length_m.reserve(edges.size());
    for (const EdgeData& e : edges) {
        const float cost = profile.compute_cost(e);
        if (!(cost < kImpassableCost)) continue;
        maps.cost[{e.from_node, e.to_node}] = cost;
        maps.length_m[{e.from_node, e.to_node}] = e.distance_m;
    }
    return maps;
}

EvRouteResult plan_charge_stops(std::span<const std::int64_t> route, const EdgeMaps& maps, const NodeTable& nodes,
                                std::span<const ChargingStation> stations, const EvPlanParams& params) {
    Plan plan{route, params.initial_charge_kwh, {}, 0};
    if (route.empty()) return summarize_legs({});
    for (;;) {
        const Walk w = walk(plan.rest, maps, plan.departure_kwh, params.min_charge_kwh);
        if (!w.below_reserve) {
            emit_final_leg(plan, w);
            return summarize_legs(std::move(plan.legs));
        }
        if (plan.stops >= params.max_charge_stops) {
            log::warn(kTarget, "Route requires more than {} charge stops; last leg may arrive below reserve ({:.1f} kWh)",
                      params.max_charge_stops, w.level_kwh.back());
            emit_final_leg(plan, w);
            return summarize_legs(std::move(plan.legs));
        }
        const double wh_per_m = w.distance_m > 0.0 ? w.energy_wh / w.distance_m : kDefaultWhPerM;
        const Scan scan{plan.rest, w, nodes, stations, params.min_charge_kwh, wh_per_m};
        const std::optional<std::size_t> s = choose_split(scan, *w.below_reserve);
        if (!s) {
            log::warn(kTarget, "No reachable charging station found; outputting route as single leg");
            emit_final_leg(plan, w);
            return summarize_legs(std::move(plan.legs));
        }
        const StationNear near = *nearest_station(nodes, stations, plan.rest[*s]);
        split_at(plan, maps, *s, near, w.level_kwh[*s], params);
    }
}

}  // namespace quorvel_routing
