// Charge stops along a route of database nodes: the edge tables and the planner's choices.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "log_capture.hpp"
#include "quorvel_routing/ev_routing.hpp"
#include "quorvel_routing/ev_routing_fast.hpp"
#include "quorvel_routing/profile.hpp"

namespace qr = quorvel_routing;

namespace {

constexpr double kStepDeg = 0.027;  // about 3 km on the equator

// Nodes 1..n on the equator, kStepDeg apart; every edge i -> i + 1 draws `wh` and is `m` long.
struct Line {
    std::vector<std::int64_t> route;
    qr::EdgeMaps maps;
    qr::NodeTable nodes;
};

Line line(int n, float wh, float m) {
    Line l;
    for (int i = 1; i <= n; ++i) {
        l.route.push_back(i);
        l.nodes[i] = qr::LatLon{0.0, kStepDeg * (i - 1)};
        if (i > 1) {
            l.maps.cost[{i - 1, i}] = wh;
            l.maps.length_m[{i - 1, i}] = m;
        }
    }
    return l;
}

// A station at route position p (0-based), `north_m` metres north of it.
qr::ChargingStation station_at(std::int64_t id, int p, double north_m = 0.0, std::optional<float> power_kw = 150.0f) {
    qr::ChargingStation s;
    s.id = id;
    s.lat = north_m / 111194.92664455873;
    s.lon = kStepDeg * p;
    s.power_kw = power_kw;
    return s;
}

qr::EvPlanParams params(double initial, double reserve, double target) {
    qr::EvPlanParams p;
    p.battery_capacity_kwh = 100.0;
    p.initial_charge_kwh = initial;
    p.min_charge_kwh = reserve;
    p.charge_target_kwh = target;
    p.max_charge_power_kw = 100.0;
    return p;
}

struct Planned {
    qr::EvRouteResult result;
    std::vector<std::string> log;
};

Planned plan(const Line& l, const std::vector<qr::ChargingStation>& stations, const qr::EvPlanParams& p) {
    Planned out;
    out.log = qr_test::logged_lines([&] { out.result = qr::plan_charge_stops(l.route, l.maps, l.nodes, stations, p); });
    return out;
}

std::vector<std::int64_t> ids(std::initializer_list<std::int64_t> list) { return list; }

TEST(EdgeMaps, CostAndLengthOfTheEdgesTheProfileAllows) {
    qr::RoutingProfile profile = qr::RoutingProfile::by_name_with_config("car-short", {});
    profile.toll_avoidance()["CH"] = true;
    auto edge = [](std::int64_t from, std::int64_t to, float m) {
        qr::EdgeData e;
        e.from_node = from;
        e.to_node = to;
        e.distance_m = m;
        e.highway_type = "primary";
        return e;
    };
    std::vector<qr::EdgeData> edges{edge(1, 2, 100.0f), edge(1, 2, 120.0f), edge(2, 3, 50.0f)};
    edges[2].is_toll = true;
    edges[2].country_code = "CH";
    const qr::EdgeMaps maps = qr::build_edge_maps(edges, profile);
    EXPECT_EQ(maps.cost.size(), 1u);
    EXPECT_EQ(maps.length_m.at({1, 2}), 120.0f);
    EXPECT_EQ(maps.cost.at({1, 2}), profile.compute_cost(edges[1]));
    EXPECT_FALSE(maps.length_m.contains({2, 3}));
}

TEST(PlanChargeStops, ARouteThatKeepsAboveTheReserveIsOneLeg) {
    const Planned p = plan(line(5, 1000.0f, 1000.0f), {station_at(1, 2)}, params(50.0, 5.0, 60.0));
    EXPECT_TRUE(p.log.empty());
    EXPECT_EQ(qr::display_ev_route(p.result),
              "\n=== EV Route Result ===\n\nLeg 1: 5 nodes, 4.0 km, 4.0 kWh consumed\n"
              "  Battery: 50.0 kWh -> 46.0 kWh\n\n--- Summary ---\nTotal distance: 4.0 km\nTotal energy: 4.0 kWh\n"
              "Charge stops: 0\nArriving with: 46.0 kWh\n");
}

TEST(PlanChargeStops, ARouteOfOneNode) {
    const Planned p = plan(line(1, 1000.0f, 1000.0f), {}, params(50.0, 5.0, 60.0));
    ASSERT_EQ(p.result.legs.size(), 1u);
    EXPECT_EQ(p.result.legs[0].osm_node_ids, ids({1}));
    EXPECT_EQ(p.result.legs[0].distance_m, 0.0);
    EXPECT_EQ(p.result.legs[0].energy_wh, 0.0);
    EXPECT_EQ(p.result.final_charge_kwh, 50.0);
}

TEST(PlanChargeStops, SplitChargesToTheTargetCappedByTheVehiclesPower) {
    // 22 -> 16 -> 10 -> 4 kWh: the reserve of 5 is crossed at position 3, the split is 2.
    const Planned p = plan(line(5, 6000.0f, 1000.0f), {station_at(9, 2)}, params(22.0, 5.0, 60.0));
    EXPECT_EQ(p.log, std::vector<std::string>{"INFO quorvel_routing::ev_routing:   Charge stop 1: near node 3 (route "
                                              "index 2), station #9 (0m from route), battery at split: 10.0 kWh"});
    ASSERT_EQ(p.result.legs.size(), 2u);
    const qr::RouteLeg& stop = p.result.legs[0];
    EXPECT_EQ(stop.osm_node_ids, ids({1, 2, 3}));
    EXPECT_EQ(stop.station_name, "Station #9");
    EXPECT_EQ(stop.station_id, 9);
    EXPECT_DOUBLE_EQ(stop.energy_added_kwh, 50.0);
    EXPECT_DOUBLE_EQ(stop.charge_time_min, 30.0);
    EXPECT_EQ(stop.charge_power_kw, 100.0f);
    EXPECT_EQ(stop.battery_after_kwh, 60.0);
    EXPECT_EQ(stop.battery_start_kwh, 22.0);
    EXPECT_DOUBLE_EQ(stop.battery_end_kwh, 10.0);
    EXPECT_EQ(stop.distance_m, 2000.0);
    EXPECT_EQ(stop.energy_wh, 12000.0);
    const qr::RouteLeg& last = p.result.legs[1];
    EXPECT_EQ(last.osm_node_ids, ids({3, 4, 5}));
    EXPECT_FALSE(last.station_name);
    EXPECT_EQ(last.battery_start_kwh, 60.0);
    EXPECT_DOUBLE_EQ(last.battery_end_kwh, 48.0);
    EXPECT_EQ(p.result.charge_stop_count, 1u);
    EXPECT_DOUBLE_EQ(p.result.total_charge_time_min, 30.0);
    EXPECT_EQ(p.result.total_distance_m, 4000.0);
}

TEST(PlanChargeStops, SplitLevelsAtOrAboveTheTargetChargeNothing) {
    struct Case {
        double target_kwh;
        double leave_kwh;
    };
    // At the target: a stop of 0 kWh in 0 minutes. Above it (a high reserve or start): nothing is
    // charged and the vehicle leaves with its arrival charge instead of dropping to the target.
    for (const Case c : {Case{10.0, 10.0}, Case{8.0, 10.0}}) {
        SCOPED_TRACE(c.target_kwh);
        const Planned p = plan(line(4, 6000.0f, 1000.0f), {station_at(9, 2)}, params(22.0, 5.0, c.target_kwh));
        ASSERT_GE(p.result.legs.size(), 2u);
        const qr::RouteLeg& stop = p.result.legs[0];
        EXPECT_EQ(stop.station_id, 9);
        EXPECT_EQ(stop.energy_added_kwh, 0.0);
        EXPECT_EQ(stop.charge_time_min, 0.0);
        EXPECT_DOUBLE_EQ(stop.battery_after_kwh, c.leave_kwh);
        EXPECT_DOUBLE_EQ(p.result.legs[1].battery_start_kwh, c.leave_kwh);
        EXPECT_EQ(p.result.charge_stop_count, 1u);
    }
}

TEST(PlanChargeStops, TheForwardRefinementTakesTheLatestQualifyingPosition) {
    // Edges of 1 kWh over 300 km (detours cost next to nothing); 20.5 kWh and a reserve of 5:
    // position 16 is below it. Position 15 has no station within 10 km (S2 is 12 km off), the scan
    // goes back to 5 (S1), then forward: position 14 is 9 km from S2 and still qualifies.
    const Planned p = plan(line(20, 1000.0f, 300000.0f), {station_at(1, 5), station_at(2, 11)}, params(20.5, 5.0, 60.0));
    ASSERT_FALSE(p.log.empty());
    EXPECT_EQ(p.log[0], "INFO quorvel_routing::ev_routing:   Charge stop 1: near node 15 (route index 14), station #2 "
                        "(9007m from route), battery at split: 6.5 kWh");
}

TEST(PlanChargeStops, AStationFartherThan10KmIsTakenInTheSecondPass) {
    const Planned p = plan(line(5, 6000.0f, 100000.0f), {station_at(4, 2, 15000.0)}, params(22.0, 5.0, 60.0));
    ASSERT_FALSE(p.log.empty());
    EXPECT_EQ(p.log[0], "INFO quorvel_routing::ev_routing:   Charge stop 1: near node 3 (route index 2), station #4 "
                        "(15000m from route), battery at split: 10.0 kWh");
}

TEST(PlanChargeStops, NoStationInReachGivesOneLegAndAWarning) {
    const std::string warning =
        "WARN quorvel_routing::ev_routing: No reachable charging station found; outputting route as single leg";
    struct Case {
        const char* what;
        std::vector<qr::ChargingStation> stations;
    };
    const std::vector<Case> cases{{"no stations", {}}, {"only 25 km away", {station_at(4, 2, 25000.0)}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Planned p = plan(line(5, 6000.0f, 100000.0f), c.stations, params(22.0, 5.0, 60.0));
        EXPECT_EQ(p.log, std::vector<std::string>{warning});
        ASSERT_EQ(p.result.legs.size(), 1u);
        EXPECT_EQ(p.result.legs[0].osm_node_ids.size(), 5u);
        EXPECT_DOUBLE_EQ(p.result.final_charge_kwh, -2.0);
    }
}

TEST(PlanChargeStops, TheStopBudgetEndsWithALegBelowTheReserve) {
    // A station at every node; 6 kWh per edge from 60 kWh: a stop every 9 edges.
    std::vector<qr::ChargingStation> stations;
    for (int i = 0; i < 200; ++i) stations.push_back(station_at(1000 + i, i, 0.0, std::nullopt));
    const Planned p = plan(line(200, 6000.0f, 1000.0f), stations, params(22.0, 5.0, 60.0));
    EXPECT_EQ(p.result.charge_stop_count, 20u);
    ASSERT_EQ(p.result.legs.size(), 21u);
    EXPECT_LT(p.result.final_charge_kwh, 5.0);
    EXPECT_EQ(p.log.back(), fmt::format("WARN quorvel_routing::ev_routing: Route requires more than 20 charge stops; last "
                                        "leg may arrive below reserve ({:.1f} kWh)",
                                        p.result.final_charge_kwh));
    // Without a known power a station charges at 50 kW.
    EXPECT_EQ(p.result.legs[0].charge_power_kw, 50.0f);
    EXPECT_EQ(p.result.legs[0].station_name, "Station #1002");
}

}  // namespace
