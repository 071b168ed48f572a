// route-view end to end: the built binary draws fixture routes over a fixture graph; the page is
// read back as XML, as a browser would have to, and checked for what a reader looks for.
#include "graph_fixtures.hpp"
#include "page.hpp"
#include "route_document.hpp"

#include <expat.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace route_view {
namespace {

namespace fs = std::filesystem;
using quorvel_routing::testing::TempDir;
using quorvel_routing::testing::write_temp_graph;

// Nodes along a valley near 42.5 N 1.5 E, with roads of several classes.
constexpr const char* kGraph = R"(
    version 7
    cell 0.01
    node 42.5000 1.5000
    node 42.5000 1.5100
    node 42.5050 1.5200
    node 42.5100 1.5300
    node 42.5100 1.5400
    node 42.5150 1.5450
    node 42.5020 1.5050
    both 0 1 820 class=primary
    both 1 2 950 class=primary
    both 2 3 1100 class=secondary
    both 3 4 820 class=residential
    both 4 5 700 class=service
    both 0 6 400 class=motorway
)";

// Three legs, two charging stops (the first with a name that needs escaping), elevations on
// every position but the first (as our writer leaves it).
constexpr const char* kEvRoute = R"json({
  "type": "FeatureCollection",
  "properties": {"battery_capacity_kwh": 12.0, "min_charge_kwh": 2.0, "charge_stops": 2,
                 "total_distance_km": 5.1, "total_energy_kwh": 8.0, "total_charge_time_min": 10.8,
                 "final_charge_kwh": 8.5, "initial_charge_kwh": 10.0, "profile": "ev-default"},
  "features": [
    {"type": "Feature", "geometry": {"type": "LineString", "coordinates":
       [[1.5, 42.5], [1.51, 42.5, 1100.0], [1.52, 42.505, 1180.5]]},
     "properties": {"type": "route_leg", "leg_index": 0, "battery_start_kwh": 10.0, "battery_end_kwh": 6.0,
                    "battery_samples_kwh": [10.0, 8.0, 6.0],
                    "charge_stop": {"station_name": "Volt & Co <fast>", "battery_after_kwh": 9.0}}},
    {"type": "Feature", "geometry": {"type": "Point", "coordinates": [1.52, 42.505]},
     "properties": {"type": "charge_stop", "station_name": "Volt & Co <fast>", "battery_before_kwh": 6.0,
                    "battery_after_kwh": 9.0, "charge_time_min": 4.8, "energy_added_kwh": 3.0, "leg_index": 0}},
    {"type": "Feature", "geometry": {"type": "LineString", "coordinates":
       [[1.52, 42.505], [1.53, 42.51, 1250.0], [1.54, 42.51, 1240.0]]},
     "properties": {"type": "route_leg", "leg_index": 1, "battery_start_kwh": 9.0, "battery_end_kwh": 7.0,
                    "battery_samples_kwh": [9.0, 8.0, 7.0],
                    "charge_stop": {"station_name": "Ionity", "battery_after_kwh": 9.5}}},
    {"type": "Feature", "geometry": {"type": "Point", "coordinates": [1.54, 42.51]},
     "properties": {"type": "charge_stop", "station_name": "Ionity", "battery_before_kwh": 7.0,
                    "battery_after_kwh": 9.5, "charge_time_min": 6.0, "energy_added_kwh": 2.5, "leg_index": 1}},
    {"type": "Feature", "geometry": {"type": "LineString", "coordinates":
       [[1.54, 42.51], [1.545, 42.515, 1260.0]]},
     "properties": {"type": "route_leg", "leg_index": 2, "battery_start_kwh": 9.5, "battery_end_kwh": 8.5,
                    "battery_samples_kwh": [9.5, 8.5]}}
  ]
})json";

// A single route feature with no legs or stops: four positions, the first without an elevation,
// 2.87 km and 200 s stated. The car test expects these to show as "2.87 km" and "3 min". The
// bad-input cases reuse this text, some of them rewritten.
constexpr const char* kCarRoute = R"json({
  "type": "FeatureCollection",
  "features": [
    {"type": "Feature", "geometry": {"type": "LineString", "coordinates":
       [[1.5, 42.5], [1.51, 42.5, 1100.0], [1.52, 42.505, 1180.5], [1.53, 42.51, 1250.0]]},
     "properties": {"profile": "car-fast", "cost_unit": "time (seconds)", "distance_km": 2.87,
                    "estimated_time_s": 200.0, "total_cost": 200.0, "route_nodes": 4}}
  ]
})json";

// ---- running the binary ------------------------------------------------------------------------

struct RunResult {
    // Stays -1 when the child did not exit normally, such as on a signal, so a crash matches none
    // of the expected statuses 0, 1 or 2.
    int status = -1;
    // Whatever the binary printed, read back from the file its stdout was redirected to.
    std::string out;
    std::string err;
};

// Reads the whole file byte for byte, so its size matches the byte count the binary reports. A
// file that cannot be opened yields an empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the binary runs.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Single quotes make the shell take spaces literally, as in "trip page.html". An argument that
// itself holds a single quote would end the quoting early, so arguments must not contain one.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs the built binary through the shell with both output streams sent to files in dir. It reads
// both files back and deletes them, so the directory holds the same entries as before apart from
// what the binary itself wrote. The bad-input test relies on that when it counts entries.
RunResult run_view(const TempDir& dir, const std::vector<std::string>& args) {
    std::string command = quoted(ROUTE_VIEW_BIN);
    for (const std::string& a : args) command += " " + quoted(a);
    const fs::path out = dir.file("stdout.txt");
    const fs::path err = dir.file("stderr.txt");
    command += " >" + quoted(out.string()) + " 2>" + quoted(err.string());
    const int raw = std::system(command.c_str());
    // WEXITSTATUS is only meaningful after WIFEXITED, hence the guard.
    RunResult r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
    // Removing the capture files keeps them out of the directory counts and out of later runs in
    // the same TempDir.
    fs::remove(out);
    fs::remove(err);
    return r;
}

// ---- a small XML reader on expat ---------------------------------------------------------------

struct Element {
    // Element name as expat reports it; without namespace processing a prefixed name such as
    // xlink:href keeps its prefix.
    std::string name;
    std::map<std::string, std::string> attributes;
    // Text split into several chunks by expat is joined here; text inside child elements goes to
    // those children instead.
    std::string text;    // character data directly inside
    // Inherited from the enclosing element, so it stays empty outside any svg; a nested svg takes
    // its own id.
    std::string svg_id;  // id of the svg element it lies in
};

// One parsed page; elements are kept in the order their start tags appear.
struct XmlDocument {
    std::string error;  // empty when well-formed
    // Document order, which circle_centre uses to find the element after a group.
    std::vector<Element> elements;
};

struct XmlState {
    XmlDocument* doc = nullptr;
    // Stack of indices of the elements still open. Indices are used rather than pointers because
    // push_back on elements may reallocate.
    std::vector<std::size_t> open;
};

// Expat passes attributes as a null-terminated array of name, value pairs, hence the step of two.
// The new element takes the svg id of its parent before an svg replaces it with its own.
void on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
    auto* state = static_cast<XmlState*>(user);
    Element e;
    e.name = name;
    for (const XML_Char** a = attributes; *a; a += 2) e.attributes[a[0]] = a[1];
    if (!state->open.empty()) e.svg_id = state->doc->elements[state->open.back()].svg_id;
    if (e.name == "svg") e.svg_id = e.attributes["id"];
    state->doc->elements.push_back(std::move(e));
    state->open.push_back(state->doc->elements.size() - 1);
}

// Expat reports end tags in nesting order, so the top of the stack is the element that is closing.
void on_end(void* user, const XML_Char*) { static_cast<XmlState*>(user)->open.pop_back(); }

// Character data outside any open element has nowhere to go and is dropped.
void on_text(void* user, const XML_Char* s, int len) {
    auto* state = static_cast<XmlState*>(user);
    if (!state->open.empty()) state->doc->elements[state->open.back()].text.append(s, static_cast<std::size_t>(len));
}

// Parses the whole page in one final call. On malformed input it records expat's message with the
// line number, and keeps the elements read up to that point. An empty page gives an error, so a
// page that was never written fails the well-formedness check.
XmlDocument parse_xml(const std::string& text) {
    XmlDocument doc;
    XmlState state{&doc, {}};
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_ERROR)
        doc.error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                    std::to_string(XML_GetCurrentLineNumber(parser));
    XML_ParserFree(parser);
    return doc;
}

// Splits the class attribute on whitespace and matches whole words. So "stop-marker" does not
// match an element whose only class is "stop-marker-chart".
bool has_class(const Element& e, const std::string& css_class) {
    auto it = e.attributes.find("class");
    if (it == e.attributes.end()) return false;
    std::istringstream words(it->second);
    for (std::string w; words >> w;)
        if (w == css_class) return true;
    return false;
}

// An empty svg means elements anywhere, including outside every svg; results come in document
// order.
std::vector<const Element*> with_class(const XmlDocument& doc, const std::string& css_class, const std::string& svg = "") {
    std::vector<const Element*> found;
    for (const Element& e : doc.elements)
        if (has_class(e, css_class) && (svg.empty() || e.svg_id == svg)) found.push_back(&e);
    return found;
}

// Returns the first element with that id, or nullptr so callers can assert on it.
const Element* by_id(const XmlDocument& doc, const std::string& id) {
    for (const Element& e : doc.elements) {
        auto it = e.attributes.find("id");
        if (it != e.attributes.end() && it->second == id) return &e;
    }
    return nullptr;
}

// Exact match against one element's own text. Expat has already decoded entities, so "Volt & Co
// <fast>" matches even though the page must escape it.
bool has_text(const XmlDocument& doc, const std::string& text, const std::string& svg) {
    for (const Element& e : doc.elements)
        if (e.svg_id == svg && e.text == text) return true;
    return false;
}

// The points of path data made of one "M x y", then relative "l" steps.
std::vector<PixelPoint> path_points(const std::string& d) {
    std::vector<PixelPoint> points;
    std::string spaced;
    // Turns the command letters into spaces so the stream reads bare numbers. For example, "M10
    // 20l5 -3l2 1" becomes points (10,20), (15,17), (17,18). Commas or other commands are not
    // handled and end the reading.
    for (char c : d) spaced += (c == 'M' || c == 'l') ? ' ' : c;
    std::istringstream in(spaced);
    double x = 0, y = 0;
    // Data that does not start with two numbers gives no points at all.
    if (!(in >> x >> y)) return points;
    points.push_back({x, y});
    // Each relative step is added to the previous absolute point; reading stops at the first pair
    // that is not two numbers.
    for (double dx, dy; in >> dx >> dy;) points.push_back({points.back().x + dx, points.back().y + dy});
    return points;
}

PixelPoint circle_centre(const Element& group, const XmlDocument& doc) {
    // The circle is the first element after its group.
    const auto index = static_cast<std::size_t>(&group - doc.elements.data());
    // at() throws rather than reading past the end when the group is the last element.
    const Element& circle = doc.elements.at(index + 1);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(circle.name, "circle");
    return {std::stod(circle.attributes.at("cx")), std::stod(circle.attributes.at("cy"))};
}

// Each axis is checked on its own, so a point off by 0.2 in both x and y still passes.
void expect_near(const PixelPoint& a, const PixelPoint& b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 0.21) << what;
    EXPECT_NEAR(a.y, b.y, 0.21) << what;
}

// Nothing a browser would fetch.
void expect_self_contained(const std::string& page, const XmlDocument& doc) {
    // Raw-text checks catch fetches inside style or script text, which the attribute loop below
    // cannot see.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("@import"), std::string::npos);
    EXPECT_EQ(page.find("url(http"), std::string::npos);
    for (const Element& e : doc.elements) {
        // Every element is checked for attributes that would load or link a resource.
        EXPECT_FALSE(e.attributes.contains("src")) << e.name;
        EXPECT_FALSE(e.attributes.contains("href")) << e.name;
        EXPECT_FALSE(e.attributes.contains("xlink:href")) << e.name;
    }
}

// ---- the pages ---------------------------------------------------------------------------------

TEST(RouteViewPage, EvTripWithRoadsHoldsTheRouteEveryStopAndBothCharts) {
    // Written once and used as the -g graph for this page.
    const auto graph = write_temp_graph(kGraph);
    TempDir dir;
    write_file(dir.file("trip.geojson"), kEvRoute);
    // The space in the name checks that run_view's quoting keeps the path as one argument.
    const std::string page_path = dir.file("trip page.html").string();
    const RunResult r = run_view(dir, {dir.file("trip.geojson").string(), "-g", graph.path().string(), "-o", page_path});
    // Stops here so the page is never read when the binary failed.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string page = read_file(page_path);
    // The reported byte count must equal the size of the file read back, so the page was written
    // in full before the message was printed.
    EXPECT_EQ(r.out, "Page written: " + page_path + " (" + std::to_string(page.size()) + " bytes)\n");
    ASSERT_TRUE(page.starts_with("<!DOCTYPE html>\n"));
    // The page has to be well-formed XML for expat to parse it, not just acceptable HTML.
    const XmlDocument doc = parse_xml(page);
    ASSERT_EQ(doc.error, "");
    expect_self_contained(page, doc);

    // The route: one line per leg, each in its own shade, legs meeting at the stops.
    std::vector<std::vector<PixelPoint>> legs;
    std::vector<std::string> shades;
    // Leg ids count from 1, one per route_leg feature in kEvRoute.
    for (const char* id : {"leg-1", "leg-2", "leg-3"}) {
        const Element* leg = by_id(doc, id);
        ASSERT_TRUE(leg) << id;
        EXPECT_EQ(leg->svg_id, "map");
        legs.push_back(path_points(leg->attributes.at("d")));
        shades.push_back(leg->attributes.at("stroke"));
    }
    // Exactly three legs: no id is given beyond the last leg.
    EXPECT_FALSE(by_id(doc, "leg-4"));
    // Only neighbouring legs are required to differ; the first and third may share a shade.
    EXPECT_NE(shades[0], shades[1]);
    EXPECT_NE(shades[1], shades[2]);
    // Point counts match the positions of each leg in kEvRoute: 3, 3 and 2.
    ASSERT_EQ(legs[0].size(), 3u);
    ASSERT_EQ(legs[1].size(), 3u);
    ASSERT_EQ(legs[2].size(), 2u);
    // The route runs east and north: right and up on the map.
    EXPECT_LT(legs[0].front().x, legs[2].back().x);
    // SVG y grows downward, so the route going north from 42.5 to 42.515 means a smaller y at the
    // end.
    EXPECT_GT(legs[0].front().y, legs[2].back().y);
    const Element* start = by_id(doc, "start");
    const Element* end = by_id(doc, "end");
    ASSERT_TRUE(start && end);
    expect_near(circle_centre(*start, doc), legs[0].front(), "start marker");
    expect_near(circle_centre(*end, doc), legs[2].back(), "end marker");

    // Whole-word matching keeps the battery chart's "stop-marker-chart" elements out of this
    // count.
    const auto stops = with_class(doc, "stop-marker", "map");
    ASSERT_EQ(stops.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Stop i sits at the last point of leg i and at the first point of leg i+1. For example,
        // the first stop is at (1.52, 42.505), where leg 0 ends and leg 1 begins.
        expect_near(circle_centre(*stops[i], doc), legs[i].back(), "stop marker");
        expect_near(legs[i].back(), legs[i + 1].front(), "legs meet at the stop");
    }
    // Stops are numbered from 1 in trip order.
    EXPECT_TRUE(has_text(doc, "1. Volt & Co <fast>", "map"));
    // Built from battery_before_kwh, battery_after_kwh and charge_time_min, each with one decimal
    // place, joined by a rightwards arrow.
    EXPECT_TRUE(has_text(doc, "6.0 kWh \u2192 9.0 kWh, 4.8 min", "map"));
    EXPECT_TRUE(has_text(doc, "2. Ionity", "map"));
    EXPECT_TRUE(has_text(doc, "7.0 kWh \u2192 9.5 kWh, 6.0 min", "map"));

    // Roads by class under the route, the scale bar, the north arrow, the attribution.
    for (const char* css : {"road-motorway", "road-primary", "road-secondary", "road-minor", "road-service"})
        EXPECT_EQ(with_class(doc, css, "map").size(), 1u) << css;
    EXPECT_TRUE(by_id(doc, "scale-bar") && by_id(doc, "north-arrow"));
    // The attribution goes with the road layer; the car test without a graph checks that it is
    // absent.
    EXPECT_TRUE(has_text(doc, "Map data (c) OpenStreetMap contributors, ODbL 1.0", "map"));

    // Elevation chart: one line over the positions that carry an elevation.
    ASSERT_TRUE(by_id(doc, "elevation-chart"));
    const auto elevation = with_class(doc, "elevation-line", "elevation-chart");
    ASSERT_EQ(elevation.size(), 1u);
    // Five points: each leg's first position has no elevation, leaving 2 + 2 + 1. Positions
    // without an elevation are left out, not drawn at zero.
    EXPECT_EQ(path_points(elevation[0]->attributes.at("d")).size(), 5u);

    // Battery chart: a line per leg, a step up at every stop, the reserve below the arrival charges.
    ASSERT_TRUE(by_id(doc, "battery-chart"));
    // One battery line per leg, so the line is broken at each stop.
    EXPECT_EQ(with_class(doc, "battery-line", "battery-chart").size(), 3u);
    const Element* reserve = by_id(doc, "reserve-line");
    ASSERT_TRUE(reserve);
    double rx, ry;
    // Only the y of the reserve line's start is used; the line is expected to begin "M x y".
    ASSERT_EQ(std::sscanf(reserve->attributes.at("d").c_str(), "M%lf %lf", &rx, &ry), 2);
    const auto steps = with_class(doc, "charge-step", "battery-chart");
    ASSERT_EQ(steps.size(), 2u);
    // Starting from 0, the first step must lie right of the chart's origin.
    double previous_x = 0.0;
    for (const Element* step : steps) {
        double x1, y1, x2, y2;
        // Each step is one straight segment "M x1 y1 L x2 y2"; equal x values make it vertical.
        ASSERT_EQ(std::sscanf(step->attributes.at("d").c_str(), "M%lf %lfL%lf %lf", &x1, &y1, &x2, &y2), 4);
        EXPECT_DOUBLE_EQ(x1, x2);
        EXPECT_GT(x1, previous_x);  // in the order of the trip
        EXPECT_LT(y2, y1);          // up
        // A larger y is lower on the chart, so the reserve of 2 kWh is drawn below the arrival
        // charges of 6 and 7 kWh.
        EXPECT_GT(ry, y1);          // the arrival charge (6 and 7 kWh) lies above the reserve (2 kWh)
        previous_x = x1;
    }
    // The stops are also marked on the battery chart, under a class of their own.
    EXPECT_EQ(with_class(doc, "stop-marker-chart", "battery-chart").size(), 2u);

    // The summary.
    EXPECT_NE(page.find("<th>Charging stops</th><td>2</td>"), std::string::npos);
    // 8.5 kWh and 10.8 min come straight from final_charge_kwh and total_charge_time_min.
    EXPECT_NE(page.find("<th>Arrival charge</th><td>8.5 kWh</td>"), std::string::npos);
    EXPECT_NE(page.find("<th>Charging time</th><td>10.8 min</td>"), std::string::npos);
    // In the raw page the station name must appear escaped; expat's decoded view would hide
    // whether it was.
    EXPECT_NE(page.find("<tr><td>1</td><td>Volt &amp; Co &lt;fast&gt;</td><td>6.0 kWh</td><td>9.0 kWh</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<tr><td>2</td><td>Ionity</td><td>7.0 kWh</td><td>9.5 kWh</td>"), std::string::npos);
    // The key to the leg colours: the shades of the map.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NE(page.find("<span class=\"swatch\" style=\"background:" + shades[i] + "\"></span>" +
                            std::to_string(i + 1) + "</td>"),
                  std::string::npos)
            << i;
}

// Without -g there is no road layer. The page goes next to the route file, with .html in place of
// .geojson.
TEST(RouteViewPage, CarRouteWithoutGraphGoesBesideTheRouteFile) {
    TempDir dir;
    write_file(dir.file("car.geojson"), kCarRoute);
    const RunResult r = run_view(dir, {dir.file("car.geojson").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // If the page was not written here, the empty read makes the well-formedness check below fail.
    const std::string page = read_file(dir.file("car.html"));
    const XmlDocument doc = parse_xml(page);
    ASSERT_EQ(doc.error, "");
    expect_self_contained(page, doc);
    ASSERT_TRUE(by_id(doc, "leg-1"));
    EXPECT_FALSE(by_id(doc, "leg-2"));
    // All four positions of the single route become points of one leg.
    EXPECT_EQ(path_points(by_id(doc, "leg-1")->attributes.at("d")).size(), 4u);
    // The elevation chart is drawn because three positions carry an elevation. There is no battery
    // chart because the document holds no battery data.
    EXPECT_TRUE(by_id(doc, "elevation-chart"));
    EXPECT_FALSE(by_id(doc, "battery-chart"));
    EXPECT_FALSE(by_id(doc, "roads"));
    EXPECT_TRUE(with_class(doc, "stop-marker").empty());
    EXPECT_EQ(page.find("OpenStreetMap"), std::string::npos);  // no roads, no map data
    // 200 s of estimated_time_s shows as "3 min".
    EXPECT_NE(page.find("<th>Driving time</th><td>3 min</td>"), std::string::npos);
    EXPECT_NE(page.find("<th>Distance</th><td>2.87 km</td>"), std::string::npos);
}

// ---- bad input ---------------------------------------------------------------------------------

struct BadInputCase {
    const char* name;
    // Left empty, so no route file is created and the binary must report the missing file.
    std::optional<std::string> route;  // none: the route file does not exist
    // None passes no -g. Fixture passes the shared graph. Missing passes a path inside the case's
    // directory that is never created.
    enum class Graph { None, Fixture, Missing } graph = Graph::None;
    // The "{route}" value makes the page path the route path itself.
    const char* page;                  // relative to the directory; "{route}" for the route file itself
    // The placeholders are swapped for the real paths before comparing, so the temporary
    // directories need not be known here.
    std::string expected_err;          // {route}, {graph}, {page} stand for the paths
};

// Each search resumes after the inserted text, so a replacement that contains from is not scanned
// again. For example, "a" replaced by "aa" in "a" gives "aa" rather than looping.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// An empty argument gives a collection with an empty features array.
std::string feature_collection(const std::string& features) {
    return R"({"type": "FeatureCollection", "features": [)" + features + "]}";
}

TEST(RouteViewPage, BadInputIsReportedAndWritesNoPage) {
    // Shared start of the parse-failure messages: the outer error, then numbered causes with the
    // specific reason last.
    const std::string not_ours = "Error: Failed to read the route file {route}\n\nCaused by:\n"
                                 "    0: It is not a route document of route-calculator\n    1: ";
    // In "a graph elsewhere", replacing "42.5" turns 42.5, 42.505 and 42.51 into 47.5, 47.505 and
    // 47.51. "[1.5," matches only the first position, since the others start "[1.51," and so on.
    // So position 0 is first outside the grid. The expected grid runs wider than the nodes
    // themselves, which reach only 42.515 and 1.545.
    const BadInputCase cases[] = {
        {"not JSON", "hello", BadInputCase::Graph::None, "page.html",
         not_ours + "the text is not JSON: [json.exception.parse_error.101] parse error at line 1, column 1: "
                    "syntax error while parsing value - invalid literal; last read: 'h'\n"},
        {"not a FeatureCollection", R"({"type": "Feature"})", BadInputCase::Graph::None, "page.html",
         not_ours + "the top level is not a GeoJSON FeatureCollection\n"},
        {"a foreign feature",
         feature_collection(R"({"type": "Feature", "geometry": {"type": "Polygon", "coordinates": []}, "properties": {}})"),
         BadInputCase::Graph::None, "page.html",
         not_ours + "feature 0 is neither a route, a route leg nor a charging stop\n"},
        {"a bad position",
         feature_collection(R"({"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[1.5]]},
                                 "properties": {"profile": "car-fast"}})"),
         BadInputCase::Graph::None, "page.html",
         not_ours + "position 0 of feature 0 is not [lon, lat] or [lon, lat, elevation]\n"},
        {"no features", feature_collection(""), BadInputCase::Graph::None, "page.html",
         "Error: Failed to read the route file {route}\n\nCaused by:\n"
         "    The route is empty: the document holds no position of a route\n"},
        {"a route without positions",
         feature_collection(R"({"type": "Feature", "geometry": {"type": "LineString", "coordinates": []},
                                 "properties": {"profile": "car-fast"}})"),
         BadInputCase::Graph::None, "page.html",
         "Error: Failed to read the route file {route}\n\nCaused by:\n"
         "    The route is empty: the document holds no position of a route\n"},
        {"no route file", std::nullopt, BadInputCase::Graph::None, "page.html",
         "Error: Failed to read the route file {route}\n\nCaused by:\n    No such file or directory (os error 2)\n"},
        {"no graph file", kCarRoute, BadInputCase::Graph::Missing, "page.html",
         "Error: Failed to open graph file: {graph}\n\nCaused by:\n    No such file or directory (os error 2)\n"},
        {"a graph elsewhere",
         replace_all(replace_all(kCarRoute, "42.5", "47.5"), "[1.5,", "[8.5,"),
         BadInputCase::Graph::Fixture, "page.html",
         "Error: The graph file {graph} does not cover the route\n\nCaused by:\n"
         "    position 0 of the route (lat 47.5, lon 8.5) lies outside its grid "
         "(lat 42.5000 to 42.5200, lon 1.5000 to 1.5500)\n"},
        {"a page in no directory", kCarRoute, BadInputCase::Graph::None, "missing/page.html",
         "Error: Failed to write the page {page}\n\nCaused by:\n    No such file or directory (os error 2)\n"},
        {"the page over the route", kCarRoute, BadInputCase::Graph::None, "{route}",
         "Error: The page {page} would replace the route file it is drawn from\n"},
    };
    // One graph file serves every case; only the route and page change per case.
    const auto graph = write_temp_graph(kGraph);
    for (const auto& c : cases) {
        // A fresh directory per case keeps the entry counts and leftover files of one case out of
        // the next.
        TempDir dir;
        const std::string route = dir.file("route.geojson").string();
        if (c.route) write_file(route, *c.route);
        const std::string graph_path =
            c.graph == BadInputCase::Graph::Missing ? dir.file("no.bin").string() : graph.path().string();
        // For the "{route}" case the page path is the route file itself.
        const std::string page = std::string(c.page) == "{route}" ? route : dir.file(c.page).string();
        std::vector<std::string> args{route, "-o", page};
        // -g is passed only for Fixture and Missing, so the other cases never touch the graph.
        if (c.graph != BadInputCase::Graph::None) args.insert(args.end(), {"-g", graph_path});
        // The count includes the route file when one was written. run_view removes its capture
        // files, so an equal count afterwards means no page or temporary file was left.
        const auto before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
        const RunResult r = run_view(dir, args);
        // Status 1 marks bad input, as distinct from the usage errors that exit with 2.
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        std::string expected = replace_all(c.expected_err, "{route}", route);
        // {graph} is replaced even in cases that pass no graph; their messages do not contain it.
        expected = replace_all(replace_all(expected, "{graph}", graph_path), "{page}", page);
        EXPECT_EQ(r.err, expected) << c.name;
        // No page, no temporary file left behind, the route file untouched.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), before) << c.name;
        if (c.route) {
            // The route file must be unchanged byte for byte, which matters most when the page
            // path equals it.
            EXPECT_EQ(read_file(route), *c.route) << c.name;
        }
    }
}

TEST(RouteViewPage, UsageErrorsExitWithTwo) {
    TempDir dir;
    // With no arguments at all, and with an unknown option, only the exit status is checked.
    EXPECT_EQ(run_view(dir, {}).status, 2);
    EXPECT_EQ(run_view(dir, {"a.geojson", "--colour"}).status, 2);
}

// ---- distances ---------------------------------------------------------------------------------

TEST(DistancesKm, LegsFollowOneAnotherAndStretchToTheirStatedDistance) {
    struct Case {
        // Empty means the leg states no distance, so it is measured from its positions.
        std::vector<std::optional<double>> stated_km;  // per leg of three positions 0.01 deg apart
        std::vector<double> leg_ends_km;
    };
    // 0.01 deg of longitude at 42.5 N: 0.819815 km (haversine on a sphere of 6371 km).
    const double step_km = 0.819815;
    // Traced: one measured leg ends at 2 steps. A second leg continues from there to 4 steps. A
    // stated 2.0 replaces the measured length, and the next leg adds 2 steps to it. Stated 2.0 and
    // 3.5 add up to 5.5.
    const Case cases[] = {
        {{std::nullopt}, {2 * step_km}},
        {{std::nullopt, std::nullopt}, {2 * step_km, 4 * step_km}},
        {{2.0, std::nullopt}, {2.0, 2.0 + 2 * step_km}},
        {{2.0, 3.5}, {2.0, 5.5}},
        {{0.0}, {2 * step_km}},  // a stated zero is no distance to stretch to
    };
    for (const auto& c : cases) {
        RouteDocument route;
        double lon = 1.5;
        for (const auto& stated : c.stated_km) {
            Leg leg;
            // Three positions 0.01° of longitude apart along 42.5 N, with no elevation.
            for (int i = 0; i < 3; ++i) leg.positions.push_back({lon + 0.01 * i, 42.5, std::nullopt});
            // The next leg starts at this leg's last longitude, so consecutive legs share an end
            // point and add no gap.
            lon += 0.02;
            leg.distance_km = stated;
            route.legs.push_back(leg);
        }
        // Per leg, the distance in km of each position from the start of the trip.
        const auto km = distances_km(route);
        ASSERT_EQ(km.size(), c.leg_ends_km.size());
        double leg_start = 0.0;
        for (std::size_t l = 0; l < km.size(); ++l) {
            // Each leg starts where the previous one ended: at 0 for the first, then at the
            // previous leg's last value.
            EXPECT_NEAR(km[l].front(), leg_start, 1e-9) << "leg " << l;
            EXPECT_NEAR(km[l].back(), c.leg_ends_km[l], 1e-5) << "leg " << l;
            // Even steps stay even when stretched.
            EXPECT_NEAR(km[l][1] - km[l][0], km[l][2] - km[l][1], 1e-6) << "leg " << l;
            leg_start = km[l].back();
        }
    }
}

// ---- the battery line --------------------------------------------------------------------------

TEST(BatteryLines, SamplesSitAtTheStepsOfPositionsTheWriterTookThemAt) {
    struct Case {
        std::size_t positions;
        std::vector<double> samples;
        // Points at the same position share an x, as the end point does in the three-position
        // case.
        std::vector<std::size_t> at;  // position index of every point, the end last
    };
    // Traced: three samples on three positions sit at 0, 1 and 2, and the end point shares
    // position 2. Ten samples on 13 positions take one step each, then jump to the end at 12. Ten
    // samples on 40 positions take steps of 4, then end at 39.
    const Case cases[] = {
        {3, {10, 8, 6}, {0, 1, 2, 2}},
        {13, {10, 9.5, 9, 8.5, 8, 7.5, 7, 6.5, 6, 5.5}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12}},
        {40, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 39}},
        {5, {}, {0, 4}},  // no samples: a straight line from the start to the end content
    };
    for (const auto& c : cases) {
        RouteDocument route;
        route.kind = RouteKind::Ev;
        Leg leg;
        for (std::size_t i = 0; i < c.positions; ++i) leg.positions.push_back({1.5 + 0.001 * i, 42.5, std::nullopt});
        leg.battery_start_kwh = 10.0;
        leg.battery_end_kwh = 0.5;
        leg.battery_samples_kwh = c.samples;
        route.legs.push_back(leg);
        const auto km = distances_km(route);
        const auto lines = battery_lines(route, km);
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_EQ(lines[0].size(), c.at.size()) << c.positions;
        // Each point's x is the cumulative distance of its position, read from km.
        for (std::size_t i = 0; i < c.at.size(); ++i) EXPECT_DOUBLE_EQ(lines[0][i].x, km[0][c.at[i]]) << i;
        // The last point carries battery_end_kwh, 0.5, not the last sample. So in the
        // three-position case the line drops straight down from 6 at its end.
        EXPECT_DOUBLE_EQ(lines[0].back().y, 0.5);
        EXPECT_DOUBLE_EQ(lines[0].front().y, 10.0);
    }
}

}  // namespace
}  // namespace route_view
