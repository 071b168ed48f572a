#pragma once
// What the EV planner's sources share and nobody else needs.

#include <span>
#include <string_view>

#include "quorvel_routing/ev_routing_fast.hpp"

namespace quorvel_routing::ev_fast {

inline constexpr std::string_view kTarget = "quorvel_routing::ev_routing_fast";

// The graph and the request's fixed inputs, handed to every stage together.
struct PlanContext {
    const MappedGraph& graph;
    const RoutingProfile& profile;
    const EvProfile& ev;
    const EvPlanParams& params;
    std::span<const ChargingStation> stations;
    std::uint64_t max_steps;
};

// Traction energy in Wh of the path's steps [from, to) along the first edge of each step; a
// step without an edge adds nothing.
[[nodiscard]] Result<double> path_energy_wh(const MappedGraph& graph, const EvProfile& ev,
                                            std::span<const std::uint32_t> path, std::size_t from, std::size_t to);

// The position in `path` from `first` on whose node is nearest to `node`, the first on ties.
[[nodiscard]] std::size_t nearest_position(const MappedGraph& graph, std::span<const std::uint32_t> path,
                                           std::size_t first, std::uint32_t node);

// The charge time in minutes of `added_kwh` at `power_kw`; 0 when nothing is added.
[[nodiscard]] double charge_minutes(double added_kwh, double power_kw);

}  // namespace quorvel_routing::ev_fast
