// libFuzzer target: arbitrary bytes (checksums made right) as the landmark file of a small graph.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "landmarks_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("landmark-fuzz-" + std::to_string(::getpid()) + ".landmarks");
    (void)quorvel_routing::fuzz::open_landmark_input(data, size, file);
    return 0;
}
