// One fuzz input for the configuration loader: the texts of database.yaml, navigation.yaml and
// the vehicle file, separated by lines "@@@@" ('@' cannot start a YAML token, so no valid file
// holds such a line). Shared by the fuzz target and the test that replays its seeds.
#pragma once

#include "quorvel_routing/config.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel_routing::fuzz {

inline constexpr std::string_view kConfigSeparator = "\n@@@@\n";

struct ConfigTexts {
    std::string database;
    std::string navigation;
    std::string vehicle;
};

// Missing parts are empty files; a fourth and later part joins the vehicle text.
inline ConfigTexts split_config_input(std::string_view data) {
    std::array<std::string, 3> parts;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto at = data.find(kConfigSeparator);
        if (at == std::string_view::npos) {
            parts[i] = std::string(data);
            data = {};
            break;
        }
        parts[i] = std::string(data.substr(0, at));
        data.remove_prefix(at + kConfigSeparator.size());
    }
    parts[2] += std::string(data);
    return {std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
}

// The vehicle file the loader will look for: the name navigation.yaml gives, else the default
// (the loader stops before the vehicle file when navigation.yaml does not parse). nullopt for a
// name with a NUL byte: the operating system would see a shorter path than the loader built, so
// the load could reach any file on the machine; such inputs are not loaded.
inline std::optional<std::string> vehicle_file_name(const std::string& navigation_text) {
    auto nav = parse_navigation_config(navigation_text);
    std::string name = nav ? nav->vehicle : std::string("tandrel");
    if (name.find('\0') != std::string::npos) return std::nullopt;
    return name + ".yaml";
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Writes the three files into `dir` (which must exist) and loads it. nullopt when the input was
// not loaded (see vehicle_file_name); the vehicle file is removed again afterwards.
inline std::optional<Result<Config>> load_config_texts(const std::filesystem::path& dir, const ConfigTexts& texts) {
    const auto vehicle = vehicle_file_name(texts.navigation);
    if (!vehicle) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(dir / "vehicles", ec);
    write_text(dir / "database.yaml", texts.database);
    write_text(dir / "navigation.yaml", texts.navigation);
    // A name with '/' may point outside vehicles/; the loader then reads whatever is there (most
    // often nothing), and nothing is created outside `dir`.
    const bool plain = vehicle->find('/') == std::string::npos;
    if (plain) write_text(dir / "vehicles" / *vehicle, texts.vehicle);
    auto loaded = Config::load_from_dir(dir.string());
    if (plain) std::filesystem::remove(dir / "vehicles" / *vehicle, ec);
    return loaded;
}

}  // namespace quorvel_routing::fuzz
