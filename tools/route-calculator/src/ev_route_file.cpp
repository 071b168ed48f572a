/*
 * Builds the GeoJSON FeatureCollection for a fast electric-vehicle route. build_ev_geojson pairs
 * each summary leg with its node path by position. For each pair, leg_geometry walks the path and
 * reads each step's edge for elevations, and leg_properties adds the leg's battery figures, its
 * sampled battery curve and any charging stop. charge_stop_point then places a marker at that
 * leg's last node. Ascent and descent are summed unrounded over all drawn legs and rounded once,
 * in route_properties, beside the summary totals and the planning parameters.
 */
#include "ev_route_file.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel_routing/platform/text.hpp"
#include "quorvel_routing/spatial.hpp"

namespace route_calculator {

namespace qr = quorvel_routing;
using nlohmann::json;
using qr::text::round_to;

namespace {

struct LegGeometry {
    json coordinates = json::array();
    double ascent_m = 0.0;  // unrounded, so the route totals round only once
    double descent_m = 0.0;
};

json lon_lat(const qr::NodeCoord& c) { return json::array({static_cast<double>(c.lon), static_cast<double>(c.lat)}); }

json lon_lat(const qr::LatLon& p) { return json::array({p.lon, p.lat}); }

json feature(json geometry, json properties) {
    return {{"type", "Feature"}, {"geometry", std::move(geometry)}, {"properties", std::move(properties)}};
}

// The first position has no elevation: nothing leads to it. Every later one carries the
// elevation where the step's edge (the first out-edge reaching the next node) has elevations.
qr::Result<LegGeometry> leg_geometry(const qr::MappedGraph& graph, std::span<const std::uint32_t> path) {
    LegGeometry leg;
    // An empty path yields an empty line with zero ascent and descent.
    if (path.empty()) return leg;
    leg.coordinates.push_back(lon_lat(graph.node_coord(path.front())));
    for (std::size_t k = 1; k < path.size(); ++k) {
        json position = lon_lat(graph.node_coord(path[k]));
        // A decode failure aborts the whole document. A missing edge only leaves this position
        // two-dimensional, so one line can mix positions with and without elevation.
        std::optional<qr::EdgeView> edge = QR_TRY(graph.edge_between(path[k - 1], path[k]));
        if (edge && edge->has_elevation) {
            // An edge from 120.0 m to 135.5 m adds 15.5 to ascent, and a flat edge adds 0 to
            // descent. The elevation written below is unrounded.
            const float delta_m = edge->elevation_to_m - edge->elevation_from_m;
            if (delta_m > 0.0f) leg.ascent_m += delta_m;
            else leg.descent_m += -delta_m;
            position.push_back(static_cast<double>(edge->elevation_to_m));
        }
        leg.coordinates.push_back(std::move(position));
    }
    return leg;
}

// The battery falls along a straight line from the start to the end content. At most ten values
// at whole multiples of one step from the first node, so a long leg need not show its last node.
json battery_samples_kwh(double start_kwh, double end_kwh, std::size_t node_count) {
    // Requires node_count of at least two, which leg_properties checks. With 25 nodes, last is 24
    // and step is 24/9 = 2, giving ten samples at nodes 0, 2, ..., 18. With 5 nodes the step is 1,
    // giving five samples that end on the last node.
    const std::size_t last = node_count - 1;
    const std::size_t step = last / std::min<std::size_t>(last, 9);
    const std::size_t count = std::min<std::size_t>(node_count, 10);
    json samples = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = std::min(i * step, last);
        // The charge is linear in the node index: 60 to 40 kWh over last = 24 gives 60 - 18 * 20 /
        // 24 = 45.0 at node 18.
        const double kwh = k == 0 ? start_kwh
                                  : start_kwh - static_cast<double>(k) * (start_kwh - end_kwh) / static_cast<double>(last);
        samples.push_back(round_to(kwh, 1));
    }
    return samples;
}

// Shared by the leg's "charge_stop" object and the stop's marker. Only for a leg with a station.
json charge_stop_fields(const qr::RouteLeg& leg) {
    // Dereferences station_name, so both callers test it first.
    return {
        {"station_id", leg.station_id},
        {"station_name", *leg.station_name},
        {"power_kw", static_cast<double>(leg.charge_power_kw)},
        {"energy_added_kwh", round_to(leg.energy_added_kwh, 1)},
        {"charge_time_min", round_to(leg.charge_time_min, 1)},
        {"battery_after_kwh", round_to(leg.battery_after_kwh, 1)},
    };
}

// A capacity of 0 gives a non-finite share, which the writer turns into null.
double percent_of(double kwh, double capacity_kwh) { return round_to(kwh / capacity_kwh * 100.0, 1); }

// index is zero-based, and total counts every summary leg, drawn or not.
struct LegPosition {
    std::size_t index = 0;
    std::size_t total = 0;
};

json leg_properties(const qr::RouteLeg& leg, LegPosition at, std::size_t route_nodes, const LegGeometry& geometry,
                    double capacity_kwh) {
    // Distance and energy are converted from metres and watt-hours: 12340 m becomes 12.34 km, and
    // 8500 Wh becomes 8.5 kWh.
    json props = {
        {"type", "route_leg"},
        {"leg_index", at.index},
        {"leg_total", at.total},
        {"distance_km", round_to(leg.distance_m / 1000.0, 2)},
        {"energy_kwh", round_to(leg.energy_wh / 1000.0, 2)},
        {"battery_start_kwh", round_to(leg.battery_start_kwh, 1)},
        {"battery_end_kwh", round_to(leg.battery_end_kwh, 1)},
        {"battery_start_pct", percent_of(leg.battery_start_kwh, capacity_kwh)},
        {"battery_end_pct", percent_of(leg.battery_end_kwh, capacity_kwh)},
        {"route_nodes", route_nodes},
        {"ascent_m", round_to(geometry.ascent_m, 1)},
        {"descent_m", round_to(geometry.descent_m, 1)},
    };
    if (leg.station_name) props["charge_stop"] = charge_stop_fields(leg);
    // A path of fewer than two nodes gets no samples, which keeps battery_samples_kwh within its
    // precondition.
    if (route_nodes >= 2)
        props["battery_samples_kwh"] = battery_samples_kwh(leg.battery_start_kwh, leg.battery_end_kwh, route_nodes);
    return props;
}

json charge_stop_point(const qr::RouteLeg& leg, std::size_t leg_index, const qr::NodeCoord& stop) {
    json props = charge_stop_fields(leg);
    props["type"] = "charge_stop";
    props["marker-symbol"] = "fuel";
    props["marker-color"] = "#00aa00";
    // The stop sits at the leg's last node, so the charge on arrival is the leg's end charge. The
    // charge after the stop comes from charge_stop_fields.
    props["battery_before_kwh"] = round_to(leg.battery_end_kwh, 1);
    props["leg_index"] = leg_index;
    return feature({{"type", "Point"}, {"coordinates", lon_lat(stop)}}, std::move(props));
}

struct RouteContext {
    const qr::RoutingProfile& profile;
    const qr::EvPlanParams& params;
    qr::LatLon start;
    qr::LatLon end;
    double route_time_ms = 0.0;
};

// The capacity and the initial and minimum charges are written unrounded, and "legs" counts every
// summary leg, including undrawn ones.
json route_properties(const qr::EvRouteResult& summary, const RouteContext& run, double ascent_m, double descent_m) {
    return {
        {"profile", run.profile.name()},
        {"cost_unit", std::string(run.profile.cost_unit())},
        {"total_distance_km", round_to(summary.total_distance_m / 1000.0, 2)},
        {"total_energy_kwh", round_to(summary.total_energy_wh / 1000.0, 2)},
        {"charge_stops", summary.charge_stop_count},
        {"total_charge_time_min", round_to(summary.total_charge_time_min, 1)},
        {"final_charge_kwh", round_to(summary.final_charge_kwh, 1)},
        {"battery_capacity_kwh", run.params.battery_capacity_kwh},
        {"initial_charge_kwh", run.params.initial_charge_kwh},
        {"min_charge_kwh", run.params.min_charge_kwh},
        {"legs", summary.legs.size()},
        {"total_ascent_m", round_to(ascent_m, 1)},
        {"total_descent_m", round_to(descent_m, 1)},
        {"route_time_ms", round_to(run.route_time_ms, 1)},
        {"start", lon_lat(run.start)},
        {"end", lon_lat(run.end)},
    };
}

}  // namespace

qr::Result<json> build_ev_geojson(const qr::MappedGraph& graph, const qr::EvRouteFastResult& route,
                                  const qr::RoutingProfile& profile, const qr::EvPlanParams& params, double start_lat,
                                  double start_lon, double end_lat, double end_lon, double route_time_ms) {
    const std::vector<qr::RouteLeg>& legs = route.summary.legs;
    // Legs beyond the last path are counted but not drawn, and paths beyond the last leg are
    // ignored.
    const std::size_t drawn = std::min(legs.size(), route.leg_paths.size());
    json features = json::array();
    double ascent_m = 0.0;
    double descent_m = 0.0;
    for (std::size_t i = 0; i < drawn; ++i) {
        const std::vector<std::uint32_t>& path = route.leg_paths[i];
        LegGeometry geometry = QR_TRY(leg_geometry(graph, path));
        ascent_m += geometry.ascent_m;
        descent_m += geometry.descent_m;
        json props = leg_properties(legs[i], {i, legs.size()}, path.size(), geometry, params.battery_capacity_kwh);
        features.push_back(feature({{"type", "LineString"}, {"coordinates", std::move(geometry.coordinates)}},
                                   std::move(props)));
        // Each marker follows its leg's line in the feature list. An empty path has no node to
        // place a marker on, so none is added.
        if (legs[i].station_name && !path.empty())
            features.push_back(charge_stop_point(legs[i], i, graph.node_coord(path.back())));
    }
    // Coordinates go in as latitude then longitude, the order LatLon uses.
    const RouteContext run{profile, params, {start_lat, start_lon}, {end_lat, end_lon}, route_time_ms};
    return json{{"type", "FeatureCollection"},
                {"properties", route_properties(route.summary, run, ascent_m, descent_m)},
                {"features", std::move(features)}};
}

}  // namespace route_calculator
