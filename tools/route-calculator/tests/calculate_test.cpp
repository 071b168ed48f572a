// calculate end to end: the built binary against the road tables of the test harness's PostGIS.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <regex>

#include "pg_harness.hpp"
#include "route_report.hpp"
#include "run_binary.hpp"

namespace qr = quorvel_routing;
using route_calculator::testing::read_file;
using route_calculator::testing::run_tool;
using route_calculator::testing::RunResult;
using route_calculator::testing::TempDir;
using route_calculator::testing::write_file;

namespace {

// The network, by area (each far enough from the others to stay out of their boxes):
// - 42.5 N: a primary road 101..106 eastwards, 0.001 degrees apart but 1.5 km long each (lengths
//   are the table's, not the coordinates'), two-way, climbing 10 m per edge; a two-way toll
//   motorway 101 - 201 - 106 of 2 x 4 km (longer, faster); a one-way ring 401..406 just
//   north of 106 that no road joins; a two-way pair 701 - 702 2 km north, also unjoined.
// - 43.0 N: an EV corridor of 17 nodes 1000..1016, 1/256 degree apart, 500 m residential edges.
// - 44.0 N: node 501 whose only edge leads to 502 at 44.5 N.
// - 45.0 N: 801 - 802 - 803, plus a node 0 and edges to and from it.
std::string network_sql() {
    // Both lists are built as comma-separated SQL VALUES tuples. Each lambda adds a leading comma
    // only once its list is non-empty, so the final INSERT statements get well-formed lists with
    // no stray comma at the front.
    std::string nodes, edges;
    // Each node row carries lat and lon as plain columns and again as the geometry. ST_Point takes
    // longitude first, which is why lon and lat swap places in the last two format arguments.
    auto node = [&](std::int64_t id, double lat, double lon) {
        nodes += fmt::format("{}({}, {}, {}, ST_Point({}, {}, 4326))", nodes.empty() ? "" : ",", id, lat, lon, lon, lat);
    };
    // Each directed edge gets way_id a * 10 and country code AD; toll avoidance matches on that
    // code. elev is pasted verbatim into the last two columns, so a caller passes either two
    // numbers or the literal NULL, NULL.
    auto edge = [&](std::int64_t a, std::int64_t b, double m, std::string_view cls, bool toll, std::string_view elev) {
        edges += fmt::format("{}({}, {}, {}, {}, '{}', {}, 'AD', {})", edges.empty() ? "" : ",", a, b, a * 10, m, cls,
                             toll, elev);
    };
    // Adds both directions with the same length, class and toll flag and no elevation. The primary
    // road does not use this helper because its two directions need opposite elevations.
    auto both = [&](std::int64_t a, std::int64_t b, double m, std::string_view cls, bool toll) {
        edge(a, b, m, cls, toll, "NULL, NULL");
        edge(b, a, m, cls, toll, "NULL, NULL");
    };
    // Nodes 101..106 sit 0.001 degrees of longitude apart, about 82 m at this latitude. That is
    // why reported distances stay under half a kilometre while the table lengths add up to
    // kilometres.
    for (int k = 0; k < 6; ++k) node(101 + k, 42.5, 1.5 + 0.001 * k);
    // Each forward edge climbs from 1000 + 10k to 10 m higher, and its reverse descends the same
    // step. The eastward route 101..106 therefore gains 50 m, from 1000 to 1050 m, with no
    // descent, as the car-short test expects.
    for (int k = 0; k < 5; ++k) {
        const double up = 1000.0 + 10.0 * k;
        edge(101 + k, 102 + k, 1500.0, "primary", false, fmt::format("{}, {}", up, up + 10.0));
        edge(102 + k, 101 + k, 1500.0, "primary", false, fmt::format("{}, {}", up + 10.0, up));
    }
    // Node 201 lies midway between 101 and 106 and slightly north of them. Its coordinate path
    // (about 0.42 km) is a little longer than the primary road's (0.41 km), while its table length
    // is 8 km against 7.5 km.
    node(201, 42.5005, 1.5025);
    both(101, 201, 4000.0, "motorway", true);
    both(201, 106, 4000.0, "motorway", true);
    // The modulo closes the ring with 406 -> 401, and the ring's six directed edges touch nothing
    // else. A route from 101 to any ring node therefore finds nothing, which the later-attempt
    // test relies on.
    for (int j = 0; j < 6; ++j) {
        node(401 + j, 42.502, 1.505 + 0.0002 * j);
        edge(401 + j, 401 + (j + 1) % 6, 16.0, "residential", false, "NULL, NULL");
    }
    // 701 and 702 are the only nodes within 500 m of 42.52 N. A start there has exactly two
    // candidates, and neither reaches the main road.
    node(701, 42.52, 1.5);
    node(702, 42.52, 1.501);
    both(701, 702, 82.0, "residential", false);
    // Same formula as corridor_lon. Steps of 1/256 degree are exact in binary, so the longitudes
    // print without rounding noise; for example, k = 12 gives 1.546875.
    for (int k = 0; k <= 16; ++k) node(1000 + k, 43.0, 1.5 + k / 256.0);
    // Sixteen two-way links give the 32 edges the EV test loads. At 500 m each, the 12-edge route
    // from 1000 to 1012 totals 6.0 km of table length.
    for (int k = 0; k < 16; ++k) both(1000 + k, 1001 + k, 500.0, "residential", false);
    // The 55 km edge reaches 0.5 degrees north, well outside a 0.01-degree box around 501. This is
    // how the error test finds nodes but no edges.
    node(501, 44.0, 1.0);
    node(502, 44.5, 1.0);
    both(501, 502, 55000.0, "primary", false);
    for (int k = 0; k < 3; ++k) node(801 + k, 45.0, 1.0 + 0.001 * k);
    // Node 0 sits one step east of 803 and is joined to it in both directions. The graph build
    // drops it and its two edges, leaving 3 of the 4 loaded nodes routable.
    node(0, 45.0, 1.003);
    both(801, 802, 79.0, "primary", false);
    both(802, 803, 79.0, "primary", false);
    both(803, 0, 79.0, "primary", false);
    // TRUNCATE empties all three tables first, charging stations included. Each test therefore
    // starts from this network alone, plus the two stations SetUp adds.
    return "TRUNCATE nodes, routing_edges, charging_stations;"
           "INSERT INTO nodes (id, lat, lon, geometry) VALUES " + nodes + ";"
           "INSERT INTO routing_edges (from_node, to_node, way_id, distance_m, highway_type, is_toll, country_code,"
           " from_elevation_m, to_elevation_m) VALUES " + edges + ";";
}

// Longitude of corridor node 1000 + k. It places both stations at node 7's longitude (1.52734375)
// and the EV route's end at node 12.
double corridor_lon(int k) { return 1.5 + k / 256.0; }

// min_charge_kwh shows up in the log as the 1.0 kWh reserve, and charge_target_pct times the
// capacity is the 8.0 kWh the EV test charges up to. The 100 kW cap sits below the station's 150
// kW, so it sets the charging power reported there.
constexpr const char* kVehicle = R"(name: Test
battery_capacity_kwh: 10
base_consumption_wh_per_km: 1000
aero_factor: 0
min_charge_kwh: 1
charge_target_pct: 0.8
max_charge_power_kw: 100
plug_types: [CCS]
)";

// Fixture that loads the network, two charging stations and a config tree into a fresh TempDir,
// then runs the built tool against them. Each test rewrites the database content and gets its own
// directory.
class Calculate : public qr_test::DatabaseTest {
protected:
    // Directory the tool runs in. The config files are written under it, and relative outputs such
    // as route.json land in it, where the tests read them back.
    TempDir dir;

    void SetUp() override {
        DatabaseTest::SetUp();
        // Stop here if the harness skipped the test or already failed, since every later step
        // needs the database connection.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(sql().exec_script(network_sql()).has_value());
        // At corridor node 7 a station the vehicle cannot plug into; 30 m north of it a CCS one.
        ASSERT_TRUE(sql().exec_script(fmt::format(
                             "INSERT INTO charging_stations (id, source, lat, lon, power_kw, operator, network, plug_types,"
                             " is_fast_ac, is_fast_dc, geometry) VALUES"
                             " (7, 'osm', 43.00027, {0}, 150, NULL, 'Ionity', 'CCS', false, true, ST_Point({0}, 43.00027, 4326)),"
                             " (8, 'osm', 43.0, {0}, 150, 'Nissan', NULL, 'CHAdeMO', false, true, ST_Point({0}, 43.0, 4326))",
                             corridor_lon(7)))
                        .has_value());
        // The database.yaml entry is named local to match the -t local that every run passes. It
        // copies the harness's connection so the tool reaches the same database the fixture
        // filled.
        const qr::DatabaseConnection c = connection();
        write_file(dir.path() / "config" / "database.yaml",
                   fmt::format("local:\n  host: '{}'\n  port: {}\n  user: '{}'\n  password: '{}'\n  database: '{}'\n",
                               c.host, c.port, c.user, c.password, c.database));
        // An empty extra leaves the default route from node 101's position to node 106's. Tests
        // that need more call write_navigation again before running.
        write_navigation("");
        // The EV log figures (10 kWh battery, 1.0 kWh reserve) come from this file.
        write_file(dir.path() / "config" / "vehicles" / "tandrel.yaml", kVehicle);
    }

    // Rewrites navigation.yaml as the fixed route block followed by extra. extra must be YAML
    // indented to sit under route:, as kTollConfig is with its two leading spaces.
    void write_navigation(const std::string& extra) {
        write_file(dir.path() / "config" / "navigation.yaml",
                   "route:\n  start: {latitude: 42.5, longitude: 1.5}\n  end: {latitude: 42.5, longitude: 1.505}\n" +
                       extra);
    }

    // Runs calculate with target local plus the given flags. The named log targets are raised to
    // info so stdout holds the full log being compared. Coordinate flags such as --start-lat
    // override the navigation.yaml route, as the Route: lines in the expectations show.
    RunResult calculate(std::vector<std::string> extra) {
        std::vector<std::string> args{"calculate", "-t", "local"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tool(args,
                        {{"ROUTE_CALCULATOR_LOG",
                          "route_calculator=info,quorvel_routing::database=info,quorvel_routing::ev_routing=info,"
                          "quorvel_routing::charging=info"}},
                        dir.path());
    }
};

// Strips each line's leading UTC timestamp and its padding so the log can be compared verbatim.
// The multiline flag makes ^ match at every line start, not only at the start of the text.
std::string stable(const std::string& text) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +)", std::regex::multiline);
    return std::regex_replace(text, stamp, "");
}

// Only entries set to true are avoided, and the code is reported upper-cased. This config yields
// Avoiding tolls in ["AD"], while ch is dropped.
const char* const kTollConfig = "  avoid_tolls: {ad: true, ch: false}\n";

TEST_F(Calculate, CarFastRouteReportLogAndFile) {
    // The motorway is faster; the first position takes its elevation from the first loaded edge
    // leaving 101 (the primary road), which also starts the minimum and maximum.
    RunResult r = calculate({"-o", "route.json"});
    // ASSERT stops the test on a nonzero status, so the text comparisons below never run against a
    // failed run's output.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Distance comes from the node coordinates (about 0.42 km), while time comes from the 8 km of
    // table length: 222 s, shown rounded as 4 min. No elevation block prints because only the
    // first position has a height.
    EXPECT_EQ(stable(r.out), R"EXP(INFO route_calculator: Loading configuration from config
INFO route_calculator: Connecting to local database...
INFO route_calculator: Route: (42.5, 1.5) -> (42.5, 1.505)
INFO route_calculator: Using routing profile: car-fast (cost unit: time (seconds))
INFO quorvel_routing::database: Loading nodes from database...
INFO quorvel_routing::database: Using bounding box: (1.4, 42.4) to (1.605, 42.6)
INFO quorvel_routing::database: Loaded 15 nodes
INFO quorvel_routing::database: Loading edges from routing_edges table...
INFO quorvel_routing::database: Loaded 22 edges
INFO route_calculator: Building gravix graph from 15 nodes and 22 edges...
INFO route_calculator: Graph built with 15 nodes (0 edges skipped due to profile restrictions)
INFO route_calculator: Building spatial grid index...
INFO route_calculator: Spatial grid built. 15 of 15 nodes are routable
INFO route_calculator: Found 10 routable nodes near start, 13 near end (within 500m)
INFO route_calculator: Trying to find route (testing up to 10 node pairs)...
INFO route_calculator:   Attempt 1: Node 101 -> Node 106
INFO route_calculator:   Route found on attempt 1: start node 101 (0.0m away), end node 106 (0.0m away)
INFO route_calculator: Using start node: 101 at (42.5, 1.5)
INFO route_calculator: Using end node: 106 at (42.5, 1.505)
INFO route_calculator: Route found with 3 nodes

=== Route Calculation Results ===
Profile: car-fast (time (seconds))
Start: (42.5, 1.5)
End: (42.5, 1.505)
Route nodes: 3
Total distance: 0.42 km
Estimated time: 4 min

Route node IDs: [101, 201, 106]

Route saved to route.json
)EXP");
    // Coordinates are longitude, latitude and an optional elevation. The long trailing digits show
    // the graph storing coordinates as single-precision floats, while start and end keep the
    // doubles given. Only the first point carries 1000.0, so min and max are both 1000 and no
    // ascent or descent fields appear.
    EXPECT_EQ(read_file(dir.path() / "route.json"), R"EXP({
  "features": [
    {
      "geometry": {
        "coordinates": [
          [
            1.5,
            42.5,
            1000.0
          ],
          [
            1.502500057220459,
            42.5004997253418
          ],
          [
            1.5049999952316284,
            42.5
          ]
        ],
        "type": "LineString"
      },
      "properties": {
        "cost_unit": "time (seconds)",
        "distance_km": 0.42,
        "end": [
          1.505,
          42.5
        ],
        "estimated_time_s": 222.0,
        "max_elevation_m": 1000.0,
        "min_elevation_m": 1000.0,
        "profile": "car-fast",
        "route_nodes": 3,
        "start": [
          1.5,
          42.5
        ]
      },
      "type": "Feature"
    }
  ],
  "type": "FeatureCollection"
})EXP");
}

TEST_F(Calculate, CarShortTakesTheShorterRoadAndEstimatesTheDrivingTime) {
    // The estimated time is that of car-fast on the same edges, not the profile's metres.
    RunResult r = calculate({"--profile", "car-short", "-o", "route.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The profile picks the primary road by metres. Its 7.5 km of table length still give a
    // driving estimate of 338 s, shown as 6 min. The five climbing edges give a 50 m ascent from
    // 1000 to 1050 m.
    EXPECT_EQ(stable(r.out), R"EXP(INFO route_calculator: Loading configuration from config
INFO route_calculator: Connecting to local database...
INFO route_calculator: Route: (42.5, 1.5) -> (42.5, 1.505)
INFO route_calculator: Using routing profile: car-short (cost unit: distance (meters))
INFO quorvel_routing::database: Loading nodes from database...
INFO quorvel_routing::database: Using bounding box: (1.4, 42.4) to (1.605, 42.6)
INFO quorvel_routing::database: Loaded 15 nodes
INFO quorvel_routing::database: Loading edges from routing_edges table...
INFO quorvel_routing::database: Loaded 22 edges
INFO route_calculator: Building gravix graph from 15 nodes and 22 edges...
INFO route_calculator: Graph built with 15 nodes (0 edges skipped due to profile restrictions)
INFO route_calculator: Building spatial grid index...
INFO route_calculator: Spatial grid built. 15 of 15 nodes are routable
INFO route_calculator: Found 10 routable nodes near start, 13 near end (within 500m)
INFO route_calculator: Trying to find route (testing up to 10 node pairs)...
INFO route_calculator:   Attempt 1: Node 101 -> Node 106
INFO route_calculator:   Route found on attempt 1: start node 101 (0.0m away), end node 106 (0.0m away)
INFO route_calculator: Using start node: 101 at (42.5, 1.5)
INFO route_calculator: Using end node: 106 at (42.5, 1.505)
INFO route_calculator: Route found with 6 nodes

=== Route Calculation Results ===
Profile: car-short (distance (meters))
Start: (42.5, 1.5)
End: (42.5, 1.505)
Route nodes: 6
Total distance: 0.41 km
Estimated time: 6 min

--- Elevation Profile ---
Total ascent:    50 m
Total descent:   0 m
Min elevation:   1000 m
Max elevation:   1050 m

Route node IDs: [101, 102, 103, 104, 105, 106]

Route saved to route.json
)EXP");
    // Every point now carries its elevation, and total_ascent_m and total_descent_m join the
    // properties because the whole route has elevation data.
    EXPECT_EQ(read_file(dir.path() / "route.json"), R"EXP({
  "features": [
    {
      "geometry": {
        "coordinates": [
          [
            1.5,
            42.5,
            1000.0
          ],
          [
            1.5010000467300415,
            42.5,
            1010.0
          ],
          [
            1.5019999742507935,
            42.5,
            1020.0
          ],
          [
            1.503000020980835,
            42.5,
            1030.0
          ],
          [
            1.503999948501587,
            42.5,
            1040.0
          ],
          [
            1.5049999952316284,
            42.5,
            1050.0
          ]
        ],
        "type": "LineString"
      },
      "properties": {
        "cost_unit": "distance (meters)",
        "distance_km": 0.41,
        "end": [
          1.505,
          42.5
        ],
        "estimated_time_s": 338.0,
        "max_elevation_m": 1050.0,
        "min_elevation_m": 1000.0,
        "profile": "car-short",
        "route_nodes": 6,
        "start": [
          1.5,
          42.5
        ],
        "total_ascent_m": 50.0,
        "total_descent_m": 0.0
      },
      "type": "Feature"
    }
  ],
  "type": "FeatureCollection"
})EXP");
}

// The four motorway edges are the ones skipped, which leaves node 201 with no edges. That gives 14
// of 15 nodes routable and one fewer candidate near each end, so up to 9 pairs are tried.
TEST_F(Calculate, ConfiguredTollAvoidanceIsUpperCasedAndAvoidsTheMotorway) {
    write_navigation(kTollConfig);
    RunResult r = calculate({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stable(r.out), R"EXP(INFO route_calculator: Loading configuration from config
INFO route_calculator: Connecting to local database...
INFO route_calculator: Route: (42.5, 1.5) -> (42.5, 1.505)
INFO route_calculator: Using routing profile: car-fast (cost unit: time (seconds))
INFO route_calculator: Avoiding tolls in: ["AD"]
INFO quorvel_routing::database: Loading nodes from database...
INFO quorvel_routing::database: Using bounding box: (1.4, 42.4) to (1.605, 42.6)
INFO quorvel_routing::database: Loaded 15 nodes
INFO quorvel_routing::database: Loading edges from routing_edges table...
INFO quorvel_routing::database: Loaded 22 edges
INFO route_calculator: Building gravix graph from 15 nodes and 22 edges...
INFO route_calculator: Graph built with 15 nodes (4 edges skipped due to profile restrictions)
INFO route_calculator: Building spatial grid index...
INFO route_calculator: Spatial grid built. 14 of 15 nodes are routable
INFO route_calculator: Found 9 routable nodes near start, 12 near end (within 500m)
INFO route_calculator: Trying to find route (testing up to 9 node pairs)...
INFO route_calculator:   Attempt 1: Node 101 -> Node 106
INFO route_calculator:   Route found on attempt 1: start node 101 (0.0m away), end node 106 (0.0m away)
INFO route_calculator: Using start node: 101 at (42.5, 1.5)
INFO route_calculator: Using end node: 106 at (42.5, 1.505)
INFO route_calculator: Route found with 6 nodes

=== Route Calculation Results ===
Profile: car-fast (time (seconds))
Start: (42.5, 1.5)
End: (42.5, 1.505)
Route nodes: 6
Total distance: 0.41 km
Estimated time: 6 min

--- Elevation Profile ---
Total ascent:    50 m
Total descent:   0 m
Min elevation:   1000 m
Max elevation:   1050 m

Route node IDs: [101, 102, 103, 104, 105, 106]
)EXP");
}

TEST_F(Calculate, AllowTollsOverridesTheConfiguredAvoidance) {
    write_navigation(kTollConfig);
    // --allow-tolls ad, given in lower case as in the config, removes AD from the configured list.
    // The run then matches the plain car-fast one, with no Avoiding tolls line and the motorway
    // taken.
    RunResult r = calculate({"--allow-tolls", "ad"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stable(r.out), R"EXP(INFO route_calculator: Loading configuration from config
INFO route_calculator: Connecting to local database...
INFO route_calculator: Route: (42.5, 1.5) -> (42.5, 1.505)
INFO route_calculator: Using routing profile: car-fast (cost unit: time (seconds))
INFO quorvel_routing::database: Loading nodes from database...
INFO quorvel_routing::database: Using bounding box: (1.4, 42.4) to (1.605, 42.6)
INFO quorvel_routing::database: Loaded 15 nodes
INFO quorvel_routing::database: Loading edges from routing_edges table...
INFO quorvel_routing::database: Loaded 22 edges
INFO route_calculator: Building gravix graph from 15 nodes and 22 edges...
INFO route_calculator: Graph built with 15 nodes (0 edges skipped due to profile restrictions)
INFO route_calculator: Building spatial grid index...
INFO route_calculator: Spatial grid built. 15 of 15 nodes are routable
INFO route_calculator: Found 10 routable nodes near start, 13 near end (within 500m)
INFO route_calculator: Trying to find route (testing up to 10 node pairs)...
INFO route_calculator:   Attempt 1: Node 101 -> Node 106
INFO route_calculator:   Route found on attempt 1: start node 101 (0.0m away), end node 106 (0.0m away)
INFO route_calculator: Using start node: 101 at (42.5, 1.5)
INFO route_calculator: Using end node: 106 at (42.5, 1.505)
INFO route_calculator: Route found with 3 nodes

=== Route Calculation Results ===
Profile: car-fast (time (seconds))
Start: (42.5, 1.5)
End: (42.5, 1.505)
Route nodes: 3
Total distance: 0.42 km
Estimated time: 4 min

Route node IDs: [101, 201, 106]
)EXP");
}

TEST_F(Calculate, RouteFoundOnALaterAttemptAfterUnloggedTries) {
    // The six ring nodes are the nearest end candidates and unreachable; attempt 6 is not logged.
    RunResult r = calculate({"--end-lat", "42.502"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The ring lies on the end's latitude, 0 to about 82 m from it, so its six nodes are tried
    // before node 106, 222.4 m south. The box's upper edge prints as 42.602000000000004 because
    // 42.502 + 0.1 is not exact in binary.
    EXPECT_EQ(stable(r.out), R"EXP(INFO route_calculator: Loading configuration from config
INFO route_calculator: Connecting to local database...
INFO route_calculator: Route: (42.5, 1.5) -> (42.502, 1.505)
INFO route_calculator: Using routing profile: car-fast (cost unit: time (seconds))
INFO quorvel_routing::database: Loading nodes from database...
INFO quorvel_routing::database: Using bounding box: (1.4, 42.4) to (1.605, 42.602000000000004)
INFO quorvel_routing::database: Loaded 15 nodes
INFO quorvel_routing::database: Loading edges from routing_edges table...
INFO quorvel_routing::database: Loaded 22 edges
INFO route_calculator: Building gravix graph from 15 nodes and 22 edges...
INFO route_calculator: Graph built with 15 nodes (0 edges skipped due to profile restrictions)
INFO route_calculator: Building spatial grid index...
INFO route_calculator: Spatial grid built. 15 of 15 nodes are routable
INFO route_calculator: Found 10 routable nodes near start, 13 near end (within 500m)
INFO route_calculator: Trying to find route (testing up to 10 node pairs)...
INFO route_calculator:   Attempt 1: Node 101 -> Node 401
INFO route_calculator:     No route found (empty result)
INFO route_calculator:   Attempt 2: Node 101 -> Node 402
INFO route_calculator:     No route found (empty result)
INFO route_calculator:   Attempt 3: Node 101 -> Node 403
INFO route_calculator:     No route found (empty result)
INFO route_calculator:   Attempt 4: Node 101 -> Node 404
INFO route_calculator:     No route found (empty result)
INFO route_calculator:   Attempt 5: Node 101 -> Node 405
INFO route_calculator:     No route found (empty result)
INFO route_calculator:   Route found on attempt 7: start node 101 (0.0m away), end node 106 (222.4m away)
INFO route_calculator: Using start node: 101 at (42.5, 1.5)
INFO route_calculator: Using end node: 106 at (42.5, 1.505)
INFO route_calculator: Route found with 3 nodes

=== Route Calculation Results ===
Profile: car-fast (time (seconds))
Start: (42.5, 1.5)
End: (42.502, 1.505)
Route nodes: 3
Total distance: 0.42 km
Estimated time: 4 min

Route node IDs: [101, 201, 106]
)EXP");
}

TEST_F(Calculate, NoPairGivesARoute) {
    // 42.52 N is about 2.2 km north of the main road, so only 701 and 702 are in range. Both
    // attempts start at 701, and neither end, 106 or 105, is reachable from it.
    RunResult r = calculate({"--start-lat", "42.52"});
    // A failed search exits with status 1 and writes the error to stderr, while the log it
    // produced stays on stdout.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(stable(r.out), R"EXP(INFO route_calculator: Loading configuration from config
INFO route_calculator: Connecting to local database...
INFO route_calculator: Route: (42.52, 1.5) -> (42.5, 1.505)
INFO route_calculator: Using routing profile: car-fast (cost unit: time (seconds))
INFO quorvel_routing::database: Loading nodes from database...
INFO quorvel_routing::database: Using bounding box: (1.4, 42.4) to (1.605, 42.620000000000005)
INFO quorvel_routing::database: Loaded 15 nodes
INFO quorvel_routing::database: Loading edges from routing_edges table...
INFO quorvel_routing::database: Loaded 22 edges
INFO route_calculator: Building gravix graph from 15 nodes and 22 edges...
INFO route_calculator: Graph built with 15 nodes (0 edges skipped due to profile restrictions)
INFO route_calculator: Building spatial grid index...
INFO route_calculator: Spatial grid built. 15 of 15 nodes are routable
INFO route_calculator: Found 2 routable nodes near start, 13 near end (within 500m)
INFO route_calculator: Trying to find route (testing up to 2 node pairs)...
INFO route_calculator:   Attempt 1: Node 701 -> Node 106
INFO route_calculator:     No route found (empty result)
INFO route_calculator:   Attempt 2: Node 701 -> Node 105
INFO route_calculator:     No route found (empty result)
)EXP");
    EXPECT_EQ(r.err, R"EXP(Error: No route found after trying up to 500m radius. The start and end areas may be in disconnected components of the graph.
)EXP");
}

TEST_F(Calculate, ErrorMessages) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Each case overrides only the flags listed, and the rest comes from navigation.yaml. A point
    // near 10 N finds no nodes at all, and 44 N with a 0.01 margin finds node 501 but not its
    // edge. 1.52 E lies about 1.2 km east of 106. A NaN margin is caught when the box is built,
    // but a NaN start latitude only fails at the nearest-node search. The last two cases are an
    // unmatched address and an output path into a missing directory.
    const std::vector<Case> cases{
        {{"--start-lat", "10", "--start-lon", "10", "--end-lat", "10", "--end-lon", "10.01"}, R"EXP(Error: No nodes found in the specified area. Try increasing --bbox-margin or check if data is imported.
)EXP"},
        {{"--start-lat", "44", "--start-lon", "1", "--end-lat", "44", "--end-lon", "1", "--bbox-margin", "0.01"},
         R"EXP(Error: No edges found in the specified area. Try increasing --bbox-margin or check if routing_edges is populated (use gravix-import).
)EXP"},
        {{"--start-lon", "1.52"}, R"EXP(Error: No routable nodes found within 500m of start point (42.5, 1.52). Try increasing the search area.
)EXP"},
        {{"--end-lon", "1.52"}, R"EXP(Error: No routable nodes found within 500m of end point (42.5, 1.52). Try increasing the search area.
)EXP"},
        {{"--bbox-margin", "NaN"}, R"EXP(Error: Invalid bounding box (NaN, NaN) to (NaN, NaN): the start and end coordinates and --bbox-margin must be finite numbers
)EXP"},
        {{"--start-lat", "NaN"}, R"EXP(Error: No routable nodes found within 500m of start point (NaN, 1.5). Try increasing the search area.
)EXP"},
        {{"--start-address", "Nowhere"}, R"EXP(Error: No match found for address: 'Nowhere'
)EXP"},
        {{"-o", "missing/route.json"}, R"EXP(Error: No such file or directory (os error 2)
)EXP"},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case's first and last arguments, which is enough to tell
        // these cases apart.
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        std::vector<std::string> args = c.args;
        RunResult r = calculate(args);
        // Every case must exit with status 1 and print exactly its message on stderr.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Calculate, EvRouteWithOneChargeStop) {
    // The CHAdeMO station at node 7 is filtered out; the CCS one 30 m away is reached with
    // 2.1 - 30 m x 1.5 x the route's Wh per metre, above the reserve plus 0.5 kWh.
    RunResult r = calculate({"--start-lat", "43", "--start-lon", "1.5", "--end-lat", "43", "--end-lon", fmt::format("{}", corridor_lon(12)), "--profile", "ev-default", "--initial-charge", "9.9"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Leg 1 runs 1000..1007 (7 edges, 3.5 km) and leg 2 runs 1007..1012 (5 edges, 2.5 km).
    // Charging from 2.1 kWh to the 8.0 kWh target adds 5.9 kWh, which at the vehicle's 100 kW
    // takes about 3.5 min, shown as 4. The station is named by its network, Ionity, because its
    // operator is NULL. The 3.81 km in the first report comes from coordinates, the 6.0 km summary
    // from table lengths.
    EXPECT_EQ(stable(r.out), R"EXP(INFO route_calculator: Loading configuration from config
INFO route_calculator: Connecting to local database...
INFO route_calculator: Route: (43, 1.5) -> (43, 1.546875)
INFO route_calculator: Using routing profile: ev-default (cost unit: energy (Wh))
INFO quorvel_routing::database: Loading nodes from database...
INFO quorvel_routing::database: Using bounding box: (1.4, 42.9) to (1.646875, 43.1)
INFO quorvel_routing::database: Loaded 17 nodes
INFO quorvel_routing::database: Loading edges from routing_edges table...
INFO quorvel_routing::database: Loaded 32 edges
INFO route_calculator: Building gravix graph from 17 nodes and 32 edges...
INFO route_calculator: Graph built with 17 nodes (0 edges skipped due to profile restrictions)
INFO route_calculator: Building spatial grid index...
INFO route_calculator: Spatial grid built. 17 of 17 nodes are routable
INFO route_calculator: Found 2 routable nodes near start, 3 near end (within 500m)
INFO route_calculator: Trying to find route (testing up to 2 node pairs)...
INFO route_calculator:   Attempt 1: Node 1000 -> Node 1012
INFO route_calculator:   Route found on attempt 1: start node 1000 (0.0m away), end node 1012 (0.0m away)
INFO route_calculator: Using start node: 1000 at (43, 1.5)
INFO route_calculator: Using end node: 1012 at (43, 1.546875)
INFO route_calculator: Route found with 13 nodes

=== Route Calculation Results ===
Profile: ev-default (energy (Wh))
Start: (43, 1.5)
End: (43, 1.546875)
Route nodes: 13
Total distance: 3.81 km

Route node IDs (first 10): [1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009]
INFO route_calculator: EV mode: battery 10 kWh, initial 9.9 kWh, reserve 1.0 kWh
INFO quorvel_routing::charging: Loading charging stations...
INFO quorvel_routing::charging: Loaded 2 charging stations
INFO quorvel_routing::charging:   2 fast_dc (>=50kW), 0 fast_ac (>=19kW), 2 with known power output
INFO quorvel_routing::charging: Plug filter: 2 -> 1 stations (vehicle supports: CCS)
INFO quorvel_routing::ev_routing:   Charge stop 1: near node 1007 (route index 7), station #7 (30m from route), battery at split: 2.1 kWh

=== EV Route Result ===

Leg 1: 8 nodes, 3.5 km, 7.8 kWh consumed
  Battery: 9.9 kWh -> 2.1 kWh
  Charge at Ionity: +5.9 kWh (4 min at 100 kW) -> 8.0 kWh

Leg 2: 6 nodes, 2.5 km, 5.6 kWh consumed
  Battery: 8.0 kWh -> 2.4 kWh

--- Summary ---
Total distance: 6.0 km
Total energy: 13.4 kWh
Charge stops: 1
Total charging time: 4 min
Arriving with: 2.4 kWh
)EXP");
}

TEST_F(Calculate, IdentifierZeroIsSkippedAndCounted) {
    // Route 801 -> 803 on the 45 N strip. Node 0 and its two edges are loaded from the table but
    // left out of the graph.
    RunResult r = calculate({"--start-lat", "45", "--start-lon", "1.0", "--end-lat", "45", "--end-lon", "1.002"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The warning counts what the graph build dropped, separately from the profile skips. The 0.16
    // km comes from coordinates. 158 m of table length drives in under 30 s, so the estimate
    // rounds to 0 min.
    EXPECT_EQ(stable(r.out), R"EXP(INFO route_calculator: Loading configuration from config
INFO route_calculator: Connecting to local database...
INFO route_calculator: Route: (45, 1) -> (45, 1.002)
INFO route_calculator: Using routing profile: car-fast (cost unit: time (seconds))
INFO quorvel_routing::database: Loading nodes from database...
INFO quorvel_routing::database: Using bounding box: (0.9, 44.9) to (1.102, 45.1)
INFO quorvel_routing::database: Loaded 4 nodes
INFO quorvel_routing::database: Loading edges from routing_edges table...
INFO quorvel_routing::database: Loaded 6 edges
INFO route_calculator: Building gravix graph from 4 nodes and 6 edges...
WARN route_calculator: Skipped 1 nodes and 2 edges with the identifier 0
INFO route_calculator: Graph built with 3 nodes (0 edges skipped due to profile restrictions)
INFO route_calculator: Building spatial grid index...
INFO route_calculator: Spatial grid built. 3 of 4 nodes are routable
INFO route_calculator: Found 3 routable nodes near start, 3 near end (within 500m)
INFO route_calculator: Trying to find route (testing up to 3 node pairs)...
INFO route_calculator:   Attempt 1: Node 801 -> Node 803
INFO route_calculator:   Route found on attempt 1: start node 801 (0.0m away), end node 803 (0.0m away)
INFO route_calculator: Using start node: 801 at (45, 1)
INFO route_calculator: Using end node: 803 at (45, 1.002)
INFO route_calculator: Route found with 3 nodes

=== Route Calculation Results ===
Profile: car-fast (time (seconds))
Start: (45, 1)
End: (45, 1.002)
Route nodes: 3
Total distance: 0.16 km
Estimated time: 0 min

Route node IDs: [801, 802, 803]
)EXP");
}

// ---- the database report, without a database ----------------------------------------------------

route_calculator::DatabaseReportInput report_input(std::size_t nodes) {
    // Fields are profile name, cost unit, start, end and route node ids. The ids are then filled
    // with 1..nodes, and the cast turns the size_t counter into the int64 id type.
    route_calculator::DatabaseReportInput in{"car-fast", "time (seconds)", {42.5, 1.5}, {42.6, 1.6}, {}};
    for (std::size_t i = 1; i <= nodes; ++i) in.route_node_ids.push_back(static_cast<std::int64_t>(i));
    return in;
}

TEST(DatabaseReport, EstimatedTimeForms) {
    // Times round to the nearest minute, with 29.9 s going down and 30 s going up. From 3600 s on
    // they switch to hours with two-digit minutes, so 7260 s is 2h 01min.
    const std::vector<std::pair<double, std::string>> cases{
        {0.0, "Estimated time: 0 min"},       {29.9, "Estimated time: 0 min"},
        {30.0, "Estimated time: 1 min"},      {3599.0, "Estimated time: 60 min"},
        {3600.0, "Estimated time: 1h 00min"}, {7260.0, "Estimated time: 2h 01min"},
        {36000.0, "Estimated time: 10h 00min"},
    };
    for (const auto& [seconds, line] : cases) {
        route_calculator::DatabaseRouteStats stats;
        stats.estimated_time_s = seconds;
        // The newlines on both sides make the whole line match. Otherwise, for example, 1h 00min
        // would also be found inside 10h 00min.
        EXPECT_NE(route_calculator::render_database_report(report_input(2), stats).find("\n" + line + "\n"),
                  std::string::npos)
            << seconds;
    }
}

TEST(DatabaseReport, WholeTextWithoutTimeAndTheIdentifierListCut) {
    // A default-constructed stats prints no Estimated time line at all, unlike an explicit 0.0,
    // which prints 0 min, and it prints no elevation block either.
    route_calculator::DatabaseRouteStats stats;
    stats.route.distance_m = 1234.5;
    route_calculator::DatabaseReportInput in = report_input(10);
    in.profile_name = "ev-default";
    in.cost_unit = "energy (Wh)";
    // 1234.5 m shows as 1.23 km with two decimals, and ten ids is the most printed in full.
    EXPECT_EQ(route_calculator::render_database_report(in, stats),
              "\n=== Route Calculation Results ===\nProfile: ev-default (energy (Wh))\nStart: (42.5, 1.5)\n"
              "End: (42.6, 1.6)\nRoute nodes: 10\nTotal distance: 1.23 km\n\n"
              "Route node IDs: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n");
    // An eleventh id raises the node count to 11 but cuts the list to the first ten, under a
    // (first 10) label.
    in.route_node_ids.push_back(11);
    EXPECT_NE(route_calculator::render_database_report(in, stats)
                  .find("\nRoute nodes: 11\n"),
              std::string::npos);
    EXPECT_NE(route_calculator::render_database_report(in, stats)
                  .find("\nRoute node IDs (first 10): [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n"),
              std::string::npos);
}

TEST(DatabaseReport, OneNodeRoute) {
    // A one-node route has no edges to sum, so distance and time are both 0 and no elevation is
    // reported.
    quorvel_routing::gravix::Graph graph;
    quorvel_routing::gravix::add_node(graph, 5, 5, 42.5f, 1.5f);
    const std::vector<std::int64_t> route{5};
    const std::vector<quorvel_routing::EdgeData> edges;
    const auto profile = quorvel_routing::RoutingProfile::by_name_with_config("car-fast", {});
    const route_calculator::DatabaseRouteStats stats =
        route_calculator::database_route_stats(graph, route, edges, profile);
    EXPECT_EQ(stats.route.distance_m, 0.0);
    EXPECT_FALSE(stats.route.has_elevation);
    // The 42.5 given to add_node comes back second, as the latitude, and the point has no height
    // entry.
    EXPECT_EQ(stats.route.coordinates.dump(), "[[1.5,42.5]]");
    EXPECT_EQ(stats.estimated_time_s, 0.0);
}

}  // namespace
