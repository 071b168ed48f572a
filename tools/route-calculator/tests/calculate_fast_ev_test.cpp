// calculate-fast with an EV profile, end to end: the built binary, a graph file written by our
// writer and the charging stations of the real PostGIS of the test harness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "pg_harness.hpp"
#include "quorvel_routing/graph_writer.hpp"
#include "run_binary.hpp"

namespace qr = quorvel_routing;
using route_calculator::testing::read_file;
using route_calculator::testing::run_tool;
using route_calculator::testing::TempDir;
using route_calculator::testing::write_file;

namespace {

// 25 nodes on the parallel 42.5 N, 1/256 degree apart, joined both ways by 500 m residential
// roads: with the test vehicle (1000 Wh/km, no drag, no hills) every edge costs 0.5 kWh.
constexpr int kNodes = 25;
// Dividing by 256 keeps every longitude exact in binary. For example, lon_at(12) is 1.546875 and
// lon_at(24) is 1.59375, so the coordinates in the file and in the expected log texts agree digit
// for digit.
double lon_at(int k) { return 1.5 + k / 256.0; }

// Builds 25 nodes with OSM ids 1000+k and 48 directed edges, one pair per neighbour pair. Nodes 0
// and 24 end up with one out-edge each and every inner node with two, which is the degree that
// start_of_log predicts.
qr::GraphDescription line() {
    qr::GraphDescription g;
    g.cell_size_deg = 0.01f;
    for (int k = 0; k < kNodes; ++k) g.nodes.push_back({42.5f, static_cast<float>(lon_at(k)), 1000 + k});
    for (std::uint32_t k = 0; k + 1 < kNodes; ++k) {
        // Each neighbour pair k, k+1 gets a forward edge and then a backward edge, so the line can
        // be driven in both directions.
        for (auto [a, b] : {std::pair{k, k + 1}, std::pair{k + 1, k}}) {
            qr::GraphWriterEdge e;
            e.from = a;
            e.to = b;
            e.length_m = 500.0f;
            // road_class_code gives a value that must be dereferenced. "residential" is expected
            // to be a known class, so the dereference never meets an empty result in this file.
            e.road_class = *qr::road_class_code("residential");
            g.edges.push_back(e);
        }
    }
    return g;
}

// charge_target_pct 0.8 of the 10 kWh battery is the "charge_target=8 kWh" in the log, and
// min_charge_kwh 1 is the reserve that legs must keep. Tests edit this text before writing it, so
// its line texts are matched by find and replace.
constexpr const char* kVehicle = R"(name: Test
battery_capacity_kwh: 10
base_consumption_wh_per_km: 1000
aero_factor: 0
min_charge_kwh: 1
charge_target_pct: 0.8
max_charge_power_kw: 100
plug_types: [CCS]
)";

// Each test gets a fresh TempDir holding the graph, the config tree and any route file, while the
// charging_stations table is shared and rewritten by each SetUp.
class CalculateFastEv : public qr_test::DatabaseTest {
protected:
    TempDir dir;

    void SetUp() override {
        DatabaseTest::SetUp();
        // A skipped or failed database setup leaves the test with nothing to run against, so the
        // remaining setup steps are not attempted.
        if (IsSkipped() || HasFatalFailure()) return;
        // Beside node 12: a fast CCS station, a slow one (below the 22 kW floor) and one whose
        // only plug the vehicle lacks; far south, outside the trip's box, the best of all.
        const double lon12 = lon_at(12);
        // TRUNCATE first so that rows from another test cannot change the station counts. Rows 1
        // to 3 share node 12's point, and row 4 sits at latitude 41.0, about 1.5 degrees south of
        // the line. The expected log's "Loaded 2 charging stations" then counts rows 1 and 3, both
        // with is_fast_dc true.
        ASSERT_TRUE(sql().exec_script(fmt::format(
                             "TRUNCATE charging_stations;"
                             "INSERT INTO charging_stations (id, source, lat, lon, power_kw, operator, network, plug_types,"
                             " is_fast_ac, is_fast_dc, geometry) VALUES"
                             " (1, 'osm', 42.5, {0}, 50, NULL, 'Ionity', 'Type2, CCS', false, true, ST_Point({0}, 42.5, 4326)),"
                             " (2, 'osm', 42.5, {0}, 11, 'Slow', NULL, 'CCS', false, false, ST_Point({0}, 42.5, 4326)),"
                             " (3, 'osm', 42.5, {0}, 150, 'Nissan', NULL, 'CHAdeMO', false, true, ST_Point({0}, 42.5, 4326)),"
                             " (4, 'osm', 41.0, {0}, 150, 'Far', NULL, 'CCS', false, true, ST_Point({0}, 41.0, 4326))",
                             lon12))
                        .has_value());
        // The graph must exist before trip() runs, since every call passes it with -g.
        ASSERT_TRUE(qr::write_graph_file(dir.path() / "graph.bin", line()).has_value());
        // The YAML key is local, the same name that trip() passes with -t, so the binary reaches
        // the harness database.
        write_database_yaml(connection());
        // trip() always gives all four coordinates on the command line, so these configured points
        // are not the ones routed in this file.
        write_file(dir.path() / "config" / "navigation.yaml", "route:\n  start: {latitude: 42.5, longitude: 1.5}\n"
                                                             "  end: {latitude: 42.5, longitude: 1.5}\n");
        // Tests that need another vehicle overwrite this same file before calling trip().
        write_file(dir.path() / "config" / "vehicles" / "tandrel.yaml", kVehicle);
    }

    // Writes the harness connection under the key local, quoting the string fields with single
    // quotes.
    void write_database_yaml(const qr::DatabaseConnection& c) {
        write_file(dir.path() / "config" / "database.yaml",
                   fmt::format("local:\n  host: '{}'\n  port: {}\n  user: '{}'\n  password: '{}'\n  database: '{}'\n",
                               c.host, c.port, c.user, c.password, c.database));
    }

    // A trip from node 0 to node `to`, with the driver's and the planner's log.
    route_calculator::testing::RunResult trip(int to, std::vector<std::string> extra = {}) {
        // The end longitude is formatted from lon_at(to). For example, to=6 gives 1.5234375, which
        // is exactly node 6's coordinate, so the end snaps at 0.0 m.
        std::vector<std::string> args{"calculate-fast", "-g", (dir.path() / "graph.bin").string(), "-t", "local",
                                      "--profile", "ev-default", "--start-lat", "42.5", "--start-lon", "1.5",
                                      "--end-lat", "42.5", "--end-lon", fmt::format("{}", lon_at(to))};
        // Extra options go after the fixed ones, which lets tests add -o or charge overrides.
        args.insert(args.end(), extra.begin(), extra.end());
        // The log filter turns on info lines for the three targets whose output the tests compare.
        // Running in the temp dir makes a relative -o path land there.
        return run_tool(args,
                        {{"ROUTE_CALCULATOR_LOG",
                          "route_calculator=info,quorvel_routing::ev_routing_fast=info,quorvel_routing::charging=info"}},
                        dir.path());
    }
};

// Time stamps and measured durations differ from run to run.
std::string stable(const std::string& text) {
    // Removes the leading ISO time stamp and the spaces that follow it on every line, because the
    // multiline flag makes ^ match at each line start.
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +)", std::regex::multiline);
    // Keeps the label and replaces only the number. For example, "Route time: 0.42 ms" becomes
    // "Route time: T ms" and "computed in 3.1ms" becomes "computed in Tms".
    static const std::regex ms(R"((lookup: |computed in |Route time: |Total time: |"route_time_ms": )[0-9.]+)");
    // Time stamps are stripped before durations, so the duration pattern never sees stamp digits.
    return std::regex_replace(std::regex_replace(text, stamp, ""), ms, "$1T");
}

// The expected log head shared by every successful EV trip. The named fields are filled in by
// start_of_log, and the stamps and durations are already normalised by stable.
constexpr const char* kStart =
    "INFO route_calculator: Opening graph file: {graph}\n"
    "INFO route_calculator: Route: (42.5, 1.5) -> (42.5, {end_lon})\n"
    "INFO route_calculator: Using profile: ev-default (energy (Wh))\n"
    "INFO route_calculator: Finding nearest nodes...\n"
    "INFO route_calculator:   Start node: idx=0 (OSM 1000), 0.0m away, degree=1\n"
    "INFO route_calculator:   End node: idx={end} (OSM {end_osm}), 0.0m away, degree={end_degree}\n"
    "INFO route_calculator:   Nearest-node lookup: Tms\n"
    "INFO route_calculator: EV params: battery=10 kWh, initial=10 kWh, min=1.0 kWh, charge_target=8 kWh\n"
    "INFO route_calculator: Loading charging stations from database for EV routing...\n"
    "INFO quorvel_routing::charging: Loading charging stations...\n"
    "INFO quorvel_routing::charging: Loaded 2 charging stations\n"
    "INFO quorvel_routing::charging:   2 fast_dc (>=50kW), 0 fast_ac (>=19kW), 2 with known power output\n";

// fmt::runtime is needed because the named arguments are checked only at run time. The end degree
// is 1 for the last node (end 24) and 2 for any inner node, matching the edges that line() builds.
std::string start_of_log(const std::string& graph, int end) {
    return fmt::format(fmt::runtime(kStart), fmt::arg("graph", graph), fmt::arg("end_lon", lon_at(end)),
                       fmt::arg("end", end), fmt::arg("end_osm", 1000 + end), fmt::arg("end_degree", end + 1 < kNodes ? 2 : 1));
}

}  // namespace

// Six 0.5 kWh edges use 3 kWh, so the trip goes from 10 to 7 kWh and stays above the 1 kWh
// reserve. No stop is placed. The plug filter drops the CHAdeMO row, leaving 2 -> 1.
TEST_F(CalculateFastEv, FeasibleTripIsOneLegWithoutStops) {
    auto r = trip(6);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stable(r.out),
              start_of_log((dir.path() / "graph.bin").string(), 6) +
                  "INFO quorvel_routing::charging: Plug filter: 2 -> 1 stations (vehicle supports: CCS)\n"
                  "INFO route_calculator: Computing EV route (bidirectional A* + battery sim)...\n"
                  "INFO quorvel_routing::ev_routing_fast: EV routing: start=0, end=6, battery=10.0/10.0 kWh, min=1.0 kWh\n"
                  "INFO quorvel_routing::ev_routing_fast:   Full route: 7 nodes, cost=6699.0, explored=17\n"
                  "INFO quorvel_routing::ev_routing_fast:   Battery: 3.0 km, 3.0 kWh used, final=7.0 kWh, feasible=true\n"
                  "INFO route_calculator: EV route computed in Tms\n"
                  "\n=== EV Route Result ===\n"
                  "\nLeg 1: 7 nodes, 3.0 km, 3.0 kWh consumed\n"
                  "  Battery: 10.0 kWh -> 7.0 kWh\n"
                  "\n--- Summary ---\n"
                  "Total distance: 3.0 km\n"
                  "Total energy: 3.0 kWh\n"
                  "Charge stops: 0\n"
                  "Arriving with: 7.0 kWh\n"
                  "\nRoute time: T ms\n"
                  "Total time: T ms\n");
}

// 12 kWh for a 10 kWh battery: one stop at the only station that passes the box, the 22 kW
// floor and the plug filter; it charges for the rest of the trip plus the reserve and 1 kWh.
TEST_F(CalculateFastEv, OneStopTripWithItsRouteFile) {
    // 24 edges cost 12 kWh, leaving -2 kWh. The stop at node 12 splits the line into two 12-edge
    // legs of 6 kWh each: 10 -> 4, then a charge to the 8 kWh target, then 8 -> 2. The 4 kWh at 50
    // kW take 4.8 min, which prints as 5 min.
    auto r = trip(24, {"-o", "trip.geojson"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stable(r.out),
              start_of_log((dir.path() / "graph.bin").string(), 24) +
                  "INFO quorvel_routing::charging: Plug filter: 2 -> 1 stations (vehicle supports: CCS)\n"
                  "INFO route_calculator: Computing EV route (bidirectional A* + battery sim)...\n"
                  "INFO quorvel_routing::ev_routing_fast: EV routing: start=0, end=24, battery=10.0/10.0 kWh, min=1.0 kWh\n"
                  "INFO quorvel_routing::ev_routing_fast:   Full route: 25 nodes, cost=26796.0, explored=48\n"
                  "INFO quorvel_routing::ev_routing_fast:   Battery: 12.0 km, 12.0 kWh used, final=-2.0 kWh, feasible=false\n"
                  "INFO quorvel_routing::ev_routing_fast:   Place stop #1: Ionity (#1) near path[15], snap 0m\n"
                  "INFO quorvel_routing::ev_routing_fast:   Plan: 2 waypoints (including destination)\n"
                  "INFO quorvel_routing::ev_routing_fast:   Leg: 6.0 km, 6.0 kWh, battery 10.0 -> 4.0, charge to 8.0 (+4.0, 5 min) at Ionity\n"
                  "INFO quorvel_routing::ev_routing_fast:   Leg (final): 6.0 km, 6.0 kWh, battery 8.0 -> 2.0\n"
                  "INFO route_calculator: EV route computed in Tms\n"
                  "\n=== EV Route Result ===\n"
                  "\nLeg 1: 13 nodes, 6.0 km, 6.0 kWh consumed\n"
                  "  Battery: 10.0 kWh -> 4.0 kWh\n"
                  "  Charge at Ionity: +4.0 kWh (5 min at 50 kW) -> 8.0 kWh\n"
                  "\nLeg 2: 13 nodes, 6.0 km, 6.0 kWh consumed\n"
                  "  Battery: 8.0 kWh -> 2.0 kWh\n"
                  "\n--- Summary ---\n"
                  "Total distance: 12.0 km\n"
                  "Total energy: 12.0 kWh\n"
                  "Charge stops: 1\n"
                  "Total charging time: 5 min\n"
                  "Arriving with: 2.0 kWh\n"
                  "\nRoute time: T ms\n"
                  "Total time: T ms\n"
                  "\nRoute saved to trip.geojson\n");
    // The route file passes through stable too, because its route_time_ms differs per run. It must
    // then equal the checked-in document byte for byte.
    EXPECT_EQ(stable(read_file(dir.path() / "trip.geojson")),
              read_file(std::string(QR_SOURCE_DIR) + "/tools/route-calculator/tests/data/ev_one_stop.geojson"));
}

// A vehicle without plug names keeps every station of the box: the 150 kW CHAdeMO station, which
// the plug filter removes for a CCS car, now ranks first (100 kW after the vehicle's cap).
TEST_F(CalculateFastEv, VehicleWithoutPlugsKeepsEveryStation) {
    // The plug line is the last line of kVehicle, so erasing from its start to the end removes
    // only that line.
    std::string vehicle = kVehicle;
    vehicle.erase(vehicle.find("plug_types: [CCS]\n"));
    write_file(dir.path() / "config" / "vehicles" / "tandrel.yaml", vehicle);
    auto r = trip(24);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = stable(r.out);
    // With no plug names there is no filter step, so its log line must be absent.
    EXPECT_EQ(out.find("Plug filter"), std::string::npos);
    // Only the planner's part of the log is compared, from "Computing EV route" up to the result
    // block.
    const std::string planner = out.substr(out.find("INFO route_calculator: Computing EV route"));
    EXPECT_EQ(planner.substr(0, planner.find("\n=== EV")),
              "INFO route_calculator: Computing EV route (bidirectional A* + battery sim)...\n"
              "INFO quorvel_routing::ev_routing_fast: EV routing: start=0, end=24, battery=10.0/10.0 kWh, min=1.0 kWh\n"
              "INFO quorvel_routing::ev_routing_fast:   Full route: 25 nodes, cost=26796.0, explored=48\n"
              "INFO quorvel_routing::ev_routing_fast:   Battery: 12.0 km, 12.0 kWh used, final=-2.0 kWh, feasible=false\n"
              "INFO quorvel_routing::ev_routing_fast:   Place stop #1: Nissan (#3) near path[15], snap 0m\n"
              "INFO quorvel_routing::ev_routing_fast:   Plan: 2 waypoints (including destination)\n"
              "INFO quorvel_routing::ev_routing_fast:   Leg: 6.0 km, 6.0 kWh, battery 10.0 -> 4.0, charge to 8.0 (+4.0, 2 min) at Nissan\n"
              "INFO quorvel_routing::ev_routing_fast:   Leg (final): 6.0 km, 6.0 kWh, battery 8.0 -> 2.0\n"
              "INFO route_calculator: EV route computed in Tms\n");
    // The 150 kW station is capped at the vehicle's 100 kW, so 4 kWh takes 2.4 min, shown as 2
    // min.
    EXPECT_THAT(out, ::testing::HasSubstr("  Charge at Nissan: +4.0 kWh (2 min at 100 kW) -> 8.0 kWh\n"));
}

// Without a station that fits, the plan is the whole trip as one leg below the reserve, said
// in warnings; the command still succeeds and prints it.
TEST_F(CalculateFastEv, NoStationThatFitsGivesOneInfeasibleLeg) {
    // Replaces the 5 characters "[CCS]". Neither remaining station lists Type1, so the filter
    // leaves 0.
    std::string vehicle = kVehicle;
    vehicle.replace(vehicle.find("[CCS]"), 5, "[Type1]");
    write_file(dir.path() / "config" / "vehicles" / "tandrel.yaml", vehicle);
    auto r = trip(24);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = stable(r.out);
    // Starts at the plug filter line so that the expected text also checks the 2 -> 0 count.
    const std::string planner = out.substr(out.find("INFO quorvel_routing::charging: Plug filter"));
    EXPECT_EQ(planner.substr(0, planner.find("\n=== EV")),
              "INFO quorvel_routing::charging: Plug filter: 2 -> 0 stations (vehicle supports: Type1)\n"
              "INFO route_calculator: Computing EV route (bidirectional A* + battery sim)...\n"
              "INFO quorvel_routing::ev_routing_fast: EV routing: start=0, end=24, battery=10.0/10.0 kWh, min=1.0 kWh\n"
              "INFO quorvel_routing::ev_routing_fast:   Full route: 25 nodes, cost=26796.0, explored=48\n"
              "INFO quorvel_routing::ev_routing_fast:   Battery: 12.0 km, 12.0 kWh used, final=-2.0 kWh, feasible=false\n"
              "WARN quorvel_routing::ev_routing_fast: No reachable station found near path[0..19]; aborting\n"
              "WARN quorvel_routing::ev_routing_fast: No reachable station found during forward placement\n"
              "INFO quorvel_routing::ev_routing_fast:   Plan: 1 waypoints (including destination)\n"
              "WARN quorvel_routing::ev_routing_fast:   Leg 0 -> 24: infeasible (battery 10.0 -> -2.0 kWh, short 3.0 kWh)\n"
              "WARN quorvel_routing::ev_routing_fast:     All fixes failed; emitting infeasible leg\n"
              "INFO quorvel_routing::ev_routing_fast:   Leg (final): 12.0 km, 12.0 kWh, battery 10.0 -> -2.0\n"
              "INFO route_calculator: EV route computed in Tms\n");
    // A final charge of -2 kWh against the 1 kWh reserve is the "short 3.0 kWh" warned above.
    EXPECT_THAT(out, ::testing::HasSubstr("Charge stops: 0\nArriving with: -2.0 kWh\n"));
}

TEST_F(CalculateFastEv, DatabaseDownFailsBeforeWritingAnything) {
    // Port 1 on the loopback address is used as a connection that fails, which replaces the
    // database.yaml written by SetUp.
    write_file(dir.path() / "config" / "database.yaml",
               "local:\n  host: 127.0.0.1\n  port: 1\n  user: nobody\n  password: x\n  database: none\n");
    auto r = trip(24, {"-o", "trip.geojson"});
    EXPECT_EQ(r.status, 1);
    // Only the start of the message is fixed, since the cause text after "Caused by:" comes from
    // the system.
    EXPECT_TRUE(r.err.starts_with("Error: Failed to connect to database at 127.0.0.1:1\n\nCaused by:\n    ")) << r.err;
    // The route file must not exist, which means the failure stops the command before any output
    // file is written.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "trip.geojson"));
    EXPECT_EQ(stable(r.out).find("=== EV"), std::string::npos);
}

// A vehicle that makes planning meaningless is refused before the database is asked.
TEST_F(CalculateFastEv, MeaninglessVehicleIsRefused) {
    // options are appended to trip(). A non-empty vehicle_line replaces the capacity line of
    // kVehicle. cause is the exact text expected after "Caused by:".
    struct Case {
        std::vector<std::string> options;
        std::string vehicle_line;
        std::string cause;
    } const cases[] = {
        {{}, "battery_capacity_kwh: 0", "battery capacity must be positive (got 0.0 kWh)"},
        {{"--min-charge", "10"}, "", "minimum charge 10.0 kWh must lie between 0 and the capacity 10.0 kWh"},
        {{"--initial-charge", "12"}, "", "initial charge 12.0 kWh must lie between 0 and the capacity 10.0 kWh"},
        {{"--initial-charge", "nan"}, "", "initial charge nan kWh must lie between 0 and the capacity 10.0 kWh"},
    };
    for (const Case& c : cases) {
        std::string vehicle = kVehicle;
        // 24 is the length of "battery_capacity_kwh: 10", so the whole line is swapped and the
        // following newline stays.
        if (!c.vehicle_line.empty()) vehicle.replace(vehicle.find("battery_capacity_kwh: 10"), 24, c.vehicle_line);
        write_file(dir.path() / "config" / "vehicles" / "tandrel.yaml", vehicle);
        auto r = trip(24, c.options);
        EXPECT_EQ(r.status, 1) << c.cause;
        EXPECT_EQ(r.err, "Error: Invalid vehicle for EV planning\n\nCaused by:\n    " + c.cause + "\n");
        // No "Loading charging stations" line means the refusal came before any station query.
        EXPECT_EQ(r.out.find("Loading charging stations"), std::string::npos) << c.cause;
    }
}
