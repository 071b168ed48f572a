#pragma once
// The three command entries and what they share: the choice of the database target.

#include <functional>

#include "cli.hpp"
#include "quorvel_routing/config.hpp"
#include "quorvel_routing/database.hpp"
#include "quorvel_routing/graph.hpp"
#include "quorvel_routing/platform/error.hpp"
#include "quorvel_routing/platform/stopwatch.hpp"
#include "quorvel_routing/profile.hpp"
#include "quorvel_routing/spatial.hpp"

namespace route_calculator {

using quorvel_routing::Result;

inline constexpr const char* kLogTarget = "route_calculator";

// Selects the connection entry named by `target` ("master", "production" or "local"; exact).
Result<std::reference_wrapper<const quorvel_routing::DatabaseConnection>> get_database_connection(
    const quorvel_routing::DatabaseConfig& config, const std::string& target);

// The box spanned by both points and widened by the margin (degrees); a NaN coordinate gives way
// to the other point's. A box that is still not finite fails here rather than later as broken
// SQL: "Invalid bounding box (...) to (...): the start and end coordinates and --bbox-margin
// must be finite numbers".
Result<quorvel_routing::BoundingBox> route_box(quorvel_routing::LatLon start, quorvel_routing::LatLon end,
                                               double margin);

// Resolves an address through the database and logs "Resolved {which}: ..." with the result.
Result<quorvel_routing::LatLon> resolve_logged(quorvel_routing::DatabaseClient& client, const std::string& query,
                                               const char* which);

// The routable node for a point: the best of the candidates within 500 m (distance plus 100 m
// for a node with fewer than two out-edges), else the nearest within 2000 m.
Result<std::optional<std::uint32_t>> snap_to_best_node(const quorvel_routing::MappedGraph& graph,
                                                       quorvel_routing::NodeTest test, double lat, double lon);

// What the fast route command has in hand when it reaches its car or EV branch.
struct FastRouteRun {
    const CalculateFast& args;
    const quorvel_routing::Config& config;
    const quorvel_routing::MappedGraph& graph;
    const quorvel_routing::RoutingProfile& profile;
    quorvel_routing::LatLon start;
    quorvel_routing::LatLon end;
    std::uint32_t start_node = 0;
    std::uint32_t end_node = 0;
    const quorvel_routing::platform::Stopwatch& total_timer;
};

// The EV branch of calculate-fast: charging parameters, stations, planning, report and file.
Result<void> run_calculate_fast_ev(const FastRouteRun& run, const quorvel_routing::EvProfile& ev);

// Writes the text to standard output at once (reports interleave with log lines); a failed
// write is remembered for check_stdout.
void print(const std::string& text);
// Fails, naming standard output and the operating system's message, when anything written to
// it was lost: a report nobody received is no success.
Result<void> check_stdout();

Result<void> run_calculate(Calculate args);
Result<void> run_calculate_fast(CalculateFast args);
Result<void> run_analyse(Analyse args);

// Runs one command and turns its outcome into the exit status (the error report goes to stderr).
int run_command(Commands command);

}  // namespace route_calculator
