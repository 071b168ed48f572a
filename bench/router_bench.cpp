// Route search on a synthetic road-like graph: a perturbed grid of side x side nodes with road
// classes, speed limits, elevations and a few restricted-access roads, written by our writer to a
// temporary file (removed as soon as it is mapped).
//
//   router_bench [--side N] [--pairs N] [--restricted-pairs N] [--dir DIR] [--seed N]
//   router_bench --write-graph PATH [--side N] [--pairs N] [--seed N]
//   router_bench --graph FILE --routes FILE [--profile NAME] [--repeat N] [--landmarks FILE]
//
// With --write-graph it only writes the unrestricted grid to PATH and prints one line
// "start_lat start_lon end_lat end_lon" per random pair of routable nodes (for whole-command
// timings of calculate-fast), then exits.
//
// 1. find_route on the graph without restrictions (bidirectional A*) for car-fast, car-short and
//    ev-default over random pairs, next to a plain Dijkstra and a one-directional A* with the same
//    heuristic, on the same pairs and costs.
// 2. The restricted searches (the same grid with "no left turn" restrictions, once as restriction
//    pairs and once as OSM triples), with the state maps as absl::flat_hash_map and as
//    std::unordered_map, on trips whose ends lie at most 150 grid cells apart on either axis.
// Prints Markdown tables.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quorvel_routing/graph_writer.hpp"
#include "quorvel_routing/landmarks.hpp"
#include "quorvel_routing/router.hpp"
#include "quorvel_routing/spatial.hpp"

namespace qr = quorvel_routing;
using Clock = std::chrono::steady_clock;

namespace {

// Holds the defaults for both modes. The synthetic benchmarks use side, pairs, restricted_pairs,
// dir and seed; the file mode uses graph, routes, profile, repeat and landmarks.
struct Options {
    std::uint32_t side = 1000;
    std::uint32_t pairs = 200;
    std::uint32_t restricted_pairs = 40;
    std::string dir = "/tmp";
    std::uint64_t seed = 42;
    // A non-empty value switches main to writing the grid and printing route endpoints only.
    std::string write_graph;
    std::string graph;   // --graph: time routes on this graph file instead
    std::string routes;  // --routes: "start_lat start_lon end_lat end_lon" lines
    std::string profile = "car-fast";
    // Number of searches per route in file mode; only the fastest is reported.
    std::uint32_t repeat = 5;
    std::string landmarks;  // --landmarks: also search with this landmark file, side by side
};

// None writes the plain grid. Pairs and Triples add the same "no left turn" junctions, stored
// either as edge-index pairs or as node-id triples.
enum class Restrictions { None, Pairs, Triples };

// Input edge indices of the four roads leaving each node (kNoEdge where the road is missing).
struct GridEdges {
    // Indexed by node: east[u] is the edge from u to u + 1 and north[u] the edge from u to u +
    // side, while west and south hold the reverse directions. The restriction step reads these to
    // find the turn edges.
    std::vector<std::uint32_t> east, west, north, south;
};

// Picks the road class of a whole grid line from its index. Indices 50, 150, … are motorway; other
// multiples of 25 (0, 25, 75, 100) are primary; multiples of 5 alternate between secondary (5, 15)
// and tertiary (10, 20). The rest are 10 when i × 7 is divisible by 3 (for example i = 3) and 11
// otherwise (i = 1).
std::uint8_t line_class(std::uint32_t i) {
    if (i % 100 == 50) return 0;  // motorway
    if (i % 25 == 0) return 4;    // primary
    if (i % 5 == 0) return (i / 5) % 2 ? 6 : 8;  // secondary / tertiary
    return (i * 7) % 3 == 0 ? 10 : 11;            // unclassified / residential
}

qr::GraphDescription make_grid(const Options& o, Restrictions restrictions) {
    // Nodes and edges draw from the generator in the same order whatever the restriction mode, and
    // the restriction draws come after them. The plain, pairs and triples graphs of one seed
    // therefore share every node, edge and attribute.
    std::mt19937_64 rng(o.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::uint32_t side = o.side;
    const std::uint32_t n = side * side;
    qr::GraphDescription d;
    d.version = 5;  // embedded reverse adjacency and main component: the graph opens in place
    d.cell_size_deg = 0.01f;
    d.nodes.reserve(n);
    std::vector<float> elevation(n);
    for (std::uint32_t r = 0; r < side; ++r)
        for (std::uint32_t c = 0; c < side; ++c) {
            // Rows are 0.0009° apart in latitude and columns 0.0014° apart in longitude. Each
            // point is moved by up to ±0.00025° and ±0.00035° respectively.
            double lat = 50.0 + r * 0.0009 + (unit(rng) - 0.5) * 0.0005;
            double lon = 8.0 + c * 0.0014 + (unit(rng) - 0.5) * 0.0007;
            // The node index r × side + c is row-major, and the OSM id is that index plus 1.
            // local_pairs and the restriction step rely on this numbering.
            d.nodes.push_back({static_cast<float>(lat), static_cast<float>(lon),
                               static_cast<std::int64_t>(1 + r * side + c), 0, 0});
            // A smooth hill pattern of up to 150 m around 300 m, plus up to 5 m of noise, so
            // consecutive edges climb and descend.
            elevation[r * side + c] =
                static_cast<float>(300.0 + 150.0 * std::sin(r / 37.0) * std::cos(c / 53.0) + 5.0 * unit(rng));
        }
    GridEdges ge{std::vector<std::uint32_t>(n, qr::kNoEdge), std::vector<std::uint32_t>(n, qr::kNoEdge),
                 std::vector<std::uint32_t>(n, qr::kNoEdge), std::vector<std::uint32_t>(n, qr::kNoEdge)};
    // Reserves room for up to four directed edges per node, one each way to the east and the north
    // neighbour.
    d.edges.reserve(static_cast<std::size_t>(n) * 4);
    auto add = [&](std::uint32_t u, std::uint32_t v, std::uint8_t cls) {
        qr::GraphWriterEdge e;
        e.from = u;
        e.to = v;
        const auto& a = d.nodes[u];
        const auto& b = d.nodes[v];
        // Lengths exceed the great-circle distance by 2 % to 17 %. So the straight-line distance
        // to the end never exceeds the summed edge lengths of a path.
        e.length_m = static_cast<float>(qr::haversine_m(a.lat, a.lon, b.lat, b.lon) * (1.02 + 0.15 * unit(rng)));
        e.road_class = cls;
        switch (cls) {
            // Motorways are half without a speed limit (0) and half at 120 km/h, all tolled and in
            // country 5.
            case 0: e.maxspeed_kmh = unit(rng) < 0.5 ? 0 : 120; e.toll = true; e.country = 5; break;
            case 4: e.maxspeed_kmh = 100; break;
            case 6: e.maxspeed_kmh = 70; break;
            case 8: e.maxspeed_kmh = 60; break;
            // Classes 10 and 11 get 30 or 50 km/h. A draw above 0.97 (about 3 %) also gives the
            // edge access class 2, and one between 0.96 and 0.97 (about 1 %) access class 4.
            default: {
                double x = unit(rng);
                e.maxspeed_kmh = x < 0.5 ? 30 : 50;
                if (x > 0.97) e.access_class = 2;
                else if (x > 0.96) e.access_class = 4;
            }
        }
        e.has_elevation = true;
        e.elevation_from_m = elevation[u];
        e.elevation_to_m = elevation[v];
        d.edges.push_back(e);
        // Returns the new edge's index in the description, which GridEdges stores for the
        // restriction step.
        return static_cast<std::uint32_t>(d.edges.size() - 1);
    };
    for (std::uint32_t r = 0; r < side; ++r)
        for (std::uint32_t c = 0; c < side; ++c) {
            const std::uint32_t u = r * side + c;
            // Each neighbour link is kept with probability 0.97, both directions together, so some
            // junctions lack a road.
            if (c + 1 < side && unit(rng) < 0.97) {
                // East-west roads take the class of their row and north-south roads the class of
                // their column, so each grid line keeps one class end to end.
                const std::uint8_t cls = line_class(r);
                ge.east[u] = add(u, u + 1, cls);
                ge.west[u + 1] = add(u + 1, u, cls);
            }
            if (r + 1 < side && unit(rng) < 0.97) {
                const std::uint8_t cls = line_class(c);
                ge.north[u] = add(u, u + side, cls);
                ge.south[u + side] = add(u + side, u, cls);
            }
        }
    if (restrictions != Restrictions::None) {
        // "No left turn" (arriving from the south, turning west) at about 2 % of the junctions.
        for (std::uint32_t v = side; v < n; ++v) {
            // The draw happens for every junction before any edge test, so the pairs and the
            // triples graphs pick the same junctions.
            if (unit(rng) >= 0.02) continue;
            const std::uint32_t from_south = ge.north[v - side];
            const std::uint32_t to_west = ge.west[v];
            if (from_south == qr::kNoEdge || to_west == qr::kNoEdge) continue;
            // Pairs name the arriving and the leaving edge. Triples name the OSM ids of the node
            // to the south, the junction, and the node to the west.
            if (restrictions == Restrictions::Pairs) d.restriction_pairs.push_back({from_south, to_west});
            else d.osm_triples.push_back({d.nodes[v - side].osm_id, d.nodes[v].osm_id, d.nodes[v - 1].osm_id});
        }
    }
    return d;
}

// ---- plain Dijkstra over nodes with the search's admitted costs --------------------------------

struct DijkstraResult {
    // The maximum value marks "not found"; the callers compare against it to set Sample::found.
    double cost = std::numeric_limits<double>::max();
    std::uint64_t pops = 0;
};

// The search's lower bound of the cost of d metres, as a function of the profile.
double heuristic(const qr::RoutingProfile& profile, double d) {
    // For EV profiles the bound is 8 % of the base consumption in Wh over d, plus the time at top
    // speed weighted by time_weight. For example, 165 Wh/km over 10 km gives 0.08 × 165 × 10 = 132
    // before the time term.
    if (const auto* ev = profile.ev())
        return 0.08 * ev->base_consumption_wh_per_km * d / 1000.0 +
               d * ev->time_weight / (static_cast<double>(ev->max_speed_kmh) / 3.6);
    const auto* car = profile.car();
    // distance_only profiles use the distance itself; the others use the time at max_speed_ms(),
    // so 1000 m at 25 m/s gives 40.
    return car->distance_only ? d : d / car->max_speed_ms();
}

// Plain Dijkstra (directed = false) or one-directional A* with the search's heuristic towards
// the end (directed = true), stopping when the end leaves the queue.
DijkstraResult dijkstra(const qr::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                        const qr::RoutingProfile& profile, std::vector<double>& dist, bool directed) {
    const qr::NodeCoord goal = g.node_coord(end);
    auto h = [&](std::uint32_t v) {
        if (!directed) return 0.0;
        const qr::NodeCoord c = g.node_coord(v);
        return heuristic(profile, qr::haversine_m(c.lat, c.lon, goal.lat, goal.lon));
    };
    // dist is the caller's buffer, one slot per node, reused across calls. Resetting it is a full
    // pass over the nodes on every search, and the timings include it.
    std::fill(dist.begin(), dist.end(), std::numeric_limits<double>::max());
    auto start_island_result = qr::private_island_from(g, start);
    auto end_island_result = qr::private_island_from(g, end);
    // If either island lookup fails, the search ends with the default result: not found, with zero
    // pops.
    if (!start_island_result || !end_island_result) return {};
    const qr::PrivateIsland& start_island = *start_island_result;
    const qr::PrivateIsland& end_island = *end_island_result;
    struct Item {
        double key;
        double cost;
        std::uint32_t node;
    };
    std::vector<Item> heap;
    heap.reserve(1 << 16);
    // The reversed comparison turns the std heap functions into a min-heap on key.
    auto cmp = [](const Item& a, const Item& b) { return a.key > b.key; };
    DijkstraResult result;
    dist[start] = 0.0;
    // key is cost plus heuristic and is used only for ordering. The cost travels separately, so
    // the heuristic never enters dist.
    heap.push_back({h(start), 0.0, start});
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), cmp);
        const auto [key, d, u] = heap.back();
        heap.pop_back();
        ++result.pops;
        // Uses lazy deletion: a node can be pushed several times, and only the entry that matches
        // its best cost is expanded. The other entries still count as pops.
        if (d > dist[u]) continue;  // stale
        // Stops on the first pop of the end. With directed = false this is plain Dijkstra's exact
        // cost.
        if (u == end) {
            result.cost = d;
            return result;
        }
        const qr::EdgeRange range = *g.out_edges(u);
        for (std::uint32_t e : range) {
            const qr::EdgeView edge = *g.edge(e);
            const float c = profile.compute_cost_inline(edge);
            // Edges costing kImpassableCost or more, and NaN costs, which fail the test, are never
            // relaxed.
            if (!(c < qr::kImpassableCost)) continue;
            // The terminus test runs only for restricted-access edges; access_class 0 skips it.
            const bool terminus = edge.access_class != 0 &&
                                  qr::edge_is_terminus(start_island, end_island, u, edge.target);
            auto penalty = qr::access_penalty(edge.access_class, c, terminus);
            // access_penalty gives no value when the edge may not be used, and the edge is then
            // dropped. Otherwise its penalty is added to the edge cost.
            if (!penalty) continue;
            const double nd = d + static_cast<double>(c) + *penalty;
            if (nd < dist[edge.target]) {
                dist[edge.target] = nd;
                heap.push_back({nd + h(edge.target), nd, edge.target});
                std::push_heap(heap.begin(), heap.end(), cmp);
            }
        }
    }
    // Reached only when the queue empties without the end being popped, so cost keeps its "not
    // found" value.
    return result;
}

// ---- measuring -----------------------------------------------------------------------------------

struct Sample {
    double ms = 0.0;
    std::uint64_t explored = 0;
    double cost = 0.0;
    bool found = false;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(k, v.size() - 1)];
}

struct Summary {
    double median_ms, p90_ms, median_explored, p90_explored;
    std::size_t found;
};

Summary summarise(const std::vector<Sample>& samples) {
    std::vector<double> ms, explored;
    std::size_t found = 0;
    for (const auto& s : samples) {
        ms.push_back(s.ms);
        explored.push_back(static_cast<double>(s.explored));
        // Adding the bool counts 1 for each sample that found a route.
        found += s.found;
    }
    return {percentile(ms, 0.5), percentile(ms, 0.9), percentile(explored, 0.5), percentile(explored, 0.9), found};
}

template <class Fn>
Sample timed(Fn&& fn) {
    auto t0 = Clock::now();
    Sample s = fn();
    s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return s;
}

// A failed search maps to found = false, with zero explored nodes and zero cost.
Sample from_outcome(const qr::RouteOutcome& r) {
    Sample s;
    if (r) {
        s.found = true;
        s.explored = r->nodes_explored;
        s.cost = r->cost;
    }
    return s;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> random_pairs(const qr::MappedGraph& g, std::uint32_t count,
                                                                  std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    // Draws node indices until one is routable. Start and end are drawn independently, so they can
    // coincide.
    auto routable = [&] {
        while (true) {
            auto v = static_cast<std::uint32_t>(rng() % g.node_count());
            if (g.is_routable(v)) return v;
        }
    };
    while (pairs.size() < count) pairs.push_back({routable(), routable()});
    return pairs;
}

// Start and end within `window` grid cells of each other: trips of up to about 20 km, which keep
// the slower restricted searches short.
std::vector<std::pair<std::uint32_t, std::uint32_t>> local_pairs(const qr::MappedGraph& g, std::uint32_t side,
                                                                 std::uint32_t count, std::uint32_t window,
                                                                 std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    while (pairs.size() < count) {
        auto s = static_cast<std::uint32_t>(rng() % g.node_count());
        // Moves the start by an offset in [−window, window] on each axis, for example 0..300 minus
        // 150. Candidates that land off the grid are dropped and redrawn, so starts near the
        // border are picked less often.
        const std::int64_t r = s / side + static_cast<std::int64_t>(rng() % (2 * window + 1)) - window;
        const std::int64_t c = s % side + static_cast<std::int64_t>(rng() % (2 * window + 1)) - window;
        if (r < 0 || c < 0 || r >= side || c >= side) continue;
        auto t = static_cast<std::uint32_t>(r * side + c);
        // Both ends must be routable, otherwise the draw is discarded.
        if (g.is_routable(s) && g.is_routable(t)) pairs.push_back({s, t});
    }
    return pairs;
}

// Rounds the pop percentiles to whole numbers for the tables.
std::string fmt_count(double v) { return fmt::format("{:.0f}", v); }

struct Written {
    // Owns the mapping of the file, which stays usable after the file's name is removed.
    qr::MappedGraph graph;
    double write_s;
    std::uint64_t file_bytes;
};

Written write_and_open(const Options& o, Restrictions r, const char* tag) {
    auto t0 = Clock::now();
    qr::GraphDescription d = make_grid(o, r);
    // The process id and the tag keep file names apart between concurrent runs and between the
    // three graphs of one run.
    auto path = std::filesystem::path(o.dir) / fmt::format("qr_router_bench_{}_{}.graph", ::getpid(), tag);
    auto layout = qr::write_graph_file(path, d);
    if (!layout) {
        std::fprintf(stderr, "writing %s failed: %s\n", path.c_str(), layout.error().message.c_str());
        std::exit(1);
    }
    // The measured time covers building the description as well as writing it.
    double write_s = std::chrono::duration<double>(Clock::now() - t0).count();
    auto g = qr::MappedGraph::open(path);
    // The mapping stays valid without the name, and an interrupted run leaves nothing behind.
    std::filesystem::remove(path);
    if (!g) {
        std::fprintf(stderr, "opening %s failed: %s\n", path.c_str(), g.error().message.c_str());
        std::exit(1);
    }
    return {std::move(*g), write_s, layout->file_size};
}

}  // namespace

// --graph FILE --routes FILE: each route searched `repeat` times in one process (the thread's
// workspace warm after the first), the best time kept; prints pops, the best time and ns per pop.
// With --landmarks FILE each route is also searched with the landmarks, and the costs compared.
int time_routes_on_file(const Options& o) {
    auto g = qr::MappedGraph::open(o.graph);
    if (!g) {
        std::fprintf(stderr, "%s: %s\n", o.graph.c_str(), g.error().message.c_str());
        return 1;
    }
    std::optional<qr::Landmarks> landmarks;
    if (!o.landmarks.empty()) {
        // The landmark file is opened against both the mapped graph and the graph's path.
        auto opened = qr::Landmarks::open(o.landmarks, *g, o.graph);
        if (!opened) {
            std::fprintf(stderr, "%s: %s\n", o.landmarks.c_str(), opened.error().message.c_str());
            return 1;
        }
        landmarks.emplace(std::move(*opened));
    }
    // The profile is built with a default-constructed EvConfig.
    const auto profile = qr::RoutingProfile::by_name_with_config(o.profile, qr::EvConfig{});
    auto routable = [&](std::uint32_t n) { return g->is_routable(n); };
    std::FILE* in = std::fopen(o.routes.c_str(), "r");
    if (in == nullptr) {
        std::fprintf(stderr, "cannot read %s\n", o.routes.c_str());
        return 1;
    }
    struct Timed {
        std::uint64_t pops = 0;
        double best_ms = 1e300;
        double cost = -1.0;
    };
    // Runs repeat searches of one route. best_ms is the minimum over all of them, while pops and
    // cost come from the last search that found a route; if none does, pops stays 0 and cost −1.
    auto run = [&](std::uint32_t s, std::uint32_t t, const qr::Landmarks* lm) {
        Timed r;
        for (std::uint32_t k = 0; k < o.repeat; ++k) {
            const auto t0 = std::chrono::steady_clock::now();
            auto route = qr::find_route_with_landmarks(*g, s, t, profile, 50'000'000, std::nullopt, lm);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (route) {
                r.pops = route->nodes_explored;
                r.cost = route->cost;
            }
            r.best_ms = std::min(r.best_ms, ms);
        }
        return r;
    };
    // The landmark columns appear in the header and separator only when a landmark file was given,
    // matching the cells each row prints below.
    std::printf("| route | pops | best ms | ns per pop |%s\n|---|---|---|---|%s\n",
                landmarks ? " pops with landmarks | best ms with landmarks | same cost |" : "",
                landmarks ? "---|---|---|" : "");
    double slat = 0, slon = 0, elat = 0, elon = 0;
    std::vector<double> ns_per_pop, pop_ratio, time_ratio;
    int differing = 0;
    // k counts input lines, including the ones skipped below, so a route's number is its line in
    // the routes file.
    for (int k = 1; std::fscanf(in, "%lf %lf %lf %lf", &slat, &slon, &elat, &elon) == 4; ++k) {
        auto s = g->find_nearest(slat, slon, 1000.0, routable);
        auto t = g->find_nearest(elat, elon, 1000.0, routable);
        // A route is skipped when a lookup fails or either end has no routable node within 1000 m.
        if (!s || !t || !*s || !*t) continue;
        const Timed plain = run((*s)->node, (*t)->node, nullptr);
        // Nanoseconds per pop from the best time: 2.5 ms over 500,000 pops gives 2.5 × 10^6 /
        // 500,000 = 5 ns. A route with no pops shows 0.
        ns_per_pop.push_back(plain.pops ? plain.best_ms * 1e6 / static_cast<double>(plain.pops) : 0.0);
        std::printf("| %d | %llu | %.2f | %.0f |", k, static_cast<unsigned long long>(plain.pops), plain.best_ms,
                    ns_per_pop.back());
        if (landmarks) {
            const Timed bounded = run((*s)->node, (*t)->node, &*landmarks);
            // Costs are compared exactly, so any difference, however small, counts as a route of
            // another cost.
            const bool same = bounded.cost == plain.cost;
            differing += same ? 0 : 1;
            // Ratio of plain pops to landmark pops: 400,000 against 100,000 is 4x fewer. Routes
            // where the landmark search reports no pops are left out.
            if (bounded.pops) pop_ratio.push_back(static_cast<double>(plain.pops) / static_cast<double>(bounded.pops));
            time_ratio.push_back(plain.best_ms / bounded.best_ms);
            std::printf(" %llu | %.2f | %s |", static_cast<unsigned long long>(bounded.pops), bounded.best_ms,
                        same ? "yes" : "NO");
        }
        std::printf("\n");
    }
    std::fclose(in);
    // Takes the upper middle element for even sizes and returns 0 for an empty list.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::printf("\nmedian ns per pop: %.0f\n", median(ns_per_pop));
    if (landmarks)
        std::printf("with landmarks: median %.1fx fewer pops, %.1fx less time; routes of another cost: %d\n",
                    median(pop_ratio), median(time_ratio), differing);
    // Exit status 3 reports that at least one landmark search gave another cost; otherwise it is
    // 0.
    return differing == 0 ? 0 : 3;
}

int main(int argc, char** argv) {
    Options o;
    // Options come as flag-value pairs, and each iteration consumes two arguments.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--side") o.side = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
        else if (k == "--pairs") o.pairs = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
        else if (k == "--restricted-pairs") o.restricted_pairs = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
        else if (k == "--dir") o.dir = argv[i + 1];
        else if (k == "--seed") o.seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (k == "--write-graph") o.write_graph = argv[i + 1];
        else if (k == "--graph") o.graph = argv[i + 1];
        else if (k == "--routes") o.routes = argv[i + 1];
        else if (k == "--profile") o.profile = argv[i + 1];
        else if (k == "--repeat") o.repeat = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
        else if (k == "--landmarks") o.landmarks = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // Write-only mode writes the plain grid and prints endpoints, without running any benchmark.
    if (!o.write_graph.empty()) {
        auto written = qr::write_graph_file(o.write_graph, make_grid(o, Restrictions::None));
        if (!written) {
            std::fprintf(stderr, "writing %s failed: %s\n", o.write_graph.c_str(), written.error().message.c_str());
            return 1;
        }
        // The written file is opened again so that routable nodes can be drawn from it. It is
        // kept, unlike the benchmark's own files.
        auto g = qr::MappedGraph::open(o.write_graph);
        if (!g) {
            std::fprintf(stderr, "writing %s failed: %s\n", o.write_graph.c_str(), g.error().message.c_str());
            return 1;
        }
        // seed + 1 is also the seed of the first section's pairs. So for the same side, pairs and
        // seed, the printed endpoints are the nodes that section searches.
        for (auto [s, t] : random_pairs(*g, o.pairs, o.seed + 1)) {
            qr::NodeCoord a = g->node_coord(s), b = g->node_coord(t);
            // %.9g prints enough significant digits to reproduce each float coordinate exactly.
            std::printf("%.9g %.9g %.9g %.9g\n", a.lat, a.lon, b.lat, b.lon);
        }
        return 0;
    }
    if (!o.graph.empty()) return time_routes_on_file(o);
    // A default vehicle, used to build every profile below.
    const qr::EvConfig vehicle{};
    // The pop budget passed to every find_route call.
    const std::uint64_t budget = 50'000'000;

    // ---- 1. no restrictions: bidirectional A* against Dijkstra --------------------------------------
    {
        Written w = write_and_open(o, Restrictions::None, "plain");
        const qr::MappedGraph& g = w.graph;
        std::printf("Graph: %u nodes, %u edges, %.1f MB, written in %.1f s\n\n", g.node_count(), g.edge_count(),
                    static_cast<double>(w.file_bytes) / 1048576.0, w.write_s);
        auto pairs = random_pairs(g, o.pairs, o.seed + 1);
        // One distance buffer, shared by all Dijkstra and one-directional A* runs on this graph.
        std::vector<double> dist(g.node_count());
        std::printf("| profile | search | found | median ms | p90 ms | median explored | p90 explored |\n");
        std::printf("|---|---|---|---|---|---|---|\n");
        for (const char* name : {"car-fast", "car-short", "ev-default"}) {
            auto profile = qr::RoutingProfile::by_name_with_config(name, vehicle);
            std::vector<Sample> astar, plain, directed;
            std::size_t mismatched = 0, directed_mismatched = 0;
            // Two samples differ when only one found a route, or when both did and their costs are
            // further apart than 1e-6 relative. At a cost of 5000 the tolerance is 0.005; below a
            // cost of 1 it stays at 1e-6.
            auto differs = [](const Sample& a, const Sample& b) {
                return a.found != b.found || (a.found && std::fabs(a.cost - b.cost) > 1e-6 * std::max(1.0, b.cost));
            };
            // Each pair is searched three ways in turn, and find_route and the one-directional A*
            // are each checked against the plain Dijkstra of the same pair.
            for (auto [s, t] : pairs) {
                astar.push_back(timed([&] { return from_outcome(qr::find_route(g, s, t, profile, budget)); }));
                plain.push_back(timed([&] {
                    auto r = dijkstra(g, s, t, profile, dist, false);
                    return Sample{0.0, r.pops, r.cost, r.cost < std::numeric_limits<double>::max()};
                }));
                directed.push_back(timed([&] {
                    auto r = dijkstra(g, s, t, profile, dist, true);
                    return Sample{0.0, r.pops, r.cost, r.cost < std::numeric_limits<double>::max()};
                }));
                mismatched += differs(astar.back(), plain.back());
                directed_mismatched += differs(directed.back(), plain.back());
            }
            // Rows print in this order for each profile; the pointers avoid copying the sample
            // vectors.
            for (auto [label, samples] : {std::pair{"find_route (bidirectional A*)", &astar},
                                          std::pair{"one-directional A* (same heuristic)", &directed},
                                          std::pair{"plain Dijkstra", &plain}}) {
                Summary sm = summarise(*samples);
                std::printf("| %s | %s | %zu/%zu | %.1f | %.1f | %s | %s |\n", name, label, sm.found, samples->size(),
                            sm.median_ms, sm.p90_ms, fmt_count(sm.median_explored).c_str(),
                            fmt_count(sm.p90_explored).c_str());
            }
            // An extra row carries the mismatch counts, padded with empty cells to the table's
            // seven columns.
            std::printf("| %s | routes costing other than Dijkstra: find_route %zu, one-directional A* %zu | | | | | |\n",
                        name, mismatched, directed_mismatched);
            // Flushes after each profile, so the table appears while the next profile is still
            // running.
            std::fflush(stdout);
        }
    }

    // ---- 2. restricted searches ------------------------------------------------------------------------
    std::printf("\n| graph | profile | found | median ms | p90 ms | median explored | p90 explored |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    // Both restricted graphs are built from the same grid as the first section and differ only in
    // how the restrictions are stored.
    for (auto [r, tag] : {std::pair{Restrictions::Pairs, "pairs"}, std::pair{Restrictions::Triples, "triples"}}) {
        Written w = write_and_open(o, r, tag);
        const qr::MappedGraph& g = w.graph;
        // Local pairs use window 150 and their own seed, seed + 2, and are drawn anew on each
        // graph.
        auto pairs = local_pairs(g, o.side, o.restricted_pairs, 150, o.seed + 2);
        // Only the two car profiles are searched on the restricted graphs.
        for (const char* name : {"car-fast", "car-short"}) {
            auto profile = qr::RoutingProfile::by_name_with_config(name, vehicle);
            std::vector<Sample> samples;
            for (auto [s, t] : pairs)
                samples.push_back(timed([&] { return from_outcome(qr::find_route(g, s, t, profile, budget)); }));
            Summary sm = summarise(samples);
            // The row label carries the number of restrictions the opened graph holds, as read
            // back from the file.
            std::printf("| %s (%zu) | %s | %zu/%zu | %.1f | %.1f | %s | %s |\n", tag,
                        r == Restrictions::Pairs ? g.restriction_pairs().size() : g.osm_triples().size(), name,
                        sm.found, samples.size(), sm.median_ms, sm.p90_ms, fmt_count(sm.median_explored).c_str(),
                        fmt_count(sm.p90_explored).c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
