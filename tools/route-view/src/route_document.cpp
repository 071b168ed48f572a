/*
 * Reads the GeoJSON text that route-calculator writes into a RouteDocument. parse_route_document
 * checks the FeatureCollection shape, and collect_feature sorts each feature into a Collected
 * bucket: EV legs, car routes or charging stops. assemble then builds one document from the
 * buckets and decides between car and EV. A feature that fits no bucket, or any malformed
 * position, fails the whole parse with a not_ours error. A well-formed document with no position
 * fails with a separate message.
 */
#include "route_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace route_view {

namespace qr = quorvel_routing;
using nlohmann::json;

namespace {

// Web Mercator stops here; nothing we route lies beyond.
constexpr double kMaxLat = 85.0511287798;

// Every format failure shares one headline, with the specific reason as its detail.
qr::Error not_ours(std::string reason) {
    return qr::Error("It is not a route document of route-calculator", {std::move(reason)});
}

// None when the key is missing or holds anything but a string.
std::optional<std::string> string_field(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// feature and index serve only to name the position in the error message.
qr::Result<Position> parse_position(const json& value, std::size_t feature, std::size_t index) {
    const bool shaped = value.is_array() && (value.size() == 2 || value.size() == 3) &&
                        std::ranges::all_of(value, [](const json& v) { return v.is_number(); });
    if (!shaped)
        return qr::fail(not_ours(fmt::format(
            "position {} of feature {} is not [lon, lat] or [lon, lat, elevation]", index, feature)));
    Position p{value[0].get<double>(), value[1].get<double>(), std::nullopt};
    if (value.size() == 3) p.elevation_m = value[2].get<double>();
    // Longitude must lie within ±180 and latitude within the Mercator limit, so every position
    // projects inside the world square.
    if (!std::isfinite(p.lon) || !std::isfinite(p.lat) || std::abs(p.lon) > 180.0 || std::abs(p.lat) > kMaxLat)
        return qr::fail(not_ours(fmt::format("position {} of feature {} lies outside the map", index, feature)));
    return p;
}

// An empty coordinates array yields an empty leg without error; assemble rejects the document only
// when every leg is empty.
qr::Result<std::vector<Position>> parse_line(const json& geometry, std::size_t feature) {
    auto coordinates = geometry.find("coordinates");
    if (coordinates == geometry.end() || !coordinates->is_array())
        return qr::fail(not_ours(fmt::format("feature {} has a LineString without coordinates", feature)));
    std::vector<Position> positions;
    positions.reserve(coordinates->size());
    for (std::size_t i = 0; i < coordinates->size(); ++i)
        positions.push_back(QR_TRY(parse_position((*coordinates)[i], feature, i)));
    return positions;
}

// Entries that are not numbers are skipped, so the result can be shorter than the array in the
// file.
std::vector<double> number_list(const json& object, const char* key) {
    std::vector<double> values;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return values;
    for (const json& v : *it)
        if (v.is_number()) values.push_back(v.get<double>());
    return values;
}

ChargeStop parse_stop(const Position& at, const json& props) {
    ChargeStop stop;
    stop.lon = at.lon;
    stop.lat = at.lat;
    stop.station_name = string_field(props, "station_name").value_or("");
    // An empty station_name is treated like a missing one: an integer station_id gives "station
    // <id>", otherwise the stop is called "charging station".
    if (stop.station_name.empty()) {
        auto id = props.find("station_id");
        stop.station_name = id != props.end() && id->is_number_integer()
                                ? fmt::format("station {}", id->get<std::int64_t>())
                                : std::string("charging station");
    }
    stop.battery_before_kwh = number_field(props, "battery_before_kwh");
    stop.battery_after_kwh = number_field(props, "battery_after_kwh");
    stop.charge_time_min = number_field(props, "charge_time_min");
    stop.energy_added_kwh = number_field(props, "energy_added_kwh");
    return stop;
}

struct Collected {
    // The first member is the sort key that assemble orders legs by.
    std::vector<std::pair<double, Leg>> ev_legs;  // leg_index, leg
    std::vector<Leg> car_routes;
    std::optional<json> car_figures;
    std::vector<ChargeStop> stops;
};

qr::Result<void> collect_feature(const json& feature, std::size_t index, Collected& out) {
    if (!feature.is_object() || feature.value("type", json()) != "Feature")
        return qr::fail(not_ours(fmt::format("feature {} is not a GeoJSON Feature", index)));
    const json geometry = feature.value("geometry", json());
    const json props = feature.value("properties", json::object());
    if (!geometry.is_object() || !props.is_object())
        return qr::fail(not_ours(fmt::format("feature {} has no geometry or no properties", index)));
    const std::string geometry_type = string_field(geometry, "type").value_or("");
    const std::string feature_type = string_field(props, "type").value_or("");
    // Tested before the profile rule, so a LineString with both type route_leg and a profile
    // counts as an EV leg.
    if (geometry_type == "LineString" && feature_type == "route_leg") {
        Leg leg{QR_TRY(parse_line(geometry, index)), number_field(props, "battery_start_kwh"),
                number_field(props, "battery_end_kwh"), number_list(props, "battery_samples_kwh"),
                number_field(props, "distance_km")};
        // Without leg_index the feature's own position is the key, so feature 3 sorts as 3.0.
        const double order = number_field(props, "leg_index").value_or(static_cast<double>(index));
        out.ev_legs.emplace_back(order, std::move(leg));
        return {};
    }
    if (geometry_type == "LineString" && string_field(props, "profile")) {
        out.car_routes.push_back(Leg{QR_TRY(parse_line(geometry, index)), {}, {}, {}, number_field(props, "distance_km")});
        // Each car route overwrites the figures; assemble rejects more than one car route anyway.
        out.car_figures = props;
        return {};
    }
    if (geometry_type == "Point" && feature_type == "charge_stop") {
        // Missing coordinates give a null value, which fails the shape check in parse_position.
        const Position at = QR_TRY(parse_position(geometry.value("coordinates", json()), index, 0));
        out.stops.push_back(parse_stop(at, props));
        return {};
    }
    return qr::fail(not_ours(
        fmt::format("feature {} is neither a route, a route leg nor a charging stop", index)));
}

qr::Result<RouteDocument> assemble(Collected collected, const json& top) {
    // A document is either one car route or EV legs, never both.
    if (!collected.ev_legs.empty() && !collected.car_routes.empty())
        return qr::fail(not_ours("it mixes a car route with EV route legs"));
    if (collected.car_routes.size() > 1) return qr::fail(not_ours("it holds more than one route"));
    RouteDocument doc;
    if (!collected.car_routes.empty()) {
        doc.kind = RouteKind::Car;
        doc.legs = std::move(collected.car_routes);
        // car_figures is set together with every car route, so it holds a value here.
        doc.figures = std::move(*collected.car_figures);
    } else {
        doc.kind = RouteKind::Ev;
        // The stable sort keeps file order for equal leg_index values. For features 0, 1 and 2
        // with indices 1, 0 and 1, the legs come out in the order 1, 0, 2.
        std::ranges::stable_sort(collected.ev_legs, {}, [](const auto& l) { return l.first; });
        for (auto& [order, leg] : collected.ev_legs) doc.legs.push_back(std::move(leg));
        // EV figures come from the collection's top-level properties, while car figures come from
        // the route feature's own properties.
        auto props = top.find("properties");
        if (props != top.end() && props->is_object()) doc.figures = *props;
    }
    doc.stops = std::move(collected.stops);
    // all_of is true for no legs at all, so a document holding only charging stops also counts as
    // empty.
    const bool empty = std::ranges::all_of(doc.legs, [](const Leg& l) { return l.positions.empty(); });
    if (empty) return qr::fail("The route is empty: the document holds no position of a route");
    return doc;
}

}  // namespace

// None for a non-object or a non-number value; integers come back as doubles.
std::optional<double> number_field(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

qr::Result<RouteDocument> parse_route_document(std::string_view text) {
    json top;
    try {
        top = json::parse(text);
    } catch (const json::exception& e) {
        // The parser's exception becomes an ordinary error carrying the parser's message.
        return qr::fail(not_ours(fmt::format("the text is not JSON: {}", e.what())));
    }
    if (!top.is_object() || top.value("type", json()) != "FeatureCollection")
        return qr::fail(not_ours("the top level is not a GeoJSON FeatureCollection"));
    auto features = top.find("features");
    if (features == top.end() || !features->is_array())
        return qr::fail(not_ours("the FeatureCollection has no features list"));
    Collected collected;
    // The first feature that fails stops the parse and its error is returned.
    for (std::size_t i = 0; i < features->size(); ++i) QR_TRY(collect_feature((*features)[i], i, collected));
    return assemble(std::move(collected), top);
}

}  // namespace route_view
