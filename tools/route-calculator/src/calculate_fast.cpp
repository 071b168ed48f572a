// calculate-fast: one route on the memory-mapped graph file.
#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "commands.hpp"
#include "quorvel_routing/database.hpp"
#include "quorvel_routing/landmarks.hpp"
#include "quorvel_routing/platform/log.hpp"
#include "quorvel_routing/platform/stopwatch.hpp"
#include "quorvel_routing/platform/text.hpp"
#include "quorvel_routing/profile.hpp"
#include "quorvel_routing/router.hpp"
#include "quorvel_routing/spatial.hpp"
#include "route_file.hpp"
#include "route_report.hpp"

namespace route_calculator {

namespace qr = quorvel_routing;
using qr::text::f64;

namespace {

// Logs where a requested point landed on the graph: the node index, its OSM id, the straight-line
// (haversine) distance in metres from the requested point, and its out-degree. The degree lookup
// can fail, so the function returns a Result and its callers wrap it in QR_TRY.
Result<void> log_snapped(const qr::MappedGraph& graph, const char* which, std::uint32_t node, const qr::LatLon& point) {
    qr::NodeCoord c = graph.node_coord(node);
    double distance_m = qr::haversine_m(point.lat, point.lon, c.lat, c.lon);
    std::uint32_t degree = QR_TRY(graph.out_degree(node));
    qr::log::info(kLogTarget, "  {} node: idx={} (OSM {}), {:.1f}m away, degree={}", which, node,
                  graph.node_osm_id(node), distance_m, degree);
    return {};
}

// Writing the route over the graph it is routed on would destroy the graph.
Result<void> refuse_output_over_graph(const std::optional<std::string>& output, const std::string& graph_file) {
    struct stat out_st {}, graph_st {};
    // When no output is asked for, or the output path does not exist yet, it cannot be the graph,
    // so the check passes. A failed stat of the graph file also passes here, and the graph open
    // that follows reports that failure.
    if (!output || ::stat(output->c_str(), &out_st) != 0 || ::stat(graph_file.c_str(), &graph_st) != 0) return {};
    // Comparing device and inode catches the same file reached through a different path spelling
    // or a hard link, which comparing path strings would miss.
    if (out_st.st_dev != graph_st.st_dev || out_st.st_ino != graph_st.st_ino) return {};
    return qr::fail(fmt::format("Refusing to write the route to {}: it is the graph file being routed on", *output));
}

}  // namespace

// Looks within 500 m first, and only when that finds nothing falls back to the single nearest node
// within 2000 m. An empty optional means nothing routable lies within 2000 m, while lookup errors
// propagate. With one candidate it is used as is. With several, each is scored by its distance
// plus a 100 m penalty when its out-degree is below 2. For example, a node 30 m away with degree 1
// scores 130 and loses to a node 80 m away with degree 3, which scores 80.
Result<std::optional<std::uint32_t>> snap_to_best_node(const qr::MappedGraph& graph, qr::NodeTest test, double lat,
                                                       double lon) {
    std::vector<qr::NearestNode> candidates = QR_TRY(graph.find_within(lat, lon, 500.0, test));
    if (candidates.empty()) {
        std::optional<qr::NearestNode> nearest = QR_TRY(graph.find_nearest(lat, lon, 2000.0, test));
        if (!nearest) return std::optional<std::uint32_t>{};
        return std::optional<std::uint32_t>{nearest->node};
    }
    if (candidates.size() == 1) return std::optional<std::uint32_t>{candidates.front().node};
    std::optional<std::uint32_t> best;
    // This value is never compared before it is set, because the `!best` test takes the first
    // candidate unconditionally.
    double best_score = 0.0;
    for (const auto& candidate : candidates) {
        std::uint32_t degree = QR_TRY(graph.out_degree(candidate.node));
        double score = candidate.distance_m + (degree < 2 ? 100.0 : 0.0);
        // The comparison is strict, so on equal scores the candidate that comes earlier in the
        // list is kept.
        if (!best || score < best_score) {
            best = candidate.node;
            best_score = score;
        }
    }
    return best;
}

// The landmark file beside the graph file when it is there, matches and holds for the profile;
// the log says which search will run and, once, why a landmark file that is there is not used.
std::optional<qr::Landmarks> usable_landmarks(const CalculateFast& args, const qr::MappedGraph& graph,
                                              const qr::RoutingProfile& profile) {
    const std::filesystem::path path = qr::landmark_path_for(args.graph_file);
    std::optional<qr::Landmarks> landmarks;
    std::error_code ec;
    // The error_code overload turns a filesystem error into "not there" instead of an exception,
    // so the search falls back to the straight-line bound.
    if (!args.no_landmarks && std::filesystem::exists(path, ec)) {
        auto opened = qr::Landmarks::open(path, graph, args.graph_file);
        if (opened) landmarks.emplace(std::move(*opened));
        else qr::log::warn(kLogTarget, "Landmark file {} not used: {}", path.string(), opened.error().message);
    }
    // A file that opened but has no metric for this profile is dropped here, and only the
    // straight-line log line below shows it.
    if (landmarks && landmarks->metric_for(profile)) {
        qr::log::info(kLogTarget, "Route search: A* with {} landmarks from {}", landmarks->count(), path.string());
        return landmarks;
    }
    qr::log::info(kLogTarget, "Route search: A* with the straight-line bound");
    return std::nullopt;
}

Result<void> run_calculate_fast(CalculateFast args) {
    const qr::platform::Stopwatch total_timer;
    qr::Config config = QR_TRY(qr::Config::load_from_dir(args.config_dir));

    // Runs before the graph is opened, so an output path that names the graph file stops the run
    // before any work is done.
    QR_TRY(refuse_output_over_graph(args.output, args.graph_file));
    qr::log::info(kLogTarget, "Opening graph file: {}", args.graph_file);
    qr::MappedGraph graph = QR_TRY(qr::MappedGraph::open(args.graph_file));

    // Missing coordinates read as 0.0. The config's point replaces a side only when both its
    // latitude and longitude are 0 and no address was given. So an explicit (0, 0) also falls back
    // to the config, while a lone --start-lat 52 keeps (52, 0).
    qr::LatLon start{args.start_lat.value_or(0.0), args.start_lon.value_or(0.0)};
    qr::LatLon end{args.end_lat.value_or(0.0), args.end_lon.value_or(0.0)};
    if (start.lat == 0.0 && start.lon == 0.0 && !args.start_address)
        start = qr::LatLon{config.route.start.latitude, config.route.start.longitude};
    if (end.lat == 0.0 && end.lon == 0.0 && !args.end_address)
        end = qr::LatLon{config.route.end.latitude, config.route.end.longitude};

    // The database is opened only when an address is given, and a resolved address overrides any
    // coordinates for that side.
    if (args.start_address || args.end_address) {
        const qr::DatabaseConnection& target = QR_TRY(get_database_connection(config.database, args.target)).get();
        qr::DatabaseClient client = QR_TRY(qr::connect(target));
        if (args.start_address) start = QR_TRY(resolve_logged(client, *args.start_address, "start"));
        if (args.end_address) end = QR_TRY(resolve_logged(client, *args.end_address, "end"));
    }

    qr::log::info(kLogTarget, "Route: ({}, {}) -> ({}, {})", f64(start.lat), f64(start.lon), f64(end.lat),
                  f64(end.lon));

    qr::RoutingProfile profile = qr::RoutingProfile::by_name_with_config(args.profile, config.vehicle)
                                     .with_toll_overrides(args.avoid_tolls, std::nullopt, args.allow_all_tolls);
    qr::log::info(kLogTarget, "Using profile: {} ({})", profile.name(), profile.cost_unit());

    qr::log::info(kLogTarget, "Finding nearest nodes...");
    const qr::platform::Stopwatch lookup_timer;
    // The predicate holds `graph` by reference, so it is valid only while `graph` lives, which
    // covers both snap calls.
    auto routable = [&graph](std::uint32_t node) { return graph.is_routable(node); };
    std::optional<std::uint32_t> start_node = QR_TRY(snap_to_best_node(graph, routable, start.lat, start.lon));
    if (!start_node) return qr::fail(fmt::format("No routable node near start ({}, {})", f64(start.lat), f64(start.lon)));
    std::optional<std::uint32_t> end_node = QR_TRY(snap_to_best_node(graph, routable, end.lat, end.lon));
    if (!end_node) return qr::fail(fmt::format("No routable node near end ({}, {})", f64(end.lat), f64(end.lon)));
    QR_TRY(log_snapped(graph, "Start", *start_node, start));
    QR_TRY(log_snapped(graph, "End", *end_node, end));
    qr::log::info(kLogTarget, "  Nearest-node lookup: {:.1f}ms", lookup_timer.elapsed_ms());

    // EV profiles leave here after snapping. The EV path gets the shared total timer, so its total
    // time includes the graph open and the node lookup, and it never reaches the landmark
    // selection below.
    if (const qr::EvProfile* ev = profile.ev())
        return run_calculate_fast_ev(
            FastRouteRun{args, config, graph, profile, start, end, *start_node, *end_node, total_timer}, *ev);

    const std::optional<qr::Landmarks> landmarks = usable_landmarks(args, graph, profile);
    qr::log::info(kLogTarget, "Computing route (bidirectional A*, max {} steps)...", args.max_steps);
    const qr::platform::Stopwatch route_timer;
    // A null landmark pointer means the search uses the straight-line bound, as logged by
    // usable_landmarks.
    qr::RouteOutcome outcome = qr::find_route_with_landmarks(graph, *start_node, *end_node, profile, args.max_steps,
                                                             std::nullopt, landmarks ? &*landmarks : nullptr);
    double route_time_ms = route_timer.elapsed_ms();
    if (!outcome)
        return qr::fail(fmt::format("No route between nodes {} and {}: {}", graph.node_osm_id(*start_node),
                                    graph.node_osm_id(*end_node), outcome.error().display()));
    qr::log::info(kLogTarget, "Route found in {:.1f}ms ({} nodes explored)", route_time_ms, outcome->nodes_explored);

    RouteStats stats = QR_TRY(fast_route_stats(graph, outcome->path));
    // The landmark count is 0 when the straight-line bound was used. The total time is read before
    // the report is printed and the file is written, so neither is counted in it.
    FastReportInput report{profile.name(),   std::string(profile.cost_unit()), start,         end,
                           outcome->path.size(), outcome->cost,                  outcome->nodes_explored,
                           route_time_ms,        total_timer.elapsed_ms(),
                           landmarks ? landmarks->count() : 0};
    print(render_fast_report(report, stats));

    // The file is written only after the report has printed, and this path was already checked
    // against the graph file at the start.
    if (args.output) {
        QR_TRY(write_json_file(*args.output, fast_route_geojson(report, stats)));
        print(fmt::format("\nRoute saved to {}\n", *args.output));
    }
    return {};
}

}  // namespace route_calculator
