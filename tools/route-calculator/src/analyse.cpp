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

// Each QR_TRY returns its error at once, so a failure in the configuration, the connection or the
// analysis ends the command before anything is displayed.
Result<void> run_analyse(Analyse args) {
    qr::log::info(kLogTarget, "Loading configuration from {}", args.config_dir);
    const qr::Config config = QR_TRY(qr::Config::load_from_dir(args.config_dir));
    qr::log::info(kLogTarget, "Connecting to {} database...", args.target);
    // The connection settings are looked up by target name in the loaded configuration before any
    // connection is attempted.
    const qr::DatabaseConnection& target = QR_TRY(get_database_connection(config.database, args.target)).get();
    qr::DatabaseClient client = QR_TRY(qr::connect(target));

    std::optional<qr::BoundingBox> box;
    std::optional<analysis::RoutePoints> points;
    // With a margin, the analysis covers a box around the configured start and end and also
    // receives those two points. Without one, both stay empty and the whole database is analysed.
    if (args.bbox_margin) {
        box = QR_TRY(route_box({config.route.start.latitude, config.route.start.longitude},
                               {config.route.end.latitude, config.route.end.longitude}, *args.bbox_margin));
        points = analysis::RoutePoints{{config.route.start.latitude, config.route.start.longitude},
                                       {config.route.end.latitude, config.route.end.longitude}};
    }

    const analysis::AnalysisResult result = QR_TRY(analysis::analyze_graph(client, box, points));
    analysis::display_results(result);
    // Results are always printed first. The file is written only when an output path was given,
    // and a failed write still fails the command after printing.
    if (args.output) {
        QR_TRY(analysis::save_results_to_file(result, *args.output));
        qr::log::info(kLogTarget, "Detailed results saved to {}", *args.output);
    }
    return {};
}

}  // namespace route_calculator
