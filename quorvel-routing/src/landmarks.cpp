// The landmark file: its layout, its checksums, and reading it back against a graph file.

#include "quorvel_routing/landmarks.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <bit>
#include <cstring>

#include "little_endian.hpp"
#include "landmarks_internal.hpp"

namespace quorvel_routing {

using namespace little_endian;

namespace landmark_format {

namespace {
constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;

// Takes the raw bits, so the round trip with put_f64 is bit-exact.
double read_f64(const std::uint8_t* p) { return std::bit_cast<double>(read_u64(p)); }
void put_f64(std::uint8_t* p, double v) { put_u64(p, std::bit_cast<std::uint64_t>(v)); }
}  // namespace

// 4 bytes per landmark, rounded up to a multiple of 8: K = 3 gives 12, stored as 16; K = 4 stays
// 16. This keeps every table 8-byte aligned.
std::uint64_t nodes_section_bytes(std::uint32_t landmark_count) { return (4 * std::uint64_t(landmark_count) + 7) / 8 * 8; }

// Header, node section, then metric_count × 2 tables of node_count × landmark_count u32. For K =
// 2, N = 10 and 2 metrics: 128 + 8 + 320 = 456 bytes. metric_count is widened first, so the
// product is taken in 64 bits.
std::uint64_t file_size(const Header& h) {
    return kHeaderSize + nodes_section_bytes(h.landmark_count) +
           std::uint64_t(h.metric_count) * 2 * h.node_count * h.landmark_count * 4;
}

void encode_header(const Header& h, std::uint8_t* out) {
    // Zeroing first makes the reserved bytes zero, so the header checksum depends only on the
    // fields.
    std::memset(out, 0, kHeaderSize);
    put_u32(out + 0, kMagic);
    put_u32(out + 4, kVersion);
    put_u32(out + 8, h.node_count);
    put_u32(out + 12, h.edge_count);
    put_u32(out + 16, h.landmark_count);
    put_u32(out + 20, h.metric_count);
    put_u64(out + 24, h.graph_size);
    put_u64(out + 32, h.graph_checksum);
    put_u64(out + 40, h.data_checksum);
    put_f64(out + 48, h.time_quantum);
    put_f64(out + 56, h.distance_quantum);
    put_u64(out + 64, h.time_signature);
    put_u64(out + 72, h.graph_identity.device);
    put_u64(out + 80, h.graph_identity.inode);
    put_u64(out + 88, static_cast<std::uint64_t>(h.graph_identity.modified_ns));
    put_u64(out + 96, static_cast<std::uint64_t>(h.graph_identity.changed_ns));
    // Written last, over bytes 0..119, so it covers every field above.
    put_u64(out + 120, checksum({out, 120}));
}

bool header_intact(const std::uint8_t* in) {
    // Reads 128 bytes; callers must check the size first, as Landmarks::open does.
    return read_u32(in) == kMagic && read_u32(in + 4) == kVersion && read_u64(in + 120) == checksum({in, 120});
}

// Checks nothing itself; the reader calls header_intact before it.
Header decode_header(const std::uint8_t* in) {
    Header h;
    h.node_count = read_u32(in + 8);
    h.edge_count = read_u32(in + 12);
    h.landmark_count = read_u32(in + 16);
    h.metric_count = read_u32(in + 20);
    h.graph_size = read_u64(in + 24);
    h.graph_checksum = read_u64(in + 32);
    h.data_checksum = read_u64(in + 40);
    h.time_quantum = read_f64(in + 48);
    h.distance_quantum = read_f64(in + 56);
    h.time_signature = read_u64(in + 64);
    h.graph_identity.device = read_u64(in + 72);
    h.graph_identity.inode = read_u64(in + 80);
    h.graph_identity.modified_ns = static_cast<std::int64_t>(read_u64(in + 88));
    h.graph_identity.changed_ns = static_cast<std::int64_t>(read_u64(in + 96));
    return h;
}

std::uint64_t checksum(std::span<const std::uint8_t> bytes) {
    // Four lanes of a running sum and a sum of sums (order-sensitive, as fast as memory), mixed
    // at the end with the length.
    std::uint64_t sum[4] = {kP1, kP2, kP1 ^ kP2, kP1 + kP2};
    std::uint64_t sums[4] = {0, 0, 0, 0};
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    // Only whole 32-byte blocks go through the lanes; each 8-byte word is copied in host byte
    // order.
    for (; i + 32 <= n; i += 32)
        for (int k = 0; k < 4; ++k) {
            std::uint64_t w;
            std::memcpy(&w, p + i + 8 * k, 8);
            sum[k] += w;
            sums[k] += sum[k];
        }
    // Seeding with the length makes zero-filled buffers of different lengths hash differently.
    std::uint64_t acc = n * kP1;
    // Folds the four lanes' sums and sums of sums into one value.
    for (int k = 0; k < 4; ++k) acc = (std::rotl(acc, 27) ^ sum[k] ^ std::rotl(sums[k], 31)) * kP2;
    // The 0 to 31 bytes left after the last whole block are mixed one at a time.
    for (; i < n; ++i) acc = (acc ^ p[i]) * kP1;
    // The final shifts and multiply spread the high bits into the low ones.
    acc ^= acc >> 33;
    acc *= kP2;
    acc ^= acc >> 29;
    return acc;
}

FileIdentity identity_of(const char* path) {
    struct stat st {};
    // A failed stat yields the all-zero identity.
    if (::stat(path, &st) != 0) return {};
    // Times become nanoseconds: seconds × 10^9 plus the nanosecond field.
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                        std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace landmark_format

namespace lf = landmark_format;

std::filesystem::path landmark_path_for(const std::filesystem::path& graph_file) {
    std::filesystem::path p = graph_file;
    // The suffix is appended to the full name: "roads.bin" becomes "roads.bin.landmarks".
    p += ".landmarks";
    return p;
}

std::uint64_t time_metric_signature(const CarEdgeCost& cost) {
    // The per-slot speeds, then the per-slot factors as raw float bytes, then one byte each for
    // has_factors and distance_only; any change to these bytes changes the signature.
    std::uint8_t bytes[2 * kClassSlots * 4 + 2];
    std::memcpy(bytes, cost.class_speed_kmh.data(), kClassSlots * 4);
    std::memcpy(bytes + kClassSlots * 4, cost.class_factor.data(), kClassSlots * 4);
    bytes[2 * kClassSlots * 4] = cost.has_factors ? 1 : 0;
    bytes[2 * kClassSlots * 4 + 1] = cost.distance_only ? 1 : 0;
    return lf::checksum(bytes);
}

Result<Landmarks> Landmarks::open(const std::filesystem::path& path, const MappedGraph& graph,
                                  const std::filesystem::path& graph_file) {
    auto mapped = platform::MappedFile::open(path, true);
    if (!mapped) return fail(fmt::format("cannot be read: {}", mapped.error().os_error.message));
    const std::span<const std::uint8_t> bytes = mapped->bytes();
    // The size check comes first so that header_intact stays inside the mapping.
    if (bytes.size() < lf::kHeaderSize || !lf::header_intact(bytes.data()))
        return fail("not a landmark file, or its header is damaged");
    const lf::Header h = lf::decode_header(bytes.data());
    // These cheap comparisons come before any checksum over the graph.
    if (h.node_count != graph.node_count() || h.edge_count != graph.edge_count() || h.graph_size != graph.file_size())
        return fail("made for another graph file");
    // K must be 1 to 64, and the negated comparisons also reject NaN quanta.
    if (h.landmark_count == 0 || h.landmark_count > 64 || h.metric_count != kLandmarkMetrics ||
        !(h.time_quantum > 0.0) || !(h.distance_quantum > 0.0))
        return fail("its header holds impossible values");
    // An exact size match keeps every table offset computed by table() inside the mapping.
    if (bytes.size() != lf::file_size(h))
        return fail(fmt::format("it has {} bytes where its header calls for {} (truncated or extended)", bytes.size(),
                                lf::file_size(h)));
    // An unchanged graph file (same identity, which any write to it changes) needs no checksum.
    const lf::FileIdentity now = lf::identity_of(graph_file.c_str());
    // The full graph checksum is skipped only when the identity matches and the inode is nonzero;
    // a zero inode means stat failed, and a zero identity stored from another failed stat would
    // otherwise match it.
    if (!(now == h.graph_identity && now.inode != 0) && lf::checksum(graph.bytes()) != h.graph_checksum)
        return fail("made for another graph file, or before the graph file changed");
    // Covers the node indices and all tables.
    if (lf::checksum(bytes.subspan(lf::kHeaderSize)) != h.data_checksum) return fail("its data are damaged");

    Landmarks lm;
    lm.count_ = h.landmark_count;
    lm.node_count_ = h.node_count;
    lm.quantum_ = {h.time_quantum, h.distance_quantum};
    lm.time_signature_ = h.time_signature;
    // The tables start after the padded node section.
    lm.data_offset_ = lf::kHeaderSize + lf::nodes_section_bytes(h.landmark_count);
    for (std::uint32_t i = 0; i < h.landmark_count; ++i) {
        const std::uint32_t node = read_u32(bytes.data() + lf::kHeaderSize + 4 * i);
        // Each landmark index is checked against the node count, since the tables are indexed by
        // it.
        if (node >= h.node_count) return fail("its landmark nodes lie outside the graph");
        lm.nodes_.push_back(node);
    }
    // The mapping moves in last, so every early return leaves it to unmap with `mapped`.
    lm.file_ = std::move(*mapped);
    return lm;
}

// The tables are written and read as the machine's own 32-bit words.
static_assert(std::endian::native == std::endian::little, "the landmark tables are little-endian");

const std::uint32_t* Landmarks::table(LandmarkMetric m, int direction) const {
    const std::uint64_t table_bytes = std::uint64_t(node_count_) * count_ * 4;
    // Tables follow in the order metric 0 from, metric 0 to, metric 1 from, and so on, so metric m
    // and direction d (0 for the from-table, 1 for the to-table) sit at table 2m + d.
    const std::uint64_t offset = data_offset_ + (2 * static_cast<std::uint64_t>(m) + direction) * table_bytes;
    // The mapping is page-aligned and every table starts at a multiple of 8 bytes.
    return reinterpret_cast<const std::uint32_t*>(file_.data() + offset);
}

std::optional<LandmarkMetric> Landmarks::metric_for(const RoutingProfile& profile) const {
    const CarProfile* car = profile.car();
    if (car == nullptr) return std::nullopt;
    // A distance-only car always uses the distance tables, whatever its speeds.
    if (car->distance_only) return LandmarkMetric::Distance;
    // The time tables are used only when this profile's cost tables hash to the signature stored
    // at preparation; any other car profile, and any EV profile, gets no landmarks.
    if (time_metric_signature(CarEdgeCost(*car)) == time_signature_) return LandmarkMetric::Time;
    return std::nullopt;
}

double Landmarks::lower_bound(LandmarkMetric m, std::uint32_t a, std::uint32_t b) const {
    const std::int64_t q =
        landmark_bound_quanta(from_landmarks(m, a), to_landmarks(m, a), from_landmarks(m, b), to_landmarks(m, b), count_);
    // Whole quanta converted back to cost units with this metric's quantum.
    return static_cast<double>(q) * quantum(m);
}

}  // namespace quorvel_routing
