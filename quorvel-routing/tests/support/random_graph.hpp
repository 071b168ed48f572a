#pragma once
// Random small graph files for the route search's property tests: nodes in a box of about
// 2 x 2 km, edges with random road classes, speed limits, access classes, tolls, countries and
// elevations, and the restrictions that select one search form.

#include <cstdint>
#include <optional>
#include <random>

#include "quorvel_routing/graph.hpp"
#include "quorvel_routing/graph_writer.hpp"
#include "quorvel_routing/router.hpp"

namespace quorvel_routing::testing {

struct RandomGraphOptions {
    std::uint32_t min_nodes = 6;
    std::uint32_t extra_nodes = 30;  // up to this many more, at random
    // Lengths rounded up to 0.1 m (equal costs are then common) or left at full precision.
    bool round_lengths = true;
    // Chance that an edge gets a parallel twin with other attributes (same source and target).
    double parallel_chance = 0.0;
};

// The description written, where the writer put it, and the open graph.
struct Written {
    GraphDescription desc;
    GraphFileLayout layout;
    std::optional<MappedGraph> graph;
};

[[nodiscard]] Written write_and_open(GraphDescription desc);

// Lengths are at least 5 % above the great-circle distance of the stored coordinates (plus a
// metre), so the car heuristics stay consistent.
[[nodiscard]] GraphDescription random_graph(std::mt19937_64& rng, SearchForm form,
                                            const RandomGraphOptions& options = {});

}  // namespace quorvel_routing::testing
