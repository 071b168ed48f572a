// The analyse command: the analysis pieces on hand-made graphs, the report and results file of a
// hand-made result, and the whole command against the harness's PostGIS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "analysis.hpp"
#include "pg_harness.hpp"
#include "quorvel_routing/platform/text.hpp"
#include "run_binary.hpp"

namespace qr = quorvel_routing;
namespace an = route_calculator::analysis;
using route_calculator::testing::read_file;
using route_calculator::testing::run_tool;
using route_calculator::testing::TempDir;
using route_calculator::testing::write_file;
using ::testing::ElementsAre;

namespace {

// ---------------------------------------------------------------------------------------------
// The computation

std::vector<qr::NodeRecord> node_list(std::initializer_list<std::int64_t> ids) {
    // Each node is the given id plus two zero coordinates, so the computation cases below differ
    // only in ids and edge ends.
    std::vector<qr::NodeRecord> nodes;
    for (auto id : ids) nodes.push_back({id, 0.0, 0.0});
    return nodes;
}

// Only the two ends of each row are set; every other EdgeData field keeps its default. A two-way
// road therefore has to be listed as two rows, one per direction.
std::vector<qr::EdgeData> edge_list(std::initializer_list<std::pair<std::int64_t, std::int64_t>> rows) {
    std::vector<qr::EdgeData> edges;
    for (auto [from, to] : rows) {
        qr::EdgeData e;
        e.from_node = from;
        e.to_node = to;
        edges.push_back(e);
    }
    return edges;
}

// Expected values for one hand-made graph. `distribution` maps a degree to the number of nodes
// with that degree: one row 1->2 gives {{1, 2}}, meaning two nodes of degree 1.
struct StatsCase {
    const char* name;
    std::vector<qr::NodeRecord> nodes;
    std::vector<qr::EdgeData> edges;
    // Isolated means degree 0, a dead end means degree 1, and highly connected means degree above
    // 4, as the report headings below spell out.
    std::uint64_t isolated, dead_ends, highly_connected;
    double avg_degree;
    std::map<std::uint64_t, std::uint64_t> distribution;
};

// Degree counts rows, not roads. The hub case has six rows touching node 1, so node 1 has degree 6
// and is highly connected, while nodes 2, 3 and 4 have degree 2 each. The average is 12 / 4 = 3.0.
TEST(GraphStatistics, DegreesCountEveryEdgeRowAtBothEnds) {
    // The average divides the degrees of all edge ends by the listed node count. In "unlisted edge
    // end" that is (1 + 1) / 1 = 2.0. In "no nodes" it stays 0.0 rather than dividing by zero,
    // while the dead ends are still counted.
    const StatsCase cases[] = {
        {"one one-way edge", node_list({1, 2}), edge_list({{1, 2}}), 0, 2, 0, 1.0, {{1, 2}}},
        {"two-way road as two rows", node_list({1, 2}), edge_list({{1, 2}, {2, 1}}), 0, 0, 0, 2.0, {{2, 2}}},
        {"listed node without edges", node_list({1, 2, 3}), edge_list({{1, 2}, {2, 1}}), 1, 0, 0, 4.0 / 3, {{0, 1}, {2, 2}}},
        {"self-loop adds two", node_list({1}), edge_list({{1, 1}}), 0, 0, 0, 2.0, {{2, 1}}},
        {"hub of three two-way roads", node_list({1, 2, 3, 4}), edge_list({{1, 2}, {2, 1}, {1, 3}, {3, 1}, {1, 4}, {4, 1}}),
         0, 0, 1, 3.0, {{2, 3}, {6, 1}}},
        // An edge end missing from the node list counts as a dead end but not as a node.
        {"unlisted edge end", node_list({1}), edge_list({{1, 9}}), 0, 2, 0, 2.0, {{1, 2}}},
        {"no nodes", {}, edge_list({{1, 2}}), 0, 2, 0, 0.0, {{1, 2}}},
    };
    // SCOPED_TRACE adds the case name to any failure raised inside this iteration, so a failing
    // row can be found in the table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const an::GraphStatistics s = an::calculate_graph_statistics(c.nodes, c.edges);
        // total_nodes is the length of the node list, so an edge end such as 9 that appears only
        // in an edge row never raises it.
        EXPECT_EQ(s.total_nodes, c.nodes.size());
        EXPECT_EQ(s.total_edges, c.edges.size());
        EXPECT_EQ(s.isolated_nodes, c.isolated);
        EXPECT_EQ(s.dead_ends, c.dead_ends);
        EXPECT_EQ(s.highly_connected_nodes, c.highly_connected);
        // EXPECT_DOUBLE_EQ allows a few units in the last place, so 4.0 / 3 matches however the
        // tested code orders its division.
        EXPECT_DOUBLE_EQ(s.avg_node_degree, c.avg_degree);
        EXPECT_EQ(s.degree_distribution, c.distribution);
    }
}

// Each row (a, b) adds b to a's list and a to b's list, and duplicates stay. The self-loop 2->2
// therefore puts 2 into node 2's list twice.
TEST(AnalysisGraph, BothDirectionsOfEveryRowDuplicatesKept) {
    const auto graph = an::build_analysis_graph(node_list({1, 2, 5}), edge_list({{1, 2}, {2, 1}, {2, 2}, {2, 7}}));
    EXPECT_THAT(graph.at(1), ElementsAre(2, 2));
    // Rows are applied in input order: 1 from (1,2), 1 from (2,1), 2 and 2 from the self-loop,
    // then 7.
    EXPECT_THAT(graph.at(2), ElementsAre(1, 1, 2, 2, 7));
    EXPECT_TRUE(graph.at(5).empty());
    EXPECT_THAT(graph.at(7), ElementsAre(2));  // an end missing from the node list still gets an entry
}

// Drops the id and size of each component so that the test can compare only the node lists, in
// their order.
std::vector<std::vector<std::int64_t>> node_ids(const std::vector<an::Component>& components) {
    std::vector<std::vector<std::int64_t>> out;
    for (const auto& c : components) out.push_back(c.node_ids);
    return out;
}

// Components ignore direction, so 3->4 is one component. Breadth-first search from 20 visits its
// neighbours 21, 21, 22 and 23, each only once, then reaches 99 through 21. Sorting by size puts
// the component discovered fourth (id 3) first, and the equal-size 1-2 and 3-4 keep their
// discovery order.
TEST(Components, BreadthFirstSortedBySizeEqualSizesInDiscoveryOrder) {
    // 1-2 and 3->4 have equal size; 10 is isolated; 20 reaches the unlisted 99 through 21.
    const auto nodes = node_list({1, 2, 3, 4, 10, 20, 21, 22, 23});
    const auto edges = edge_list({{1, 2}, {3, 4}, {20, 21}, {21, 20}, {20, 22}, {21, 99}, {22, 23}, {23, 20}});
    // Components start only from the listed nodes, in list order, which fixes the discovery ids 0
    // to 3. The unlisted 99 joins a component only because a listed node reaches it.
    const auto components = an::find_connected_components(an::build_analysis_graph(nodes, edges), nodes);
    ASSERT_EQ(components.size(), 4u);
    using V = std::vector<std::int64_t>;
    EXPECT_THAT(node_ids(components), ElementsAre(V{20, 21, 22, 23, 99}, V{1, 2}, V{3, 4}, V{10}));
    std::vector<std::uint64_t> ids, sizes;
    for (const auto& c : components) {
        ids.push_back(c.id);
        sizes.push_back(c.size);
    }
    // `id` records discovery order, which is not the position in the sorted list.
    EXPECT_THAT(ids, ElementsAre(3, 0, 1, 2));
    EXPECT_THAT(sizes, ElementsAre(5, 2, 2, 1));
}

// Neither end of 7->8 is listed, so the two nodes are left out of every component, even though the
// graph has entries for them.
TEST(Components, UnlistedEndsNeverStartAComponent) {
    const auto nodes = node_list({5});
    const auto components = an::find_connected_components(an::build_analysis_graph(nodes, edge_list({{7, 8}})), nodes);
    ASSERT_EQ(components.size(), 1u);
    EXPECT_THAT(components[0].node_ids, ElementsAre(5));
}

// The vector is already sorted by size. The component ids 7, 2, 0 and 1 differ from positions 0 to
// 3, so a test passes only if locate_points reports positions rather than the `id` field.
TEST(LocatePoints, PositionsInTheSortedListOfTheLargestComponent) {
    // Positions 0..3 with sizes 5, 3, 2, 1 (discovery ids deliberately different).
    std::vector<an::Component> components{{7, 5, {50, 51, 52, 53, 54}}, {2, 3, {30, 31, 32}}, {0, 2, {20, 21}}, {1, 1, {10}}};
    // Nodes found near each point, the expected component positions, which are nullopt when no
    // given node is in any component, and the expected same-component flag.
    struct Case {
        const char* name;
        std::vector<std::int64_t> start, end;
        std::optional<std::uint64_t> start_id, end_id;
        bool same;
    };
    // In the first case, start node 10 lies at position 3 and start node 52 at position 0, so
    // position 0 is chosen. End node 31 gives position 1, so the flag is false.
    const Case cases[] = {
        {"largest of the start's components wins", {10, 52}, {31}, 0, 1, false},
        {"one shared component is enough", {10, 30}, {20, 32}, 1, 1, true},
        {"nodes in no component are ignored", {999, 21}, {21}, 2, 2, true},
        {"nothing near the start", {}, {50}, std::nullopt, 0, false},
        {"only unknown nodes near the end", {50}, {998}, 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const an::CoordinateAnalysis a = an::locate_points(c.start, c.end, components);
        EXPECT_EQ(a.start_component_id, c.start_id);
        EXPECT_EQ(a.end_component_id, c.end_id);
        EXPECT_EQ(a.same_component, c.same);
        // The counts are the sizes of the input lists, including nodes that are in no component:
        // the end count is 1 for {998} although no component is found.
        EXPECT_EQ(a.start_node_count, c.start.size());
        EXPECT_EQ(a.end_node_count, c.end.size());
    }
}

// ---------------------------------------------------------------------------------------------
// The report and the results file

TEST(FormatNumber, CommaBeforeEveryGroupOfThree) {
    // These cases range from the shortest number to the largest std::uint64_t, which takes six
    // commas.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0"}, {7, "7"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"}, {100000, "100,000"},
        {1234567, "1,234,567"}, {18446744073709551615ull, "18,446,744,073,709,551,615"}};
    for (auto [n, text] : cases) EXPECT_EQ(an::format_number(n), text) << n;
}

// A result with one component, nothing wrong and no points: the shortest report.
an::AnalysisResult quiet_result() {
    // The aggregate initialisers follow field order, which is the member order of the results
    // file. The order here is total nodes, total edges, average degree, isolated nodes, dead ends,
    // highly connected nodes, then the degree distribution.
    an::AnalysisResult r;
    r.graph_stats = {1000000, 2000000, 4.0, 0, 0, 0, {{4, 1000000}}};
    // The component's id, its size and an empty node list. The report takes the node count from
    // `size`, not from the list, which is why an empty list can stand for a million nodes.
    r.components = {{0, 1000000, {}}};
    // The way stats are total ways, road segments, average nodes per way and unconnected ways. The
    // one-way stats are one-way edges, bidirectional edges and their total. With no
    // coordinate_analysis, the Coordinate Analysis section is left out.
    r.way_stats = {0, 0, 0.0, 0};
    r.oneway_stats = {0, 0, 0};
    return r;
}

// With a single component there is no top-five list. With all one-way counts zero, the One-way
// Roads heading stands alone. With no issues, the Recommendations heading ends the text with
// nothing under it. Zero ways still print a 0.0% share.
TEST(Report, ShortestFormWithoutIssues) {
    EXPECT_EQ(an::format_results(quiet_result()),
              "\n=== Graph Analysis Results ===\n\n"
              "Graph Statistics:\n"
              "  Total nodes: 1,000,000\n"
              "  Total edges: 2,000,000\n"
              "  Average node degree: 4.00\n"
              "  Isolated nodes (degree 0): 0 (0.0%)\n"
              "  Dead ends (degree 1): 0 (0.0%)\n"
              "  Highly connected nodes (degree > 4): 0 (0.0%)\n"
              "\nConnected Components:\n"
              "  Total components: 1\n"
              "  Largest component: 1,000,000 nodes (100.0%)\n"
              "  Isolated components (< 10 nodes): 0\n"
              "\nWay Connectivity:\n"
              "  Total ways/road segments: 0\n"
              "  Average nodes per way: 0.0\n"
              "  Ways with no connections: 0 (0.0%)\n"
              "\nOne-way Roads:\n"
              "\nIntersections:\n"
              "  Nodes shared by multiple ways: 0\n"
              "\nIssues Found:\n"
              "  No major issues detected\n"
              "\nRecommendations:\n");
}

// 12,345 of 1,000,000 nodes is 1.2345%, which prints as 1.2%. The 999,995-node component is
// 99.9995%, which rounds up to 100.0%, and the 5-node one is 0.0005%, which prints as 0.0%.
TEST(Report, RoundingGroupingAndPointsInNoComponent) {
    an::AnalysisResult r = quiet_result();
    r.graph_stats.isolated_nodes = 12345;  // 1.2345 %
    r.graph_stats.avg_node_degree = 2.125;  // an exact tie goes to the even digit
    // The second component has 5 nodes, fewer than 10, so it counts as one isolated component.
    // With two components the top-five list appears.
    r.components = {{1, 999995, {}}, {0, 5, {}}};
    // The average of 2.25 nodes per way prints as "2.2", the same tie-to-even as above. One
    // unconnected way out of 8 is 12.5%.
    r.way_stats = {8, 8, 2.25, 1};
    r.oneway_stats = {1, 7, 8};
    // The fields are start component, end component, same flag, start node count and end node
    // count. The end count prints ungrouped as "1234", unlike the grouped figures elsewhere. The
    // component lines number by position, so position 1 is the 5-node component, while the
    // top-five list numbers from 1.
    r.coordinate_analysis = an::CoordinateAnalysis{std::nullopt, 1, false, 0, 1234};
    const std::string text = an::format_results(r);
    EXPECT_NE(text.find("  Average node degree: 2.12\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Isolated nodes (degree 0): 12,345 (1.2%)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Total components: 2\n"
                        "  Largest component: 999,995 nodes (100.0%)\n"
                        "  Isolated components (< 10 nodes): 1\n"
                        "\n  Top 5 largest components:\n"
                        "    Component 1: 999,995 nodes (100.0%)\n"
                        "    Component 2: 5 nodes (0.0%)\n"
                        "\nWay Connectivity:\n"
                        "  Total ways/road segments: 8\n"
                        "  Average nodes per way: 2.2\n"
                        "  Ways with no connections: 1 (12.5%)\n"
                        "\nOne-way Roads:\n"
                        "  One-way edges: 1 (12.5%)\n"
                        "  Bidirectional edges: 7 (87.5%)\n"),
              std::string::npos)
        << text;
    // Each issue line has a matching recommendation. Components, isolated nodes, unconnected ways
    // and split points appear, but dead ends never add an issue.
    EXPECT_TRUE(text.ends_with("\nCoordinate Analysis:\n"
                               "  Start point nodes found: 0\n"
                               "  End point nodes found: 1234\n"
                               "  Start point component: Not found in any component\n"
                               "  End point component: Component 1 (5 nodes)\n"
                               "  Start and end points are in DIFFERENT components (route NOT possible)\n"
                               "\nIssues Found:\n"
                               "  Graph has 2 disconnected components\n"
                               "  12,345 isolated nodes (degree 0)\n"
                               "  1 ways are not connected to other ways (12.5%)\n"
                               "  Start and end points are in different components - route calculation will fail\n"
                               "\nRecommendations:\n"
                               "  - Check for missing road segments that should connect components\n"
                               "  - Verify OSM data completeness in the area\n"
                               "  - Review ways with no connections - they may be isolated or need additional segments\n"
                               "  - Start and end points are disconnected - try different coordinates or check data "
                               "coverage\n"))
        << text;
}

// Seven components over 28 nodes. Only the first five are listed, at 7/28 = 25.0%, 6/28 = 21.4%,
// 5/28 = 17.9%, 4/28 = 14.3% and 3/28 = 10.7%. All seven are under 10 nodes, so all count as
// isolated.
TEST(Report, TopFiveOnly) {
    an::AnalysisResult r = quiet_result();
    r.graph_stats.total_nodes = 28;
    r.components = {{0, 7, {}}, {1, 6, {}}, {2, 5, {}}, {3, 4, {}}, {4, 3, {}}, {5, 2, {}}, {6, 1, {}}};
    const std::string text = an::format_results(r);
    EXPECT_NE(text.find("  Isolated components (< 10 nodes): 7\n"
                        "\n  Top 5 largest components:\n"
                        "    Component 1: 7 nodes (25.0%)\n"
                        "    Component 2: 6 nodes (21.4%)\n"
                        "    Component 3: 5 nodes (17.9%)\n"
                        "    Component 4: 4 nodes (14.3%)\n"
                        "    Component 5: 3 nodes (10.7%)\n"
                        "\nWay Connectivity:\n"),
              std::string::npos)
        << text;
}

TEST(ResultsFile, MembersInFieldOrderWholeNumbersKeepAZeroDecimal) {
    an::AnalysisResult r;
    r.graph_stats = {2, 2, 2.0, 0, 0, 0, {{2, 2}}};
    // A component's size is written as given, not recounted: the second component claims 0 nodes
    // and writes its empty node list as "[]". Negative node ids are kept as they are.
    r.components = {{0, 2, {-5, 7}}, {1, 0, {}}};
    r.way_stats = {1, 1, 0.1, 0};
    r.oneway_stats = {0, 2, 2};
    r.intersection_count = 3;
    // An empty end_component_id is written as null, while a zero start_component_id stays 0.
    r.coordinate_analysis = an::CoordinateAnalysis{0, std::nullopt, false, 2, 0};
    auto text = an::results_json_text(r);
    ASSERT_TRUE(text.has_value());
    // The file is indented by two spaces, writes 2.0 with its decimal and 0.1 in its shortest
    // form, orders degree keys as strings, and has no final newline.
    EXPECT_EQ(*text,
              "{\n"
              "  \"graph_stats\": {\n"
              "    \"total_nodes\": 2,\n"
              "    \"total_edges\": 2,\n"
              "    \"avg_node_degree\": 2.0,\n"
              "    \"isolated_nodes\": 0,\n"
              "    \"dead_ends\": 0,\n"
              "    \"highly_connected_nodes\": 0,\n"
              "    \"degree_distribution\": {\n"
              "      \"2\": 2\n"
              "    }\n"
              "  },\n"
              "  \"components\": [\n"
              "    {\n"
              "      \"id\": 0,\n"
              "      \"size\": 2,\n"
              "      \"node_ids\": [\n"
              "        -5,\n"
              "        7\n"
              "      ]\n"
              "    },\n"
              "    {\n"
              "      \"id\": 1,\n"
              "      \"size\": 0,\n"
              "      \"node_ids\": []\n"
              "    }\n"
              "  ],\n"
              "  \"way_stats\": {\n"
              "    \"total_ways\": 1,\n"
              "    \"total_road_segments\": 1,\n"
              "    \"avg_nodes_per_way\": 0.1,\n"
              "    \"ways_with_no_connections\": 0\n"
              "  },\n"
              "  \"oneway_stats\": {\n"
              "    \"oneway_edges\": 0,\n"
              "    \"bidirectional_edges\": 2,\n"
              "    \"total_edges\": 2\n"
              "  },\n"
              "  \"intersection_count\": 3,\n"
              "  \"coordinate_analysis\": {\n"
              "    \"start_component_id\": 0,\n"
              "    \"end_component_id\": null,\n"
              "    \"same_component\": false,\n"
              "    \"start_node_count\": 2,\n"
              "    \"end_node_count\": 0\n"
              "  }\n"
              "}");
}

// ---------------------------------------------------------------------------------------------
// The whole command against PostGIS

// Along latitude 42.5, 0.001 degrees (82 m) apart:
//   101 = 102             a two-way road (way 503)
//   103 -> 104            a one-way pair (way 504), as large as the road above
//   205 <- 204 = 201 = 202 -> 298     with 201 = 203 = 206 going north and a self-loop at 206;
//   201 has degree 6, 298 is an edge end missing from the nodes table (ways 500, 501, 502).
class AnalyseCommand : public qr_test::DatabaseTest {
protected:
    // The working directory of every run. The config files and the relative --output paths land
    // inside it.
    TempDir dir;

    // The fixture and config are set up again before each test. A skipped harness or a failed
    // fixture load stops here, so no test runs against a half-filled database.
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        load_fixture();
        if (HasFatalFailure()) return;
        // The harness's connection details go into the target named "local", which run() selects
        // with -t.
        auto c = connection();
        write_file(dir.path() / "config" / "database.yaml",
                   fmt::format("local:\n  host: '{}'\n  port: {}\n  user: '{}'\n  password: '{}'\n  database: '{}'\n",
                               c.host, c.port, c.user, c.password, c.database));
        write_file(dir.path() / "config" / "vehicles" / "tandrel.yaml", "{}\n");
        // The default route starts exactly on node 201 and ends exactly on node 205.
        route_between({42.5, 1.51}, {42.4995, 1.508});
    }

    // Truncating all four tables before inserting makes every call restore the same contents. The
    // failure cases rely on this after they empty or rename a table. Points are made as (lon, lat)
    // in SRID 4326, and so are the way geometries.
    static void load_fixture() {
        ASSERT_TRUE(sql().exec_script(
            "TRUNCATE nodes, routing_edges, road_segments, way_nodes;"
            "INSERT INTO nodes SELECT id, lat, lon, ST_SetSRID(ST_MakePoint(lon, lat), 4326) FROM (VALUES "
            "(101, 42.5, 1.5), (102, 42.5, 1.501), (103, 42.5, 1.503), (104, 42.5, 1.504),"
            "(201, 42.5, 1.51), (202, 42.5, 1.511), (203, 42.501, 1.51), (204, 42.5, 1.509),"
            "(205, 42.4995, 1.508), (206, 42.502, 1.51)) AS v(id, lat, lon);"
            "INSERT INTO routing_edges (from_node, to_node, distance_m) VALUES"
            " (101, 102, 82), (102, 101, 82), (103, 104, 82),"
            " (201, 202, 82), (202, 201, 82), (201, 203, 111), (203, 201, 111), (201, 204, 82),"
            " (204, 201, 82), (204, 205, 96), (203, 206, 111), (206, 203, 111), (206, 206, 50),"
            " (202, 298, 40);"
            "INSERT INTO road_segments (id, highway_type, geometry) VALUES"
            " (500, 'residential', 'SRID=4326;LINESTRING(1.511 42.5, 1.51 42.5, 1.51 42.501)'),"
            " (501, 'residential', 'SRID=4326;LINESTRING(1.51 42.5, 1.509 42.5, 1.508 42.4995)'),"
            " (502, 'service', 'SRID=4326;LINESTRING(1.51 42.501, 1.51 42.502)'),"
            " (503, 'track', 'SRID=4326;LINESTRING(1.5 42.5, 1.501 42.5)'),"
            " (504, 'track', 'SRID=4326;LINESTRING(1.503 42.5, 1.504 42.5)');"
            "INSERT INTO way_nodes (way_id, sequence_id, node_id) VALUES"
            " (500, 0, 202), (500, 1, 201), (500, 2, 203), (501, 0, 201), (501, 1, 204),"
            " (501, 2, 205), (502, 0, 203), (502, 1, 206), (503, 0, 101), (503, 1, 102),"
            " (504, 0, 103), (504, 1, 104)")
                        .has_value());
    }

    // Rewrites navigation.yaml in full, so the last call sets the route. The doubled braces are
    // fmt's escape for literal braces.
    void route_between(qr::LatLon start, qr::LatLon end) {
        write_file(dir.path() / "config" / "navigation.yaml",
                   fmt::format("route:\n  start: {{latitude: {}, longitude: {}}}\n  end: {{latitude: {}, longitude: {}}}\n",
                               qr::text::f64(start.lat), qr::text::f64(start.lon), qr::text::f64(end.lat),
                               qr::text::f64(end.lon)));
    }

    // Each run is the analyse command on the "local" target with the config dir relative to `dir`,
    // followed by the test's own arguments and environment.
    route_calculator::testing::RunResult run(std::vector<std::string> extra,
                                             const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> args{"analyse", "--config-dir", "config", "-t", "local"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tool(args, env, dir.path());
    }
};

// Degrees from the rows: 201 has 6, 203 and 206 have 4 (the self-loop counts twice), 202 and 204
// have 3, 101 and 102 have 2, and 103, 104, 205 and 298 have 1. Their sum is 28, which over the 10
// listed nodes gives 2.80. The unlisted 298 is one of the 4 dead ends and one of the 7 nodes in
// the largest component, and that is why the percentages add up to more than 100.
TEST_F(AnalyseCommand, WholeDatabase) {
    auto r = run({"--output", "whole.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Ways: 3 + 3 + 2 + 2 + 2 = 12 nodes over 5 ways gives 2.4, and 503 and 504 share no node with
    // another way. The 3 one-way rows are 103->104, 204->205 and 202->298, and the self-loop
    // counts with the two-way rows. Nodes 201 and 203 are shared by two ways each.
    EXPECT_EQ(r.out,
              "\n=== Graph Analysis Results ===\n\n"
              "Graph Statistics:\n"
              "  Total nodes: 10\n"
              "  Total edges: 14\n"
              "  Average node degree: 2.80\n"
              "  Isolated nodes (degree 0): 0 (0.0%)\n"
              "  Dead ends (degree 1): 4 (40.0%)\n"
              "  Highly connected nodes (degree > 4): 1 (10.0%)\n"
              "\nConnected Components:\n"
              "  Total components: 3\n"
              "  Largest component: 7 nodes (70.0%)\n"
              "  Isolated components (< 10 nodes): 3\n"
              "\n  Top 5 largest components:\n"
              "    Component 1: 7 nodes (70.0%)\n"
              "    Component 2: 2 nodes (20.0%)\n"
              "    Component 3: 2 nodes (20.0%)\n"
              "\nWay Connectivity:\n"
              "  Total ways/road segments: 5\n"
              "  Average nodes per way: 2.4\n"
              "  Ways with no connections: 2 (40.0%)\n"
              "\nOne-way Roads:\n"
              "  One-way edges: 3 (21.4%)\n"
              "  Bidirectional edges: 11 (78.6%)\n"
              "\nIntersections:\n"
              "  Nodes shared by multiple ways: 2\n"
              "\nIssues Found:\n"
              "  Graph has 3 disconnected components\n"
              "  2 ways are not connected to other ways (40.0%)\n"
              "\nRecommendations:\n"
              "  - Check for missing road segments that should connect components\n"
              "  - Verify OSM data completeness in the area\n"
              "  - Review ways with no connections - they may be isolated or need additional segments\n");
    // Without --bbox-margin no points are located, so coordinate_analysis is null. The largest
    // component lists its nodes in breadth-first order from 201: 201, 202, 203, 204, then 298, 206
    // and 205.
    EXPECT_EQ(read_file(dir.path() / "whole.json"),
              "{\n"
              "  \"graph_stats\": {\n"
              "    \"total_nodes\": 10,\n"
              "    \"total_edges\": 14,\n"
              "    \"avg_node_degree\": 2.8,\n"
              "    \"isolated_nodes\": 0,\n"
              "    \"dead_ends\": 4,\n"
              "    \"highly_connected_nodes\": 1,\n"
              "    \"degree_distribution\": {\n"
              "      \"1\": 4,\n"
              "      \"2\": 2,\n"
              "      \"3\": 2,\n"
              "      \"4\": 2,\n"
              "      \"6\": 1\n"
              "    }\n"
              "  },\n"
              "  \"components\": [\n"
              "    {\n"
              "      \"id\": 2,\n"
              "      \"size\": 7,\n"
              "      \"node_ids\": [\n"
              "        201,\n"
              "        202,\n"
              "        203,\n"
              "        204,\n"
              "        298,\n"
              "        206,\n"
              "        205\n"
              "      ]\n"
              "    },\n"
              "    {\n"
              "      \"id\": 0,\n"
              "      \"size\": 2,\n"
              "      \"node_ids\": [\n"
              "        101,\n"
              "        102\n"
              "      ]\n"
              "    },\n"
              "    {\n"
              "      \"id\": 1,\n"
              "      \"size\": 2,\n"
              "      \"node_ids\": [\n"
              "        103,\n"
              "        104\n"
              "      ]\n"
              "    }\n"
              "  ],\n"
              "  \"way_stats\": {\n"
              "    \"total_ways\": 5,\n"
              "    \"total_road_segments\": 5,\n"
              "    \"avg_nodes_per_way\": 2.4,\n"
              "    \"ways_with_no_connections\": 2\n"
              "  },\n"
              "  \"oneway_stats\": {\n"
              "    \"oneway_edges\": 3,\n"
              "    \"bidirectional_edges\": 11,\n"
              "    \"total_edges\": 14\n"
              "  },\n"
              "  \"intersection_count\": 2,\n"
              "  \"coordinate_analysis\": null\n"
              "}");
}

// The start point is node 102 and the end point is node 202. The 7 nodes in the box are 102, 103,
// 104, 201, 202, 204 and 205, and 205 lies on the box's lower edge. Only rows with both ends
// loaded remain: 103->104, 201<->202, 201<->204 and 204->205, which makes 6. The row 202->298 is
// dropped.
TEST_F(AnalyseCommand, BoxAroundPointsInDifferentComponents) {
    // The box 1.5005..1.5115 x 42.4995..42.5005 cuts 101 = 102 (102 is left isolated) and keeps
    // 203 and 206 out.
    route_between({42.5, 1.501}, {42.5, 1.511});
    auto r = run({"--bbox-margin", "0.0005", "-o", "box.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The degrees 0, 1, 1, 4, 2, 3 and 1 sum to 12, and 12 / 7 prints as 1.71. Way 502 lies
    // outside the box, so 4 ways remain, 203 stops counting as an intersection, and (3 + 3 + 2 +
    // 2) / 4 = 2.5.
    EXPECT_EQ(r.out,
              "\n=== Graph Analysis Results ===\n\n"
              "Graph Statistics:\n"
              "  Total nodes: 7\n"
              "  Total edges: 6\n"
              "  Average node degree: 1.71\n"
              "  Isolated nodes (degree 0): 1 (14.3%)\n"
              "  Dead ends (degree 1): 3 (42.9%)\n"
              "  Highly connected nodes (degree > 4): 0 (0.0%)\n"
              "\nConnected Components:\n"
              "  Total components: 3\n"
              "  Largest component: 4 nodes (57.1%)\n"
              "  Isolated components (< 10 nodes): 3\n"
              "\n  Top 5 largest components:\n"
              "    Component 1: 4 nodes (57.1%)\n"
              "    Component 2: 2 nodes (28.6%)\n"
              "    Component 3: 1 nodes (14.3%)\n"
              "\nWay Connectivity:\n"
              "  Total ways/road segments: 4\n"
              "  Average nodes per way: 2.5\n"
              "  Ways with no connections: 2 (50.0%)\n"
              "\nOne-way Roads:\n"
              "  One-way edges: 2 (33.3%)\n"
              "  Bidirectional edges: 4 (66.7%)\n"
              "\nIntersections:\n"
              "  Nodes shared by multiple ways: 1\n"
              "\nCoordinate Analysis:\n"
              "  Start point nodes found: 1\n"
              "  End point nodes found: 1\n"
              "  Start point component: Component 2 (1 nodes)\n"
              "  End point component: Component 0 (4 nodes)\n"
              "  Start and end points are in DIFFERENT components (route NOT possible)\n"
              "\nIssues Found:\n"
              "  Graph has 3 disconnected components\n"
              "  1 isolated nodes (degree 0)\n"
              "  2 ways are not connected to other ways (50.0%)\n"
              "  Start and end points are in different components - route calculation will fail\n"
              "\nRecommendations:\n"
              "  - Check for missing road segments that should connect components\n"
              "  - Verify OSM data completeness in the area\n"
              "  - Review ways with no connections - they may be isolated or need additional segments\n"
              "  - Start and end points are disconnected - try different coordinates or check data coverage\n");
    // 102 is discovered first (id 0) but is smallest, so it sorts last. The component ids in
    // coordinate_analysis are positions: 2 for 102 and 0 for 202.
    EXPECT_EQ(read_file(dir.path() / "box.json"),
              "{\n"
              "  \"graph_stats\": {\n"
              "    \"total_nodes\": 7,\n"
              "    \"total_edges\": 6,\n"
              "    \"avg_node_degree\": 1.7142857142857142,\n"
              "    \"isolated_nodes\": 1,\n"
              "    \"dead_ends\": 3,\n"
              "    \"highly_connected_nodes\": 0,\n"
              "    \"degree_distribution\": {\n"
              "      \"0\": 1,\n"
              "      \"1\": 3,\n"
              "      \"2\": 1,\n"
              "      \"3\": 1,\n"
              "      \"4\": 1\n"
              "    }\n"
              "  },\n"
              "  \"components\": [\n"
              "    {\n"
              "      \"id\": 2,\n"
              "      \"size\": 4,\n"
              "      \"node_ids\": [\n"
              "        201,\n"
              "        202,\n"
              "        204,\n"
              "        205\n"
              "      ]\n"
              "    },\n"
              "    {\n"
              "      \"id\": 1,\n"
              "      \"size\": 2,\n"
              "      \"node_ids\": [\n"
              "        103,\n"
              "        104\n"
              "      ]\n"
              "    },\n"
              "    {\n"
              "      \"id\": 0,\n"
              "      \"size\": 1,\n"
              "      \"node_ids\": [\n"
              "        102\n"
              "      ]\n"
              "    }\n"
              "  ],\n"
              "  \"way_stats\": {\n"
              "    \"total_ways\": 4,\n"
              "    \"total_road_segments\": 4,\n"
              "    \"avg_nodes_per_way\": 2.5,\n"
              "    \"ways_with_no_connections\": 2\n"
              "  },\n"
              "  \"oneway_stats\": {\n"
              "    \"oneway_edges\": 2,\n"
              "    \"bidirectional_edges\": 4,\n"
              "    \"total_edges\": 6\n"
              "  },\n"
              "  \"intersection_count\": 1,\n"
              "  \"coordinate_analysis\": {\n"
              "    \"start_component_id\": 2,\n"
              "    \"end_component_id\": 0,\n"
              "    \"same_component\": false,\n"
              "    \"start_node_count\": 1,\n"
              "    \"end_node_count\": 1\n"
              "  }\n"
              "}");
}

// With the multiline option, ^ matches at the start of every line, so each log line loses its UTC
// timestamp and level prefix. Report lines that have no such prefix are left as they are.
std::string without_timestamps(const std::string& out) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )", std::regex::multiline);
    return std::regex_replace(out, stamp, "");
}

// With margin 0 the box runs exactly from 205 to 201, and nodes on its border count: 201, 204 and
// 205. Their 3 rows give degrees 2, 3 and 1, an average of 2.00, and 204->205 as the one one-way
// row. The single 3-node component is under 10 nodes, yet it raises no issue.
TEST_F(AnalyseCommand, ZeroMarginBoxWithPointsInOneComponentAndTheLog) {
    // The default route: 201 to 205, the box exactly between them.
    auto r = run({"--bbox-margin", "0", "--output", "same.json"}, {{"ROUTE_CALCULATOR_LOG", "info"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The log goes to standard output together with the report, and the bounding box is logged
    // longitude first. The "saved" line comes only after the report.
    EXPECT_EQ(without_timestamps(r.out),
              "route_calculator: Loading configuration from config\n"
              "route_calculator: Connecting to local database...\n"
              "route_calculator::analysis: Starting graph analysis...\n"
              "route_calculator::analysis: Loading nodes and edges from database...\n"
              "quorvel_routing::database: Loading nodes from database...\n"
              "quorvel_routing::database: Using bounding box: (1.508, 42.4995) to (1.51, 42.5)\n"
              "quorvel_routing::database: Loaded 3 nodes\n"
              "quorvel_routing::database: Loading edges from routing_edges table...\n"
              "quorvel_routing::database: Loaded 3 edges\n"
              "route_calculator::analysis: Loaded 3 nodes and 3 edges\n"
              "route_calculator::analysis: Building analysis graph...\n"
              "route_calculator::analysis: Calculating graph statistics...\n"
              "route_calculator::analysis: Finding connected components...\n"
              "route_calculator::analysis: Loading way statistics...\n"
              "route_calculator::analysis: Loading one-way road statistics...\n"
              "route_calculator::analysis: Loading intersection nodes...\n"
              "route_calculator::analysis: Analyzing coordinates...\n"
              "\n=== Graph Analysis Results ===\n\n"
              "Graph Statistics:\n"
              "  Total nodes: 3\n"
              "  Total edges: 3\n"
              "  Average node degree: 2.00\n"
              "  Isolated nodes (degree 0): 0 (0.0%)\n"
              "  Dead ends (degree 1): 1 (33.3%)\n"
              "  Highly connected nodes (degree > 4): 0 (0.0%)\n"
              "\nConnected Components:\n"
              "  Total components: 1\n"
              "  Largest component: 3 nodes (100.0%)\n"
              "  Isolated components (< 10 nodes): 1\n"
              "\nWay Connectivity:\n"
              "  Total ways/road segments: 2\n"
              "  Average nodes per way: 3.0\n"
              "  Ways with no connections: 0 (0.0%)\n"
              "\nOne-way Roads:\n"
              "  One-way edges: 1 (33.3%)\n"
              "  Bidirectional edges: 2 (66.7%)\n"
              "\nIntersections:\n"
              "  Nodes shared by multiple ways: 1\n"
              "\nCoordinate Analysis:\n"
              "  Start point nodes found: 1\n"
              "  End point nodes found: 1\n"
              "  Start point component: Component 0 (3 nodes)\n"
              "  End point component: Component 0 (3 nodes)\n"
              "  Start and end points are in the same component (route should be possible)\n"
              "\nIssues Found:\n"
              "  No major issues detected\n"
              "\nRecommendations:\n"
              "route_calculator: Detailed results saved to same.json\n");
    // Both points fall in position 0, so the flag is true.
    EXPECT_TRUE(read_file(dir.path() / "same.json")
                    .ends_with("  \"coordinate_analysis\": {\n"
                               "    \"start_component_id\": 0,\n"
                               "    \"end_component_id\": 0,\n"
                               "    \"same_component\": true,\n"
                               "    \"start_node_count\": 1,\n"
                               "    \"end_node_count\": 1\n"
                               "  }\n"
                               "}"));
}

TEST_F(AnalyseCommand, WithoutMarginNeitherBoxNorPoints) {
    // The configuration holds a start and an end, yet nothing is located without --bbox-margin.
    auto r = run({}, {{"ROUTE_CALCULATOR_LOG", "info"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = without_timestamps(r.out);
    EXPECT_TRUE(out.starts_with("route_calculator: Loading configuration from config\n"
                                "route_calculator: Connecting to local database...\n"
                                "route_calculator::analysis: Starting graph analysis...\n"
                                "route_calculator::analysis: Loading nodes and edges from database...\n"
                                "quorvel_routing::database: Loading nodes from database...\n"
                                "quorvel_routing::database: Loading all nodes (no bounding box)\n"))
        << out;
    EXPECT_NE(out.find("route_calculator::analysis: Loading intersection nodes...\n"
                       "\n=== Graph Analysis Results ===\n"),
              std::string::npos)
        << out;
    // With no --output, nothing is saved and no "saved" line is printed.
    EXPECT_EQ(out.find("Analyzing coordinates"), std::string::npos);
    EXPECT_EQ(out.find("Coordinate Analysis"), std::string::npos);
    EXPECT_EQ(out.find("Detailed results saved"), std::string::npos);
}

// One case that should fail. The SQL that undoes it runs before the fixture is loaded again.
struct FailureCase {
    const char* name;
    const char* before;  // SQL run before the command
    const char* after;   // SQL that undoes it
    std::vector<std::string> args;
    const char* err;
};

// A margin of 0.0001 around node 101 loads only 101, since its road leads to 102 outside the box.
// A NaN margin makes every corner of the box NaN. In every case standard output stays empty and
// the error goes to standard error alone.
TEST_F(AnalyseCommand, FailuresEndWithTheErrorReportAlone) {
    const FailureCase cases[] = {
        {"empty database", "TRUNCATE nodes, routing_edges, road_segments, way_nodes", "SELECT 1", {},
         "Error: No nodes found in the specified area. Try increasing --bbox-margin or check if data is imported.\n"},
        // Around 101 only: its one road leaves the box.
        {"a box with nodes but no edges", "SELECT 1", "SELECT 1", {"--bbox-margin", "0.0001"},
         "Error: No edges found in the specified area. Try increasing --bbox-margin or check if routing_edges table is "
         "populated (use gravix-import).\n"},
        {"a box of NaN", "SELECT 1", "SELECT 1", {"--bbox-margin", "NaN"},
         "Error: Invalid bounding box (NaN, NaN) to (NaN, NaN): the start and end coordinates and --bbox-margin must "
         "be finite numbers\n"},
        {"a failing statistics query", "ALTER TABLE way_nodes RENAME TO way_nodes_away",
         "ALTER TABLE way_nodes_away RENAME TO way_nodes", {},
         "Error: Failed to query way statistics\n\nCaused by:\n    ERROR: relation \"way_nodes\" does not exist\n"},
    };
    // Both points are on node 101, so the box cases surround only that node.
    route_between({42.5, 1.5}, {42.5, 1.5});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sql().exec_script(c.before).has_value());
        auto r = run(c.args);
        // The undo step must run before load_fixture, because the fixture inserts into way_nodes,
        // which must carry that name again.
        ASSERT_TRUE(sql().exec_script(c.after).has_value());
        // Reloading is needed because the empty-database case has truncated every table. Without
        // it, the later cases would see an empty database.
        load_fixture();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(AnalyseCommand, AnUnwritableResultsFileFailsAfterTheReport) {
    // A run without --output gives the exact report that the failing runs must still print before
    // they stop.
    const auto report = run({}).out;
    ASSERT_NE(report.find("=== Graph Analysis Results ==="), std::string::npos);
    const struct {
        const char* name;
        std::string path;
        const char* os_error;
    } cases[] = {
        {"missing directory", "missing/results.json", "No such file or directory (os error 2)"},
        {"onto a directory", "config", "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run({"--output", c.path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, report);
        // The path in the message is the one given on the command line. The OS error is added as
        // the cause, with its number.
        EXPECT_EQ(r.err, fmt::format("Error: Failed to create output file: {}\n\nCaused by:\n    {}\n", c.path, c.os_error));
    }
}

}  // namespace
