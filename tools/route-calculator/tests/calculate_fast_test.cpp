// calculate-fast end to end: the built binary on graph files written by our writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "quorvel_routing/graph_writer.hpp"
#include "quorvel_routing/landmarks.hpp"
#include "run_binary.hpp"

namespace qr = quorvel_routing;
using route_calculator::testing::RunResult;
using route_calculator::testing::run_tool;
using route_calculator::testing::TempDir;
using route_calculator::testing::write_file;

namespace {

// Nodes on the parallel 42.5 N, 1/256 degree (about 320 m) apart: every coordinate is exact in
// 32 bits, so the file and the expected texts agree digit for digit.
constexpr float kLat = 42.5f;
// Float arithmetic with 1/256 steps is exact. For example, lon_at(3) is 1.51171875, the end
// longitude used by most tests here.
float lon_at(int k) { return 1.5f + static_cast<float>(k) / 256.0f; }

// Great-circle distance on the 6 371 km sphere, written out here independently of the library.
double great_circle_m(double lat1, double lon1, double lat2, double lon2) {
    // Degrees to radians: pi divided by 180.
    constexpr double rad = 0.017453292519943295;
    double dlat = (lat2 - lat1) * rad, dlon = (lon2 - lon1) * rad;
    double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
               std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::sin(dlon / 2) * std::sin(dlon / 2);
    // Haversine with 12742000 m, twice the 6371 km radius, standing in for 2R.
    return 12742000.0 * std::asin(std::sqrt(a));
}

// Both optional lookups are dereferenced, since "residential" and "AD" are expected to resolve.
// The AD country is what --avoid-tolls matches later.
qr::GraphWriterEdge road(std::uint32_t from, std::uint32_t to, float length_m) {
    qr::GraphWriterEdge e;
    e.from = from;
    e.to = to;
    e.length_m = length_m;
    e.road_class = *qr::road_class_code("residential");
    e.country = *qr::country_value("AD");
    return e;
}

// Pushes forward then backward, so after a call the last two edges are this pair, which line_graph
// relies on.
void both_ways(qr::GraphDescription& g, std::uint32_t a, std::uint32_t b, float length_m) {
    g.edges.push_back(road(a, b, length_m));
    g.edges.push_back(road(b, a, length_m));
}

// A line of four nodes with elevations 1000, 1010, 1005, 1020 m on its edges; 330 m edges.
qr::GraphDescription line_graph(bool with_elevation) {
    qr::GraphDescription g;
    g.cell_size_deg = 0.01f;
    // Elevations are per node index. Edge k climbs from elevation[k] to elevation[k+1], giving
    // +10, -5 and +15, hence 25 m ascent and 5 m descent.
    const float elevation[] = {1000.0f, 1010.0f, 1005.0f, 1020.0f};
    for (int k = 0; k < 4; ++k) g.nodes.push_back({kLat, lon_at(k), 1000 + k});
    for (std::uint32_t k = 0; k < 3; ++k) {
        both_ways(g, k, k + 1, 330.0f);
        if (with_elevation) {
            // The forward edge is second to last and the backward edge last, as both_ways pushes
            // them, and each gets the mirrored from and to elevations.
            auto& fwd = g.edges[g.edges.size() - 2];
            auto& back = g.edges.back();
            fwd.has_elevation = back.has_elevation = true;
            fwd.elevation_from_m = back.elevation_to_m = elevation[k];
            fwd.elevation_to_m = back.elevation_from_m = elevation[k + 1];
        }
    }
    return g;
}

struct Fixture {
    TempDir dir;
    std::string graph() const { return (dir.path() / "graph.bin").string(); }
    std::string config() const { return (dir.path() / "config").string(); }

    explicit Fixture(const qr::GraphDescription& g, const std::string& navigation) {
        auto written = qr::write_graph_file(dir.path() / "graph.bin", g);
        // EXPECT rather than ASSERT, because a constructor cannot return from the test body.
        EXPECT_TRUE(written.has_value()) << written.error().message;
        write_file(dir.path() / "config" / "database.yaml", "{}\n");
        write_file(dir.path() / "config" / "navigation.yaml", navigation);
        write_file(dir.path() / "config" / "vehicles" / "tandrel.yaml", "{}\n");
    }
    // The working directory is the temp dir, so relative -o paths and graph names resolve there.
    RunResult run(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) const {
        std::vector<std::string> args{"calculate-fast", "-g", graph(), "--config-dir", config()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tool(args, env, dir.path());
    }
};

std::string navigation(double start_lon, double end_lon) {
    // The doubled braces are fmt escapes that produce the literal braces of the YAML flow maps.
    return fmt::format("route:\n  start: {{latitude: 42.5, longitude: {}}}\n  end: {{latitude: 42.5, longitude: {}}}\n",
                       start_lon, end_lon);
}

// The two timing lines differ from run to run.
std::string without_timings(const std::string& text) {
    // Matches durations with exactly one decimal, as printed in the report.
    static const std::regex timing(R"((Route time|Total time): [0-9]+\.[0-9] ms)");
    // Also allows an exponent, in case the JSON number is written in scientific form.
    static const std::regex json_time(R"("route_time_ms": [0-9.e+-]+)");
    return std::regex_replace(std::regex_replace(text, timing, "$1: T ms"), json_time, "\"route_time_ms\": T");
}

std::string without_log_prefixes(const std::string& text) {
    // Removes the stamp and one space. The log lines then keep a leading space before the level,
    // which is why the expected lines start with " INFO".
    static const std::regex prefix(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )", std::regex::multiline);
    return std::regex_replace(text, prefix, "");
}

// Metres to kilometres with two decimals. For example, 960.4 m gives "0.96", the form of the
// report's distance line.
std::string km2(double m) { return fmt::format("{:.2f}", m / 1000.0); }

}  // namespace

TEST(CalculateFast, ConfiguredRouteWithElevation) {
    // The end longitude is lon_at(3), so the route runs over all four nodes.
    Fixture f(line_graph(true), navigation(1.5, 1.51171875));
    auto r = f.run({"-o", "route.geojson"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    double distance = 0;
    // The expected distance is summed from node coordinates, about 320 m per step, not from the
    // 330 m edge lengths stored in the graph.
    for (int k = 0; k < 3; ++k) distance += great_circle_m(kLat, lon_at(k), kLat, lon_at(k + 1));
    // The nodes-explored count is taken from the output itself, so only the shape of the report is
    // fixed here.
    EXPECT_EQ(without_timings(r.out),
              "\n=== Route Calculation Results (Fast) ===\n"
              "Profile: car-fast (time (seconds))\n"
              "Start: (42.5, 1.5)\n"
              "End: (42.5, 1.51171875)\n"
              "Route nodes: 4\n"
              "Total distance: " + km2(distance) + " km\n"
              "Total cost: 118.8 time (seconds)\n"
              "Nodes explored: " + std::regex_replace(r.out, std::regex(R"([\s\S]*Nodes explored: (\d+)[\s\S]*)"), "$1") + "\n"
              "Route time: T ms\n"
              "Total time: T ms\n"
              "\n"
              "--- Elevation Profile ---\n"
              "Total ascent:    25 m\n"
              "Total descent:   5 m\n"
              "Min elevation:   1005 m\n"
              "Max elevation:   1020 m\n"
              "\n"
              "Route saved to route.geojson\n");

    std::string explored = std::regex_replace(r.out, std::regex(R"([\s\S]*Nodes explored: (\d+)[\s\S]*)"), "$1");
    std::string geojson = route_calculator::testing::read_file(f.dir.path() / "route.geojson");
    // The exact pretty-printed document, with keys in sorted order. distance_km is rounded to two
    // decimals through nlohmann so that its text matches the number written by the binary.
    const std::string expected_geojson = R"J({
  "features": [
    {
      "geometry": {
        "coordinates": [
          [
            1.5,
            42.5
          ],
          [
            1.50390625,
            42.5,
            1010.0
          ],
          [
            1.5078125,
            42.5,
            1005.0
          ],
          [
            1.51171875,
            42.5,
            1020.0
          ]
        ],
        "type": "LineString"
      },
      "properties": {
        "cost_unit": "time (seconds)",
        "distance_km": )J" + nlohmann::json(std::round(distance / 1000.0 * 100) / 100).dump() + R"J(,
        "end": [
          1.51171875,
          42.5
        ],
        "max_elevation_m": 1020.0,
        "min_elevation_m": 1005.0,
        "nodes_explored": )J" + explored + R"J(,
        "profile": "car-fast",
        "route_nodes": 4,
        "route_time_ms": T,
        "start": [
          1.5,
          42.5
        ],
        "total_ascent_m": 25.0,
        "total_cost": 118.8,
        "total_descent_m": 5.0
      },
      "type": "Feature"
    }
  ],
  "type": "FeatureCollection"
})J";
    EXPECT_EQ(without_timings(geojson), expected_geojson);
}

TEST(CalculateFast, OneNodeRouteHasNoElevationBlock) {
    // Start and end are both node 2's coordinate, giving a one-node route with zero distance.
    Fixture f(line_graph(true), navigation(1.5078125, 1.5078125));
    auto r = f.run({"--output", "one.geojson"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_timings(r.out),
              "\n=== Route Calculation Results (Fast) ===\n"
              "Profile: car-fast (time (seconds))\n"
              "Start: (42.5, 1.5078125)\n"
              "End: (42.5, 1.5078125)\n"
              "Route nodes: 1\n"
              "Total distance: 0.00 km\n"
              "Total cost: 0.0 time (seconds)\n"
              "Nodes explored: " + std::regex_replace(r.out, std::regex(R"([\s\S]*Nodes explored: (\d+)[\s\S]*)"), "$1") + "\n"
              "Route time: T ms\n"
              "Total time: T ms\n"
              "\n"
              "Route saved to one.geojson\n");
    std::string geojson = route_calculator::testing::read_file(f.dir.path() / "one.geojson");
    // The single point has no third coordinate, and the file has no elevation keys.
    EXPECT_NE(geojson.find("\"coordinates\": [\n          [\n            1.5078125,\n            42.5\n          ]\n        ]"),
              std::string::npos)
        << geojson;
    EXPECT_EQ(geojson.find("elevation"), std::string::npos);
    EXPECT_EQ(geojson.find("ascent"), std::string::npos);
    // The document ends at its closing brace, without a trailing newline.
    EXPECT_NE(geojson.back(), '\n');
}

TEST(CalculateFast, PointsFromCommandLineAndTheZeroRule) {
    Fixture f(line_graph(false), navigation(1.5, 1.51171875));
    // 0/0 means "not given": the configured start is used.
    auto zero = f.run({"--start-lat", "0", "--start-lon", "0", "--end-lat", "42.5", "--end-lon", "1.50390625"});
    ASSERT_EQ(zero.status, 0) << zero.err;
    EXPECT_NE(zero.out.find("Start: (42.5, 1.5)\nEnd: (42.5, 1.50390625)\nRoute nodes: 2\n"), std::string::npos)
        << zero.out;
    EXPECT_EQ(zero.out.find("Elevation"), std::string::npos);

    // Half a point is kept as given, and (47.5, 0) lies outside the grid.
    auto half = f.run({"--start-lat", "47.5"});
    EXPECT_EQ(half.status, 1);
    EXPECT_EQ(half.out, "");
    EXPECT_EQ(half.err, "Error: No routable node near start (47.5, 0)\n");

    auto end_far = f.run({"--end-lat=-10", "--end-lon", "1.5"});
    EXPECT_EQ(end_far.status, 1);
    EXPECT_EQ(end_far.err, "Error: No routable node near end (-10, 1.5)\n");
}

TEST(CalculateFast, SnappingFallsBackTo2000Metres) {
    Fixture f(line_graph(false), navigation(1.5, 1.51171875));
    // 600 m north of node 0: nothing within 500 m, the nearest search within 2000 m finds it.
    double north_600 = 42.5 + 600.0 / 111194.93;
    auto near = f.run({"--start-lat", fmt::format("{}", north_600), "--start-lon", "1.5"},
                      {{"ROUTE_CALCULATOR_LOG", "info"}});
    ASSERT_EQ(near.status, 0) << near.err;
    EXPECT_NE(without_log_prefixes(near.out).find(" INFO route_calculator:   Start node: idx=0 (OSM 1000), 600.0m away, degree=1\n"),
              std::string::npos)
        << near.out;
    // 2500 m is beyond the 2000 m fallback search, so snapping fails and the error echoes the
    // given latitude.
    double north_2500 = 42.5 + 2500.0 / 111194.93;
    auto far = f.run({"--start-lat", fmt::format("{}", north_2500), "--start-lon", "1.5"});
    EXPECT_EQ(far.status, 1);
    EXPECT_EQ(far.err, fmt::format("Error: No routable node near start ({}, 1.5)\n", north_2500));
}

TEST(CalculateFast, LogLinesOfARun) {
    Fixture f(line_graph(false), navigation(1.5, 1.51171875));
    // "Car-Fast" does not match car-fast exactly, so a WARN and the fallback are expected. The
    // 1000 step limit appears in the log.
    auto r = f.run({"--profile", "Car-Fast", "--max-steps", "1000"}, {{"ROUTE_CALCULATOR_LOG", "info"}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string lines = without_log_prefixes(r.out);
    // Durations printed as "12.3ms" become "Tms", and the explored count in parentheses becomes N,
    // leaving fixed lines to look for.
    lines = std::regex_replace(lines, std::regex(R"(\d+\.\dms)"), "Tms");
    lines = std::regex_replace(lines, std::regex(R"(\(\d+ nodes explored\))"), "(N nodes explored)");
    std::string expected_head =
        " INFO route_calculator: Opening graph file: " + f.graph() + "\n";
    EXPECT_TRUE(lines.starts_with(expected_head)) << lines;
    for (const char* line : {
             " WARN quorvel_routing::profile: Unknown profile 'Car-Fast', falling back to car-fast\n",
             " INFO route_calculator: Route: (42.5, 1.5) -> (42.5, 1.51171875)\n",
             " INFO route_calculator: Using profile: car-fast (time (seconds))\n",
             " INFO route_calculator: Finding nearest nodes...\n",
             " INFO route_calculator:   Start node: idx=0 (OSM 1000), 0.0m away, degree=1\n",
             " INFO route_calculator:   End node: idx=3 (OSM 1003), 0.0m away, degree=1\n",
             " INFO route_calculator:   Nearest-node lookup: Tms\n",
             " INFO route_calculator: Computing route (bidirectional A*, max 1000 steps)...\n",
             " INFO route_calculator: Route found in Tms (N nodes explored)\n",
         })
        EXPECT_NE(lines.find(line), std::string::npos) << line << "\n--- in ---\n" << lines;
    EXPECT_NE(r.out.find("Profile: car-fast (time (seconds))\n"), std::string::npos);
}

// With GRAPH.landmarks beside the graph file the route is the same, the report says which search
// ran, and the log says it too; --no-landmarks and a damaged file (one WARN line) give the
// straight-line search and the report without that line.
TEST(CalculateFast, LandmarkFileBesideTheGraph) {
    qr::GraphDescription g;
    g.cell_size_deg = 0.01f;
    // Twelve nodes in a chain with edges of 330+k m, plus a direct 5000 m road between nodes 0 and
    // 11. The route to node 10, the configured end, has more than one path.
    for (int k = 0; k < 12; ++k) g.nodes.push_back({kLat, lon_at(k), 1000 + k});
    for (std::uint32_t k = 0; k + 1 < 12; ++k) both_ways(g, k, k + 1, 330.0f + static_cast<float>(k));
    both_ways(g, 0, 11, 5000.0f);
    Fixture f(g, navigation(1.5, 1.5 + 10.0 / 256.0));
    auto graph = qr::MappedGraph::open(f.graph());
    ASSERT_TRUE(graph.has_value());
    const std::string lm_path = f.graph() + ".landmarks";
    // The landmark file is written beside the graph under the name the binary looks for, and its
    // landmark count becomes part of the expected texts.
    auto prepared = qr::prepare_landmarks(*graph, f.graph(), lm_path);
    ASSERT_TRUE(prepared.has_value());
    const std::string count = std::to_string(prepared->landmarks.size());

    auto plain = f.run({"--no-landmarks"}, {{"ROUTE_CALCULATOR_LOG", "info"}});
    auto bounded = f.run({}, {{"ROUTE_CALCULATOR_LOG", "info"}});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(bounded.status, 0) << bounded.err;
    // Cuts the output to the result block and hides timings and the explored count, which can
    // differ between the two searches.
    auto report = [](const std::string& out) {
        std::string text = without_timings(out.substr(out.find("\n=== Route Calculation Results")));
        return std::regex_replace(text, std::regex(R"(Nodes explored: \d+\n)"), "Nodes explored: N\n");
    };
    // The landmark run must report the same route as the plain one, with only the added Search
    // line after the explored count.
    EXPECT_EQ(report(bounded.out), std::regex_replace(report(plain.out), std::regex("Nodes explored: N\n"),
                                                      "Nodes explored: N\nSearch: A* with " + count + " landmarks\n"));
    EXPECT_NE(bounded.out.find(" INFO route_calculator: Route search: A* with " + count + " landmarks from " + lm_path + "\n"),
              std::string::npos)
        << bounded.out;
    EXPECT_NE(plain.out.find(" INFO route_calculator: Route search: A* with the straight-line bound\n"),
              std::string::npos);
    // car-short is also expected to use the landmarks, while the ev-default report has no Search
    // line at all.
    auto short_route = f.run({"--profile", "car-short"});
    EXPECT_NE(short_route.out.find("Search: A* with " + count + " landmarks\n"), std::string::npos) << short_route.out;
    auto ev = f.run({"--profile", "ev-default"});
    EXPECT_EQ(ev.out.find("Search: A*"), std::string::npos);

    std::string bytes = route_calculator::testing::read_file(lm_path);
    // Flips bit 0x40 of the third byte from the end. The run must then detect the damage, warn
    // once and fall back to the straight-line search.
    bytes[bytes.size() - 3] ^= 0x40;
    write_file(lm_path, bytes);
    auto damaged = f.run({}, {{"ROUTE_CALCULATOR_LOG", "warn"}});
    ASSERT_EQ(damaged.status, 0) << damaged.err;
    const std::string logged = without_log_prefixes(damaged.out);
    // At warn level the landmark warning is the first log line.
    EXPECT_EQ(logged.substr(0, logged.find('\n') + 1),
              " WARN route_calculator: Landmark file " + lm_path + " not used: its data are damaged\n");
    EXPECT_EQ(report(damaged.out), report(plain.out));
}

TEST(CalculateFast, TollAvoidanceAndRouteFailure) {
    qr::GraphDescription g = line_graph(false);
    // Both directions between nodes 1 and 2 are tolled, and this is the only way from node 0 to
    // node 3.
    for (auto& e : g.edges)
        if ((e.from == 1 && e.to == 2) || (e.from == 2 && e.to == 1)) e.toll = true;
    Fixture f(g, navigation(1.5, 1.51171875));

    auto allowed = f.run({});
    ASSERT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_NE(allowed.out.find("Route nodes: 4\n"), std::string::npos);

    // "ad" in lower case is expected to match the AD country of the edges, which leaves no route.
    auto avoided = f.run({"--avoid-tolls", "ad"});
    EXPECT_EQ(avoided.status, 1);
    EXPECT_EQ(avoided.err,
              "Error: No route between nodes 1000 and 1003: No drivable route found between these points on the "
              "loaded map (disconnected network or impassable roads).\n");

    // --allow-all-tolls is expected to override --avoid-tolls, so the route succeeds again.
    auto all_allowed = f.run({"--avoid-tolls", "AD", "--allow-all-tolls"});
    EXPECT_EQ(all_allowed.status, 0) << all_allowed.err;

    // A one-step budget cannot reach node 3, so the error names the budget of 1.
    auto budget = f.run({"--max-steps", "1"});
    EXPECT_EQ(budget.status, 1);
    EXPECT_EQ(budget.err,
              "Error: No route between nodes 1000 and 1003: Route search hit the step budget (1). The trip may be too "
              "long for this limit\u2014try increasing MaxSteps or splitting into shorter legs.\n");
}

TEST(CalculateFast, OutputIntoMissingDirectoryFailsAfterTheReport) {
    Fixture f(line_graph(false), navigation(1.5, 1.51171875));
    // The report is printed first. Only then does writing into a missing directory fail, with exit
    // 1 and no "Route saved" line.
    auto r = f.run({"-o", "missing/dir/route.geojson"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("=== Route Calculation Results (Fast) ==="), std::string::npos);
    EXPECT_EQ(r.out.find("Route saved"), std::string::npos);
    EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
}

// Nothing lost without a word: a report that cannot be written fails the command, and the route
// file never replaces the graph file it was routed on, nor leaves a half-written document.
TEST(CalculateFast, LostReportsAndDestroyedFilesAreRefused) {
    Fixture f(line_graph(false), navigation(1.5, 1.51171875));
    // /dev/full makes every stdout write fail with "No space left on device". std::system is used
    // here so that stdout can be redirected there, and stderr is captured in err.txt.
    const std::string cmd = fmt::format("cd '{}' && NO_COLOR=1 '{}' calculate-fast -g graph.bin --config-dir config "
                                        ">/dev/full 2>err.txt",
                                        f.dir.path().string(), ROUTE_CALCULATOR_BIN);
    const int raw = std::system(cmd.c_str());
    // WEXITSTATUS extracts the exit code from the raw value returned by std::system.
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_EQ(route_calculator::testing::read_file(f.dir.path() / "err.txt"),
              "Error: Failed to write to standard output\n\nCaused by:\n    No space left on device (os error 28)\n");

    const std::string graph_bytes = route_calculator::testing::read_file(f.graph());
    // Naming the graph itself as the output is refused before any report is printed, and the graph
    // bytes stay unchanged.
    auto over_graph = f.run({"-o", "graph.bin"});
    EXPECT_EQ(over_graph.status, 1);
    EXPECT_EQ(over_graph.err, "Error: Refusing to write the route to graph.bin: it is the graph file being routed on\n");
    EXPECT_EQ(over_graph.out, "");
    EXPECT_EQ(route_calculator::testing::read_file(f.graph()), graph_bytes);

    // Through a symbolic link the named file gets the route; the link stays a link.
    write_file(f.dir.path() / "real.geojson", "old");
    // Relative link target, resolved inside the temp dir. After the run the link is still a link,
    // and the file it points to holds the JSON route.
    std::filesystem::create_symlink("real.geojson", f.dir.path() / "link.geojson");
    auto linked = f.run({"-o", "link.geojson"});
    ASSERT_EQ(linked.status, 0) << linked.err;
    EXPECT_TRUE(std::filesystem::is_symlink(f.dir.path() / "link.geojson"));
    EXPECT_TRUE(route_calculator::testing::read_file(f.dir.path() / "real.geojson").starts_with("{"));
    // No entry name may contain ".tmp-", so no temporary file may be left behind after writing
    // through the link.
    for (const auto& entry : std::filesystem::directory_iterator(f.dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();

    auto onto_directory = f.run({"-o", "config"});
    EXPECT_EQ(onto_directory.status, 1);
    EXPECT_EQ(onto_directory.err, "Error: Is a directory (os error 21)\n");

    // A directory passed as the graph fails at open, with the system's cause text.
    auto directory_as_graph = run_tool({"calculate-fast", "-g", "config", "--config-dir", f.config()}, {}, f.dir.path());
    EXPECT_EQ(directory_as_graph.status, 1);
    EXPECT_EQ(directory_as_graph.err,
              "Error: Failed to open graph file: config\n\nCaused by:\n    Is a directory (os error 21)\n");
}

TEST(CalculateFast, CarRoutesNeverTouchTheDatabase) {
    // The target is invalid and database.yaml is empty: a car route between coordinates works.
    Fixture f(line_graph(false), navigation(1.5, 1.51171875));
    // The car route runs even though the target name is invalid, so the target is not checked when
    // only coordinates are routed.
    auto r = f.run({"--target", "nowhere"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With an address to resolve, the target is checked and the invalid name is reported.
    auto address = f.run({"--target", "nowhere", "--start-address", "Main St"});
    EXPECT_EQ(address.status, 1);
    EXPECT_EQ(address.err, "Error: Invalid target 'nowhere'. Use 'master', 'production', or 'local'\n");
}

TEST(CalculateFast, MissingGraphFile) {
    Fixture f(line_graph(false), navigation(1.5, 1.51171875));
    auto r = run_tool({"calculate-fast", "-g", "absent.bin", "--config-dir", f.config()}, {}, f.dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

// ---- snapping --------------------------------------------------------------------------------

namespace {

// A hub Q with two-way roads and a leaf P west of the query point X on the parallel 42.5.
struct SnapCase {
    // Distances along the parallel. The expected scores in the cases below add 100 m to the leaf
    // and nothing to the hub.
    double leaf_m;          // distance of P (out-degree 1) west of X
    double hub_m;           // distance of Q east of X
    bool hub_degree_two;    // Q has two out-edges instead of three
    std::uint32_t expected; // 0 = P, 1 = Q
};

// Metres per degree of longitude at 42.5 N: 111194.93 m times cos 42.5, about 81981 m.
constexpr double kMetresPerDegreeLon = 6371000.0 * 0.017453292519943295 * 0.7372773368101240;  // cos(42.5)

}  // namespace

TEST(SnapToBestNode, OutDegreePenalty) {
    const SnapCase cases[] = {
        {120.0, 150.0, false, 1},  // scores 220 and 150
        {10.0, 150.0, true, 0},    // 110 < 150
        {40.0, 150.0, false, 0},   // 140 < 150
        {300.0, 450.0, true, 0},   // 400 < 450: the leaf wins
        {360.0, 450.0, false, 1},  // 460 > 450: the hub wins
    };
    for (const auto& c : cases) {
        const double x_lon = 1.5;
        qr::GraphDescription g;
        // P and Q are placed by converting metres to degrees at this latitude, then stored as
        // float like all node coordinates.
        float p_lon = static_cast<float>(x_lon - c.leaf_m / kMetresPerDegreeLon);
        float q_lon = static_cast<float>(x_lon + c.hub_m / kMetresPerDegreeLon);
        g.nodes.push_back({kLat, p_lon, 1});          // P
        g.nodes.push_back({kLat, q_lon, 2});          // Q
        g.nodes.push_back({kLat + 0.01f, q_lon, 3});  // R, about 1.1 km north of Q
        g.nodes.push_back({kLat - 0.01f, q_lon, 4});  // S, about 1.1 km south of Q
        // P-Q and Q-R always exist. Q's third road, to S, is added only for the degree-three case,
        // and otherwise R-S is added instead, keeping four nodes connected.
        both_ways(g, 0, 1, 1000.0f);
        both_ways(g, 1, 2, 2000.0f);
        if (c.hub_degree_two) both_ways(g, 2, 3, 3000.0f);
        else both_ways(g, 1, 3, 2000.0f);
        TempDir dir;
        ASSERT_TRUE(qr::write_graph_file(dir.path() / "g.bin", g).has_value());
        auto graph = qr::MappedGraph::open(dir.path() / "g.bin");
        ASSERT_TRUE(graph.has_value()) << graph.error().message;
        auto routable = [&](std::uint32_t n) { return graph->is_routable(n); };
        // The result is nested: the outer value reports success of the call, and the inner one
        // whether any node was chosen. Both must be present before comparing the index.
        auto chosen = route_calculator::snap_to_best_node(*graph, routable, 42.5, x_lon);
        ASSERT_TRUE(chosen.has_value());
        ASSERT_TRUE(chosen->has_value());
        EXPECT_EQ(**chosen, c.expected) << c.leaf_m << " m leaf vs " << c.hub_m << " m hub";
    }
}
