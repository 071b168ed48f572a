#pragma once
// The route files route-calculator writes, read back for drawing: a car route (one LineString
// with the route's figures) or an EV trip (one LineString per leg, a Point per charging stop and
// the trip's figures at the top level).

#include "quorvel_routing/platform/error.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace route_view {

struct Position {
    double lon = 0.0;
    double lat = 0.0;
    std::optional<double> elevation_m;
};

struct Leg {
    std::vector<Position> positions;
    std::optional<double> battery_start_kwh;  // EV legs only
    std::optional<double> battery_end_kwh;
    std::vector<double> battery_samples_kwh;
    std::optional<double> distance_km;  // as the file states it (along the roads' own lengths)
};

struct ChargeStop {
    double lon = 0.0;
    double lat = 0.0;
    std::string station_name;
    std::optional<double> battery_before_kwh;
    std::optional<double> battery_after_kwh;
    std::optional<double> charge_time_min;
    std::optional<double> energy_added_kwh;
};

enum class RouteKind { Car, Ev };

struct RouteDocument {
    RouteKind kind = RouteKind::Car;
    std::vector<Leg> legs;  // one for a car route, in leg order for an EV trip
    std::vector<ChargeStop> stops;
    nlohmann::json figures = nlohmann::json::object();  // the route's or the trip's properties
};

// Reads a route document. Fails when the text is not one of our route documents or holds no
// position at all.
[[nodiscard]] quorvel_routing::Result<RouteDocument> parse_route_document(std::string_view text);

// A number of an object, none when absent or not a number.
[[nodiscard]] std::optional<double> number_field(const nlohmann::json& object, const char* key);

}  // namespace route_view
