// Preparing the landmark file: the lowest per-edge costs of both car metrics, the choice of
// landmarks, a Dijkstra search from and to each of them, and the file written in one piece.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <queue>
#include <system_error>

#include "little_endian.hpp"
#include "landmarks_internal.hpp"
#include "quorvel_routing/landmarks.hpp"
#include "quorvel_routing/platform/stopwatch.hpp"

namespace quorvel_routing {

namespace lf = landmark_format;

namespace {

// Marks an edge no request may use; in_quanta saturates one below it, so a passable edge never
// takes this value.
constexpr std::uint32_t kNoCost = std::numeric_limits<std::uint32_t>::max();
// Distance of a node that a search does not reach.
constexpr std::uint64_t kFar = std::numeric_limits<std::uint64_t>::max();

// The graph as the preparation searches it: forward and reverse adjacency with each edge's
// lowest cost per metric, in whole quanta (kNoCost: no request may use the edge).
struct PrepGraph {
    std::uint32_t n = 0;
    // Node u's edges are first[u] up to first[u + 1]; this requires the graph to store each node's
    // edges contiguously and in node order.
    std::vector<std::uint32_t> first;  // n + 1 offsets into target / cost
    std::vector<std::uint32_t> target;
    std::vector<std::uint32_t> rev_first;  // n + 1 offsets into rev_source / rev_edge
    std::vector<std::uint32_t> rev_source;
    // The original edge index, so a backward search reads the same cost arrays as a forward one.
    std::vector<std::uint32_t> rev_edge;
    // Index 0 holds the time metric and index 1 the distance metric, as build_prep_graph fills
    // them.
    std::array<std::vector<std::uint32_t>, kLandmarkMetrics> cost;
};

// `cost` in whole quanta, rounded down so that quanta x quantum never exceeds it.
std::uint32_t in_quanta(float cost, double quantum) {
    // kImpassableCost and above, and NaN, become kNoCost.
    if (!(cost < kImpassableCost)) return kNoCost;
    const double c = static_cast<double>(cost);
    // Dividing in double can round up; the loop steps back until units × quantum ≤ cost. For
    // example, 12.345 s at 0.01 s gives 1234 quanta, i.e. 12.34 s, which keeps landmark bounds
    // from overestimating.
    double units = std::floor(c / quantum);
    while (units > 0 && units * quantum > c) units -= 1;
    // Huge but passable costs saturate at kNoCost - 1 rather than turning impassable.
    return units >= double(kNoCost) ? kNoCost - 1 : static_cast<std::uint32_t>(units);
}

Result<PrepGraph> build_prep_graph(const MappedGraph& g) {
    PrepGraph pg;
    pg.n = g.node_count();
    const std::uint32_t e_count = g.edge_count();
    pg.first.assign(pg.n + 1, 0);
    pg.target.resize(e_count);
    for (auto& c : pg.cost) c.assign(e_count, kNoCost);
    // Time costs always come from car-fast; metric_for checks the signature before another profile
    // may use them.
    const CarEdgeCost time_cost(CarProfile::car_fast());
    std::vector<std::uint32_t> in_degree(pg.n, 0);
    for (std::uint32_t u = 0; u < pg.n; ++u) {
        const EdgeRange range = QR_TRY(g.out_edges(u));
        pg.first[u] = range.begin_edge;
        for (std::uint32_t e : range) {
            const EdgeFields f = QR_TRY(g.edge_fields(e));
            pg.target[e] = f.target;
            // Every edge counts, including unusable ones, so the reverse arrays hold all edges.
            ++in_degree[f.target];
            // Edges with an access class above 4 keep kNoCost in both metrics.
            if (f.access_class > 4) continue;
            pg.cost[0][e] = in_quanta(time_cost(f), lf::kTimeQuantum);
            pg.cost[1][e] = in_quanta(f.length_m, lf::kDistanceQuantum);
        }
    }
    pg.first[pg.n] = e_count;
    pg.rev_first.assign(pg.n + 1, 0);
    // Prefix sum: rev_first[v + 1] − rev_first[v] is the in-degree of v.
    for (std::uint32_t v = 0; v < pg.n; ++v) pg.rev_first[v + 1] = pg.rev_first[v] + in_degree[v];
    pg.rev_source.resize(e_count);
    pg.rev_edge.resize(e_count);
    // One write cursor per node, starting at its first reverse slot; this is a counting sort by
    // target.
    std::vector<std::uint32_t> fill(pg.rev_first.begin(), pg.rev_first.end() - 1);
    for (std::uint32_t u = 0; u < pg.n; ++u)
        for (std::uint32_t e = pg.first[u]; e < pg.first[u + 1]; ++e) {
            // Sources land in ascending order of u within each target.
            const std::uint32_t slot = fill[pg.target[e]]++;
            pg.rev_source[slot] = u;
            pg.rev_edge[slot] = e;
        }
    return pg;
}

// Shortest distances in quanta from `source` (forward) or to it (backward), kFar where none.
std::vector<std::uint64_t> dijkstra(const PrepGraph& pg, std::size_t metric, std::uint32_t source, bool forward) {
    std::vector<std::uint64_t> dist(pg.n, kFar);
    using Item = std::pair<std::uint64_t, std::uint32_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
    dist[source] = 0;
    queue.push({0, source});
    const std::vector<std::uint32_t>& cost = pg.cost[metric];
    while (!queue.empty()) {
        const auto [d, u] = queue.top();
        queue.pop();
        // Lazy deletion: an entry older than the node's current distance is skipped.
        if (d != dist[u]) continue;
        auto relax = [&](std::uint32_t v, std::uint32_t e) {
            // Unusable edges are never relaxed, so nodes reached only through them stay at kFar.
            if (cost[e] == kNoCost) return;
            // Each edge adds at most kNoCost - 1 quanta, and the sum is kept in 64 bits.
            const std::uint64_t nd = d + cost[e];
            if (nd < dist[v]) {
                dist[v] = nd;
                queue.push({nd, v});
            }
        };
        // Backward search walks reverse edges and gives each node's distance to the source.
        if (forward)
            for (std::uint32_t e = pg.first[u]; e < pg.first[u + 1]; ++e) relax(pg.target[e], e);
        else
            for (std::uint32_t k = pg.rev_first[u]; k < pg.rev_first[u + 1]; ++k) relax(pg.rev_source[k], pg.rev_edge[k]);
    }
    return dist;
}

// Distances of one landmark in both directions, for one metric.
struct Reach {
    std::vector<std::uint64_t> from;  // d(L, v)
    std::vector<std::uint64_t> to;    // d(v, L)
};

// Landmarks spread out over the main component: the first is the node farthest (by distance)
// from the component's first node, each next one the node whose round trip to its nearest chosen
// landmark is longest (ties: the lowest index).
std::vector<std::uint32_t> choose_landmarks(const MappedGraph& g, const PrepGraph& pg,
                                            std::vector<Reach>& distance_reach) {
    std::vector<std::uint32_t> chosen;
    std::uint32_t seed = 0;
    while (seed < pg.n && !g.in_main_component(seed)) ++seed;
    if (seed == pg.n) return chosen;
    // Returns pg.n when no main-component node has a finite score; the strict > keeps the lowest
    // index on ties.
    auto farthest = [&](auto score) {
        std::uint32_t best = pg.n;
        std::uint64_t best_score = 0;
        for (std::uint32_t v = 0; v < pg.n; ++v) {
            if (!g.in_main_component(v)) continue;
            const std::uint64_t s = score(v);
            if (s == kFar) continue;
            if (best == pg.n || s > best_score) {
                best = v;
                best_score = s;
            }
        }
        return best;
    };
    // Metric 1 is distance, so landmarks are spread by length, not time.
    const std::vector<std::uint64_t> from_seed = dijkstra(pg, 1, seed, true);
    std::uint32_t next = farthest([&](std::uint32_t v) { return from_seed[v]; });
    // Never more landmarks than nodes.
    const std::uint32_t wanted = std::min(landmark_count_for(g.file_size(), pg.n), pg.n);
    while (next < pg.n && chosen.size() < wanted) {
        // A chosen landmark scores 0 (its round trip to itself), so it comes back only when no
        // node scores higher; the loop then stops instead of repeating it.
        if (std::find(chosen.begin(), chosen.end(), next) != chosen.end()) break;
        chosen.push_back(next);
        // The distance searches are kept for writing the tables, so they are not run again.
        distance_reach.push_back({dijkstra(pg, 1, next, true), dijkstra(pg, 1, next, false)});
        next = farthest([&](std::uint32_t v) {
            std::uint64_t nearest = kFar;
            for (const Reach& r : distance_reach) {
                // A node that cannot reach, or be reached from, some chosen landmark is excluded
                // from the choice.
                if (r.from[v] == kFar || r.to[v] == kFar) return kFar;
                nearest = std::min(nearest, r.from[v] + r.to[v]);
            }
            return nearest;
        });
    }
    return chosen;
}

// Values at or above kNoLandmarkDistance, including unreachable kFar, are stored as
// kNoLandmarkDistance.
std::uint32_t stored(std::uint64_t d) { return d >= kNoLandmarkDistance ? kNoLandmarkDistance : std::uint32_t(d); }

// The tables of one metric: from-table then to-table, N x K each.
void put_tables(std::vector<std::uint32_t>& out, const std::vector<Reach>& reach, std::uint32_t n) {
    // Rows are per node, holding K values each: with K = 3, node 2 and landmark 1 sit at base + 7
    // in the from-table and at base + N × 3 + 7 in the to-table.
    const std::size_t k = reach.size();
    const std::size_t base = out.size();
    out.resize(base + 2 * std::size_t(n) * k);
    for (std::size_t i = 0; i < k; ++i)
        for (std::uint32_t v = 0; v < n; ++v) {
            out[base + std::size_t(v) * k + i] = stored(reach[i].from[v]);
            out[base + std::size_t(n) * k + std::size_t(v) * k + i] = stored(reach[i].to[v]);
        }
}

Result<void> write_all(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::path temp = path;
    // The data go to a temporary file first and are renamed into place, so readers never see a
    // partial file.
    temp += fmt::format(".tmp-{}", ::getpid());  // two preparations at once must not share it
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(temp.c_str(), "wb"), &std::fclose);
    if (!file)
        return fail(Error(os_error_message(errno)).context(fmt::format("Failed to create landmark file: {}", temp.string())));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    // errno is captured before fclose can overwrite it.
    const int error = written ? 0 : errno;
    // release() hands the stream to this fclose alone, and a failed close also fails the write,
    // since buffered data are flushed there.
    if (std::fclose(file.release()) != 0 || !written) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        // EIO stands in when only the close failed and no write errno was captured.
        return fail(Error(os_error_message(error != 0 ? error : EIO))
                        .context(fmt::format("Failed to write landmark file: {}", path.string())));
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        // The temporary file is removed; ec is reused and the result of the removal is ignored.
        std::filesystem::remove(temp, ec);
        return fail(fmt::format("Failed to write landmark file: {}: cannot rename it into place", path.string()));
    }
    return {};
}

}  // namespace

std::uint32_t landmark_count_for(std::uint64_t graph_file_size, std::uint32_t node_count) {
    // Each landmark costs 4 u32 per node, i.e. two metrics × two directions; max(node_count, 1)
    // avoids dividing by zero.
    const std::uint64_t per_landmark = 4 * 4 * std::uint64_t(std::max<std::uint32_t>(node_count, 1));
    const std::uint64_t room = graph_file_size > 256 ? graph_file_size - 256 : 0;
    // The tables get the room the graph file leaves beyond 256 bytes. For a 1,000,256-byte file
    // with 10,000 nodes, 1,000,000 / 160,000 gives 6, which is then clamped to between 1 and
    // kMaxLandmarks.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(room / per_landmark, 1, kMaxLandmarks));
}

Result<LandmarkPreparation> prepare_landmarks(const MappedGraph& graph, const std::filesystem::path& graph_file,
                                              const std::filesystem::path& path) {
    const platform::Stopwatch timer;
    const PrepGraph pg = QR_TRY(build_prep_graph(graph));
    std::vector<Reach> distance_reach;
    const std::vector<std::uint32_t> landmarks = choose_landmarks(graph, pg, distance_reach);
    // No main component means no landmark, and the preparation fails here.
    if (landmarks.empty()) return fail("The graph has no main component to place landmarks in");
    std::vector<Reach> time_reach;
    for (std::uint32_t l : landmarks) time_reach.push_back({dijkstra(pg, 0, l, true), dijkstra(pg, 0, l, false)});

    lf::Header h;
    h.node_count = graph.node_count();
    h.edge_count = graph.edge_count();
    h.landmark_count = static_cast<std::uint32_t>(landmarks.size());
    h.metric_count = kLandmarkMetrics;
    h.graph_size = graph.file_size();
    h.graph_checksum = lf::checksum(graph.bytes());
    // Signs the same car-fast cost table that build_prep_graph used for the time metric.
    h.time_signature = time_metric_signature(CarEdgeCost(CarProfile::car_fast()));
    h.graph_identity = lf::identity_of(graph_file.c_str());

    // The word buffer starts as the zero-padded node section, then gets the time tables, then the
    // distance tables, matching the file layout.
    std::vector<std::uint32_t> words(lf::nodes_section_bytes(h.landmark_count) / 4, 0);
    std::copy(landmarks.begin(), landmarks.end(), words.begin());
    put_tables(words, time_reach, h.node_count);
    put_tables(words, distance_reach, h.node_count);
    std::vector<std::uint8_t> bytes(lf::kHeaderSize + words.size() * 4);
    std::memcpy(bytes.data() + lf::kHeaderSize, words.data(), words.size() * 4);
    // Computed over the data only; the header bytes are still zero and lie outside the span.
    h.data_checksum = lf::checksum(std::span<const std::uint8_t>(bytes).subspan(lf::kHeaderSize));
    // The header is encoded last because it holds the data checksum and its own checksum.
    lf::encode_header(h, bytes.data());
    QR_TRY(write_all(path, bytes));
    // The stopwatch's milliseconds are reported as seconds.
    return LandmarkPreparation{landmarks, bytes.size(), timer.elapsed_ms() / 1000.0};
}

}  // namespace quorvel_routing
