// The route search against a file of results it gave before: on random graphs of a few hundred
// nodes with full-precision lengths (so equal queue keys are practically absent), every route's
// cost, path and pop count must stay exactly what the file says. A change that only makes the
// search faster must leave this file untouched.
//
// To write the file anew from the current search (only when a change of results is intended):
//   QR_WRITE_EXPECTED=1 build/tests/qr_router_expected_test

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "random_graph.hpp"
#include "quorvel_routing/router.hpp"

namespace qr = quorvel_routing;
using qr::SearchForm;

namespace {

const std::string kExpectedFile = std::string(QR_SOURCE_DIR) + "/quorvel-routing/tests/expected/router_routes.txt";

std::string outcome_text(const qr::RouteOutcome& route) {
    if (!route) return route.error().kind == qr::RouteFindError::Kind::StepLimit ? "StepLimit" : "NoRoute";
    std::string path;
    for (std::uint32_t node : route->path) path += fmt::format("{}{}", path.empty() ? "" : ",", node);
    return fmt::format("ok {:a} pops={} path={}", route->cost, route->nodes_explored, path);
}

// One line per route: the request, then what the search returned.
std::vector<std::string> current_results() {
    const qr::EvConfig vehicle{};
    std::vector<qr::RoutingProfile> profiles;
    for (const char* name : {"car-fast", "car-short", "ev-default"})
        profiles.push_back(qr::RoutingProfile::by_name_with_config(name, vehicle));
    profiles.push_back(qr::RoutingProfile::by_name_with_config("car-fast", vehicle)
                           .with_toll_overrides(std::vector<std::string>{"ch"}, std::nullopt, false));
    const qr::testing::RandomGraphOptions options{.min_nodes = 40, .extra_nodes = 200, .round_lengths = false,
                                                  .parallel_chance = 0.1};

    std::vector<std::string> lines;
    for (SearchForm form : {SearchForm::Bidirectional, SearchForm::PairRestricted, SearchForm::TripleRestricted}) {
        for (int round = 0; round < 12; ++round) {
            const std::uint64_t seed = 77000 + 100 * static_cast<std::uint64_t>(form) + round;
            std::mt19937_64 rng(seed);
            qr::testing::Written w = qr::testing::write_and_open(qr::testing::random_graph(rng, form, options));
            const qr::MappedGraph& g = *w.graph;
            const std::uint32_t n = g.node_count();
            for (int q = 0; q < 6; ++q) {
                const auto start = static_cast<std::uint32_t>(rng() % n);
                const auto end = static_cast<std::uint32_t>(rng() % n);
                std::optional<std::int64_t> approach;
                if (rng() % 2 == 0) {
                    auto incoming = *g.incoming(start);
                    if (!incoming.empty())
                        approach = g.node_osm_id(incoming[static_cast<std::uint32_t>(rng() % incoming.size())].source);
                }
                // The last query of a graph runs on a small budget, to pin where the budget ends it.
                const std::uint64_t budget = q == 5 ? 25 : 10'000'000;
                for (const auto& profile : profiles) {
                    auto route = qr::find_route_with_approach(g, start, end, profile, budget, approach);
                    lines.push_back(fmt::format("seed={} form={} {}->{} approach={} budget={} {}: {}", seed,
                                                static_cast<int>(form), start, end,
                                                approach ? std::to_string(*approach) : "-", budget, profile.name(),
                                                outcome_text(route)));
                }
            }
        }
    }
    return lines;
}

}  // namespace

TEST(RouterExpected, RoutesCostsPathsAndPopsAreUnchanged) {
    const std::vector<std::string> now = current_results();
    if (std::getenv("QR_WRITE_EXPECTED") != nullptr) {
        std::ofstream out(kExpectedFile);
        for (const auto& line : now) out << line << "\n";
        ASSERT_TRUE(out.good()) << kExpectedFile;
        GTEST_SKIP() << "wrote " << now.size() << " results to " << kExpectedFile;
    }
    std::ifstream in(kExpectedFile);
    ASSERT_TRUE(in) << "missing " << kExpectedFile;
    std::vector<std::string> expected;
    for (std::string line; std::getline(in, line);) expected.push_back(line);
    ASSERT_EQ(now.size(), expected.size());
    int differing = 0;
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i] == expected[i]) continue;
        if (++differing <= 10) ADD_FAILURE() << "expected " << expected[i] << "\n     got " << now[i];
    }
    EXPECT_EQ(differing, 0) << "of " << now.size() << " routes";
    // The file must exercise every outcome, or it proves less than it seems to.
    auto count = [&](std::string_view what) {
        return std::count_if(expected.begin(), expected.end(),
                             [&](const std::string& l) { return l.find(what) != std::string::npos; });
    };
    EXPECT_GT(count(": ok "), 300);
    EXPECT_GT(count(": NoRoute"), 0);
    EXPECT_GT(count(": StepLimit"), 0);
}

// One workspace serving searches on graphs of other sizes and forms, in turn, must give what a
// fresh workspace gives each time: nothing a search leaves behind may leak into the next.
TEST(RouterWorkspace, SharedAcrossGraphsGivesTheResultsOfFreshOnes) {
    const qr::testing::RandomGraphOptions options{.min_nodes = 20, .extra_nodes = 60, .round_lengths = false,
                                                  .parallel_chance = 0.1};
    std::vector<qr::testing::Written> graphs;
    std::mt19937_64 rng(4242);
    for (SearchForm form : {SearchForm::PairRestricted, SearchForm::Bidirectional, SearchForm::TripleRestricted,
                            SearchForm::PairRestricted})
        graphs.push_back(qr::testing::write_and_open(qr::testing::random_graph(rng, form, options)));
    const qr::EvConfig vehicle{};
    const auto car = qr::RoutingProfile::by_name_with_config("car-fast", vehicle);
    const auto ev = qr::RoutingProfile::by_name_with_config("ev-default", vehicle);

    qr::SearchWorkspace shared;
    int compared = 0;
    for (int round = 0; round < 200; ++round) {
        const qr::MappedGraph& g = *graphs[rng() % graphs.size()].graph;
        const auto start = static_cast<std::uint32_t>(rng() % g.node_count());
        const auto end = static_cast<std::uint32_t>(rng() % g.node_count());
        const auto& profile = round % 3 == 0 ? ev : car;
        const std::uint64_t budget = round % 7 == 0 ? 5 : 1'000'000;
        qr::SearchWorkspace fresh;
        auto expected = qr::find_route_with_approach(g, start, end, profile, budget, std::nullopt, fresh);
        auto got = qr::find_route_with_approach(g, start, end, profile, budget, std::nullopt, shared);
        ASSERT_EQ(outcome_text(got), outcome_text(expected)) << "round " << round;
        ++compared;
    }
    EXPECT_EQ(compared, 200);
}
