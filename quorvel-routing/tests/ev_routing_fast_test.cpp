// The EV planner's building blocks: the battery along a path, the planning parameters, the
// charge decision, station ranking and snapping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph_fixtures.hpp"
#include "log_capture.hpp"
#include "quorvel_routing/ev_routing_fast.hpp"

namespace qr = quorvel_routing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// A vehicle whose flat edges cost exactly their length in Wh.
qr::EvProfile exact_vehicle() {
    qr::EvConfig v;
    // Zero aerodynamic drag and 1000 Wh per km make a flat edge draw one Wh per metre, so each
    // 1000 m edge of kLine takes 1 kWh and each 500 m edge of the ChargePointTest road takes 0.5
    // kWh.
    v.aero_factor = 0.0f;
    v.base_consumption_wh_per_km = 1000.0f;
    return qr::EvProfile::from_config(v);
}

qr::MappedGraph open(const qr::testing::TempGraphFile& file) {
    auto g = qr::MappedGraph::open(file.path());
    EXPECT_TRUE(g.has_value());
    return std::move(*g);
}

qr::EvPlanParams params(double capacity, double initial, double reserve, double target,
                        std::optional<double> max_power = std::nullopt) {
    // Positional aggregate initialisation: the optional maximum charging power comes first, then
    // capacity, initial charge, reserve and target, all in kWh, and a budget of 20 charge stops.
    return qr::EvPlanParams{max_power, capacity, initial, reserve, target, 20};
}

qr::ChargingStation station(std::int64_t id, double lat, double lon, std::optional<float> power,
                            std::optional<std::string> op = std::nullopt) {
    qr::ChargingStation s;
    s.id = id;
    s.source = "test";
    s.lat = lat;
    s.lon = lon;
    s.power_kw = power;
    s.operator_name = std::move(op);
    return s;
}

// Four nodes in a row joined by 1000 m edges; node 0 also has a second, shorter edge to node 1
// stored after the first, and there is no edge from 1 to 3.
constexpr const char* kLine = R"(
    cell 0.01
    node 46.000 8.000
    node 46.009 8.000
    node 46.018 8.000
    node 46.027 8.000
    edge 0 1 1000 class=residential
    edge 0 1 400 class=residential
    edge 1 2 1000 class=residential
    edge 2 3 1000 class=residential
)";

TEST(SimulateBattery, LevelsAndTheFirstCrossingOfTheReserve) {
    const auto file = qr::testing::write_temp_graph(kLine);
    const qr::MappedGraph g = open(file);
    const qr::EvProfile ev = exact_vehicle();
    struct Case {
        std::vector<std::uint32_t> path;
        double start, reserve;
        std::vector<double> levels;
        std::optional<std::uint32_t> first_below;
        double energy_wh, distance_m;
    };
    // Each level is the start minus 1 kWh per edge, and first_below is the path position of the
    // first level strictly under the reserve. For example, reserve 7.5 over 10, 9, 8, 7 gives
    // position 3. Paths of zero or one node keep only the start level.
    const Case cases[] = {
        {{2}, 10.0, 7.5, {10.0}, std::nullopt, 0.0, 0.0},
        {{}, 10.0, 7.5, {10.0}, std::nullopt, 0.0, 0.0},
        {{0, 1, 2, 3}, 10.0, 7.5, {10, 9, 8, 7}, 3, 3000.0, 3000.0},
        // Exactly at the reserve is acceptable.
        {{0, 1, 2, 3}, 10.0, 8.0, {10, 9, 8, 7}, 3, 3000.0, 3000.0},
        {{0, 1, 2, 3}, 10.0, 7.0, {10, 9, 8, 7}, std::nullopt, 3000.0, 3000.0},
        // The start itself is never tested.
        {{0, 1}, 5.0, 6.0, {5, 4}, 1, 1000.0, 1000.0},
        // Levels are not clamped at zero.
        {{0, 1, 2, 3}, 1.0, 0.0, {1, 0, -1, -2}, 2, 3000.0, 3000.0},
    };
    for (const Case& c : cases) {
        const auto sim = qr::simulate_battery(g, c.path, ev, c.start, c.reserve);
        ASSERT_TRUE(sim.has_value());
        EXPECT_EQ(sim->levels_kwh, c.levels) << c.path.size();
        EXPECT_EQ(sim->first_below_reserve, c.first_below);
        // Feasibility is exactly the absence of a crossing, so the two fields can never disagree.
        EXPECT_EQ(sim->feasible, !c.first_below);
        EXPECT_EQ(sim->total_energy_wh, c.energy_wh);
        EXPECT_EQ(sim->total_distance_m, c.distance_m);
        // The ternary keeps size() - 1 from wrapping round to the largest size_t for the empty
        // path; a path of n nodes has n - 1 edge energies.
        EXPECT_EQ(sim->edge_energy_wh.size(), c.path.empty() ? 0 : c.path.size() - 1);
    }
}

TEST(SimulateBattery, FirstStoredParallelEdgeAndMissingEdges) {
    const auto file = qr::testing::write_temp_graph(kLine);
    const qr::MappedGraph g = open(file);
    const qr::EvProfile ev = exact_vehicle();
    std::optional<qr::Result<qr::BatterySim>> sim;
    // The path 0, 1, 3, 2 uses 1 -> 3, which does not exist, and 3 -> 2, which kLine stores only
    // in the 2 -> 3 direction.
    const auto lines = qr_test::logged_lines([&] { sim = qr::simulate_battery(g, std::vector<std::uint32_t>{0, 1, 3, 2}, ev, 10.0, 1.0); });
    ASSERT_TRUE(sim && sim->has_value());
    // 0 -> 1 takes the 1000 m edge stored first, not the 400 m one after it.
    EXPECT_EQ((*sim)->edge_length_m, (std::vector<double>{1000.0, 0.0, 0.0}));
    EXPECT_EQ((*sim)->edge_energy_wh, (std::vector<double>{1000.0, 0.0, 0.0}));
    // A missing edge adds no length and no energy, so the level stays at 9 kWh after the first
    // edge instead of the walk failing.
    EXPECT_EQ((*sim)->levels_kwh, (std::vector<double>{10, 9, 9, 9}));
    EXPECT_THAT(lines, ElementsAre("WARN quorvel_routing::ev_routing_fast: Edge not found in graph: node 1 -> node 3",
                                   "WARN quorvel_routing::ev_routing_fast: Edge not found in graph: node 3 -> node 2"));
}

TEST(EvPlanParams, FilledFromCommandLineVehicleAndCapacity) {
    qr::EvConfig vehicle;
    vehicle.battery_capacity_kwh = 75.0f;
    const qr::EvProfile ev = qr::EvProfile::from_config(vehicle);
    // No charge is given on the command line, so the initial charge falls back to the full 75 kWh,
    // the reserve to 7.5 kWh (a tenth of it) and the target to 60 kWh (four fifths of it).
    qr::EvPlanParams p = qr::ev_plan_params(ev, vehicle, std::nullopt, std::nullopt);
    EXPECT_EQ(p.battery_capacity_kwh, 75.0);
    EXPECT_EQ(p.initial_charge_kwh, 75.0);
    EXPECT_EQ(p.min_charge_kwh, 7.5);
    EXPECT_NEAR(p.charge_target_kwh, 60.0, 1e-5);
    EXPECT_EQ(p.max_charge_stops, 20u);
    EXPECT_FALSE(p.max_charge_power_kw);

    vehicle.initial_charge_kwh = 50.0f;
    vehicle.min_charge_kwh = 5.0f;
    vehicle.max_charge_power_kw = 135.0f;
    p = qr::ev_plan_params(ev, vehicle, std::nullopt, std::nullopt);
    EXPECT_EQ(p.initial_charge_kwh, 50.0);
    EXPECT_EQ(p.min_charge_kwh, 5.0);
    EXPECT_EQ(p.max_charge_power_kw, 135.0);
    // The two command-line arguments, initial charge and reserve, take precedence over the
    // vehicle's own 50 and 5 kWh.
    p = qr::ev_plan_params(ev, vehicle, 40.0, 9.0);
    EXPECT_EQ(p.initial_charge_kwh, 40.0);
    EXPECT_EQ(p.min_charge_kwh, 9.0);
}

TEST(EvPlanParams, MeaninglessValuesAreRefusedBeforePlanning) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        qr::EvPlanParams p;
        const char* cause;  // empty: valid
    };
    // Zero initial charge and zero reserve are accepted, but a reserve equal to the capacity is
    // refused, and so is a target of 5 below the 7.5 reserve. NaN is refused both as capacity and
    // as initial charge.
    const Case cases[] = {
        {params(75, 75, 7.5, 60), ""},
        {params(75, 0, 0, 60), ""},
        {params(0, 0, 0, 0), "battery capacity must be positive (got 0.0 kWh)"},
        {params(-5, 0, 0, 0), "battery capacity must be positive (got -5.0 kWh)"},
        {params(nan, 10, 1, 8), "battery capacity must be positive (got nan kWh)"},
        {params(75, 75, 75, 60), "minimum charge 75.0 kWh must lie between 0 and the capacity 75.0 kWh"},
        {params(75, 75, -1, 60), "minimum charge -1.0 kWh must lie between 0 and the capacity 75.0 kWh"},
        {params(75, 80, 7.5, 60), "initial charge 80.0 kWh must lie between 0 and the capacity 75.0 kWh"},
        {params(75, nan, 7.5, 60), "initial charge nan kWh must lie between 0 and the capacity 75.0 kWh"},
        {params(75, 75, 7.5, 5),
         "charge target 5.0 kWh must lie above the minimum charge 7.5 kWh and within the capacity 75.0 kWh"},
        {params(75, 75, 7.5, 60, 0.0), "maximum charging power must be positive (got 0.0 kW)"},
    };
    for (const Case& c : cases) {
        const qr::Result<void> r = qr::validate_ev_plan_params(c.p);
        if (std::string(c.cause).empty()) {
            // GoogleTest evaluates the streamed text only when the expectation fails, so error()
            // is reached only when r actually holds an error.
            EXPECT_TRUE(r.has_value()) << r.error().causes.front();
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.cause;
        EXPECT_EQ(r.error().message, "Invalid vehicle for EV planning");
        // Each refusal carries the one fixed message and exactly one cause naming the offending
        // value.
        EXPECT_THAT(r.error().causes, ElementsAre(c.cause));
    }
}

TEST(ChargeDecision, AimsAtTheNextWaypointAndSkipsOnlyCosmeticCharges) {
    struct Case {
        const char* what;
        double need, arrival, reserve, capacity, target;
        std::optional<float> station_power;
        std::optional<double> vehicle_max;
        bool charges;
        double after, added, minutes;
        float power;
    };
    // In every charging case the level after charging is need plus reserve plus 1 kWh: 20 + 7.5 +
    // 1 = 28.5 adds 18.5 kWh to the 10 on arrival. The minutes are added kWh over the charging
    // power times 60, so 18.5 / 50 × 60 = 22.2.
    const Case cases[] = {
        {"need 20 from 10", 20, 10, 7.5, 75, 60, 50.0f, std::nullopt, true, 28.5, 18.5, 22.2, 50.0f},
        {"already above the need: 0 kWh, still a stop", 2, 10.8, 7.5, 75, 60, 50.0f, std::nullopt, true, 10.8, 0, 0, 50.0f},
        {"cosmetic", 2, 58, 7.5, 75, 60, 50.0f, std::nullopt, false, 58, 0, 0, 0.0f},
        {"capped at the capacity", 80, 10, 7.5, 75, 60, 150.0f, 100.0, true, 75, 65, 39, 100.0f},
        {"unknown power charges at 50 kW, capped by the vehicle", 20, 10, 7.5, 75, 60, std::nullopt, 40.0, true,
         28.5, 18.5, 27.75, 40.0f},
        {"a power of 0 in the table counts as unknown", 20, 10, 7.5, 75, 60, 0.0f, std::nullopt, true, 28.5, 18.5,
         22.2, 50.0f},
        {"negative power too", 20, 10, 7.5, 75, 60, -11.0f, std::nullopt, true, 28.5, 18.5, 22.2, 50.0f},
        // Small and quick, but without it the vehicle would leave below need + reserve.
        {"needed small charge is not skipped", 3.1, 4.0, 1.0, 10, 4, 50.0f, std::nullopt, true, 5.1, 1.1, 1.32, 50.0f},
    };
    // The capacity caps the level: 80 + 7.5 + 1 exceeds 75, so 65 kWh are added at min(150, 100) =
    // 100 kW in 39 minutes. An unknown, zero or negative station power charges at 50 kW, and a 40
    // kW vehicle cuts that to 18.5 / 40 × 60 = 27.75 minutes.
    for (const Case& c : cases) {
        qr::EvPlanParams p = params(c.capacity, c.capacity, c.reserve, c.target, c.vehicle_max);
        const qr::ChargingStation s = station(7, 0, 0, c.station_power);
        std::optional<qr::ChargeDecision> d;
        const auto lines = qr_test::logged_lines([&] { d = qr::smart_charge_stop_for_charger_waypoint(c.need, c.arrival, p, s); });
        // A decision with a station name is a stop. A skipped cosmetic charge has no name and
        // leaves the battery at its arrival level of 58 kWh.
        EXPECT_EQ(d->station_name.has_value(), c.charges) << c.what;
        EXPECT_NEAR(d->battery_after_kwh, c.after, 1e-9) << c.what;
        if (!c.charges) {
            EXPECT_THAT(lines, ElementsAre("WARN quorvel_routing::ev_routing_fast: EV: skip cosmetic charge at ? "
                                           "(arrival 58.0 kWh, +0.00 kWh, 0 min)"));
            continue;
        }
        EXPECT_THAT(lines, ElementsAre()) << c.what;
        EXPECT_EQ(*d->station_name, "Station #7") << c.what;
        EXPECT_EQ(d->station_id, 7);
        EXPECT_NEAR(d->energy_added_kwh, c.added, 1e-9) << c.what;
        EXPECT_NEAR(d->charge_time_min, c.minutes, 1e-9) << c.what;
        EXPECT_EQ(d->charge_power_kw, c.power) << c.what;
    }
}

// A motorway junction (node 1) with a service road hanging off it in one case, a plain
// residential street in the other, and an isolated node.
TEST(NonMainlineAccess, OnlyMotorwaysAndTrunksDoNotQualify) {
    // Node 3 is reached by a trunk link and by a one-way service edge from node 4; nodes 5 and 6
    // share an edge with no class given.
    const auto file = qr::testing::write_temp_graph(R"(
        cell 0.01
        node 46.000 8.000
        node 46.001 8.000
        node 46.002 8.000
        node 46.003 8.000
        node 46.004 8.000
        node 46.005 8.000
        node 46.006 8.000
        both 0 1 100 class=motorway
        both 1 2 100 class=motorway_link
        both 2 3 100 class=trunk_link
        edge 4 3 100 class=service
        edge 5 6 100
    )");
    const qr::MappedGraph g = open(file);
    struct Case {
        std::uint32_t node;
        bool qualifies;
    } const cases[] = {{0, false}, {1, false}, {2, false}, {3, true}, {4, true}, {5, true}, {6, true}};
    // Motorway, motorway link and trunk link edges alone, as at nodes 0 to 2, give no access. One
    // other edge in either direction is enough, even an incoming one as at nodes 3 and 6.
    for (const Case& c : cases) EXPECT_EQ(qr::node_has_non_mainline_access(g, c.node), c.qualifies) << c.node;
}

// A straight road of 21 nodes 500 m apart; stations sit beside node 8.
class ChargePointTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string text = "cell 0.01\n";
        // 0.0045 degrees of latitude is about 500 m, matching the stored edge length, so each edge
        // takes 0.5 kWh.
        for (int i = 0; i < 21; ++i) text += "node " + std::to_string(46.0 + 0.0045 * i) + " 8.0\n";
        for (int i = 0; i + 1 < 21; ++i) text += "both " + std::to_string(i) + " " + std::to_string(i + 1) + " 500 class=residential\n";
        // file_ is declared before graph_, so the mapped graph is destroyed before the temporary
        // file it reads.
        file_.emplace(qr::testing::write_temp_graph(text));
        graph_.emplace(open(*file_));
        for (std::uint32_t i = 0; i < 21; ++i) path_.push_back(i);
    }
    qr::BatterySim sim(double start) {
        // The simulation uses the fixture's reserve of 1 kWh, so from 10 kWh position i holds 10 -
        // 0.5 i kWh.
        return *qr::simulate_battery(*graph_, path_, ev_, start, p_.min_charge_kwh);
    }
    std::optional<qr::ChargePoint> best(const std::vector<qr::ChargingStation>& stations, double start,
                                        std::vector<std::int64_t> exclusion = {}) {
        auto r = qr::find_best_charge_point(*graph_, path_, sim(start), p_, ev_, qr::RoutingProfile{ev_}, stations,
                                            exclusion, 1000000);
        EXPECT_TRUE(r.has_value());
        return *r;
    }
    std::optional<qr::testing::TempGraphFile> file_;
    std::optional<qr::MappedGraph> graph_;
    std::vector<std::uint32_t> path_;
    qr::EvProfile ev_ = exact_vehicle();
    // Capacity 10, full start, reserve 1, target 8 and a 100 kW vehicle limit, which caps station
    // powers in the ranking.
    qr::EvPlanParams p_ = params(10, 10, 1, 8, 100.0);
};

TEST_F(ChargePointTest, RankingByCappedPowerOverDistance) {
    const double lat = 46.0 + 0.0045 * 8;
    struct Case {
        const char* what;
        std::vector<qr::ChargingStation> stations;
        std::vector<std::int64_t> exclusion;
        std::optional<std::int64_t> chosen;
    };
    // Capped at the vehicle's 100 kW, stations of 120 and 150 kW score the same, so the first one
    // in the list wins; below the cap, 50 kW still loses to 150 kW.
    const Case cases[] = {
        {"150 kW before 50 kW at the same distance (vehicle at 100 kW)",
         {station(1, lat, 8.0, 50.0f), station(2, lat, 8.0, 150.0f)}, {}, 2},
        {"equal capped scores keep the list order",
         {station(1, lat, 8.0, 120.0f), station(2, lat, 8.0, 150.0f)}, {}, 1},
        {"unknown power ranks as 7 kW", {station(1, lat, 8.0, std::nullopt), station(2, lat, 8.0, 11.0f)}, {}, 2},
        {"excluded stations are not considered", {station(1, lat, 8.0, 50.0f), station(2, lat, 8.0, 150.0f)}, {2}, 1},
        {"no station", {}, {}, std::nullopt},
        {"too far for both passes", {station(1, 46.5, 8.0, 50.0f)}, {}, std::nullopt},
    };
    // From 10 kWh the battery crosses 1 kWh at position 19 (0.5 kWh).
    for (const Case& c : cases) {
        const auto point = best(c.stations, 10.0, c.exclusion);
        ASSERT_EQ(point.has_value(), c.chosen.has_value()) << c.what;
        if (point) {
            EXPECT_EQ(point->station->id, *c.chosen) << c.what;
        }
    }
}

TEST_F(ChargePointTest, LatestReachablePositionWinsAndEarlyCrossingsGiveNothing) {
    const std::vector<qr::ChargingStation> stations{station(1, 46.0 + 0.0045 * 8, 8.0, 50.0f)};
    // Stepping back from 18: 18 sits at the reserve itself, 8 reaches node 8; refining forward,
    // positions up to 13 still get back to node 8 at the reserve or above (14 - j kWh).
    auto point = best(stations, 10.0);
    ASSERT_TRUE(point);
    // Position 13 holds 3.5 kWh and the five edges back to node 8 cost 2.5, leaving exactly the 1
    // kWh reserve; from position 14 the same trip would leave 0 kWh.
    EXPECT_EQ(point->position, 13u);
    EXPECT_EQ(point->snap.node, 8u);
    // A crossing at position 1 leaves no room to stop.
    EXPECT_FALSE(best(stations, 1.2));
    // A path that never crosses the reserve needs no station.
    EXPECT_FALSE(best(stations, 11.0));
}

}  // namespace
