// Randomized cross-check of the route search against a plain Dijkstra over the same state space
// (node; node with incoming edge; previous node and node), on random small graphs written by our
// writer, with access classes, tolls, speed limits, elevations and turn restrictions.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "graph_fixtures.hpp"
#include "random_graph.hpp"
#include "quorvel_routing/graph_writer.hpp"
#include "quorvel_routing/router.hpp"
#include "quorvel_routing/spatial.hpp"

namespace qr = quorvel_routing;
using qr::SearchForm;
using qr::testing::random_graph;
using qr::testing::write_and_open;
using qr::testing::Written;

namespace {

// One decoded out-edge as the reference sees it.
struct RefEdge {
    // Index of the edge in the mapped graph: the key of pairs_ and source_of_edge_, and the
    // pair-form state.
    std::uint32_t index;
    std::uint32_t target;
    qr::EdgeView view;
};

// ---- the reference -------------------------------------------------------------------------------

class Reference {
public:
    // Decodes every node's out-edges once into out_ and records each edge's source node.
    // Restriction pairs name edges by their input index, so layout.file_edge_index maps them to
    // the graph's own edge indices before they are stored. Triples are kept as OSM ids.
    Reference(const Written& w, const qr::RoutingProfile& profile) : g_(*w.graph), profile_(profile) {
        const std::uint32_t n = g_.node_count();
        out_.resize(n);
        for (std::uint32_t u = 0; u < n; ++u) {
            const qr::EdgeRange range = *g_.out_edges(u);
            for (std::uint32_t e : range) {
                auto view = *g_.edge(e);
                out_[u].push_back({e, view.target, view});
                source_of_edge_[e] = u;
            }
        }
        for (const auto& p : w.desc.restriction_pairs)
            pairs_.insert({w.layout.file_edge_index[p.from_edge], w.layout.file_edge_index[p.to_edge]});
        for (const auto& t : w.desc.osm_triples) triples_.insert({t.from, t.via, t.to});
    }

    // Admitted cost (edge cost plus access penalty) of a move, or none.
    std::optional<std::pair<float, double>> admitted(std::uint32_t u, const RefEdge& e) const {
        // Edge cost and access penalty are kept apart. For classes 1 to 3 away from both ends the
        // penalty is nine times the cost, so the move costs ten times in all: a 120 m class-2 edge
        // costs 120 plus 1080, that is 1200. The negated comparison also rejects a NaN cost.
        float c = profile_.compute_cost_inline(e.view);
        if (!(c < qr::kImpassableCost)) return std::nullopt;
        // A move counts as a terminus when either of its nodes lies in the start or the end
        // island. The islands must be set by cheapest before this is called.
        bool terminus = start_island_.count(u) || start_island_.count(e.target) || end_island_.count(u) ||
                        end_island_.count(e.target);
        switch (e.view.access_class) {
            case 0: return std::pair{c, 0.0};
            case 1: case 2: case 3: return std::pair{c, terminus ? 0.0 : 9.0 * c};
            // Class 4 is usable only as a terminus. Class 5 and above are never usable.
            case 4: if (terminus) return std::pair{c, 0.0}; return std::nullopt;
            default: return std::nullopt;
        }
    }

    // Depth-first flood from n over edges of classes 1 to 4. The result always contains n itself,
    // even when n has no such edges.
    std::set<std::uint32_t> island(std::uint32_t n) const {
        std::set<std::uint32_t> seen{n};
        std::vector<std::uint32_t> todo{n};
        while (!todo.empty()) {
            std::uint32_t u = todo.back();
            todo.pop_back();
            for (const auto& e : out_[u])
                if (e.view.access_class >= 1 && e.view.access_class <= 4 && seen.insert(e.target).second)
                    todo.push_back(e.target);
        }
        return seen;
    }

    // p is the incoming edge. The bearing runs from its source to u and then from u to v, taken
    // from the stored coordinates. The out-degree of u is passed along as the junction degree.
    double turn(std::uint32_t p, std::uint32_t u, std::uint32_t v) const {
        auto a = g_.node_coord(source_of_edge_.at(p)), b = g_.node_coord(u), c = g_.node_coord(v);
        return qr::turn_penalty(qr::initial_bearing_deg(a.lat, a.lon, b.lat, b.lon),
                                qr::initial_bearing_deg(b.lat, b.lon, c.lat, c.lon),
                                static_cast<std::uint32_t>(out_[u].size()));
    }

    bool triple(std::int64_t a, std::int64_t b, std::int64_t c) const { return triples_.count({a, b, c}) > 0; }

    // The cheapest cost from start to end in the state space of `form`.
    std::optional<double> cheapest(SearchForm form, std::uint32_t start, std::uint32_t end,
                                   std::optional<std::int64_t> approach) {
        // The islands depend on the query, so they are rebuilt on every call, before any move is
        // admitted.
        start_island_ = island(start);
        end_island_ = island(end);
        using State = std::pair<std::int64_t, std::uint32_t>;  // (edge, node) or (prev osm, node)
        std::map<State, double> best;
        using Item = std::pair<double, State>;
        std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
        State s0{-1, start};
        // Seeds the start state with an edge from a node carrying the approach id into start. If
        // several match, the last one wins; if none does, the state stays -1.
        if (form == SearchForm::PairRestricted && approach) {
            for (std::uint32_t x = 0; x < g_.node_count(); ++x)
                if (g_.node_osm_id(x) == *approach)
                    for (const auto& e : out_[x])
                        if (e.target == start) s0.first = e.index;
        }
        // Without an approach, the smallest int64 stands for "no previous node" in the triple
        // lookup.
        if (form == SearchForm::TripleRestricted) s0.first = approach.value_or(std::numeric_limits<std::int64_t>::min());
        best[s0] = 0.0;
        queue.push({0.0, s0});
        while (!queue.empty()) {
            auto [cost, state] = queue.top();
            queue.pop();
            // Lazy deletion: an entry whose cost is above the best known for its state is stale.
            // The state is always in best, because it was stored before it was pushed.
            if (cost > best[state]) continue;
            const std::uint32_t u = state.second;
            // Costs are non-negative, so the first time end is popped, in any state, its cost is
            // the least.
            if (u == end) return cost;
            const std::int64_t u_osm = g_.node_osm_id(u);
            for (const auto& e : out_[u]) {
                auto adm = admitted(u, e);
                if (!adm) continue;
                const std::int64_t v_osm = g_.node_osm_id(e.target);
                double next = 0.0;
                State ns{0, e.target};
                if (form == SearchForm::PairRestricted) {
                    const std::int64_t p = state.first;
                    // With an approach whose node has no edge into start, p stays negative, yet
                    // triples still bind the first move through the approach's OSM id.
                    if (p < 0 && approach && u == start && !triples_.empty() && triple(*approach, u_osm, v_osm))
                        continue;
                    double t = 0.0;
                    if (p >= 0) {
                        auto pe = static_cast<std::uint32_t>(p);
                        // The pair rule is checked on edge indices, then the triple rule on the
                        // previous edge's source. A turn penalty exists only when there is a
                        // previous edge.
                        if (pairs_.count({pe, e.index})) continue;
                        if (triple(g_.node_osm_id(source_of_edge_.at(pe)), u_osm, v_osm)) continue;
                        t = turn(pe, u, e.target);
                    }
                    // Example: a residential 120 m edge under car-short, class 0, straight on,
                    // gives next = cost + 120 + 0 + 0.
                    next = cost + static_cast<double>(adm->first) + adm->second + t;
                    ns.first = e.index;
                } else if (form == SearchForm::TripleRestricted) {
                    if (triple(state.first, u_osm, v_osm)) continue;
                    next = cost + static_cast<double>(adm->first) + adm->second;
                    // The triple form remembers where the move came from, so the next move is
                    // checked as (u, v, w).
                    ns.first = u_osm;
                } else {
                    next = cost + static_cast<double>(adm->first) + adm->second;
                    // The unrestricted form keeps one state per node.
                    ns.first = -1;
                }
                auto it = best.find(ns);
                if (it == best.end() || next < it->second) {
                    best[ns] = next;
                    queue.push({next, ns});
                }
            }
        }
        // The queue emptied without reaching end.
        return std::nullopt;
    }

    // Re-costs a returned node path move by move (the graphs have no parallel edges) and checks
    // that every move is allowed. Returns the summed cost, or none for a forbidden move.
    std::optional<double> path_cost(SearchForm form, const std::vector<std::uint32_t>& path,
                                    std::optional<std::int64_t> approach) const {
        // Mirrors cheapest move by move, with the same initial states and the same rule order. The
        // same order of additions lets the sum match a Dijkstra cost exactly.
        double sum = 0.0;
        std::int64_t p = -1;
        std::int64_t prev_osm = std::numeric_limits<std::int64_t>::min();
        if (form == SearchForm::PairRestricted && approach) {
            for (std::uint32_t x = 0; x < g_.node_count(); ++x)
                if (g_.node_osm_id(x) == *approach)
                    for (const auto& e : out_[x])
                        if (e.target == path.front()) p = e.index;
        }
        // Set for any form, but read only in the triple form.
        if (approach) prev_osm = *approach;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            const std::uint32_t u = path[i], v = path[i + 1];
            const RefEdge* edge = nullptr;
            for (const auto& e : out_[u])
                if (e.target == v) edge = &e;
            // Consecutive nodes with no edge between them make the path invalid.
            if (!edge) return std::nullopt;
            auto adm = admitted(u, *edge);
            if (!adm) return std::nullopt;
            const std::int64_t u_osm = g_.node_osm_id(u), v_osm = g_.node_osm_id(v);
            double t = 0.0;
            if (form == SearchForm::PairRestricted) {
                if (p >= 0) {
                    auto pe = static_cast<std::uint32_t>(p);
                    if (pairs_.count({pe, edge->index})) return std::nullopt;
                    if (triple(g_.node_osm_id(source_of_edge_.at(pe)), u_osm, v_osm)) return std::nullopt;
                    t = turn(pe, u, v);
                } else if (approach && i == 0 && !triples_.empty() && triple(*approach, u_osm, v_osm)) {
                    return std::nullopt;
                }
                p = edge->index;
            } else if (form == SearchForm::TripleRestricted) {
                if (triple(prev_osm, u_osm, v_osm)) return std::nullopt;
                prev_osm = u_osm;
            }
            // The terms are added in the same order as in cheapest's next.
            sum = sum + static_cast<double>(adm->first) + adm->second + t;
        }
        return sum;
    }

private:
    // Both are references: a Reference must not outlive the Written graph or the profile it was
    // built from.
    const qr::MappedGraph& g_;
    const qr::RoutingProfile& profile_;
    std::vector<std::vector<RefEdge>> out_;
    // Filled for every edge in the constructor. at() throws for an edge index that is not in it.
    std::map<std::uint32_t, std::uint32_t> source_of_edge_;
    std::set<std::pair<std::uint32_t, std::uint32_t>> pairs_;
    std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> triples_;
    // Set by cheapest and read by admitted, so path_cost judges termini with the islands of the
    // last cheapest call.
    std::set<std::uint32_t> start_island_, end_island_;
};

// "?" covers values outside the three enumerators.
const char* form_name(SearchForm f) {
    switch (f) {
        case SearchForm::Bidirectional: return "bidirectional";
        case SearchForm::PairRestricted: return "pairs";
        case SearchForm::TripleRestricted: return "triples";
    }
    return "?";
}

struct Tally {
    std::uint64_t routes = 0;
    std::uint64_t no_route = 0;
    std::uint64_t differing = 0;
    // The largest route-to-reference cost ratio seen among differing EV routes. It starts at 1.0,
    // so it stays 1.0 when none differ.
    double worst_ratio = 1.0;
};

}  // namespace

// For each form, 70 seeded random graphs with 8 queries each are checked under six profiles. Every
// router result is compared with the reference: the same reachability, a path between the right
// ends, a path whose re-summed cost equals the reported cost, and exact optimality for cars.
TEST(RouterCrossCheck, RandomGraphsAgainstReferenceDijkstra) {
    const qr::EvConfig vehicle{};
    std::vector<qr::RoutingProfile> profiles;
    for (const char* name : {"car-fast", "car-short", "ev-default", "ev-efficient"})
        profiles.push_back(qr::RoutingProfile::by_name_with_config(name, vehicle));
    // Two variants add toll-country overrides on top of the named profiles.
    profiles.push_back(
        qr::RoutingProfile::by_name_with_config("car-fast", vehicle).with_toll_overrides(
            std::vector<std::string>{"ch"}, std::vector<std::string>{"de"}, false));
    profiles.push_back(
        qr::RoutingProfile::by_name_with_config("ev-default", vehicle).with_toll_overrides(
            std::vector<std::string>{"ch", "de"}, std::nullopt, false));

    // The key is (form, whether the profile has an EV configuration).
    std::map<std::pair<SearchForm, bool>, Tally> tallies;  // (form, ev)
    const int graphs_per_form = 70;
    for (SearchForm form : {SearchForm::Bidirectional, SearchForm::PairRestricted, SearchForm::TripleRestricted}) {
        for (int round = 0; round < graphs_per_form; ++round) {
            // The seed is 1000 times the form's numeric value plus the round, so runs are
            // reproducible; a form of value 2 in round 5 uses seed 2005.
            const std::uint64_t seed = 1000 * static_cast<std::uint64_t>(form) + round;
            SCOPED_TRACE(fmt::format("form {} seed {}", form_name(form), seed));
            std::mt19937_64 rng(seed);
            Written w = write_and_open(random_graph(rng, form));
            const qr::MappedGraph& g = *w.graph;
            // The generator must produce restrictions that make the graph select the intended
            // form.
            ASSERT_EQ(qr::search_form_for(g), form);
            const std::uint32_t n = g.node_count();
            for (int q = 0; q < 8; ++q) {
                // Start and end are drawn independently and may coincide.
                const std::uint32_t start = static_cast<std::uint32_t>(rng() % n);
                const std::uint32_t end = static_cast<std::uint32_t>(rng() % n);
                std::optional<std::int64_t> approach;
                // The bidirectional form never gets an approach; the other forms get one in about
                // two of three queries.
                if (form != SearchForm::Bidirectional && rng() % 3 != 0) {
                    // Mostly a real neighbour that has an edge into the start, sometimes any node.
                    approach = g.node_osm_id(static_cast<std::uint32_t>(rng() % n));
                    // An incoming edge's source is taken in about three of four cases when start
                    // has incoming edges.
                    auto incoming = *g.incoming(start);
                    if (!incoming.empty() && rng() % 4 != 0)
                        approach = g.node_osm_id(incoming[static_cast<std::uint32_t>(rng() % incoming.size())].source);
                }
                for (const auto& profile : profiles) {
                    SCOPED_TRACE(fmt::format("{} {} -> {} approach {}", profile.name(), start, end,
                                             approach ? std::to_string(*approach) : "none"));
                    // Rebuilt for each profile, since it holds the profile by reference.
                    Reference ref(w, profile);
                    auto expected = ref.cheapest(form, start, end, approach);
                    // The large step budget keeps the step limit from deciding the outcome. A
                    // step-limit error would fail the checks below.
                    auto route = qr::find_route_with_approach(g, start, end, profile, 10'000'000, approach);
                    const bool ev = profile.ev() != nullptr;
                    Tally& tally = tallies[{form, ev}];
                    // When the reference finds no route, the router must report no_route rather
                    // than a step-limit or graph error.
                    if (!expected) {
                        ++tally.no_route;
                        EXPECT_EQ(route, std::unexpected(qr::RouteFindError::no_route()));
                        continue;
                    }
                    ASSERT_TRUE(route.has_value()) << route.error().display() << " expected " << *expected;
                    ++tally.routes;
                    ASSERT_FALSE(route->path.empty());
                    EXPECT_EQ(route->path.front(), start);
                    EXPECT_EQ(route->path.back(), end);
                    auto summed = ref.path_cost(form, route->path, approach);
                    // A move that the reference does not admit means the router broke an access or
                    // turn rule.
                    ASSERT_TRUE(summed.has_value()) << "the path makes a forbidden move";
                    // An exact comparison: the reported cost must equal the moves' costs
                    // re-summed.
                    EXPECT_EQ(*summed, route->cost) << "path cost differs from the reported cost";
                    if (!ev) {
                        // Car profiles must match the reference bit for bit.
                        EXPECT_EQ(route->cost, *expected);
                    } else {
                        // EV routes may cost more, never less, apart from a relative slack of
                        // 1e-9, which becomes absolute when the expected cost is below 1. Example:
                        // expected 200 and route 201 count as differing, with ratio 1.005.
                        EXPECT_GE(route->cost, *expected - 1e-9 * std::max(1.0, *expected));
                        if (route->cost != *expected) {
                            ++tally.differing;
                            tally.worst_ratio = std::max(tally.worst_ratio, route->cost / *expected);
                        }
                    }
                }
            }
        }
    }

    // EV totals are summed across the three forms for the overall rate.
    std::uint64_t ev_routes = 0, ev_differing = 0;
    for (const auto& [key, t] : tallies) {
        std::string line = fmt::format("{:>13} {:>3}: {} routes, {} without route, {} costlier than the reference "
                                       "(worst x{:.4f})",
                                       form_name(key.first), key.second ? "EV" : "car", t.routes, t.no_route,
                                       t.differing, t.worst_ratio);
        std::cout << line << "\n";
        if (key.second) {
            ev_routes += t.routes;
            ev_differing += t.differing;
        }
    }
    // A percentage, with 0 when there are no EV routes, to avoid dividing by zero. Example: 12 of
    // 600 gives 2.00.
    const double rate = ev_routes ? 100.0 * static_cast<double>(ev_differing) / static_cast<double>(ev_routes) : 0.0;
    std::cout << fmt::format("EV routes costlier than the reference: {} of {} ({:.2f} %)\n", ev_differing, ev_routes,
                             rate);
    // Stored as a property of the test in gtest's report output, alongside the console line.
    RecordProperty("ev_disagreement_pct", fmt::format("{:.2f}", rate));
    // Enough routes were compared for the check to mean something.
    EXPECT_GT(ev_routes, 500u);
}
