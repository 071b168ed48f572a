// plan_ev_route end to end: every path through the planner on small hand-made graphs, with the
// whole INFO/WARN log and the legs, then invariants of the result on random graphs.
//
// The test vehicle has no drag and 1000 Wh/km, so a flat edge of L metres costs exactly L Wh and
// battery levels in the hand-made scenarios can be worked out on paper. Routing by distance
// (car-short) lets a shorter but steeper road cost more energy than the plan assumed.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "graph_fixtures.hpp"
#include "log_capture.hpp"
#include "quorvel_routing/ev_routing_fast.hpp"
#include "quorvel_routing/graph.hpp"
#include "quorvel_routing/router.hpp"
#include "quorvel_routing/spatial.hpp"

namespace qr = quorvel_routing;
using ::testing::ElementsAreArray;

namespace {

constexpr std::uint64_t kSteps = 1'000'000;
constexpr const char* kTarget = "quorvel_routing::ev_routing_fast";

// Climbing 200 m with the default 2000 kg and 90 % motor efficiency.
constexpr double kClimb200Wh = 200.0 * 2000.0 * 9.81 / (0.9 * 3600.0);

qr::EvConfig exact_vehicle() {
    qr::EvConfig v;
    v.aero_factor = 0.0f;
    v.base_consumption_wh_per_km = 1000.0f;
    return v;
}

const qr::EvProfile& test_ev() {
    static const qr::EvProfile ev = qr::EvProfile::from_config(exact_vehicle());
    return ev;
}

qr::RoutingProfile by_distance() { return qr::RoutingProfile{qr::CarProfile::car_short()}; }
qr::RoutingProfile by_energy() { return qr::RoutingProfile{test_ev()}; }

std::string info(const std::string& text) { return fmt::format("INFO {}: {}", kTarget, text); }
std::string warn(const std::string& text) { return fmt::format("WARN {}: {}", kTarget, text); }

// The planner's log lines ("LEVEL target: message"), level column unpadded.
template <class F>
std::vector<std::string> planner_log(F&& action) {
    std::vector<std::string> lines = qr_test::logged_lines(std::forward<F>(action));
    for (std::string& l : lines) l.erase(0, l.find_first_not_of(' '));
    std::erase_if(lines, [](const std::string& l) { return l.empty(); });
    return lines;
}

qr::ChargingStation station(std::int64_t id, double lat, double lon, std::optional<float> power_kw,
                            std::optional<std::string> op, std::optional<std::string> network = std::nullopt) {
    qr::ChargingStation s;
    s.id = id;
    s.source = "test";
    s.lat = lat;
    s.lon = lon;
    s.power_kw = power_kw;
    s.operator_name = std::move(op);
    s.network = std::move(network);
    return s;
}

qr::EvPlanParams params(double capacity, double initial, double reserve, double target, std::uint32_t max_stops = 20) {
    qr::EvPlanParams p;
    p.battery_capacity_kwh = capacity;
    p.initial_charge_kwh = initial;
    p.min_charge_kwh = reserve;
    p.charge_target_kwh = target;
    p.max_charge_stops = max_stops;
    return p;
}

// What a leg should look like; energies from climbs are not exact in binary, hence the tolerance.
struct LegExpect {
    std::vector<std::uint32_t> path;
    std::optional<std::string> station;
    std::int64_t station_id = 0;
    double start_kwh = 0;
    double end_kwh = 0;
    double after_kwh = 0;
    double added_kwh = 0;
    double minutes = 0;
    float power_kw = 0;
    double distance_m = 0;
    double energy_wh = 0;
};

void expect_legs(const qr::MappedGraph& g, const qr::EvRouteFastResult& r, const std::vector<LegExpect>& want) {
    ASSERT_EQ(r.summary.legs.size(), want.size());
    ASSERT_EQ(r.leg_paths.size(), want.size());
    double distance = 0, energy = 0, minutes = 0;
    std::uint32_t stops = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(fmt::format("leg {}", i));
        const qr::RouteLeg& leg = r.summary.legs[i];
        const LegExpect& w = want[i];
        EXPECT_EQ(r.leg_paths[i], w.path);
        std::vector<std::int64_t> osm;
        for (std::uint32_t v : w.path) osm.push_back(g.node_osm_id(v));
        EXPECT_EQ(leg.osm_node_ids, osm);
        EXPECT_EQ(leg.station_name, w.station);
        EXPECT_EQ(leg.station_id, w.station_id);
        EXPECT_NEAR(leg.battery_start_kwh, w.start_kwh, 1e-6);
        EXPECT_NEAR(leg.battery_end_kwh, w.end_kwh, 1e-3);
        EXPECT_NEAR(leg.battery_after_kwh, w.after_kwh, 1e-3);
        EXPECT_NEAR(leg.energy_added_kwh, w.added_kwh, 1e-3);
        EXPECT_NEAR(leg.charge_time_min, w.minutes, 1e-3);
        EXPECT_EQ(leg.charge_power_kw, w.power_kw);
        EXPECT_NEAR(leg.distance_m, w.distance_m, 1e-6);
        EXPECT_NEAR(leg.energy_wh, w.energy_wh, 1e-2);
        distance += leg.distance_m;
        energy += leg.energy_wh;
        if (leg.station_name) {
            minutes += leg.charge_time_min;
            ++stops;
        }
    }
    EXPECT_DOUBLE_EQ(r.summary.total_distance_m, distance);
    EXPECT_DOUBLE_EQ(r.summary.total_energy_wh, energy);
    EXPECT_DOUBLE_EQ(r.summary.total_charge_time_min, minutes);
    EXPECT_EQ(r.summary.charge_stop_count, stops);
    EXPECT_DOUBLE_EQ(r.summary.final_charge_kwh, want.empty() ? 0.0 : r.summary.legs.back().battery_end_kwh);
}

// A 6 km spine 0..6 running north (1 km edges, flat). Off it:
//   7  Alpha, 375 m east of node 3;
//   8  a junction reached from node 0 by a steep road (1625 m, +200 m) and joined to 7 by 1500 m:
//      by distance 0 -> 8 -> 7 (3125 m) beats 0 -> 3 -> 7 (3375 m) but costs 4.34 kWh, not 3.375;
//   9  Beta, a 250 m spur off 8;
//   10 Gamma (network name only), a 180 m spur off node 5.
// Nodes lie much closer together than their road lengths, so straight-line estimates stay below
// the road distances.
constexpr const char* kSpineGraph = R"(
    node 47.000 8.000
    node 47.001 8.000
    node 47.002 8.000
    node 47.003 8.000
    node 47.004 8.000
    node 47.005 8.000
    node 47.006 8.000
    node 47.003 8.001
    node 47.001 8.003
    node 47.0028 8.003
    node 47.0052 8.001
    both 0 1 1000
    both 1 2 1000
    both 2 3 1000
    both 3 4 1000
    both 4 5 1000
    both 5 6 1000
    both 3 7 375
    both 0 8 1625 elev=0,200
    both 8 7 1500
    both 8 9 250
    both 5 10 180
)";

std::vector<qr::ChargingStation> spine_stations() {
    return {station(1, 47.003, 8.001, 50.0f, "Alpha"), station(2, 47.0028, 8.003, 50.0f, "Beta"),
            station(3, 47.0052, 8.001, 22.0f, std::nullopt, "Gamma")};
}

class EvPlannerScenario : public ::testing::Test {
protected:
    void open(std::string_view text) {
        file_.emplace(qr::testing::write_temp_graph(text));
        auto g = qr::MappedGraph::open(file_->path());
        ASSERT_TRUE(g) << qr::render_error_report(g.error());
        graph_.emplace(std::move(*g));
    }

    // "  Full route: ..." as the route search itself reports the spine.
    std::string full_route_line(std::uint32_t from, std::uint32_t to, const qr::RoutingProfile& profile,
                                const std::vector<std::uint32_t>& expected_spine) {
        qr::RouteOutcome r = qr::find_route(*graph_, from, to, profile, kSteps);
        EXPECT_TRUE(r);
        if (!r) return "";
        EXPECT_EQ(r->path, expected_spine);
        return info(fmt::format("  Full route: {} nodes, cost={:.1f}, explored={}", r->path.size(), r->cost,
                                r->nodes_explored));
    }

    std::vector<std::string> plan(std::uint32_t from, std::uint32_t to, const qr::RoutingProfile& profile,
                                  const qr::EvPlanParams& p, const std::vector<qr::ChargingStation>& stations,
                                  std::uint64_t steps = kSteps) {
        return planner_log([&] { outcome_.emplace(qr::plan_ev_route(*graph_, from, to, profile, test_ev(), p, stations, steps)); });
    }

    const qr::EvRouteFastResult& result() {
        EXPECT_TRUE(outcome_ && *outcome_);
        return **outcome_;
    }

    std::optional<qr::testing::TempGraphFile> file_;
    std::optional<qr::MappedGraph> graph_;
    std::optional<qr::EvPlanOutcome> outcome_;
};

const std::vector<std::uint32_t> kSpine = {0, 1, 2, 3, 4, 5, 6};

TEST_F(EvPlannerScenario, FeasibleSpineIsOneLegWithoutStops) {
    ASSERT_NO_FATAL_FAILURE(open(kSpineGraph));
    const auto lines = plan(0, 6, by_distance(), params(10, 10, 1, 8), spine_stations());
    EXPECT_THAT(lines, ElementsAreArray({
                           info("EV routing: start=0, end=6, battery=10.0/10.0 kWh, min=1.0 kWh"),
                           full_route_line(0, 6, by_distance(), kSpine),
                           info("  Battery: 6.0 km, 6.0 kWh used, final=4.0 kWh, feasible=true"),
                       }));
    expect_legs(*graph_, result(), {{kSpine, std::nullopt, 0, 10, 4, 0, 0, 0, 0, 6000, 6000}});
}

// Starting with 4.875 kWh the reserve (1 kWh) is crossed at node 4; Alpha is reachable from node 3
// (1.875 kWh there, 0.375 kWh detour). Routed by energy, the leg follows the spine to Alpha, which
// charges for the next waypoint: 3.375 kWh to the destination + reserve + 1 kWh = 5.375 kWh.
TEST_F(EvPlannerScenario, OnePlannedStopChargesForTheNextLeg) {
    ASSERT_NO_FATAL_FAILURE(open(kSpineGraph));
    const auto lines = plan(0, 6, by_energy(), params(10, 4.875, 1, 6), spine_stations());
    EXPECT_THAT(lines, ElementsAreArray({
                           info("EV routing: start=0, end=6, battery=4.9/10.0 kWh, min=1.0 kWh"),
                           full_route_line(0, 6, by_energy(), kSpine),
                           info("  Battery: 6.0 km, 6.0 kWh used, final=-1.1 kWh, feasible=false"),
                           info("  Place stop #1: Alpha (#1) near path[3], snap 0m"),
                           info("  Plan: 2 waypoints (including destination)"),
                           info("  Leg: 3.4 km, 3.4 kWh, battery 4.9 -> 1.5, charge to 5.4 (+3.9, 5 min) at Alpha"),
                           info("  Leg (final): 3.4 km, 3.4 kWh, battery 5.4 -> 2.0"),
                       }));
    expect_legs(*graph_, result(),
                {{{0, 1, 2, 3, 7}, "Alpha", 1, 4.875, 1.5, 5.375, 3.875, 3.875 / 50 * 60, 50, 3375, 3375},
                 {{7, 3, 4, 5, 6}, std::nullopt, 0, 5.375, 2.0, 0, 0, 0, 0, 3375, 3375}});
}

// With no station at all nothing can be placed or replaced: the whole spine is one leg that
// arrives below the reserve.
TEST_F(EvPlannerScenario, WithoutStationsAllFixesFailAndTheSpineIsOneInfeasibleLeg) {
    ASSERT_NO_FATAL_FAILURE(open(kSpineGraph));
    const auto lines = plan(0, 6, by_distance(), params(10, 4.875, 1, 6), {});
    EXPECT_THAT(lines, ElementsAreArray({
                           info("EV routing: start=0, end=6, battery=4.9/10.0 kWh, min=1.0 kWh"),
                           full_route_line(0, 6, by_distance(), kSpine),
                           info("  Battery: 6.0 km, 6.0 kWh used, final=-1.1 kWh, feasible=false"),
                           warn("No reachable station found near path[0..4]; aborting"),
                           warn("No reachable station found during forward placement"),
                           info("  Plan: 1 waypoints (including destination)"),
                           warn("  Leg 0 -> 6: infeasible (battery 4.9 -> -1.1 kWh, short 2.1 kWh)"),
                           warn("    All fixes failed; emitting infeasible leg"),
                           info("  Leg (final): 6.0 km, 6.0 kWh, battery 4.9 -> -1.1"),
                       }));
    expect_legs(*graph_, result(), {{kSpine, std::nullopt, 0, 4.875, -1.125, 0, 0, 0, 0, 6000, 6000}});
}

// Driving by distance, the leg to Alpha takes the steep road and arrives at 0.54 kWh. Beta, off
// that road, replaces Alpha and charges to the charge target; what follows depends on the target,
// the capacity (room for a top-up) and the stop limit.
struct ReplacementCase {
    const char* name;
    double capacity;
    double target;
    std::uint32_t max_stops;
    std::vector<std::string> log_tail;  // after "  Place stop #1: ..."
    std::vector<LegExpect> legs;
    std::string extra_roads = {};  // appended to the spine graph
    std::vector<qr::ChargingStation> stations = spine_stations();
};

constexpr double kToBetaWh = 1625 + kClimb200Wh + 250;
constexpr double kAtBeta = 4.875 - kToBetaWh / 1000;  // 1.789 kWh
const std::vector<std::uint32_t> kToBeta = {0, 8, 9};
const std::vector<std::uint32_t> kBetaToEnd = {9, 8, 7, 3, 4, 5, 6};  // 5.125 km, flat

const std::string kPlan2 = info("  Plan: 2 waypoints (including destination)");
const std::string kPlan3 = info("  Plan: 3 waypoints (including destination)");

// The planned leg to Alpha over the steep road, when no repair works.
constexpr double kSteepToAlphaWh = 1625 + kClimb200Wh + 1500;
constexpr double kAtAlphaSteep = 4.875 - kSteepToAlphaWh / 1000;  // 0.540 kWh

// Roads added for the repairs below:
//   11 a hilltop 15 m east of 8, on a flat 100 m road from 8 but by distance nearer to node 1 over
//      a steep lane (600 m, +400 m): reachable from 8, not from 0 (0 -> 1 -> 11 costs 4.02 kWh);
//   12, 13 a car park behind a private gate off 8: from 8 the gate is part of the trip's own end,
//      from 0 it is a private road in the middle of the trip;
//   14 Delta, a 170 m spur off node 5.
constexpr const char* kHillGateAndDelta = R"(
    node 47.001 8.0032
    node 47.0009 8.0031
    node 47.0008 8.003
    node 47.0048 8.001
    both 1 11 600 elev=0,400
    both 8 11 100
    edge 8 12 50 access=4
    edge 12 13 50 access=4
    edge 13 12 50
    edge 12 8 50
    both 5 14 170
)";

// Fast chargers near node 8 that rank above Beta there: two at the hilltop, three behind the gate.
std::vector<qr::ChargingStation> stations_with_dead_ends(int hilltop, int gated) {
    std::vector<qr::ChargingStation> s = spine_stations();
    const std::optional<std::string> hill_names[] = {"Summit", std::nullopt};
    for (int i = 0; i < hilltop; ++i) s.push_back(station(5 + i, 47.001, 8.0032, 150.0f, hill_names[i]));
    for (int i = 0; i < gated; ++i) s.push_back(station(7 + i, 47.0008, 8.003, 150.0f, "Gate"));
    return s;
}

std::vector<qr::ChargingStation> stations_with_delta() {
    std::vector<qr::ChargingStation> s = spine_stations();
    s.push_back(station(4, 47.0048, 8.001, 50.0f, "Delta"));
    return s;
}
const std::string kShortToAlpha = warn("  Leg 0 -> 7: infeasible (battery 4.9 -> 0.5 kWh, short 0.5 kWh)");

std::vector<ReplacementCase> replacement_cases() {
    return {
        {"TargetCoversTheRest",
         10,
         7,
         20,
         {kPlan2, kShortToAlpha,
          info("    Replaced with Beta (#2, snap 0m), 1.9 km, battery 4.9 -> 1.8, charge to 7.0 (+5.2, 6 min)"),
          info("    Remainder on original spine from rejoin[3] feasible (3.0 km), no more charge stops"),
          info("  Leg (final): 5.1 km, 5.1 kWh, battery 7.0 -> 1.9")},
         {{kToBeta, "Beta", 2, 4.875, kAtBeta, 7, 7 - kAtBeta, (7 - kAtBeta) / 50 * 60, 50, 1875, kToBetaWh},
          {kBetaToEnd, std::nullopt, 0, 7, 1.875, 0, 0, 0, 0, 5125, 5125}}},
        // The spine from the rejoin is feasible at 6 kWh but the way back from Beta is longer:
        // 0.125 kWh short, charged at Beta in addition.
        {"ShortLegAfterReplacementIsToppedUp",
         10,
         6,
         20,
         {kPlan2, kShortToAlpha,
          info("    Replaced with Beta (#2, snap 0m), 1.9 km, battery 4.9 -> 1.8, charge to 6.0 (+4.2, 5 min)"),
          info("    Remainder on original spine from rejoin[3] feasible (3.0 km), no more charge stops"),
          warn("  Leg 9 -> 6: infeasible (battery 6.0 -> 0.9 kWh, short 0.1 kWh)"),
          info("    Fix: charge 0.1 kWh more at Beta (was 6.0, now 6.1, +0 min)"),
          info("  Leg (fixed, final): 5.1 km, battery 6.1 -> 1.0")},
         {{kToBeta, "Beta", 2, 4.875, kAtBeta, 6.125, 6.125 - kAtBeta, (6 - kAtBeta) / 50 * 60 + 0.125 / 50 * 60, 50,
           1875, kToBetaWh},
          {kBetaToEnd, std::nullopt, 0, 6.125, 1.0, 0, 0, 0, 0, 5125, 5125}}},
        // The spine from the rejoin is infeasible at 3.5 kWh, so the tail is replanned from the
        // 3.5 kWh taken at Beta: it crosses the reserve again, but no station is left to reach.
        // The real leg is 2.625 kWh short, topped up at Beta.
        {"InfeasibleRemainderIsReplanned",
         10,
         3.5,
         20,
         {warn("No reachable station found near path[3..6]; aborting"), kPlan2, kShortToAlpha,
          info("    Replaced with Beta (#2, snap 0m), 1.9 km, battery 4.9 -> 1.8, charge to 3.5 (+1.7, 2 min)"),
          warn("No reachable station found near path[0..3]; aborting"),
          warn("No reachable station found during forward placement"),
          info("    Replanned downstream charge stops on spine tail (from idx 3, 1 waypoints)"),
          warn("  Leg 9 -> 6: infeasible (battery 3.5 -> -1.6 kWh, short 2.6 kWh)"),
          info("    Fix: charge 2.6 kWh more at Beta (was 3.5, now 6.1, +3 min)"),
          info("  Leg (fixed, final): 5.1 km, battery 6.1 -> 1.0")},
         {{kToBeta, "Beta", 2, 4.875, kAtBeta, 6.125, 6.125 - kAtBeta, (3.5 - kAtBeta) / 50 * 60 + 2.625 / 50 * 60, 50,
           1875, kToBetaWh},
          {kBetaToEnd, std::nullopt, 0, 6.125, 1.0, 0, 0, 0, 0, 5125, 5125}}},
        // No room for a top-up (capacity 6.0625): the second short leg needs a second
        // replacement, Gamma off node 5 (Alpha is too far back from node 5).
        {"SecondReplacement",
         6.0625,
         6,
         20,
         {kPlan2, kShortToAlpha,
          info("    Replaced with Beta (#2, snap 0m), 1.9 km, battery 4.9 -> 1.8, charge to 6.0 (+4.2, 5 min)"),
          info("    Remainder on original spine from rejoin[3] feasible (3.0 km), no more charge stops"),
          warn("  Leg 9 -> 6: infeasible (battery 6.0 -> 0.9 kWh, short 0.1 kWh)"),
          info("    Replaced with Gamma (#3, snap 0m), 4.3 km, battery 6.0 -> 1.7, charge to 6.0 (+4.3, 12 min)"),
          info("    Remainder on original spine from rejoin[5] feasible (1.0 km), no more charge stops"),
          info("  Leg (final): 1.2 km, 1.2 kWh, battery 6.0 -> 4.8")},
         {{kToBeta, "Beta", 2, 4.875, kAtBeta, 6, 6 - kAtBeta, (6 - kAtBeta) / 50 * 60, 50, 1875, kToBetaWh},
          {{9, 8, 7, 3, 4, 5, 10}, "Gamma", 3, 6, 1.695, 6, 4.305, 4.305 / 22 * 60, 22, 4305, 4305},
          {{10, 5, 6}, std::nullopt, 0, 6, 4.82, 0, 0, 0, 0, 1180, 1180}}},
        // The same with a stop limit of 1 (it also caps replacement searches per run, so the
        // limit that would be the 21st search by default is reached at the 2nd): the second
        // search gives up at once and the short leg is kept.
        {"ReplacementBeyondTheStopLimitGivesUp",
         6.0625,
         6,
         1,
         {warn("Reached max charge stops (1) during planning"), kPlan2, kShortToAlpha,
          info("    Replaced with Beta (#2, snap 0m), 1.9 km, battery 4.9 -> 1.8, charge to 6.0 (+4.2, 5 min)"),
          info("    Remainder on original spine from rejoin[3] feasible (3.0 km), no more charge stops"),
          warn("  Leg 9 -> 6: infeasible (battery 6.0 -> 0.9 kWh, short 0.1 kWh)"),
          warn("    All fixes failed; emitting infeasible leg"),
          info("  Leg (final): 5.1 km, 5.1 kWh, battery 6.0 -> 0.9")},
         {{kToBeta, "Beta", 2, 4.875, kAtBeta, 6, 6 - kAtBeta, (6 - kAtBeta) / 50 * 60, 50, 1875, kToBetaWh},
          {kBetaToEnd, std::nullopt, 0, 6, 0.875, 0, 0, 0, 0, 5125, 5125}}},
        // The hilltop charger ranks first near node 8 but the way there from node 0 is the steep
        // lane; the next candidate, Beta, takes over.
        {"UnreachableCandidateIsSkipped",
         10,
         7,
         20,
         {kPlan2, kShortToAlpha, warn("    Candidate Summit (#5) not reachable, trying earlier..."),
          info("    Replaced with Beta (#2, snap 0m), 1.9 km, battery 4.9 -> 1.8, charge to 7.0 (+5.2, 6 min)"),
          info("    Remainder on original spine from rejoin[3] feasible (3.0 km), no more charge stops"),
          info("  Leg (final): 5.1 km, 5.1 kWh, battery 7.0 -> 1.9")},
         {{kToBeta, "Beta", 2, 4.875, kAtBeta, 7, 7 - kAtBeta, (7 - kAtBeta) / 50 * 60, 50, 1875, kToBetaWh},
          {kBetaToEnd, std::nullopt, 0, 7, 1.875, 0, 0, 0, 0, 5125, 5125}},
         kHillGateAndDelta,
         stations_with_dead_ends(1, 0)},
        // Two hilltop chargers fail loudly and three gated ones silently (no route from node 0):
        // five tries, and the search ends although Beta, the sixth candidate, would do. The leg
        // to Alpha is kept, arriving below the reserve, and Alpha charges for the rest.
        {"FiveFailedCandidatesEndTheSearch",
         10,
         7,
         20,
         {kPlan2, kShortToAlpha, warn("    Candidate Summit (#5) not reachable, trying earlier..."),
          warn("    Candidate ? (#6) not reachable, trying earlier..."),
          warn("    All fixes failed; emitting infeasible leg"),
          info("  Leg: 3.1 km, 4.3 kWh, battery 4.9 -> 0.5, charge to 5.4 (+4.8, 6 min) at Alpha"),
          info("  Leg (final): 3.4 km, 3.4 kWh, battery 5.4 -> 2.0")},
         {{{0, 8, 7}, "Alpha", 1, 4.875, kAtAlphaSteep, 5.375, 5.375 - kAtAlphaSteep,
           (5.375 - kAtAlphaSteep) / 50 * 60, 50, 3125, kSteepToAlphaWh},
          {{7, 3, 4, 5, 6}, std::nullopt, 0, 5.375, 2.0, 0, 0, 0, 0, 3375, 3375}},
         kHillGateAndDelta,
         stations_with_dead_ends(2, 3)},
        // At 3.8 kWh the tail needs Gamma; the way from Beta to Gamma is 1.505 kWh short and
        // topped up at Beta; Gamma then charges for the last kilometre.
        {"ToppedUpLegChargesAtThePlannedStop",
         10,
         3.8,
         20,
         {info("  Place stop #2: Gamma (#3) near path[5], snap 0m"), kPlan3, kShortToAlpha,
          info("    Replaced with Beta (#2, snap 0m), 1.9 km, battery 4.9 -> 1.8, charge to 3.8 (+2.0, 2 min)"),
          info("  Place stop #1: Gamma (#3) near path[2], snap 0m"),
          info("    Replanned downstream charge stops on spine tail (from idx 3, 2 waypoints)"),
          warn("  Leg 9 -> 10: infeasible (battery 3.8 -> -0.5 kWh, short 1.5 kWh)"),
          info("    Fix: charge 1.5 kWh more at Beta (was 3.8, now 5.3, +2 min)"),
          info("  Leg (fixed): 4.3 km, 4.3 kWh, battery 5.3 -> 1.0, charge to 3.2 at Gamma"),
          info("  Leg (final): 1.2 km, 1.2 kWh, battery 3.2 -> 2.0")},
         {{kToBeta, "Beta", 2, 4.875, kAtBeta, 5.305, 5.305 - kAtBeta, (3.8 - kAtBeta) / 50 * 60 + 1.505 / 50 * 60,
           50, 1875, kToBetaWh},
          {{9, 8, 7, 3, 4, 5, 10}, "Gamma", 3, 5.305, 1.0, 3.18, 2.18, 2.18 / 22 * 60, 22, 4305, 4305},
          {{10, 5, 6}, std::nullopt, 0, 3.18, 2.0, 0, 0, 0, 0, 1180, 1180}}},
        // The same with Delta in Gamma's place and a capacity that leaves room for exactly the
        // 1.495 kWh shortfall, not for the round-off margin: started at 5.295 kWh the 4.295 kWh
        // leg ends one ulp under the reserve. The top-up is undone and Alpha, reachable from
        // Beta, replaces Delta.
        {"TopUpCappedByCapacityStillShort",
         5.295,
         3.8,
         20,
         {info("  Place stop #2: Delta (#4) near path[5], snap 0m"), kPlan3, kShortToAlpha,
          info("    Replaced with Beta (#2, snap 0m), 1.9 km, battery 4.9 -> 1.8, charge to 3.8 (+2.0, 2 min)"),
          info("  Place stop #1: Delta (#4) near path[2], snap 0m"),
          info("    Replanned downstream charge stops on spine tail (from idx 3, 2 waypoints)"),
          warn("  Leg 9 -> 14: infeasible (battery 3.8 -> -0.5 kWh, short 1.5 kWh)"),
          warn("    Fix: still infeasible after top-up; will try earlier stop"),
          info("    Replaced with Alpha (#1, snap 0m), 1.8 km, battery 3.8 -> 2.0, charge to 3.8 (+1.8, 2 min)"),
          info("  Place stop #1: Delta (#4) near path[2], snap 0m"),
          info("    Replanned downstream charge stops on spine tail (from idx 3, 2 waypoints)"),
          info("  Leg: 2.5 km, 2.5 kWh, battery 3.8 -> 1.3, charge to 3.2 (+1.9, 2 min) at Delta"),
          info("  Leg (final): 1.2 km, 1.2 kWh, battery 3.2 -> 2.0")},
         {{kToBeta, "Beta", 2, 4.875, kAtBeta, 3.8, 3.8 - kAtBeta, (3.8 - kAtBeta) / 50 * 60, 50, 1875, kToBetaWh},
          {{9, 8, 7}, "Alpha", 1, 3.8, 2.05, 3.8, 1.75, 1.75 / 50 * 60, 50, 1750, 1750},
          {{7, 3, 4, 5, 14}, "Delta", 4, 3.8, 1.255, 3.17, 1.915, 1.915 / 50 * 60, 50, 2545, 2545},
          {{14, 5, 6}, std::nullopt, 0, 3.17, 2.0, 0, 0, 0, 0, 1170, 1170}},
         kHillGateAndDelta,
         stations_with_delta()},
    };
}

class EvPlannerReplacement : public EvPlannerScenario, public ::testing::WithParamInterface<ReplacementCase> {};

TEST_P(EvPlannerReplacement, LogAndLegs) {
    const ReplacementCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(std::string(kSpineGraph) + c.extra_roads));
    const auto lines = plan(0, 6, by_distance(), params(c.capacity, 4.875, 1, c.target, c.max_stops), c.stations);
    std::vector<std::string> want = {
        info(fmt::format("EV routing: start=0, end=6, battery=4.9/{:.1f} kWh, min=1.0 kWh", c.capacity)),
        full_route_line(0, 6, by_distance(), kSpine),
        info("  Battery: 6.0 km, 6.0 kWh used, final=-1.1 kWh, feasible=false"),
        info("  Place stop #1: Alpha (#1) near path[3], snap 0m"),
    };
    want.insert(want.end(), c.log_tail.begin(), c.log_tail.end());
    EXPECT_THAT(lines, ElementsAreArray(want));
    expect_legs(*graph_, result(), c.legs);
}

INSTANTIATE_TEST_SUITE_P(Cases, EvPlannerReplacement, ::testing::ValuesIn(replacement_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The station Delta sits behind a private road (access class 4) off node 3: allowed when the
// search starts next to it (planning tests it from node 3), not when the leg starts at node 0.
// The planned leg cannot be routed and the journey ends with no leg at all.
TEST_F(EvPlannerScenario, UnroutableLegEndsTheJourney) {
    ASSERT_NO_FATAL_FAILURE(open(R"(
        node 47.000 8.000
        node 47.001 8.000
        node 47.002 8.000
        node 47.003 8.000
        node 47.004 8.000
        node 47.005 8.000
        node 47.006 8.000
        node 47.003 8.002
        node 47.003 8.004
        both 0 1 1000
        both 1 2 1000
        both 2 3 1000
        both 3 4 1000
        both 4 5 1000
        both 5 6 1000
        edge 3 7 250 access=4
        edge 7 8 250 access=4
        edge 8 7 250
        edge 7 3 250
    )"));
    const auto lines = plan(0, 6, by_distance(), params(10, 4.875, 1, 6),
                            {station(4, 47.003, 8.004, std::nullopt, std::nullopt)});
    EXPECT_THAT(lines,
                ElementsAreArray({
                    info("EV routing: start=0, end=6, battery=4.9/10.0 kWh, min=1.0 kWh"),
                    full_route_line(0, 6, by_distance(), kSpine),
                    info("  Battery: 6.0 km, 6.0 kWh used, final=-1.1 kWh, feasible=false"),
                    info("  Place stop #1: ? (#4) near path[3], snap 0m"),
                    info("  Plan: 2 waypoints (including destination)"),
                    warn("Cannot route 0 -> 8: No drivable route found between these points on the loaded map "
                         "(disconnected network or impassable roads)."),
                }));
    expect_legs(*graph_, result(), {});
}

TEST_F(EvPlannerScenario, UnroutableSpineIsTheSearchError) {
    ASSERT_NO_FATAL_FAILURE(open(R"(
        node 47.000 8.000
        node 47.001 8.000
        node 47.010 8.000
        node 47.011 8.000
        both 0 1 1000
        both 2 3 1000
    )"));
    const auto lines = plan(0, 3, by_distance(), params(10, 10, 1, 8), spine_stations());
    EXPECT_THAT(lines, ElementsAreArray({info("EV routing: start=0, end=3, battery=10.0/10.0 kWh, min=1.0 kWh")}));
    ASSERT_TRUE(outcome_);
    ASSERT_FALSE(*outcome_);
    EXPECT_EQ(outcome_->error().kind, qr::RouteFindError::Kind::NoRoute);
}

// ---- what a planned stop charges ---------------------------------------------------------------

// A 7 km spine 0 -> 3 whose last edge is 5 km long; Lakeside sits 100 m off node 2. From the
// station a private road (node 4 -> 5, then 400 m to the destination) is the trip's own end, so
// the leg from the station takes it while the spine cannot: the next leg needs less than the
// 5 kWh the stop was planned for.
std::string lakeside_graph(int private_road_m) {
    return fmt::format(R"(
        node 47.000 8.000
        node 47.001 8.000
        node 47.002 8.000
        node 47.003 8.000
        node 47.002 8.001
        node 47.003 8.001
        both 0 1 1000
        both 1 2 1000
        both 2 3 5000
        both 2 4 100
        edge 4 5 {} access=4
        both 5 3 400
    )",
                       private_road_m);
}

struct StopChargeCase {
    const char* name;
    int private_road_m;
    std::vector<std::string> log_tail;  // after "  Plan: ..."
    std::vector<LegExpect> legs;
};

// Arriving with 5.7 kWh (at least 0.9 x the 6.2 kWh charge target) the decision aims at the
// need plus the reserve plus 1 kWh.
std::vector<StopChargeCase> stop_charge_cases() {
    const std::vector<std::uint32_t> to_station = {0, 1, 2, 4};
    const std::vector<std::uint32_t> to_end = {4, 5, 3};
    return {
        // Need 4.4 kWh: 0.7 kWh short of the aim, but 5.7 kWh already covers need and reserve,
        // so the charge is cosmetic and skipped; the last leg leaves with the arrival.
        {"CosmeticChargeIsSkipped",
         4000,
         {warn("EV: skip cosmetic charge at Lakeside (arrival 5.7 kWh, +0.70 kWh, 1 min)"),
          info("  Leg: 2.1 km, 2.1 kWh, battery 7.8 -> 5.7 (no charge) at Lakeside"),
          info("  Leg (final): 4.4 km, 4.4 kWh, battery 5.7 -> 1.3")},
         {{to_station, std::nullopt, 0, 7.8, 5.7, 0, 0, 0, 0, 2100, 2100},
          {to_end, std::nullopt, 0, 5.7, 1.3, 0, 0, 0, 0, 4400, 4400}}},
        // Need 4.9 kWh: the charge is as small, but without it the vehicle would arrive at
        // 0.8 kWh, below the reserve; it is taken.
        {"SmallChargeBelowNeedPlusReserveIsTaken",
         4500,
         {info("  Leg: 2.1 km, 2.1 kWh, battery 7.8 -> 5.7, charge to 6.9 (+1.2, 1 min) at Lakeside"),
          info("  Leg (final): 4.9 km, 4.9 kWh, battery 6.9 -> 2.0")},
         {{to_station, "Lakeside", 21, 7.8, 5.7, 6.9, 1.2, 1.2 / 50 * 60, 50, 2100, 2100},
          {to_end, std::nullopt, 0, 6.9, 2.0, 0, 0, 0, 0, 4900, 4900}}},
    };
}

class EvPlannerStopCharge : public EvPlannerScenario, public ::testing::WithParamInterface<StopChargeCase> {};

TEST_P(EvPlannerStopCharge, LogAndLegs) {
    const StopChargeCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(lakeside_graph(c.private_road_m)));
    const auto lines =
        plan(0, 3, by_distance(), params(10, 7.8, 1, 6.2), {station(21, 47.002, 8.001, 50.0f, "Lakeside")});
    std::vector<std::string> want = {
        info("EV routing: start=0, end=3, battery=7.8/10.0 kWh, min=1.0 kWh"),
        full_route_line(0, 3, by_distance(), {0, 1, 2, 3}),
        info("  Battery: 7.0 km, 7.0 kWh used, final=0.8 kWh, feasible=false"),
        // From the stop the spine is feasible at the 6.2 kWh charge target: one stop.
        info("  Place stop #1: Lakeside (#21) near path[2], snap 0m"),
        kPlan2,
    };
    want.insert(want.end(), c.log_tail.begin(), c.log_tail.end());
    EXPECT_THAT(lines, ElementsAreArray(want));
    expect_legs(*graph_, result(), c.legs);
}

INSTANTIATE_TEST_SUITE_P(Cases, EvPlannerStopCharge, ::testing::ValuesIn(stop_charge_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the charge plan -----------------------------------------------------------------------------

// A 12 km spine 0..12 running north (1 km edges, flat) with First, Second and Third on 100 m spurs
// (nodes 13, 14, 15) off nodes 3, 6 and 9. At 4.8 kWh with a 1 kWh reserve the vehicle gets
// 3 km along it, so the plan stops every 3 km. Optionally a private 3 km road from First to
// Third: part of the trip's own ends for a route from First or to Third, never for the spine.
std::string long_spine_graph(bool private_road) {
    std::string text;
    for (int i = 0; i <= 12; ++i) text += fmt::format("node {:.3f} 8.000\n", 47.0 + 0.001 * i);
    for (int i = 3; i <= 9; i += 3) text += fmt::format("node {:.3f} 8.001\n", 47.0 + 0.001 * i);
    for (int i = 0; i < 12; ++i) text += fmt::format("both {} {} 1000\n", i, i + 1);
    text += "both 3 13 100\nboth 6 14 100\nboth 9 15 100\n";
    if (private_road) text += "edge 13 15 3000 access=4\n";
    return text;
}

std::vector<qr::ChargingStation> long_spine_stations() {
    return {station(11, 47.003, 8.001, 50.0f, "First"), station(12, 47.006, 8.001, 50.0f, "Second"),
            station(13, 47.009, 8.001, 50.0f, "Third")};
}

const std::vector<std::uint32_t> kLongSpine = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

const std::string kFirstAt3 = info("  Place stop #1: First (#11) near path[3], snap 0m");
const std::string kSecondAt6 = info("  Place stop #2: Second (#12) near path[6], snap 0m");
const std::string kThirdAt9 = info("  Place stop #3: Third (#13) near path[9], snap 0m");
const std::string kDropSecond =
    info("EV placement: drop redundant intermediate stop #12 (Second) \u2014 still feasible to next at 4.8 kWh "
         "departure");

struct WaypointExpect {
    std::int64_t station_id;  // 0: the destination
    double need_kwh;
    std::uint32_t node;
};

struct ChargePlanCase {
    const char* name;
    bool private_road;
    double departure_kwh;
    std::uint32_t max_stops;
    std::vector<std::string> log;
    std::vector<WaypointExpect> plan;
};

// Each stop's need is the spine from its position to the next stop's (or to the end), without
// the 100 m detours.
std::vector<ChargePlanCase> charge_plan_cases() {
    return {
        {"StopEveryThreeKilometres", false, 4.8, 20, {kFirstAt3, kSecondAt6, kThirdAt9},
         {{11, 3.0, 13}, {12, 3.0, 14}, {13, 3.0, 15}, {0, 0.0, 12}}},
        // A limit of 2 instead of the usual 20, so that a spine needing three stops runs into it;
        // the last stop's need then runs to the end of the spine.
        {"StopLimitEndsThePlacement", false, 4.8, 2,
         {kFirstAt3, kSecondAt6, warn("Reached max charge stops (2) during planning")},
         {{11, 3.0, 13}, {12, 6.0, 14}, {0, 0.0, 12}}},
        // From First the private road reaches Third with 1.8 kWh to spare: Second is dropped and
        // First's need covers the spine up to Third's position.
        {"RedundantStopIsDropped", true, 4.8, 20, {kFirstAt3, kSecondAt6, kThirdAt9, kDropSecond},
         {{11, 6.0, 13}, {13, 3.0, 15}, {0, 0.0, 12}}},
        // Planned from the 7.8 kWh given, not from the parameters' 4.8 kWh initial charge.
        {"PlacementStartsFromTheDepartureCharge", false, 7.8, 20,
         {info("  Place stop #1: Second (#12) near path[6], snap 0m"),
          info("  Place stop #2: Third (#13) near path[9], snap 0m")},
         {{12, 3.0, 14}, {13, 3.0, 15}, {0, 0.0, 12}}},
    };
}

class EvChargePlan : public EvPlannerScenario, public ::testing::WithParamInterface<ChargePlanCase> {};

TEST_P(EvChargePlan, LogAndWaypoints) {
    const ChargePlanCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(long_spine_graph(c.private_road)));
    const std::vector<qr::ChargingStation> stations = long_spine_stations();
    std::optional<qr::Result<std::vector<qr::Waypoint>>> planned;
    const auto lines = planner_log([&] {
        planned.emplace(qr::build_charge_plan(*graph_, kLongSpine, params(10, 4.8, 1, 4.8, c.max_stops), test_ev(),
                                              by_distance(), stations, 12, kSteps, {}, c.departure_kwh));
    });
    EXPECT_THAT(lines, ElementsAreArray(c.log));
    ASSERT_TRUE(planned && *planned);
    const std::vector<qr::Waypoint>& plan = **planned;
    ASSERT_EQ(plan.size(), c.plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE(fmt::format("waypoint {}", i));
        const WaypointExpect& w = c.plan[i];
        if (w.station_id == 0) {
            EXPECT_FALSE(plan[i].station);
        } else {
            ASSERT_TRUE(plan[i].station);
            EXPECT_EQ(plan[i].station->id, w.station_id);
        }
        EXPECT_NEAR(plan[i].planned_need_kwh, w.need_kwh, 1e-9);
        EXPECT_EQ(plan[i].node, w.node);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EvChargePlan, ::testing::ValuesIn(charge_plan_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// End to end with the private road: the plan is First then Third, each charging for the leg
// after it, and the leg from First takes the private road the spine could not.
TEST_F(EvPlannerScenario, RedundantStopIsDroppedAndTheLegsFollowThePlan) {
    ASSERT_NO_FATAL_FAILURE(open(long_spine_graph(true)));
    const auto lines = plan(0, 12, by_distance(), params(10, 4.8, 1, 4.8), long_spine_stations());
    EXPECT_THAT(lines, ElementsAreArray({
                           info("EV routing: start=0, end=12, battery=4.8/10.0 kWh, min=1.0 kWh"),
                           full_route_line(0, 12, by_distance(), kLongSpine),
                           info("  Battery: 12.0 km, 12.0 kWh used, final=-7.2 kWh, feasible=false"),
                           kFirstAt3,
                           kSecondAt6,
                           kThirdAt9,
                           kDropSecond,
                           kPlan3,
                           info("  Leg: 3.1 km, 3.1 kWh, battery 4.8 -> 1.7, charge to 5.0 (+3.3, 4 min) at First"),
                           info("  Leg: 3.0 km, 3.0 kWh, battery 5.0 -> 2.0, charge to 5.1 (+3.1, 4 min) at Third"),
                           info("  Leg (final): 3.1 km, 3.1 kWh, battery 5.1 -> 2.0"),
                       }));
    expect_legs(*graph_, result(),
                {{{0, 1, 2, 3, 13}, "First", 11, 4.8, 1.7, 5.0, 3.3, 3.3 / 50 * 60, 50, 3100, 3100},
                 {{13, 15}, "Third", 13, 5.0, 2.0, 5.1, 3.1, 3.1 / 50 * 60, 50, 3000, 3000},
                 {{15, 9, 10, 11, 12}, std::nullopt, 0, 5.1, 2.0, 0, 0, 0, 0, 3100, 3100}});
}

// ---- invariants on random graphs -----------------------------------------------------------------

// A 15 x 15 grid (about 450 m apart) with jittered nodes, two-way roads 5-50 % longer than the
// straight line, a tenth of them missing and a third with elevations.
struct RandomTrip {
    qr::GraphDescription graph;
    std::vector<qr::ChargingStation> stations;
    qr::EvPlanParams params;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    bool by_energy = false;
};

RandomTrip random_trip(std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto uniform = [&rng](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto chance = [&](double p) { return uniform(0, 1) < p; };
    constexpr std::uint32_t kSide = 15;
    RandomTrip t;
    t.graph.cell_size_deg = 0.01f;
    std::vector<double> elevation;
    for (std::uint32_t r = 0; r < kSide; ++r)
        for (std::uint32_t c = 0; c < kSide; ++c) {
            const double lat = 47.0 + 0.004 * (r + uniform(-0.25, 0.25));
            const double lon = 8.0 + 0.006 * (c + uniform(-0.25, 0.25));
            t.graph.nodes.push_back(
                {static_cast<float>(lat), static_cast<float>(lon), 100 + std::int64_t(t.graph.nodes.size())});
            elevation.push_back(uniform(0, 40));
        }
    // One two-way road segment.
    auto segment = [&](std::uint32_t a, std::uint32_t b, double stretch, bool with_elevation) {
        const auto& na = t.graph.nodes[a];
        const auto& nb = t.graph.nodes[b];
        qr::GraphWriterEdge e;
        e.from = a;
        e.to = b;
        e.length_m = static_cast<float>(std::ceil(qr::haversine_m(na.lat, na.lon, nb.lat, nb.lon) * stretch));
        if (with_elevation) {
            e.has_elevation = true;
            e.elevation_from_m = static_cast<float>(elevation[a]);
            e.elevation_to_m = static_cast<float>(elevation[b]);
        }
        t.graph.edges.push_back(e);
        std::swap(e.from, e.to);
        std::swap(e.elevation_from_m, e.elevation_to_m);
        t.graph.edges.push_back(e);
    };
    // A road between grid nodes runs through two intermediate nodes, so that paths have many
    // positions, as real ones do (the station search steps back along them).
    auto road = [&](std::uint32_t a, std::uint32_t b) {
        if (chance(0.1)) return;
        const double stretch = uniform(1.05, 1.5);
        const bool with_elevation = chance(0.33);
        std::uint32_t prev = a;
        for (int k = 1; k <= 2; ++k) {
            const double f = k / 3.0;
            const auto& na = t.graph.nodes[a];
            const auto& nb = t.graph.nodes[b];
            t.graph.nodes.push_back({static_cast<float>(na.lat + f * (nb.lat - na.lat)),
                                     static_cast<float>(na.lon + f * (nb.lon - na.lon)),
                                     100 + std::int64_t(t.graph.nodes.size())});
            elevation.push_back(elevation[a] + f * (elevation[b] - elevation[a]));
            const auto mid = static_cast<std::uint32_t>(t.graph.nodes.size() - 1);
            segment(prev, mid, stretch, with_elevation);
            prev = mid;
        }
        segment(prev, b, stretch, with_elevation);
    };
    for (std::uint32_t r = 0; r < kSide; ++r)
        for (std::uint32_t c = 0; c < kSide; ++c) {
            if (c + 1 < kSide) road(r * kSide + c, r * kSide + c + 1);
            if (r + 1 < kSide) road(r * kSide + c, (r + 1) * kSide + c);
        }
    const auto node_count = static_cast<std::uint32_t>(t.graph.nodes.size());
    auto any_node = [&] { return std::uniform_int_distribution<std::uint32_t>(0, node_count - 1)(rng); };
    auto grid_node = [&] { return any_node() % (kSide * kSide); };
    const int station_count = std::uniform_int_distribution<int>(0, 12)(rng);
    const std::optional<float> powers[] = {std::nullopt, 11.0f, 22.0f, 50.0f, 150.0f};
    for (int i = 0; i < station_count; ++i) {
        const auto& n = t.graph.nodes[any_node()];
        std::optional<std::string> op;
        if (chance(0.6)) op = fmt::format("Op{}", i);
        t.stations.push_back(station(10 + i, n.lat + uniform(-0.0003, 0.0003), n.lon + uniform(-0.0003, 0.0003),
                                     powers[std::uniform_int_distribution<int>(0, 4)(rng)], op));
    }
    const double capacity = uniform(3, 9);
    const double reserve = capacity * uniform(0.05, 0.2);
    t.params = params(capacity, uniform(std::max(reserve, 0.4 * capacity), capacity), reserve, uniform(reserve + 0.1 * capacity, capacity));
    if (chance(0.5)) t.params.max_charge_power_kw = uniform(20, 120);
    // Mostly across the grid, so that most trips need a stop.
    auto in_rows = [&](std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng) * kSide + grid_node() % kSide;
    };
    t.start = in_rows(0, 3);
    t.end = chance(0.8) ? in_rows(kSide - 4, kSide - 1) : in_rows(0, 3);
    if (t.end == t.start) t.end = (t.start + 1) % node_count;
    t.by_energy = chance(0.5);
    return t;
}

bool mentions(const std::vector<std::string>& lines, std::string_view text) {
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class EvPlannerRandom : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(EvPlannerRandom, ResultIsConsistentWithItsOwnLegs) {
    const RandomTrip t = random_trip(GetParam());
    const qr::testing::TempGraphFile file = qr::testing::write_temp_graph(t.graph);
    auto opened = qr::MappedGraph::open(file.path());
    ASSERT_TRUE(opened) << qr::render_error_report(opened.error());
    const qr::MappedGraph& g = *opened;
    const qr::RoutingProfile profile = t.by_energy ? by_energy() : by_distance();
    const qr::EvPlanParams& p = t.params;
    std::optional<qr::EvPlanOutcome> outcome;
    const auto lines = planner_log(
        [&] { outcome.emplace(qr::plan_ev_route(g, t.start, t.end, profile, test_ev(), p, t.stations, kSteps)); });
    ASSERT_TRUE(outcome);
    if (!*outcome) {
        // Only a spine that cannot be routed fails, and then nothing but the first line is logged.
        EXPECT_FALSE(qr::find_route(g, t.start, t.end, profile, kSteps));
        EXPECT_EQ(lines.size(), 1u);
        return;
    }
    const qr::EvRouteFastResult& r = **outcome;
    const auto& legs = r.summary.legs;
    ASSERT_EQ(legs.size(), r.leg_paths.size());
    ASSERT_FALSE(legs.empty() && !mentions(lines, "Cannot route")) << "no leg without an unroutable leg";

    double distance = 0, energy = 0, minutes = 0;
    std::uint32_t stops = 0;
    for (std::size_t i = 0; i < legs.size(); ++i) {
        SCOPED_TRACE(fmt::format("leg {}", i));
        const qr::RouteLeg& leg = legs[i];
        const std::vector<std::uint32_t>& path = r.leg_paths[i];
        ASSERT_FALSE(path.empty());
        // The legs chain: each starts where the previous ended, with what the vehicle left with.
        if (i == 0) {
            EXPECT_EQ(path.front(), t.start);
            EXPECT_EQ(leg.battery_start_kwh, p.initial_charge_kwh);
        } else {
            const qr::RouteLeg& prev = legs[i - 1];
            EXPECT_EQ(path.front(), r.leg_paths[i - 1].back());
            EXPECT_EQ(leg.battery_start_kwh, prev.station_name ? prev.battery_after_kwh : prev.battery_end_kwh);
        }
        std::vector<std::int64_t> osm;
        for (std::uint32_t v : path) osm.push_back(g.node_osm_id(v));
        EXPECT_EQ(leg.osm_node_ids, osm);
        // The leg's numbers are its own simulation's.
        auto sim = qr::simulate_battery(g, path, test_ev(), leg.battery_start_kwh, p.min_charge_kwh);
        ASSERT_TRUE(sim);
        EXPECT_EQ(sim->levels_kwh.back(), leg.battery_end_kwh);
        EXPECT_EQ(sim->total_distance_m, leg.distance_m);
        EXPECT_EQ(sim->total_energy_wh, leg.energy_wh);
        // Levels only fall, so arriving at or above the reserve means never dipping below it.
        const double lowest = *std::ranges::min_element(sim->levels_kwh);
        if (leg.battery_end_kwh >= p.min_charge_kwh) {
            EXPECT_GE(lowest, p.min_charge_kwh);
            EXPECT_TRUE(sim->feasible);
        }
        if (leg.station_name) {
            ++stops;
            minutes += leg.charge_time_min;
            EXPECT_TRUE(std::ranges::any_of(t.stations, [&](const auto& s) { return s.id == leg.station_id; }));
            EXPECT_GE(leg.energy_added_kwh, 0.0);
            EXPECT_NEAR(leg.battery_after_kwh, leg.battery_end_kwh + leg.energy_added_kwh, 1e-9);
            EXPECT_LE(leg.battery_after_kwh, std::max(p.battery_capacity_kwh, leg.battery_end_kwh) + 1e-9);
            EXPECT_GT(leg.charge_power_kw, 0.0f);
            if (p.max_charge_power_kw) {
                EXPECT_LE(leg.charge_power_kw, static_cast<float>(*p.max_charge_power_kw));
            }
            EXPECT_NEAR(leg.charge_time_min, leg.energy_added_kwh / leg.charge_power_kw * 60.0, 1e-4);
        } else {
            EXPECT_EQ(leg.station_id, 0);
            EXPECT_EQ(leg.energy_added_kwh, 0.0);
            EXPECT_EQ(leg.charge_time_min, 0.0);
            EXPECT_EQ(leg.battery_after_kwh, 0.0);
        }
        distance += leg.distance_m;
        energy += leg.energy_wh;
    }
    // Totals are the legs'.
    EXPECT_DOUBLE_EQ(r.summary.total_distance_m, distance);
    EXPECT_DOUBLE_EQ(r.summary.total_energy_wh, energy);
    EXPECT_DOUBLE_EQ(r.summary.total_charge_time_min, minutes);
    EXPECT_EQ(r.summary.charge_stop_count, stops);
    EXPECT_EQ(r.summary.final_charge_kwh, legs.empty() ? 0.0 : legs.back().battery_end_kwh);
    // Without an infeasibility warning every leg keeps the reserve.
    if (!mentions(lines, "infeasible")) {
        for (const qr::RouteLeg& leg : legs) EXPECT_GE(leg.battery_end_kwh, p.min_charge_kwh);
    }
    // The journey ends at the destination unless a leg could not be routed.
    if (!mentions(lines, "Cannot route")) {
        ASSERT_FALSE(legs.empty());
        EXPECT_EQ(r.leg_paths.back().back(), t.end);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, EvPlannerRandom, ::testing::Range(1u, 31u));

}  // namespace
