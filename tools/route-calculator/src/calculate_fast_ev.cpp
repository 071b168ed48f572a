// calculate-fast with an EV profile: stations from the database, the planner, report and file.
#include <fmt/format.h>

#include <algorithm>

#include "commands.hpp"
#include "ev_route_file.hpp"
#include "quorvel_routing/charging.hpp"
#include "quorvel_routing/database.hpp"
#include "quorvel_routing/ev_routing_fast.hpp"
#include "quorvel_routing/platform/log.hpp"
#include "route_file.hpp"

namespace route_calculator {

namespace qr = quorvel_routing;

namespace {

// One degree of latitude and of longitude is added on every side of the start/end envelope.
constexpr double kStationBoxMarginDeg = 1.0;
// Passed to the station loader as the power threshold, in kW.
constexpr float kMinStationPowerKw = 22.0f;

// The stations that fit the vehicle, inside the trip's envelope widened by one degree.
Result<std::vector<qr::ChargingStation>> stations_for_trip(const FastRouteRun& run) {
    qr::log::info(kLogTarget, "Loading charging stations from database for EV routing...");
    const qr::DatabaseConnection& target = QR_TRY(get_database_connection(run.config.database, run.args.target)).get();
    qr::DatabaseClient client = QR_TRY(qr::connect(target));
    // The corners are given as minimum lon, minimum lat, maximum lon, maximum lat. For example,
    // start (48.1, 11.5) and end (52.5, 13.4) give lon 10.5 to 14.4 and lat 47.1 to 53.5.
    const qr::BoundingBox box{std::min(run.start.lon, run.end.lon) - kStationBoxMarginDeg,
                              std::min(run.start.lat, run.end.lat) - kStationBoxMarginDeg,
                              std::max(run.start.lon, run.end.lon) + kStationBoxMarginDeg,
                              std::max(run.start.lat, run.end.lat) + kStationBoxMarginDeg};
    std::vector<qr::ChargingStation> stations = QR_TRY(qr::load_charging_stations(client, box, kMinStationPowerKw));
    // Plug filtering runs in memory, after the database query, against the plug types in the
    // vehicle config.
    return qr::filter_by_plug_types(std::move(stations), run.config.vehicle.plug_types);
}

}  // namespace

// The plan parameters come from the EV profile, the vehicle config and the optional
// --initial-charge/--min-charge values. They are validated before the database is contacted, so
// bad charge values fail without a connection.
Result<void> run_calculate_fast_ev(const FastRouteRun& run, const qr::EvProfile& ev) {
    const qr::EvPlanParams params =
        qr::ev_plan_params(ev, run.config.vehicle, run.args.initial_charge, run.args.min_charge);
    QR_TRY(qr::validate_ev_plan_params(params));
    qr::log::info(kLogTarget, "EV params: battery={:.0f} kWh, initial={:.0f} kWh, min={:.1f} kWh, charge_target={:.0f} kWh",
                  params.battery_capacity_kwh, params.initial_charge_kwh, params.min_charge_kwh,
                  params.charge_target_kwh);
    const std::vector<qr::ChargingStation> stations = QR_TRY(stations_for_trip(run));

    qr::log::info(kLogTarget, "Computing EV route (bidirectional A* + battery sim)...");
    const qr::platform::Stopwatch route_timer;
    // The planner gets the nodes already snapped by the caller and only the stations that survived
    // both the box query and the plug filter.
    qr::EvPlanOutcome planned = qr::plan_ev_route(run.graph, run.start_node, run.end_node, run.profile, ev, params,
                                                  stations, run.args.max_steps);
    const double route_time_ms = route_timer.elapsed_ms();
    if (!planned)
        return qr::fail(fmt::format("No EV route between OSM nodes {} and {}: {}", run.graph.node_osm_id(run.start_node),
                                    run.graph.node_osm_id(run.end_node), planned.error().display()));
    qr::log::info(kLogTarget, "EV route computed in {:.1f}ms", route_time_ms);

    print(qr::display_ev_route(planned->summary));
    // Total time runs from the start of the caller's run, so it includes the graph open, the node
    // snapping, the station loading and the planning.
    print(fmt::format("\nRoute time: {:.1f} ms\nTotal time: {:.1f} ms\n", route_time_ms, run.total_timer.elapsed_ms()));
    if (run.args.output) {
        // GeoJSON is built only when an output path is given; any failure while building or
        // writing it fails the whole command.
        nlohmann::json document = QR_TRY(build_ev_geojson(run.graph, *planned, run.profile, params, run.start.lat,
                                                          run.start.lon, run.end.lat, run.end.lon, route_time_ms));
        QR_TRY(write_json_file(*run.args.output, document));
        print(fmt::format("\nRoute saved to {}\n", *run.args.output));
    }
    return {};
}

}  // namespace route_calculator
