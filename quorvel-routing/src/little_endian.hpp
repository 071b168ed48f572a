/*
 * Reads and writes fixed-width unsigned integers and 32-bit floats one byte at a time in
 * little-endian order, so the results do not depend on the host's byte order or the pointer's
 * alignment.
 */
#pragma once
// Little-endian integers and floats at unaligned addresses: the byte order of our binary files.

#include <cstdint>
#include <cstring>

namespace quorvel_routing::little_endian {

// The bytes are promoted to int before the shift, and the result is narrowed back.
inline std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t read_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t read_u64(const std::uint8_t* p) {
    // The low word comes first, at p.
    return std::uint64_t(read_u32(p)) | std::uint64_t(read_u32(p + 4)) << 32;
}
inline std::int64_t read_i64(const std::uint8_t* p) { return static_cast<std::int64_t>(read_u64(p)); }
// The float is rebuilt from its bit pattern through memcpy, mirroring put_f32.
inline float read_f32(const std::uint8_t* p) {
    const std::uint32_t bits = read_u32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void put_f32(std::uint8_t* p, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put_u32(p, bits);
}

}  // namespace quorvel_routing::little_endian
