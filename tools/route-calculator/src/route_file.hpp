#pragma once
// Serialisation shared by every route and results file: keys in byte order, two-blank indent,
// floats always with a fraction, non-finite numbers as null, no trailing newline, written whole.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "quorvel_routing/platform/error.hpp"

namespace route_calculator {

[[nodiscard]] std::string to_json_text(const nlohmann::json& document);

// Writes the document to `path` whole: a regular file (or a new one) is written under a temporary
// name beside it and renamed over it, so a failed write leaves the old file as it was; through a
// symbolic link the file it names is replaced; a device or pipe is written in place. The error
// is the operating system's message.
[[nodiscard]] quorvel_routing::Result<void> write_json_file(const std::string& path, const nlohmann::json& document);

// The same for any text, telling whether the file could not be created (or replaced) or not be
// written, for callers whose messages tell the two apart.
struct FileWriteError {
    enum class Stage : std::uint8_t { Create, Write };
    Stage stage = Stage::Create;
    quorvel_routing::Error os_error;  // the operating system's message
};
[[nodiscard]] std::expected<void, FileWriteError> write_text_file(const std::string& path, const std::string& text);

}  // namespace route_calculator
