// One read/write pair per section of the graph file, in file order.

#include "graph_format.hpp"

#include "quorvel_routing/platform/log.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>

namespace quorvel_routing::graph_format {

// In memory mode bytes go straight onto the caller's vector and the buffer is never used. In file
// mode they collect in a 1 MiB buffer. For example, with 900 KiB already buffered, 200 KiB more
// first flushes the 900 KiB and then buffers the 200 KiB.
void ByteSink::bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (memory_ != nullptr) {
        memory_->insert(memory_->end(), p, p + n);
        return;
    }
    // Flushing before a direct write keeps file order: bytes already buffered always reach the
    // file ahead of a block larger than the buffer, which skips the buffer entirely.
    if (buffer_.size() + n > kBufferSize) flush();
    if (n > kBufferSize) {
        raw_write(p, n);
        return;
    }
    buffer_.insert(buffer_.end(), p, p + n);
}

// The class declares no destructor, so bytes still in the buffer reach the file only through an
// explicit flush. In memory mode this only clears an already empty buffer.
void ByteSink::flush() {
    if (file_ != nullptr && !buffer_.empty()) raw_write(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void ByteSink::raw_write(const std::uint8_t* p, std::size_t n) {
    // The first failure sticks and every later write is skipped, so error() reports the first
    // failure. EIO stands in when a short fwrite leaves errno at 0.
    if (errno_ != 0) return;
    if (std::fwrite(p, 1, n, file_) != n) errno_ = errno != 0 ? errno : EIO;
}

// ---- Layout arithmetic ---------------------------------------------------------------------

std::uint32_t node_record_size(std::uint32_t version) {
    // 12 bytes hold lat, lon and first edge; 16 add the word at 12 and 20 add the word at 16, as
    // write_nodes lays them out. Version 0 or anything above 7 falls through to 20.
    if (version >= 1 && version <= 5) return 12;
    if (version == 6) return 16;
    return 20;
}

std::uint32_t edge_record_size(std::uint32_t version) {
    // 14 bytes run through the two elevations; 18 add the word at 14; 32 add bytes 18..30, and
    // byte 31 stays zero.
    if (version >= 1 && version <= 5) return 14;
    if (version == 6) return 18;
    return 32;
}

std::uint64_t reverse_adjacency_size(std::uint32_t node_count, std::uint32_t edge_count) {
    // 16 bytes cover the tag, N, E and the extra (N+1)th offset, then 4 per node offset and 8 per
    // (source, edge) entry. For example, N=3 and E=5 give 16+12+40=68.
    return 16 + 4 * std::uint64_t(node_count) + 8 * std::uint64_t(edge_count);
}

// For example, N=10 gives 12 + 2 = 14.
std::uint64_t main_component_size(std::uint32_t node_count) { return 12 + (std::uint64_t(node_count) + 7) / 8; }

// Sections follow one another in file order. The products before the grid stay far below 2^64;
// from the grid on, rows*cols is unbounded, so sums saturate instead of wrapping. For example,
// version 7 with 2 nodes, 3 edges, a 2x2 grid and 1 long length gives 64, 104, 120, 216, 236, 244
// and end 248.
GraphSections sections_of(const GraphHeader& h) {
    const std::uint64_t n = h.node_count;
    GraphSections s;
    s.node_record_size = node_record_size(h.version);
    s.edge_record_size = edge_record_size(h.version);
    s.node_records = kHeaderSize;
    s.node_osm_ids = s.node_records + s.node_record_size * n;
    s.edge_records = s.node_osm_ids + 8 * n;
    s.cell_offsets = s.edge_records + s.edge_record_size * std::uint64_t(h.edge_count);
    const std::uint64_t cells = std::uint64_t(h.grid_rows) * std::uint64_t(h.grid_cols);
    s.cell_nodes = sat_add(s.cell_offsets, sat_add(sat_mul(4, cells), 4));
    s.long_lengths = sat_add(s.cell_nodes, 4 * n);
    s.base_file_end = sat_add(s.long_lengths, 4 * std::uint64_t(h.long_length_count));
    return s;
}

namespace {
// Rounds toward minus infinity and saturates into i32; NaN becomes 0.
std::int32_t floor_to_i32(float x) {
    // NaN goes first because every comparison with it is false and casting it is undefined.
    if (std::isnan(x)) return 0;
    const float f = std::floor(x);
    // 2^31 is exact in float; a float out of i32 range cannot be cast, so both ends clamp.
    if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(f);
}
}  // namespace

GridCell grid_cell_of(const GraphHeader& h, float lat, float lon) {
    // For example, min_lat 10, cell size 0.5 and lat 11.2 give 2.4, so row 2; lat 9.9 gives -0.2,
    // so row -1, which the caller must reject.
    return GridCell{floor_to_i32((lat - h.min_lat) / h.cell_size_deg), floor_to_i32((lon - h.min_lon) / h.cell_size_deg)};
}

// ---- Header --------------------------------------------------------------------------------

Result<GraphHeader> read_header(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* b = bytes.data();
    // The size is checked before any read, so the four magic bytes and every later field lie
    // inside the span.
    if (bytes.size() < kHeaderSize) return fail(fmt::format("Graph file too small for header ({} bytes)", bytes.size()));
    if (read_u32(b) != kMagic) return fail(fmt::format("Invalid magic bytes: [{}, {}, {}, {}]", b[0], b[1], b[2], b[3]));
    GraphHeader h;
    h.version = read_u32(b + 4);
    if (h.version < kMinVersion || h.version > kMaxVersion)
        return fail(fmt::format("Unsupported graph format version: {} (expected 1\u20137)", h.version));
    h.node_count = read_u32(b + 8);
    h.edge_count = read_u32(b + 12);
    h.cell_size_deg = read_f32(b + 16);
    h.min_lat = read_f32(b + 20);
    h.min_lon = read_f32(b + 24);
    h.grid_rows = read_u32(b + 28);
    h.grid_cols = read_u32(b + 32);
    h.long_length_count = read_u32(b + 36);
    // Offsets 40..55 exist only from version 3 and 56..63 from version 4; older headers leave
    // these fields at GraphHeader's defaults.
    if (h.version >= 3) {
        h.restriction_payload_offset = read_u64(b + 40);
        h.restriction_pair_count = read_u32(b + 48);
        h.osm_triple_count = read_u32(b + 52);
    }
    if (h.version >= 4) h.reverse_csr_offset = read_u64(b + 56);
    return h;
}

void write_header(const GraphHeader& h, ByteSink& out) {
    // Zero-filled, so fields the version lacks are written as zeros and the header is always 64
    // bytes.
    std::uint8_t header[kHeaderSize] = {};
    put_u32(header + 0, kMagic);
    put_u32(header + 4, h.version);
    put_u32(header + 8, h.node_count);
    put_u32(header + 12, h.edge_count);
    put_f32(header + 16, h.cell_size_deg);
    put_f32(header + 20, h.min_lat);
    put_f32(header + 24, h.min_lon);
    put_u32(header + 28, h.grid_rows);
    put_u32(header + 32, h.grid_cols);
    put_u32(header + 36, h.long_length_count);
    if (h.version >= 3) {
        put_u64(header + 40, h.restriction_payload_offset);
        put_u32(header + 48, h.restriction_pair_count);
        put_u32(header + 52, h.osm_triple_count);
    }
    if (h.version >= 4) put_u64(header + 56, h.reverse_csr_offset);
    out.bytes(header, sizeof header);
}

// ---- Nodes ---------------------------------------------------------------------------------

void write_nodes(const std::vector<GraphWriterNode>& nodes, std::span<const std::uint32_t> first_edge,
                 std::uint32_t record_size, ByteSink& out) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // The record is sized for the largest version and only record_size leading bytes are
        // emitted, so smaller versions drop the extension words. first_edge needs an entry for
        // every node, and the reader's out_range requires those entries to be nondecreasing.
        std::uint8_t rec[20] = {};
        put_f32(rec, nodes[i].lat);
        put_f32(rec + 4, nodes[i].lon);
        put_u32(rec + 8, first_edge[i]);
        put_u32(rec + 12, nodes[i].ext_word_12);
        put_u32(rec + 16, nodes[i].ext_word_16);
        out.bytes(rec, record_size);
    }
    // The OSM ids form one block of 8 bytes per node after all records, which is where sections_of
    // puts node_osm_ids.
    for (const auto& node : nodes) out.i64(node.osm_id);
}

// ---- Edges ---------------------------------------------------------------------------------

float slope_length(const EdgeFields& f) {
    // Worked in double: a rise of 3 m over a run of 4 m gives 5 m.
    const double rise = double(f.elevation_to_m) - double(f.elevation_from_m);
    const double run = double(f.length_m);
    return static_cast<float>(std::sqrt(rise * rise + run * run));
}

void read_edge_extras(const std::uint8_t* p, std::uint32_t record_size, EdgeView& v) {
    v.flag_bit1 = (p[8] & kFlagBit1) != 0;
    v.flag_bit2 = (p[8] & kFlagBit2) != 0;
    // Fields a record is too short to hold keep whatever the caller left in v.
    if (record_size >= 18) v.ext_word_14 = read_u32(p + 14);
    if (record_size >= 32) {
        v.ext_bytes_18 = read_u64(p + 18);
        v.ext_word_26 = read_u32(p + 26);
        v.ext_byte_30 = p[30];
    }
}

namespace {
// Decimetres of a length below 6553.5 m, otherwise nothing (the long-length table).
std::optional<std::uint16_t> length_decimetres(float length_m) {
    // !(x > 0) sends zero, negatives and NaN to code 0. For example, 12.34 m gives 123. 6553.45 m
    // rounds to 65535 and goes to the long-length table, so code 65535 is never written as
    // decimetres.
    if (!(length_m > 0.0f)) return std::uint16_t(0);
    const double dm = std::round(double(length_m) * 10.0);
    if (dm >= 65535.0) return std::nullopt;
    return static_cast<std::uint16_t>(dm);
}

std::uint16_t elevation_dm(float metres) {
    // Negative elevations store as 0, and anything above 6553.5 m clamps to 65535.
    if (!(metres > 0.0f)) return 0;
    const double dm = std::round(double(metres) * 10.0);
    return dm > 65535.0 ? std::uint16_t(65535) : static_cast<std::uint16_t>(dm);
}

std::uint8_t edge_flags(const GraphWriterEdge& edge) {
    // Access class takes the top three bits; the cast to u8 discards any of its bits that land
    // above bit 7.
    std::uint8_t flags = static_cast<std::uint8_t>(edge.access_class << kAccessClassShift);
    if (edge.toll) flags |= kFlagToll;
    if (edge.flag_bit1) flags |= kFlagBit1;
    if (edge.flag_bit2) flags |= kFlagBit2;
    if (edge.has_elevation) flags |= kFlagHasElevation;
    return flags;
}
}  // namespace

// Uses the same test and the same order as write_edges, so entry i of the table is the length
// behind the i-th long-length code written. Both calls must therefore receive identical edges and
// order.
std::vector<float> long_lengths_of(const std::vector<GraphWriterEdge>& edges, std::span<const std::uint32_t> order) {
    std::vector<float> table;
    for (const std::uint32_t input : order)
        if (!length_decimetres(edges[input].length_m)) table.push_back(edges[input].length_m);
    return table;
}

void write_edges(const std::vector<GraphWriterEdge>& edges, std::span<const std::uint32_t> order,
                 std::uint32_t record_size, ByteSink& out) {
    // Counts long edges in file order; each one's code is its position in the table
    // long_lengths_of builds.
    std::uint16_t next_long = 0;
    for (const std::uint32_t input : order) {
        const GraphWriterEdge& edge = edges[input];
        std::uint8_t rec[32] = {};
        std::uint8_t flags = edge_flags(edge);
        std::uint16_t length_code;
        // kFlagLongLength tells the reader whether the code is decimetres or a table index.
        if (const auto dm = length_decimetres(edge.length_m)) {
            length_code = *dm;
        } else {
            flags |= kFlagLongLength;
            length_code = next_long++;
        }
        // Record layout: target 0..3, length code 4..5, road class 6, speed 7, flags 8, country 9,
        // elevations 10..13, extensions 14..30.
        put_u32(rec, edge.to);
        put_u16(rec + 4, length_code);
        rec[6] = edge.road_class;
        rec[7] = edge.maxspeed_kmh;
        rec[8] = flags;
        rec[9] = edge.country;
        put_u16(rec + 10, elevation_dm(edge.elevation_from_m));
        put_u16(rec + 12, elevation_dm(edge.elevation_to_m));
        put_u32(rec + 14, edge.ext_word_14);
        put_u64(rec + 18, edge.ext_bytes_18);
        put_u32(rec + 26, edge.ext_word_26);
        rec[30] = edge.ext_byte_30;
        // Versions 1..5 keep 14 bytes, so everything from offset 14 on is dropped for them.
        out.bytes(rec, record_size);
    }
}

void write_long_lengths(std::span<const float> table, ByteSink& out) {
    // Four bytes per entry; the header's long_length_count must equal the table size for
    // sections_of to place what follows.
    for (const float length : table) out.f32(length);
}

// ---- Grid ----------------------------------------------------------------------------------

Result<CellSlice> read_cell(const std::uint8_t* cell_offsets, const std::uint8_t* cell_nodes, const GraphHeader& h,
                            std::int32_t row, std::int32_t col) {
    // Row-major index; row and col must already lie inside the grid, because only the node-list
    // range is checked below.
    const std::uint64_t k = std::uint64_t(row) * h.grid_cols + std::uint64_t(col);
    const std::uint32_t a = read_u32(cell_offsets + 4 * k);
    const std::uint32_t b = read_u32(cell_offsets + 4 * (k + 1));
    // Offsets must be nondecreasing and end within the node count, since the cells' lists together
    // hold one entry per node.
    if (a > b || b > h.node_count)
        return fail(fmt::format(
            "Corrupt graph file: cell {} (row {}, column {}) has node list range {}..{} (the file has {} nodes)", k,
            row, col, a, b, h.node_count));
    // The slice points into the caller's cell_nodes bytes, with no copy.
    return CellSlice{cell_nodes + 4 * std::uint64_t(a), b - a};
}

void write_grid(std::span<const std::uint32_t> cell_offsets, std::span<const std::uint32_t> node_cell,
                ByteSink& out) {
    // cell_offsets holds cells+1 cumulative starts, the last being the node total.
    for (const std::uint32_t offset : cell_offsets) out.u32(offset);
    std::vector<std::uint32_t> cell_nodes(node_cell.size());
    // next[c] is the next free slot of cell c; dropping the final total leaves one start per cell,
    // so cell_offsets must not be empty.
    std::vector<std::uint32_t> next(cell_offsets.begin(), cell_offsets.end() - 1);
    // A counting-sort placement: nodes are visited by rising index, so each cell lists its nodes
    // ascending. For example, offsets [0,2,3] with node_cell [1,0,0] give [1,2,0].
    for (std::uint32_t i = 0; i < node_cell.size(); ++i) cell_nodes[next[node_cell[i]]++] = i;
    for (const std::uint32_t node : cell_nodes) out.u32(node);
}

// ---- Turn restrictions ---------------------------------------------------------------------

namespace {
// One counted list of `record` -byte entries at `cursor`; nullopt when the file ends inside it.
template <class Decode>
std::optional<std::size_t> read_counted(std::span<const std::uint8_t> bytes, std::uint64_t& cursor,
                                        std::uint64_t record, Decode&& decode, const std::string& path,
                                        const char* what) {
    // The caller has checked that the 4-byte count fits.
    const std::uint32_t count = read_u32(bytes.data() + cursor);
    cursor += 4;
    // At most 24 * (2^32-1), so the product cannot overflow.
    const std::uint64_t need = record * std::uint64_t(count);
    // The bounds check comes before any decode, so a truncated list adds no entries at all.
    if (!fits(cursor, need, bytes.size())) {
        log::warn(kLogTarget, "V3 graph {}: restriction {} truncated at offset {} (expected {} bytes past count)", path,
                  what, cursor, need);
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < count; ++i) decode(bytes.data() + cursor + record * std::uint64_t(i));
    cursor += need;
    return count;
}
}  // namespace

Restrictions read_restrictions(std::span<const std::uint8_t> bytes, const GraphHeader& h,
                               std::uint64_t base_file_end, const std::string& path) {
    Restrictions r;
    // Files before version 3 carry no payload, so the lists come back empty.
    if (h.version < 3) return r;
    const std::uint64_t len = bytes.size();
    const std::uint64_t offset = h.restriction_payload_offset;
    // The payload must start after the base sections and inside the file.
    if (offset < base_file_end || offset >= len) {
        log::warn(kLogTarget,
                  "V3 graph {}: restriction_payload_offset {} invalid (base_file_end={}, len={}); header lists {} "
                  "pairs + {} triples \u2014 turn restrictions were NOT loaded (routing behaves like unrestricted)",
                  path, offset, base_file_end, len, h.restriction_pair_count, h.osm_triple_count);
        return r;
    }
    std::uint64_t cursor = offset;
    // Pairs are two u32 edge indices; triples are three i64 OSM ids.
    const auto pair = [&](const std::uint8_t* q) { r.pairs.push_back({read_u32(q), read_u32(q + 4)}); };
    const auto triple = [&](const std::uint8_t* t) { r.triples.push_back({read_i64(t), read_i64(t + 8), read_i64(t + 16)}); };
    // After a truncated pair list the file ends inside it: no triple list can follow.
    bool pairs_whole = true;
    // A file ending before the count word reads nothing. The triple list is then skipped as well,
    // because its count cannot fit either.
    if (fits(cursor, 4, len)) pairs_whole = read_counted(bytes, cursor, 8, pair, path, "pairs").has_value();
    if (pairs_whole && fits(cursor, 4, len)) (void)read_counted(bytes, cursor, 24, triple, path, "triples");
    // A mismatch only warns; whatever was loaded is kept.
    if (r.pairs.size() != h.restriction_pair_count || r.triples.size() != h.osm_triple_count)
        log::warn(kLogTarget,
                  "V3 graph {}: restriction payload/header mismatch \u2014 loaded {} pairs + {} triples vs header {} "
                  "+ {} (file may be corrupt or from an incompatible writer)",
                  path, r.pairs.size(), r.triples.size(), h.restriction_pair_count, h.osm_triple_count);
    // Sorted with the element types' own ordering, whatever order the file held.
    std::sort(r.pairs.begin(), r.pairs.end());
    std::sort(r.triples.begin(), r.triples.end());
    return r;
}

void write_restrictions(const GraphDescription& g, std::span<const std::uint32_t> file_edge_index, ByteSink& out) {
    // An index outside the input edges is written as it is.
    const auto translate = [&](std::uint32_t input) {
        return input < file_edge_index.size() ? file_edge_index[input] : input;
    };
    // Count, 8-byte pairs, count, 24-byte triples: the record sizes read_restrictions expects.
    out.u32(static_cast<std::uint32_t>(g.restriction_pairs.size()));
    for (const auto& pair : g.restriction_pairs) {
        out.u32(translate(pair.from_edge));
        out.u32(translate(pair.to_edge));
    }
    out.u32(static_cast<std::uint32_t>(g.osm_triples.size()));
    for (const auto& triple : g.osm_triples) {
        out.i64(triple.from);
        out.i64(triple.via);
        out.i64(triple.to);
    }
}

// ---- Reverse adjacency ---------------------------------------------------------------------

bool reverse_adjacency_valid(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint32_t n,
                             std::uint32_t e) {
    const std::uint8_t* b = bytes.data();
    // fits is tested first, so the reads after it stay in bounds. The last offset sits at 12 + 4N,
    // for example at 24 when N=3.
    return fits(offset, reverse_adjacency_size(n, e), bytes.size()) && read_u32(b + offset) == kTagRcsr &&
           read_u32(b + offset + 4) == n && read_u32(b + offset + 8) == e &&
           read_u32(b + offset + 12 + 4 * std::uint64_t(n)) == e;
}

// ---- Main component ------------------------------------------------------------------------

MainComponentCheck check_main_component(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint32_t n) {
    const std::uint8_t* b = bytes.data();
    // One bit per node, rounded up to whole bytes.
    const std::uint64_t byte_count = (std::uint64_t(n) + 7) / 8;
    MainComponentCheck check;
    // The 12-byte header is bounds-checked before its words are read.
    check.header_valid = fits(offset, 12, bytes.size()) && read_u32(b + offset) == kTagMccm &&
                         read_u32(b + offset + 4) == n && read_u32(b + offset + 8) == byte_count;
    check.complete = check.header_valid && fits(offset, 12 + byte_count, bytes.size());
    return check;
}

std::vector<std::uint8_t> encode_main_component(std::span<const std::uint8_t> member) {
    const auto n = static_cast<std::uint32_t>(member.size());
    // Zero-filled, so non-members and the padding bits past N read as 0.
    std::vector<std::uint8_t> section(main_component_size(n), 0);
    put_u32(section.data(), kTagMccm);
    put_u32(section.data() + 4, n);
    put_u32(section.data() + 8, static_cast<std::uint32_t>((std::uint64_t(n) + 7) / 8));
    std::uint8_t* bits = section.data() + 12;
    for (std::uint32_t i = 0; i < n; ++i)
        if (member[i]) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
    return section;
}

bool read_member(const std::uint8_t* section, std::uint32_t node) {
    // No bounds check; node must be below N and the whole section mapped.
    return (section[12 + node / 8] >> (node % 8)) & 1u;
}

std::uint32_t count_members(const std::uint8_t* section, std::uint32_t n) {
    // Eight bytes at a time, then the bytes left, masking bits past the last node.
    const std::uint8_t* bits = section + 12;
    const std::uint64_t full = n / 8;
    std::uint64_t count = 0;
    std::uint64_t i = 0;
    // memcpy allows unaligned loads; byte order does not change a popcount.
    for (; i + 8 <= full; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bits + i, 8);
        count += std::popcount(word);
    }
    for (; i < full; ++i) count += std::popcount(bits[i]);
    // Only the low n%8 bits of the partial byte count. For example, n=10 gives full=1, and byte 1
    // is masked with 0b11.
    if (n % 8 != 0) count += std::popcount(std::uint8_t(bits[full] & ((1u << (n % 8)) - 1)));
    return static_cast<std::uint32_t>(count);
}

// ---- String pools --------------------------------------------------------------------------

namespace {
// Validates one string pool at `start`; nullopt when absent or invalid.
std::optional<StringPoolPosition> locate_pool(std::span<const std::uint8_t> bytes, std::uint64_t start,
                                              std::uint32_t tag) {
    const std::uint64_t len = bytes.size();
    // Pool layout: tag, entry count k, k+1 u32 offsets, then the text, whose length is the last
    // offset.
    if (!fits(start, 8, len) || read_u32(bytes.data() + start) != tag) return std::nullopt;
    const std::uint32_t k = read_u32(bytes.data() + start + 4);
    const std::uint64_t table = start + 8;
    const std::uint64_t table_size = 4 * (std::uint64_t(k) + 1);
    if (!fits(table, table_size, len)) return std::nullopt;
    // Only the last offset is checked here, as the text length.
    const std::uint32_t data_len = read_u32(bytes.data() + table + 4 * std::uint64_t(k));
    const std::uint64_t data_start = table + table_size;
    if (!fits(data_start, data_len, len)) return std::nullopt;
    // end is where the next pool is expected to begin.
    return StringPoolPosition{start, table, data_start, k, data_start + data_len};
}
}  // namespace

std::array<std::optional<StringPoolPosition>, 4> locate_pools(std::span<const std::uint8_t> bytes,
                                                              std::uint32_t version, std::uint64_t tref_start) {
    std::array<std::optional<StringPoolPosition>, 4> pools{};
    // Versions before 6 hold no pools.
    if (version < 6) return pools;
    pools[0] = locate_pool(bytes, tref_start, kPoolTags[0]);
    // Version 6 holds only TREF; from version 7 the rest follow, and none is searched for without
    // TREF.
    if (version < 7 || !pools[0]) return pools;
    std::uint64_t at = pools[0]->end;
    for (std::size_t i = 1; i < 4; ++i) {
        pools[i] = locate_pool(bytes, at, kPoolTags[i]);
        // A missing pool leaves the next one to be looked for where it was expected.
        if (pools[i]) at = pools[i]->end;
    }
    return pools;
}

std::uint64_t pool_text_size(const std::vector<std::string>& entries) {
    std::uint64_t text = 0;
    for (const std::string& s : entries) text += s.size();
    return text;
}

void write_pool(const std::vector<std::string>& entries, std::uint32_t tag, ByteSink& out) {
    out.u32(tag);
    out.u32(static_cast<std::uint32_t>(entries.size()));
    // k+1 cumulative offsets from 0, then the texts without separators. For example, ["ab","c"]
    // gives 0, 2, 3 and then "abc", which adds up to pool_size's 12 + 4k + text.
    std::uint32_t offset = 0;
    out.u32(offset);
    for (const std::string& s : entries) {
        offset += static_cast<std::uint32_t>(s.size());
        out.u32(offset);
    }
    for (const std::string& s : entries) out.bytes(s.data(), s.size());
}

// ---- Error texts ---------------------------------------------------------------------------

Error out_range_error(std::uint32_t node, std::uint32_t begin, std::uint32_t end, std::uint32_t edge_count) {
    // The message ForwardView::out_range returns on a bad first-edge pair.
    return Error(fmt::format("Corrupt graph file: node {} has out-edge range {}..{} (the file has {} edges)", node,
                             begin, end, edge_count));
}

// The message ForwardView::target returns when a stored target is not below the node count.
Error target_error(std::uint32_t edge, std::uint32_t target, std::uint32_t node_count) {
    return Error(
        fmt::format("Corrupt graph file: edge {} has target node {} (the file has {} nodes)", edge, target, node_count));
}

// The message read_entry_span returns on bad reverse offsets.
Error entry_span_error(std::uint32_t node, std::uint32_t begin, std::uint32_t end, std::uint32_t edge_count) {
    return Error(fmt::format("Corrupt graph file: reverse CSR offsets of node {} span {}..{} (the file has {} edges)",
                             node, begin, end, edge_count));
}

// The message read_incoming returns on an entry whose source or edge is out of range.
Error entry_error(std::uint32_t entry, std::uint32_t node, std::uint32_t source, std::uint32_t edge,
                  std::uint32_t node_count, std::uint32_t edge_count) {
    return Error(fmt::format("Corrupt graph file: reverse CSR entry {} (incoming to node {}) has source node {} and "
                             "edge {} (the file has {} nodes and {} edges)",
                             entry, node, source, edge, node_count, edge_count));
}

}  // namespace quorvel_routing::graph_format
