/*
 * Text helpers for numbers and strings: shortest fixed-notation float text, rounding, a strict
 * decimal parser, escaped debug quoting of strings and lists, and UTF-8 decoding.
 * trim_unicode_space is built on decode_utf8 and is_unicode_space, and the string overload of
 * debug_list quotes each element through debug_quoted. None of the functions keep state between
 * calls.
 */
#include "quorvel_routing/platform/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorvel_routing::text {

namespace {
// With chars_format::fixed and no precision, to_chars writes the shortest digits that read back as
// the same value in F's width and never uses an exponent, so 0.1f gives "0.1" and 1e-7 gives
// "0.0000001".
template <class F>
std::string shortest(F value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // 400 bytes holds the longest fixed form of any finite double; the smallest subnormal needs
    // about 326 characters.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    // Any conversion failure is reported as the text NaN, the same as a real NaN.
    if (ec != std::errc{}) return "NaN";
    return std::string(buf, end);
}
}  // namespace

std::string f64(double value) { return shortest(value); }
std::string f32(float value) { return shortest(value); }

// The precision is taken from decimals at run time, so fixed(3.14159, 2) gives "3.14".
std::string fixed(double value, int decimals) { return fmt::format("{:.{}f}", value, decimals); }

// Rounds half away from zero at the scaled position: round_to(1.25, 1) scales to 12.5, rounds to
// 13 and returns 1.3. Negative decimals round to tens and above: round_to(1234, -2) gives 1200.
double round_to(double value, int decimals) {
    double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

std::optional<double> parse_f64(std::string_view s) {
    // from_chars does not accept a leading plus, so one is stripped here and the rest is parsed as
    // usual.
    if (s.starts_with('+')) s.remove_prefix(1);
    // A second sign after the stripped plus, such as "++1" or "+-+1", and empty input are
    // rejected.
    if (s.empty() || s.starts_with('+') || s.starts_with("-+")) return std::nullopt;
    // Any x or p letter rejects the input, so hexadecimal forms never parse.
    for (char c : s)
        if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole input must be consumed: "1.5abc" and " 1" both give nullopt, because from_chars
    // skips no white space and stops at the first foreign character.
    if (end != s.data() + s.size()) return std::nullopt;
    // On out of range, from_chars leaves value untouched, so the text is parsed again with strtod,
    // which yields infinity for "1e400" and a value at or near zero for tiny exponents.
    if (ec == std::errc::result_out_of_range) return std::strtod(std::string(s).c_str(), nullptr);
    if (ec != std::errc{}) return std::nullopt;
    return value;
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    // Reading bytes as unsigned char keeps bytes from 0x80 upward out of the control range, so
    // UTF-8 sequences pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string debug_list(std::span<const std::string> values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += debug_quoted(values[i]);
    }
    return out + "]";
}

// Joins the numbers with ", ", so {1, -2} gives "[1, -2]" and an empty span gives "[]".
std::string debug_list(std::span<const std::int64_t> values) {
    return fmt::format("[{}]", fmt::join(values, ", "));
}

// Requires i < s.size(). Returns the code point starting at byte i and its length in bytes; a
// stray continuation byte, a lead byte of 0xF8 or above, a sequence cut off by the end of s or a
// bad continuation byte gives U+FFFD with length 1, so callers step over one byte.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return {lead, 1};
    // The lead byte's top bits give the length: 0xC0-0xDF two bytes, 0xE0-0xEF three, 0xF0-0xF7
    // four.
    std::size_t len = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
    // 0x7F >> len keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For C3 A9 this gives 3, then (3 << 6) | 0x29 = U+00E9.
    char32_t cp = lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, len};
}

// ASCII tab through carriage return, space, U+0085, no-break space and the listed Unicode spaces
// count; the zero-width space U+200B does not.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Returns a view into s, so it must not outlive the text it trims. Leading characters are decoded
// forward one at a time until one is not white space.
std::string_view trim_unicode_space(std::string_view s) {
    while (!s.empty()) {
        const auto [cp, len] = decode_utf8(s, 0);
        if (!is_unicode_space(cp)) break;
        s.remove_prefix(len);
    }
    // Trailing characters are found by stepping back over continuation bytes: for a final U+3000
    // (E3 80 80), start moves back two bytes, decodes length 3 and the three bytes are removed.
    while (!s.empty()) {
        // The last character starts at the last byte that is not a continuation byte.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const auto [cp, len] = decode_utf8(s, start);
        // If the character at start does not end exactly at the end of s, such as a malformed tail
        // decoded as U+FFFD of length 1, trimming stops.
        if (start + len != s.size() || !is_unicode_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

}  // namespace quorvel_routing::text
