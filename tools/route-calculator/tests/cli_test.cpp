// The command-line grammar, and the driver's exit statuses and error report, end to end.
#include <gtest/gtest.h>

#include <cmath>

#include "cli.hpp"
#include "run_binary.hpp"

using namespace route_calculator;
using route_calculator::testing::run_tool;

namespace {

// Element 0 is the program name, because try_parse takes the whole argument vector and reads the
// subcommand from element 1.
std::vector<std::string> words(std::initializer_list<const char*> rest) {
    std::vector<std::string> v{"route-calculator"};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

// On failure this adds a non-fatal failure and returns a value-initialised T, so the field checks
// that follow still run and report in the same test.
template <class T>
T parsed(std::initializer_list<const char*> rest) {
    auto outcome = Cli::try_parse(words(rest));
    if (auto* exit = std::get_if<ParseExit>(&outcome)) {
        ADD_FAILURE() << "parse failed: " << exit->err;
        return T{};
    }
    // Once the outcome is not a ParseExit it is taken to hold a Cli; its command is itself a
    // variant, and get_if gives null when a different subcommand was chosen.
    auto* cmd = std::get_if<T>(&std::get<Cli>(outcome).command);
    if (!cmd) {
        ADD_FAILURE() << "other command parsed";
        return T{};
    }
    return *cmd;
}

// A successful parse gives status -1, which no help or usage exit uses, so a test expecting 0 or 2
// fails when the arguments were accepted.
ParseExit exit_of(std::initializer_list<const char*> rest) {
    auto outcome = Cli::try_parse(words(rest));
    if (auto* exit = std::get_if<ParseExit>(&outcome)) return *exit;
    return ParseExit{-1, "", "parsed"};
}

}  // namespace

// Each optional field is checked for being unset; the expression converts each one to bool, so any
// field that is set makes the check fail.
TEST(CommandLine, CalculateFastDefaults) {
    auto c = parsed<CalculateFast>({"calculate-fast"});
    EXPECT_EQ(c.graph_file, "routing_graph.bin");
    EXPECT_EQ(c.config_dir, "config");
    EXPECT_EQ(c.target, "master");
    EXPECT_EQ(c.profile, "car-fast");
    // The same default that the help text describes as 50 million.
    EXPECT_EQ(c.max_steps, 50'000'000u);
    EXPECT_FALSE(c.start_lat || c.start_lon || c.end_lat || c.end_lon || c.start_address || c.end_address);
    EXPECT_FALSE(c.avoid_tolls || c.initial_charge || c.min_charge || c.output);
    EXPECT_FALSE(c.allow_all_tolls);
}

// Unlike calculate-fast, calculate has no default profile and does have a default bounding-box
// margin.
TEST(CommandLine, CalculateAndAnalyseDefaults) {
    auto c = parsed<Calculate>({"calculate"});
    EXPECT_EQ(c.config_dir, "config");
    EXPECT_EQ(c.target, "master");
    // An exact comparison is sound here because the default and the literal are the same double.
    EXPECT_EQ(c.bbox_margin, 0.1);
    EXPECT_FALSE(c.profile.has_value());
    EXPECT_FALSE(c.avoid_tolls || c.allow_tolls);
    auto a = parsed<Analyse>({"analyse"});
    EXPECT_EQ(a.config_dir, "config");
    // For analyse the margin is optional and unset, not the 0.1 that calculate uses.
    EXPECT_FALSE(a.bbox_margin || a.output);
}

// The values cover the number forms the parser takes: a leading plus, an exponent, "inf" and an
// attached "=-0.5". The attached form is needed because a detached "-0.5" is rejected in
// UsageErrorsExitWithStatusTwo.
TEST(CommandLine, EveryOptionReachesItsField) {
    auto c = parsed<CalculateFast>({"calculate-fast", "-g", "g.bin", "--config-dir", "cfg", "-t", "local",
                                    "--start-lat", "42.5", "--start-lon=-0.5", "--end-lat", "1e-3", "--end-lon", "+7",
                                    "--start-address", "Main St", "--end-address", "O'Brien", "--profile", "ev-default",
                                    "--allow-all-tolls", "--initial-charge", "50", "--min-charge", "inf", "-o",
                                    "out.geojson", "--max-steps", "+12"});
    EXPECT_EQ(c.graph_file, "g.bin");
    EXPECT_EQ(c.config_dir, "cfg");
    EXPECT_EQ(c.target, "local");
    EXPECT_EQ(c.start_lat, 42.5);
    EXPECT_EQ(c.start_lon, -0.5);
    EXPECT_EQ(c.end_lat, 0.001);
    EXPECT_EQ(c.end_lon, 7.0);
    EXPECT_EQ(c.start_address, "Main St");
    EXPECT_EQ(c.end_address, "O'Brien");
    EXPECT_EQ(c.profile, "ev-default");
    EXPECT_TRUE(c.allow_all_tolls);
    EXPECT_EQ(c.initial_charge, 50.0);
    // An infinite value is accepted for a charge, so the parser applies no range check.
    EXPECT_TRUE(std::isinf(*c.min_charge));
    EXPECT_EQ(c.output, "out.geojson");
    EXPECT_EQ(c.max_steps, 12u);

    // NaN is also accepted; it is tested with isnan because NaN never compares equal to itself.
    auto nan = parsed<Calculate>({"calculate", "--start-lat", "NaN", "--bbox-margin", "0.25"});
    EXPECT_TRUE(std::isnan(*nan.start_lat));
    EXPECT_EQ(nan.bbox_margin, 0.25);
}

// Every option given a value of its own, so an option bound to a neighbouring field shows up.
TEST(CommandLine, EveryCalculateAndAnalyseOptionReachesItsField) {
    auto c = parsed<Calculate>({"calculate", "--config-dir", "cfg", "-t", "local", "--start-lat", "1", "--start-lon",
                                "2", "--end-lat", "3", "--end-lon", "4", "--start-address", "A", "--end-address", "B",
                                "--bbox-margin", "5", "--profile", "car-short", "--avoid-tolls", "CH", "--allow-tolls",
                                "FR", "--allow-all-tolls", "--initial-charge", "6", "--min-charge", "7", "-o", "out"});
    EXPECT_EQ(c.config_dir, "cfg");
    EXPECT_EQ(c.target, "local");
    EXPECT_EQ(c.start_lat, 1.0);
    EXPECT_EQ(c.start_lon, 2.0);
    EXPECT_EQ(c.end_lat, 3.0);
    EXPECT_EQ(c.end_lon, 4.0);
    EXPECT_EQ(c.start_address, "A");
    EXPECT_EQ(c.end_address, "B");
    EXPECT_EQ(c.bbox_margin, 5.0);
    EXPECT_EQ(c.profile, "car-short");
    EXPECT_EQ(c.avoid_tolls, (std::vector<std::string>{"CH"}));
    EXPECT_EQ(c.allow_tolls, (std::vector<std::string>{"FR"}));
    EXPECT_TRUE(c.allow_all_tolls);
    EXPECT_EQ(c.initial_charge, 6.0);
    EXPECT_EQ(c.min_charge, 7.0);
    EXPECT_EQ(c.output, "out");

    auto a = parsed<Analyse>({"analyse", "--config-dir", "cfg", "-t", "local", "--bbox-margin", "0.5", "-o", "a.json"});
    EXPECT_EQ(a.config_dir, "cfg");
    EXPECT_EQ(a.target, "local");
    EXPECT_EQ(a.bbox_margin, 0.5);
    EXPECT_EQ(a.output, "a.json");
}

// Each flag is given alone, so a flag that also set the other field would fail the second check.
TEST(CommandLine, EachFlagSetsOnlyItsOwnField) {
    struct Case {
        const char* flag;
        bool allow_all_tolls, no_landmarks;
    };
    for (const Case& k : {Case{"--allow-all-tolls", true, false}, Case{"--no-landmarks", false, true}}) {
        auto c = parsed<CalculateFast>({"calculate-fast", k.flag});
        EXPECT_EQ(c.allow_all_tolls, k.allow_all_tolls) << k.flag;
        EXPECT_EQ(c.no_landmarks, k.no_landmarks) << k.flag;
    }
    EXPECT_FALSE(parsed<CalculateFast>({"calculate-fast"}).no_landmarks);
}

// Splitting does no trimming ("CH, AT" keeps " AT") and no case change ("ch"). Repeated options
// append in order, and each list collects only its own option.
TEST(CommandLine, TextListsSplitAtCommasAndAppend) {
    auto c = parsed<CalculateFast>({"calculate-fast", "--avoid-tolls", "CH,AT", "--avoid-tolls", "DE"});
    EXPECT_EQ(c.avoid_tolls, (std::vector<std::string>{"CH", "AT", "DE"}));
    auto spaced = parsed<CalculateFast>({"calculate-fast", "--avoid-tolls", "CH, AT"});
    EXPECT_EQ(spaced.avoid_tolls, (std::vector<std::string>{"CH", " AT"}));
    auto both = parsed<Calculate>({"calculate", "--allow-tolls", "FR", "--avoid-tolls", "ch", "--allow-tolls", "ES,PT"});
    EXPECT_EQ(both.allow_tolls, (std::vector<std::string>{"FR", "ES", "PT"}));
    EXPECT_EQ(both.avoid_tolls, (std::vector<std::string>{"ch"}));
}

// Each list must end as a usage error: status 2, nothing on standard output, and the usage line on
// standard error. The cases include an option of another subcommand, a negative number as a
// separate word, a fraction or suffix for an integer, hexadecimal, a short form that does not
// exist, any repeated option or flag, a missing value, a positional word, and unknown commands.
TEST(CommandLine, UsageErrorsExitWithStatusTwo) {
    const std::vector<std::vector<const char*>> rejected = {
        {"calculate-fast", "--allow-tolls", "CH"},
        {"calculate-fast", "--max-steps", "-5"},
        {"calculate-fast", "--max-steps", "1.5"},
        {"calculate-fast", "--max-steps", "12abc"},
        {"calculate-fast", "--start-lat", "north"},
        {"calculate-fast", "--start-lat", "0x10"},
        {"calculate-fast", "--start-lon", "-0.5"},
        {"calculate-fast", "-p", "car-fast"},
        {"calculate-fast", "--start-lat", "1", "--start-lat", "2"},
        {"calculate-fast", "--profile", "car-fast", "--profile", "car-short"},
        {"calculate-fast", "--allow-all-tolls", "--allow-all-tolls"},
        {"calculate-fast", "--graph-file"},
        {"calculate-fast", "extra"},
        {"route"},
        {"--bogus"},
        {"help", "nope"},
    };
    for (const auto& args : rejected) {
        // Built by hand because words() takes an initializer list, not a vector.
        std::vector<std::string> w{"route-calculator"};
        w.insert(w.end(), args.begin(), args.end());
        auto outcome = Cli::try_parse(w);
        auto* exit = std::get_if<ParseExit>(&outcome);
        // An ASSERT inside the loop ends the whole test at the first list that is accepted.
        ASSERT_NE(exit, nullptr) << "accepted: " << w[1] << " " << (w.size() > 2 ? w[2] : "");
        EXPECT_EQ(exit->status, 2) << w[1];
        EXPECT_TRUE(exit->out.empty());
        EXPECT_NE(exit->err.find("Usage: route-calculator"), std::string::npos) << exit->err;
    }
}

// Any text is kept as the target; unknown names are only refused later by the driver, as
// TargetChoice shows.
TEST(CommandLine, TargetIsNotCheckedByTheParser) {
    EXPECT_EQ(parsed<Calculate>({"calculate", "--target", "staging"}).target, "staging");
}

// Top-level help exits with status 0 and writes only to standard output; each command name and
// description must appear in it.
TEST(CommandLine, HelpListsCommandsAndOptions) {
    auto top = exit_of({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_TRUE(top.err.empty());
    for (const char* text : {"Calculate routes using Postgres Master DB and gravix", "calculate",
                             "Calculate route from config file", "calculate-fast",
                             "Calculate route using the binary graph file (fast, no database needed)", "analyse",
                             "Analyze the routing graph to diagnose connectivity issues"})
        EXPECT_NE(top.out.find(text), std::string::npos) << text;

    auto sub = exit_of({"help", "calculate-fast"});
    EXPECT_EQ(sub.status, 0);
    for (const char* text : {"-g,--graph-file", "GRAPH_FILE", "routing_graph.bin", "Path to the binary graph file",
                             "--max-steps", "MAX_STEPS", "Maximum search steps (default: 50 million)", "-o,--output",
                             "--no-landmarks",
                             "Search without the landmark file GRAPH_FILE.landmarks even when it is there",
                             "Minimum battery reserve in kWh -- never route below this (EV profiles only, default: 10% "
                             "capacity)"})
        EXPECT_NE(sub.out.find(text), std::string::npos) << text << "\n" << sub.out;
    // "help calculate-fast" and "calculate-fast -h" must print the same text.
    EXPECT_EQ(sub.out, exit_of({"calculate-fast", "-h"}).out);
    auto analyse = exit_of({"analyse", "--help"});
    EXPECT_NE(analyse.out.find("Optional output file path for detailed results (JSON format)"), std::string::npos);
}

// run_tool runs the built program; with no arguments the help text is a usage error, so it goes to
// standard error with status 2.
TEST(Driver, NoArgumentsPrintsHelpOnStandardError) {
    auto r = run_tool({});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("calculate-fast"), std::string::npos);
    EXPECT_NE(r.err.find("analyse"), std::string::npos);
}

TEST(Driver, HelpGoesToStandardOutput) {
    auto r = run_tool({"help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.empty());
    EXPECT_NE(r.out.find("calculate-fast"), std::string::npos);
}

// The whole of standard error is compared, so a message printed twice, or an extra line, fails the
// test.
TEST(Driver, UsageErrorIsPrintedOnce) {
    auto r = run_tool({"calculate-fast", "--max-steps", "-5"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err,
              "error: unexpected argument '-5' found\n\nUsage: route-calculator calculate-fast [OPTIONS]\n\n"
              "For more information, try '--help'.\n");
}

// The directory passed to run_tool is empty, so the relative 'config' is not found; the message
// names the one fallback path that was also tried. Configuration errors use status 1, not the
// usage status 2.
TEST(Driver, ConfigurationErrorsAreReportedWithCauses) {
    route_calculator::testing::TempDir dir;
    auto r = run_tool({"calculate-fast", "--config-dir", "config"}, {}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, "Error: Config directory not found: 'config' (also tried '../../config')\n");

    // Creating navigation.yaml also creates the default config directory. The next missing file is
    // then database.yaml, and its operating-system error is listed under "Caused by".
    route_calculator::testing::write_file(dir.path() / "config" / "navigation.yaml", "route: {start: {}, end: {}}\n");
    r = run_tool({"calculate-fast"}, {}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: Failed to read config/database.yaml\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

// The files are just enough for analyse to get past loading and reach the target check, and
// database.yaml defines only master.
TEST(Driver, TargetChoice) {
    route_calculator::testing::TempDir dir;
    route_calculator::testing::write_file(dir.path() / "config" / "navigation.yaml", "route: {start: {}, end: {}}\n");
    route_calculator::testing::write_file(dir.path() / "config" / "vehicles" / "tandrel.yaml", "{}\n");
    route_calculator::testing::write_file(dir.path() / "config" / "database.yaml",
                                          "master: {host: h, port: 1, user: u, password: p, database: d}\n");
    struct Case {
        const char* target;
        std::string err;
    };
    // Target names are case-sensitive ("Master" is refused). The other two valid names pass the
    // check but fail because they have no database entry.
    const Case cases[] = {
        {"Master", "Error: Invalid target 'Master'. Use 'master', 'production', or 'local'\n"},
        {"staging", "Error: Invalid target 'staging'. Use 'master', 'production', or 'local'\n"},
        {"local", "Error: 'local' database not configured\n"},
        {"production", "Error: 'production' database not configured\n"},
    };
    for (const auto& c : cases) {
        auto r = run_tool({"analyse", "--target", c.target}, {}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

// The second argument of run_tool sets the environment. The malformed part of the filter must be
// reported at the very start of standard error, and searching again from position 1 checks that it
// is reported only once.
TEST(Driver, MalformedLogDirectiveIsNoticedOnce) {
    route_calculator::testing::TempDir dir;
    auto r = run_tool({"analyse", "--config-dir", "nowhere"}, {{"ROUTE_CALCULATOR_LOG", "info,foo=loud"}}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("ignoring `foo=loud`: invalid filter directive\n")) << r.err;
    EXPECT_EQ(r.err.find("ignoring", 1), std::string::npos);
}
