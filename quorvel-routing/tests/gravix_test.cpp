// The in-memory graph: storage contract, the great-circle kilometres, and a randomized check of
// the search against a plain Bellman-Ford over (node, previous node) states.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "quorvel_routing/gravix.hpp"
#include "quorvel_routing/spatial.hpp"

namespace gx = quorvel_routing::gravix;

namespace {

// Cost that reference_cost reports when no allowed walk reaches the target.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Edges store the target as an index into g.nodes, so each is turned back into the node's
// identifier for comparison.
std::vector<std::pair<std::int64_t, float>> targets(const gx::Graph& g, std::int64_t id) {
    std::vector<std::pair<std::int64_t, float>> out;
    for (const gx::Edge& e : gx::out_edges(g, id)) out.emplace_back(g.nodes[e.to].id, e.cost);
    return out;
}

// Identifiers may be negative, and 0 is refused. Re-adding 7 overwrites its OSM id and coordinates
// in place, so the node count stays at 2.
TEST(GravixGraph, NodesAreStoredReplacedAndZeroIsRefused) {
    gx::Graph g;
    EXPECT_TRUE(gx::add_node(g, 7, 70, 1.5f, 2.5f));
    EXPECT_TRUE(gx::add_node(g, -3, -3, 3.0f, 4.0f));
    EXPECT_FALSE(gx::add_node(g, 0, 1, 0.0f, 0.0f));
    EXPECT_TRUE(gx::add_node(g, 7, 71, 5.0f, 6.0f));
    ASSERT_EQ(g.nodes.size(), 2u);
    const gx::Node* n = gx::find_node(g, 7);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->osm_id, 71);
    EXPECT_EQ(n->lat, 5.0f);
    EXPECT_EQ(n->lon, 6.0f);
    EXPECT_EQ(gx::find_node(g, 0), nullptr);
    EXPECT_EQ(gx::find_node(g, 8), nullptr);
}

// A second edge for the same ordered pair replaces the cost (3.0 wins over 5.0). Costs that are
// NaN, infinite or negative are refused, while 0 is accepted. An unknown node has no out-edges
// rather than causing an error.
TEST(GravixGraph, EdgesAreReplacedAndNeedBothNodesAndAUsableCost) {
    gx::Graph g;
    ASSERT_TRUE(gx::add_node(g, 1, 1, 0.0f, 0.0f));
    ASSERT_TRUE(gx::add_node(g, 2, 2, 0.0f, 0.001f));
    EXPECT_TRUE(gx::add_edge(g, 1, 2, 5.0f));
    EXPECT_TRUE(gx::add_edge(g, 1, 2, 3.0f));
    EXPECT_FALSE(gx::add_edge(g, 1, 9, 1.0f));
    EXPECT_FALSE(gx::add_edge(g, 9, 1, 1.0f));
    EXPECT_FALSE(gx::add_edge(g, 2, 1, std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE(gx::add_edge(g, 2, 1, std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(gx::add_edge(g, 2, 1, -1.0f));
    EXPECT_TRUE(gx::add_edge(g, 2, 1, 0.0f));
    EXPECT_EQ(targets(g, 1), (std::vector<std::pair<std::int64_t, float>>{{2, 3.0f}}));
    EXPECT_EQ(targets(g, 2), (std::vector<std::pair<std::int64_t, float>>{{1, 0.0f}}));
    EXPECT_TRUE(gx::out_edges(g, 9).empty());
}

TEST(GravixGraph, GreatCircleKilometresOnTheRoutersSphere) {
    // One degree of longitude on the equator: 12 742.0176 x asin(sin(0.5 degrees)) km.
    const double one_degree = 12742.0176 * std::asin(std::sin(0.5 * 0.017453292519943295));
    // Exact equality means the router must compute this value in double and round it to float only
    // at the end.
    EXPECT_EQ(gx::great_circle_km(0.0f, 0.0f, 0.0f, 1.0f), static_cast<float>(one_degree));
    EXPECT_EQ(gx::great_circle_km(42.5f, 1.5f, 42.5f, 1.5f), 0.0f);
    // The same formula as haversine_m on a sphere 17.6 m wider.
    const double scaled = quorvel_routing::haversine_m(42.5, 1.5, 42.599998474121094, 1.600000023841858) / 1000.0 *
                          (12742.0176 / 12742.0);
    EXPECT_NEAR(gx::great_circle_km(42.5f, 1.5f, 42.6f, 1.6f), scaled, 1e-5);
    // On the equator, 180 degrees of longitude puts the asin argument at 1, and the result must
    // still be finite.
    EXPECT_TRUE(std::isfinite(gx::great_circle_km(0.0f, 0.0f, 0.0f, 180.0f)));
}

// ---- routes ---------------------------------------------------------------------------------------

gx::Graph line_graph(int n) {
    // Nodes 1 to n lie along a parallel, 0.001 degrees apart, joined both ways at cost 1.
    gx::Graph g;
    for (int i = 1; i <= n; ++i) gx::add_node(g, i, i, 42.5f, 1.5f + 0.001f * static_cast<float>(i));
    for (int i = 1; i < n; ++i) {
        gx::add_edge(g, i, i + 1, 1.0f);
        gx::add_edge(g, i + 1, i, 1.0f);
    }
    return g;
}

TEST(GravixRoute, TrivialCases) {
    gx::Graph g = line_graph(3);
    // Equal ends give a one-node route even with a step limit of 0. An unknown start or end gives
    // an empty route rather than an error.
    EXPECT_EQ(gx::route_without_turnaround(g, 2, 2, 0), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(gx::route_without_turnaround(g, 1, 3, 100), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(gx::route_without_turnaround(g, 3, 1, 100), (std::vector<std::int64_t>{3, 2, 1}));
    EXPECT_EQ(gx::route_without_turnaround(g, 1, 99, 100), std::vector<std::int64_t>{});
    EXPECT_EQ(gx::route_without_turnaround(g, 99, 1, 100), std::vector<std::int64_t>{});
}

TEST(GravixRoute, ANodeWithNaNCoordinatesIsStillRouted) {
    gx::Graph g = line_graph(4);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Re-adding node 2 replaces only its coordinates with NaN, and its edges stay. The route must
    // still pass through it and may end at it.
    gx::add_node(g, 2, 2, nan, nan);
    EXPECT_EQ(gx::route_without_turnaround(g, 1, 4, 100), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(gx::route_without_turnaround(g, 4, 2, 100), (std::vector<std::int64_t>{4, 3, 2}));
}

TEST(GravixRoute, TheStepLimitCountsExpandedStates) {
    // 50 nodes in a line: 49 expansions reach the last one.
    gx::Graph g = line_graph(50);
    EXPECT_EQ(gx::route_without_turnaround(g, 1, 50, 49)->size(), 50u);
    auto limited = gx::route_without_turnaround(g, 1, 50, 48);
    // Running out of steps is an error, unlike an unreachable target, which gives an empty route.
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(gx::debug_text(limited.error()), "StepLimitExceeded");
}

TEST(GravixRoute, ASpurIsLeftTheWayItWasEntered) {
    // 1 -> 2 -> 3 -> 4 with a dead-end spur 2 <-> 5: starting on the spur the first step goes back
    // to 2, which is allowed as there is no previous node yet.
    gx::Graph g;
    for (int i = 1; i <= 5; ++i) gx::add_node(g, i, i, 42.5f, 1.5f + 0.001f * static_cast<float>(i));
    gx::add_edge(g, 1, 2, 1.0f);
    gx::add_edge(g, 2, 5, 1.0f);
    gx::add_edge(g, 5, 2, 1.0f);
    gx::add_edge(g, 2, 3, 1.0f);
    gx::add_edge(g, 3, 4, 1.0f);
    EXPECT_EQ(gx::route_without_turnaround(g, 1, 4, 100), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(gx::route_without_turnaround(g, 5, 4, 100), (std::vector<std::int64_t>{5, 2, 3, 4}));
    // No edge leaves node 4, so the route is empty.
    EXPECT_EQ(gx::route_without_turnaround(g, 4, 1, 100), std::vector<std::int64_t>{});
}

// ---- randomized check against a reference ---------------------------------------------------------

using EdgeMap = std::map<std::pair<std::int64_t, std::int64_t>, float>;

// The least cost from `from` to `to` over walks that never go u -> v -> u, by Bellman-Ford over
// (node, previous node) states; previous 0 is the start (identifiers are never 0).
double reference_cost(const EdgeMap& edges, std::int64_t from, std::int64_t to) {
    if (from == to) return 0.0;
    // The state is (node, previous node). The start has previous 0, which no edge can lead to.
    std::map<std::pair<std::int64_t, std::int64_t>, double> best{{{from, 0}, 0.0}};
    for (bool changed = true; changed;) {
        changed = false;
        // It iterates over a copy so that states added or lowered during a pass do not change what
        // that pass walks. The loop stops once a full pass changes nothing.
        for (const auto& [state, cost] : std::map(best)) {
            for (const auto& [pair, c] : edges) {
                // An edge must leave the state's node and must not go back to the previous node,
                // which is the u -> v -> u rule.
                if (pair.first != state.first || pair.second == state.second) continue;
                auto next = std::pair{pair.second, pair.first};
                double candidate = cost + c;
                auto it = best.find(next);
                if (it == best.end() || candidate < it->second) {
                    best[next] = candidate;
                    changed = true;
                }
            }
        }
    }
    // The answer is the least cost over every state at the target, whatever the previous node, or
    // kInf if none was reached.
    double least = kInf;
    for (const auto& [state, cost] : best)
        if (state.first == to) least = std::min(least, cost);
    return least;
}

struct RandomCase {
    gx::Graph graph;
    EdgeMap edges;
    std::vector<std::int64_t> ids;
};

// Nodes within about 1 km; every cost is at least the great-circle kilometres between its ends
// (so the estimate never overshoots), some pairs are added twice (the later cost counts).
RandomCase random_case(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    RandomCase c;
    // Up to 2 to 12 nodes are drawn. An identifier drawn twice is skipped at the find_node check,
    // so ids holds each node once.
    const int n = 2 + static_cast<int>(rng() % 11);
    for (int i = 0; i < n; ++i) {
        // Magnitude 1 to 10^12 with a random sign, so 0 never occurs.
        std::int64_t id = (rng() % 2 ? 1 : -1) * static_cast<std::int64_t>(1 + rng() % 1'000'000'000'000);
        float lat = static_cast<float>(42.5 + 0.01 * unit(rng));
        float lon = static_cast<float>(1.5 + 0.01 * unit(rng));
        if (gx::find_node(c.graph, id)) continue;
        gx::add_node(c.graph, id, id, lat, lon);
        c.ids.push_back(id);
    }
    // The edge count is 0 to 3 times the node count, so some cases have no edges at all.
    const int m = static_cast<int>(rng() % static_cast<std::uint64_t>(3 * c.ids.size() + 1));
    for (int k = 0; k < m; ++k) {
        std::int64_t a = c.ids[rng() % c.ids.size()];
        std::int64_t b = c.ids[rng() % c.ids.size()];
        const gx::Node* na = gx::find_node(c.graph, a);
        const gx::Node* nb = gx::find_node(c.graph, b);
        float base = gx::great_circle_km(na->lat, na->lon, nb->lat, nb->lon);
        // Cost is the great-circle distance times 1 to 4, plus a random extra in three cases of
        // four, so it is never below the distance. When a == b the distance is 0.
        float cost = static_cast<float>(base * (1.0 + 3.0 * unit(rng)) + (rng() % 4 == 0 ? 0.0 : unit(rng)));
        gx::add_edge(c.graph, a, b, cost);
        // The map is overwritten like add_edge, so a repeated pair keeps its later cost in both.
        c.edges[{a, b}] = cost;
        // About one edge in three also gets its reverse at the same cost.
        if (rng() % 3 == 0 && a != b) {  // mostly two-way roads, as on a real network
            gx::add_edge(c.graph, b, a, cost);
            c.edges[{b, a}] = cost;
        }
    }
    return c;
}

TEST(GravixRoute, MatchesTheReferenceOnRandomGraphs) {
    // A fixed seed gives 400 rounds of 6 queries each, all reproducible.
    std::mt19937_64 rng(20250119);
    int routes_found = 0, empty_routes = 0;
    for (int round = 0; round < 400; ++round) {
        RandomCase c = random_case(rng);
        for (int pair = 0; pair < 6; ++pair) {
            std::int64_t from = c.ids[rng() % c.ids.size()];
            std::int64_t to = c.ids[rng() % c.ids.size()];
            SCOPED_TRACE(testing::Message() << "round " << round << ", " << from << " -> " << to);
            const double expected = reference_cost(c.edges, from, to);
            // The step limit is far above what these small graphs need, so every query must
            // succeed.
            auto route = gx::route_without_turnaround(c.graph, from, to, 1'000'000);
            ASSERT_TRUE(route.has_value());
            if (expected == kInf) {
                EXPECT_TRUE(route->empty());
                ++empty_routes;
                continue;
            }
            ASSERT_FALSE(route->empty());
            ++routes_found;
            EXPECT_EQ(route->front(), from);
            EXPECT_EQ(route->back(), to);
            double cost = 0.0;
            // Each hop must be an existing edge, and no node may repeat the one two places
            // earlier. That also catches two self-loops in a row.
            for (std::size_t i = 1; i < route->size(); ++i) {
                auto edge = c.edges.find({(*route)[i - 1], (*route)[i]});
                ASSERT_NE(edge, c.edges.end()) << "no edge at position " << i;
                if (i >= 2) {
                    EXPECT_NE((*route)[i], (*route)[i - 2]) << "turn-around at position " << i;
                }
                cost += edge->second;
            }
            // The relative tolerance allows for summing the float costs in a different order than
            // the reference.
            EXPECT_NEAR(cost, expected, 1e-9 * std::max(1.0, expected));
        }
    }
    // The generator must exercise both outcomes.
    EXPECT_GT(routes_found, 500);
    EXPECT_GT(empty_routes, 200);
}

}  // namespace
