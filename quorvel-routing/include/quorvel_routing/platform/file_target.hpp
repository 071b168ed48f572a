#pragma once
// Where a file written "to a path" really goes.

#include <filesystem>
#include <system_error>

namespace quorvel_routing::platform {

// The path itself, or for a symbolic link the file it names: output written through a link
// replaces the linked file and leaves the link in place.
[[nodiscard]] inline std::filesystem::path followed_link(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return path;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : resolved;
}

}  // namespace quorvel_routing::platform
