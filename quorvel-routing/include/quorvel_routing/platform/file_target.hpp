#pragma once
// Where a file written "to a path" really goes, and reading a whole file that may be anything.

#include <filesystem>
#include <string>
#include <system_error>

#include "quorvel_routing/platform/error.hpp"

namespace quorvel_routing::platform {

// The path itself, or for a symbolic link the file it names: output written through a link
// replaces the linked file and leaves the link in place.
[[nodiscard]] inline std::filesystem::path followed_link(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return path;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : resolved;
}

// The whole content of a regular file. A directory fails with the operating system's "Is a
// directory"; a device or pipe with "not a regular file" (it would be read without end, as
// /dev/zero, or block, as a FIFO); other failures with the operating system's message.
[[nodiscard]] Result<std::string> read_regular_file(const std::string& path);

}  // namespace quorvel_routing::platform
