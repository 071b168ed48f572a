// gravix-import: reads an OSM extract once and writes the graph file and/or the database tables
// from the same road network.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "import.hpp"
#include "quorvel_routing/platform/log.hpp"

// Runs in a fixed order: parse the arguments, reject option combinations that leave nothing
// sensible to do, set up logging, then run either the landmark-only mode or a full import. The
// exit status is 0 with the summary on standard output, 1 with the error report on standard error,
// 2 for the usage errors below, or whatever app.exit returns for a parse error.
int main(int argc, char** argv) {
    using namespace gravix_import;
    ImportRequest request;
    CLI::App app{"Import an OpenStreetMap extract (PBF or XML) into the graph file and/or the PostGIS database",
                 "gravix-import"};
    std::optional<std::string> prepare_landmarks;
    app.add_option("input", request.input_path, "OSM file (.osm.pbf, .osm, .osm.bz2, .osm.gz)");
    // The leading "!" makes giving --no-landmarks store false, so request.landmarks keeps its
    // default of true unless the flag appears.
    app.add_flag("!--no-landmarks", request.landmarks, "Do not write GRAPH_FILE.landmarks beside the graph file");
    app.add_option("--prepare-landmarks", prepare_landmarks,
                   "Only write GRAPH_FILE.landmarks for this existing graph file (no input)");
    app.add_option("--graph-file", request.graph_file, "Write the graph file to this path");
    // Out-of-range versions are refused during parsing; for "--graph-version 8" the tests see exit
    // status 105 from app.exit rather than 1 or 2.
    app.add_option("--graph-version", request.graph_version, "Graph file format version (1 to 7)")
        ->check(CLI::Range(1, 7))
        ->default_val(7);
    app.add_option("--cell-size", request.cell_size_deg, "Grid cell size of the graph file, degrees")
        ->check(CLI::PositiveNumber)
        ->default_val(0.01);
    app.add_flag("--database", request.database, "Load the database tables (replacing their contents)");
    // The option pointers are kept only so that count() can later tell a value typed on the
    // command line from its default.
    auto* config_dir = app.add_option("--config-dir", request.config_dir,
                                      "Configuration directory whose database.yaml names the database")
                           ->default_val("config");
    auto* target = app.add_option("-t,--target", request.target, "Target database: master, production or local")
                       ->default_val("master");
    app.add_option("--dem", request.dem_dir, "Directory of SRTM .hgt tiles for elevations");
    app.add_option("--country", request.country,
                   "Country code (e.g. AD) for roads outside every country boundary of the extract");
    app.footer(
        "Without a database.yaml in the configuration directory, --database connects with the PG* environment "
        "variables (PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE).");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    // count() counts only occurrences on the command line, so "--target master" sets target_given
    // while the default "master" does not. database_conninfo uses this to decide whether a missing
    // database.yaml is an error or a fallback to the PG* variables.
    request.target_given = target->count() > 0 || config_dir->count() > 0;
    // This check comes first so that "IN --prepare-landmarks G" is reported as a conflict and not
    // passed on to the other checks.
    if (prepare_landmarks && !request.input_path.empty()) {
        std::fputs("--prepare-landmarks takes no input file\nRun with --help for more information.\n", stderr);
        return 2;
    }
    if (!prepare_landmarks && request.input_path.empty()) {
        std::fputs("input is required\nRun with --help for more information.\n", stderr);
        return 2;
    }
    // Only a full import needs an output; --prepare-landmarks always writes its landmark file.
    if (!prepare_landmarks && !request.graph_file && !request.database) {
        std::fputs("Nothing to do: give --graph-file PATH, --database or both\nRun with --help for more information.\n",
                   stderr);
        return 2;
    }

    // With ROUTE_CALCULATOR_LOG set, the environment chooses the filter. Otherwise only warnings
    // and worse are shown, and colour is off when NO_COLOR is set to a non-empty value.
    if (std::getenv("ROUTE_CALCULATOR_LOG")) {
        quorvel_routing::log::init_from_env();
    } else {
        const char* no_colour = std::getenv("NO_COLOR");
        quorvel_routing::log::install(quorvel_routing::log::parse_filter("warn"), !(no_colour && *no_colour));
    }

    // In landmark-only mode the rest of the request, including --database and --graph-file, is
    // ignored.
    auto report = prepare_landmarks ? run_prepare_landmarks(*prepare_landmarks) : run_import(request);
    if (!report) {
        std::fputs(quorvel_routing::render_error_report(report.error()).c_str(), stderr);
        return 1;
    }
    std::fputs(report->c_str(), stdout);
    return 0;
}
