// analyse: connectivity of the database road network, in a box around the configured route or
// over the whole database.
#include <fmt/format.h>

#include <cmath>

#include "analysis.hpp"
#include "commands.hpp"
#include "quorvel_routing/database.hpp"
#include "quorvel_routing/platform/log.hpp"
#include "quorvel_routing/platform/text.hpp"

namespace route_calculator {

namespace qr = quorvel_routing;

namespace {

// The box spanned by the configured start and end, widened by the margin; a NaN coordinate
// gives way to the other point's.
Result<qr::BoundingBox> route_box(const qr::RouteConfig& route, double margin) {
    const auto& s = route.start;
    const auto& e = route.end;
    const qr::BoundingBox box{std::fmin(s.longitude, e.longitude) - margin, std::fmin(s.latitude, e.latitude) - margin,
                              std::fmax(s.longitude, e.longitude) + margin, std::fmax(s.latitude, e.latitude) + margin};
    // A NaN or infinite corner would only surface later as an SQL error about a column "nan".
    for (double v : box)
        if (!std::isfinite(v))
            return qr::fail(fmt::format(
                "Invalid bounding box ({}, {}) to ({}, {}): check --bbox-margin and the configured start and end",
                qr::text::f64(box[0]), qr::text::f64(box[1]), qr::text::f64(box[2]), qr::text::f64(box[3])));
    return box;
}

}  // namespace

Result<void> run_analyse(Analyse args) {
    qr::log::info(kLogTarget, "Loading configuration from {}", args.config_dir);
    const qr::Config config = QR_TRY(qr::Config::load_from_dir(args.config_dir));
    qr::log::info(kLogTarget, "Connecting to {} database...", args.target);
    const qr::DatabaseConnection& target = QR_TRY(get_database_connection(config.database, args.target)).get();
    qr::DatabaseClient client = QR_TRY(qr::connect(target));

    std::optional<qr::BoundingBox> box;
    std::optional<analysis::RoutePoints> points;
    if (args.bbox_margin) {
        box = QR_TRY(route_box(config.route, *args.bbox_margin));
        points = analysis::RoutePoints{{config.route.start.latitude, config.route.start.longitude},
                                       {config.route.end.latitude, config.route.end.longitude}};
    }

    const analysis::AnalysisResult result = QR_TRY(analysis::analyze_graph(client, box, points));
    analysis::display_results(result);
    if (args.output) {
        QR_TRY(analysis::save_results_to_file(result, *args.output));
        qr::log::info(kLogTarget, "Detailed results saved to {}", *args.output);
    }
    return {};
}

}  // namespace route_calculator
