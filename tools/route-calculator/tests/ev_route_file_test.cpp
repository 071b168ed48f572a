// The EV route document, compared as whole serialised texts, on small graph files. Routes are
// built by hand so that every figure in the document is known.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ev_route_file.hpp"
#include "graph_fixtures.hpp"
#include "quorvel_routing/config.hpp"
#include "quorvel_routing/graph.hpp"
#include "route_file.hpp"

namespace qr = quorvel_routing;
using route_calculator::build_ev_geojson;
using route_calculator::to_json_text;

namespace {

// Longitudes 8.5 + k/256 and latitude 47.25 are exact in 32 bits, so the texts below are the
// file's values digit for digit.
constexpr std::string_view kLineNodes = R"(
    version 7
    cell 0.01
    node 47.25 8.5
    node 47.25 8.50390625
    node 47.25 8.5078125
    node 47.25 8.51171875
    node 47.25 8.515625
    node 47.25 8.51953125
)";

// Every profile is built with a default EvConfig, so only the profile name differs between tests.
qr::RoutingProfile profile(std::string_view name) { return qr::RoutingProfile::by_name_with_config(name, qr::EvConfig{}); }

// Only the three figures the document reports are set; the other plan parameters keep their
// defaults.
qr::EvPlanParams battery(double capacity_kwh, double initial_kwh, double min_kwh) {
    qr::EvPlanParams p;
    p.battery_capacity_kwh = capacity_kwh;
    p.initial_charge_kwh = initial_kwh;
    p.min_charge_kwh = min_kwh;
    return p;
}

// Only distance, energy and the battery at both ends are set, so the leg has no station and no
// "charge_stop" object is written for it.
qr::RouteLeg leg(double distance_m, double energy_wh, double start_kwh, double end_kwh) {
    qr::RouteLeg l;
    l.distance_m = distance_m;
    l.energy_wh = energy_wh;
    l.battery_start_kwh = start_kwh;
    l.battery_end_kwh = end_kwh;
    return l;
}

// The leg is taken by value and returned changed, so it wraps a call to leg(). The power is a
// float, and the documents show it widened to double (49.7f is written as 49.70000076293945).
qr::RouteLeg ending_at_station(qr::RouteLeg l, std::int64_t id, std::string name, float power_kw, double added_kwh,
                               double minutes, double after_kwh) {
    l.station_id = id;
    l.station_name = std::move(name);
    l.charge_power_kw = power_kw;
    l.energy_added_kwh = added_kwh;
    l.charge_time_min = minutes;
    l.battery_after_kwh = after_kwh;
    return l;
}

// The totals are set by hand (not derived from the legs) to show that the document copies them.
struct Totals {
    // The tests fill Totals in field order: distance, energy, charge time, stop count, final
    // charge.
    double distance_m = 0.0;
    double energy_wh = 0.0;
    double charge_time_min = 0.0;
    std::uint32_t charge_stops = 0;
    double final_kwh = 0.0;
};

// Legs and paths are passed separately and may differ in length; the last section shows how the
// document pairs them.
qr::EvRouteFastResult route(std::vector<qr::RouteLeg> legs, std::vector<std::vector<std::uint32_t>> paths,
                            Totals totals) {
    qr::EvRouteFastResult r;
    r.summary.legs = std::move(legs);
    r.summary.total_distance_m = totals.distance_m;
    r.summary.total_energy_wh = totals.energy_wh;
    r.summary.total_charge_time_min = totals.charge_time_min;
    r.summary.charge_stop_count = totals.charge_stops;
    r.summary.final_charge_kwh = totals.final_kwh;
    r.leg_paths = std::move(paths);
    return r;
}

// Every document is built for the same endpoints and a routing time of 3.25 ms, which rounds
// half away from zero to 3.3.
std::string document(std::string_view graph_text, const qr::EvRouteFastResult& r, const qr::RoutingProfile& p,
                     const qr::EvPlanParams& params) {
    // Failures come back as text instead of aborting, so EXPECT_EQ shows the error in place of the
    // expected document.
    auto file = qr::testing::write_temp_graph(graph_text);
    auto graph = qr::MappedGraph::open(file.path());
    if (!graph) return "open failed: " + graph.error().message;
    // The endpoints are passed as start latitude, start longitude, end latitude, end longitude;
    // the document writes them back as [longitude, latitude] pairs in "start" and "end".
    auto doc = build_ev_geojson(*graph, r, p, params, 47.2501, 8.4999, 47.2499, 8.5196, 3.25);
    if (!doc) return "build failed: " + doc.error().message;
    // The expected texts have keys in alphabetical order and two-blank indentation, as
    // to_json_text writes them.
    return to_json_text(*doc);
}

// ---- geometry and one leg ---------------------------------------------------------------------

// Steps: 0->1 climbs (the first position still has no elevation); 1->2 has two parallel edges
// and only the first, without elevation, counts; 2->3 is level; 3->4 has no edge (only 4->3);
// 4->5 descends.
TEST(EvRouteFile, OneLegWithoutStopMixesPositionForms) {
    // Each position takes the elevation at the far end of the first edge joining it to the
    // previous node. Ascent and descent come from each edge's own pair of elevations, rounded to
    // one decimal: 431.2 - 400 gives 31.2 up, and 420.7 - 400.5 gives 20.2 down.
    std::string graph = std::string(kLineNodes) + R"(
        edge 0 1 300 elev=400,431.2
        edge 1 2 300
        edge 1 2 300 elev=431.2,500
        edge 2 3 300 elev=450,450
        edge 4 3 300 elev=450,420
        edge 4 5 300 elev=420.7,400.5
    )";
    // The six samples step from 60 to 12.5 by 9.5. The end is 12.5 / 80 = 15.625 %, written as
    // 15.6, and 312 Wh becomes 0.31 kWh, so energy keeps two decimals.
    auto r = route({leg(1500, 312, 60, 12.5)}, {{0, 1, 2, 3, 4, 5}}, {1500, 312, 0, 0, 12.5});
    EXPECT_EQ(document(graph, r, profile("ev-default"), battery(80, 60, 8)), R"json({
  "features": [
    {
      "geometry": {
        "coordinates": [
          [
            8.5,
            47.25
          ],
          [
            8.50390625,
            47.25,
            431.20001220703125
          ],
          [
            8.5078125,
            47.25
          ],
          [
            8.51171875,
            47.25,
            450.0
          ],
          [
            8.515625,
            47.25
          ],
          [
            8.51953125,
            47.25,
            400.5
          ]
        ],
        "type": "LineString"
      },
      "properties": {
        "ascent_m": 31.2,
        "battery_end_kwh": 12.5,
        "battery_end_pct": 15.6,
        "battery_samples_kwh": [
          60.0,
          50.5,
          41.0,
          31.5,
          22.0,
          12.5
        ],
        "battery_start_kwh": 60.0,
        "battery_start_pct": 75.0,
        "descent_m": 20.2,
        "distance_km": 1.5,
        "energy_kwh": 0.31,
        "leg_index": 0,
        "leg_total": 1,
        "route_nodes": 6,
        "type": "route_leg"
      },
      "type": "Feature"
    }
  ],
  "properties": {
    "battery_capacity_kwh": 80.0,
    "charge_stops": 0,
    "cost_unit": "energy (Wh)",
    "end": [
      8.5196,
      47.2499
    ],
    "final_charge_kwh": 12.5,
    "initial_charge_kwh": 60.0,
    "legs": 1,
    "min_charge_kwh": 8.0,
    "profile": "ev-default",
    "route_time_ms": 3.3,
    "start": [
      8.4999,
      47.2501
    ],
    "total_ascent_m": 31.2,
    "total_charge_time_min": 0.0,
    "total_descent_m": 20.2,
    "total_distance_km": 1.5,
    "total_energy_kwh": 0.31
  },
  "type": "FeatureCollection"
})json");
}

// ---- charging stops ---------------------------------------------------------------------------

// The marker follows its leg and sits on the leg's last node without the elevation; the station
// id is beyond 2^53 so that it must stay an integer; 12.25, 22.25 and 26.75 round away from zero.
TEST(EvRouteFile, TwoLegsWithAStopBetweenThem) {
    // Leg 0 climbs 31.2 on its edge 1->2, and leg 1 descends 431.2 - 420.7 = 10.5 on edge 2->3.
    // Node 2 has an elevation inside leg 0 but none as the first position of leg 1.
    std::string graph = std::string(kLineNodes) + R"(
        edge 0 1 300
        edge 1 2 300 elev=400,431.2
        edge 2 3 300 elev=431.2,420.7
    )";
    auto r = route({ending_at_station(leg(600, 2100, 20, 12.25), 9007199254740993, "Ladepark \"Süd\"", 49.7f, 22.25,
                                      26.75, 34.5),
                    leg(300, 1000, 34.5, 30)},
                   {{0, 1, 2}, {2, 3}}, {900, 3100, 26.75, 1, 30});
    // The marker's battery_before_kwh is the leg's end charge. Leg 1 starts at 34.5 / 80 = 43.125
    // %, written as 43.1; the middle sample is 16.125, written as 16.1.
    EXPECT_EQ(document(graph, r, profile("ev-efficient"), battery(80, 20, 8)), R"json({
  "features": [
    {
      "geometry": {
        "coordinates": [
          [
            8.5,
            47.25
          ],
          [
            8.50390625,
            47.25
          ],
          [
            8.5078125,
            47.25,
            431.20001220703125
          ]
        ],
        "type": "LineString"
      },
      "properties": {
        "ascent_m": 31.2,
        "battery_end_kwh": 12.3,
        "battery_end_pct": 15.3,
        "battery_samples_kwh": [
          20.0,
          16.1,
          12.3
        ],
        "battery_start_kwh": 20.0,
        "battery_start_pct": 25.0,
        "charge_stop": {
          "battery_after_kwh": 34.5,
          "charge_time_min": 26.8,
          "energy_added_kwh": 22.3,
          "power_kw": 49.70000076293945,
          "station_id": 9007199254740993,
          "station_name": "Ladepark \"Süd\""
        },
        "descent_m": 0.0,
        "distance_km": 0.6,
        "energy_kwh": 2.1,
        "leg_index": 0,
        "leg_total": 2,
        "route_nodes": 3,
        "type": "route_leg"
      },
      "type": "Feature"
    },
    {
      "geometry": {
        "coordinates": [
          8.5078125,
          47.25
        ],
        "type": "Point"
      },
      "properties": {
        "battery_after_kwh": 34.5,
        "battery_before_kwh": 12.3,
        "charge_time_min": 26.8,
        "energy_added_kwh": 22.3,
        "leg_index": 0,
        "marker-color": "#00aa00",
        "marker-symbol": "fuel",
        "power_kw": 49.70000076293945,
        "station_id": 9007199254740993,
        "station_name": "Ladepark \"Süd\"",
        "type": "charge_stop"
      },
      "type": "Feature"
    },
    {
      "geometry": {
        "coordinates": [
          [
            8.5078125,
            47.25
          ],
          [
            8.51171875,
            47.25,
            420.70001220703125
          ]
        ],
        "type": "LineString"
      },
      "properties": {
        "ascent_m": 0.0,
        "battery_end_kwh": 30.0,
        "battery_end_pct": 37.5,
        "battery_samples_kwh": [
          34.5,
          30.0
        ],
        "battery_start_kwh": 34.5,
        "battery_start_pct": 43.1,
        "descent_m": 10.5,
        "distance_km": 0.3,
        "energy_kwh": 1.0,
        "leg_index": 1,
        "leg_total": 2,
        "route_nodes": 2,
        "type": "route_leg"
      },
      "type": "Feature"
    }
  ],
  "properties": {
    "battery_capacity_kwh": 80.0,
    "charge_stops": 1,
    "cost_unit": "energy (Wh)",
    "end": [
      8.5196,
      47.2499
    ],
    "final_charge_kwh": 30.0,
    "initial_charge_kwh": 20.0,
    "legs": 2,
    "min_charge_kwh": 8.0,
    "profile": "ev-efficient",
    "route_time_ms": 3.3,
    "start": [
      8.4999,
      47.2501
    ],
    "total_ascent_m": 31.2,
    "total_charge_time_min": 26.8,
    "total_descent_m": 10.5,
    "total_distance_km": 0.9,
    "total_energy_kwh": 3.1
  },
  "type": "FeatureCollection"
})json");
}

// A stop on a leg with an empty path keeps its "charge_stop" object but gets no marker; a path of
// one node has one position and no samples.
TEST(EvRouteFile, ShortPathsDrawNoMarkerAndNoSamples) {
    // No edges are needed, since neither path has a step. Leg 0's empty path writes an empty
    // coordinate list and no "battery_samples_kwh" key.
    std::string graph = std::string(kLineNodes);
    auto r = route({ending_at_station(leg(0, 0, 50, 50), 7, "Depot", 11.0f, 10, 12.5, 60), leg(0, 0, 60, 60)},
                   {{}, {1}}, {0, 0, 12.5, 1, 60});
    EXPECT_EQ(document(graph, r, profile("ev-default"), battery(80, 50, 8)), R"json({
  "features": [
    {
      "geometry": {
        "coordinates": [],
        "type": "LineString"
      },
      "properties": {
        "ascent_m": 0.0,
        "battery_end_kwh": 50.0,
        "battery_end_pct": 62.5,
        "battery_start_kwh": 50.0,
        "battery_start_pct": 62.5,
        "charge_stop": {
          "battery_after_kwh": 60.0,
          "charge_time_min": 12.5,
          "energy_added_kwh": 10.0,
          "power_kw": 11.0,
          "station_id": 7,
          "station_name": "Depot"
        },
        "descent_m": 0.0,
        "distance_km": 0.0,
        "energy_kwh": 0.0,
        "leg_index": 0,
        "leg_total": 2,
        "route_nodes": 0,
        "type": "route_leg"
      },
      "type": "Feature"
    },
    {
      "geometry": {
        "coordinates": [
          [
            8.50390625,
            47.25
          ]
        ],
        "type": "LineString"
      },
      "properties": {
        "ascent_m": 0.0,
        "battery_end_kwh": 60.0,
        "battery_end_pct": 75.0,
        "battery_start_kwh": 60.0,
        "battery_start_pct": 75.0,
        "descent_m": 0.0,
        "distance_km": 0.0,
        "energy_kwh": 0.0,
        "leg_index": 1,
        "leg_total": 2,
        "route_nodes": 1,
        "type": "route_leg"
      },
      "type": "Feature"
    }
  ],
  "properties": {
    "battery_capacity_kwh": 80.0,
    "charge_stops": 1,
    "cost_unit": "energy (Wh)",
    "end": [
      8.5196,
      47.2499
    ],
    "final_charge_kwh": 60.0,
    "initial_charge_kwh": 50.0,
    "legs": 2,
    "min_charge_kwh": 8.0,
    "profile": "ev-default",
    "route_time_ms": 3.3,
    "start": [
      8.4999,
      47.2501
    ],
    "total_ascent_m": 0.0,
    "total_charge_time_min": 12.5,
    "total_descent_m": 0.0,
    "total_distance_km": 0.0,
    "total_energy_kwh": 0.0
  },
  "type": "FeatureCollection"
})json");
}

// ---- battery figures --------------------------------------------------------------------------

// Percentages of a zero capacity are not numbers and are written as null; a battery below zero
// rounds away from zero too (-0.25 -> -0.3).
TEST(EvRouteFile, ZeroCapacityWritesNullPercentages) {
    // The battery can end below zero and the document writes it as given; it does not clamp it to
    // the minimum charge.
    std::string graph = std::string(kLineNodes) + "edge 0 1 300\n";
    auto r = route({leg(300, 50, 0.5, -0.25)}, {{0, 1}}, {300, 50, 0, 0, -0.25});
    EXPECT_EQ(document(graph, r, profile("ev-default"), battery(0, 0.5, 0)), R"json({
  "features": [
    {
      "geometry": {
        "coordinates": [
          [
            8.5,
            47.25
          ],
          [
            8.50390625,
            47.25
          ]
        ],
        "type": "LineString"
      },
      "properties": {
        "ascent_m": 0.0,
        "battery_end_kwh": -0.3,
        "battery_end_pct": null,
        "battery_samples_kwh": [
          0.5,
          -0.3
        ],
        "battery_start_kwh": 0.5,
        "battery_start_pct": null,
        "descent_m": 0.0,
        "distance_km": 0.3,
        "energy_kwh": 0.05,
        "leg_index": 0,
        "leg_total": 1,
        "route_nodes": 2,
        "type": "route_leg"
      },
      "type": "Feature"
    }
  ],
  "properties": {
    "battery_capacity_kwh": 0.0,
    "charge_stops": 0,
    "cost_unit": "energy (Wh)",
    "end": [
      8.5196,
      47.2499
    ],
    "final_charge_kwh": -0.3,
    "initial_charge_kwh": 0.5,
    "legs": 1,
    "min_charge_kwh": 0.0,
    "profile": "ev-default",
    "route_time_ms": 3.3,
    "start": [
      8.4999,
      47.2501
    ],
    "total_ascent_m": 0.0,
    "total_charge_time_min": 0.0,
    "total_descent_m": 0.0,
    "total_distance_km": 0.3,
    "total_energy_kwh": 0.05
  },
  "type": "FeatureCollection"
})json");
}

// Each search resumes after the inserted value, so a value that contains the key is not scanned
// again and cannot loop forever.
std::string replace_all(std::string text, std::string_view key, std::string_view value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// A pretty-printed list whose closing bracket is indented by `indent` blanks.
std::string pretty_list(const std::vector<std::string>& items, int indent) {
    // Items are indented two blanks more than the closing bracket, and every item except the last
    // is followed by a comma.
    std::string out = "[\n";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += std::string(indent + 2, ' ') + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
    return out + std::string(indent, ' ') + "]";
}

// One leg over nodes at longitude 0, 1, 2, ... degrees on the parallel 47, the battery falling by
// 1 kWh per node from 100 kWh: a sample's value tells its node index (100 - index).
struct SampleCase {
    std::uint32_t nodes;
    std::vector<std::string> samples;
};

// With cell 1 and whole-degree longitudes the positions print as k.0. Distance and energy are
// zero, so only the samples, node count and end charge vary between cases.
std::string sampled_leg_document(std::uint32_t nodes) {
    std::string graph = "version 7\ncell 1\n";
    std::vector<std::uint32_t> path;
    for (std::uint32_t k = 0; k < nodes; ++k) {
        graph += "node 47 " + std::to_string(k) + "\n";
        if (k > 0) graph += "edge " + std::to_string(k - 1) + " " + std::to_string(k) + " 1000\n";
        path.push_back(k);
    }
    // A path of n nodes ends at 100 - (n - 1) kWh, one kWh less for each step.
    double end_kwh = 100.0 - (nodes - 1);
    auto r = route({leg(0, 0, 100, end_kwh)}, {path}, {0, 0, 0, 0, end_kwh});
    return document(graph, r, profile("ev-default"), battery(100, 100, 10));
}

// The capacity is 100 kWh, so the end percentage equals the end charge and both use the same @END@
// text. Positions are lists inside the coordinates list, one level deeper, hence indent 10 against
// 8.
std::string expected_sampled_leg_document(const SampleCase& c) {
    std::vector<std::string> positions;
    for (std::uint32_t k = 0; k < c.nodes; ++k)
        positions.push_back(pretty_list({std::to_string(k) + ".0", "47.0"}, 10));
    const std::string end_kwh = std::to_string(100 - (c.nodes - 1)) + ".0";
    std::string text = R"json({
  "features": [
    {
      "geometry": {
        "coordinates": @COORDINATES@,
        "type": "LineString"
      },
      "properties": {
        "ascent_m": 0.0,
        "battery_end_kwh": @END@,
        "battery_end_pct": @END@,
        "battery_samples_kwh": @SAMPLES@,
        "battery_start_kwh": 100.0,
        "battery_start_pct": 100.0,
        "descent_m": 0.0,
        "distance_km": 0.0,
        "energy_kwh": 0.0,
        "leg_index": 0,
        "leg_total": 1,
        "route_nodes": @NODES@,
        "type": "route_leg"
      },
      "type": "Feature"
    }
  ],
  "properties": {
    "battery_capacity_kwh": 100.0,
    "charge_stops": 0,
    "cost_unit": "energy (Wh)",
    "end": [
      8.5196,
      47.2499
    ],
    "final_charge_kwh": @END@,
    "initial_charge_kwh": 100.0,
    "legs": 1,
    "min_charge_kwh": 10.0,
    "profile": "ev-default",
    "route_time_ms": 3.3,
    "start": [
      8.4999,
      47.2501
    ],
    "total_ascent_m": 0.0,
    "total_charge_time_min": 0.0,
    "total_descent_m": 0.0,
    "total_distance_km": 0.0,
    "total_energy_kwh": 0.0
  },
  "type": "FeatureCollection"
})json";
    // The substitutions run in this order, and no inserted text contains a placeholder.
    text = replace_all(std::move(text), "@COORDINATES@", pretty_list(positions, 8));
    text = replace_all(std::move(text), "@SAMPLES@", pretty_list(c.samples, 8));
    text = replace_all(std::move(text), "@NODES@", std::to_string(c.nodes));
    return replace_all(std::move(text), "@END@", end_kwh);
}

// Up to 10 nodes every value; above, ten values at multiples of (nodes - 1) / 9, which reach the
// last node only when the division is exact (28 nodes).
TEST(EvRouteFile, BatterySamplesStepThroughLongLegs) {
    // The step is the integer quotient (nodes - 1) / 9. For 11 and 12 nodes it is 1, so indices 0
    // to 9 are sampled and the last node or two are skipped. For 20 it is 2, reaching index 18 but
    // not 19. For 28 it is 3, and index 27 is the last node.
    const std::vector<SampleCase> cases = {
        {2, {"100.0", "99.0"}},
        {10, {"100.0", "99.0", "98.0", "97.0", "96.0", "95.0", "94.0", "93.0", "92.0", "91.0"}},
        {11, {"100.0", "99.0", "98.0", "97.0", "96.0", "95.0", "94.0", "93.0", "92.0", "91.0"}},
        {12, {"100.0", "99.0", "98.0", "97.0", "96.0", "95.0", "94.0", "93.0", "92.0", "91.0"}},
        {20, {"100.0", "98.0", "96.0", "94.0", "92.0", "90.0", "88.0", "86.0", "84.0", "82.0"}},
        {28, {"100.0", "97.0", "94.0", "91.0", "88.0", "85.0", "82.0", "79.0", "76.0", "73.0"}},
    };
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.nodes);
        EXPECT_EQ(sampled_leg_document(c.nodes), expected_sampled_leg_document(c));
    }
}

// ---- legs and paths of different lengths ------------------------------------------------------

// Three legs, two paths: the third leg (and its stop) is not drawn, yet counted in "legs" and
// "leg_total"; "charge_stops" is the result's own count.
TEST(EvRouteFile, MoreLegsThanPathsDrawsThePairsThatExist) {
    // The first leg has no station, so it gets neither a "charge_stop" object nor a marker. The
    // cost unit follows the profile: time for car-fast, distance for car-short, energy for the EV
    // profiles.
    std::string graph = std::string(kLineNodes) + "edge 0 1 300\nedge 1 2 300\n";
    auto r = route({leg(300, 40, 70, 60), ending_at_station(leg(300, 40, 60, 50), 11, "North", 150.0f, 20, 8.5, 70),
                    ending_at_station(leg(300, 40, 70, 60), 12, "Never drawn", 50.0f, 5, 6, 65)},
                   {{0, 1}, {1, 2}}, {900, 120, 14.5, 2, 60});
    EXPECT_EQ(document(graph, r, profile("car-fast"), battery(80, 70, 8)), R"json({
  "features": [
    {
      "geometry": {
        "coordinates": [
          [
            8.5,
            47.25
          ],
          [
            8.50390625,
            47.25
          ]
        ],
        "type": "LineString"
      },
      "properties": {
        "ascent_m": 0.0,
        "battery_end_kwh": 60.0,
        "battery_end_pct": 75.0,
        "battery_samples_kwh": [
          70.0,
          60.0
        ],
        "battery_start_kwh": 70.0,
        "battery_start_pct": 87.5,
        "descent_m": 0.0,
        "distance_km": 0.3,
        "energy_kwh": 0.04,
        "leg_index": 0,
        "leg_total": 3,
        "route_nodes": 2,
        "type": "route_leg"
      },
      "type": "Feature"
    },
    {
      "geometry": {
        "coordinates": [
          [
            8.50390625,
            47.25
          ],
          [
            8.5078125,
            47.25
          ]
        ],
        "type": "LineString"
      },
      "properties": {
        "ascent_m": 0.0,
        "battery_end_kwh": 50.0,
        "battery_end_pct": 62.5,
        "battery_samples_kwh": [
          60.0,
          50.0
        ],
        "battery_start_kwh": 60.0,
        "battery_start_pct": 75.0,
        "charge_stop": {
          "battery_after_kwh": 70.0,
          "charge_time_min": 8.5,
          "energy_added_kwh": 20.0,
          "power_kw": 150.0,
          "station_id": 11,
          "station_name": "North"
        },
        "descent_m": 0.0,
        "distance_km": 0.3,
        "energy_kwh": 0.04,
        "leg_index": 1,
        "leg_total": 3,
        "route_nodes": 2,
        "type": "route_leg"
      },
      "type": "Feature"
    },
    {
      "geometry": {
        "coordinates": [
          8.5078125,
          47.25
        ],
        "type": "Point"
      },
      "properties": {
        "battery_after_kwh": 70.0,
        "battery_before_kwh": 50.0,
        "charge_time_min": 8.5,
        "energy_added_kwh": 20.0,
        "leg_index": 1,
        "marker-color": "#00aa00",
        "marker-symbol": "fuel",
        "power_kw": 150.0,
        "station_id": 11,
        "station_name": "North",
        "type": "charge_stop"
      },
      "type": "Feature"
    }
  ],
  "properties": {
    "battery_capacity_kwh": 80.0,
    "charge_stops": 2,
    "cost_unit": "time (seconds)",
    "end": [
      8.5196,
      47.2499
    ],
    "final_charge_kwh": 60.0,
    "initial_charge_kwh": 70.0,
    "legs": 3,
    "min_charge_kwh": 8.0,
    "profile": "car-fast",
    "route_time_ms": 3.3,
    "start": [
      8.4999,
      47.2501
    ],
    "total_ascent_m": 0.0,
    "total_charge_time_min": 14.5,
    "total_descent_m": 0.0,
    "total_distance_km": 0.9,
    "total_energy_kwh": 0.12
  },
  "type": "FeatureCollection"
})json");
}

// One leg, two paths: the extra path is not drawn and its climb is not in the totals.
TEST(EvRouteFile, MorePathsThanLegsIgnoresTheExtraPath) {
    // The extra path climbs 31.2 on edge 1->2, yet total_ascent_m stays 0.0, so the totals are
    // summed only over drawn legs.
    std::string graph = std::string(kLineNodes) + "edge 0 1 300\nedge 1 2 300 elev=400,431.2\n";
    auto r = route({leg(300, 40, 70, 60)}, {{0, 1}, {1, 2}}, {300, 40, 0, 0, 60});
    EXPECT_EQ(document(graph, r, profile("car-short"), battery(80, 70, 8)), R"json({
  "features": [
    {
      "geometry": {
        "coordinates": [
          [
            8.5,
            47.25
          ],
          [
            8.50390625,
            47.25
          ]
        ],
        "type": "LineString"
      },
      "properties": {
        "ascent_m": 0.0,
        "battery_end_kwh": 60.0,
        "battery_end_pct": 75.0,
        "battery_samples_kwh": [
          70.0,
          60.0
        ],
        "battery_start_kwh": 70.0,
        "battery_start_pct": 87.5,
        "descent_m": 0.0,
        "distance_km": 0.3,
        "energy_kwh": 0.04,
        "leg_index": 0,
        "leg_total": 1,
        "route_nodes": 2,
        "type": "route_leg"
      },
      "type": "Feature"
    }
  ],
  "properties": {
    "battery_capacity_kwh": 80.0,
    "charge_stops": 0,
    "cost_unit": "distance (meters)",
    "end": [
      8.5196,
      47.2499
    ],
    "final_charge_kwh": 60.0,
    "initial_charge_kwh": 70.0,
    "legs": 1,
    "min_charge_kwh": 8.0,
    "profile": "car-short",
    "route_time_ms": 3.3,
    "start": [
      8.4999,
      47.2501
    ],
    "total_ascent_m": 0.0,
    "total_charge_time_min": 0.0,
    "total_descent_m": 0.0,
    "total_distance_km": 0.3,
    "total_energy_kwh": 0.04
  },
  "type": "FeatureCollection"
})json");
}

// ---- a corrupt file ---------------------------------------------------------------------------

// The step's edge cannot be decoded: the graph's own error, without a context line.
TEST(EvRouteFile, CorruptEdgeFailsWithTheGraphError) {
    // Overwriting a word of edge record 0 leaves the file openable but makes that edge fail to
    // decode.
    auto file = qr::testing::write_temp_graph(std::string(kLineNodes) + "edge 0 1 300\n");
    file.patch_u32(file.edge_record(0), 99);
    auto graph = qr::MappedGraph::open(file.path());
    ASSERT_TRUE(graph) << graph.error().message;
    // The graph's own error for the edge is read first, so the builder's message can be compared
    // with it word for word.
    auto expected = graph->edge(0);
    ASSERT_FALSE(expected);

    auto r = route({leg(300, 40, 70, 60)}, {{0, 1}}, {300, 40, 0, 0, 60});
    // The endpoints and time do not matter here, because the build stops at the first step of the
    // leg.
    auto doc = build_ev_geojson(*graph, r, profile("ev-default"), battery(80, 70, 8), 47.25, 8.5, 47.25, 8.5, 1.0);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, expected.error().message);
    // An empty cause list shows that the builder passes the graph error on as it is, without
    // wrapping it.
    EXPECT_TRUE(doc.error().causes.empty());
}

}  // namespace
