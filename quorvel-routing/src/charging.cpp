/*
 * Loads charging stations from the database and filters them by plug. charging_stations_sql builds
 * a SELECT with an optional envelope condition and an optional minimum-power condition.
 * load_charging_stations runs it through query_stations and read_stations, which read ten columns
 * by position into ChargingStation records, and then logs counts. filter_by_plug_types drops each
 * station whose comma-separated plug text shares no key with the vehicle's plug names; both sides
 * are compared in the form plug_key gives. station_display_name picks the operator, then the
 * network, then the caller's fallback.
 */
#include "quorvel_routing/charging.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "quorvel_routing/platform/log.hpp"
#include "quorvel_routing/platform/text.hpp"

namespace quorvel_routing {

namespace {

constexpr std::string_view kLogTarget = "quorvel_routing::charging";

// Plug names are free text on both sides; this is the form in which they are compared.
std::string plug_key(std::string_view name) {
    // Trims Unicode space, then lowercases ASCII A to Z only, so " Type 2" and "type 2" match;
    // bytes outside A to Z, including non-ASCII letters, are kept as they are.
    std::string key(text::trim_unicode_space(name));
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

std::vector<std::string> station_plug_keys(std::string_view plug_types) {
    std::vector<std::string> keys;
    // The loop runs while start <= size so that the piece after the last comma is read too. When
    // no comma remains, find gives npos, min clamps it to size, and start becomes size + 1, which
    // ends the loop. Example: "CCS, Type 2," gives "CCS", " Type 2" and "", which become the keys
    // "ccs" and "type 2".
    for (std::size_t start = 0; start <= plug_types.size();) {
        const auto comma = std::min(plug_types.find(',', start), plug_types.size());
        // Blank pieces, such as those from ",," or a trailing comma, give empty keys and are
        // dropped.
        if (auto key = plug_key(plug_types.substr(start, comma - start)); !key.empty()) keys.push_back(std::move(key));
        start = comma + 1;
    }
    return keys;
}

Result<std::vector<ChargingStation>> read_stations(const pg::Rows& rows) {
    std::vector<ChargingStation> stations;
    stations.reserve(rows.size());
    // Column positions follow the SELECT list of charging_stations_sql. The first value that fails
    // to read ends the whole read with its error.
    for (const auto& row : rows) {
        ChargingStation s;
        s.id = QR_TRY(row.get<std::int64_t>(0));
        s.source = QR_TRY(row.get<std::string>(1));
        s.lat = QR_TRY(row.get<double>(2));
        s.lon = QR_TRY(row.get<double>(3));
        s.power_kw = QR_TRY(row.get<std::optional<float>>(4));
        s.operator_name = QR_TRY(row.get<std::optional<std::string>>(5));
        s.network = QR_TRY(row.get<std::optional<std::string>>(6));
        s.plug_types = QR_TRY(row.get<std::optional<std::string>>(7));
        s.is_fast_ac = QR_TRY(row.get<bool>(8));
        s.is_fast_dc = QR_TRY(row.get<bool>(9));
        stations.push_back(std::move(s));
    }
    return stations;
}

Result<std::vector<ChargingStation>> query_stations(DatabaseClient& client, const std::string& sql) {
    auto rows = QR_TRY(client.query(sql));
    return read_stations(rows);
}

// The fast flags come from the table's writer; the text names the thresholds it used.
void log_station_classes(const std::vector<ChargingStation>& stations) {
    // The flags are counted as stored; nothing here checks them against power_kw.
    const auto fast_dc = std::ranges::count_if(stations, &ChargingStation::is_fast_dc);
    const auto fast_ac = std::ranges::count_if(stations, &ChargingStation::is_fast_ac);
    const auto with_power = std::ranges::count_if(stations, [](const auto& s) { return s.power_kw.has_value(); });
    log::info(kLogTarget, "  {} fast_dc (>=50kW), {} fast_ac (>=19kW), {} with known power output", fast_dc, fast_ac,
              with_power);
}

}  // namespace

// Values are written into the SQL text in the forms text::f64 and text::f32 give. The envelope
// goes to ST_MakeEnvelope in the order west, south, east, north, in SRID 4326. With neither
// filter, the WHERE clause is empty and every station is selected. ORDER BY id gives the same
// order on every load.
std::string charging_stations_sql(const std::optional<BoundingBox>& envelope, std::optional<float> min_power_kw) {
    std::vector<std::string> conditions;
    if (envelope) {
        const auto& [west, south, east, north] = *envelope;
        conditions.push_back(fmt::format("ST_Intersects(geometry, ST_MakeEnvelope({}, {}, {}, {}, 4326))",
                                         text::f64(west), text::f64(south), text::f64(east), text::f64(north)));
    }
    if (min_power_kw) conditions.push_back(fmt::format("power_kw >= {}", text::f32(*min_power_kw)));
    const std::string filter = conditions.empty() ? "" : fmt::format("WHERE {}", fmt::join(conditions, " AND "));
    return fmt::format(
        "\n"
        "        SELECT id, source, lat, lon, power_kw, operator, network, plug_types, is_fast_ac, is_fast_dc\n"
        "        FROM charging_stations\n"
        "        {}\n"
        "        ORDER BY id\n"
        "        ",
        filter);
}

Result<std::vector<ChargingStation>> load_charging_stations(DatabaseClient& client,
                                                            const std::optional<BoundingBox>& envelope,
                                                            std::optional<float> min_power_kw) {
    log::info(kLogTarget, "Loading charging stations...");
    auto stations = query_stations(client, charging_stations_sql(envelope, min_power_kw));
    // The database error is kept and given context naming the step that failed.
    if (!stations) return fail(std::move(stations).error().context("Failed to query charging stations"));
    log::info(kLogTarget, "Loaded {} charging stations", stations->size());
    // The per-class line is skipped when nothing was loaded.
    if (!stations->empty()) log_station_classes(*stations);
    return stations;
}

bool station_has_compatible_plug(const ChargingStation& station, const std::vector<std::string>& vehicle_plugs) {
    // A station with no plug text, or with only blank pieces, matches no vehicle plug.
    if (!station.plug_types) return false;
    const auto station_keys = station_plug_keys(*station.plug_types);
    if (station_keys.empty()) return false;
    // Each vehicle plug is put into the same plug_key form before it is looked up, so "CCS"
    // matches a station listing " ccs".
    return std::ranges::any_of(vehicle_plugs, [&](const std::string& plug) {
        return std::ranges::find(station_keys, plug_key(plug)) != station_keys.end();
    });
}

std::vector<ChargingStation> filter_by_plug_types(std::vector<ChargingStation> stations,
                                                  const std::vector<std::string>& vehicle_plugs) {
    // An empty vehicle plug list means no filtering: every station is kept, even those with no
    // plug text, and nothing is logged.
    if (vehicle_plugs.empty()) return stations;
    const auto before = stations.size();
    // erase_if keeps the survivors in their order, which is the id order of the query.
    std::erase_if(stations, [&](const ChargingStation& s) { return !station_has_compatible_plug(s, vehicle_plugs); });
    log::info(kLogTarget, "Plug filter: {} -> {} stations (vehicle supports: {})", before, stations.size(),
              fmt::join(vehicle_plugs, ", "));
    return stations;
}

std::string station_display_name(const ChargingStation& station, std::string_view fallback) {
    // Only presence is checked, so an operator name that is present but empty is still returned
    // ahead of the network.
    if (station.operator_name) return *station.operator_name;
    if (station.network) return *station.network;
    return std::string(fallback);
}

}  // namespace quorvel_routing
