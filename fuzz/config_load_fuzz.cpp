// libFuzzer target: the configuration loader on arbitrary texts of its three files (see
// config_input.hpp for how one input is split). Every input must load or return an error.

#include "config_input.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fresh directory per input, removed afterwards (libFuzzer leaves without running exit
    // handlers); one that a crash leaves behind holds the files of the reproducer.
    static const std::string pattern = (std::filesystem::temp_directory_path() / "config-fuzz-XXXXXX").string();
    std::string dir = pattern;
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    const auto texts = quorvel_routing::fuzz::split_config_input(
        std::string_view(reinterpret_cast<const char*>(data), size));
    auto loaded = quorvel_routing::fuzz::load_config_texts(dir, texts);
    // A failure must carry a message; an empty one would leave the user with nothing to act on.
    if (loaded && !*loaded && loaded->error().message.empty()) std::abort();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
