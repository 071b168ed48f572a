/*
 * Turns the node and edge rows of an area into an undirected adjacency map and degree counts,
 * splits that map into connected components by breadth-first search, and finds which components
 * hold the routable nodes near the start and end points. It then renders everything as a text
 * report and as an ordered JSON results file. analyze_graph drives the run: it loads the nodes,
 * lets load_graph build the graph and statistics from the edges, derives the components, then adds
 * the database's way, one-way and intersection figures and, when points are given, the coordinate
 * analysis. The report and the results file read only the finished AnalysisResult.
 */
#include "analysis.hpp"

#include "route_file.hpp"

#include <absl/container/flat_hash_set.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "quorvel_routing/platform/log.hpp"
#include "quorvel_routing/platform/text.hpp"

namespace route_calculator::analysis {

namespace qr = quorvel_routing;

namespace {

// Search radius in metres passed to find_routable_nodes_near, the same for the start and the end
// point.
constexpr double kNearbyRadiusM = 30.0;

}  // namespace

// ---- the computation -------------------------------------------------------------------------

AnalysisGraph build_analysis_graph(std::span<const qr::NodeRecord> nodes, std::span<const qr::EdgeData> edges) {
    AnalysisGraph graph;
    graph.reserve(nodes.size());
    // operator[] inserts an empty neighbour list for each listed node, so nodes without edges
    // still appear as keys; edge endpoints missing from the node list get keys in the loop below.
    for (const auto& node : nodes) graph[node.id];
    for (const auto& edge : edges) {
        // Each directed row adds the pair both ways, so a road stored as two opposite rows makes
        // each end list the other twice; find_connected_components tolerates the repeats through
        // its visited set.
        graph[edge.from_node].push_back(edge.to_node);
        graph[edge.to_node].push_back(edge.from_node);
    }
    return graph;
}

GraphStatistics calculate_graph_statistics(std::span<const qr::NodeRecord> nodes, std::span<const qr::EdgeData> edges) {
    // Degree counts the edge rows touching an identifier, so a road stored in both directions adds
    // 2 at each end; identifiers that occur only in edges get an entry too.
    absl::flat_hash_map<std::int64_t, std::uint64_t> degree;
    degree.reserve(nodes.size());
    for (const auto& edge : edges) {
        ++degree[edge.from_node];
        ++degree[edge.to_node];
    }
    GraphStatistics stats;
    // Every identifier here comes from an edge, so d is at least 1 and bucket 0 is filled only by
    // the node loop below.
    for (const auto& [id, d] : degree) {
        ++stats.degree_distribution[d];
        if (d == 1) ++stats.dead_ends;
        if (d > 4) ++stats.highly_connected_nodes;
    }
    // Listed nodes that touch no edge row are the isolated ones; they are counted here because the
    // degree map has no entry for them.
    for (const auto& node : nodes) {
        if (degree.contains(node.id)) continue;
        ++stats.isolated_nodes;
        ++stats.degree_distribution[0];
    }
    stats.total_nodes = nodes.size();
    stats.total_edges = edges.size();
    // Uses the row count, not the degree map: 3 nodes with 3 edge rows give 2 * 3 / 3 = 2.0, and
    // edge endpoints missing from the node list still raise the value.
    stats.avg_node_degree =
        nodes.empty() ? 0.0 : 2.0 * static_cast<double>(edges.size()) / static_cast<double>(nodes.size());
    return stats;
}

std::vector<Component> find_connected_components(const AnalysisGraph& graph, std::span<const qr::NodeRecord> nodes) {
    absl::flat_hash_set<std::int64_t> visited;
    visited.reserve(graph.size());
    std::vector<Component> components;
    for (const auto& node : nodes) {
        // insert returns false for a node reached by an earlier search, so each listed node starts
        // at most one component; identifiers reachable only through edges join components but
        // never start one.
        if (!visited.insert(node.id).second) continue;
        Component component;
        component.id = components.size();
        // The visiting order is the queue order, so the node list doubles as the queue.
        component.node_ids.push_back(node.id);
        // head walks forward over node_ids while the loop appends to it; indexing is used instead
        // of iterators because push_back can reallocate the vector.
        for (std::size_t head = 0; head < component.node_ids.size(); ++head) {
            auto entry = graph.find(component.node_ids[head]);
            // A node without a key has no neighbours and stays a component of one.
            if (entry == graph.end()) continue;
            for (std::int64_t neighbour : entry->second)
                if (visited.insert(neighbour).second) component.node_ids.push_back(neighbour);
        }
        component.size = component.node_ids.size();
        components.push_back(std::move(component));
    }
    // stable_sort keeps discovery order among equal sizes, so within one size the ids still rise.
    std::stable_sort(components.begin(), components.end(),
                     [](const Component& a, const Component& b) { return a.size > b.size; });
    return components;
}

CoordinateAnalysis locate_points(std::span<const std::int64_t> start_nodes, std::span<const std::int64_t> end_nodes,
                                 const std::vector<Component>& components) {
    // Only the few nodes near the points are looked up, so one pass over the components with a
    // small set replaces a map over every node.
    absl::flat_hash_map<std::int64_t, std::uint64_t> position;
    // emplace keeps the first entry, so an id near both points, or listed twice, has one slot that
    // both lists read.
    for (std::int64_t id : start_nodes) position.emplace(id, 0);
    for (std::int64_t id : end_nodes) position.emplace(id, 0);
    std::size_t found = 0;
    // The scan stops once every distinct id has been found; because the visited set puts each node
    // in one component only, found never counts an id twice.
    for (std::size_t p = 0; p < components.size() && found < position.size(); ++p)
        for (std::int64_t id : components[p].node_ids)
            if (auto it = position.find(id); it != position.end()) {
                // Stores position plus one; for example, a node in the largest component gets 1
                // and a node never found keeps 0.
                it->second = p + 1;  // 0 stays "in no component"
                ++found;
            }

    auto positions = [&](std::span<const std::int64_t> ids) {
        std::vector<std::uint64_t> out;
        for (std::int64_t id : ids)
            if (std::uint64_t p = position.at(id); p > 0) out.push_back(p - 1);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    const std::vector<std::uint64_t> start = positions(start_nodes);
    const std::vector<std::uint64_t> end = positions(end_nodes);

    CoordinateAnalysis analysis;
    // Components are sorted largest first, so the smallest position is a largest component.
    if (!start.empty()) analysis.start_component_id = start.front();
    if (!end.empty()) analysis.end_component_id = end.front();
    std::vector<std::uint64_t> common;
    // Any shared position means some start node and some end node lie in one component, so
    // same_component can be true while the two front positions differ.
    std::set_intersection(start.begin(), start.end(), end.begin(), end.end(), std::back_inserter(common));
    analysis.same_component = !common.empty();
    // The counts are of the ids passed in, including duplicates and ids found in no component.
    analysis.start_node_count = start_nodes.size();
    analysis.end_node_count = end_nodes.size();
    return analysis;
}

Result<CoordinateAnalysis> analyze_coordinates(qr::DatabaseClient& client, const std::optional<qr::BoundingBox>& box,
                                               const qr::LatLon& start, const qr::LatLon& end,
                                               const std::vector<Component>& components) {
    // Only the identifiers are kept, which is all locate_points needs.
    auto ids = [](const std::vector<qr::NodeRecord>& nodes) {
        std::vector<std::int64_t> out;
        out.reserve(nodes.size());
        for (const auto& n : nodes) out.push_back(n.id);
        return out;
    };
    const auto start_nodes =
        ids(QR_TRY(qr::find_routable_nodes_near(client, box, start.lat, start.lon, kNearbyRadiusM)));
    const auto end_nodes = ids(QR_TRY(qr::find_routable_nodes_near(client, box, end.lat, end.lon, kNearbyRadiusM)));
    return locate_points(start_nodes, end_nodes, components);
}

namespace {

// Nodes, edges, the analysis graph and the degree statistics. The edge rows live only inside
// this function, so a whole-database run never holds them next to the components.
Result<std::pair<AnalysisGraph, GraphStatistics>> load_graph(qr::DatabaseClient& client,
                                                             const std::optional<qr::BoundingBox>& box,
                                                             const std::vector<qr::NodeRecord>& nodes) {
    // Edges are loaded before the node check, so even an area without nodes runs the edge query
    // first.
    const std::vector<qr::EdgeData> edges = QR_TRY(qr::load_edges(client, box));
    if (nodes.empty())
        return qr::fail(
            "No nodes found in the specified area. Try increasing --bbox-margin or check if data is imported.");
    if (edges.empty())
        return qr::fail(
            "No edges found in the specified area. Try increasing --bbox-margin or check if routing_edges table is "
            "populated (use gravix-import).");
    qr::log::info(kLogTarget, "Loaded {} nodes and {} edges", nodes.size(), edges.size());
    qr::log::info(kLogTarget, "Building analysis graph...");
    AnalysisGraph graph = build_analysis_graph(nodes, edges);
    qr::log::info(kLogTarget, "Calculating graph statistics...");
    GraphStatistics stats = calculate_graph_statistics(nodes, edges);
    // The graph and the statistics are moved out; the edge rows are freed when the function
    // returns.
    return std::pair{std::move(graph), std::move(stats)};
}

}  // namespace

Result<AnalysisResult> analyze_graph(qr::DatabaseClient& client, const std::optional<qr::BoundingBox>& box,
                                     const std::optional<RoutePoints>& points) {
    qr::log::info(kLogTarget, "Starting graph analysis...");
    qr::log::info(kLogTarget, "Loading nodes and edges from database...");
    // The nodes are loaded here rather than in load_graph because find_connected_components needs
    // the list after the graph is built.
    const std::vector<qr::NodeRecord> nodes = QR_TRY(qr::load_nodes(client, box));
    AnalysisResult result;
    {
        // The enclosing block ends the graph's lifetime as soon as the components exist, before
        // the way, one-way and intersection queries run.
        auto [graph, stats] = QR_TRY(load_graph(client, box, nodes));
        result.graph_stats = std::move(stats);
        qr::log::info(kLogTarget, "Finding connected components...");
        result.components = find_connected_components(graph, nodes);
    }
    qr::log::info(kLogTarget, "Loading way statistics...");
    result.way_stats = QR_TRY(qr::load_way_statistics(client, box));
    qr::log::info(kLogTarget, "Loading one-way road statistics...");
    result.oneway_stats = QR_TRY(qr::load_oneway_statistics(client, box));
    qr::log::info(kLogTarget, "Loading intersection nodes...");
    // Only the number of intersection nodes is kept; the loaded list is discarded.
    result.intersection_count = QR_TRY(qr::load_intersection_nodes(client, box)).size();
    if (points) {
        qr::log::info(kLogTarget, "Analyzing coordinates...");
        // Passes the already sorted components, so the positions it returns index the same order
        // the report and the file use.
        result.coordinate_analysis =
            QR_TRY(analyze_coordinates(client, box, points->start, points->end, result.components));
    }
    return result;
}

// ---- the report ------------------------------------------------------------------------------

std::string format_number(std::uint64_t n) {
    // A comma goes before digit i when the digits from i to the end are a multiple of three:
    // 1234567 has 7 digits, so commas go before i = 1 and i = 4, giving "1,234,567"; 0 gives "0".
    const std::string digits = std::to_string(n);
    std::string out;
    // size / 3 is never below the (size - 1) / 3 commas, so the loop does not reallocate.
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

namespace {

// "{:.1}" of part / base * 100, 0 for an empty base.
std::string percent(double part, double base) { return qr::text::fixed(base == 0.0 ? 0.0 : part / base * 100.0, 1); }

using Out = std::back_insert_iterator<std::string>;

// Percentages are of the node list's size, while dead ends and highly connected nodes also count
// identifiers found only in edges.
void graph_section(Out out, const GraphStatistics& s) {
    const double n = static_cast<double>(s.total_nodes);
    fmt::format_to(out, "Graph Statistics:\n");
    fmt::format_to(out, "  Total nodes: {}\n", format_number(s.total_nodes));
    fmt::format_to(out, "  Total edges: {}\n", format_number(s.total_edges));
    fmt::format_to(out, "  Average node degree: {}\n", qr::text::fixed(s.avg_node_degree, 2));
    fmt::format_to(out, "  Isolated nodes (degree 0): {} ({}%)\n", format_number(s.isolated_nodes),
                   percent(static_cast<double>(s.isolated_nodes), n));
    fmt::format_to(out, "  Dead ends (degree 1): {} ({}%)\n", format_number(s.dead_ends),
                   percent(static_cast<double>(s.dead_ends), n));
    fmt::format_to(out, "  Highly connected nodes (degree > 4): {} ({}%)\n", format_number(s.highly_connected_nodes),
                   percent(static_cast<double>(s.highly_connected_nodes), n));
}

// total_nodes is the node list's size, but components may also hold identifiers found only in
// edges, so a share can pass 100%.
void component_section(Out out, const std::vector<Component>& components, std::uint64_t total_nodes) {
    const double n = static_cast<double>(total_nodes);
    fmt::format_to(out, "\nConnected Components:\n");
    fmt::format_to(out, "  Total components: {}\n", format_number(components.size()));
    if (!components.empty())
        fmt::format_to(out, "  Largest component: {} nodes ({}%)\n", format_number(components.front().size),
                       percent(static_cast<double>(components.front().size), n));
    // Counts every component under ten nodes, the largest one included when it is that small.
    const auto small =
        std::count_if(components.begin(), components.end(), [](const Component& c) { return c.size < 10; });
    fmt::format_to(out, "  Isolated components (< 10 nodes): {}\n", format_number(static_cast<std::uint64_t>(small)));
    // With one component or none, the top-five list is left out.
    if (components.size() < 2) return;
    fmt::format_to(out, "\n  Top 5 largest components:\n");
    // At most five components, numbered from 1 in sorted order.
    for (std::size_t k = 0; k < components.size() && k < 5; ++k)
        fmt::format_to(out, "    Component {}: {} nodes ({}%)\n", k + 1, format_number(components[k].size),
                       percent(static_cast<double>(components[k].size), n));
}

void way_and_oneway_sections(Out out, const qr::WayStatistics& ways, const qr::OneWayStatistics& oneway) {
    // Counts from the database are never negative; the grouping takes them as unsigned.
    auto count = [](std::int64_t v) { return format_number(static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0))); };
    fmt::format_to(out, "\nWay Connectivity:\n");
    fmt::format_to(out, "  Total ways/road segments: {}\n", count(ways.total_ways));
    fmt::format_to(out, "  Average nodes per way: {}\n", qr::text::fixed(ways.avg_nodes_per_way, 1));
    fmt::format_to(out, "  Ways with no connections: {} ({}%)\n", count(ways.ways_with_no_connections),
                   percent(static_cast<double>(ways.ways_with_no_connections), static_cast<double>(ways.total_ways)));
    fmt::format_to(out, "\nOne-way Roads:\n");
    const std::int64_t both = oneway.oneway_edges + oneway.bidirectional_edges;
    // Without any one-way or bidirectional edges, the section keeps only its heading.
    if (both <= 0) return;
    fmt::format_to(out, "  One-way edges: {} ({}%)\n", count(oneway.oneway_edges),
                   percent(static_cast<double>(oneway.oneway_edges), static_cast<double>(both)));
    fmt::format_to(out, "  Bidirectional edges: {} ({}%)\n", count(oneway.bidirectional_edges),
                   percent(static_cast<double>(oneway.bidirectional_edges), static_cast<double>(both)));
}

void coordinate_section(Out out, const CoordinateAnalysis& c, const std::vector<Component>& components) {
    fmt::format_to(out, "\nCoordinate Analysis:\n");
    fmt::format_to(out, "  Start point nodes found: {}\n", c.start_node_count);
    fmt::format_to(out, "  End point nodes found: {}\n", c.end_node_count);
    // at checks each position against the components passed in, which must be the vector
    // locate_points ran over.
    auto line = [&](const char* which, const std::optional<std::uint64_t>& p) {
        if (p)
            fmt::format_to(out, "  {} point component: Component {} ({} nodes)\n", which, *p,
                           format_number(components.at(*p).size));
        else
            fmt::format_to(out, "  {} point component: Not found in any component\n", which);
    };
    line("Start", c.start_component_id);
    line("End", c.end_component_id);
    // same_component comes from the intersection of all start and end positions, not from the two
    // positions printed above.
    fmt::format_to(out, "{}\n",
                   c.same_component ? "  Start and end points are in the same component (route should be possible)"
                                    : "  Start and end points are in DIFFERENT components (route NOT possible)");
}

void issues_and_recommendations(Out out, const AnalysisResult& r) {
    // The same three flags drive both the issue lines and the recommendation lines; isolated nodes
    // raise an issue but add no recommendation.
    const bool disconnected = r.components.size() > 1;
    const bool loose_ways = r.way_stats.ways_with_no_connections > 0;
    const bool points_apart = r.coordinate_analysis && !r.coordinate_analysis->same_component;
    std::vector<std::string> issues;
    if (disconnected) issues.push_back(fmt::format("  Graph has {} disconnected components", r.components.size()));
    if (r.graph_stats.isolated_nodes > 0)
        issues.push_back(fmt::format("  {} isolated nodes (degree 0)", format_number(r.graph_stats.isolated_nodes)));
    if (loose_ways)
        issues.push_back(fmt::format("  {} ways are not connected to other ways ({}%)",
                                     format_number(static_cast<std::uint64_t>(r.way_stats.ways_with_no_connections)),
                                     percent(static_cast<double>(r.way_stats.ways_with_no_connections),
                                             static_cast<double>(r.way_stats.total_ways))));
    if (points_apart)
        issues.push_back("  Start and end points are in different components - route calculation will fail");
    // A placeholder keeps the Issues heading from standing empty.
    if (issues.empty()) issues.push_back("  No major issues detected");

    fmt::format_to(out, "\nIssues Found:\n");
    for (const auto& issue : issues) fmt::format_to(out, "{}\n", issue);
    fmt::format_to(out, "\nRecommendations:\n");
    if (disconnected)
        fmt::format_to(out,
                       "  - Check for missing road segments that should connect components\n"
                       "  - Verify OSM data completeness in the area\n");
    if (loose_ways)
        fmt::format_to(out, "  - Review ways with no connections - they may be isolated or need additional segments\n");
    if (points_apart)
        fmt::format_to(
            out, "  - Start and end points are disconnected - try different coordinates or check data coverage\n");
}

}  // namespace

// Each section appends to the one string through the back-insert iterator, in fixed order; the
// coordinate section appears only when points were analysed.
std::string format_results(const AnalysisResult& result) {
    std::string text;
    Out out(text);
    fmt::format_to(out, "\n=== Graph Analysis Results ===\n\n");
    graph_section(out, result.graph_stats);
    component_section(out, result.components, result.graph_stats.total_nodes);
    way_and_oneway_sections(out, result.way_stats, result.oneway_stats);
    fmt::format_to(out, "\nIntersections:\n");
    fmt::format_to(out, "  Nodes shared by multiple ways: {}\n", format_number(result.intersection_count));
    if (result.coordinate_analysis) coordinate_section(out, *result.coordinate_analysis, result.components);
    issues_and_recommendations(out, result);
    return text;
}

// The whole text is built first and then printed with a single call.
void display_results(const AnalysisResult& result) { print(format_results(result)); }

// ---- the results file ------------------------------------------------------------------------

namespace {

using Json = nlohmann::ordered_json;

Json to_json(const GraphStatistics& s) {
    Json distribution = Json::object();
    // JSON object keys must be strings, so each degree becomes its decimal text; std::map iterates
    // degrees in numeric order, so the keys come out as "0", "1", "2", "10" rather than in text
    // order.
    for (const auto& [degree, count] : s.degree_distribution) distribution[std::to_string(degree)] = count;
    return Json{{"total_nodes", s.total_nodes},
                {"total_edges", s.total_edges},
                {"avg_node_degree", s.avg_node_degree},
                {"isolated_nodes", s.isolated_nodes},
                {"dead_ends", s.dead_ends},
                {"highly_connected_nodes", s.highly_connected_nodes},
                {"degree_distribution", std::move(distribution)}};
}

Json to_json(const std::vector<Component>& components) {
    Json array = Json::array();
    // node_ids becomes an array of every member, so a whole-database file holds every node
    // identifier the components reached.
    for (const auto& c : components) array.push_back(Json{{"id", c.id}, {"size", c.size}, {"node_ids", c.node_ids}});
    return array;
}

Json to_json(const std::optional<CoordinateAnalysis>& c) {
    // Without a coordinate analysis the member is written as null rather than left out.
    if (!c) return nullptr;
    // An absent position becomes null, so the key is always present.
    auto position = [](const std::optional<std::uint64_t>& p) { return p ? Json(*p) : Json(nullptr); };
    return Json{{"start_component_id", position(c->start_component_id)},
                {"end_component_id", position(c->end_component_id)},
                {"same_component", c->same_component},
                {"start_node_count", c->start_node_count},
                {"end_node_count", c->end_node_count}};
}

Json to_json(const AnalysisResult& r) {
    const auto& w = r.way_stats;
    const auto& o = r.oneway_stats;
    // ordered_json keeps insertion order, so members appear in the order listed here.
    return Json{{"graph_stats", to_json(r.graph_stats)},
                {"components", to_json(r.components)},
                {"way_stats", Json{{"total_ways", w.total_ways},
                                   {"total_road_segments", w.total_road_segments},
                                   {"avg_nodes_per_way", w.avg_nodes_per_way},
                                   {"ways_with_no_connections", w.ways_with_no_connections}}},
                {"oneway_stats", Json{{"oneway_edges", o.oneway_edges},
                                      {"bidirectional_edges", o.bidirectional_edges},
                                      {"total_edges", o.total_edges}}},
                {"intersection_count", r.intersection_count},
                {"coordinate_analysis", to_json(r.coordinate_analysis)}};
}

}  // namespace

Result<std::string> results_json_text(const AnalysisResult& result) {
    try {
        // The same layout as every other file of the tool: two-blank indent, floats in their
        // shortest round-trip form with ".0" on whole numbers, non-finite numbers as null.
        return to_json(result).dump(2, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        // Any exception thrown while building or dumping the JSON becomes a failed Result that
        // carries its message under this context.
        return qr::fail(qr::Error(e.what()).context("Failed to serialize analysis results"));
    }
}

Result<void> save_results_to_file(const AnalysisResult& result, const std::string& path) {
    const std::string text = QR_TRY(results_json_text(result));
    auto written = write_text_file(path, text);
    if (written) return {};
    // The error's stage tells whether creating the file or writing the text failed, and picks the
    // message.
    const char* what = written.error().stage == FileWriteError::Stage::Create ? "Failed to create output file: {}"
                                                                              : "Failed to write to file: {}";
    // fmt::runtime is needed because the format string is chosen at run time; the OS error keeps
    // its detail beneath the added context.
    return qr::fail(std::move(written).error().os_error.context(fmt::format(fmt::runtime(what), path)));
}

}  // namespace route_calculator::analysis
