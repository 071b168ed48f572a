// The statistics queries of the analyse command: way connectivity, one-way edges, intersections.
#include <fmt/format.h>

#include "quorvel_routing/database.hpp"
#include "quorvel_routing/platform/text.hpp"

namespace quorvel_routing {

namespace statistics_sql {

namespace {

// "ST_MakeEnvelope(b0, b1, b2, b3, 4326)" with the values in the shortest read-back form.
std::string envelope(const BoundingBox& b) {
    return fmt::format("ST_MakeEnvelope({}, {}, {}, {}, 4326)", text::f64(b[0]), text::f64(b[1]), text::f64(b[2]),
                       text::f64(b[3]));
}

}  // namespace

// Yields one row of four numbers. way_stats counts distinct nodes per road segment, and its LEFT
// JOIN keeps segments without way_nodes at a count of 0. way_connections counts, for each way, the
// other ways that share one of its nodes. total_ways and total_road_segments both count way_stats
// rows, so they are equal.
std::string way_statistics(const std::optional<BoundingBox>& box) {
    // The same box filter in both parts: segments touching the box, and their connections.
    std::string segments_in_box;
    std::string connections_in_box;
    if (box) {
        const std::string where = fmt::format(
            "    WHERE ST_Intersects(\n"
            "        rs.geometry,\n"
            "        {}\n"
            "    )\n",
            envelope(*box));
        segments_in_box = where;
        // way_nodes has no geometry, so the connection side joins road_segments on wn1's way to
        // apply the same envelope test.
        connections_in_box = "    INNER JOIN road_segments rs ON wn1.way_id = rs.id\n" + where;
    }
    // ways_with_no_connections counts segments that have no entry, or a zero count, in
    // way_connections. AVG over an empty way_stats is null, and COALESCE turns that into 0.0 so a
    // double can be read.
    return fmt::format(
        "WITH way_stats AS (\n"
        "    SELECT\n"
        "        rs.id as way_id,\n"
        "        COUNT(DISTINCT wn.node_id) as node_count\n"
        "    FROM road_segments rs\n"
        "    LEFT JOIN way_nodes wn ON rs.id = wn.way_id\n"
        "{}"
        "    GROUP BY rs.id\n"
        "),\n"
        "way_connections AS (\n"
        "    SELECT DISTINCT\n"
        "        wn1.way_id as way_id,\n"
        "        COUNT(DISTINCT wn2.way_id) as connection_count\n"
        "    FROM way_nodes wn1\n"
        "    INNER JOIN way_nodes wn2 ON wn1.node_id = wn2.node_id AND wn1.way_id != wn2.way_id\n"
        "{}"
        "    GROUP BY wn1.way_id\n"
        ")\n"
        "SELECT\n"
        "    (SELECT COUNT(*) FROM way_stats)::BIGINT as total_ways,\n"
        "    (SELECT COUNT(*) FROM way_stats)::BIGINT as total_road_segments,\n"
        "    COALESCE((SELECT AVG(node_count)::DOUBLE PRECISION FROM way_stats), 0.0) as avg_nodes_per_way,\n"
        "    (SELECT COUNT(*) FROM way_stats ws\n"
        "     LEFT JOIN way_connections wc ON ws.way_id = wc.way_id\n"
        "     WHERE wc.connection_count IS NULL OR wc.connection_count = 0)::BIGINT as ways_with_no_connections",
        segments_in_box, connections_in_box);
}

// An edge is one-way when no edge in the set runs in the opposite direction. For edges A->B, B->A
// and B->C this gives 2 bidirectional, 1 one-way and 3 in total. With a box, both endpoints must
// intersect the envelope.
std::string oneway_statistics(const std::optional<BoundingBox>& box) {
    std::string box_clause;
    if (box) {
        const std::string env = envelope(*box);
        box_clause = fmt::format(
            "INNER JOIN nodes n1 ON re.from_node = n1.id\n"
            "INNER JOIN nodes n2 ON re.to_node = n2.id\n"
            "WHERE ST_Intersects(n1.geometry, {0})\n"
            "  AND ST_Intersects(n2.geometry, {0})",
            env);
    }
    return fmt::format(
        "WITH edge_pairs AS (\n"
        "    SELECT re.from_node, re.to_node\n"
        "    FROM routing_edges re\n"
        "    {}\n"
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
        "FROM classified",
        box_clause);
}

// Selects nodes shared by more than one way in road_segments, most-shared first with ties broken
// by id. With a box, only nodes that intersect the envelope are considered.
std::string intersection_nodes(const std::optional<BoundingBox>& box) {
    std::string where;
    if (box)
        where = fmt::format(
            "WHERE ST_Intersects(\n"
            "    n.geometry,\n"
            "    {}\n"
            ")\n",
            envelope(*box));
    return fmt::format(
        "SELECT\n"
        "    n.id,\n"
        "    COUNT(DISTINCT wn.way_id) as way_count,\n"
        "    n.lat,\n"
        "    n.lon\n"
        "FROM nodes n\n"
        "INNER JOIN way_nodes wn ON n.id = wn.node_id\n"
        "INNER JOIN road_segments rs ON wn.way_id = rs.id\n"
        "{}"
        "GROUP BY n.id, n.lat, n.lon\n"
        "HAVING COUNT(DISTINCT wn.way_id) > 1\n"
        "ORDER BY way_count DESC, n.id",
        where);
}

}  // namespace statistics_sql

namespace {

// Column order follows the final SELECT of way_statistics.
Result<WayStatistics> read_way_statistics(const pg::Row& row) {
    WayStatistics s;
    s.total_ways = QR_TRY(row.get<std::int64_t>(0));
    s.total_road_segments = QR_TRY(row.get<std::int64_t>(1));
    s.avg_nodes_per_way = QR_TRY(row.get<double>(2));
    s.ways_with_no_connections = QR_TRY(row.get<std::int64_t>(3));
    return s;
}

// Indices 0 to 2 are oneway_edges, bidirectional_edges and total_edges, in the order of
// oneway_statistics.
Result<OneWayStatistics> read_oneway_statistics(const pg::Row& row) {
    OneWayStatistics s;
    s.oneway_edges = QR_TRY(row.get<std::int64_t>(0));
    s.bidirectional_edges = QR_TRY(row.get<std::int64_t>(1));
    s.total_edges = QR_TRY(row.get<std::int64_t>(2));
    return s;
}

// Reads id, way_count, lat and lon in the column order of intersection_nodes; the first failing
// column ends the read with its error.
Result<std::vector<IntersectionNode>> read_intersection_nodes(const pg::Rows& rows) {
    std::vector<IntersectionNode> nodes;
    nodes.reserve(rows.size());
    for (const auto& row : rows) {
        IntersectionNode n;
        n.id = QR_TRY(row.get<std::int64_t>(0));
        n.way_count = QR_TRY(row.get<std::int64_t>(1));
        n.lat = QR_TRY(row.get<double>(2));
        n.lon = QR_TRY(row.get<double>(3));
        nodes.push_back(n);
    }
    return nodes;
}

// Runs the statement and reads its rows; any failure on the way gets `context`.
template <class Read>
auto query_with_context(Result<pg::Row> row, Read read, const char* context) -> decltype(read(*row)) {
    if (!row) return fail(std::move(row).error().context(context));
    auto value = read(*row);
    if (!value) return fail(std::move(value).error().context(context));
    return value;
}

}  // namespace

// The statement is an aggregate without GROUP BY, so it yields exactly one row for query_one.
Result<WayStatistics> load_way_statistics(DatabaseClient& client, const std::optional<BoundingBox>& box) {
    return query_with_context(client.query_one(statistics_sql::way_statistics(box)), read_way_statistics,
                              "Failed to query way statistics");
}

Result<OneWayStatistics> load_oneway_statistics(DatabaseClient& client, const std::optional<BoundingBox>& box) {
    return query_with_context(client.query_one(statistics_sql::oneway_statistics(box)), read_oneway_statistics,
                              "Failed to query one-way statistics");
}

Result<std::vector<IntersectionNode>> load_intersection_nodes(DatabaseClient& client,
                                                              const std::optional<BoundingBox>& box) {
    constexpr const char* context = "Failed to query intersection nodes";
    // This query returns many rows, so it uses query and adds the context at each step inline,
    // because query_with_context takes a single row.
    auto rows = client.query(statistics_sql::intersection_nodes(box));
    if (!rows) return fail(std::move(rows).error().context(context));
    auto nodes = read_intersection_nodes(*rows);
    if (!nodes) return fail(std::move(nodes).error().context(context));
    return nodes;
}

}  // namespace quorvel_routing
