#pragma once
// The graph file's layout, shared by the reader and our writer: constants, the header record's
// codec, section arithmetic, and one read/write pair per section, each beside its twin
// (graph_format.cpp). The reader maps the file and reads sections in place; the writer streams
// the same sections, in the same order, into a ByteSink.

#include "little_endian.hpp"
#include "quorvel_routing/graph.hpp"
#include "quorvel_routing/graph_writer.hpp"
#include "quorvel_routing/platform/error.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_routing::graph_format {

// The log target of everything the reader reports.
inline constexpr std::string_view kLogTarget = "quorvel_routing::graph";

inline constexpr std::uint32_t kMagic = 0x4C525651u;  // "QVRL" read as a little-endian u32
inline constexpr std::uint64_t kHeaderSize = 64;
inline constexpr std::uint32_t kMinVersion = 1;
inline constexpr std::uint32_t kMaxVersion = 7;

inline constexpr std::uint8_t kFlagToll = 1u << 0;
inline constexpr std::uint8_t kFlagBit1 = 1u << 1;
inline constexpr std::uint8_t kFlagBit2 = 1u << 2;
inline constexpr std::uint8_t kFlagHasElevation = 1u << 3;
inline constexpr std::uint8_t kFlagLongLength = 1u << 4;
inline constexpr unsigned kAccessClassShift = 5;

// Section tags as little-endian u32 values of their four ASCII bytes.
inline constexpr std::uint32_t tag(const char (&s)[5]) {
    return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
           std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}
inline constexpr std::uint32_t kTagRcsr = tag("RCSR");
inline constexpr std::uint32_t kTagMccm = tag("MCCM");
inline constexpr std::uint32_t kPoolTags[4] = {tag("TREF"), tag("TNAM"), tag("TDST"), tag("TJXR")};
inline constexpr const char* kPoolNames[4] = {"TREF", "TNAM", "TDST", "TJXR"};

using little_endian::put_f32;
using little_endian::put_u16;
using little_endian::put_u32;
using little_endian::put_u64;
using little_endian::read_f32;
using little_endian::read_i64;
using little_endian::read_u16;
using little_endian::read_u32;
using little_endian::read_u64;

// Saturating arithmetic: a layout that does not fit 64 bits can never fit a file either.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t s = a + b;
    return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}
// [offset, offset + size) lies within a file of `len` bytes.
inline bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t len) {
    return offset <= len && size <= len - offset;
}

// Sequential output into a file or a byte vector, through one buffer.
class ByteSink {
public:
    explicit ByteSink(std::FILE* file) : file_(file) { buffer_.reserve(kBufferSize); }
    explicit ByteSink(std::vector<std::uint8_t>* memory) : memory_(memory) {}

    void bytes(const void* data, std::size_t n);
    void bytes(std::span<const std::uint8_t> data) { bytes(data.data(), data.size()); }
    void u32(std::uint32_t v) {
        std::uint8_t b[4];
        put_u32(b, v);
        bytes(b, 4);
    }
    void i64(std::int64_t v) {
        std::uint8_t b[8];
        put_u64(b, static_cast<std::uint64_t>(v));
        bytes(b, 8);
    }
    void f32(float v) {
        std::uint8_t b[4];
        put_f32(b, v);
        bytes(b, 4);
    }
    void flush();
    [[nodiscard]] int error() const { return errno_; }

private:
    static constexpr std::size_t kBufferSize = 1u << 20;
    void raw_write(const std::uint8_t* p, std::size_t n);

    std::FILE* file_ = nullptr;
    std::vector<std::uint8_t>* memory_ = nullptr;
    std::vector<std::uint8_t> buffer_;
    int errno_ = 0;
};

// ---- Layout arithmetic ---------------------------------------------------------------------

// 12/16/20 and 14/18/32 bytes by version (versions outside 1..7 are treated as 7).
[[nodiscard]] std::uint32_t node_record_size(std::uint32_t version);
[[nodiscard]] std::uint32_t edge_record_size(std::uint32_t version);
[[nodiscard]] std::uint64_t reverse_adjacency_size(std::uint32_t node_count, std::uint32_t edge_count);
[[nodiscard]] std::uint64_t main_component_size(std::uint32_t node_count);  // 12 + (N + 7) / 8
[[nodiscard]] GraphSections sections_of(const GraphHeader& header);

// The grid cell of a point, in 32-bit float arithmetic, not checked against the grid's size.
[[nodiscard]] GridCell grid_cell_of(const GraphHeader& header, float lat, float lon);

// ---- Error texts for corrupt records found after open ----------------------------------------

[[nodiscard]] Error out_range_error(std::uint32_t node, std::uint32_t begin, std::uint32_t end,
                                    std::uint32_t edge_count);
[[nodiscard]] Error target_error(std::uint32_t edge, std::uint32_t target, std::uint32_t node_count);
[[nodiscard]] Error entry_span_error(std::uint32_t node, std::uint32_t begin, std::uint32_t end,
                                     std::uint32_t edge_count);
[[nodiscard]] Error entry_error(std::uint32_t entry, std::uint32_t node, std::uint32_t source, std::uint32_t edge,
                                std::uint32_t node_count, std::uint32_t edge_count);

// ---- Header --------------------------------------------------------------------------------

// The header at the start of the file; fails on a file shorter than a header, another magic or
// an unsupported version. Fields a version does not have read as 0.
[[nodiscard]] Result<GraphHeader> read_header(std::span<const std::uint8_t> bytes);
void write_header(const GraphHeader& header, ByteSink& out);

// ---- Nodes ---------------------------------------------------------------------------------

inline NodeCoord read_node_coord(const std::uint8_t* record) {
    return NodeCoord{read_f32(record), read_f32(record + 4)};
}
inline std::uint32_t read_first_edge(const std::uint8_t* record) { return read_u32(record + 8); }

// The nodes and edges as the reader maps them: the forward adjacency, every stored index checked.
struct ForwardView {
    const std::uint8_t* node_records;
    const std::uint8_t* edge_records;
    std::uint32_t node_record_size;
    std::uint32_t edge_record_size;
    std::uint32_t node_count;
    std::uint32_t edge_count;

    // [first_edge of node, first_edge of node + 1), ending at edge_count for the last node.
    Result<EdgeRange> out_range(std::uint32_t node) const {
        const std::uint32_t begin = read_first_edge(node_records + std::uint64_t(node) * node_record_size);
        const std::uint32_t end = node + 1 < node_count
                                      ? read_first_edge(node_records + (std::uint64_t(node) + 1) * node_record_size)
                                      : edge_count;
        if (begin > end || end > edge_count) return fail(out_range_error(node, begin, end, edge_count));
        return EdgeRange{begin, end};
    }
    // The target of an edge below edge_count.
    Result<std::uint32_t> target(std::uint32_t edge) const {
        const std::uint32_t t = read_u32(edge_records + std::uint64_t(edge) * edge_record_size);
        if (t >= node_count) return fail(target_error(edge, t, node_count));
        return t;
    }
};

// Node records in node order (with each node's first edge), then the OSM identifiers.
void write_nodes(const std::vector<GraphWriterNode>& nodes, std::span<const std::uint32_t> first_edge,
                 std::uint32_t record_size, ByteSink& out);

// ---- Edges ---------------------------------------------------------------------------------

// The length along a sloped edge from its horizontal run and its rise.
[[nodiscard]] float slope_length(const EdgeFields& f);
// The fields of one edge record; the length from its code (decimetres, or an index into the
// long-length table at `long_lengths`). The target is not checked here.
inline void read_edge_record(const std::uint8_t* p, const std::uint8_t* long_lengths, std::uint32_t long_count,
                             std::uint32_t version, EdgeFields& f) {
    f.target = read_u32(p);
    const std::uint16_t length_code = read_u16(p + 4);
    f.road_class = p[6];
    f.maxspeed_kmh = p[7];
    const std::uint8_t flags = p[8];
    f.country = p[9];
    f.elevation_from_m = float(read_u16(p + 10)) / 10.0f;
    f.elevation_to_m = float(read_u16(p + 12)) / 10.0f;
    f.toll = (flags & kFlagToll) != 0;
    f.has_elevation = (flags & kFlagHasElevation) != 0;
    f.access_class = static_cast<std::uint8_t>(flags >> kAccessClassShift);
    if (flags & kFlagLongLength)
        f.length_m = length_code < long_count ? read_f32(long_lengths + 4 * std::uint64_t(length_code)) : 0.0f;
    else
        f.length_m = float(length_code) / 10.0f;
    // Version 1 stored the horizontal length of a sloped edge.
    if (version == 1 && f.has_elevation) f.length_m = slope_length(f);
}
// The two flag bits and the extension fields, which a record has only from 18 and 32 bytes on.
void read_edge_extras(const std::uint8_t* p, std::uint32_t record_size, EdgeView& view);
// The long-length table: the lengths from 6553.5 m on, in file edge order (`order[f]` is the
// input index of file edge f).
[[nodiscard]] std::vector<float> long_lengths_of(const std::vector<GraphWriterEdge>& edges,
                                                 std::span<const std::uint32_t> order);
// Edge records in file order; a long length's code is its index in the table.
void write_edges(const std::vector<GraphWriterEdge>& edges, std::span<const std::uint32_t> order,
                 std::uint32_t record_size, ByteSink& out);
void write_long_lengths(std::span<const float> table, ByteSink& out);

// ---- Grid ----------------------------------------------------------------------------------

// The node list of one cell, its range checked against the node count.
struct CellSlice {
    const std::uint8_t* first;
    std::uint32_t count;
};
[[nodiscard]] Result<CellSlice> read_cell(const std::uint8_t* cell_offsets, const std::uint8_t* cell_nodes,
                                          const GraphHeader& header, std::int32_t row, std::int32_t col);
// Cell offsets, then the nodes of each cell in node order; `node_cell[i]` is node i's cell.
void write_grid(std::span<const std::uint32_t> cell_offsets, std::span<const std::uint32_t> node_cell,
                ByteSink& out);

// ---- Turn restrictions ---------------------------------------------------------------------

struct Restrictions {
    std::vector<RestrictionPair> pairs;
    std::vector<OsmTriple> triples;
};
// The payload the header points to, as far as it is intact, each mishap logged as a warning;
// the lists come back sorted.
[[nodiscard]] Restrictions read_restrictions(std::span<const std::uint8_t> bytes, const GraphHeader& header,
                                             std::uint64_t base_file_end, const std::string& path);
// Pair edge indices are input edge indices, translated through `file_edge_index`.
void write_restrictions(const GraphDescription& graph, std::span<const std::uint32_t> file_edge_index,
                        ByteSink& out);

// ---- Reverse adjacency ---------------------------------------------------------------------

// The encoded section (tag, N, E, N + 1 offsets, E (source, edge) entries) is the one shape of
// the reverse adjacency: used in place from the mapping, or built in memory when the file has no
// valid one, and written as it is built.
//
// Whether the section at `offset` lies within the file and its tag, its counts and its last
// offset agree with the header; the entries are checked as they are read.
[[nodiscard]] bool reverse_adjacency_valid(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                           std::uint32_t node_count, std::uint32_t edge_count);

// The entry span of node v; fails naming the offsets.
struct EntrySpan {
    std::uint32_t begin;
    std::uint32_t end;
};
inline Result<EntrySpan> read_entry_span(const std::uint8_t* section, std::uint32_t edge_count, std::uint32_t v) {
    const std::uint8_t* offsets = section + 12;
    const std::uint32_t a = read_u32(offsets + 4 * std::uint64_t(v));
    const std::uint32_t b = read_u32(offsets + 4 * (std::uint64_t(v) + 1));
    if (a > b || b > edge_count) return fail(entry_span_error(v, a, b, edge_count));
    return EntrySpan{a, b};
}
// The entries of node v, every one checked; fails naming the offsets or the entry.
inline Result<IncomingRange> read_incoming(const std::uint8_t* section, std::uint32_t node_count,
                                           std::uint32_t edge_count, std::uint32_t v) {
    const EntrySpan span = QR_TRY(read_entry_span(section, edge_count, v));
    const std::uint8_t* entries = section + 16 + 4 * std::uint64_t(node_count);
    for (std::uint32_t k = span.begin; k < span.end; ++k) {
        const std::uint32_t source = read_u32(entries + 8 * std::uint64_t(k));
        const std::uint32_t edge = read_u32(entries + 8 * std::uint64_t(k) + 4);
        if (source >= node_count || edge >= edge_count)
            return fail(entry_error(k, v, source, edge, node_count, edge_count));
    }
    return IncomingRange(entries + 8 * std::uint64_t(span.begin), span.end - span.begin);
}

// Builds the section from a forward CSR. `out_range(u)` -> Result<EdgeRange>, `target(e)` ->
// Result<u32> (checked < N). Entries of a node come ordered by source, then edge.
template <class OutRangeFn, class TargetFn>
Result<std::vector<std::uint8_t>> build_reverse_adjacency(std::uint32_t node_count, std::uint32_t edge_count,
                                                          OutRangeFn&& out_range, TargetFn&& target) {
    std::vector<std::uint32_t> offsets(std::size_t(node_count) + 1, 0);
    // Count from the node ranges, so that the fill pass below visits exactly the same edges.
    for (std::uint32_t u = 0; u < node_count; ++u)
        for (std::uint32_t e : QR_TRY(out_range(u))) ++offsets[std::size_t(QR_TRY(target(e))) + 1];
    for (std::uint32_t v = 0; v < node_count; ++v) offsets[v + 1] += offsets[v];

    std::vector<std::uint8_t> section(reverse_adjacency_size(node_count, edge_count));
    put_u32(section.data(), kTagRcsr);
    put_u32(section.data() + 4, node_count);
    put_u32(section.data() + 8, edge_count);
    for (std::size_t v = 0; v <= node_count; ++v) put_u32(section.data() + 12 + 4 * v, offsets[v]);
    std::uint8_t* entries = section.data() + 16 + 4 * std::size_t(node_count);
    for (std::uint32_t u = 0; u < node_count; ++u) {
        for (std::uint32_t e : QR_TRY(out_range(u))) {
            std::uint8_t* entry = entries + 8 * std::size_t(offsets[QR_TRY(target(e))]++);
            put_u32(entry, u);
            put_u32(entry + 4, e);
        }
    }
    return section;
}

// ---- Main component ------------------------------------------------------------------------

// The encoded section (tag, N, byte count, one bit per node) is the one shape of the main
// component, like the reverse adjacency's.
struct MainComponentCheck {
    bool header_valid = false;  // tag, node count and byte count as expected
    bool complete = false;      // and the bitset lies within the file
};
[[nodiscard]] MainComponentCheck check_main_component(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                                      std::uint32_t node_count);
[[nodiscard]] std::vector<std::uint8_t> encode_main_component(std::span<const std::uint8_t> member);
[[nodiscard]] bool read_member(const std::uint8_t* section, std::uint32_t node);
[[nodiscard]] std::uint32_t count_members(const std::uint8_t* section, std::uint32_t node_count);

struct SeedComponent {
    std::vector<std::uint8_t> member;  // one 0/1 per node
    std::uint32_t count = 0;
    std::uint32_t fwd_reach = 0;
    std::uint32_t bwd_reach = 0;
};

// The node of largest out-degree, the highest index on a tie.
template <class OutRangeFn>
Result<std::uint32_t> seed_node(std::uint32_t node_count, OutRangeFn&& out_range) {
    std::uint32_t seed = 0;
    std::uint32_t seed_degree = 0;
    for (std::uint32_t n = 0; n < node_count; ++n) {
        const EdgeRange range = QR_TRY(out_range(n));
        if (range.size() >= seed_degree) {
            seed = n;
            seed_degree = range.size();
        }
    }
    return seed;
}

// Marks in `seen` the nodes reached breadth-first from `seed`; `next(u, visit)` offers the
// neighbours of u. Returns how many were reached.
template <class NextFn>
Result<std::uint32_t> reach_from(std::uint32_t seed, std::vector<std::uint8_t>& seen, NextFn&& next) {
    std::vector<std::uint32_t> queue{seed};
    seen[seed] = 1;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        QR_TRY(next(queue[head], [&](std::uint32_t v) {
            if (!seen[v]) {
                seen[v] = 1;
                queue.push_back(v);
            }
        }));
    }
    return static_cast<std::uint32_t>(queue.size());
}

// The strongly connected component of the seed node: the nodes both reached from it and
// reaching it. `incoming(v)` -> Result<IncomingRange>.
template <class OutRangeFn, class TargetFn, class IncomingFn>
Result<SeedComponent> seed_component(std::uint32_t node_count, OutRangeFn&& out_range, TargetFn&& target,
                                     IncomingFn&& incoming) {
    SeedComponent result;
    result.member.assign(node_count, 0);
    if (node_count == 0) return result;
    const std::uint32_t seed = QR_TRY(seed_node(node_count, out_range));
    std::vector<std::uint8_t> forward(node_count, 0);
    result.fwd_reach = QR_TRY(reach_from(seed, forward, [&](std::uint32_t u, auto&& visit) -> Result<void> {
        for (std::uint32_t e : QR_TRY(out_range(u))) visit(QR_TRY(target(e)));
        return {};
    }));
    result.bwd_reach = QR_TRY(reach_from(seed, result.member, [&](std::uint32_t v, auto&& visit) -> Result<void> {
        for (const IncomingEntry entry : QR_TRY(incoming(v))) visit(entry.source);
        return {};
    }));
    for (std::uint32_t n = 0; n < node_count; ++n) {
        result.member[n] = result.member[n] & forward[n];
        result.count += result.member[n];
    }
    return result;
}

// ---- String pools --------------------------------------------------------------------------

// The pools the file holds: TREF right after the main component (version 6 on), then from
// version 7 TNAM, TDST and TJXR, each after the last one found.
[[nodiscard]] std::array<std::optional<StringPoolPosition>, 4> locate_pools(std::span<const std::uint8_t> bytes,
                                                                            std::uint32_t version,
                                                                            std::uint64_t tref_start);
[[nodiscard]] std::uint64_t pool_text_size(const std::vector<std::string>& entries);
[[nodiscard]] inline std::uint64_t pool_size(const std::vector<std::string>& entries) {
    return 12 + 4 * std::uint64_t(entries.size()) + pool_text_size(entries);
}
void write_pool(const std::vector<std::string>& entries, std::uint32_t tag, ByteSink& out);

}  // namespace quorvel_routing::graph_format
