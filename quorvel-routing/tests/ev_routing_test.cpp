// The EV result both route commands share: its totals and the report printed from it.
#include <gtest/gtest.h>

#include "quorvel_routing/ev_routing.hpp"

namespace qr = quorvel_routing;

namespace {

qr::RouteLeg leg(std::size_t nodes, double distance_m, double energy_wh, double start_kwh, double end_kwh) {
    // Node ids run 1000, 1001 and so on; only their count shows in the report, as the leg's node
    // number.
    qr::RouteLeg l;
    for (std::size_t i = 0; i < nodes; ++i) l.osm_node_ids.push_back(static_cast<std::int64_t>(1000 + i));
    l.distance_m = distance_m;
    l.energy_wh = energy_wh;
    l.battery_start_kwh = start_kwh;
    l.battery_end_kwh = end_kwh;
    return l;
}

qr::RouteLeg with_charge(qr::RouteLeg l, std::string name, double added_kwh, double minutes, float power_kw,
                         double after_kwh) {
    // Setting station_name is what makes a leg a charge stop; the station id is always 77.
    l.station_name = std::move(name);
    l.station_id = 77;
    l.energy_added_kwh = added_kwh;
    l.charge_time_min = minutes;
    l.charge_power_kw = power_kw;
    l.battery_after_kwh = after_kwh;
    return l;
}

// ---------------------------------------------------------------------------------------------
// Totals

TEST(SummarizeLegs, NoLegsGiveZeroTotals) {
    // Without legs there is no last arrival, so the final charge is 0 rather than any start level.
    const auto r = qr::summarize_legs({});
    EXPECT_TRUE(r.legs.empty());
    EXPECT_EQ(r.total_distance_m, 0.0);
    EXPECT_EQ(r.total_energy_wh, 0.0);
    EXPECT_EQ(r.total_charge_time_min, 0.0);
    EXPECT_EQ(r.charge_stop_count, 0u);
    EXPECT_EQ(r.final_charge_kwh, 0.0);
}

TEST(SummarizeLegs, OnlyLegsWithAStationNameCountAsStops) {
    // The middle leg ends at a station where charging was skipped: its charge fields are not
    // counted even if a planner left them filled.
    auto skipped = leg(3, 20000, 4000, 40, 36);
    skipped.station_id = 5;
    skipped.charge_time_min = 99;
    // Distances of 150000 + 20000 + 100000 + 50500 give 320500 m. Charge time is 12.5 + 20.25 =
    // 32.75 minutes, leaving out the 99 minutes of the unnamed middle leg.
    const auto r = qr::summarize_legs({
        with_charge(leg(10, 150000, 30000, 60, 30), "Ionity", 18, 12.5, 150, 48),
        skipped,
        with_charge(leg(4, 100000, 20000, 36, 16), "Tesla", 32, 20.25, 120, 48),
        leg(2, 50500, 10250, 48, 37.75),
    });
    ASSERT_EQ(r.legs.size(), 4u);
    EXPECT_EQ(r.legs[1].station_id, 5);  // kept in order and unchanged
    EXPECT_EQ(r.total_distance_m, 320500);
    EXPECT_EQ(r.total_energy_wh, 64250);
    EXPECT_EQ(r.total_charge_time_min, 32.75);
    EXPECT_EQ(r.charge_stop_count, 2u);
    // The final charge is the battery_end_kwh of the last leg.
    EXPECT_EQ(r.final_charge_kwh, 37.75);
}

TEST(SummarizeLegs, FinalChargeIsTheLastLegsArrivalEvenAfterACharge) {
    // A last leg that ends with a charge still arrives with its charge before charging.
    const auto r = qr::summarize_legs({with_charge(leg(2, 1000, 200, 10, 9.8), "X", 40, 30, 80, 49.8)});
    EXPECT_EQ(r.final_charge_kwh, 9.8);
    EXPECT_EQ(r.charge_stop_count, 1u);
}

// ---------------------------------------------------------------------------------------------
// The report

TEST(DisplayEvRoute, OneLegWithoutStation) {
    const auto r = qr::summarize_legs({leg(1234, 87654.3, 14321.9, 60, 45.678)});
    // Values print with one decimal after conversion: 87654.3 m is 87.7 km, 14321.9 Wh is 14.3 kWh
    // and 45.678 kWh rounds to 45.7. No charging-time line appears without a stop.
    EXPECT_EQ(qr::display_ev_route(r),
              "\n"
              "=== EV Route Result ===\n"
              "\n"
              "Leg 1: 1234 nodes, 87.7 km, 14.3 kWh consumed\n"
              "  Battery: 60.0 kWh -> 45.7 kWh\n"
              "\n"
              "--- Summary ---\n"
              "Total distance: 87.7 km\n"
              "Total energy: 14.3 kWh\n"
              "Charge stops: 0\n"
              "Arriving with: 45.7 kWh\n");
}

TEST(DisplayEvRoute, TwoLegsWithAStation) {
    const auto r = qr::summarize_legs({
        with_charge(leg(500, 210400, 41800, 75, 7.5), "Ionity", 52.5, 27.3, 150, 60),
        leg(320, 98760, 19040, 60, 40.96),
    });
    // Totals come from the raw legs, so 210400 + 98760 m prints as 309.2 km and 41800 + 19040 Wh
    // as 60.8 kWh; 27.3 minutes prints as 27.
    EXPECT_EQ(qr::display_ev_route(r),
              "\n"
              "=== EV Route Result ===\n"
              "\n"
              "Leg 1: 500 nodes, 210.4 km, 41.8 kWh consumed\n"
              "  Battery: 75.0 kWh -> 7.5 kWh\n"
              "  Charge at Ionity: +52.5 kWh (27 min at 150 kW) -> 60.0 kWh\n"
              "\n"
              "Leg 2: 320 nodes, 98.8 km, 19.0 kWh consumed\n"
              "  Battery: 60.0 kWh -> 41.0 kWh\n"
              "\n"
              "--- Summary ---\n"
              "Total distance: 309.2 km\n"
              "Total energy: 60.8 kWh\n"
              "Charge stops: 1\n"
              "Total charging time: 27 min\n"
              "Arriving with: 41.0 kWh\n");
}

TEST(DisplayEvRoute, SkippedChargeAtAStationPrintsNoChargeLine) {
    auto skipped = leg(3, 1000, 150, 50, 49.85);
    skipped.station_id = 12;
    const auto r = qr::summarize_legs({skipped, leg(2, 500, 110, 49.85, 49.74)});
    // Totals are summed before rounding: the two legs print 0.1 kWh each, but their 260 Wh print
    // as 0.3. A station_id alone adds no charge line and no stop.
    EXPECT_EQ(qr::display_ev_route(r),
              "\n"
              "=== EV Route Result ===\n"
              "\n"
              "Leg 1: 3 nodes, 1.0 km, 0.1 kWh consumed\n"
              "  Battery: 50.0 kWh -> 49.9 kWh\n"
              "\n"
              "Leg 2: 2 nodes, 0.5 km, 0.1 kWh consumed\n"
              "  Battery: 49.9 kWh -> 49.7 kWh\n"
              "\n"
              "--- Summary ---\n"
              "Total distance: 1.5 km\n"
              "Total energy: 0.3 kWh\n"
              "Charge stops: 0\n"
              "Arriving with: 49.7 kWh\n");
}

TEST(DisplayEvRoute, LegOfOneNode) {
    const auto r = qr::summarize_legs({leg(1, 0, 0, 30, 30)});
    // The node count is printed as is, giving "1 nodes".
    EXPECT_EQ(qr::display_ev_route(r),
              "\n"
              "=== EV Route Result ===\n"
              "\n"
              "Leg 1: 1 nodes, 0.0 km, 0.0 kWh consumed\n"
              "  Battery: 30.0 kWh -> 30.0 kWh\n"
              "\n"
              "--- Summary ---\n"
              "Total distance: 0.0 km\n"
              "Total energy: 0.0 kWh\n"
              "Charge stops: 0\n"
              "Arriving with: 30.0 kWh\n");
}

TEST(DisplayEvRoute, MinutesAndPowerRoundToWholeNumbers) {
    // 29.96 min prints as 30, in the leg and in the total; a fractional power is rounded too.
    const auto r = qr::summarize_legs({
        with_charge(leg(2, 1000, 200, 10, 9.8), "Station #42", 24.97, 29.96, 49.6f, 34.77),
        leg(2, 1000, 200, 34.77, 34.57),
    });
    // 24.97 kWh prints as 25.0 and the 34.77 kWh after charging as 34.8, while the minutes and the
    // power lose their decimals.
    EXPECT_EQ(qr::display_ev_route(r),
              "\n"
              "=== EV Route Result ===\n"
              "\n"
              "Leg 1: 2 nodes, 1.0 km, 0.2 kWh consumed\n"
              "  Battery: 10.0 kWh -> 9.8 kWh\n"
              "  Charge at Station #42: +25.0 kWh (30 min at 50 kW) -> 34.8 kWh\n"
              "\n"
              "Leg 2: 2 nodes, 1.0 km, 0.2 kWh consumed\n"
              "  Battery: 34.8 kWh -> 34.6 kWh\n"
              "\n"
              "--- Summary ---\n"
              "Total distance: 2.0 km\n"
              "Total energy: 0.4 kWh\n"
              "Charge stops: 1\n"
              "Total charging time: 30 min\n"
              "Arriving with: 34.6 kWh\n");
}

TEST(DisplayEvRoute, NoLegsPrintsOnlyTheSummary) {
    // With no legs the report keeps the header and the summary, and leaves out the charging-time
    // line because there is no stop.
    EXPECT_EQ(qr::display_ev_route(qr::summarize_legs({})),
              "\n"
              "=== EV Route Result ===\n"
              "\n"
              "--- Summary ---\n"
              "Total distance: 0.0 km\n"
              "Total energy: 0.0 kWh\n"
              "Charge stops: 0\n"
              "Arriving with: 0.0 kWh\n");
}

}  // namespace
