#pragma once
// The GeoJSON document of a planned electric-vehicle route: one line per leg between charging
// stops (with elevations where the graph has them), a marker per charging stop, per-leg battery
// figures and a summary. Serialised and written with route_file.hpp.

#include <nlohmann/json.hpp>

#include "quorvel_routing/ev_routing_fast.hpp"
#include "quorvel_routing/graph.hpp"
#include "quorvel_routing/platform/error.hpp"
#include "quorvel_routing/profile.hpp"

namespace route_calculator {

// Legs are paired with the result's paths by position; a leg without a path is counted in
// "legs" and "leg_total" but not drawn. Fails only when a path step's edge cannot be decoded
// (a corrupt graph file); odd figures (a capacity of 0) become nulls, not errors.
[[nodiscard]] quorvel_routing::Result<nlohmann::json> build_ev_geojson(
    const quorvel_routing::MappedGraph& graph, const quorvel_routing::EvRouteFastResult& route,
    const quorvel_routing::RoutingProfile& profile, const quorvel_routing::EvPlanParams& params, double start_lat,
    double start_lon, double end_lat, double end_lon, double route_time_ms);

}  // namespace route_calculator
