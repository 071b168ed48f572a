// The built binary: usage, the summary, and bad input (unreadable, non-OSM, truncated files,
// a database that is down) failing with a clear error and without touching the outputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "graph_fixtures.hpp"
#include "quorvel_routing/graph.hpp"
#include "quorvel_routing/landmarks.hpp"

namespace qr = quorvel_routing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// The small fixture extract; the exact counts asserted below (9 ways, 10 nodes, 17 edges) depend
// on it.
const std::string kSmall = std::string(GI_TEST_DATA_DIR) + "/small.osm";

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so a missing
// output reads as "".
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// Runs the binary with `args` (already quoted where needed) under `env` assignments.
RunResult run(const qr::testing::TempDir& dir, const std::string& args, const std::string& env = "") {
    // Running from inside the temporary directory makes relative paths such as small.bin land
    // there. NO_COLOR=1 keeps the output free of colour codes, so messages can be compared
    // exactly.
    const auto out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
    std::string cmd = fmt::format("cd '{}' && env NO_COLOR=1 {} '{}' {} >'{}' 2>'{}'", dir.path().string(), env,
                                  GRAVIX_IMPORT_BIN, args, out.string(), err.string());
    // `env` assignments and `args` are pasted in as they are, so callers quote paths themselves. A
    // run ended by a signal reports status -1.
    int raw = std::system(cmd.c_str());
    RunResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    // Removing the capture files afterwards keeps them out of the files_in listings the tests
    // compare.
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the final newline, so "a\nb\n" gives two lines and no empty third one.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Sorted because directory_iterator gives no order, and the tests compare whole vectors.
    std::sort(names.begin(), names.end());
    return names;
}

// Each usage error exits with 2 and its exact message. The version check fails inside the argument
// parser (105). A bad country code gets through parsing and fails during the run, so it exits with
// 1 and the "Error:" report.
TEST(Cli, NothingToDoIsAUsageError) {
    qr::testing::TempDir dir;
    RunResult r = run(dir, "'" + kSmall + "'");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Nothing to do: give --graph-file PATH, --database or both\nRun with --help for more information.\n");
    RunResult no_input = run(dir, "--graph-file g.bin");
    EXPECT_EQ(no_input.status, 2);
    EXPECT_EQ(no_input.err, "input is required\nRun with --help for more information.\n");
    RunResult both = run(dir, "'" + kSmall + "' --prepare-landmarks g.bin");
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.err, "--prepare-landmarks takes no input file\nRun with --help for more information.\n");
    EXPECT_EQ(run(dir, "'" + kSmall + "' --graph-file g.bin --graph-version 8").status, 105);
    RunResult country = run(dir, "'" + kSmall + "' --graph-file g.bin --country Andorra");
    EXPECT_EQ(country.status, 1);
    EXPECT_EQ(country.err, "Error: Invalid country code 'Andorra' (expected two letters, e.g. AD)\n");
}

// Thirteen summary lines are expected. The main component holds 6 of the 10 nodes, which prints as
// 60.0%. Landmarks are on by default, so the landmark file appears next to the graph without
// asking.
TEST(Cli, ImportsTheFixtureAndSummarises) {
    qr::testing::TempDir dir;
    RunResult r = run(dir, fmt::format("'{}' --graph-file small.bin --graph-version 7 --country fr", kSmall));
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 13u) << r.out;
    EXPECT_THAT(lines[0], StartsWith("Imported " + kSmall + " in "));
    EXPECT_EQ(lines[1], "  road ways:          9");
    EXPECT_EQ(lines[2], "  nodes:              10 (6 in the main component, 60.0%)");
    EXPECT_EQ(lines[3], "  edges:              17");
    EXPECT_EQ(lines[4], "  restrictions:       4 relations read, 2 used, 2 skipped; 3 pairs, 3 triples");
    EXPECT_EQ(lines[5], "  barriers:           0 on roads, restricting cars");
    EXPECT_EQ(lines[6], "  charging stations:  2");
    EXPECT_EQ(lines[7], "  addresses/places:   4");
    EXPECT_EQ(lines[8], "  country boundaries: 1");
    EXPECT_EQ(lines[9], "  elevation:          none (no --dem)");
    EXPECT_THAT(lines[10], StartsWith("  graph file:         small.bin (version 7, "));
    EXPECT_THAT(lines[11], StartsWith("  landmarks:          small.bin.landmarks ("));
    EXPECT_THAT(lines[12], StartsWith("  elapsed:            "));
    EXPECT_THAT(r.err, HasSubstr("Reading " + kSmall + "...\n"));
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"small.bin", "small.bin.landmarks"}));
    auto graph = qr::MappedGraph::open(dir.file("small.bin"));
    ASSERT_TRUE(graph.has_value());
    EXPECT_EQ(graph->edge_count(), 17u);
    EXPECT_TRUE(qr::Landmarks::open(dir.file("small.bin.landmarks"), *graph, dir.file("small.bin")).has_value());
}

// --no-landmarks writes none and removes the one a former import left (it would be stale);
// --prepare-landmarks writes one for an existing graph file.
TEST(Cli, LandmarkFileWithTheGraphOrOnItsOwn) {
    qr::testing::TempDir dir;
    ASSERT_EQ(run(dir, fmt::format("'{}' --graph-file small.bin", kSmall)).status, 0);
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"small.bin", "small.bin.landmarks"}));
    // This second import over the same graph must also delete the landmark file the first run
    // left, since it would no longer match the new graph.
    RunResult without = run(dir, fmt::format("'{}' --graph-file small.bin --no-landmarks", kSmall));
    ASSERT_EQ(without.status, 0) << without.err;
    EXPECT_THAT(without.out, Not(HasSubstr("landmarks:")));
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"small.bin"});

    // Only the graph file is given here; it is the one left by the import above, now without
    // landmarks.
    RunResult prepared = run(dir, "--prepare-landmarks small.bin");
    ASSERT_EQ(prepared.status, 0) << prepared.err;
    auto lines = lines_of(prepared.out);
    ASSERT_EQ(lines.size(), 2u) << prepared.out;
    EXPECT_THAT(lines[0], StartsWith("Prepared landmarks for small.bin in "));
    EXPECT_THAT(lines[1], StartsWith("  landmarks:          small.bin.landmarks ("));
    auto graph = qr::MappedGraph::open(dir.file("small.bin"));
    ASSERT_TRUE(graph.has_value());
    EXPECT_TRUE(qr::Landmarks::open(dir.file("small.bin.landmarks"), *graph, dir.file("small.bin")).has_value());

    // A graph file that does not exist is a runtime failure (1), not a usage error.
    RunResult missing = run(dir, "--prepare-landmarks none.bin");
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("Error: Failed to prepare landmarks for none.bin\n"));
}

// Every bad input must exit with 1, leave the earlier graph.bin byte for byte, and leave no extra
// file behind.
TEST(Cli, BadInputFailsAndKeepsTheOldGraphFile) {
    qr::testing::TempDir dir;
    { std::ofstream(dir.file("not-osm.osm.pbf")) << "this is not an OSM file, just some text\n"; }
    {
        // The first 200 kB of a real extract: the file ends inside a block.
        std::ifstream in(std::string(QR_DATA_DIR) + "/andorra-2025-01-19.osm.pbf", std::ios::binary);
        // The first 200000 bytes of the sample. The gcount check makes a missing sample fail
        // loudly instead of producing a short or empty "truncated" file.
        std::string head(200000, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(head.size())) << "the Andorra sample is missing";
        std::ofstream(dir.file("truncated.osm.pbf"), std::ios::binary) << head;
    }
    { std::ofstream(dir.file("empty.osm")) << "<?xml version='1.0'?><osm version='0.6'></osm>\n"; }
    { std::ofstream(dir.file("graph.bin")) << "the previous graph"; }
    struct Case {
        std::string input;
        std::string first_line;
    };
    const Case cases[] = {
        {"missing.osm.pbf", "Error: Failed to read OSM file missing.osm.pbf"},
        {"not-osm.osm.pbf", "Error: Failed to read OSM file not-osm.osm.pbf"},
        {"truncated.osm.pbf", "Error: Failed to read OSM file truncated.osm.pbf"},
        {"empty.osm", "Error: Failed to read OSM file empty.osm: it holds no OSM objects"},
        {std::string(GI_TEST_DATA_DIR) + "/missing-node.osm",
         "Error: Failed to read OSM file " + std::string(GI_TEST_DATA_DIR) + "/missing-node.osm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        RunResult r = run(dir, fmt::format("'{}' --graph-file graph.bin", c.input));
        EXPECT_EQ(r.status, 1);
        auto lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        // Contains is used rather than lines[0] because progress such as "Reading ..." goes to
        // standard error before the error report.
        EXPECT_THAT(lines, ::testing::Contains(c.first_line));
        EXPECT_EQ(read_file(dir.file("graph.bin")), "the previous graph");
        // The same four files before and after show that no temporary graph file was left behind.
        EXPECT_EQ(files_in(dir.path()),
                  (std::vector<std::string>{"empty.osm", "graph.bin", "not-osm.osm.pbf", "truncated.osm.pbf"}));
    }
}

// Special files are never replaced: a device or a FIFO given as the graph file is refused, and
// through a symbolic link the file it names gets the graph while the link stays a link.
TEST(Cli, GraphFileTargetsThatAreNotRegularFiles) {
    qr::testing::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0644), 0);
    std::filesystem::create_directory(dir.file("folder"));
    std::vector<std::string> targets{"pipe", "folder"};
    // A device of our own (the one /dev/full is) rather than the system's, which a faulty build
    // would destroy; creating it needs root.
    if (::mknod(dir.file("device").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) targets.push_back("device");
    for (const std::string& target : targets) {
        RunResult r = run(dir, fmt::format("'{}' --graph-file '{}'", kSmall, target));
        EXPECT_EQ(r.status, 1) << target;
        EXPECT_EQ(r.err, fmt::format("Error: Failed to write graph file {}: it exists and is not a regular file\n", target));
    }
    // The refusal must leave the FIFO a FIFO, not replaced by a regular file.
    EXPECT_TRUE(std::filesystem::is_fifo(dir.file("pipe")));
    // The device exists only when mknod succeeded above, which is exactly when a third target was
    // added.
    if (targets.size() == 3) {
        EXPECT_TRUE(std::filesystem::is_character_file(dir.file("device")));
    }

    { std::ofstream(dir.file("real.bin")) << "old"; }
    // The link's target is relative, so it resolves to real.bin inside the same directory.
    std::filesystem::create_symlink("real.bin", dir.file("link.bin"));
    RunResult linked = run(dir, fmt::format("'{}' --graph-file link.bin", kSmall));
    ASSERT_EQ(linked.status, 0) << linked.err;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.bin")));
    // Opening real.bin, and not the link, shows that the graph went to the file the link names.
    auto graph = qr::MappedGraph::open(dir.file("real.bin"));
    ASSERT_TRUE(graph.has_value());
    EXPECT_EQ(graph->edge_count(), 17u);
}

// Each run asks for a graph file too, and the final listing shows none was written, so the
// connection is tried before any output.
TEST(Cli, DatabaseDownFailsBeforeAnyFileIsWritten) {
    qr::testing::TempDir dir;
    // PGCONNECT_TIMEOUT=5 bounds how long the failed connection to port 1 can hold up the test.
    RunResult env = run(dir, fmt::format("'{}' --database --graph-file g.bin", kSmall),
                  "PGHOST=127.0.0.1 PGPORT=1 PGUSER=nobody PGDATABASE=nothing PGCONNECT_TIMEOUT=5");
    EXPECT_EQ(env.status, 1);
    EXPECT_THAT(env.err, HasSubstr("Error: Failed to connect to the database of the PG* environment variables\n"
                                   "\nCaused by:\n"));

    std::filesystem::create_directory(dir.file("config"));
    {
        std::ofstream(dir.file("config/database.yaml"))
            << "local:\n  host: 127.0.0.1\n  port: 1\n  user: nobody\n  password: x\n  database: nothing\n";
    }
    // With database.yaml present and --target local, the message names the host and port taken
    // from the file.
    RunResult yaml = run(dir, fmt::format("'{}' --database --target local --graph-file g.bin", kSmall));
    EXPECT_EQ(yaml.status, 1);
    EXPECT_THAT(yaml.err, HasSubstr("Error: Failed to connect to database at 127.0.0.1:1\n\nCaused by:\n"));
    // Without --target the default 'master' is looked up in the same database.yaml; since it holds
    // only 'local', the run fails on configuration and never tries to connect.
    RunResult master = run(dir, fmt::format("'{}' --database --graph-file g.bin", kSmall));
    EXPECT_EQ(master.status, 1);
    EXPECT_THAT(master.err, HasSubstr("Error: 'master' database not configured"));
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"config"});
}

}  // namespace
