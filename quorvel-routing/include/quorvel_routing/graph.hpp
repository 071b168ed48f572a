#pragma once
// The binary road graph file, memory-mapped and used in place: nodes, edges in CSR order, the
// cell grid, turn restrictions, the reverse adjacency and the main strongly connected component.
//
// Every index the reader takes from the file (edge targets, first-edge values, cell entries,
// reverse adjacency entries) is checked before it is used; an accessor that meets a bad one
// returns an error naming the corrupt record instead of reading out of bounds. Opening a file
// that carries its reverse adjacency and component stays O(1): nothing is scanned up front.

#include "quorvel_routing/platform/error.hpp"
#include "quorvel_routing/platform/mapped_file.hpp"

#include <absl/functional/function_ref.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_routing {

// "No node" / "no edge" where one may be absent.
inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
inline constexpr std::uint32_t kNoEdge = 0xFFFFFFFFu;

// Road class table: `road_class` value -> name; 14 and above mean no class.
inline constexpr std::array<std::string_view, 14> kRoadClassNames{
    "motorway",       "motorway_link", "trunk",         "trunk_link",   "primary",
    "primary_link",   "secondary",     "secondary_link", "tertiary",    "tertiary_link",
    "unclassified",   "residential",   "service",        "living_street"};
inline constexpr std::uint8_t kNoRoadClass = 14;

// Country table: `country` value v (1..46) -> kCountryCodes[v - 1]; 0 and above 46 mean none.
inline constexpr std::array<std::string_view, 46> kCountryCodes{
    "AT", "BE", "CH", "CZ", "DE", "DK", "ES", "FI", "FR", "GB", "HR", "HU", "IE", "IT", "LU", "NL",
    "NO", "PL", "PT", "RO", "SE", "SI", "SK", "BA", "BG", "GR", "LT", "LV", "EE", "RS", "ME", "MK",
    "AL", "XK", "BY", "UA", "MD", "AD", "MC", "LI", "SM", "VA", "MT", "CY", "IS", "TR"};
inline constexpr std::uint8_t kNoCountry = 0;

[[nodiscard]] std::optional<std::string_view> road_class_name(std::uint8_t road_class);
[[nodiscard]] std::optional<std::string_view> country_code(std::uint8_t country);

// The values of a graph file's header. Fields a version does not have are 0: the restriction
// payload from version 3 on, the reverse adjacency's offset from version 4 on.
struct GraphHeader {
    std::uint32_t version = 0;
    std::uint32_t node_count = 0;
    std::uint32_t edge_count = 0;
    float cell_size_deg = 0.0f;
    float min_lat = 0.0f;
    float min_lon = 0.0f;
    std::uint32_t grid_rows = 0;
    std::uint32_t grid_cols = 0;
    std::uint32_t long_length_count = 0;
    std::uint64_t restriction_payload_offset = 0;  // 0: none
    std::uint32_t restriction_pair_count = 0;      // as the header lists them
    std::uint32_t osm_triple_count = 0;
    std::uint64_t reverse_csr_offset = 0;  // 0: none
    bool operator==(const GraphHeader&) const = default;
};

struct NodeCoord {
    float lat = 0.0f;
    float lon = 0.0f;
};

// Half-open range of edge indices [begin, end); iterates the indices.
struct EdgeRange {
    std::uint32_t begin_edge = 0;
    std::uint32_t end_edge = 0;

    struct iterator {
        using iterator_category = std::input_iterator_tag;
        using value_type = std::uint32_t;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::uint32_t;
        std::uint32_t value = 0;
        std::uint32_t operator*() const { return value; }
        iterator& operator++() { ++value; return *this; }
        iterator operator++(int) { iterator old = *this; ++value; return old; }
        bool operator==(const iterator&) const = default;
    };
    [[nodiscard]] iterator begin() const { return {begin_edge}; }
    [[nodiscard]] iterator end() const { return {end_edge}; }
    [[nodiscard]] std::uint32_t size() const { return end_edge - begin_edge; }
    [[nodiscard]] bool empty() const { return begin_edge == end_edge; }
};

// One incoming entry of node v: the edge `edge` runs from `source` to v.
struct IncomingEntry {
    std::uint32_t source = 0;
    std::uint32_t edge = 0;
    bool operator==(const IncomingEntry&) const = default;
};

// The incoming entries of one node: 8-byte (source, edge) records, unaligned, in the file's
// encoding whether the reverse adjacency is mapped or was built at open. Every entry of a range
// handed out by MappedGraph::incoming has been checked (source < N, edge < E).
class IncomingRange {
public:
    IncomingRange() = default;
    IncomingRange(const std::uint8_t* first_entry, std::uint32_t count) : first_(first_entry), count_(count) {}

    [[nodiscard]] std::uint32_t size() const { return count_; }
    [[nodiscard]] bool empty() const { return count_ == 0; }
    [[nodiscard]] IncomingEntry operator[](std::uint32_t k) const;

    struct iterator {
        using iterator_category = std::input_iterator_tag;
        using value_type = IncomingEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = IncomingEntry;
        const IncomingRange* range = nullptr;
        std::uint32_t k = 0;
        IncomingEntry operator*() const { return (*range)[k]; }
        iterator& operator++() { ++k; return *this; }
        iterator operator++(int) { iterator old = *this; ++k; return old; }
        bool operator==(const iterator& o) const { return k == o.k; }
    };
    [[nodiscard]] iterator begin() const { return {this, 0}; }
    [[nodiscard]] iterator end() const { return {this, count_}; }

private:
    const std::uint8_t* first_ = nullptr;
    std::uint32_t count_ = 0;
};

// Forbids continuing from `from_edge` onto `to_edge`.
struct RestrictionPair {
    std::uint32_t from_edge = 0;
    std::uint32_t to_edge = 0;
    auto operator<=>(const RestrictionPair&) const = default;
};

// Forbids the OSM node sequence from, via, to.
struct OsmTriple {
    std::int64_t from = 0;
    std::int64_t via = 0;
    std::int64_t to = 0;
    auto operator<=>(const OsmTriple&) const = default;
};

// One decoded edge record.
struct EdgeView {
    std::optional<std::string_view> road_class;  // absent for class 14 and above
    std::optional<std::string_view> country;     // absent for 0 and above 46
    std::uint32_t target = 0;
    float length_m = 0.0f;
    float elevation_from_m = 0.0f;  // meaningful when has_elevation
    float elevation_to_m = 0.0f;
    std::uint32_t ext_word_14 = 0;   // 0 when the record is shorter than 18 bytes
    std::uint64_t ext_bytes_18 = 0;  // the 8 bytes as one little-endian value; 0 below 32 bytes
    std::uint32_t ext_word_26 = 0;   // 0 below 32 bytes
    std::uint8_t maxspeed_kmh = 0;   // 0 = none
    std::uint8_t ext_byte_30 = 0;    // 0 below 32 bytes
    std::uint8_t access_class = 0;   // 0..7
    bool toll = false;
    bool flag_bit1 = false;
    bool flag_bit2 = false;
    bool has_elevation = false;
};

// The fields of one edge record that costing and searching need, without the names looked up:
// the route search's inner loop decodes these in place.
struct EdgeFields {
    std::uint32_t target = 0;
    float length_m = 0.0f;
    float elevation_from_m = 0.0f;  // meaningful when has_elevation
    float elevation_to_m = 0.0f;
    std::uint8_t road_class = 0;    // 14 and above: no class
    std::uint8_t maxspeed_kmh = 0;  // 0 = none
    std::uint8_t country = 0;       // 0 and above 46: none
    std::uint8_t access_class = 0;  // 0..7
    bool toll = false;
    bool has_elevation = false;
};

struct NearestNode {
    std::uint32_t node = kNoNode;
    double distance_m = 0.0;
    bool operator==(const NearestNode&) const = default;
};

// The caller's test on a node index (for instance MappedGraph::is_routable).
using NodeTest = absl::FunctionRef<bool(std::uint32_t)>;

struct GridCell {
    std::int32_t row = 0;
    std::int32_t col = 0;
    bool operator==(const GridCell&) const = default;
};

struct CellBounds {
    double south = 0.0;
    double north = 0.0;
    double west = 0.0;
    double east = 0.0;
};

// One entry of the cell queue; ordered by the lower bound (IEEE 754 total order), then row,
// then column.
struct CellLb {
    double lower_bound_m = 0.0;
    std::int32_t row = 0;
    std::int32_t col = 0;
};
[[nodiscard]] std::weak_ordering operator<=>(const CellLb& a, const CellLb& b);
[[nodiscard]] inline bool operator==(const CellLb& a, const CellLb& b) { return (a <=> b) == 0; }

// Distance in metres from a point inside a cell to the nearest of its four sides.
[[nodiscard]] double dist_query_inside_cell_to_boundary_m(double lat, double lon, const CellBounds& cell);

// Where a string pool was found in the file (the pools are carried for later use).
struct StringPoolPosition {
    std::uint64_t start = 0;          // the tag
    std::uint64_t offsets_start = 0;  // start + 8
    std::uint64_t data_start = 0;     // start + 12 + 4K
    std::uint32_t entry_count = 0;    // K
    std::uint64_t end = 0;            // data_start + offsets[K]
};
enum class StringPoolKind : std::uint8_t { Tref = 0, Tnam = 1, Tdst = 2, Tjxr = 3 };

namespace graph_format {
struct ForwardView;
}  // namespace graph_format

class MappedGraph {
public:
    // Maps the file, checks it and prepares the restriction lists, the reverse adjacency and the
    // main component. Errors carry the texts of the file format's failure table.
    [[nodiscard]] static Result<MappedGraph> open(const std::filesystem::path& path);

    MappedGraph(MappedGraph&&) noexcept = default;
    MappedGraph& operator=(MappedGraph&&) noexcept = default;
    MappedGraph(const MappedGraph&) = delete;
    MappedGraph& operator=(const MappedGraph&) = delete;
    ~MappedGraph() = default;

    // The header.
    [[nodiscard]] const GraphHeader& header() const { return header_; }
    [[nodiscard]] std::uint32_t version() const { return header_.version; }
    [[nodiscard]] std::uint32_t node_count() const { return header_.node_count; }
    [[nodiscard]] std::uint32_t edge_count() const { return header_.edge_count; }
    [[nodiscard]] float cell_size_deg() const { return header_.cell_size_deg; }
    [[nodiscard]] float min_lat() const { return header_.min_lat; }
    [[nodiscard]] float min_lon() const { return header_.min_lon; }
    [[nodiscard]] std::uint32_t grid_rows() const { return header_.grid_rows; }
    [[nodiscard]] std::uint32_t grid_cols() const { return header_.grid_cols; }
    [[nodiscard]] std::uint32_t long_length_count() const { return header_.long_length_count; }

    // The file: its path, size and bytes (the landmark file checksums them).
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::uint64_t file_size() const { return file_.size(); }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return file_.bytes(); }

    // Nodes. The index must be below node_count() (checked; a violation is a programming error
    // and terminates).
    [[nodiscard]] NodeCoord node_coord(std::uint32_t node) const;
    [[nodiscard]] std::int64_t node_osm_id(std::uint32_t node) const;

    // [first_edge of node, first_edge of node + 1), ending at edge_count() for the last node.
    // Fails when the stored range is reversed or reaches past edge_count().
    [[nodiscard]] Result<EdgeRange> out_edges(std::uint32_t node) const;
    [[nodiscard]] Result<std::uint32_t> out_degree(std::uint32_t node) const;

    // Decodes edge `edge`. Fails when the index is not below edge_count() or the stored target
    // is not below node_count().
    [[nodiscard]] Result<EdgeView> edge(std::uint32_t edge) const;
    // The same record without the names and the extension fields, under the same checks.
    [[nodiscard]] Result<EdgeFields> edge_fields(std::uint32_t edge) const;
    // The same for the search's inner loop: false where edge_fields fails (it says why).
    [[nodiscard]] bool read_edge_fields(std::uint32_t edge, EdgeFields& fields) const noexcept;

    // The first out-edge of `from` whose target is `to`, in stored order: the one edge every
    // path step stands for (reports, battery simulation, energy estimates), even when a later
    // parallel edge is cheaper. None when `from` has no such edge.
    [[nodiscard]] Result<std::optional<EdgeView>> edge_between(std::uint32_t from, std::uint32_t to) const;

    // The node whose CSR range holds `edge`: the largest n with first_edge(n) <= edge (node 0
    // for graphs of at most one node).
    [[nodiscard]] std::uint32_t edge_source(std::uint32_t edge) const;

    // Incoming entries of a node, every entry checked. Fails naming the node or the entry.
    [[nodiscard]] Result<IncomingRange> incoming(std::uint32_t node) const;
    [[nodiscard]] Result<std::uint32_t> in_degree(std::uint32_t node) const;

    // The edge index of the first incoming entry of `node` whose source has OSM identifier
    // `source_osm_id`, in entry order.
    [[nodiscard]] Result<std::optional<std::uint32_t>> incoming_edge_idx_from_source_osm(
        std::uint32_t node, std::int64_t source_osm_id) const;

    // Main strongly connected component.
    [[nodiscard]] bool in_main_component(std::uint32_t node) const;
    // Number of nodes in the main component. For a mapped bitset this counts its bits (O(N / 8)),
    // so that opening such a file stays O(1) when nobody asks.
    [[nodiscard]] std::uint32_t main_component_count() const;
    // In the main component with out-degree > 0 and in-degree > 0. A node whose stored ranges
    // are corrupt is not routable.
    [[nodiscard]] bool is_routable(std::uint32_t node) const;

    // Turn restrictions, sorted ascending.
    [[nodiscard]] std::span<const RestrictionPair> restriction_pairs() const { return pairs_; }
    [[nodiscard]] std::span<const OsmTriple> osm_triples() const { return triples_; }
    [[nodiscard]] bool has_restriction_pair(std::uint32_t from_edge, std::uint32_t to_edge) const;
    [[nodiscard]] bool has_osm_triple(std::int64_t from, std::int64_t via, std::int64_t to) const;

    // Where the derived structures come from: the file, or built at open.
    [[nodiscard]] bool reverse_csr_is_mapped() const { return reverse_.owned.empty(); }
    [[nodiscard]] bool main_component_is_mapped() const { return main_component_.owned.empty(); }
    [[nodiscard]] std::optional<StringPoolPosition> string_pool(StringPoolKind kind) const {
        return pools_[static_cast<std::size_t>(kind)];
    }

    // Grid cell of a point (32-bit float arithmetic), or none outside the grid.
    [[nodiscard]] std::optional<GridCell> query_cell(double lat, double lon) const;
    [[nodiscard]] CellBounds cell_bounds(std::int32_t row, std::int32_t col) const;

    // The closest node passing `test` within max_dist_m, best-first over the grid cells. Fails
    // only on a corrupt cell list.
    [[nodiscard]] Result<std::optional<NearestNode>> find_nearest(double lat, double lon,
                                                                  double max_dist_m,
                                                                  NodeTest test) const;
    // Every node passing `test` within radius_m, nearest first (stable among equal distances).
    [[nodiscard]] Result<std::vector<NearestNode>> find_within(double lat, double lon, double radius_m,
                                                               NodeTest test) const;

private:
    // A derived structure in its file encoding (from its tag on): used in place from the
    // mapping, or built at open into `owned` when the file holds no valid one.
    struct DerivedSection {
        const std::uint8_t* bytes = nullptr;
        std::vector<std::uint8_t> owned;
    };

    MappedGraph() = default;

    // The stages of open, each on the half-built graph.
    [[nodiscard]] Result<void> map_sections();
    [[nodiscard]] Result<void> open_reverse_adjacency();
    [[nodiscard]] Result<void> open_main_component();
    [[nodiscard]] Result<void> compute_main_component();
    void locate_string_pools();
    // Where the main component's section belongs: right after the reverse adjacency's.
    [[nodiscard]] std::optional<std::uint64_t> main_component_offset() const;

    [[nodiscard]] std::uint32_t first_edge(std::uint32_t node) const;
    // The forward adjacency over the mapped records (out_edges, and the derived sections' builders).
    [[nodiscard]] graph_format::ForwardView forward_view() const;
    [[nodiscard]] const std::uint8_t* node_record(std::uint32_t node) const;
    // Calls visit(node) for each node of a cell, the nodes checked; fails on a corrupt list.
    [[nodiscard]] Result<void> for_each_cell_node(std::int32_t row, std::int32_t col,
                                                  absl::FunctionRef<void(std::uint32_t)> visit) const;

    platform::MappedFile file_;
    std::string path_;
    GraphHeader header_;
    // Where the fixed sections start in the mapping, and their record sizes.
    const std::uint8_t* node_records_ = nullptr;
    const std::uint8_t* node_osm_ids_ = nullptr;
    const std::uint8_t* edge_records_ = nullptr;
    const std::uint8_t* cell_offsets_ = nullptr;
    const std::uint8_t* cell_nodes_ = nullptr;
    const std::uint8_t* long_lengths_ = nullptr;
    std::uint32_t node_record_size_ = 0;
    std::uint32_t edge_record_size_ = 0;

    std::vector<RestrictionPair> pairs_;
    std::vector<OsmTriple> triples_;
    DerivedSection reverse_;
    DerivedSection main_component_;
    std::optional<std::uint32_t> main_component_count_;  // known when computed at open
    std::array<std::optional<StringPoolPosition>, 4> pools_{};
};

}  // namespace quorvel_routing
