/*
 * Turns a computed route into statistics, a text report and a one-line GeoJSON document, in two
 * forms. The fast form walks a path of mapped-graph node indices. The database form walks int64
 * node ids against a gravix graph and a list of edge records looked up by node pair. Both forms
 * fill a RouteStats with positions, great-circle distance, ascent, descent and elevation range.
 * The render and geojson functions only read that RouteStats, so it must be built first. The
 * elevation block and the single-feature collection serve both forms.
 */
#include "route_report.hpp"

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <cmath>

#include "quorvel_routing/platform/text.hpp"
#include "quorvel_routing/spatial.hpp"

namespace route_calculator {

namespace qr = quorvel_routing;
using qr::text::f64;

namespace {

nlohmann::json position(const qr::NodeCoord& c) {
    return nlohmann::json::array({static_cast<double>(c.lon), static_cast<double>(c.lat)});
}

float round1_f32(float v) { return std::round(v * 10.0f) / 10.0f; }

// The lowest and highest elevation seen so far.
void fold_elevation(RouteStats& stats, float elevation_m) {
    // The first value sets both bounds.
    stats.min_elevation_m = stats.min_elevation_m ? std::min(*stats.min_elevation_m, elevation_m) : elevation_m;
    stats.max_elevation_m = stats.max_elevation_m ? std::max(*stats.max_elevation_m, elevation_m) : elevation_m;
}

}  // namespace

// Distance is the sum of great-circle segments between consecutive nodes, not of edge lengths. The
// minimum and maximum come only from each step's end elevation, so the first node's elevation
// never enters them.
qr::Result<RouteStats> fast_route_stats(const qr::MappedGraph& graph, std::span<const std::uint32_t> path) {
    RouteStats stats;
    if (path.empty()) return stats;
    stats.coordinates.push_back(position(graph.node_coord(path.front())));
    for (size_t i = 1; i < path.size(); ++i) {
        std::uint32_t u = path[i - 1], v = path[i];
        qr::NodeCoord cu = graph.node_coord(u), cv = graph.node_coord(v);
        stats.distance_m += qr::haversine_m(cu.lat, cu.lon, cv.lat, cv.lon);

        // A decode failure aborts the stats. A missing edge, or one without elevations, leaves the
        // position two-dimensional and adds nothing.
        std::optional<qr::EdgeView> found = QR_TRY(graph.edge_between(u, v));
        nlohmann::json pos = position(cv);
        if (found && found->has_elevation) {
            float to = found->elevation_to_m;
            float d = to - found->elevation_from_m;
            // A zero change takes the descent branch and adds nothing.
            if (d > 0) stats.ascent_m += d;
            else stats.descent_m += -d;
            fold_elevation(stats, to);
            stats.has_elevation = true;
            // Positions carry the elevation rounded to 0.1 m, while the totals stay unrounded.
            pos.push_back(static_cast<double>(round1_f32(to)));
        }
        stats.coordinates.push_back(std::move(pos));
    }
    return stats;
}

std::string render_elevation_block(const RouteStats& stats) {
    std::string out = "\n--- Elevation Profile ---\n";
    // Figures here are in whole metres, and the min and max lines need both bounds.
    out += fmt::format("Total ascent:    {:.0f} m\n", stats.ascent_m);
    out += fmt::format("Total descent:   {:.0f} m\n", stats.descent_m);
    if (stats.min_elevation_m && stats.max_elevation_m) {
        out += fmt::format("Min elevation:   {:.0f} m\n", *stats.min_elevation_m);
        out += fmt::format("Max elevation:   {:.0f} m\n", *stats.max_elevation_m);
    }
    return out;
}

std::string render_fast_report(const FastReportInput& in, const RouteStats& stats) {
    std::string out = "\n=== Route Calculation Results (Fast) ===\n";
    out += fmt::format("Profile: {} ({})\n", in.profile_name, in.cost_unit);
    out += fmt::format("Start: ({}, {})\n", f64(in.start.lat), f64(in.start.lon));
    out += fmt::format("End: ({}, {})\n", f64(in.end.lat), f64(in.end.lon));
    out += fmt::format("Route nodes: {}\n", in.route_nodes);
    // The distance comes from the stats, not from the input: 12340 m prints as "12.34 km".
    out += fmt::format("Total distance: {:.2f} km\n", stats.distance_m / 1000.0);
    out += fmt::format("Total cost: {:.1f} {}\n", in.cost, in.cost_unit);
    out += fmt::format("Nodes explored: {}\n", in.nodes_explored);
    // The search line appears only when landmarks were used.
    if (in.landmarks > 0) out += fmt::format("Search: A* with {} landmarks\n", in.landmarks);
    out += fmt::format("Route time: {:.1f} ms\n", in.route_time_ms);
    out += fmt::format("Total time: {:.1f} ms\n", in.total_time_ms);
    if (stats.has_elevation) out += render_elevation_block(stats);
    return out;
}

// Builds a single LineString feature that carries the route figures; the collection has no
// properties of its own.
nlohmann::json route_feature_collection(nlohmann::json coordinates, nlohmann::json properties) {
    nlohmann::json feature = {
        {"type", "Feature"},
        {"geometry", {{"type", "LineString"}, {"coordinates", std::move(coordinates)}}},
        {"properties", std::move(properties)},
    };
    return {{"type", "FeatureCollection"}, {"features", nlohmann::json::array({std::move(feature)})}};
}

nlohmann::json fast_route_geojson(const FastReportInput& in, const RouteStats& stats) {
    nlohmann::json props = {
        {"profile", in.profile_name},
        {"cost_unit", in.cost_unit},
        {"distance_km", qr::text::round_to(stats.distance_m / 1000.0, 2)},
        {"total_cost", qr::text::round_to(in.cost, 1)},
        {"route_nodes", in.route_nodes},
        {"nodes_explored", in.nodes_explored},
        {"route_time_ms", qr::text::round_to(in.route_time_ms, 1)},
        {"start", nlohmann::json::array({in.start.lon, in.start.lat})},
        {"end", nlohmann::json::array({in.end.lon, in.end.lat})},
    };
    // Elevation keys are added only when some edge had elevations.
    if (stats.has_elevation) {
        props["total_ascent_m"] = qr::text::round_to(stats.ascent_m, 1);
        props["total_descent_m"] = qr::text::round_to(stats.descent_m, 1);
        if (stats.min_elevation_m) props["min_elevation_m"] = static_cast<double>(round1_f32(*stats.min_elevation_m));
        if (stats.max_elevation_m) props["max_elevation_m"] = static_cast<double>(round1_f32(*stats.max_elevation_m));
    }
    // stats is const, so its coordinates are copied into the document.
    return route_feature_collection(stats.coordinates, std::move(props));
}

// ---- the database form ------------------------------------------------------------------------

namespace {

// Combines both node ids into one hash for the pair key.
struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
        return absl::HashOf(p.first, p.second);
    }
};
using EdgeByPair = absl::flat_hash_map<std::pair<std::int64_t, std::int64_t>, const qr::EdgeData*, PairHash>;

EdgeByPair edges_by_pair(std::span<const qr::EdgeData> edges) {
    EdgeByPair by_pair;
    by_pair.reserve(edges.size());
    // When two records share a node pair, the later one wins. The map holds pointers into `edges`,
    // which must outlive it.
    for (const qr::EdgeData& e : edges) by_pair[{e.from_node, e.to_node}] = &e;
    return by_pair;
}

nlohmann::json position(const qr::gravix::Node& n) {
    return nlohmann::json::array({static_cast<double>(n.lon), static_cast<double>(n.lat)});
}

// The first node's elevation is the from-elevation of the first record in the list that leaves it,
// whichever edge that is. It enters the elevation range but does not set has_elevation.
nlohmann::json first_position(const qr::gravix::Node& first, std::span<const qr::EdgeData> edges, RouteStats& stats) {
    nlohmann::json pos = position(first);
    auto leaving = std::find_if(edges.begin(), edges.end(), [&](const qr::EdgeData& e) { return e.from_node == first.id; });
    if (leaving != edges.end() && leaving->from_elevation_m) {
        pos.push_back(static_cast<double>(round1_f32(*leaving->from_elevation_m)));
        fold_elevation(stats, *leaving->from_elevation_m);
    }
    return pos;
}

std::optional<double> estimated_time_s(const qr::RoutingProfile& profile, std::span<const std::int64_t> route,
                                       const EdgeByPair& by_pair) {
    // Only car profiles get a time. Any other profile gives no estimate, and the report and
    // document then leave the time out.
    const qr::CarProfile* car = profile.car();
    if (!car) return std::nullopt;
    // A distance-only car profile is timed with the car_fast profile's costs, and any other car
    // profile with its own costs.
    const qr::CarProfile car_fast = car->distance_only ? qr::CarProfile::car_fast() : qr::CarProfile{};
    const qr::CarProfile& timing = car->distance_only ? car_fast : *car;
    double seconds = 0.0;
    for (std::size_t i = 1; i < route.size(); ++i) {
        auto it = by_pair.find({route[i - 1], route[i]});
        // Steps without a matching edge record are skipped, as are impassable costs, and the rest
        // are summed as seconds. A route of fewer than two nodes gives 0 seconds, not a missing
        // estimate.
        if (it == by_pair.end()) continue;
        const float cost = timing.compute_cost(*it->second);
        if (cost < qr::kImpassableCost) seconds += cost;
    }
    return seconds;
}

}  // namespace

DatabaseRouteStats database_route_stats(const qr::gravix::Graph& graph, std::span<const std::int64_t> route,
                                        std::span<const qr::EdgeData> edges, const qr::RoutingProfile& profile) {
    DatabaseRouteStats out;
    RouteStats& stats = out.route;
    const EdgeByPair by_pair = edges_by_pair(edges);
    // The time is computed before the empty check, so an empty route still gets a time for car
    // profiles.
    out.estimated_time_s = estimated_time_s(profile, route, by_pair);
    if (route.empty()) return out;
    if (const qr::gravix::Node* first = qr::gravix::find_node(graph, route.front()))
        stats.coordinates.push_back(first_position(*first, edges, stats));
    for (std::size_t i = 1; i < route.size(); ++i) {
        const qr::gravix::Node* a = qr::gravix::find_node(graph, route[i - 1]);
        const qr::gravix::Node* b = qr::gravix::find_node(graph, route[i]);
        // A step with an unknown node adds neither distance nor a position. Each step reads its
        // own pair, so one unknown node in the middle drops both steps that touch it.
        if (!a || !b) continue;
        stats.distance_m += 1000.0f * qr::gravix::great_circle_km(a->lat, a->lon, b->lat, b->lon);
        nlohmann::json pos = position(*b);
        auto it = by_pair.find({a->id, b->id});
        // Both end elevations are needed here, unlike first_position, which reads only the
        // from-elevation.
        if (it != by_pair.end() && it->second->from_elevation_m && it->second->to_elevation_m) {
            const float to = *it->second->to_elevation_m;
            const float d = to - *it->second->from_elevation_m;
            if (d > 0) stats.ascent_m += d;
            else stats.descent_m += -d;
            fold_elevation(stats, to);
            stats.has_elevation = true;
            pos.push_back(static_cast<double>(round1_f32(to)));
        }
        stats.coordinates.push_back(std::move(pos));
    }
    return out;
}

std::string render_database_report(const DatabaseReportInput& in, const DatabaseRouteStats& stats) {
    std::string out = "\n=== Route Calculation Results ===\n";
    out += fmt::format("Profile: {} ({})\n", in.profile_name, in.cost_unit);
    out += fmt::format("Start: ({}, {})\n", f64(in.start.lat), f64(in.start.lon));
    out += fmt::format("End: ({}, {})\n", f64(in.end.lat), f64(in.end.lon));
    // The node count is that of the input ids, which may exceed the positions drawn.
    out += fmt::format("Route nodes: {}\n", in.route_node_ids.size());
    out += fmt::format("Total distance: {:.2f} km\n", stats.route.distance_m / 1000.0);
    if (stats.estimated_time_s) {
        const double t = *stats.estimated_time_s;
        const auto hours = static_cast<std::uint32_t>(std::floor(t / 3600.0));
        // Hours are floored and the remainder is rounded to minutes. For 5430 s, that is 1 h plus
        // 1830 s, and 30.5 min rounds to 31, giving "1h 31min"; 2700 s gives "45 min".
        const auto minutes = static_cast<std::uint32_t>(std::round(std::fmod(t, 3600.0) / 60.0));
        if (hours > 0) out += fmt::format("Estimated time: {}h {:02}min\n", hours, minutes);
        else out += fmt::format("Estimated time: {} min\n", minutes);
    }
    if (stats.route.has_elevation) out += render_elevation_block(stats.route);
    const std::span<const std::int64_t> ids = in.route_node_ids;
    // At most ten ids are listed; a longer route shows its first ten under a label that says so.
    if (ids.size() <= 10) out += fmt::format("\nRoute node IDs: {}\n", qr::text::debug_list(ids));
    else out += fmt::format("\nRoute node IDs (first 10): {}\n", qr::text::debug_list(ids.first(10)));
    return out;
}

nlohmann::json database_route_geojson(const DatabaseReportInput& in, const DatabaseRouteStats& stats) {
    const RouteStats& s = stats.route;
    nlohmann::json props = {
        {"profile", in.profile_name},
        {"cost_unit", in.cost_unit},
        {"distance_km", qr::text::round_to(s.distance_m / 1000.0, 2)},
        {"route_nodes", in.route_node_ids.size()},
        {"start", nlohmann::json::array({in.start.lon, in.start.lat})},
        {"end", nlohmann::json::array({in.end.lon, in.end.lat})},
    };
    // Rounded to whole seconds.
    if (stats.estimated_time_s) props["estimated_time_s"] = std::round(*stats.estimated_time_s);
    if (s.has_elevation) {
        props["total_ascent_m"] = qr::text::round_to(s.ascent_m, 1);
        props["total_descent_m"] = qr::text::round_to(s.descent_m, 1);
    }
    // Unlike the totals, the range is written whenever a bound exists, so a first-node elevation
    // alone gives min and max without ascent and descent.
    if (s.min_elevation_m) props["min_elevation_m"] = static_cast<double>(round1_f32(*s.min_elevation_m));
    if (s.max_elevation_m) props["max_elevation_m"] = static_cast<double>(round1_f32(*s.max_elevation_m));
    return route_feature_collection(s.coordinates, std::move(props));
}

}  // namespace route_calculator
