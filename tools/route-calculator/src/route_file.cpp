#include "route_file.hpp"

#include "quorvel_routing/platform/file_target.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace route_calculator {

std::string to_json_text(const nlohmann::json& document) {
    // nlohmann's object is a std::map (keys in byte order); doubles print in their shortest
    // round-trip form with ".0" on integral values, and NaN/inf as null.
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

namespace qr = quorvel_routing;

using Stage = FileWriteError::Stage;

std::unexpected<FileWriteError> failed(Stage stage, int errnum) {
    return std::unexpected(FileWriteError{stage, qr::Error(qr::os_error_message(errnum))});
}

std::expected<void, FileWriteError> write_all(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(Stage::Write, errno);
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

// Devices and pipes (/dev/stdout, a FIFO) are written in place: replacing them by a renamed
// regular file would destroy them.
std::expected<void, FileWriteError> write_in_place(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return failed(Stage::Create, errno);
    auto written = write_all(fd, text);
    if (::close(fd) != 0 && written) return failed(Stage::Write, errno);
    return written;
}

// A regular file is written under a temporary name beside it and renamed over it, so that a
// failed write never leaves half a document where the old one was.
std::expected<void, FileWriteError> write_replacing(const std::string& path, const std::string& text) {
    std::string temporary = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return failed(Stage::Create, errno);
    auto written = write_all(fd, text);
    // mkostemp creates the file for its owner only; a route file is as readable as any other.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (written && ::fchmod(fd, 0666 & ~mask) != 0) written = failed(Stage::Write, errno);
    if (::close(fd) != 0 && written) written = failed(Stage::Write, errno);
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = failed(Stage::Create, errno);
    if (!written) ::unlink(temporary.c_str());
    return written;
}

}  // namespace

std::expected<void, FileWriteError> write_text_file(const std::string& path, const std::string& text) {
    const std::filesystem::path target = qr::platform::followed_link(path);
    std::error_code ec;
    const auto status = std::filesystem::status(target, ec);
    if (std::filesystem::is_directory(status)) return failed(Stage::Create, EISDIR);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return write_in_place(target.string(), text);
    return write_replacing(target.string(), text);
}

quorvel_routing::Result<void> write_json_file(const std::string& path, const nlohmann::json& document) {
    auto written = write_text_file(path, to_json_text(document));
    if (!written) return qr::fail(std::move(written).error().os_error);
    return {};
}

}  // namespace route_calculator
