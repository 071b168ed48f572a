// Standard output of the commands: reports are written at once, and a lost one is noticed.
#include <cerrno>
#include <cstdio>
#include <string>

#include "commands.hpp"

namespace route_calculator {

namespace qr = quorvel_routing;

namespace {
int first_stdout_errno = 0;
}  // namespace

void print(const std::string& text) {
    const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (!ok && first_stdout_errno == 0) first_stdout_errno = errno != 0 ? errno : EIO;
}

Result<void> check_stdout() {
    if (std::fflush(stdout) != 0 && first_stdout_errno == 0) first_stdout_errno = errno != 0 ? errno : EIO;
    if (first_stdout_errno == 0 && !std::ferror(stdout)) return {};
    return qr::fail(qr::Error("Failed to write to standard output",
                              {qr::os_error_message(first_stdout_errno != 0 ? first_stdout_errno : EIO)}));
}

}  // namespace route_calculator
