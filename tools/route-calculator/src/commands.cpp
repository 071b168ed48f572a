// What the commands share: the database target, address resolution with its log line, the
// route's bounding box, and running one command to its exit status.

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "commands.hpp"
#include "quorvel_routing/platform/log.hpp"
#include "quorvel_routing/platform/text.hpp"

namespace route_calculator {

// Unknown names are rejected before the configuration is consulted, and matching is
// case-sensitive, so "Master" fails as an invalid target. The result refers into `config`, which
// must outlive it.
Result<std::reference_wrapper<const quorvel_routing::DatabaseConnection>> get_database_connection(
    const quorvel_routing::DatabaseConfig& config, const std::string& target) {
    const std::optional<quorvel_routing::DatabaseConnection>* entry = nullptr;
    if (target == "master") entry = &config.master;
    else if (target == "production") entry = &config.production;
    else if (target == "local") entry = &config.local;
    else
        return quorvel_routing::fail(
            fmt::format("Invalid target '{}'. Use 'master', 'production', or 'local'", target));
    // A valid name whose entry is absent is a separate failure that names the target.
    if (!entry->has_value()) return quorvel_routing::fail(fmt::format("'{}' database not configured", target));
    return std::cref(**entry);
}

Result<quorvel_routing::LatLon> resolve_logged(quorvel_routing::DatabaseClient& client, const std::string& query,
                                               const char* which) {
    namespace qr = quorvel_routing;
    // A failed lookup is passed up unchanged, with no log line.
    const qr::ResolvedAddress resolved = QR_TRY(qr::resolve_address(query, client));
    qr::log::info(kLogTarget, "Resolved {}: \"{}\" -> ({}, {}) '{}'", which, query, qr::text::f64(resolved.latitude),
                  qr::text::f64(resolved.longitude), resolved.label);
    return qr::LatLon{resolved.latitude, resolved.longitude};
}

Result<quorvel_routing::BoundingBox> route_box(quorvel_routing::LatLon start, quorvel_routing::LatLon end,
                                               double margin) {
    namespace qr = quorvel_routing;
    // The order is west, south, east, north. A start at lat 48.1, lon 11.5 and an end at lat 48.3,
    // lon 11.2 with margin 0.1 give {11.1, 48.0, 11.6, 48.4}.
    const qr::BoundingBox box{std::fmin(start.lon, end.lon) - margin, std::fmin(start.lat, end.lat) - margin,
                              std::fmax(start.lon, end.lon) + margin, std::fmax(start.lat, end.lat) + margin};
    // A non-finite margin, or both points NaN on one axis, leaves NaN or infinity here.
    for (double v : box)
        if (!std::isfinite(v))
            return qr::fail(fmt::format(
                "Invalid bounding box ({}, {}) to ({}, {}): the start and end coordinates and --bbox-margin must be "
                "finite numbers",
                qr::text::f64(box[0]), qr::text::f64(box[1]), qr::text::f64(box[2]), qr::text::f64(box[3])));
    return box;
}

int run_command(Commands command) {
    Result<void> outcome = std::visit(
        [](auto&& args) -> Result<void> {
            using T = std::decay_t<decltype(args)>;
            if constexpr (std::is_same_v<T, Calculate>) return run_calculate(std::move(args));
            else if constexpr (std::is_same_v<T, CalculateFast>) return run_calculate_fast(std::move(args));
            else return run_analyse(std::move(args));
        },
        std::move(command));
    // Standard output is checked only after the command succeeded, so a command's own error is the
    // one reported. A successful run whose output was lost still exits with 1.
    if (outcome) outcome = check_stdout();
    if (outcome) return 0;
    std::string report = quorvel_routing::render_error_report(outcome.error());
    // The report is written raw and flushed so it reaches stderr before the status is returned.
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace route_calculator
