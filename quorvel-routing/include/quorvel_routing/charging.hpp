#pragma once
// Public charging stations: loaded once per command from the `charging_stations` table, then
// narrowed to the stations whose plugs fit the vehicle. The EV planners search the list linearly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel_routing/database.hpp"
#include "quorvel_routing/platform/error.hpp"

namespace quorvel_routing {

// One row of `charging_stations`. Copyable: the planners copy stations into their plans.
struct ChargingStation {
    std::int64_t id = 0;
    std::string source;  // the data source the row came from
    double lat = 0.0;
    double lon = 0.0;
    std::optional<float> power_kw;
    std::optional<std::string> operator_name;  // the `operator` column (a keyword in C++)
    std::optional<std::string> network;
    std::optional<std::string> plug_types;  // comma-separated plug names, free text
    // Classified by the table's writer (fast AC from 19 kW, fast DC from 50 kW), not here.
    bool is_fast_ac = false;
    bool is_fast_dc = false;
};

// The stations inside `envelope` (west, south, east, north) and with at least `min_power_kw`,
// each filter only when given, in ascending id order. A station without a known power never
// passes a power floor. An empty list is no error.
// Error context: "Failed to query charging stations".
Result<std::vector<ChargingStation>> load_charging_stations(DatabaseClient& client,
                                                            const std::optional<BoundingBox>& envelope,
                                                            std::optional<float> min_power_kw);

// The statement load_charging_stations sends.
[[nodiscard]] std::string charging_stations_sql(const std::optional<BoundingBox>& envelope,
                                                std::optional<float> min_power_kw);

// Whether one of the vehicle's plug names names one of the station's plugs. Names match after
// trimming Unicode white space and lower-casing ASCII letters; a station without plug text, or
// with nothing but commas and blanks in it, fits no vehicle.
[[nodiscard]] bool station_has_compatible_plug(const ChargingStation& station,
                                               const std::vector<std::string>& vehicle_plugs);

// The stations that fit, in their order. A vehicle without plug names keeps every station (and
// nothing is logged): an unconfigured vehicle is not restricted.
[[nodiscard]] std::vector<ChargingStation> filter_by_plug_types(std::vector<ChargingStation> stations,
                                                                const std::vector<std::string>& vehicle_plugs);

// How logs and leg records name a station: its operator, else its network, else `fallback`.
[[nodiscard]] std::string station_display_name(const ChargingStation& station, std::string_view fallback);

}  // namespace quorvel_routing
