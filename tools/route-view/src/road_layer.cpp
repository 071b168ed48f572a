/*
 * Turns the graph's roads inside a viewport into pixel polylines, grouped by drawing style.
 * collect_roads finds the nodes in the visible box and gives each undirected node pair one segment
 * in the StyleNetwork of its style. chains_of then joins segments through nodes where exactly two
 * segments of that style meet. Each chain is projected, thinned with simplify_line and dropped
 * when it is a speck. The Segment used flag is shared by walk_chain and chains_of: a walk only
 * starts on, or continues into, an unused segment, so every segment lands in exactly one chain.
 */
#include "road_layer.hpp"

#include "quorvel_routing/platform/text.hpp"
#include "quorvel_routing/spatial.hpp"
#include "simplify.hpp"

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>

namespace route_view {

namespace qr = quorvel_routing;

namespace {

// Indexed by the RoadStyle value, so the order of these names must follow the enum's declaration
// order.
constexpr std::array<std::string_view, kRoadStyleCount> kStyleNames{
    "road-service", "road-minor", "road-tertiary", "road-secondary", "road-primary", "road-trunk", "road-motorway"};

// One undirected road piece between two different nodes; used is set once the piece belongs to a
// chain.
struct Segment {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    bool used = false;
};

// The segments of one style and, per node, the segments that meet there.
struct StyleNetwork {
    // A segment's id is its index here.
    std::vector<Segment> segments;
    // Each segment id is listed under both of its end nodes, so a node's list size is the number
    // of segment ends meeting there.
    absl::flat_hash_map<std::uint32_t, std::vector<std::uint32_t>> at_node;
};

// Inclusive on all four edges, so nodes lying exactly on the box border count as inside.
bool inside(const LonLatBox& box, const qr::NodeCoord& c) {
    return c.lat >= box.south && c.lat <= box.north && c.lon >= box.west && c.lon <= box.east;
}

// Searches a circle from the box centre to its north-east corner, widened by 1% and 1 m, and the
// predicate keeps only nodes inside the rectangle. Sorting makes segment ids, and so the chains,
// follow node index order rather than the search's return order.
qr::Result<std::vector<std::uint32_t>> nodes_in_box(const qr::MappedGraph& graph, const LonLatBox& box) {
    const double centre_lat = (box.south + box.north) / 2.0;
    const double centre_lon = (box.west + box.east) / 2.0;
    const double radius_m = qr::haversine_m(centre_lat, centre_lon, box.north, box.east) * 1.01 + 1.0;
    auto found = QR_TRY(graph.find_within(centre_lat, centre_lon, radius_m,
                                          [&](std::uint32_t n) { return inside(box, graph.node_coord(n)); }));
    std::vector<std::uint32_t> nodes;
    nodes.reserve(found.size());
    for (const auto& f : found) nodes.push_back(f.node);
    std::ranges::sort(nodes);
    return nodes;
}

// Registering the segment under both ends lets walk_chain continue from either side.
void add_segment(StyleNetwork& net, std::uint32_t a, std::uint32_t b) {
    const auto id = static_cast<std::uint32_t>(net.segments.size());
    net.segments.push_back({a, b, false});
    net.at_node[a].push_back(id);
    net.at_node[b].push_back(id);
}

// Walks from `node` along `segment` while the road continues through nodes where exactly two
// segments of this style meet.
std::vector<std::uint32_t> walk_chain(StyleNetwork& net, std::uint32_t node, std::uint32_t segment) {
    // The chain holds node ids, beginning at the start node and gaining one node per segment
    // walked.
    std::vector<std::uint32_t> chain{node};
    while (true) {
        Segment& s = net.segments[segment];
        s.used = true;
        // Steps to the segment's other end.
        node = s.a == node ? s.b : s.a;
        chain.push_back(node);
        const auto& meeting = net.at_node[node];
        // A node with one segment is a road end and a node with three or more is a junction; the
        // chain stops at either.
        if (meeting.size() != 2) break;
        const std::uint32_t next = meeting[0] == segment ? meeting[1] : meeting[0];
        // On a closed ring the walk comes back to its first segment, already used, and stops at
        // the start node, so the ring's first and last node are the same.
        if (net.segments[next].used) break;
        segment = next;
    }
    return chain;
}

std::vector<std::vector<std::uint32_t>> chains_of(StyleNetwork& net) {
    std::vector<std::vector<std::uint32_t>> chains;
    // Chains start at ends and junctions first; what is left are closed rings.
    std::vector<std::uint32_t> nodes;
    for (const auto& [node, segs] : net.at_node) nodes.push_back(node);
    std::ranges::sort(nodes);
    for (std::uint32_t node : nodes) {
        const auto& segs = net.at_node[node];
        // Nodes where exactly two segments meet lie in the middle of a chain and are not used as
        // starting points.
        if (segs.size() == 2) continue;
        for (std::size_t k = 0; k < segs.size(); ++k)
            if (!net.segments[segs[k]].used) chains.push_back(walk_chain(net, node, segs[k]));
    }
    // Segments still unused here belong to rings where every node has two segments. The walk
    // starts at the segment's a end and ends back at it.
    for (std::uint32_t id = 0; id < net.segments.size(); ++id)
        if (!net.segments[id].used) chains.push_back(walk_chain(net, net.segments[id].a, id));
    return chains;
}

std::vector<PixelPoint> project_chain(const qr::MappedGraph& graph, const Viewport& view,
                                      const std::vector<std::uint32_t>& chain) {
    std::vector<PixelPoint> line;
    line.reserve(chain.size());
    for (std::uint32_t n : chain) {
        const qr::NodeCoord c = graph.node_coord(n);
        line.push_back(project(view, c.lon, c.lat));
    }
    return line;
}

}  // namespace

// Matches on prefixes, so a class such as "motorway_link" takes its road's style. A missing or
// unknown class falls back to Service.
RoadStyle road_style(std::optional<std::string_view> road_class) {
    if (!road_class) return RoadStyle::Service;
    const std::string_view c = *road_class;
    if (c.starts_with("motorway")) return RoadStyle::Motorway;
    if (c.starts_with("trunk")) return RoadStyle::Trunk;
    if (c.starts_with("primary")) return RoadStyle::Primary;
    if (c.starts_with("secondary")) return RoadStyle::Secondary;
    if (c.starts_with("tertiary")) return RoadStyle::Tertiary;
    if (c == "unclassified" || c == "residential" || c == "living_street") return RoadStyle::Minor;
    return RoadStyle::Service;
}

// The enum value is the array index.
std::string_view road_style_name(RoadStyle style) { return kStyleNames[static_cast<std::size_t>(style)]; }

// index counts positions across all legs from 0, so the message names the position in the whole
// route rather than within its leg.
qr::Result<void> check_graph_covers(const qr::MappedGraph& graph, const RouteDocument& route) {
    std::size_t index = 0;
    for (const Leg& leg : route.legs) {
        for (const Position& p : leg.positions) {
            if (!graph.query_cell(p.lat, p.lon)) {
                const double south = graph.min_lat();
                const double west = graph.min_lon();
                const double cell = graph.cell_size_deg();
                // The grid extent in the message is the minimum corner plus cell size times rows
                // or columns.
                return qr::fail(qr::Error(
                    fmt::format("The graph file {} does not cover the route", graph.path()),
                    {fmt::format("position {} of the route (lat {}, lon {}) lies outside its grid "
                                 "(lat {} to {}, lon {} to {})",
                                 index, qr::text::f64(p.lat), qr::text::f64(p.lon), qr::text::fixed(south, 4),
                                 qr::text::fixed(south + cell * graph.grid_rows(), 4), qr::text::fixed(west, 4),
                                 qr::text::fixed(west + cell * graph.grid_cols(), 4))}));
            }
            ++index;
        }
    }
    return {};
}

qr::Result<RoadLayer> collect_roads(const qr::MappedGraph& graph, const Viewport& view) {
    const LonLatBox box = visible_box(view);
    const double centre_lat = (box.south + box.north) / 2.0;
    RoadLayer layer;
    // Decided once, from the scale at the centre latitude of the visible box.
    layer.minor_roads_left_out = metres_per_pixel(view, centre_lat) > kMinorRoadsMaxMetresPerPixel;
    std::array<StyleNetwork, kRoadStyleCount> networks;
    // The key puts the smaller node in the high 32 bits. Both directions of a two-way road give
    // the same key, for example nodes 7 and 3 both give 3 << 32 | 7, so the road is drawn once.
    absl::flat_hash_set<std::uint64_t> seen;  // node pairs, smaller index first
    for (std::uint32_t node : QR_TRY(nodes_in_box(graph, box))) {
        for (std::uint32_t e : QR_TRY(graph.out_edges(node))) {
            const qr::EdgeView edge = QR_TRY(graph.edge(e));
            const RoadStyle style = road_style(edge.road_class);
            // Relies on the enum order: only Service and Minor compare at or below Minor.
            if (layer.minor_roads_left_out && style <= RoadStyle::Minor) continue;
            // Self-loops are skipped; they would add a segment listed twice under one node.
            if (edge.target == node) continue;
            const std::uint32_t lo = std::min(node, edge.target);
            const std::uint32_t hi = std::max(node, edge.target);
            if (!seen.insert(std::uint64_t(lo) << 32 | hi).second) continue;
            // Only the source node needs to lie in the box, so roads leaving it run on to their
            // next node outside.
            add_segment(networks[static_cast<std::size_t>(style)], node, edge.target);
            // Counts distinct node pairs kept after the minor-road filter, not directed edges.
            ++layer.edge_count;
        }
    }
    // Walking the styles in enum order keeps layer.lines indexed by RoadStyle.
    for (std::size_t s = 0; s < kRoadStyleCount; ++s) {
        for (const auto& chain : chains_of(networks[s])) {
            // Thinning and the speck test both use 1 pixel: vertices closer than that add nothing
            // visible.
            const auto line = simplify_line(project_chain(graph, view, chain), 1.0);
            if (!is_speck(line, 1.0)) layer.lines[s].push_back(line);
        }
    }
    return layer;
}

}  // namespace route_view
