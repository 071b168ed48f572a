/*
 * Reads a whole file as bytes into a string. When stat succeeds, directories and other non-regular
 * files are refused before opening; a failed stat leaves the open to report the error.
 */
#include "quorvel_routing/platform/file_target.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace quorvel_routing::platform {

Result<std::string> read_regular_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail(os_error_message(EISDIR));
        if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    }
    std::ifstream in(path, std::ios::binary);
    // A zero errno falls back to ENOENT here and to EIO below.
    if (!in) return fail(os_error_message(errno ? errno : ENOENT));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return fail(os_error_message(errno ? errno : EIO));
    return buf.str();
}

}  // namespace quorvel_routing::platform
