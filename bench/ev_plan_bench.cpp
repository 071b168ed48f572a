// EV planning on a graph file: one plan_ev_route run between two points, with the route searches
// it makes counted and timed (detail::search_counters), so that the planner's own work can be
// told apart from the searches.
//
//   ev_plan_bench --graph FILE [--pair K | --od LAT,LON,LAT,LON] [--vehicle FILE.yaml]
//                 [--stations N] [--seed N] [--max-steps N] [--write-stations-sql FILE]
//
// Stations: N (default 2000) random points inside the graph's extent, power 50 to 150 kW, plug
// "CCS", ids 1..N, the same for a given seed. --write-stations-sql writes them as one INSERT into
// `charging_stations` (for timing the whole command against a database) and exits.
// Pairs: K = 0, 1, 2 run across the extent between corner regions (south-west to north-east,
// north-west to south-east, south-east to north-west). The vehicle comes from a vehicle YAML file
// when given, else a small-battery car that needs several stops on a 100 km grid.
// Prints "key value" lines; ROUTE_CALCULATOR_LOG=info shows the planner's own log.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel_routing/charging.hpp"
#include "quorvel_routing/config.hpp"
#include "quorvel_routing/ev_routing_fast.hpp"
#include "quorvel_routing/graph.hpp"
#include "quorvel_routing/platform/log.hpp"
#include "quorvel_routing/profile.hpp"
#include "quorvel_routing/router.hpp"

namespace qr = quorvel_routing;
using Clock = std::chrono::steady_clock;

namespace {

// Small enough that a trip across the 100 x 100 km grid (about 208 km and 60 kWh by road between
// opposite corners) needs four stops.
constexpr const char* kDefaultVehicle = R"(name: Bench EV
battery_capacity_kwh: 18
base_consumption_wh_per_km: 165
initial_charge_kwh: 15
min_charge_kwh: 1.5
charge_target_pct: 0.85
max_charge_power_kw: 100
plug_types: [CCS]
)";

struct Options {
    std::string graph;
    int pair = 0;
    std::vector<double> od;  // start lat, start lon, end lat, end lon
    std::string vehicle;
    std::uint32_t stations = 2000;
    std::uint64_t seed = 7;
    std::uint64_t max_steps = 50'000'000;
    std::string write_sql;
};

struct Extent {
    double south = std::numeric_limits<double>::max();
    double north = std::numeric_limits<double>::lowest();
    double west = std::numeric_limits<double>::max();
    double east = std::numeric_limits<double>::lowest();
};

// Start and end of a pair as fractions of the extent (latitude, longitude).
struct PairFractions {
    double s_lat, s_lon, e_lat, e_lon;
};
constexpr PairFractions kPairs[] = {
    {0.03, 0.03, 0.97, 0.97},
    {0.97, 0.03, 0.03, 0.97},
    {0.03, 0.97, 0.97, 0.03},
};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "ev_plan_bench: %s\n", message.c_str());
    std::exit(1);
}

std::vector<double> parse_numbers(const std::string& text) {
    std::vector<double> values;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) values.push_back(std::strtod(item.c_str(), nullptr));
    return values;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--graph") o.graph = v;
        else if (k == "--pair") o.pair = std::atoi(v);
        else if (k == "--od") o.od = parse_numbers(v);
        else if (k == "--vehicle") o.vehicle = v;
        else if (k == "--stations") o.stations = static_cast<std::uint32_t>(std::atoi(v));
        else if (k == "--seed") o.seed = std::strtoull(v, nullptr, 10);
        else if (k == "--max-steps") o.max_steps = std::strtoull(v, nullptr, 10);
        else if (k == "--write-stations-sql") o.write_sql = v;
        else die("unknown option " + k);
    }
    if (o.graph.empty()) die("--graph FILE is required");
    if (!o.od.empty() && o.od.size() != 4) die("--od wants LAT,LON,LAT,LON");
    if (o.od.empty() && (o.pair < 0 || o.pair > 2)) die("--pair is 0, 1 or 2");
    return o;
}

Extent extent_of(const qr::MappedGraph& graph) {
    Extent e;
    for (std::uint32_t v = 0; v < graph.node_count(); ++v) {
        const qr::NodeCoord c = graph.node_coord(v);
        e.south = std::min(e.south, double(c.lat));
        e.north = std::max(e.north, double(c.lat));
        e.west = std::min(e.west, double(c.lon));
        e.east = std::max(e.east, double(c.lon));
    }
    return e;
}

std::vector<qr::ChargingStation> make_stations(const Extent& e, std::uint32_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> lat(e.south, e.north);
    std::uniform_real_distribution<double> lon(e.west, e.east);
    std::uniform_int_distribution<int> power(50, 150);
    std::vector<qr::ChargingStation> stations(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        qr::ChargingStation& s = stations[i];
        s.id = i + 1;
        s.source = "bench";
        s.lat = lat(rng);
        s.lon = lon(rng);
        s.power_kw = static_cast<float>(power(rng));
        s.plug_types = "CCS";
        s.is_fast_dc = true;
    }
    return stations;
}

// One statement, so that psql loads it in one round trip.
void write_stations_sql(const std::string& path, const std::vector<qr::ChargingStation>& stations) {
    std::ofstream out(path);
    out << "INSERT INTO charging_stations (id, source, lat, lon, power_kw, plug_types, is_fast_ac, is_fast_dc, "
           "geometry) VALUES\n";
    for (std::size_t i = 0; i < stations.size(); ++i) {
        const qr::ChargingStation& s = stations[i];
        out << fmt::format("({}, '{}', {}, {}, {}, '{}', false, true, ST_SetSRID(ST_MakePoint({}, {}), 4326)){}\n",
                           s.id, s.source, s.lat, s.lon, *s.power_kw, *s.plug_types, s.lon, s.lat,
                           i + 1 < stations.size() ? "," : ";");
    }
    if (!out) die("cannot write " + path);
}

qr::EvConfig load_vehicle(const std::string& path) {
    std::string text = kDefaultVehicle;
    if (!path.empty()) {
        std::ifstream in(path);
        if (!in) die("cannot read " + path);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto vehicle = qr::parse_ev_config(text);
    if (!vehicle) die("vehicle: " + vehicle.error().message);
    return *vehicle;
}

std::uint32_t snap(const qr::MappedGraph& graph, double lat, double lon) {
    auto routable = [&graph](std::uint32_t v) { return graph.is_routable(v); };
    auto nearest = graph.find_nearest(lat, lon, 2000.0, routable);
    if (!nearest) die(nearest.error().message);
    if (!*nearest) die(fmt::format("no routable node near ({}, {})", lat, lon));
    return (*nearest)->node;
}

// Every leg driven again from its departure charge: true when none goes below the reserve.
bool legs_above_reserve(const qr::MappedGraph& graph, const qr::EvRouteFastResult& plan, const qr::EvProfile& ev,
                        double reserve_kwh) {
    for (std::size_t i = 0; i < plan.leg_paths.size(); ++i) {
        auto sim = qr::simulate_battery(graph, plan.leg_paths[i], ev, plan.summary.legs[i].battery_start_kwh,
                                        reserve_kwh);
        if (!sim || !sim->feasible) return false;
    }
    return true;
}

double min_arrival_kwh(const qr::EvRouteResult& summary) {
    double lowest = std::numeric_limits<double>::max();
    for (const qr::RouteLeg& leg : summary.legs) lowest = std::min(lowest, leg.battery_end_kwh);
    return lowest;
}

// What a search costs that finds its route at once (start = end): the per-search set-up (the
// search's per-node arrays), paid by every search of the plan. Median of 5.
double one_node_search_ms(const qr::MappedGraph& graph, std::uint32_t node, const qr::RoutingProfile& profile) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        (void)qr::find_route(graph, node, node, profile, 1000);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::ranges::sort(times);
    return times[2];
}

void print_point(const char* key, const qr::MappedGraph& graph, std::uint32_t node) {
    const qr::NodeCoord c = graph.node_coord(node);
    std::printf("%s %.9g,%.9g\n", key, c.lat, c.lon);
}

int run(const Options& o) {
    auto opened = qr::MappedGraph::open(o.graph);
    if (!opened) die(opened.error().message);
    const qr::MappedGraph& graph = *opened;
    const Extent extent = extent_of(graph);
    const std::vector<qr::ChargingStation> stations = make_stations(extent, o.stations, o.seed);
    if (!o.write_sql.empty()) {
        write_stations_sql(o.write_sql, stations);
        return 0;
    }

    const qr::EvConfig vehicle = load_vehicle(o.vehicle);
    const qr::RoutingProfile profile = qr::RoutingProfile::by_name_with_config("ev-default", vehicle);
    const qr::EvProfile ev = *profile.ev();
    const qr::EvPlanParams params = qr::ev_plan_params(ev, vehicle, std::nullopt, std::nullopt);
    if (auto valid = qr::validate_ev_plan_params(params); !valid) die(valid.error().message);

    const auto at = [&](double f, double lo, double hi) { return lo + f * (hi - lo); };
    const PairFractions p = kPairs[o.pair];
    const std::vector<double> od = !o.od.empty() ? o.od
                                                 : std::vector<double>{at(p.s_lat, extent.south, extent.north),
                                                                       at(p.s_lon, extent.west, extent.east),
                                                                       at(p.e_lat, extent.south, extent.north),
                                                                       at(p.e_lon, extent.west, extent.east)};
    const std::uint32_t start = snap(graph, od[0], od[1]);
    const std::uint32_t end = snap(graph, od[2], od[3]);

    qr::detail::search_counters() = {};
    const auto t0 = Clock::now();
    qr::EvPlanOutcome plan = qr::plan_ev_route(graph, start, end, profile, ev, params, stations, o.max_steps);
    const double plan_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const qr::detail::SearchCounters counters = qr::detail::search_counters();
    if (!plan) die("no plan: " + plan.error().display());
    const double setup_ms = one_node_search_ms(graph, start, profile);

    const qr::EvRouteResult& summary = plan->summary;
    print_point("start", graph, start);
    print_point("end", graph, end);
    std::printf("stations %zu\n", stations.size());
    std::printf("plan_ms %.1f\n", plan_ms);
    std::printf("searches %llu\n", static_cast<unsigned long long>(counters.searches));
    std::printf("pops %llu\n", static_cast<unsigned long long>(counters.pops));
    std::printf("search_ms %.1f\n", counters.search_ms);
    std::printf("outside_share %.4f\n", (plan_ms - counters.search_ms) / plan_ms);
    std::printf("one_node_search_ms %.2f\n", setup_ms);
    std::printf("stops %u\n", summary.charge_stop_count);
    std::printf("legs %zu\n", summary.legs.size());
    std::printf("distance_km %.1f\n", summary.total_distance_m / 1000.0);
    std::printf("energy_kwh %.1f\n", summary.total_energy_wh / 1000.0);
    std::printf("min_arrival_kwh %.2f\n", min_arrival_kwh(summary));
    std::printf("reserve_kwh %.2f\n", params.min_charge_kwh);
    std::printf("reaches_end %s\n", !plan->leg_paths.empty() && plan->leg_paths.back().back() == end ? "yes" : "no");
    std::printf("above_reserve %s\n", legs_above_reserve(graph, *plan, ev, params.min_charge_kwh) ? "yes" : "no");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qr::log::init_from_env();
    return run(parse_options(argc, argv));
}
