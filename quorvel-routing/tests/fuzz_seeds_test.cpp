// Replays the seed inputs of the configuration and address fuzz targets (fuzz/) through the same
// checks the targets apply, so that every input ever kept stays handled. The graph reader's
// inputs are replayed in graph_corrupt_test.cpp.

#include "../../fuzz/address_input.hpp"
#include "../../fuzz/config_input.hpp"
#include "../../fuzz/landmarks_input.hpp"
#include "graph_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace quorvel_routing {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> seeds(const std::string& kind) {
    const fs::path dir = fs::path(QR_SOURCE_DIR) / "quorvel-routing/tests/fuzz" / kind;
    std::vector<fs::path> out;
    if (fs::is_directory(dir))
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().extension() != ".md") out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ConfigFuzzSeeds, EveryKeptInputLoadsOrFailsWithAMessage) {
    const auto files = seeds("config");
    ASSERT_FALSE(files.empty());
    testing::TempDir dir;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        auto loaded = fuzz::load_config_texts(dir.path(), fuzz::split_config_input(read_bytes(file)));
        if (loaded && !*loaded) {
            EXPECT_FALSE(loaded->error().message.empty());
        }
    }
}

// The full seed must load, or the target would spend its time on the first file's errors.
TEST(ConfigFuzzSeeds, TheFullSeedLoads) {
    testing::TempDir dir;
    auto loaded = fuzz::load_config_texts(
        dir.path(), fuzz::split_config_input(read_bytes(fs::path(QR_SOURCE_DIR) / "quorvel-routing/tests/fuzz/config/full.txt")));
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(*loaded) << (*loaded).error().message;
    const Config& cfg = **loaded;
    ASSERT_TRUE(cfg.database.master);
    EXPECT_EQ(cfg.database.master->password, "p w'\\ host=elsewhere");
    EXPECT_EQ(cfg.route.profile, "ev-default");
    EXPECT_EQ(cfg.vehicle.name, "Tandrel");
    EXPECT_EQ(cfg.vehicle.plug_types, (std::vector<std::string>{"Type2", "CCS"}));
}

TEST(ConfigFuzzSeeds, InputSplitsIntoTheThreeFiles) {
    const auto t = fuzz::split_config_input("a: 1\n@@@@\nb: 2\n@@@@\nc: 3\n@@@@\nd");
    EXPECT_EQ(t.database, "a: 1");
    EXPECT_EQ(t.navigation, "b: 2");
    EXPECT_EQ(t.vehicle, "c: 3\n@@@@\nd");
    const auto one = fuzz::split_config_input("only");
    EXPECT_EQ(one.database, "only");
    EXPECT_EQ(one.navigation, "");
    EXPECT_EQ(one.vehicle, "");
}

TEST(AddressFuzzSeeds, EveryKeptInputGivesNoWordsOrOneWellFormedSelect) {
    const auto files = seeds("address");
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_EQ(fuzz::check_address_input(read_bytes(file)), "");
    }
}

// The check itself must see a literal broken open, else the target could not find one.
TEST(AddressFuzzSeeds, TheCheckSeesAnUnescapedQuote) {
    const std::vector<std::string> words{"x'; DROP TABLE addresses; --"};
    EXPECT_NE(fuzz::check_select(address_search::build_sql(words), words, true), "");
    const std::vector<std::string> backslash{"x\\'"};
    EXPECT_NE(fuzz::check_select(address_search::build_sql({address_search::escape(backslash[0], true)}), backslash, false),
              "");
    EXPECT_EQ(fuzz::check_select(address_search::build_sql({address_search::escape(backslash[0], false)}), backslash, false),
              "");
}

}  // namespace
}  // namespace quorvel_routing

namespace quorvel_routing {
namespace {

// The landmark reader's inputs: every kept file opens or is refused, and the valid seed (the
// fuzz graph's own landmark file) opens, so the target's corpus reaches the tables.
// QR_WRITE_LANDMARK_SEEDS=1 writes the seeds anew from the current preparation.
TEST(LandmarkFuzzSeeds, EveryKeptInputOpensOrIsRefused) {
    const fs::path dir_of_seeds = fs::path(QR_SOURCE_DIR) / "quorvel-routing/tests/fuzz/landmarks";
    const auto& g = fuzz::landmark_fuzz_graph();
    if (std::getenv("QR_WRITE_LANDMARK_SEEDS") != nullptr) {
        auto prepared = prepare_landmarks(g.graph, g.path, dir_of_seeds / "valid.landmarks");
        ASSERT_TRUE(prepared) << prepared.error().message;
        std::string bytes = read_bytes(dir_of_seeds / "valid.landmarks");
        std::ofstream(dir_of_seeds / "truncated.landmarks", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
        std::ofstream(dir_of_seeds / "header-only.landmarks", std::ios::binary) << bytes.substr(0, 128);
    }
    testing::TempDir dir;
    int opened = 0;
    for (const auto& file : seeds("landmarks")) {
        SCOPED_TRACE(file.filename().string());
        const std::string bytes = read_bytes(file);
        const bool ok = fuzz::open_landmark_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                                  dir.file("input.landmarks"));
        EXPECT_EQ(ok, file.filename() == "valid.landmarks");
        opened += ok ? 1 : 0;
    }
    EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace quorvel_routing
