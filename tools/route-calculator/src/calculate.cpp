// calculate: one route on the road graph loaded from the database inside a box around the points.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "calculate_graph.hpp"
#include "commands.hpp"
#include "quorvel_routing/charging.hpp"
#include "quorvel_routing/database.hpp"
#include "quorvel_routing/ev_routing.hpp"
#include "quorvel_routing/ev_routing_fast.hpp"
#include "quorvel_routing/platform/log.hpp"
#include "quorvel_routing/platform/text.hpp"
#include "route_file.hpp"
#include "route_report.hpp"

namespace route_calculator {

namespace qr = quorvel_routing;
namespace gx = quorvel_routing::gravix;
using qr::text::f32;
using qr::text::f64;

namespace {

// The configured route with the command line's coordinates and addresses applied.
qr::RouteConfig route_with_overrides(const Calculate& args, qr::RouteConfig route) {
    // Each coordinate given on the command line replaces only that field of the configured point.
    if (args.start_lat) route.start.latitude = *args.start_lat;
    if (args.start_lon) route.start.longitude = *args.start_lon;
    if (args.end_lat) route.end.latitude = *args.end_lat;
    if (args.end_lon) route.end.longitude = *args.end_lon;
    // An address replaces the whole point with zero coordinates, discarding any coordinate set
    // above; point_of reads zero coordinates plus an address as a request to resolve the address.
    if (args.start_address) route.start = qr::Coordinate{0.0, 0.0, args.start_address};
    if (args.end_address) route.end = qr::Coordinate{0.0, 0.0, args.end_address};
    return route;
}

// An address counts only when both coordinates are exactly zero.
Result<qr::LatLon> point_of(qr::DatabaseClient& client, const qr::Coordinate& c, const char* which) {
    // The stored coordinates are used when there is no address or either coordinate is non-zero,
    // so an address next to real coordinates is never resolved.
    if (!c.address || c.latitude != 0.0 || c.longitude != 0.0) return qr::LatLon{c.latitude, c.longitude};
    return resolve_logged(client, *c.address, which);
}

qr::RoutingProfile profile_for(const Calculate& args, const qr::Config& config) {
    // The command line's profile name, when given, wins over the configured one.
    qr::RoutingProfile profile =
        qr::RoutingProfile::by_name_with_config(args.profile.value_or(config.route.profile), config.vehicle);
    // Country codes from the configuration are upper-cased on entry, so "de" and "DE" share one
    // entry; the command line's toll flags are applied afterwards.
    for (const auto& [country, avoid] : config.route.avoid_tolls) profile.toll_avoidance()[qr::ascii_upper(country)] = avoid;
    profile = std::move(profile).with_toll_overrides(args.avoid_tolls, args.allow_tolls, args.allow_all_tolls);
    qr::log::info(kLogTarget, "Using routing profile: {} (cost unit: {})", profile.name(), profile.cost_unit());
    std::vector<std::string> avoided;
    for (const auto& [country, avoid] : profile.toll_avoidance())
        if (avoid) avoided.push_back(country);
    if (!avoided.empty()) qr::log::info(kLogTarget, "Avoiding tolls in: {}", qr::text::debug_list(avoided));
    return profile;
}

struct LoadedArea {
    std::vector<qr::NodeRecord> nodes;
    std::vector<qr::EdgeData> edges;
};

// Both queries run before either emptiness check, so a failing edge query is reported even for an
// area without nodes.
Result<LoadedArea> load_area(qr::DatabaseClient& client, const qr::BoundingBox& box) {
    LoadedArea area;
    area.nodes = QR_TRY(qr::load_nodes(client, box));
    area.edges = QR_TRY(qr::load_edges(client, box));
    if (area.nodes.empty())
        return qr::fail(
            "No nodes found in the specified area. Try increasing --bbox-margin or check if data is imported.");
    if (area.edges.empty())
        return qr::fail(
            "No edges found in the specified area. Try increasing --bbox-margin or check if routing_edges is populated "
            "(use gravix-import).");
    return area;
}

void log_route_ends(const gx::Graph& graph, const std::vector<std::int64_t>& route) {
    // The pointers are dereferenced without a check, so the route must be non-empty and both of
    // its ends must be nodes of graph.
    const gx::Node* first = gx::find_node(graph, route.front());
    const gx::Node* last = gx::find_node(graph, route.back());
    qr::log::info(kLogTarget, "Using start node: {} at ({}, {})", first->id, f32(first->lat), f32(first->lon));
    qr::log::info(kLogTarget, "Using end node: {} at ({}, {})", last->id, f32(last->lat), f32(last->lon));
    qr::log::info(kLogTarget, "Route found with {} nodes", route.size());
}

// Charge stops along the found route, at stations of the box that fit the vehicle.
Result<void> plan_stops(const Calculate& args, const qr::Config& config, const qr::RoutingProfile& profile,
                        qr::DatabaseClient& client, const qr::BoundingBox& box, const LoadedArea& area,
                        const std::vector<std::int64_t>& route) {
    // profile.ev() is dereferenced, so this must only run for a profile that has EV settings, as
    // run_calculate checks before calling.
    const qr::EvPlanParams params = qr::ev_plan_params(*profile.ev(), config.vehicle, args.initial_charge, args.min_charge);
    QR_TRY(qr::validate_ev_plan_params(params));
    qr::log::info(kLogTarget, "EV mode: battery {:.0f} kWh, initial {:.1f} kWh, reserve {:.1f} kWh",
                  params.battery_capacity_kwh, params.initial_charge_kwh, params.min_charge_kwh);
    // Costs and coordinates come from the same loaded area the route was found in, so the planner
    // sees the graph the route used.
    const qr::EdgeMaps maps = qr::build_edge_maps(area.edges, profile);
    qr::NodeTable node_table;
    node_table.reserve(area.nodes.size());
    for (const qr::NodeRecord& n : area.nodes) node_table[n.id] = qr::LatLon{n.lat, n.lon};
    std::vector<qr::ChargingStation> stations = QR_TRY(qr::load_charging_stations(client, box, std::nullopt));
    // Stations that fit none of the vehicle's plug types are removed before planning.
    stations = qr::filter_by_plug_types(std::move(stations), config.vehicle.plug_types);
    print(qr::display_ev_route(qr::plan_charge_stops(route, maps, node_table, stations, params)));
    return {};
}

}  // namespace

Result<void> run_calculate(Calculate args) {
    qr::log::info(kLogTarget, "Loading configuration from {}", args.config_dir);
    const qr::Config config = QR_TRY(qr::Config::load_from_dir(args.config_dir));
    const qr::RouteConfig route_config = route_with_overrides(args, config.route);

    qr::log::info(kLogTarget, "Connecting to {} database...", args.target);
    const qr::DatabaseConnection& target = QR_TRY(get_database_connection(config.database, args.target)).get();
    qr::DatabaseClient client = QR_TRY(qr::connect(target));
    const qr::LatLon start = QR_TRY(point_of(client, route_config.start, "start"));
    const qr::LatLon end = QR_TRY(point_of(client, route_config.end, "end"));
    qr::log::info(kLogTarget, "Route: ({}, {}) -> ({}, {})", f64(start.lat), f64(start.lon), f64(end.lat),
                  f64(end.lon));

    const qr::RoutingProfile profile = profile_for(args, config);
    // The box spans both points plus bbox_margin, and every query below is limited to it.
    const qr::BoundingBox box = QR_TRY(route_box(start, end, args.bbox_margin));
    const LoadedArea area = QR_TRY(load_area(client, box));

    const gx::Graph graph = build_route_graph(area.nodes, area.edges, profile);
    // A failure to find candidate nodes near the points ends the command before any routing is
    // tried.
    const Candidates candidates = QR_TRY(find_candidates(area.nodes, graph, start, end));
    std::optional<std::vector<std::int64_t>> route = route_over_candidates(area.nodes, graph, candidates);
    // The message cites kCandidateRadiusM as the largest radius tried by route_over_candidates.
    if (!route)
        return qr::fail(fmt::format("No route found after trying up to {:.0f}m radius. The start and end areas may be "
                                    "in disconnected components of the graph.",
                                    kCandidateRadiusM));
    log_route_ends(graph, *route);

    // The same input and statistics feed both the printed report and the optional GeoJSON file, so
    // both describe one route.
    const DatabaseReportInput report{profile.name(), std::string(profile.cost_unit()), start, end, *route};
    const DatabaseRouteStats stats = database_route_stats(graph, *route, area.edges, profile);
    print(render_database_report(report, stats));
    if (args.output) {
        QR_TRY(write_json_file(*args.output, database_route_geojson(report, stats)));
        print(fmt::format("\nRoute saved to {}\n", *args.output));
    }
    // Charge planning runs last, so when it fails the report has already been printed and any
    // output file written.
    if (profile.ev()) QR_TRY(plan_stops(args, config, profile, client, box, area, *route));
    return {};
}

}  // namespace route_calculator
