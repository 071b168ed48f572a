// Random small graph files for the route search's property tests.

#include "random_graph.hpp"

#include <cmath>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "graph_fixtures.hpp"
#include "quorvel_routing/spatial.hpp"

namespace quorvel_routing::testing {

// Writes the description to a temporary graph file, opens it and throws std::runtime_error
// carrying the open error's message on failure. The description is moved into the result only
// after a successful open, and the layout is the one the writer reported.
Written write_and_open(GraphDescription desc) {
    Written w;
    auto file = write_temp_graph(desc);
    auto graph = MappedGraph::open(file.path());
    if (!graph) throw std::runtime_error("open: " + graph.error().message);
    w.desc = std::move(desc);
    w.layout = file.layout();
    w.graph.emplace(std::move(*graph));
    return w;
}

// Versions fall in 2..7 for the bidirectional form and 3..7 for the others, since pick(k) yields
// 0..k-1.
GraphDescription random_graph(std::mt19937_64& rng, SearchForm form, const RandomGraphOptions& options) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto chance = [&](double p) { return unit(rng) < p; };
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };

    GraphDescription d;
    d.version = form == SearchForm::Bidirectional ? 2 + pick(6) : 3 + pick(5);
    d.cell_size_deg = 0.005f;
    // With the default options, n ranges over 6..35.
    const std::uint32_t n = options.min_nodes + pick(options.extra_nodes);
    for (std::uint32_t i = 0; i < n; ++i) {
        // Nodes lie between 50.0 and 50.018 degrees latitude and 8.0 and 8.028 longitude. Their
        // ids, 5000, 5007, 5014, …, are distinct and positive.
        d.nodes.push_back({static_cast<float>(50.0 + 0.018 * unit(rng)), static_cast<float>(8.0 + 0.028 * unit(rng)),
                           static_cast<std::int64_t>(5000 + 7 * i), 0, 0});
    }
    std::set<std::pair<std::uint32_t, std::uint32_t>> used;
    // wanted is n..3n-1. Edge creation below stops once the list holds wanted + n edges or every
    // ordered pair is used.
    const std::uint32_t wanted = n + pick(2 * n);
    const std::uint8_t limits[] = {0, 0, 0, 20, 30, 50, 80, 100, 130};
    const std::uint8_t countries[] = {0, 0, 3, 5};  // none, CH, DE
    auto add = [&](std::uint32_t u, std::uint32_t v, const GraphWriterEdge* like) {
        // Self-loops and repeated directed pairs are dropped silently, so callers compare edge
        // counts to learn whether an edge was added. Parallel twins are pushed directly and bypass
        // this set.
        if (u == v || !used.insert({u, v}).second) return;
        GraphWriterEdge e = like ? *like : GraphWriterEdge{};
        e.from = u;
        e.to = v;
        const auto& a = d.nodes[u];
        const auto& b = d.nodes[v];
        double dist = haversine_m(a.lat, a.lon, b.lat, b.lon);
        // The factor of 1.05 to 1.65, plus one metre, keeps each length above the straight
        // distance. For example, 100 m with a factor of 1.1238 gives 113.38, which rounds up to
        // 113.4; rounding up never drops below that bound.
        const double length = dist * (1.05 + 0.6 * unit(rng)) + 1.0;
        e.length_m = static_cast<float>(options.round_lengths ? std::ceil(length * 10.0) / 10.0 : length);
        if (!like) {
            e.road_class = static_cast<std::uint8_t>(pick(16));  // 14, 15: no class
            e.maxspeed_kmh = limits[pick(std::size(limits))];
            e.access_class = chance(0.7) ? 0 : static_cast<std::uint8_t>(1 + pick(7));
            e.toll = chance(0.25);
            e.country = countries[pick(std::size(countries))];
            if (chance(0.5)) {
                e.has_elevation = true;
                e.elevation_from_m = static_cast<float>(std::round(unit(rng) * 4000.0) / 10.0);
                e.elevation_to_m = static_cast<float>(std::round(unit(rng) * 4000.0) / 10.0);
            }
        } else {
            // A reverse edge keeps the template's attributes but runs the other way, so its start
            // and end elevations swap.
            std::swap(e.elevation_from_m, e.elevation_to_m);
        }
        d.edges.push_back(e);
        if (options.parallel_chance > 0.0 && chance(options.parallel_chance)) {
            GraphWriterEdge twin = e;
            twin.road_class = static_cast<std::uint8_t>(pick(16));
            // A twin is between one and two times the original length, so the original is never
            // the longer of the pair.
            twin.length_m = static_cast<float>(e.length_m * (1.0 + unit(rng)));
            d.edges.push_back(twin);
        }
    };
    // A spanning chain keeps most nodes connected; the rest are random, often two-way.
    for (std::uint32_t i = 1; i < n; ++i) {
        add(pick(i), i, nullptr);
        // back() is the edge just pushed, or its parallel twin when one was added. That edge's
        // reverse is added with the same attributes.
        if (chance(0.6) && !d.edges.empty()) add(d.edges.back().to, d.edges.back().from, &d.edges.back());
    }
    while (d.edges.size() < wanted + n) {
        std::uint32_t u = pick(n), v = pick(n);
        std::size_t before = d.edges.size();
        add(u, v, nullptr);
        // A reverse is tried only if the forward edge was really added. It copies the last pushed
        // edge, which may be its twin.
        if (d.edges.size() > before && chance(0.5)) {
            GraphWriterEdge copy = d.edges.back();
            add(v, u, &copy);
        }
        // With n nodes there are n*(n-1) ordered pairs. For n = 6 that is 30, and once all are
        // used no call to add can succeed, so the loop must stop.
        if (used.size() >= static_cast<std::size_t>(n) * (n - 1)) break;
    }

    if (form == SearchForm::PairRestricted) {
        // Pairs of consecutive edges (u -> v, v -> w), some triples as well.
        for (std::uint32_t k = 0; k < 2 + pick(2 * n); ++k) {
            std::uint32_t a = pick(static_cast<std::uint32_t>(d.edges.size()));
            std::vector<std::uint32_t> next;
            for (std::uint32_t b = 0; b < d.edges.size(); ++b)
                if (d.edges[b].from == d.edges[a].to) next.push_back(b);
            // Pair restrictions are stored as edge indices: edge a followed by a random edge
            // leaving a's target.
            if (!next.empty()) d.restriction_pairs.push_back({a, next[pick(static_cast<std::uint32_t>(next.size()))]});
        }
    }
    if (form != SearchForm::Bidirectional) {
        // Both restricted forms also receive node-id triples. The triple-restricted form makes at
        // least one attempt; the pair-restricted form may make none.
        const std::uint32_t triples = form == SearchForm::TripleRestricted ? 1 + pick(2 * n) : pick(n / 2 + 1);
        for (std::uint32_t k = 0; k < triples; ++k) {
            std::uint32_t a = pick(static_cast<std::uint32_t>(d.edges.size()));
            std::vector<std::uint32_t> next;
            for (std::uint32_t b = 0; b < d.edges.size(); ++b)
                if (d.edges[b].from == d.edges[a].to) next.push_back(b);
            if (next.empty()) continue;
            const auto& e1 = d.edges[a];
            const auto& e2 = d.edges[next[pick(static_cast<std::uint32_t>(next.size()))]];
            d.osm_triples.push_back({d.nodes[e1.from].osm_id, d.nodes[e1.to].osm_id, d.nodes[e2.to].osm_id});
        }
        // Node ids are positive, so this triple matches no node. It only guarantees that the
        // triple list is not empty.
        if (form == SearchForm::TripleRestricted && d.osm_triples.empty()) d.osm_triples.push_back({-1, -2, -3});
    }
    return d;
}

}  // namespace quorvel_routing::testing
