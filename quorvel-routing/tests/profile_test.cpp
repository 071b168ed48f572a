/*
 * Checks that the routing profiles turn edge attributes into costs as expected. Each car and EV
 * cost case is computed from a database-shaped EdgeData built by db_edge and from raw attributes
 * through the inline forms, and the two must agree: bit for bit for cars, within a small relative
 * margin for EVs. Further tests cover choosing a profile by name, merging toll overrides, and
 * building an EV profile from a vehicle configuration. The last test checks the per-class
 * edge-cost tables used on graph-file fields, which must reproduce the profile's inline cost bit
 * for bit over a grid of raw field values.
 */
#include "quorvel_routing/profile.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph_fixtures.hpp"

namespace qr = quorvel_routing;

namespace {

// The end nodes are fixed at 1 and 2 because the costs depend only on the attributes. By default
// there is no limit, no toll, no country and no elevations.
qr::EdgeData db_edge(std::optional<std::string> highway, float length_m, std::optional<std::int16_t> limit = {},
                     bool toll = false, std::optional<std::string> country = {},
                     std::optional<float> elev_from = {}, std::optional<float> elev_to = {}) {
    qr::EdgeData e;
    e.from_node = 1;
    e.to_node = 2;
    e.distance_m = length_m;
    e.highway_type = std::move(highway);
    e.speed_limit_kmh = limit;
    e.is_toll = toll;
    e.country_code = std::move(country);
    e.from_elevation_m = elev_from;
    e.to_elevation_m = elev_to;
    return e;
}

// A default vehicle configuration, used wherever the test does not depend on particular vehicle
// values.
const qr::EvConfig kDefaults{};

}  // namespace

// ---- car ----------------------------------------------------------------------------------------

struct CarCase {
    const char* what;
    bool short_profile;
    std::optional<std::string> road_class;
    std::optional<std::int16_t> limit;
    float length_m;
    // Seconds for car-fast, metres for car-short.
    double expected;
};

// Worked numbers: 1000 m at 130 km/h is 1000 / (130 / 3.6) = 27.6923 s, and a 100 km/h limit gives
// 36 s. A 150 km/h limit keeps 130, so the lower of limit and table speed applies. 40 km/h gives
// 90 s and 30 km/h gives 120 s. "Motorway" misses the table, so class lookup is case-sensitive. 50
// m in 18 s means living_street runs at 10 km/h.
TEST(CarProfileCost, TravelTimeAndDistance) {
    const std::vector<CarCase> cases = {
        {"motorway, no limit", false, "motorway", {}, 1000.0f, 27.6923},
        {"limit below table speed", false, "motorway", 100, 1000.0f, 36.0},
        {"limit above table speed keeps 130", false, "motorway", 150, 1000.0f, 27.6923},
        {"no class costs as unclassified (40)", false, std::nullopt, {}, 1000.0f, 90.0},
        {"class outside the table costs 30 km/h", false, "track", {}, 1000.0f, 120.0},
        {"Motorway differs in case: 30 km/h", false, "Motorway", {}, 1000.0f, 120.0},
        {"living street", false, "living_street", {}, 50.0f, 18.0},
        {"car-short: length of a motorway", true, "motorway", 50, 1234.5f, 1234.5},
        {"car-short: length of an unknown class", true, "track", {}, 7.25f, 7.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qr::CarProfile p = c.short_profile ? qr::CarProfile::car_short() : qr::CarProfile::car_fast();
        auto edge = db_edge(c.road_class, c.length_m, c.limit);
        float from_db = p.compute_cost(edge);
        EXPECT_NEAR(from_db, c.expected, 1e-3);
        // The graph-file variant is the same formula on the same attributes, bit for bit.
        std::optional<std::string_view> cls;
        if (c.road_class) cls = *c.road_class;
        // Arguments: the class, whether a limit exists, the limit (0 when absent), toll false, no
        // country, and the length.
        float from_graph = p.compute_cost_inline(cls, c.limit.has_value(), c.limit.value_or(0), false,
                                                 std::nullopt, c.length_m);
        // Exact float equality: both paths must run the same arithmetic in the same order.
        EXPECT_EQ(from_db, from_graph);
    }
}

TEST(CarProfileCost, RoadClassFactorMultipliesTheTime) {
    auto p = qr::CarProfile::car_fast();
    p.road_class_factors["residential"] = 2.0f;
    // Factor 2 gives 240 s for 1000 m, so residential alone costs 120 s, which is 30 km/h. The
    // motorway below shows the factor touches only its own class.
    EXPECT_NEAR(p.compute_cost(db_edge("residential", 1000.0f)), 240.0, 1e-3);
    EXPECT_NEAR(p.compute_cost(db_edge("motorway", 1000.0f)), 27.6923, 1e-3);
}

TEST(CarProfileCost, DatabaseLimitOfZeroOrBelowIsImpassable) {
    auto p = qr::CarProfile::car_fast();
    for (std::int16_t limit : {0, -30}) {
        for (float length : {100.0f, 0.0f}) {
            // A limit of zero or below must give +infinity even for a zero-length edge, never 0 or
            // NaN.
            float c = p.compute_cost(db_edge("primary", length, limit));
            EXPECT_TRUE(std::isinf(c) && c > 0) << "limit " << limit << " length " << length << " cost " << c;
        }
    }
}

// An edge is impassable only if it has a toll and its country maps to true. A country mapped to
// false, a missing country, a toll-free edge, an unlisted country and a lower-case code all leave
// the normal cost, for both car profiles.
TEST(CarProfileCost, TollAvoidancePerCountry) {
    for (bool short_profile : {false, true}) {
        SCOPED_TRACE(short_profile ? "car-short" : "car-fast");
        qr::CarProfile p = short_profile ? qr::CarProfile::car_short() : qr::CarProfile::car_fast();
        float normal = p.compute_cost(db_edge("motorway", 1000.0f));
        p.toll_avoidance["CH"] = true;
        p.toll_avoidance["AT"] = false;
        EXPECT_EQ(p.compute_cost(db_edge("motorway", 1000.0f, {}, true, "CH")), qr::kImpassableCost);
        // The inline form must apply the same toll rule as the database form.
        EXPECT_EQ(p.compute_cost_inline("motorway", false, 0, true, "CH", 1000.0f), qr::kImpassableCost);
        EXPECT_EQ(p.compute_cost(db_edge("motorway", 1000.0f, {}, true, "AT")), normal);
        EXPECT_EQ(p.compute_cost(db_edge("motorway", 1000.0f, {}, true, std::nullopt)), normal);
        EXPECT_EQ(p.compute_cost(db_edge("motorway", 1000.0f, {}, false, "CH")), normal);
        EXPECT_EQ(p.compute_cost(db_edge("motorway", 1000.0f, {}, true, "DE")), normal);
        // Keys are exact: a lower-case code on the edge does not match.
        EXPECT_EQ(p.compute_cost(db_edge("motorway", 1000.0f, {}, true, "ch")), normal);
    }
}

TEST(CarProfile, LargestSpeedAndUnits) {
    // max_speed_ms is the largest speed in m/s. car-short's speed table is empty, yet it reports
    // 30 km/h, the speed classes outside a table get.
    EXPECT_DOUBLE_EQ(qr::CarProfile::car_fast().max_speed_ms(), 130.0 / 3.6);
    EXPECT_DOUBLE_EQ(qr::CarProfile::car_short().max_speed_ms(), 30.0 / 3.6);
    EXPECT_EQ(qr::CarProfile::car_fast().cost_unit(), "time (seconds)");
    EXPECT_EQ(qr::CarProfile::car_short().cost_unit(), "distance (meters)");
    EXPECT_EQ(qr::EvProfile::from_config(kDefaults).cost_unit(), "energy (Wh)");
    EXPECT_TRUE(qr::CarProfile::car_short().speed_table.empty());
    EXPECT_EQ(qr::CarProfile::car_fast().speed_table.size(), 14u);
}

// ---- selection and tolls ------------------------------------------------------------------------

TEST(RoutingProfileSelection, ByName) {
    qr::EvConfig vehicle;
    // A non-default base consumption shows that the vehicle configuration reaches both EV
    // profiles. ev-efficient scales it by 0.833, giving 166.6.
    vehicle.base_consumption_wh_per_km = 200.0f;
    struct Case {
        const char* name;
        const char* expected_name;
        const char* unit;
    };
    const std::vector<Case> cases = {
        {"car-fast", "car-fast", "time (seconds)"},
        {"car-short", "car-short", "distance (meters)"},
        {"ev-default", "ev-default", "energy (Wh)"},
        {"ev-efficient", "ev-efficient", "energy (Wh)"},
    };
    for (const auto& c : cases) {
        auto p = qr::RoutingProfile::by_name_with_config(c.name, vehicle);
        EXPECT_EQ(p.name(), c.expected_name);
        EXPECT_EQ(p.cost_unit(), c.unit);
    }
    EXPECT_FLOAT_EQ(qr::RoutingProfile::by_name_with_config("ev-default", vehicle).ev()->base_consumption_wh_per_km,
                    200.0f);
    EXPECT_FLOAT_EQ(
        qr::RoutingProfile::by_name_with_config("ev-efficient", vehicle).ev()->base_consumption_wh_per_km,
        200.0f * 0.833f);
}

TEST(RoutingProfileSelection, UnknownNameWarnsAndFallsBackToCarFast) {
    // Names are case-sensitive, so "Car-Fast" is unknown too, as is the empty string. Each unknown
    // name logs exactly one warning and yields a car-fast profile that is not distance-only.
    for (const char* name : {"Car-Fast", "bicycle", ""}) {
        std::optional<qr::RoutingProfile> p;
        auto lines = qr::testing::capture_log_lines([&] { p = qr::RoutingProfile::by_name_with_config(name, kDefaults); });
        EXPECT_EQ(lines, (std::vector<std::string>{std::string("WARN quorvel_routing::profile: Unknown profile '") +
                                                   name + "', falling back to car-fast"}));
        ASSERT_NE(p->car(), nullptr);
        EXPECT_EQ(p->name(), "car-fast");
        EXPECT_FALSE(p->car()->distance_only);
    }
    // A known name logs nothing.
    auto lines = qr::testing::capture_log_lines([] { (void)qr::RoutingProfile::by_name_with_config("car-short", kDefaults); });
    EXPECT_TRUE(lines.empty());
}

// From the cases: codes are upper-cased. A country in both lists ends up allowed. allow_all
// empties the map whatever the lists say. An avoid replaces a configured allow and an allow
// replaces a configured avoid, leaving other entries. Without lists the map stays as it was, and
// the profile name never changes.
TEST(RoutingProfileTolls, Overrides) {
    using List = std::optional<std::vector<std::string>>;
    struct Case {
        const char* what;
        const char* profile;
        qr::TollAvoidance before;
        List avoid;
        List allow;
        bool allow_all;
        qr::TollAvoidance after;
    };
    const std::vector<Case> cases = {
        {"avoid at, de; allow de", "car-fast", {}, List{{"at", "de"}}, List{{"de"}}, false,
         {{"AT", true}, {"DE", false}}},
        {"allow-all empties configured entries", "ev-default", {{"CH", true}, {"IT", false}}, List{{"fr"}},
         List{{"at"}}, true, {}},
        {"avoid replaces a configured allow", "car-short", {{"CH", false}}, List{{"Ch"}}, std::nullopt, false,
         {{"CH", true}}},
        {"allow replaces a configured avoid", "ev-efficient", {{"AT", true}, {"SI", true}}, std::nullopt,
         List{{"at"}}, false, {{"AT", false}, {"SI", true}}},
        {"no lists keep the map", "car-fast", {{"SI", true}}, std::nullopt, std::nullopt, false, {{"SI", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = qr::RoutingProfile::by_name_with_config(c.profile, kDefaults);
        // toll_avoidance() gives a writable map here, which sets the configured state before the
        // overrides apply.
        p.toll_avoidance() = c.before;
        // with_toll_overrides is called on an rvalue, hence the move; p is not used afterwards.
        auto changed = std::move(p).with_toll_overrides(c.avoid, c.allow, c.allow_all);
        EXPECT_EQ(changed.toll_avoidance(), c.after);
        EXPECT_EQ(changed.name(), c.profile);
    }
}

// The toll override reaches the EV cost, which becomes impassable, while the energy function
// ignores tolls and still gives 365.19 Wh for a level kilometre of motorway.
TEST(RoutingProfileTolls, OverridesReachTheCost) {
    auto p = qr::RoutingProfile::by_name_with_config("ev-default", kDefaults)
                 .with_toll_overrides(std::vector<std::string>{"ch"}, std::nullopt, false);
    EXPECT_EQ(p.compute_cost(db_edge("motorway", 1000.0f, {}, true, "CH")), qr::kImpassableCost);
    // The energy of an avoided toll edge is still its plain energy.
    EXPECT_NEAR(p.ev()->compute_energy_inline("motorway", false, 0, 1000.0f, std::nullopt, std::nullopt), 365.19,
                0.01);
}

// ---- EV -----------------------------------------------------------------------------------------

struct EvCase {
    const char* what;
    std::optional<std::string> road_class;
    std::optional<std::int16_t> limit;
    float length_m;
    std::optional<float> elev_from, elev_to;
    double cost;
    double energy;
};

// Each case is checked three ways: inline cost, database cost, and inline energy. For a level
// motorway, energy is 180 + 185.19 = 365.19 Wh, and the cost adds 135 from the time term, giving
// 500.19. Because 1000 m in 30 s is 33.33 m/s, motorway runs at 120 km/h. The steep case drops 100
// m over 100 m, which floors cost and energy at 0.1.
TEST(EvProfileCost, CostAndEnergyWithVehicleDefaults) {
    auto p = qr::EvProfile::from_config(kDefaults);
    // motorway level: base 180, drag 185.19 at 33.33 m/s, time 30 s x 4.5 -> 500.19; energy 365.19.
    // residential level: (180 + 11.57 + 540) x 1.45 = 1060.78; energy 191.57.
    // 10 m climb adds 60.56 Wh to both; a 10 m descent -35.42 Wh.
    // motorway limit 80: cost at 120 km/h, energy at 80 km/h (drag 82.30).
    // primary limit 130: cost at 120 km/h x 1.05, energy at the table's 80 km/h.
    // A class in neither table: 30 km/h and factor 1.18.
    const std::vector<EvCase> cases = {
        {"motorway level", "motorway", {}, 1000.0f, {}, {}, 500.19, 365.19},
        {"residential level", "residential", {}, 1000.0f, {}, {}, 1060.78, 191.57},
        {"motorway climbing 10 m", "motorway", {}, 1000.0f, 400.0f, 410.0f, 500.19 + 60.56, 365.19 + 60.56},
        {"motorway descending 10 m", "motorway", {}, 1000.0f, 410.0f, 400.0f, 500.19 - 35.42, 365.19 - 35.42},
        {"one elevation only counts as level", "motorway", {}, 1000.0f, 410.0f, {}, 500.19, 365.19},
        {"motorway limit 80", "motorway", 80, 1000.0f, {}, {}, 500.19, 180.0 + 82.30},
        {"primary limit 130", "primary", 130, 1000.0f, {}, {}, 500.19 * 1.05, 180.0 + 82.30},
        {"class in neither table", "footway", {}, 1000.0f, {}, {}, (180.0 + 11.57 + 540.0) * 1.18, 191.57},
        {"no class: unclassified, 40 km/h, 1.15", std::nullopt, {}, 1000.0f, {}, {},
         (180.0 + 20.576 + 405.0) * 1.15, 200.576},
        {"steep descent floors at 0.1", "motorway", {}, 100.0f, 1100.0f, 1000.0f, 0.1, 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<std::string_view> cls;
        if (c.road_class) cls = *c.road_class;
        float inline_cost = p.compute_cost_inline(cls, c.limit.has_value(), c.limit.value_or(0), false, std::nullopt,
                                                  c.length_m, c.elev_from, c.elev_to);
        EXPECT_NEAR(inline_cost, c.cost, 0.01);
        float db_cost = p.compute_cost(db_edge(c.road_class, c.length_m, c.limit, false, {}, c.elev_from, c.elev_to));
        // The margin is relative: about 0.05 for a cost of 500.19. For EVs the database form is
        // not required to match the inline form bit for bit, unlike for cars.
        EXPECT_NEAR(db_cost, inline_cost, 1e-4 * inline_cost);
        float energy = p.compute_energy_inline(cls, c.limit.has_value(), c.limit.value_or(0), c.length_m,
                                               c.elev_from, c.elev_to);
        EXPECT_NEAR(energy, c.energy, 0.01);
    }
}

TEST(EvProfileCost, FloorAppliesAfterTheFactor) {
    // Recuperation larger than base plus drag plus time: the factor does not lift the result.
    auto p = qr::EvProfile::from_config(kDefaults);
    // Residential, 10 m long, falling 20 m: recuperation exceeds all the positive terms, and both
    // cost and energy stay at the 0.1 floor.
    EXPECT_FLOAT_EQ(p.compute_cost_inline("residential", false, 0, false, std::nullopt, 10.0f, 20.0f, 0.0f), 0.1f);
    EXPECT_FLOAT_EQ(p.compute_energy_inline("residential", false, 0, 10.0f, 20.0f, 0.0f), 0.1f);
}

TEST(EvProfileCost, TimeWeightZeroDropsTheTimeTerm) {
    qr::EvConfig vehicle;
    vehicle.time_weight = 0.0f;
    auto p = qr::EvProfile::from_config(vehicle);
    EXPECT_FLOAT_EQ(p.time_weight, 0.0f);
    // With time weight 0 the cost of a level motorway kilometre equals its energy, 365.19.
    EXPECT_NEAR(p.compute_cost_inline("motorway", false, 0, false, std::nullopt, 1000.0f, {}, {}), 365.19, 0.01);
    EXPECT_FLOAT_EQ(qr::EvProfile::from_config(kDefaults).time_weight, 4.5f);
}

TEST(EvProfileBuild, VehicleFileOverrides) {
    qr::EvConfig vehicle;
    vehicle.road_class_factors = {{"motorway", 0.8f}, {"primary", 1.3f}, {"ferry", 2.0f}};
    vehicle.speed_table = {{"motorway", 140.0f}, {"ferry", 15.0f}};
    vehicle.vehicle_mass_kg = 1500.0f;
    vehicle.battery_capacity_kwh = 60.0f;
    auto p = qr::EvProfile::from_config(vehicle);
    EXPECT_EQ(p.name, "ev-default");
    // The configured factor of 0.8 is raised to 1.0. 1.3 for primary is kept, and the new class
    // ferry is added. Default factors remain for secondary (1.12), no class (1.15) and unknown
    // classes (1.18).
    EXPECT_FLOAT_EQ(p.road_class_factor("motorway"), 1.0f);
    EXPECT_FLOAT_EQ(p.road_class_factors.at("motorway"), 1.0f);
    EXPECT_FLOAT_EQ(p.road_class_factor("primary"), 1.3f);
    EXPECT_FLOAT_EQ(p.road_class_factor("ferry"), 2.0f);
    EXPECT_FLOAT_EQ(p.road_class_factor("secondary"), 1.12f);
    EXPECT_FLOAT_EQ(p.road_class_factor(std::nullopt), 1.15f);
    EXPECT_FLOAT_EQ(p.road_class_factor("footway"), 1.18f);
    // The speed table merges the overrides: motorway becomes 140, ferry 15 is added, and trunk
    // keeps its 100. max_speed_kmh follows the largest entry, 140.
    EXPECT_FLOAT_EQ(p.speed_table.at("motorway"), 140.0f);
    EXPECT_FLOAT_EQ(p.speed_table.at("ferry"), 15.0f);
    EXPECT_FLOAT_EQ(p.speed_table.at("trunk"), 100.0f);
    EXPECT_FLOAT_EQ(p.max_speed_kmh, 140.0f);
    EXPECT_FLOAT_EQ(p.vehicle_mass_kg, 1500.0f);
    EXPECT_FLOAT_EQ(p.battery_capacity_kwh, 60.0f);
    // 17 factor entries, counting the added ferry.
    EXPECT_EQ(p.road_class_factors.size(), 17u);
    EXPECT_TRUE(p.toll_avoidance.empty());

    EXPECT_FLOAT_EQ(qr::EvProfile::from_config(kDefaults).max_speed_kmh, 120.0f);
    qr::EvConfig slow;
    slow.speed_table = {{"motorway", 20.0f}, {"trunk", 20.0f}, {"primary", 20.0f}, {"secondary", 20.0f},
                        {"tertiary", 20.0f}, {"motorway_link", 20.0f}, {"primary_link", 20.0f},
                        {"unclassified", 20.0f}, {"trunk_link", 20.0f}, {"secondary_link", 20.0f}};
    // Lowering these ten classes to 20 km/h still leaves max_speed_kmh at 30, so here 30 km/h is
    // the least it can be.
    EXPECT_FLOAT_EQ(qr::EvProfile::from_config(slow).max_speed_kmh, 30.0f);
}

TEST(EvProfileBuild, EfficientRules) {
    struct Case {
        float base, regen;
        float expected_base, expected_regen;
    };
    // ev-efficient multiplies base consumption by 0.833, with a floor of 100, and adds 0.05 to
    // regeneration, capped at 1. For example, 120 × 0.833 = 99.96 is raised to 100, and 0.95 +
    // 0.05 = 1.0. Everything else stays as in ev-default.
    const std::vector<Case> cases = {
        {180.0f, 0.65f, 180.0f * 0.833f, 0.65f + 0.05f},
        {110.0f, 0.98f, 100.0f, 1.0f},  // 91.63 is raised to 100, 1.03 capped at 1
        {120.0f, 0.95f, 100.0f, 1.0f},
    };
    for (const auto& c : cases) {
        qr::EvConfig vehicle;
        vehicle.base_consumption_wh_per_km = c.base;
        vehicle.regen_efficiency = c.regen;
        auto eff = qr::EvProfile::from_config_efficient(vehicle);
        auto def = qr::EvProfile::from_config(vehicle);
        EXPECT_EQ(eff.name, "ev-efficient");
        EXPECT_FLOAT_EQ(eff.base_consumption_wh_per_km, c.expected_base);
        EXPECT_FLOAT_EQ(eff.regen_efficiency, c.expected_regen);
        EXPECT_FLOAT_EQ(def.base_consumption_wh_per_km, c.base);
        EXPECT_FLOAT_EQ(def.regen_efficiency, c.regen);
        EXPECT_EQ(eff.speed_table, def.speed_table);
        EXPECT_EQ(eff.road_class_factors, def.road_class_factors);
        EXPECT_FLOAT_EQ(eff.time_weight, def.time_weight);
    }
}

TEST(GraphEdgeCost, MaxSpeedZeroIsNoLimitAndElevationsNeedTheFlag) {
    qr::EdgeView e;
    e.road_class = "motorway";
    e.length_m = 1000.0f;
    e.elevation_from_m = 400.0f;
    e.elevation_to_m = 410.0f;
    auto car = qr::RoutingProfile::by_name_with_config("car-fast", kDefaults);
    // On an EdgeView a maximum speed of 0 means no limit, so the table's 130 km/h gives 27.69 s.
    EXPECT_NEAR(car.compute_cost_inline(e), 27.6923, 1e-3);  // maximum speed 0: no limit
    e.maxspeed_kmh = 100;
    EXPECT_NEAR(car.compute_cost_inline(e), 36.0, 1e-3);

    auto ev = qr::EvProfile::from_config(kDefaults);
    e.maxspeed_kmh = 80;
    // Without the has-elevation flag the stored elevations are ignored.
    EXPECT_NEAR(ev.compute_cost_inline(e), 500.19, 0.01);
    // 262.30 = 180 base + 82.30 drag at the 80 km/h limit, while the cost stays 500.19 as in the
    // level case above.
    EXPECT_NEAR(ev.compute_energy_inline(e), 262.30, 0.01);
    e.has_elevation = true;
    EXPECT_NEAR(ev.compute_cost_inline(e), 500.19 + 60.56, 0.01);
    EXPECT_NEAR(ev.compute_energy_inline(e), 262.30 + 60.56, 0.01);
    // The view form and the field-argument form must give identical bits.
    EXPECT_EQ(ev.compute_energy_inline(e),
              ev.compute_energy_inline("motorway", true, 80, 1000.0f, 400.0f, 410.0f));
    e.toll = true;
    e.country = "AT";
    ev.toll_avoidance["AT"] = true;
    // Toll avoidance makes the cost impassable but leaves the energy as it was.
    EXPECT_EQ(ev.compute_cost_inline(e), qr::kImpassableCost);
    EXPECT_NEAR(ev.compute_energy_inline(e), 262.30 + 60.56, 0.01);
}

// The route search costs graph-file edges from their raw fields through per-class tables; every
// combination of class byte, speed limit, toll and country, over random lengths and elevations,
// must give the same bits as the profile's cost of the decoded edge.
TEST(EdgeCostTables, SameBitsAsTheProfileCost) {
    qr::EvConfig vehicle;
    vehicle.speed_table["residential"] = 45.0f;
    vehicle.road_class_factors["primary"] = 0.5f;  // raised to 1 by the profile
    // Seven profiles: four by name; car-fast avoiding ch and at but allowing at, so only CH stays
    // avoided; ev-default avoiding de; and car-fast with a 1.7 factor on service. The vehicle's
    // 0.5 primary factor and 45 km/h residential speed change the EV tables too.
    std::vector<qr::RoutingProfile> profiles;
    for (const char* name : {"car-fast", "car-short", "ev-default", "ev-efficient"})
        profiles.push_back(qr::RoutingProfile::by_name_with_config(name, vehicle));
    profiles.push_back(qr::RoutingProfile::by_name_with_config("car-fast", vehicle)
                           .with_toll_overrides(std::vector<std::string>{"ch", "at"}, std::vector<std::string>{"at"},
                                                false));
    profiles.push_back(qr::RoutingProfile::by_name_with_config("ev-default", vehicle)
                           .with_toll_overrides(std::vector<std::string>{"de"}, std::nullopt, false));
    qr::CarProfile factored = qr::CarProfile::car_fast();
    factored.road_class_factors["service"] = 1.7f;
    profiles.push_back({factored});

    std::uint64_t state = 12345;
    // A fixed 64-bit multiply-add step, so every run draws the same lengths and elevations.
    auto next = [&] { return state = state * 6364136223846793005ull + 1442695040888963407ull; };
    std::uint64_t compared = 0;
    for (const auto& profile : profiles) {
        SCOPED_TRACE(profile.name());
        // The chosen class, speed and country bytes include 0 and 255, so values at both ends of
        // the byte range are costed as well.
        for (int road_class : {0, 4, 7, 11, 12, 13, 14, 15, 200}) {
            for (int speed : {0, 5, 30, 50, 130, 255}) {
                for (int country : {0, 3, 1, 5, 38, 46, 47, 255}) {
                    for (bool toll : {false, true}) {
                        qr::EdgeFields f;
                        f.road_class = static_cast<std::uint8_t>(road_class);
                        f.maxspeed_kmh = static_cast<std::uint8_t>(speed);
                        f.country = static_cast<std::uint8_t>(country);
                        f.toll = toll;
                        // Lengths run from 0 to 4999.99 m in 0.01 m steps, and elevations from 0
                        // to 2999.9 m in 0.1 m steps; each comes from its own draw.
                        f.length_m = static_cast<float>(next() % 500000) / 100.0f;
                        f.has_elevation = next() % 2 == 0;
                        f.elevation_from_m = static_cast<float>(next() % 30000) / 10.0f;
                        f.elevation_to_m = static_cast<float>(next() % 30000) / 10.0f;
                        qr::EdgeView v;
                        // The expected cost comes from the decoded view, built with
                        // road_class_name and country_code from the same bytes the table form
                        // reads raw.
                        v.road_class = qr::road_class_name(f.road_class);
                        v.country = qr::country_code(f.country);
                        v.maxspeed_kmh = f.maxspeed_kmh;
                        v.toll = f.toll;
                        v.length_m = f.length_m;
                        v.has_elevation = f.has_elevation;
                        v.elevation_from_m = f.elevation_from_m;
                        v.elevation_to_m = f.elevation_to_m;
                        const float expected = profile.compute_cost_inline(v);
                        // A fresh cost table is built from the profile's car or EV part and
                        // applied directly to the raw fields.
                        const float got = profile.car() ? qr::CarEdgeCost(*profile.car())(f)
                                                        : qr::EvEdgeCost(*profile.ev())(f);
                        // Comparing bits rather than float values tells +0 from −0, and makes two
                        // identical NaNs count as equal.
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(expected))
                            << "class " << road_class << " speed " << speed << " country " << country << " toll "
                            << toll << " length " << f.length_m;
                        ++compared;
                    }
                }
            }
        }
    }
    // 7 profiles × 9 classes × 6 speeds × 8 countries × 2 toll states = 6048 comparisons, so an
    // early ASSERT failure would also show here.
    EXPECT_EQ(compared, 7u * 9 * 6 * 8 * 2);
}
