#pragma once
// The landmark file's layout, shared by the preparation (writer) and Landmarks::open (reader).
//
//   header (128 bytes, little-endian)
//     0 magic "QRLM"            4 version (1)            8 node count       12 edge count
//    16 landmark count K       20 metric count (2)      24 graph file size (u64)
//    32 graph checksum (u64)   40 data checksum (u64): every byte after the header
//    48 time quantum (f64)     56 distance quantum (f64)
//    64 time metric signature (u64)
//    72 graph file identity: device, inode (u64 each), modification and change time (ns, i64 each)
//   104 reserved (16 bytes, zero)   120 header checksum (u64) of bytes 0..119
//   landmark node indices: K x u32, padded with zeros to a multiple of 8 bytes
//   per metric (time, then distance): from-table N x K u32, then to-table N x K u32

#include <cstdint>
#include <span>

namespace quorvel_routing::landmark_format {

inline constexpr std::uint32_t kMagic = 0x4D4C5251u;  // "QRLM" read as a little-endian u32
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint64_t kHeaderSize = 128;
inline constexpr double kTimeQuantum = 0.01;     // seconds
inline constexpr double kDistanceQuantum = 0.1;  // metres

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct Header {
    std::uint32_t node_count = 0;
    std::uint32_t edge_count = 0;
    std::uint32_t landmark_count = 0;
    std::uint32_t metric_count = 0;
    std::uint64_t graph_size = 0;
    std::uint64_t graph_checksum = 0;
    std::uint64_t data_checksum = 0;
    double time_quantum = kTimeQuantum;
    double distance_quantum = kDistanceQuantum;
    std::uint64_t time_signature = 0;
    FileIdentity graph_identity;
};

[[nodiscard]] std::uint64_t nodes_section_bytes(std::uint32_t landmark_count);
[[nodiscard]] std::uint64_t file_size(const Header& h);

// The 128 header bytes, and back (the reader checks magic, version and header checksum first).
void encode_header(const Header& h, std::uint8_t* out);
[[nodiscard]] Header decode_header(const std::uint8_t* in);
[[nodiscard]] bool header_intact(const std::uint8_t* in);

// A fast 64-bit checksum over bytes, four independent lanes (not cryptographic: it catches
// stale, mismatched and damaged files, not forged ones).
[[nodiscard]] std::uint64_t checksum(std::span<const std::uint8_t> bytes);

// The identity of the file at `path` now, or a zero identity when it cannot be read.
[[nodiscard]] FileIdentity identity_of(const char* path);

}  // namespace quorvel_routing::landmark_format
