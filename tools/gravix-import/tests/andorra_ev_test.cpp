// The real Andorra sample end to end: imported into the graph file and the test harness's
// PostGIS by gravix-import, then an EV trip planned by route-calculator with the stations of the
// import. Andorra has one station of 22 kW or more, at Grau Roig on the climb to Pas de la Casa;
// a small car leaving Andorra la Vella with 12.2 of 14 kWh cannot reach Pas de la Casa without it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "pg_harness.hpp"
#include "run_binary.hpp"

namespace qr = quorvel_routing;
using route_calculator::testing::read_file;
using route_calculator::testing::run_program;
using route_calculator::testing::write_file;
using ::testing::HasSubstr;

namespace {

constexpr double kReserveKwh = 2.0;

class AndorraEv : public qr_test::DatabaseTest {
protected:
    qr::testing::TempDir dir;

    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const auto c = connection();
        write_file(dir.file("config/database.yaml"),
                   fmt::format("local:\n  host: '{}'\n  port: {}\n  user: '{}'\n  password: '{}'\n  database: '{}'\n",
                               c.host, c.port, c.user, c.password, c.database));
        write_file(dir.file("config/navigation.yaml"),
                   "vehicle: pocket\nroute:\n  start: {latitude: 42.5063, longitude: 1.5218}\n"
                   "  end: {latitude: 42.5424, longitude: 1.7334}\n");
        write_file(dir.file("config/vehicles/pocket.yaml"),
                   "vehicle_mass_kg: 1300\nbattery_capacity_kwh: 14\nbase_consumption_wh_per_km: 140\n"
                   "min_charge_kwh: 2\ninitial_charge_kwh: 12.2\ncharge_target_pct: 0.9\nmax_charge_power_kw: 50\n"
                   "plug_types: [Type2, CCS]\n");
        const std::string data = QR_DATA_DIR;
        auto imported = run_program(GRAVIX_IMPORT_BIN,
                                    {data + "/andorra-2025-01-19.osm.pbf", "--dem", data + "/srtm", "--graph-file",
                                     dir.file("andorra.bin").string(), "--database", "--config-dir",
                                     dir.file("config").string(), "--target", "local"});
        ASSERT_EQ(imported.status, 0) << imported.err;
    }
};

// "Battery: 12.2 kWh -> 2.2 kWh" lines of the report, as (start, end) pairs.
std::vector<std::pair<double, double>> leg_batteries(const std::string& report) {
    static const std::regex battery(R"(  Battery: (-?[0-9.]+) kWh -> (-?[0-9.]+) kWh)");
    std::vector<std::pair<double, double>> legs;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), battery); it != std::sregex_iterator(); ++it)
        legs.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
    return legs;
}

}  // namespace

TEST_F(AndorraEv, TripStopsAtTheOnlyFastStationAndStaysAboveTheReserve) {
    auto r = run_program(ROUTE_CALCULATOR_BIN,
                         {"calculate-fast", "-g", dir.file("andorra.bin").string(), "--config-dir",
                          dir.file("config").string(), "-t", "local", "--profile", "ev-default", "-o", "trip.geojson"},
                         {{"ROUTE_CALCULATOR_LOG", "quorvel_routing::ev_routing_fast=info,quorvel_routing::charging=info"}},
                         dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Ten stations in the country, one with a known power of 22 kW or more; no planner warning.
    EXPECT_THAT(r.out, HasSubstr("Loaded 1 charging stations\n"));
    EXPECT_THAT(r.out, HasSubstr("Plug filter: 1 -> 1 stations (vehicle supports: Type2, CCS)\n"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr(" WARN ")));
    EXPECT_THAT(r.out, HasSubstr("  Charge at green charging: +"));
    EXPECT_THAT(r.out, HasSubstr("Charge stops: 1\n"));

    const auto legs = leg_batteries(r.out);
    ASSERT_EQ(legs.size(), 2u) << r.out;
    EXPECT_EQ(legs[0].first, 12.2);
    for (const auto& [start, end] : legs) EXPECT_GE(end, kReserveKwh) << r.out;

    // The route file tells the same trip.
    const auto doc = nlohmann::json::parse(read_file(dir.file("trip.geojson")));
    EXPECT_EQ(doc["properties"]["legs"], 2);
    EXPECT_EQ(doc["properties"]["charge_stops"], 1);
    const auto& features = doc["features"];
    ASSERT_EQ(features.size(), 3u);
    EXPECT_EQ(features[1]["properties"]["type"], "charge_stop");
    EXPECT_EQ(features[1]["properties"]["station_name"], "green charging");
    EXPECT_EQ(features[1]["properties"]["power_kw"], 22.0);
    for (int leg : {0, 2}) {
        const auto& p = features[leg]["properties"];
        EXPECT_GE(p["battery_end_kwh"].get<double>(), kReserveKwh);
        EXPECT_EQ(p["battery_end_kwh"].get<double>(), legs[leg / 2].second);
    }
    EXPECT_THAT(r.out, HasSubstr(fmt::format("Arriving with: {:.1f} kWh\n",
                                             doc["properties"]["final_charge_kwh"].get<double>())));
}
