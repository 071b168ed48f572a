// The battery along a path, the energy of path stretches, and the planning parameters.
#include <fmt/format.h>

#include <cmath>

#include "ev_routing_fast_internal.hpp"
#include "quorvel_routing/platform/log.hpp"
#include "quorvel_routing/spatial.hpp"

namespace quorvel_routing {

using ev_fast::kTarget;

// Steps along the path node by node and subtracts each edge's energy, converted from Wh to kWh,
// from the previous level, so levels_kwh holds one entry per node and the two edge vectors hold
// one fewer. Example: starting at 50 kWh, edges of 2000 Wh and 3000 Wh give levels 50, 48 and 45.
Result<BatterySim> simulate_battery(const MappedGraph& graph, std::span<const std::uint32_t> path,
                                    const EvProfile& ev, double start_kwh, double reserve_kwh) {
    BatterySim sim;
    const std::size_t n = path.size();
    // The start level is pushed even for an empty path, so levels_kwh always has at least one
    // entry.
    sim.levels_kwh.reserve(std::max<std::size_t>(n, 1));
    sim.edge_energy_wh.reserve(n > 0 ? n - 1 : 0);
    sim.edge_length_m.reserve(n > 0 ? n - 1 : 0);
    sim.levels_kwh.push_back(start_kwh);
    for (std::size_t p = 1; p < n; ++p) {
        const std::uint32_t u = path[p - 1], v = path[p];
        double energy_wh = 0.0, length_m = 0.0;
        // A graph read error is returned at once through QR_TRY, but a missing edge is only logged
        // and counted as zero energy and zero length, so the per-edge vectors stay aligned with
        // the path.
        if (std::optional<EdgeView> edge = QR_TRY(graph.edge_between(u, v))) {
            energy_wh = static_cast<double>(ev.compute_energy_inline(*edge));
            length_m = static_cast<double>(edge->length_m);
        } else {
            log::warn(kTarget, "Edge not found in graph: node {} -> node {}", u, v);
        }
        sim.edge_energy_wh.push_back(energy_wh);
        sim.edge_length_m.push_back(length_m);
        const double level = sim.levels_kwh.back() - energy_wh / 1000.0;
        sim.levels_kwh.push_back(level);
        // Only the first crossing is recorded; once feasible is false it stays false, and the
        // later levels and totals are still computed.
        if (!sim.first_below_reserve && level < reserve_kwh) {
            sim.first_below_reserve = static_cast<std::uint32_t>(p);
            sim.feasible = false;
        }
        sim.total_energy_wh += energy_wh;
        sim.total_distance_m += length_m;
    }
    return sim;
}

// Each charge falls back from the explicit argument, to the vehicle's setting, to a share of the
// capacity: the full capacity to start with and 10% as the reserve. Example: a 60 kWh battery with
// neither given starts at 60 kWh and keeps 6 kWh.
EvPlanParams ev_plan_params(const EvProfile& ev, const EvConfig& vehicle, std::optional<double> initial_charge_kwh,
                            std::optional<double> min_charge_kwh) {
    EvPlanParams params;
    if (vehicle.max_charge_power_kw) params.max_charge_power_kw = static_cast<double>(*vehicle.max_charge_power_kw);
    params.battery_capacity_kwh = static_cast<double>(ev.battery_capacity_kwh);
    // Converts the vehicle's float optionals to double, so that the or_else lambda returns the
    // same optional type as the argument.
    const auto widen = [](std::optional<float> v) {
        return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
    };
    params.initial_charge_kwh =
        initial_charge_kwh.or_else([&] { return widen(vehicle.initial_charge_kwh); }).value_or(params.battery_capacity_kwh);
    params.min_charge_kwh =
        min_charge_kwh.or_else([&] { return widen(vehicle.min_charge_kwh); }).value_or(0.1 * params.battery_capacity_kwh);
    // charge_target_pct multiplies the capacity directly, e.g. 0.8 times 60 kWh gives 48 kWh;
    // validation rejects any result above the capacity.
    params.charge_target_kwh = params.battery_capacity_kwh * static_cast<double>(vehicle.charge_target_pct);
    return params;
}

// Returns the first check that fails. isfinite is tested first in each check, so NaN and infinity
// are rejected. Together the checks require 0 <= min < target <= capacity and 0 <= initial <=
// capacity.
Result<void> validate_ev_plan_params(const EvPlanParams& p) {
    const auto bad = [](std::string what) {
        return fail(Error("Invalid vehicle for EV planning", {std::move(what)}));
    };
    const auto kwh = [](double v) { return fmt::format("{:.1f} kWh", v); };
    if (!std::isfinite(p.battery_capacity_kwh) || p.battery_capacity_kwh <= 0.0)
        return bad(fmt::format("battery capacity must be positive (got {})", kwh(p.battery_capacity_kwh)));
    if (!std::isfinite(p.min_charge_kwh) || p.min_charge_kwh < 0.0 || p.min_charge_kwh >= p.battery_capacity_kwh)
        return bad(fmt::format("minimum charge {} must lie between 0 and the capacity {}", kwh(p.min_charge_kwh),
                               kwh(p.battery_capacity_kwh)));
    if (!std::isfinite(p.initial_charge_kwh) || p.initial_charge_kwh < 0.0 ||
        p.initial_charge_kwh > p.battery_capacity_kwh)
        return bad(fmt::format("initial charge {} must lie between 0 and the capacity {}", kwh(p.initial_charge_kwh),
                               kwh(p.battery_capacity_kwh)));
    if (!std::isfinite(p.charge_target_kwh) || p.charge_target_kwh <= p.min_charge_kwh ||
        p.charge_target_kwh > p.battery_capacity_kwh)
        return bad(fmt::format("charge target {} must lie above the minimum charge {} and within the capacity {}",
                               kwh(p.charge_target_kwh), kwh(p.min_charge_kwh), kwh(p.battery_capacity_kwh)));
    // An absent power limit passes; a present one must be finite and above zero.
    if (p.max_charge_power_kw && !(std::isfinite(*p.max_charge_power_kw) && *p.max_charge_power_kw > 0.0))
        return bad(fmt::format("maximum charging power must be positive (got {:.1f} kW)", *p.max_charge_power_kw));
    return {};
}

namespace ev_fast {

// Sums the energy of edges from position from up to to, where edge l joins path[l] and path[l +
// 1]. The l + 1 < size bound keeps the loop inside the path, so passing path.size() as to covers
// every edge. Missing edges add nothing and read errors are returned.
Result<double> path_energy_wh(const MappedGraph& graph, const EvProfile& ev, std::span<const std::uint32_t> path,
                              std::size_t from, std::size_t to) {
    double sum_wh = 0.0;
    for (std::size_t l = from; l < to && l + 1 < path.size(); ++l) {
        if (std::optional<EdgeView> edge = QR_TRY(graph.edge_between(path[l], path[l + 1])))
            sum_wh += static_cast<double>(ev.compute_energy_inline(*edge));
    }
    return sum_wh;
}

// Linear scan for the position at or after first whose node lies closest to the given node.
// Position first seeds the best, and only a strictly closer node replaces it, so ties keep the
// earliest position. If first is past the end, first is returned.
std::size_t nearest_position(const MappedGraph& graph, std::span<const std::uint32_t> path, std::size_t first,
                             std::uint32_t node) {
    const NodeCoord c = graph.node_coord(node);
    const DistanceFrom from(static_cast<double>(c.lat), static_cast<double>(c.lon));
    std::size_t best = first;
    double best_m = 0.0;
    for (std::size_t i = first; i < path.size(); ++i) {
        const NodeCoord p = graph.node_coord(path[i]);
        const double d = from.to_m(static_cast<double>(p.lat), static_cast<double>(p.lon));
        if (i == first || d < best_m) {
            best = i;
            best_m = d;
        }
    }
    return best;
}

// A zero or negative addition takes no time, so no division is done. Example: 20 kWh at 50 kW
// takes 24 minutes.
double charge_minutes(double added_kwh, double power_kw) { return added_kwh > 0.0 ? added_kwh / power_kw * 60.0 : 0.0; }

}  // namespace ev_fast

}  // namespace quorvel_routing
