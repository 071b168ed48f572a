/*
 * MappedGraph reads a memory-mapped graph file in place. open maps the file, reads the header,
 * then derives section pointers from it. After that it loads the turn restrictions into vectors,
 * sets up the reverse adjacency and the main component, and locates the string pools. Node
 * accessors read fixed-size records straight from the mapping and abort the process on a node
 * index out of range. Edge-level problems are returned as errors instead. Restriction queries
 * binary-search the loaded vectors.
 */
#include "quorvel_routing/graph.hpp"

#include "graph_format.hpp"
#include "quorvel_routing/platform/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quorvel_routing {

using graph_format::read_i64;
using graph_format::read_u32;

namespace {
// Reserved for node indices: an out-of-range node ends the process instead of returning a Result.
[[noreturn]] void index_violation(const char* what, std::uint64_t index, std::uint64_t count) {
    std::fprintf(stderr, "quorvel_routing::graph: %s index %llu out of range (%llu)\n", what,
                 static_cast<unsigned long long>(index), static_cast<unsigned long long>(count));
    std::abort();
}
}  // namespace

std::optional<std::string_view> road_class_name(std::uint8_t road_class) {
    // The class code indexes the name table directly. Codes past its end give nullopt.
    if (road_class >= kRoadClassNames.size()) return std::nullopt;
    return kRoadClassNames[road_class];
}

std::optional<std::string_view> country_code(std::uint8_t country) {
    // Codes are 1-based with 0 meaning none, so code 1 reads kCountryCodes[0].
    if (country == 0 || country > kCountryCodes.size()) return std::nullopt;
    return kCountryCodes[country - 1];
}

std::weak_ordering operator<=>(const CellLb& a, const CellLb& b) {
    // std::strong_order gives doubles a total order, NaN included, before ties are broken by row
    // and then column.
    if (auto c = std::strong_order(a.lower_bound_m, b.lower_bound_m); c != 0) return c;
    if (auto c = a.row <=> b.row; c != 0) return c;
    return a.col <=> b.col;
}

IncomingEntry IncomingRange::operator[](std::uint32_t k) const {
    // Entries are 8 bytes each, read as two u32 values. k is not checked against the range's size.
    const std::uint8_t* p = first_ + 8 * std::size_t(k);
    return IncomingEntry{read_u32(p), read_u32(p + 4)};
}

// The order matters. Sections need the header, and the restrictions start at the base file end.
// The main component may be computed from the reverse adjacency, and the pools are found after the
// main component's section.
Result<MappedGraph> MappedGraph::open(const std::filesystem::path& path) {
    const std::string path_text = path.string();
    auto mapped = platform::MappedFile::open(path);
    if (!mapped) {
        const auto& failure = mapped.error();
        // An open failure names the path; a mapping failure does not.
        if (failure.failure == platform::MappedFile::Failure::Open)
            return fail(failure.os_error.context(fmt::format("Failed to open graph file: {}", path_text)));
        return fail(failure.os_error.context("Failed to memory-map graph file"));
    }
    MappedGraph g;
    g.file_ = std::move(*mapped);
    g.path_ = path_text;
    g.header_ = QR_TRY(graph_format::read_header(g.bytes()));
    QR_TRY(g.map_sections());

    graph_format::Restrictions restrictions =
        graph_format::read_restrictions(g.bytes(), g.header_, graph_format::sections_of(g.header_).base_file_end, g.path_);
    g.pairs_ = std::move(restrictions.pairs);
    g.triples_ = std::move(restrictions.triples);
    log::info(graph_format::kLogTarget, "Opened graph: {} nodes, {} edges, {}x{} grid, {} restriction pairs, {} OSM triples, {:.1f} MB",
              g.node_count(), g.edge_count(), g.grid_rows(), g.grid_cols(), g.pairs_.size(), g.triples_.size(),
              double(g.file_size()) / 1048576.0);

    QR_TRY(g.open_reverse_adjacency());
    QR_TRY(g.open_main_component());
    g.locate_string_pools();
    return g;
}

Result<void> MappedGraph::map_sections() {
    const GraphSections s = graph_format::sections_of(header_);
    // Every fixed section must lie inside the file before any pointer into it is formed.
    if (file_size() < s.base_file_end)
        return fail(fmt::format("Graph file truncated: {} bytes, expected at least {}", file_size(), s.base_file_end));
    const std::uint8_t* b = file_.data();
    node_records_ = b + s.node_records;
    node_osm_ids_ = b + s.node_osm_ids;
    edge_records_ = b + s.edge_records;
    cell_offsets_ = b + s.cell_offsets;
    cell_nodes_ = b + s.cell_nodes;
    long_lengths_ = b + s.long_lengths;
    node_record_size_ = s.node_record_size;
    edge_record_size_ = s.edge_record_size;
    return {};
}

const std::uint8_t* MappedGraph::node_record(std::uint32_t node) const {
    if (node >= node_count()) index_violation("node", node, node_count());
    return node_records_ + std::uint64_t(node) * node_record_size_;
}

std::uint32_t MappedGraph::first_edge(std::uint32_t node) const {
    // Unchecked, unlike node_record. edge_source's search only passes indices below node_count.
    return graph_format::read_first_edge(node_records_ + std::uint64_t(node) * node_record_size_);
}

NodeCoord MappedGraph::node_coord(std::uint32_t node) const { return graph_format::read_node_coord(node_record(node)); }

std::int64_t MappedGraph::node_osm_id(std::uint32_t node) const {
    if (node >= node_count()) index_violation("node", node, node_count());
    // OSM ids are stored as 8 bytes per node, indexed like the node records.
    return read_i64(node_osm_ids_ + 8 * std::uint64_t(node));
}

graph_format::ForwardView MappedGraph::forward_view() const {
    return {node_records_, edge_records_, node_record_size_, edge_record_size_, node_count(), edge_count()};
}

Result<EdgeRange> MappedGraph::out_edges(std::uint32_t node) const {
    if (node >= node_count()) index_violation("node", node, node_count());
    return forward_view().out_range(node);
}

Result<std::uint32_t> MappedGraph::out_degree(std::uint32_t node) const {
    const EdgeRange range = QR_TRY(out_edges(node));
    return range.size();
}

// Scans out-edges in order and returns the first edge to `to`, so parallel edges after it are
// never seen.
Result<std::optional<EdgeView>> MappedGraph::edge_between(std::uint32_t from, std::uint32_t to) const {
    const EdgeRange range = QR_TRY(out_edges(from));
    for (std::uint32_t e : range) {
        EdgeView view = QR_TRY(edge(e));
        if (view.target == to) return std::optional<EdgeView>(view);
    }
    return std::optional<EdgeView>();
}

Result<EdgeFields> MappedGraph::edge_fields(std::uint32_t edge) const {
    EdgeFields f;
    // read_edge_fields fails either for an edge index out of range or for a target beyond the node
    // count. The checks below tell these apart for the message.
    if (read_edge_fields(edge, f)) return f;
    if (edge >= edge_count())
        return fail(fmt::format("Edge index {} out of range (the file has {} edges)", edge, edge_count()));
    return fail(graph_format::target_error(edge, f.target, node_count()));
}

bool MappedGraph::read_edge_fields(std::uint32_t edge, EdgeFields& f) const noexcept {
    // This path reports failure only through the return value, never by aborting or allocating.
    if (edge >= edge_count()) return false;
    graph_format::read_edge_record(edge_records_ + std::uint64_t(edge) * edge_record_size_, long_lengths_,
                                   long_length_count(), version(), f);
    return f.target < node_count();
}

Result<EdgeView> MappedGraph::edge(std::uint32_t edge) const {
    const EdgeFields f = QR_TRY(edge_fields(edge));
    EdgeView v;
    v.target = f.target;
    v.length_m = f.length_m;
    v.maxspeed_kmh = f.maxspeed_kmh;
    v.elevation_from_m = f.elevation_from_m;
    v.elevation_to_m = f.elevation_to_m;
    v.access_class = f.access_class;
    v.toll = f.toll;
    v.has_elevation = f.has_elevation;
    // Unknown class or country codes become nullopt instead of failing the edge.
    v.road_class = road_class_name(f.road_class);
    v.country = country_code(f.country);
    graph_format::read_edge_extras(edge_records_ + std::uint64_t(edge) * edge_record_size_, edge_record_size_, v);
    return v;
}

// A binary search that relies on first edges never decreasing with the node index. With first
// edges [0, 3, 3, 7] and edge 5, lo ends at 3 and the source is node 2; node 1, with no edges, is
// skipped.
std::uint32_t MappedGraph::edge_source(std::uint32_t edge) const {
    if (node_count() <= 1) return 0;
    // First node whose first edge lies past `edge`; the source is the one before it.
    std::uint32_t lo = 0;
    std::uint32_t hi = node_count();
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (first_edge(mid) <= edge)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo is 0 only when the edge lies before node 0's first edge.
    return lo == 0 ? 0 : lo - 1;
}

Result<IncomingRange> MappedGraph::incoming(std::uint32_t node) const {
    if (node >= node_count()) index_violation("node", node, node_count());
    // Reads the reverse adjacency that open set up, whether it is embedded or built.
    return graph_format::read_incoming(reverse_.bytes, node_count(), edge_count(), node);
}

Result<std::uint32_t> MappedGraph::in_degree(std::uint32_t node) const {
    if (node >= node_count()) index_violation("node", node, node_count());
    // The degree comes from the entry span's bounds, without reading the entries.
    const auto span = QR_TRY(graph_format::read_entry_span(reverse_.bytes, edge_count(), node));
    return span.end - span.begin;
}

Result<std::optional<std::uint32_t>> MappedGraph::incoming_edge_idx_from_source_osm(std::uint32_t node,
                                                                                    std::int64_t source_osm_id) const {
    // A linear scan that compares OSM ids, so the first matching incoming edge wins.
    const IncomingRange entries = QR_TRY(incoming(node));
    for (const IncomingEntry entry : entries)
        if (node_osm_id(entry.source) == source_osm_id) return std::optional<std::uint32_t>(entry.edge);
    return std::optional<std::uint32_t>();
}

bool MappedGraph::in_main_component(std::uint32_t node) const {
    if (node >= node_count()) index_violation("node", node, node_count());
    return graph_format::read_member(main_component_.bytes, node);
}

std::uint32_t MappedGraph::main_component_count() const {
    // The count is cached only when the component was computed at open. The embedded bitset is
    // recounted on every call.
    if (main_component_count_) return *main_component_count_;
    return graph_format::count_members(main_component_.bytes, node_count());
}

bool MappedGraph::is_routable(std::uint32_t node) const {
    if (!in_main_component(node)) return false;
    const auto out = out_degree(node);
    // A degree read that fails counts as not routable, the same as degree 0.
    if (!out || *out == 0) return false;
    const auto in = in_degree(node);
    return in && *in > 0;
}

bool MappedGraph::has_restriction_pair(std::uint32_t from_edge, std::uint32_t to_edge) const {
    // std::binary_search needs pairs_ and triples_ sorted in the order their comparison defines.
    return std::binary_search(pairs_.begin(), pairs_.end(), RestrictionPair{from_edge, to_edge});
}

bool MappedGraph::has_osm_triple(std::int64_t from, std::int64_t via, std::int64_t to) const {
    return std::binary_search(triples_.begin(), triples_.end(), OsmTriple{from, via, to});
}

}  // namespace quorvel_routing
