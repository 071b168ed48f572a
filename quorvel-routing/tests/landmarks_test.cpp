// Landmark bounds: the routes they give against the straight-line search on random graphs with
// restrictions, tolls, access classes and approach edges, and every way a landmark file can be
// wrong for the graph it is opened with.

#include "quorvel_routing/landmarks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "graph_fixtures.hpp"
#include "random_graph.hpp"
#include "quorvel_routing/router.hpp"

namespace qr = quorvel_routing;
using qr::SearchForm;

namespace {

// A random graph written to a directory of its own, with its landmark file beside it.
struct Prepared {
    // Declared first, so it is destroyed last, after the mapped graph and the landmarks that were
    // opened from files inside it.
    qr::testing::TempDir dir;
    std::filesystem::path graph_path;
    std::uint64_t edge_records = 0;  // where the graph file's edge records start
    // Optional so it can stay empty until open succeeds; prepare emplaces the graph before the
    // landmarks, because opening the landmarks needs the mapped graph.
    std::optional<qr::MappedGraph> graph;
    std::optional<qr::Landmarks> landmarks;
};

// Builds one test graph in four steps. It writes a random graph file, keeps where its edge records
// start, maps the file, then prepares the landmark file beside it and opens that file against the
// mapped graph and its path. Any failed step throws std::runtime_error carrying the library's
// message, so a broken setup fails the test with its reason. The random_graph call advances the
// caller's rng, so later draws from it depend on this graph.
Prepared prepare(std::mt19937_64& rng, SearchForm form, const qr::testing::RandomGraphOptions& options) {
    Prepared p;
    p.graph_path = p.dir.file("g.bin");
    auto written = qr::write_graph_file(p.graph_path, qr::testing::random_graph(rng, form, options));
    if (!written) throw std::runtime_error(written.error().message);
    p.edge_records = written->sections.edge_records;
    auto graph = qr::MappedGraph::open(p.graph_path);
    if (!graph) throw std::runtime_error(graph.error().message);
    p.graph.emplace(std::move(*graph));
    // landmark_path_for is used both here and in the open call below, so preparation and opening
    // always agree on the landmark file's name.
    auto prepared = qr::prepare_landmarks(*p.graph, p.graph_path, qr::landmark_path_for(p.graph_path));
    if (!prepared) throw std::runtime_error(prepared.error().message);
    auto opened = qr::Landmarks::open(qr::landmark_path_for(p.graph_path), *p.graph, p.graph_path);
    if (!opened) throw std::runtime_error(opened.error().message);
    p.landmarks.emplace(std::move(*opened));
    return p;
}

// Gives five profiles: the three named ones, plus car-fast and car-short with tolls avoided in two
// countries. The country codes are given in lower case, which with_toll_overrides upper-cases.
std::vector<qr::RoutingProfile> profiles() {
    const qr::EvConfig vehicle{};
    std::vector<qr::RoutingProfile> out;
    for (const char* name : {"car-fast", "car-short", "ev-default"})
        out.push_back(qr::RoutingProfile::by_name_with_config(name, vehicle));
    for (const char* name : {"car-fast", "car-short"})
        out.push_back(qr::RoutingProfile::by_name_with_config(name, vehicle)
                          .with_toll_overrides(std::vector<std::string>{"ch", "de"}, std::nullopt, false));
    return out;
}

// If the file cannot be opened, both iterators are at end at once and the result is an empty
// vector.
std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // trunc matters for the damage cases: a shorter damaged file must not keep the tail of the
    // good file that was there before.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Every route with landmarks costs what the straight-line search's route costs, and takes the same
// path (full-precision lengths make equal-cost routes practically absent); EV profiles, for which
// no stored bound holds, search exactly as without landmarks, pops included.
TEST(LandmarkSearch, SameRoutesAsTheStraightLineSearch) {
    const qr::testing::RandomGraphOptions options{.min_nodes = 30, .extra_nodes = 120, .round_lengths = false,
                                                  .parallel_chance = 0.05};
    // compared counts only car-profile queries that found a route; fewer_pops and more_pops count
    // those where landmarks settled fewer or more states than the plain search.
    std::uint64_t compared = 0, fewer_pops = 0, more_pops = 0;
    for (SearchForm form : {SearchForm::Bidirectional, SearchForm::PairRestricted, SearchForm::TripleRestricted}) {
        for (int round = 0; round < 15; ++round) {
            // The seed is distinct for every form and round. For example, a form whose value is 1
            // at round 3 gives 91000 + 100 + 3 = 91103.
            const std::uint64_t seed = 91000 + 100 * static_cast<std::uint64_t>(form) + round;
            SCOPED_TRACE(fmt::format("form {} seed {}", static_cast<int>(form), seed));
            std::mt19937_64 rng(seed);
            Prepared p = prepare(rng, form, options);
            const qr::MappedGraph& g = *p.graph;
            for (int q = 0; q < 10; ++q) {
                const auto start = static_cast<std::uint32_t>(rng() % g.node_count());
                const auto end = static_cast<std::uint32_t>(rng() % g.node_count());
                // On even queries whose start has incoming edges, the approach is the OSM id of
                // the source of a random incoming edge, so both searches are run with the same
                // arrival constraint. Otherwise no approach is given.
                std::optional<std::int64_t> approach;
                auto incoming = *g.incoming(start);
                if (q % 2 == 0 && !incoming.empty())
                    approach = g.node_osm_id(incoming[static_cast<std::uint32_t>(rng() % incoming.size())].source);
                for (const auto& profile : profiles()) {
                    SCOPED_TRACE(fmt::format("{} {} -> {}", profile.name(), start, end));
                    auto plain = qr::find_route_with_approach(g, start, end, profile, 1'000'000, approach);
                    auto bounded =
                        qr::find_route_with_landmarks(g, start, end, profile, 1'000'000, approach, &*p.landmarks);
                    // Both searches must agree on whether a route exists, and when none is found
                    // their errors must be equal too.
                    ASSERT_EQ(plain.has_value(), bounded.has_value());
                    if (!plain) {
                        EXPECT_EQ(plain.error(), bounded.error());
                        continue;
                    }
                    EXPECT_EQ(bounded->cost, plain->cost);
                    EXPECT_EQ(bounded->path, plain->path);
                    // EV profiles get no landmark metric, so even the number of settled states
                    // must match exactly, not only the route.
                    if (profile.ev()) {
                        EXPECT_EQ(bounded->nodes_explored, plain->nodes_explored);
                    } else {
                        ++compared;
                        // The comparisons add 0 or 1, so each query counts at most once in either
                        // tally and not at all when the pop counts are equal.
                        fewer_pops += bounded->nodes_explored < plain->nodes_explored;
                        more_pops += bounded->nodes_explored > plain->nodes_explored;
                    }
                }
            }
        }
    }
    // At most 3 forms × 15 rounds × 10 queries × 4 car profiles = 1800 comparisons are possible.
    // Requiring more than 600 means that at least a third of those queries must find a route.
    EXPECT_GT(compared, 600u);
    // The bounds must do something: most routes settle fewer states, few settle more.
    EXPECT_GT(fewer_pops, compared / 3);
    EXPECT_LT(more_pops, compared / 10);
}

// A toll override keeps car-fast's metric. Judging by the cost tests below, avoiding a toll only
// turns some edge costs into kImpassableCost, and a raised cost cannot break a lower bound.
TEST(LandmarkFile, MetricsHoldOnlyForTheCarProfilesTheyWereMadeFor) {
    std::mt19937_64 rng(5);
    Prepared p = prepare(rng, SearchForm::PairRestricted, {});
    const qr::EvConfig vehicle{};
    EXPECT_EQ(p.landmarks->metric_for(qr::RoutingProfile::by_name_with_config("car-fast", vehicle)),
              qr::LandmarkMetric::Time);
    EXPECT_EQ(p.landmarks->metric_for(qr::RoutingProfile::by_name_with_config("car-short", vehicle)),
              qr::LandmarkMetric::Distance);
    EXPECT_EQ(p.landmarks->metric_for(
                  qr::RoutingProfile::by_name_with_config("car-fast", vehicle)
                      .with_toll_overrides(std::vector<std::string>{"de"}, std::nullopt, false)),
              qr::LandmarkMetric::Time);
    EXPECT_EQ(p.landmarks->metric_for(qr::RoutingProfile::by_name_with_config("ev-default", vehicle)), std::nullopt);
    EXPECT_EQ(p.landmarks->metric_for(qr::RoutingProfile::by_name_with_config("ev-efficient", vehicle)),
              std::nullopt);
    // A faster class than the preparation knew would break the bound.
    qr::CarProfile faster = qr::CarProfile::car_fast();
    // Raising residential to 60 km/h lets a route cost less time than the prepared bounds assume,
    // so metric_for must refuse this profile.
    faster.speed_table["residential"] = 60.0f;
    EXPECT_EQ(p.landmarks->metric_for(qr::RoutingProfile{faster}), std::nullopt);
    // The landmark count is landmark_count_for's answer, capped at the number of nodes.
    EXPECT_EQ(p.landmarks->count(), std::min(qr::landmark_count_for(p.graph->file_size(), p.graph->node_count()),
                                             p.graph->node_count()));
}

// The number of landmarks keeps the file within the graph file's size.
TEST(LandmarkFile, AsManyLandmarksAsFitTheGraphFileSize) {
    EXPECT_EQ(qr::landmark_count_for(3863140, 35493), 6u);     // Andorra: 3.4 of 3.9 MB
    EXPECT_EQ(qr::landmark_count_for(113437296, 1000000), 7u);  // the grid: 112 of 113 MB
    EXPECT_EQ(qr::landmark_count_for(5000, 20), 8u);           // at most 8
    EXPECT_EQ(qr::landmark_count_for(100, 1000), 1u);          // at least 1
    // Zero size and zero nodes still give 1; capping the count by the node count happens in the
    // caller, as the previous test checks.
    EXPECT_EQ(qr::landmark_count_for(0, 0), 1u);
}

// Each way a landmark file can be wrong, and what open says of it.
TEST(LandmarkFile, EveryWrongFileIsRefusedWithItsReason) {
    std::mt19937_64 rng(17);
    // A small graph keeps the file short, but it must still exceed 200 bytes, because the cases
    // below touch offset 50 and bytes 200 to 207.
    Prepared p = prepare(rng, SearchForm::PairRestricted, {.min_nodes = 40, .extra_nodes = 1});
    const auto lm_path = qr::landmark_path_for(p.graph_path);
    const std::vector<std::uint8_t> good = read_all(lm_path);
    ASSERT_GT(good.size(), 200u);

    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* message;
    };
    // Each case damages a fresh copy of the good bytes and names the exact message open must give.
    // A nullptr message only requires "truncated or extended" to appear somewhere in the error.
    const std::vector<Case> cases = {
        {"empty", [](auto& b) { b.clear(); }, "not a landmark file, or its header is damaged"},
        {"another magic", [](auto& b) { b[0] ^= 0xFF; }, "not a landmark file, or its header is damaged"},
        {"header byte flipped", [](auto& b) { b[50] ^= 0x01; }, "not a landmark file, or its header is damaged"},
        {"truncated", [](auto& b) { b.resize(b.size() - 4); }, nullptr},
        {"extended", [](auto& b) { b.push_back(0); }, nullptr},
        {"data byte flipped", [](auto& b) { b[b.size() / 2] ^= 0x10; }, "its data are damaged"},
        {"data words swapped",
         [](auto& b) {
             // Exchanges bytes 200–203 with 204–207, so the file keeps its length and its bytes,
             // only in another order.
             for (int k = 0; k < 4; ++k) std::swap(b[200 + k], b[204 + k]);
         },
         "its data are damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = good;
        c.damage(bytes);
        // Makes sure the damage really changed the bytes; swapping two equal words, for instance,
        // would leave the case proving nothing.
        ASSERT_NE(bytes, good);
        write_all(lm_path, bytes);
        auto opened = qr::Landmarks::open(lm_path, *p.graph, p.graph_path);
        ASSERT_FALSE(opened.has_value());
        if (c.message != nullptr) EXPECT_EQ(opened.error().message, c.message);
        else EXPECT_NE(opened.error().message.find("truncated or extended"), std::string::npos) << opened.error().message;
    }
    // Restoring the good bytes and opening them again shows the refusals came from the damage and
    // not from rewriting the file.
    write_all(lm_path, good);
    EXPECT_TRUE(qr::Landmarks::open(lm_path, *p.graph, p.graph_path).has_value());

    // A missing file.
    auto missing = qr::Landmarks::open(p.dir.file("none.landmarks"), *p.graph, p.graph_path);
    ASSERT_FALSE(missing.has_value());
    // rfind with position 0 only matches at the very start, so this is a starts-with test.
    EXPECT_EQ(missing.error().message.rfind("cannot be read: ", 0), 0u) << missing.error().message;
}

TEST(LandmarkFile, AFileForAnotherOrAChangedGraphIsRefused) {
    std::mt19937_64 rng(23);
    const qr::testing::RandomGraphOptions options{.min_nodes = 50, .extra_nodes = 1};
    Prepared p = prepare(rng, SearchForm::Bidirectional, options);
    const auto lm_path = qr::landmark_path_for(p.graph_path);

    // Another graph of another size.
    std::mt19937_64 other_rng(99);
    Prepared other = prepare(other_rng, SearchForm::Bidirectional, {.min_nodes = 70, .extra_nodes = 1});
    // The other graph's landmark file is opened against p's graph, which has a different size, so
    // the file is refused outright.
    auto mismatched = qr::Landmarks::open(qr::landmark_path_for(other.graph_path), *p.graph, p.graph_path);
    ASSERT_FALSE(mismatched.has_value());
    EXPECT_EQ(mismatched.error().message, "made for another graph file");

    // The same graph file rewritten with one edge longer: same counts, same size, other bytes.
    std::filesystem::path changed = p.dir.file("changed.bin");
    std::filesystem::copy_file(p.graph_path, changed);
    {
        // The first edge record's length code, four bytes into the record.
        std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
        const auto offset = static_cast<std::streamoff>(p.edge_records + 4);
        f.seekp(offset);
        const char longer[2] = {static_cast<char>(0xFF), 0x0F};
        f.write(longer, 2);
    }
    auto changed_graph = qr::MappedGraph::open(changed);
    ASSERT_TRUE(changed_graph.has_value()) << changed_graph.error().message;
    ASSERT_EQ(changed_graph->file_size(), p.graph->file_size());
    auto stale = qr::Landmarks::open(lm_path, *changed_graph, changed);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().message, "made for another graph file, or before the graph file changed");

    // A byte-for-byte copy of the graph elsewhere is the same graph: accepted (by its checksum).
    std::filesystem::path copy = p.dir.file("copy.bin");
    std::filesystem::copy_file(p.graph_path, copy);
    auto copy_graph = qr::MappedGraph::open(copy);
    ASSERT_TRUE(copy_graph.has_value());
    // The copy lives at another path yet is accepted, so a landmark file is matched to a graph by
    // its contents and not by its file name.
    EXPECT_TRUE(qr::Landmarks::open(lm_path, *copy_graph, copy).has_value());
}
