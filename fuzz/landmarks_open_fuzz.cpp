// libFuzzer target: arbitrary bytes (checksums made right) as the landmark file of a small graph.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "landmarks_input.hpp"

namespace {
// The input's scratch file, removed when the fuzzer exits.
struct ScratchFile {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("landmark-fuzz-" + std::to_string(::getpid()) + ".landmarks");
    ~ScratchFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchFile scratch;
    (void)quorvel_routing::fuzz::open_landmark_input(data, size, scratch.path);
    return 0;
}
