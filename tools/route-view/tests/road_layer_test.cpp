// The road background: classes to styles, roads joined through plain nodes, each road drawn once
// whichever ways it runs, minor roads left out when the map is too coarse for them.
#include "graph_fixtures.hpp"
#include "road_layer.hpp"

#include <gtest/gtest.h>

namespace route_view {
namespace {

TEST(RoadStyle, GroupsTheClassesAsTheMapDrawsThem) {
    const std::pair<std::optional<std::string_view>, RoadStyle> cases[] = {
        {"motorway", RoadStyle::Motorway},     {"motorway_link", RoadStyle::Motorway},
        {"trunk", RoadStyle::Trunk},           {"trunk_link", RoadStyle::Trunk},
        {"primary", RoadStyle::Primary},       {"primary_link", RoadStyle::Primary},
        {"secondary", RoadStyle::Secondary},   {"secondary_link", RoadStyle::Secondary},
        {"tertiary", RoadStyle::Tertiary},     {"tertiary_link", RoadStyle::Tertiary},
        {"unclassified", RoadStyle::Minor},    {"residential", RoadStyle::Minor},
        {"living_street", RoadStyle::Minor},   {"service", RoadStyle::Service},
        {std::nullopt, RoadStyle::Service},
    };
    for (const auto& [road_class, style] : cases)
        EXPECT_EQ(road_style(road_class), style) << road_class.value_or("(none)");
    EXPECT_EQ(road_style_name(RoadStyle::Motorway), "road-motorway");
    EXPECT_EQ(road_style_name(RoadStyle::Minor), "road-minor");
}

// A primary road through nodes 0-1-2-3 (both ways), a residential branch 1-4 (one way) and a
// service road 3-5, around 42.5 N 1.5 E.
constexpr const char* kGraph = R"(
    version 7
    cell 0.01
    node 42.500 1.500
    node 42.500 1.510
    node 42.505 1.520
    node 42.505 1.530
    node 42.510 1.510
    node 42.502 1.535
    both 0 1 820 class=primary
    both 1 2 950 class=primary
    both 2 3 820 class=primary
    edge 1 4 1100 class=residential
    both 3 5 500 class=service
)";

std::size_t vertex_count(const std::vector<std::vector<PixelPoint>>& lines) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.size();
    return n;
}

TEST(CollectRoads, JoinsRoadsThroughPlainNodesAndDrawsEachOnce) {
    const auto file = quorvel_routing::testing::write_temp_graph(kGraph);
    auto graph = quorvel_routing::MappedGraph::open(file.path());
    ASSERT_TRUE(graph) << graph.error().message;
    const Viewport view = fit_box({1.495, 42.495, 1.54, 42.515}, 1000, 600, 20);  // about 4 m per pixel
    auto roads = collect_roads(*graph, view);
    ASSERT_TRUE(roads) << roads.error().message;
    EXPECT_FALSE(roads->minor_roads_left_out);
    EXPECT_EQ(roads->edge_count, 5u);  // 3 primary, 1 residential, 1 service
    const auto& primary = roads->lines[static_cast<std::size_t>(RoadStyle::Primary)];
    // Node 1 joins three segments of which two are primary: the primary road still runs through.
    ASSERT_EQ(primary.size(), 1u);
    EXPECT_EQ(primary[0].size(), 4u);
    EXPECT_EQ(vertex_count(roads->lines[static_cast<std::size_t>(RoadStyle::Minor)]), 2u);
    EXPECT_EQ(vertex_count(roads->lines[static_cast<std::size_t>(RoadStyle::Service)]), 2u);
    EXPECT_TRUE(roads->lines[static_cast<std::size_t>(RoadStyle::Motorway)].empty());
}

TEST(CollectRoads, LeavesMinorRoadsOutOnACoarseMap) {
    const auto file = quorvel_routing::testing::write_temp_graph(kGraph);
    auto graph = quorvel_routing::MappedGraph::open(file.path());
    ASSERT_TRUE(graph);
    const Viewport view = fit_box({0.5, 41.5, 2.5, 43.5}, 1000, 1000, 0);  // about 160 m per pixel
    auto roads = collect_roads(*graph, view);
    ASSERT_TRUE(roads) << roads.error().message;
    EXPECT_TRUE(roads->minor_roads_left_out);
    EXPECT_EQ(roads->edge_count, 3u);
    EXPECT_TRUE(roads->lines[static_cast<std::size_t>(RoadStyle::Minor)].empty());
    EXPECT_TRUE(roads->lines[static_cast<std::size_t>(RoadStyle::Service)].empty());
    // 2.6 km of road at 160 m per pixel: the thinning keeps the ends and what lies a pixel apart.
    const auto& primary = roads->lines[static_cast<std::size_t>(RoadStyle::Primary)];
    ASSERT_EQ(primary.size(), 1u);
    EXPECT_GE(primary[0].size(), 2u);
    EXPECT_LE(primary[0].size(), 4u);
}

Leg leg_through(std::vector<Position> positions) {
    Leg leg;
    leg.positions = std::move(positions);
    return leg;
}

TEST(CheckGraphCovers, NamesThePositionOutsideTheGrid) {
    const auto file = quorvel_routing::testing::write_temp_graph(kGraph);
    auto graph = quorvel_routing::MappedGraph::open(file.path());
    ASSERT_TRUE(graph);
    RouteDocument route;
    route.legs.push_back(leg_through({{1.501, 42.501, {}}, {1.529, 42.504, {}}}));
    EXPECT_TRUE(check_graph_covers(*graph, route));
    route.legs.push_back(leg_through({{1.529, 42.504, {}}, {1.6, 42.504, {}}}));
    const auto outside = check_graph_covers(*graph, route);
    ASSERT_FALSE(outside);
    ASSERT_EQ(outside.error().causes.size(), 1u);
    EXPECT_TRUE(outside.error().causes[0].starts_with("position 3 of the route (lat 42.504, lon 1.6)"))
        << outside.error().causes[0];
}

}  // namespace
}  // namespace route_view
