/*
 * Computes edge costs for car and EV routing profiles. A car costs travel time in seconds from
 * class speeds, posted limits and optional class factors, or plain length when distance_only is
 * set; an EV costs estimated energy plus a weighted time term. Both first make tolled edges
 * impassable in countries whose tolls are avoided. CarEdgeCost and EvEdgeCost turn a profile into
 * per-slot arrays and a 256-entry toll table, so raw graph-file edges are costed by lookup, while
 * compute_cost works from EdgeData strings. RoutingProfile holds either profile and forwards each
 * call through std::visit.
 */
#include "quorvel_routing/profile.hpp"

#include <algorithm>
#include <utility>

#include "quorvel_routing/platform/log.hpp"

namespace quorvel_routing {

namespace {

constexpr std::string_view kTarget = "quorvel_routing::profile";
constexpr std::string_view kNoClass = "unclassified";
// Speed for a class missing from a speed table.
constexpr float kUnknownClassSpeedKmh = 30.0f;
// EV factor for a class missing from the EV factor table.
constexpr float kUnknownClassFactor = 1.18f;
// Smallest cost an EV edge can have, so downhill recovery never yields zero or a negative cost.
constexpr float kCostFloor = 0.1f;
constexpr float kGravity = 9.81f;

const RoadClassTable& car_fast_speeds() {
    // Built once, on the first call.
    static const RoadClassTable table = {
        {"motorway", 130.0f},     {"motorway_link", 80.0f}, {"trunk", 110.0f},         {"trunk_link", 60.0f},
        {"primary", 80.0f},       {"primary_link", 50.0f},  {"secondary", 70.0f},      {"secondary_link", 40.0f},
        {"tertiary", 60.0f},      {"tertiary_link", 30.0f}, {"unclassified", 40.0f},   {"residential", 30.0f},
        {"service", 20.0f},       {"living_street", 10.0f},
    };
    return table;
}

const RoadClassTable& ev_default_speeds() {
    static const RoadClassTable table = {
        {"motorway", 120.0f},     {"motorway_link", 80.0f}, {"trunk", 100.0f},         {"trunk_link", 60.0f},
        {"primary", 80.0f},       {"primary_link", 50.0f},  {"secondary", 70.0f},      {"secondary_link", 40.0f},
        {"tertiary", 60.0f},      {"tertiary_link", 30.0f}, {"unclassified", 40.0f},   {"residential", 30.0f},
        {"service", 20.0f},       {"living_street", 10.0f},
    };
    return table;
}

const RoadClassTable& ev_default_factors() {
    static const RoadClassTable table = {
        {"motorway", 1.0f},      {"motorway_link", 1.0f},   {"trunk", 1.0f},         {"trunk_link", 1.0f},
        {"primary", 1.05f},      {"primary_link", 1.06f},   {"secondary", 1.12f},    {"secondary_link", 1.14f},
        {"tertiary", 1.22f},     {"tertiary_link", 1.24f},  {"unclassified", 1.15f}, {"road", 1.15f},
        {"residential", 1.45f},  {"living_street", 1.55f},  {"service", 1.5f},       {"track", 1.6f},
    };
    return table;
}

// Step 1 of every cost: a toll road in a country whose tolls are avoided is impassable.
bool toll_avoided(const TollAvoidance& avoidance, bool toll, std::optional<std::string_view> country) {
    // No toll, no country or an empty map means not avoided; a country absent from the map, or
    // mapped to false, is also not avoided.
    if (!toll || !country || avoidance.empty()) return false;
    auto it = avoidance.find(*country);
    return it != avoidance.end() && it->second;
}

float class_speed(const RoadClassTable& table, std::string_view road_class) {
    auto it = table.find(road_class);
    // Unknown classes travel at 30 km/h.
    return it == table.end() ? kUnknownClassSpeedKmh : it->second;
}

std::optional<std::string_view> borrowed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // The view points into the optional's string, so it is valid only as long as that string
    // lives.
    return std::string_view(*text);
}

float class_factor_of(const RoadClassTable& factors, std::string_view road_class) {
    auto it = factors.find(road_class);
    // A missing car factor leaves the time unchanged (1.0).
    return it == factors.end() ? 1.0f : it->second;
}

// Travel time of a car edge once its class is resolved to a speed and a time factor.
float car_time_s(float length_m, float class_speed_kmh, bool has_speed_limit, std::int16_t speed_limit_kmh,
                 float factor, bool has_factors) {
    float speed_kmh = class_speed_kmh;
    // A posted limit can only lower the class speed. Class 60 km/h with limit 50: 1000 m takes 1 /
    // 50 × 3600 = 72 s, or 75.6 s with factor 1.05.
    if (has_speed_limit) speed_kmh = std::min(static_cast<float>(speed_limit_kmh), speed_kmh);
    // A posted limit of zero or below leaves no speed to travel at: the edge cannot be used.
    // (Dividing would give infinity, NaN for a zero length, or a negative cost.)
    if (!(speed_kmh > 0.0f)) return std::numeric_limits<float>::infinity();
    float time_s = length_m / 1000.0f / speed_kmh * 3600.0f;
    if (has_factors) time_s *= factor;
    return time_s;
}

// The class name a road class byte stands for in the cost tables.
std::string_view class_of_slot(std::size_t slot) {
    // Slots past the named classes fall back to "unclassified".
    return slot < kRoadClassNames.size() ? kRoadClassNames[slot] : kNoClass;
}

std::array<bool, 256> toll_table(const TollAvoidance& avoidance) {
    std::array<bool, 256> avoided{};
    for (std::size_t c = 0; c < avoided.size(); ++c)
        avoided[c] = toll_avoided(avoidance, true, country_code(static_cast<std::uint8_t>(c)));
    return avoided;
}

// Class bytes at or above the last slot all share it.
std::size_t class_slot(std::uint8_t road_class) { return std::min<std::size_t>(road_class, kClassSlots - 1); }

float largest_speed(const RoadClassTable& table) {
    // Starting from 30 means an empty table still yields 30 km/h.
    float best = 30.0f;
    for (const auto& [road_class, speed] : table) best = std::max(best, speed);
    return best;
}

}  // namespace

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// ---- car ------------------------------------------------------------------------------------

CarProfile CarProfile::car_fast() {
    // No class factors are set, so the car-fast time cost is speed-based unless a caller adds
    // factors.
    CarProfile p;
    p.name = "car-fast";
    p.speed_table = car_fast_speeds();
    p.distance_only = false;
    return p;
}

CarProfile CarProfile::car_short() {
    CarProfile p;
    p.name = "car-short";
    // The speed table is left at its default, since distance-only costs never read it.
    p.distance_only = true;
    return p;
}

float CarProfile::compute_cost_inline(std::optional<std::string_view> road_class, bool has_speed_limit,
                                      std::int16_t speed_limit_kmh, bool toll,
                                      std::optional<std::string_view> country, float length_m) const {
    // Toll avoidance is tested first, so distance-only profiles honour it too.
    if (toll_avoided(toll_avoidance, toll, country)) return kImpassableCost;
    if (distance_only) return length_m;
    std::string_view cls = road_class.value_or(kNoClass);
    // Factors apply only when the profile has a factor table.
    return car_time_s(length_m, class_speed(speed_table, cls), has_speed_limit, speed_limit_kmh,
                      class_factor_of(road_class_factors, cls), !road_class_factors.empty());
}

float CarProfile::compute_cost(const EdgeData& edge) const {
    return compute_cost_inline(borrowed(edge.highway_type), edge.speed_limit_kmh.has_value(),
                               edge.speed_limit_kmh.value_or(0), edge.is_toll, borrowed(edge.country_code),
                               edge.distance_m);
}

// Divides km/h by 3.6: 130 km/h is about 36.1 m/s.
double CarProfile::max_speed_ms() const { return static_cast<double>(largest_speed(speed_table)) / 3.6; }

std::string_view CarProfile::cost_unit() const { return distance_only ? "distance (meters)" : "time (seconds)"; }

// ---- EV -------------------------------------------------------------------------------------

EvProfile EvProfile::from_config(const EvConfig& vehicle) {
    EvProfile p;
    p.speed_table = ev_default_speeds();
    // The vehicle's entries override the defaults class by class; classes it omits keep the
    // default.
    for (const auto& [road_class, speed] : vehicle.speed_table) p.speed_table.insert_or_assign(road_class, speed);
    p.road_class_factors = ev_default_factors();
    for (const auto& [road_class, factor] : vehicle.road_class_factors)
        p.road_class_factors.insert_or_assign(road_class, std::max(factor, 1.0f));
    p.max_speed_kmh = largest_speed(p.speed_table);
    p.vehicle_mass_kg = vehicle.vehicle_mass_kg;
    p.battery_capacity_kwh = vehicle.battery_capacity_kwh;
    p.base_consumption_wh_per_km = vehicle.base_consumption_wh_per_km;
    p.regen_efficiency = vehicle.regen_efficiency;
    p.motor_efficiency = vehicle.motor_efficiency;
    p.aero_factor = vehicle.aero_factor;
    // The time term weighs 4.5 when the configuration gives no weight.
    p.time_weight = vehicle.time_weight.value_or(4.5f);
    // Cleared so that only with_toll_overrides sets toll avoidance for EVs.
    p.toll_avoidance.clear();
    p.name = "ev-default";
    return p;
}

EvProfile EvProfile::from_config_efficient(const EvConfig& vehicle) {
    EvProfile p = from_config(vehicle);
    p.name = "ev-efficient";
    // 180 Wh/km becomes 149.94, while 110 Wh/km would give 91.6 and is raised to 100.
    p.base_consumption_wh_per_km = std::max(vehicle.base_consumption_wh_per_km * 0.833f, 100.0f);
    // Recovery rises by 0.05 but never above 1.
    p.regen_efficiency = std::min(vehicle.regen_efficiency + 0.05f, 1.0f);
    return p;
}

float EvProfile::road_class_factor(std::optional<std::string_view> road_class) const {
    auto it = road_class_factors.find(road_class.value_or(kNoClass));
    // A missing class costs 1.18 times as much, and a listed factor is never below 1.
    if (it == road_class_factors.end()) return kUnknownClassFactor;
    return std::max(it->second, 1.0f);
}

float EvProfile::climb_wh(std::optional<float> elevation_from_m, std::optional<float> elevation_to_m) const {
    // Without both elevations the climb contributes nothing.
    if (!elevation_from_m || !elevation_to_m) return 0.0f;
    float dh_m = *elevation_to_m - *elevation_from_m;
    float work_j = dh_m * (vehicle_mass_kg * kGravity);
    // Uphill work in Wh after motor losses: 1800 kg over 10 m is 176,580 J, divided by 0.9 × 3600
    // gives about 54.5 Wh.
    if (dh_m > 0.0f) return work_j / (motor_efficiency * 3600.0f);
    // Downhill the work is negative and scaled by recovery: the same 10 m down at 0.6 gives about
    // −29.4 Wh, which lowers the edge cost.
    return work_j * regen_efficiency / 3600.0f;
}

namespace {

// Cost steps 2 to 7 and 9 shared by both variants; the time term differs only in its order of
// evaluation, so it is passed in as a flag.
float ev_cost_resolved(const EvProfile& p, float cls_speed, float cls_factor, bool has_speed_limit,
                       std::int16_t speed_limit_kmh, float length_m, std::optional<float> elevation_from_m,
                       std::optional<float> elevation_to_m, bool graph_edge) {
    float base_wh = p.base_consumption_wh_per_km * (length_m / 1000.0f);
    float climb = p.climb_wh(elevation_from_m, elevation_to_m);
    // A posted limit is combined with the class speed by the larger of the two, then the result is
    // capped at the profile's top speed.
    float speed_kmh = has_speed_limit ? std::max(static_cast<float>(speed_limit_kmh), cls_speed) : cls_speed;
    speed_kmh = std::min(speed_kmh, p.max_speed_kmh);
    float v_mps = speed_kmh / 3.6f;
    // Drag energy grows with the square of speed: length × aero_factor × v² / 3600.
    float drag_wh = length_m * (v_mps * (p.aero_factor * v_mps)) / 3600.0f;
    float time_term = 0.0f;
    if (p.time_weight > 0.0f)
        time_term = graph_edge ? (length_m * p.time_weight) / v_mps : p.time_weight * (length_m / v_mps);
    // The sum is scaled by the class factor, then floored at kCostFloor.
    return std::max((((base_wh + climb) + drag_wh) + time_term) * cls_factor, kCostFloor);
}

float ev_cost(const EvProfile& p, std::optional<std::string_view> road_class, bool has_speed_limit,
              std::int16_t speed_limit_kmh, float length_m, std::optional<float> elevation_from_m,
              std::optional<float> elevation_to_m, bool graph_edge) {
    const std::string_view cls = road_class.value_or(kNoClass);
    return ev_cost_resolved(p, class_speed(p.speed_table, cls), p.road_class_factor(cls), has_speed_limit,
                            speed_limit_kmh, length_m, elevation_from_m, elevation_to_m, graph_edge);
}

}  // namespace

float EvProfile::compute_cost_inline(std::optional<std::string_view> road_class, bool has_speed_limit,
                                     std::int16_t speed_limit_kmh, bool toll,
                                     std::optional<std::string_view> country, float length_m,
                                     std::optional<float> elevation_from_m,
                                     std::optional<float> elevation_to_m) const {
    // The inline path uses the graph-edge order of the time term.
    if (toll_avoided(toll_avoidance, toll, country)) return kImpassableCost;
    return ev_cost(*this, road_class, has_speed_limit, speed_limit_kmh, length_m, elevation_from_m, elevation_to_m,
                   true);
}

float EvProfile::compute_cost(const EdgeData& edge) const {
    // The EdgeData path uses the other order of the time term.
    if (toll_avoided(toll_avoidance, edge.is_toll, borrowed(edge.country_code))) return kImpassableCost;
    return ev_cost(*this, borrowed(edge.highway_type), edge.speed_limit_kmh.has_value(),
                   edge.speed_limit_kmh.value_or(0), edge.distance_m, edge.from_elevation_m, edge.to_elevation_m,
                   false);
}

float EvProfile::compute_energy_inline(std::optional<std::string_view> road_class, bool has_speed_limit,
                                       std::int16_t speed_limit_kmh, float length_m,
                                       std::optional<float> elevation_from_m,
                                       std::optional<float> elevation_to_m) const {
    // Energy alone: no time term and no class factor, with the posted limit lowering the class
    // speed as for cars.
    float climb = climb_wh(elevation_from_m, elevation_to_m);
    float base_wh = (length_m / 1000.0f) * base_consumption_wh_per_km;
    float speed_kmh = class_speed(speed_table, road_class.value_or(kNoClass));
    if (has_speed_limit) speed_kmh = std::min(static_cast<float>(speed_limit_kmh), speed_kmh);
    float v_mps = speed_kmh / 3.6f;
    float drag_wh = length_m * (v_mps * (aero_factor * v_mps)) / 3600.0f;
    return std::max(base_wh + climb + drag_wh, kCostFloor);
}

std::string_view EvProfile::cost_unit() const { return "energy (Wh)"; }

// ---- graph-file edges from their raw fields --------------------------------------------------

CarEdgeCost::CarEdgeCost(const CarProfile& profile)
    : toll_avoided(toll_table(profile.toll_avoidance)),
      has_factors(!profile.road_class_factors.empty()),
      distance_only(profile.distance_only) {
    for (std::size_t slot = 0; slot < kClassSlots; ++slot) {
        // Each slot gets the speed and factor of the class name it stands for, so operator() needs
        // no string lookup.
        class_speed_kmh[slot] = class_speed(profile.speed_table, class_of_slot(slot));
        class_factor[slot] = class_factor_of(profile.road_class_factors, class_of_slot(slot));
    }
}

float CarEdgeCost::operator()(const EdgeFields& edge) const {
    // The toll table is indexed by the edge's country byte, 256 entries.
    if (edge.toll && toll_avoided[edge.country]) return kImpassableCost;
    if (distance_only) return edge.length_m;
    const std::size_t slot = class_slot(edge.road_class);
    // A maxspeed of 0 means no posted limit.
    return car_time_s(edge.length_m, class_speed_kmh[slot], edge.maxspeed_kmh != 0, edge.maxspeed_kmh,
                      class_factor[slot], has_factors);
}

EvEdgeCost::EvEdgeCost(const EvProfile& p) : profile(&p), toll_avoided(toll_table(p.toll_avoidance)) {
    for (std::size_t slot = 0; slot < kClassSlots; ++slot) {
        class_speed_kmh[slot] = class_speed(p.speed_table, class_of_slot(slot));
        class_factor[slot] = p.road_class_factor(class_of_slot(slot));
    }
}

float EvEdgeCost::operator()(const EdgeFields& edge) const {
    if (edge.toll && toll_avoided[edge.country]) return kImpassableCost;
    const std::size_t slot = class_slot(edge.road_class);
    // Elevations count only when the edge carries them.
    const auto from = edge.has_elevation ? std::optional<float>(edge.elevation_from_m) : std::nullopt;
    const auto to = edge.has_elevation ? std::optional<float>(edge.elevation_to_m) : std::nullopt;
    return ev_cost_resolved(*profile, class_speed_kmh[slot], class_factor[slot], edge.maxspeed_kmh != 0,
                            edge.maxspeed_kmh, edge.length_m, from, to, true);
}

// ---- the choice -----------------------------------------------------------------------------

RoutingProfile RoutingProfile::by_name_with_config(std::string_view name, const EvConfig& vehicle) {
    if (name == "car-fast") return {CarProfile::car_fast()};
    if (name == "car-short") return {CarProfile::car_short()};
    if (name == "ev-default") return {EvProfile::from_config(vehicle)};
    if (name == "ev-efficient") return {EvProfile::from_config_efficient(vehicle)};
    // Any other name is logged and served with car-fast.
    log::warn(kTarget, "Unknown profile '{}', falling back to car-fast", name);
    return {CarProfile::car_fast()};
}

RoutingProfile RoutingProfile::with_toll_overrides(const std::optional<std::vector<std::string>>& avoid,
                                                   const std::optional<std::vector<std::string>>& allow,
                                                   bool allow_all) && {
    TollAvoidance& map = toll_avoidance();
    // allow_all clears the map and ignores both lists.
    if (allow_all) {
        map.clear();
        return std::move(*this);
    }
    if (avoid)
        for (const auto& code : *avoid) map.insert_or_assign(ascii_upper(code), true);
    if (allow)
        for (const auto& code : *allow) map.insert_or_assign(ascii_upper(code), false);
    return std::move(*this);
}

float RoutingProfile::compute_cost(const EdgeData& edge) const {
    return std::visit([&](const auto& p) { return p.compute_cost(edge); }, kind);
}

const std::string& RoutingProfile::name() const {
    return std::visit([](const auto& p) -> const std::string& { return p.name; }, kind);
}

std::string_view RoutingProfile::cost_unit() const {
    return std::visit([](const auto& p) { return p.cost_unit(); }, kind);
}

const TollAvoidance& RoutingProfile::toll_avoidance() const {
    return std::visit([](const auto& p) -> const TollAvoidance& { return p.toll_avoidance; }, kind);
}

TollAvoidance& RoutingProfile::toll_avoidance() {
    return std::visit([](auto& p) -> TollAvoidance& { return p.toll_avoidance; }, kind);
}

}  // namespace quorvel_routing
