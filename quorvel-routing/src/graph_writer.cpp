/*
 * Turns a GraphDescription into the bytes of a graph file, written either to a file on disk or
 * into a byte buffer. plan_file validates the input and fills a Plan: the header, each node's grid
 * cell, the CSR edge order, the long-length table and the offsets of the optional sections.
 * build_derived then builds the reverse-adjacency and main-component sections from that plan.
 * write_graph emits every section in file order through a ByteSink and returns the layout. The
 * format version gates the optional parts: restriction payload from 3, reverse adjacency from 4,
 * main component from 5 and only together with the reverse adjacency, and string pools only when
 * the main component is embedded.
 */
#include "quorvel_routing/graph_writer.hpp"

#include "graph_format.hpp"
#include "quorvel_routing/platform/mapped_file.hpp"
#include "quorvel_routing/platform/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

namespace quorvel_routing {

namespace {

using graph_format::ByteSink;

struct Pool {
    // min_version is the lowest format version allowed to carry this pool.
    const std::vector<std::string>* entries;  // null: not written
    std::uint32_t min_version;
};

// The position of each pool must match kPoolNames and kPoolTags, which are indexed with the same
// i. tref needs version 6 and the other three need version 7.
std::array<Pool, 4> pools_of(const GraphDescription& g) {
    const auto entries = [](const std::optional<std::vector<std::string>>& pool) { return pool ? &*pool : nullptr; };
    return {{{entries(g.tref_pool), 6}, {entries(g.tnam_pool), 7}, {entries(g.tdst_pool), 7}, {entries(g.tjxr_pool), 7}}};
}

// What goes where: the header, the CSR order, the grid and the long-length table.
struct Plan {
    GraphFileLayout layout;
    bool with_payload = false;
    bool with_rcsr = false;
    bool with_mccm = false;
    // Prefix offsets: the outgoing edges of node u occupy file edge indices first_edge[u] up to
    // first_edge[u + 1].
    std::vector<std::uint32_t> first_edge;  // N + 1
    std::vector<std::uint32_t> order;       // file edge index -> input index
    // Flat cell index of each node, computed as row * grid_cols + col.
    std::vector<std::uint32_t> node_cell;
    // cell_count + 1 prefix offsets into the grid's node list.
    std::vector<std::uint32_t> cell_offsets;
    std::vector<float> long_lengths;
};

// Counts must stay strictly below the u32 maximum. Access classes must lie in 0 to 7. For the cell
// size, !(x > 0) rejects zero, negatives and NaN, and isfinite rejects infinity.
Result<void> check_records(const GraphDescription& g) {
    if (g.version < graph_format::kMinVersion || g.version > graph_format::kMaxVersion)
        return fail(fmt::format("Cannot write graph format version {}: expected 1\u20137", g.version));
    if (g.nodes.size() >= std::numeric_limits<std::uint32_t>::max())
        return fail(fmt::format("Too many nodes for a graph file: {}", g.nodes.size()));
    if (g.edges.size() >= std::numeric_limits<std::uint32_t>::max())
        return fail(fmt::format("Too many edges for a graph file: {}", g.edges.size()));
    const std::size_t n = g.nodes.size();
    for (std::size_t i = 0; i < g.edges.size(); ++i) {
        const GraphWriterEdge& edge = g.edges[i];
        if (edge.from >= n || edge.to >= n)
            return fail(fmt::format("Edge {} runs from node {} to node {}, but the graph has {} nodes", i, edge.from,
                                    edge.to, n));
        if (edge.access_class > 7)
            return fail(fmt::format("Edge {} has access class {} (expected 0 to 7)", i, edge.access_class));
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(g.nodes[i].lat) || !std::isfinite(g.nodes[i].lon))
            return fail(fmt::format("Node {} has a non-finite coordinate", i));
    if (!(g.cell_size_deg > 0.0f) || !std::isfinite(g.cell_size_deg))
        return fail(fmt::format("Cell size must be a positive number of degrees, got {}", text::f32(g.cell_size_deg)));
    return {};
}

// Any present pool must meet its minimum version and requires the main-component section to be
// embedded. Each pool must also keep its entry count and text size within u32. A supplied
// main-component list must have exactly one entry per node, whether or not it is written.
Result<void> check_pools(const GraphDescription& g, bool with_mccm) {
    const auto pools = pools_of(g);
    for (std::size_t i = 0; i < pools.size(); ++i) {
        const Pool& pool = pools[i];
        const char* name = graph_format::kPoolNames[i];
        if (pool.entries == nullptr) continue;
        if (g.version < pool.min_version)
            return fail(fmt::format("The {} string pool needs graph format version {} or later", name, pool.min_version));
        if (!with_mccm)
            return fail(
                fmt::format("The {} string pool needs the reverse adjacency and the main component embedded", name));
        if (pool.entries->size() >= std::numeric_limits<std::uint32_t>::max())
            return fail(fmt::format("The {} string pool has too many entries", name));
        if (graph_format::pool_text_size(*pool.entries) > std::numeric_limits<std::uint32_t>::max())
            return fail(fmt::format("The {} string pool holds more than 4 GiB of text", name));
    }
    if (g.main_component && g.main_component->size() != g.nodes.size())
        return fail(fmt::format("Main component list has {} entries for {} nodes", g.main_component->size(),
                                g.nodes.size()));
    return {};
}

// The grid given, or the smallest one from the smallest coordinates that holds every node.
void size_grid(const GraphDescription& g, GraphHeader& h) {
    h.cell_size_deg = g.cell_size_deg;
    if (g.grid) {
        h.min_lat = g.grid->min_lat;
        h.min_lon = g.grid->min_lon;
        h.grid_rows = g.grid->rows;
        h.grid_cols = g.grid->cols;
        return;
    }
    // With no nodes the grid is 1 x 1, and min_lat and min_lon keep the header's defaults.
    h.grid_rows = h.grid_cols = 1;
    if (g.nodes.empty()) return;
    h.min_lat = g.nodes[0].lat;
    h.min_lon = g.nodes[0].lon;
    for (const auto& node : g.nodes) {
        h.min_lat = std::min(h.min_lat, node.lat);
        h.min_lon = std::min(h.min_lon, node.lon);
    }
    std::int64_t rows = 1;
    std::int64_t cols = 1;
    // Rows and columns are sized by running each node through grid_cell_of, so the extent matches
    // the cell assignment that plan_grid and the reader compute.
    for (const auto& node : g.nodes) {
        const GridCell cell = graph_format::grid_cell_of(h, node.lat, node.lon);
        rows = std::max<std::int64_t>(rows, std::int64_t(cell.row) + 1);
        cols = std::max<std::int64_t>(cols, std::int64_t(cell.col) + 1);
    }
    h.grid_rows = static_cast<std::uint32_t>(rows);
    h.grid_cols = static_cast<std::uint32_t>(cols);
}

// Each node's cell and the cells' offsets into the node list.
Result<void> plan_grid(const GraphDescription& g, Plan& plan) {
    GraphHeader& h = plan.layout.header;
    size_grid(g, h);
    const std::uint64_t cell_count = std::uint64_t(h.grid_rows) * h.grid_cols;
    // The cap keeps every flat cell index representable in the u32 node_cell entries.
    if (cell_count > (std::uint64_t(1) << 31))
        return fail(fmt::format("Grid of {} x {} cells is too large", h.grid_rows, h.grid_cols));
    plan.node_cell.resize(g.nodes.size());
    plan.cell_offsets.assign(cell_count + 1, 0);
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        const auto& node = g.nodes[i];
        const GridCell cell = graph_format::grid_cell_of(h, node.lat, node.lon);
        if (cell.row < 0 || cell.col < 0 || std::uint32_t(cell.row) >= h.grid_rows ||
            std::uint32_t(cell.col) >= h.grid_cols)
            return fail(fmt::format("Node {} at ({}, {}) lies outside the grid", i, text::f32(node.lat),
                                    text::f32(node.lon)));
        plan.node_cell[i] = static_cast<std::uint32_t>(std::uint64_t(cell.row) * h.grid_cols + std::uint64_t(cell.col));
        // Counts go into slot cell + 1, and the prefix sum below turns them into start offsets.
        // For example, three cells with nodes in cells 0, 2 and 2 give counts [0,1,0,2] and
        // offsets [0,1,1,3].
        ++plan.cell_offsets[std::size_t(plan.node_cell[i]) + 1];
    }
    for (std::uint64_t k = 0; k < cell_count; ++k) plan.cell_offsets[k + 1] += plan.cell_offsets[k];
    return {};
}

// CSR order: a stable counting sort of the edges by source node; then the long-length table.
Result<void> plan_edges(const GraphDescription& g, Plan& plan) {
    const std::size_t n = g.nodes.size();
    const std::size_t e = g.edges.size();
    plan.first_edge.assign(n + 1, 0);
    for (const auto& edge : g.edges) ++plan.first_edge[std::size_t(edge.from) + 1];
    for (std::size_t i = 0; i < n; ++i) plan.first_edge[i + 1] += plan.first_edge[i];
    plan.order.resize(e);
    plan.layout.file_edge_index.assign(e, 0);
    // The cursor starts at each node's first slot. Edges are placed in input order, so edges
    // sharing a source keep their input order. For example, sources 1, 0, 1 give first_edge
    // [0,1,3] and order [1,0,2].
    std::vector<std::uint32_t> cursor(plan.first_edge.begin(), plan.first_edge.end() - 1);
    for (std::uint32_t i = 0; i < e; ++i) {
        const std::uint32_t f = cursor[g.edges[i].from]++;
        plan.order[f] = i;
        // file_edge_index is the inverse of order. The restriction writer uses it to translate
        // input edge indices.
        plan.layout.file_edge_index[i] = f;
    }
    plan.long_lengths = graph_format::long_lengths_of(g.edges, plan.order);
    // The table is indexed by the u16 length code.
    if (plan.long_lengths.size() > 0x10000)
        return fail(fmt::format("Too many edges of 6553.5 m or more for the long-length table: {} (at most 65536)",
                                plan.long_lengths.size()));
    plan.layout.header.long_length_count = static_cast<std::uint32_t>(plan.long_lengths.size());
    return {};
}

// The offsets of the sections behind the fixed ones, in file order.
Result<void> plan_offsets(const GraphDescription& g, Plan& plan) {
    GraphFileLayout& layout = plan.layout;
    GraphHeader& h = layout.header;
    layout.sections = graph_format::sections_of(h);
    // Optional sections follow the fixed ones in this order: restriction payload, reverse
    // adjacency, main component, then each present pool. write_graph must emit them in the same
    // order.
    std::uint64_t cursor = layout.sections.base_file_end;
    if (plan.with_payload) {
        h.restriction_payload_offset = cursor;
        // The payload takes an 8-byte header, 8 bytes per restriction pair and 24 bytes per OSM
        // triple.
        cursor += 8 + 8 * std::uint64_t(g.restriction_pairs.size()) + 24 * std::uint64_t(g.osm_triples.size());
    }
    if (plan.with_rcsr) {
        h.reverse_csr_offset = cursor;
        cursor += graph_format::reverse_adjacency_size(h.node_count, h.edge_count);
    }
    if (plan.with_mccm) {
        layout.main_component_offset = cursor;
        cursor += graph_format::main_component_size(h.node_count);
    }
    const auto pools = pools_of(g);
    for (std::size_t i = 0; i < pools.size(); ++i) {
        if (pools[i].entries == nullptr) continue;
        layout.string_pool_offsets[i] = cursor;
        cursor += graph_format::pool_size(*pools[i].entries);
    }
    layout.file_size = cursor;
    if (g.restriction_pairs.size() > std::numeric_limits<std::uint32_t>::max() ||
        g.osm_triples.size() > std::numeric_limits<std::uint32_t>::max())
        return fail("Too many turn restrictions for a graph file");
    // Restriction counts go into the header for every version from 3 on, even when the payload
    // itself is not written.
    if (g.version >= 3) {
        h.restriction_pair_count = static_cast<std::uint32_t>(g.restriction_pairs.size());
        h.osm_triple_count = static_cast<std::uint32_t>(g.osm_triples.size());
    }
    return {};
}

Result<Plan> plan_file(const GraphDescription& g) {
    QR_TRY(check_records(g));
    Plan plan;
    plan.with_payload = g.version >= 3 && g.write_restriction_payload;
    plan.with_rcsr = g.version >= 4 && g.embed_reverse_csr;
    // The main component requires the reverse adjacency, and check_pools relies on this flag.
    plan.with_mccm = g.version >= 5 && plan.with_rcsr && g.embed_main_component;
    QR_TRY(check_pools(g, plan.with_mccm));
    GraphHeader& h = plan.layout.header;
    h.version = g.version;
    h.node_count = static_cast<std::uint32_t>(g.nodes.size());
    h.edge_count = static_cast<std::uint32_t>(g.edges.size());
    QR_TRY(plan_grid(g, plan));
    QR_TRY(plan_edges(g, plan));
    // plan_offsets runs last because it sizes sections from header fields, such as node_count and
    // edge_count, that the earlier steps set.
    QR_TRY(plan_offsets(g, plan));
    return plan;
}

// The derived sections, built from the writer's own arrays as the reader would build them.
struct Derived {
    std::vector<std::uint8_t> reverse;
    std::vector<std::uint8_t> main_component;
};

Result<Derived> build_derived(const GraphDescription& g, const Plan& plan) {
    Derived d;
    const std::uint32_t n = plan.layout.header.node_count;
    const std::uint32_t e = plan.layout.header.edge_count;
    // These lambdas return Result to fit graph_format's callbacks. out_range and target read the
    // planned CSR order, so no file bytes are needed.
    const auto out_range = [&](std::uint32_t u) -> Result<EdgeRange> {
        return EdgeRange{plan.first_edge[u], plan.first_edge[u + 1]};
    };
    const auto target = [&](std::uint32_t f) -> Result<std::uint32_t> { return g.edges[plan.order[f]].to; };
    if (plan.with_rcsr) d.reverse = QR_TRY(graph_format::build_reverse_adjacency(n, e, out_range, target));
    if (!plan.with_mccm) return d;
    // A supplied main-component list is encoded as given. Otherwise it is computed from the
    // outgoing edges plus the incoming edges read back from the reverse adjacency just built.
    if (g.main_component) {
        d.main_component = graph_format::encode_main_component(*g.main_component);
        return d;
    }
    const auto incoming = [&](std::uint32_t v) { return graph_format::read_incoming(d.reverse.data(), n, e, v); };
    const auto scc = QR_TRY(graph_format::seed_component(n, out_range, target, incoming));
    d.main_component = graph_format::encode_main_component(scc.member);
    return d;
}

Result<GraphFileLayout> write_graph(const GraphDescription& g, ByteSink& out) {
    Plan plan = QR_TRY(plan_file(g));
    const Derived derived = QR_TRY(build_derived(g, plan));
    const GraphFileLayout& layout = plan.layout;
    // Sections are written in the order plan_offsets assigned. The derived vectors stay empty when
    // their section is disabled.
    graph_format::write_header(layout.header, out);
    graph_format::write_nodes(g.nodes, plan.first_edge, layout.sections.node_record_size, out);
    graph_format::write_edges(g.edges, plan.order, layout.sections.edge_record_size, out);
    graph_format::write_grid(plan.cell_offsets, plan.node_cell, out);
    graph_format::write_long_lengths(plan.long_lengths, out);
    if (plan.with_payload) graph_format::write_restrictions(g, layout.file_edge_index, out);
    out.bytes(derived.reverse);
    out.bytes(derived.main_component);
    const auto pools = pools_of(g);
    for (std::size_t i = 0; i < pools.size(); ++i)
        if (pools[i].entries != nullptr) graph_format::write_pool(*pools[i].entries, graph_format::kPoolTags[i], out);
    out.flush();
    return std::move(plan.layout);
}

}  // namespace

Result<GraphFileLayout> write_graph_file(const std::filesystem::path& path, const GraphDescription& graph) {
    const std::string path_text = path.string();
    // The unique_ptr closes the file on every early return.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file)
        return fail(Error(os_error_message(errno)).context(fmt::format("Failed to create graph file: {}", path_text)));
    ByteSink out(file.get());
    auto layout = write_graph(graph, out);
    if (!layout) return fail(std::move(layout).error().context(fmt::format("Failed to write graph file: {}", path_text)));
    int error = out.error();
    // On success the file is closed explicitly so that a failing fclose is reported. EIO stands in
    // when errno is zero.
    if (error == 0 && std::fclose(file.release()) != 0) error = errno != 0 ? errno : EIO;
    if (error != 0)
        return fail(Error(os_error_message(error)).context(fmt::format("Failed to write graph file: {}", path_text)));
    return layout;
}

// Builds the same bytes and layout as write_graph_file, but into memory.
Result<EncodedGraph> encode_graph(const GraphDescription& graph) {
    EncodedGraph encoded;
    ByteSink out(&encoded.bytes);
    encoded.layout = QR_TRY(write_graph(graph, out));
    return encoded;
}

// The road class code is the name's index in kRoadClassNames, found by linear search. An unknown
// name gives nullopt.
std::optional<std::uint8_t> road_class_code(std::string_view name) {
    for (std::size_t i = 0; i < kRoadClassNames.size(); ++i)
        if (kRoadClassNames[i] == name) return static_cast<std::uint8_t>(i);
    return std::nullopt;
}

std::optional<std::uint8_t> country_value(std::string_view iso_code) {
    for (std::size_t i = 0; i < kCountryCodes.size(); ++i)
        if (kCountryCodes[i] == iso_code) return static_cast<std::uint8_t>(i + 1);
    return std::nullopt;
}

}  // namespace quorvel_routing
