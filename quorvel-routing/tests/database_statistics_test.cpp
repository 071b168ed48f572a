// The statistics queries of the analyse command: their statement texts, and what they count on
// a small road network in a real PostGIS database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pg_harness.hpp"
#include "quorvel_routing/database.hpp"

namespace qr = quorvel_routing;
namespace stats_sql = quorvel_routing::statistics_sql;

namespace {

// Corner order follows ST_MakeEnvelope: minimum longitude, minimum latitude, maximum longitude,
// maximum latitude, as the expected statements show. Fixture nodes 1 to 6 and 10 to 12 lie inside
// this box, and 7 and 14 to 16 lie outside it.
const qr::BoundingBox kBox{7.9, 46.9, 8.1, 47.1};

// The box only decides which road segments count. way_connections still counts neighbours through
// any way_nodes row, so a neighbour outside the box, or a way that is no road segment, still makes
// a way connected. The LEFT JOIN keeps segments without way_nodes rows with a node_count of 0.
// COALESCE turns the NULL average of an empty way_stats into 0.0. total_ways and
// total_road_segments come from the same count.
TEST(StatisticsSql, WayStatisticsWithAndWithoutBox) {
    EXPECT_EQ(stats_sql::way_statistics(kBox),
              "WITH way_stats AS (\n"
              "    SELECT\n"
              "        rs.id as way_id,\n"
              "        COUNT(DISTINCT wn.node_id) as node_count\n"
              "    FROM road_segments rs\n"
              "    LEFT JOIN way_nodes wn ON rs.id = wn.way_id\n"
              "    WHERE ST_Intersects(\n"
              "        rs.geometry,\n"
              "        ST_MakeEnvelope(7.9, 46.9, 8.1, 47.1, 4326)\n"
              "    )\n"
              "    GROUP BY rs.id\n"
              "),\n"
              "way_connections AS (\n"
              "    SELECT DISTINCT\n"
              "        wn1.way_id as way_id,\n"
              "        COUNT(DISTINCT wn2.way_id) as connection_count\n"
              "    FROM way_nodes wn1\n"
              "    INNER JOIN way_nodes wn2 ON wn1.node_id = wn2.node_id AND wn1.way_id != wn2.way_id\n"
              "    INNER JOIN road_segments rs ON wn1.way_id = rs.id\n"
              "    WHERE ST_Intersects(\n"
              "        rs.geometry,\n"
              "        ST_MakeEnvelope(7.9, 46.9, 8.1, 47.1, 4326)\n"
              "    )\n"
              "    GROUP BY wn1.way_id\n"
              ")\n"
              "SELECT\n"
              "    (SELECT COUNT(*) FROM way_stats)::BIGINT as total_ways,\n"
              "    (SELECT COUNT(*) FROM way_stats)::BIGINT as total_road_segments,\n"
              "    COALESCE((SELECT AVG(node_count)::DOUBLE PRECISION FROM way_stats), 0.0) as avg_nodes_per_way,\n"
              "    (SELECT COUNT(*) FROM way_stats ws\n"
              "     LEFT JOIN way_connections wc ON ws.way_id = wc.way_id\n"
              "     WHERE wc.connection_count IS NULL OR wc.connection_count = 0)::BIGINT as ways_with_no_connections");
    // Without a box both WHERE clauses vanish entirely and leave no empty line, unlike the one-way
    // statement below.
    EXPECT_EQ(stats_sql::way_statistics(std::nullopt),
              "WITH way_stats AS (\n"
              "    SELECT\n"
              "        rs.id as way_id,\n"
              "        COUNT(DISTINCT wn.node_id) as node_count\n"
              "    FROM road_segments rs\n"
              "    LEFT JOIN way_nodes wn ON rs.id = wn.way_id\n"
              "    GROUP BY rs.id\n"
              "),\n"
              "way_connections AS (\n"
              "    SELECT DISTINCT\n"
              "        wn1.way_id as way_id,\n"
              "        COUNT(DISTINCT wn2.way_id) as connection_count\n"
              "    FROM way_nodes wn1\n"
              "    INNER JOIN way_nodes wn2 ON wn1.node_id = wn2.node_id AND wn1.way_id != wn2.way_id\n"
              "    GROUP BY wn1.way_id\n"
              ")\n"
              "SELECT\n"
              "    (SELECT COUNT(*) FROM way_stats)::BIGINT as total_ways,\n"
              "    (SELECT COUNT(*) FROM way_stats)::BIGINT as total_road_segments,\n"
              "    COALESCE((SELECT AVG(node_count)::DOUBLE PRECISION FROM way_stats), 0.0) as avg_nodes_per_way,\n"
              "    (SELECT COUNT(*) FROM way_stats ws\n"
              "     LEFT JOIN way_connections wc ON ws.way_id = wc.way_id\n"
              "     WHERE wc.connection_count IS NULL OR wc.connection_count = 0)::BIGINT as ways_with_no_connections");
}

// An edge is one-way when no stored edge runs from its to_node back to its from_node. The LEFT
// JOIN yields one row per matching reverse edge, so duplicate reverse rows are counted more than
// once.
TEST(StatisticsSql, OneWayStatisticsWritesTheBoxClauseIntoTheStatement) {
    const std::string head =
        "WITH edge_pairs AS (\n"
        "    SELECT re.from_node, re.to_node\n"
        "    FROM routing_edges re\n";
    const std::string tail =
        "),\n"
        "classified AS (\n"
        "    SELECT\n"
        "        e1.from_node,\n"
        "        e1.to_node,\n"
        "        CASE WHEN e2.from_node IS NOT NULL THEN false ELSE true END as is_oneway\n"
        "    FROM edge_pairs e1\n"
        "    LEFT JOIN edge_pairs e2 ON e1.from_node = e2.to_node AND e1.to_node = e2.from_node\n"
        ")\n"
        "SELECT\n"
        "    COUNT(*) FILTER (WHERE is_oneway) as oneway_edges,\n"
        "    COUNT(*) FILTER (WHERE NOT is_oneway) as bidirectional_edges,\n"
        "    COUNT(*) as total_edges\n"
        "FROM classified";
    // Without a box the clause slot still keeps its four-space indent and line break, which leaves
    // a blank line in the statement.
    EXPECT_EQ(stats_sql::oneway_statistics(std::nullopt), head + "    \n" + tail);
    // With a box both end nodes must lie in it, so an edge that leaves the box is dropped before
    // pairs are classified.
    EXPECT_EQ(stats_sql::oneway_statistics(kBox),
              head + "    " +
                  "INNER JOIN nodes n1 ON re.from_node = n1.id\n"
                  "INNER JOIN nodes n2 ON re.to_node = n2.id\n"
                  "WHERE ST_Intersects(n1.geometry, ST_MakeEnvelope(7.9, 46.9, 8.1, 47.1, 4326))\n"
                  "  AND ST_Intersects(n2.geometry, ST_MakeEnvelope(7.9, 46.9, 8.1, 47.1, 4326))" +
                  "\n" + tail);
}

// A node counts as an intersection when it belongs to more than one distinct road segment. The
// inner join to road_segments drops way_nodes rows of ways that are no road segment. The box
// filters on the node's own geometry, and ties in way_count are ordered by node id.
TEST(StatisticsSql, IntersectionNodesWithAndWithoutBox) {
    EXPECT_EQ(stats_sql::intersection_nodes(kBox),
              "SELECT\n"
              "    n.id,\n"
              "    COUNT(DISTINCT wn.way_id) as way_count,\n"
              "    n.lat,\n"
              "    n.lon\n"
              "FROM nodes n\n"
              "INNER JOIN way_nodes wn ON n.id = wn.node_id\n"
              "INNER JOIN road_segments rs ON wn.way_id = rs.id\n"
              "WHERE ST_Intersects(\n"
              "    n.geometry,\n"
              "    ST_MakeEnvelope(7.9, 46.9, 8.1, 47.1, 4326)\n"
              ")\n"
              "GROUP BY n.id, n.lat, n.lon\n"
              "HAVING COUNT(DISTINCT wn.way_id) > 1\n"
              "ORDER BY way_count DESC, n.id");
    EXPECT_EQ(stats_sql::intersection_nodes(std::nullopt),
              "SELECT\n"
              "    n.id,\n"
              "    COUNT(DISTINCT wn.way_id) as way_count,\n"
              "    n.lat,\n"
              "    n.lon\n"
              "FROM nodes n\n"
              "INNER JOIN way_nodes wn ON n.id = wn.node_id\n"
              "INNER JOIN road_segments rs ON wn.way_id = rs.id\n"
              "GROUP BY n.id, n.lat, n.lon\n"
              "HAVING COUNT(DISTINCT wn.way_id) > 1\n"
              "ORDER BY way_count DESC, n.id");
}

// ---------------------------------------------------------------------------------------------
// Against PostGIS

// Road segments 100 to 107 in and around the box 7.9..8.1 x 46.9..47.1:
//   100 passes 1, 2, 3; 101 passes 3, 4 and leaves the box to 7; 105 and 107 lie outside and
//   share 7 with 101; 102 passes 5, 6 and shares 6 with way 200, which is no road segment;
//   103 has no way_nodes rows; 106 is closed, passing 10 twice.
// Routing edges: a two-way pair 1-2, one-way 2->3, 3->4 with its reverse stored twice, one-way
// 5->6, one-way 3->7 leaving the box, a self-loop 10->10.
class StatisticsDb : public qr_test::DatabaseTest {
protected:
    // TRUNCATE empties the four tables first, so each test starts from these rows alone. Point
    // geometries are built from lon, lat in that order, matching the envelope's x, y.
    void SetUp() override {
        DatabaseTest::SetUp();
        // When the base class skipped the test or failed fatally, nothing is loaded and client_
        // stays empty.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(sql().exec_script(
            "TRUNCATE nodes, routing_edges, road_segments, way_nodes;"
            "INSERT INTO nodes SELECT id, lat, lon, ST_SetSRID(ST_MakePoint(lon, lat), 4326) FROM (VALUES "
            "(1, 47.0, 8.0), (2, 47.001, 8.0), (3, 47.002, 8.0), (4, 47.002, 8.001), (5, 47.01, 8.01),"
            "(6, 47.011, 8.01), (7, 48.0, 9.0), (10, 47.02, 8.02), (11, 47.021, 8.02), (12, 47.03, 8.03),"
            "(14, 48.001, 9.001), (15, 48.002, 9.002), (16, 48.0, 9.01)) AS v(id, lat, lon);"
            "INSERT INTO road_segments (id, highway_type, geometry) VALUES"
            " (100, 'residential', 'SRID=4326;LINESTRING(8 47, 8 47.001, 8 47.002)'),"
            " (101, 'residential', 'SRID=4326;LINESTRING(8 47.002, 8.001 47.002, 9 48)'),"
            " (102, 'service', 'SRID=4326;LINESTRING(8.01 47.01, 8.01 47.011)'),"
            " (103, 'track', 'SRID=4326;LINESTRING(8.05 47.05, 8.06 47.06)'),"
            " (105, 'primary', 'SRID=4326;LINESTRING(9 48, 9.001 48.001, 9.002 48.002)'),"
            " (106, 'service', 'SRID=4326;LINESTRING(8.02 47.02, 8.02 47.021, 8.02 47.02)'),"
            " (107, 'primary', 'SRID=4326;LINESTRING(9 48, 9.01 48)');"
            "INSERT INTO way_nodes (way_id, sequence_id, node_id) VALUES"
            " (100, 0, 1), (100, 1, 2), (100, 2, 3), (101, 0, 3), (101, 1, 4), (101, 2, 7),"
            " (102, 0, 5), (102, 1, 6), (105, 0, 7), (105, 1, 14), (105, 2, 15),"
            " (106, 0, 10), (106, 1, 11), (106, 2, 10), (107, 0, 7), (107, 1, 16),"
            " (200, 0, 6), (200, 1, 12);"
            "INSERT INTO routing_edges (from_node, to_node, distance_m) VALUES"
            " (1, 2, 111), (2, 1, 111), (2, 3, 111), (3, 4, 76), (4, 3, 76), (4, 3, 76),"
            " (5, 6, 111), (3, 7, 130000), (10, 10, 200)")
                        .has_value());
        // The client is opened from the harness's connection settings once the rows are in place.
        // Search-path changes made through client_->exec later apply to this client, not to sql().
        auto opened = qr::connect(connection());
        ASSERT_TRUE(opened.has_value()) << qr::render_error_report(opened.error());
        client_.emplace(std::move(*opened));
    }

    // Stays empty until SetUp has loaded the fixture and connected. The tests dereference it
    // without checking.
    std::optional<qr::DatabaseClient> client_;
};

// One expected result of load_way_statistics for an area. ways is checked against both total_ways
// and total_road_segments, which the statement takes from the same count.
struct WayCase {
    const char* area;
    std::optional<qr::BoundingBox> box;
    std::int64_t ways;
    double avg_nodes;
    std::int64_t unconnected;
};

// Distinct nodes per segment: 100 has 3, 101 has 3, 102 has 2, 103 has 0, 105 has 3, 106 has 2
// because node 10 repeats, and 107 has 2, giving 15 / 7. The box keeps 100, 101, 102, 103 and 106,
// since 105 and 107 lie wholly outside: 10 / 5 = 2.0. The empty box leaves way_stats empty, so the
// average falls back to 0.0.
TEST_F(StatisticsDb, WayStatistics) {
    // 103 (no nodes) and 106 (only itself) are unconnected everywhere; 101 keeps its connection
    // to 105 and 107 outside the box, 102 its connection to way 200.
    const WayCase cases[] = {
        {"whole database", std::nullopt, 7, (3 + 3 + 2 + 0 + 3 + 2 + 2) / 7.0, 2},
        {"box", kBox, 5, (3 + 3 + 2 + 0 + 2) / 5.0, 2},
        {"empty box", qr::BoundingBox{-10.5, -10, -9, -9.5}, 0, 0.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area);
        auto s = qr::load_way_statistics(*client_, c.box);
        ASSERT_TRUE(s.has_value()) << qr::render_error_report(s.error());
        EXPECT_EQ(s->total_ways, c.ways);
        EXPECT_EQ(s->total_road_segments, c.ways);
        // EXPECT_DOUBLE_EQ allows the few units of rounding between the server's AVG and the
        // division written in the cases.
        EXPECT_DOUBLE_EQ(s->avg_nodes_per_way, c.avg_nodes);
        EXPECT_EQ(s->ways_with_no_connections, c.unconnected);
    }
}

TEST_F(StatisticsDb, OneWayStatistics) {
    struct Case {
        const char* area;
        std::optional<qr::BoundingBox> box;
        std::int64_t oneway, bidirectional;
    };
    // 1-2 both ways: 2; 3->4 matches both reverse rows: 2, each 4->3 row: 1 + 1; the self-loop is
    // its own reverse: 1. One-way: 2->3, 5->6 and, without the box, 3->7.
    const Case cases[] = {
        {"whole database", std::nullopt, 3, 7},
        {"box", kBox, 2, 7},
        {"empty box", qr::BoundingBox{-10.5, -10, -9, -9.5}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area);
        auto s = qr::load_oneway_statistics(*client_, c.box);
        ASSERT_TRUE(s.has_value()) << qr::render_error_report(s.error());
        EXPECT_EQ(s->oneway_edges, c.oneway);
        EXPECT_EQ(s->bidirectional_edges, c.bidirectional);
        // total_edges counts classified rows, not stored edges. Over the whole database the nine
        // stored edges give ten rows, because 3->4 is joined to both of its reverse rows.
        EXPECT_EQ(s->total_edges, c.oneway + c.bidirectional);
    }
}

TEST_F(StatisticsDb, IntersectionNodesMostWaysFirst) {
    // 7 joins three road segments, 3 two; 6 (a road segment and way 200) and 10 (one way twice)
    // are no intersections.
    auto all = qr::load_intersection_nodes(*client_, std::nullopt);
    ASSERT_TRUE(all.has_value()) << qr::render_error_report(all.error());
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, 7);
    EXPECT_EQ((*all)[0].way_count, 3);
    // Node 7 comes first because three road segments meet there. Its coordinates are read back as
    // stored.
    EXPECT_EQ((*all)[0].lat, 48.0);
    EXPECT_EQ((*all)[0].lon, 9.0);
    EXPECT_EQ((*all)[1].id, 3);
    EXPECT_EQ((*all)[1].way_count, 2);
    EXPECT_EQ((*all)[1].lat, 47.002);
    EXPECT_EQ((*all)[1].lon, 8.0);

    // With the box, node 7 at 9.0, 48.0 falls outside, which leaves only node 3.
    auto boxed = qr::load_intersection_nodes(*client_, kBox);
    ASSERT_TRUE(boxed.has_value()) << qr::render_error_report(boxed.error());
    ASSERT_EQ(boxed->size(), 1u);
    EXPECT_EQ((*boxed)[0].id, 3);

    // An area without nodes yields an empty list, not an error.
    auto none = qr::load_intersection_nodes(*client_, qr::BoundingBox{-10.5, -10, -9, -9.5});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// The schema bare holds no tables. The search path changes only on the client's session, so each
// loader fails to find its relation while the harness connection stays usable. Each report puts
// the loader's context above the server's message as its cause. IF NOT EXISTS keeps setup from
// failing when bare already exists.
TEST_F(StatisticsDb, FailuresCarryTheirContext) {
    ASSERT_TRUE(sql().exec_script("CREATE SCHEMA IF NOT EXISTS bare").has_value());
    ASSERT_TRUE(client_->exec("SET search_path TO bare").has_value());
    EXPECT_EQ(qr::render_error_report(qr::load_way_statistics(*client_, std::nullopt).error()),
              "Error: Failed to query way statistics\n\nCaused by:\n"
              "    ERROR: relation \"road_segments\" does not exist\n");
    EXPECT_EQ(qr::render_error_report(qr::load_oneway_statistics(*client_, kBox).error()),
              "Error: Failed to query one-way statistics\n\nCaused by:\n"
              "    ERROR: relation \"routing_edges\" does not exist\n");
    EXPECT_EQ(qr::render_error_report(qr::load_intersection_nodes(*client_, std::nullopt).error()),
              "Error: Failed to query intersection nodes\n\nCaused by:\n"
              "    ERROR: relation \"nodes\" does not exist\n");
}

}  // namespace
