/*
 * Finds a route through a small in-memory graph that never leaves a node straight back towards the
 * node it just came from. add_node gives each external id a dense index through index_of, and
 * add_edge keeps at most one edge per ordered pair in out[from]. route_without_turnaround searches
 * over states made of a node and its predecessor, so the same node can be held once per arrival
 * direction. The queue is ordered by cost so far plus great-circle kilometres to the goal. The
 * path comes back by following parent label indices, and a step limit caps how many states are
 * expanded.
 */
#include "quorvel_routing/gravix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "search_heap.hpp"

namespace quorvel_routing::gravix {

namespace {

constexpr double kDiameterKm = 12742.0176;
constexpr double kDegToRad = 0.017453292519943295;
// Sentinel for "no predecessor" in Label::prev and "no parent" in Label::parent; path_to stops
// when it meets it.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// One search state: standing at `node`, having arrived from `prev` (kNone at the start).
struct Label {
    // Cheapest cost known so far for this (node, prev) state; reach lowers it in place and
    // rewrites parent with it.
    double cost = 0.0;
    std::uint32_t node = 0;
    std::uint32_t prev = kNone;
    std::uint32_t parent = kNone;  // label index
};

// key orders the queue (cost plus estimate); cost is the label's cost when the entry was pushed,
// so a popped entry whose cost exceeds the label's current cost is stale.
struct QueueEntry {
    double key;
    double cost;
    std::uint32_t label;
};
struct QueueEntryLess {
    bool operator()(const QueueEntry& a, const QueueEntry& b) const { return a.key > b.key; }
};

// Node in the high 32 bits, prev in the low: node 3 reached from 7 gives 0x0000000300000007, so
// each ordered pair maps to a distinct key.
std::uint64_t state_key(std::uint32_t node, std::uint32_t prev) {
    return (static_cast<std::uint64_t>(node) << 32) | prev;
}

struct Search {
    const Graph& graph;
    std::uint32_t goal;
    std::vector<Label> labels;
    absl::flat_hash_map<std::uint64_t, std::uint32_t> label_of;
    search_heap::Heap<QueueEntry, QueueEntryLess> queue;

    float estimate(std::uint32_t node) const {
        const Node& a = graph.nodes[node];
        const Node& b = graph.nodes[goal];
        const float km = great_circle_km(a.lat, a.lon, b.lat, b.lon);
        // A node stored with a NaN coordinate must not poison the queue order.
        return std::isnan(km) ? 0.0f : km;
    }

    // Records the state (node, prev) at `cost` unless it is already known at no more.
    void reach(std::uint32_t node, std::uint32_t prev, double cost, std::uint32_t parent) {
        // The new label index labels.size() is stored only when the state is new; otherwise it
        // points to the existing label.
        auto [it, inserted] = label_of.try_emplace(state_key(node, prev), static_cast<std::uint32_t>(labels.size()));
        if (inserted) {
            labels.push_back(Label{cost, node, prev, parent});
        } else if (cost < labels[it->second].cost) {
            // A cheaper arrival overwrites the label in place; entries already queued for it
            // become stale and are skipped when popped.
            labels[it->second].cost = cost;
            labels[it->second].parent = parent;
        } else {
            // An equal or higher cost pushes nothing, which keeps duplicate arrivals from
            // refilling the queue.
            return;
        }
        queue.push(QueueEntry{cost + estimate(node), cost, it->second});
    }

    void expand(std::uint32_t index) {
        // Copied by value because reach may push_back into labels, and a reference would dangle
        // after a reallocation.
        const Label label = labels[index];
        for (const Edge& e : graph.out[label.node]) {
            // At the start prev is kNone, so every outgoing edge is tried.
            if (e.to == label.prev) continue;  // no turning straight back
            reach(e.to, label.node, label.cost + e.cost, index);
        }
    }

    std::vector<std::int64_t> path_to(std::uint32_t index) const {
        std::vector<std::int64_t> path;
        // Walks parent links from this label back to the start, whose parent is kNone, collecting
        // external ids goal-first; the reverse puts them start-first.
        for (std::uint32_t i = index; i != kNone; i = labels[i].parent) path.push_back(graph.nodes[labels[i].node].id);
        std::reverse(path.begin(), path.end());
        return path;
    }
};

}  // namespace

bool add_node(Graph& graph, std::int64_t id, std::int64_t osm_id, float lat, float lon) {
    // Id 0 is refused, so it can never be a node.
    if (id == 0) return false;
    auto [it, inserted] = graph.index_of.try_emplace(id, static_cast<std::uint32_t>(graph.nodes.size()));
    if (inserted) {
        graph.nodes.push_back(Node{id, osm_id, lat, lon});
        graph.out.emplace_back();
    } else {
        // Re-adding a known id replaces its data but keeps its index and its outgoing edges.
        graph.nodes[it->second] = Node{id, osm_id, lat, lon};
    }
    return true;
}

bool add_edge(Graph& graph, std::int64_t from_id, std::int64_t to_id, float cost) {
    // The negated comparison also rejects NaN, and isinf rejects +infinity.
    if (!(cost >= 0.0f) || std::isinf(cost)) return false;
    auto from = graph.index_of.find(from_id);
    auto to = graph.index_of.find(to_id);
    if (from == graph.index_of.end() || to == graph.index_of.end()) return false;
    std::vector<Edge>& edges = graph.out[from->second];
    auto same = std::find_if(edges.begin(), edges.end(), [&](const Edge& e) { return e.to == to->second; });
    // A second edge between the same pair replaces the cost rather than adding a parallel edge.
    if (same != edges.end()) same->cost = cost;
    else edges.push_back(Edge{to->second, cost});
    return true;
}

const Node* find_node(const Graph& graph, std::int64_t id) {
    auto it = graph.index_of.find(id);
    return it == graph.index_of.end() ? nullptr : &graph.nodes[it->second];
}

std::span<const Edge> out_edges(const Graph& graph, std::int64_t id) {
    auto it = graph.index_of.find(id);
    if (it == graph.index_of.end()) return {};
    // The span points into graph.out, so adding edges or nodes afterwards can invalidate it.
    return graph.out[it->second];
}

float great_circle_km(float lat1, float lon1, float lat2, float lon2) {
    const double phi1 = static_cast<double>(lat1) * kDegToRad;
    const double phi2 = static_cast<double>(lat2) * kDegToRad;
    // Haversine formula: the sines of half the latitude and longitude differences feed a, and the
    // result is kDiameterKm times asin(sqrt(a)).
    const double s_lat = std::sin((static_cast<double>(lat2) - lat1) * kDegToRad / 2.0);
    const double s_lon = std::sin((static_cast<double>(lon2) - lon1) * kDegToRad / 2.0);
    // Rounding can push a just above 1 for nearly antipodal points; asin would give NaN.
    const double a = std::min(s_lat * s_lat + std::cos(phi1) * std::cos(phi2) * s_lon * s_lon, 1.0);
    return static_cast<float>(kDiameterKm * std::asin(std::sqrt(a)));
}

std::string_view debug_text(SearchError error) {
    switch (error) {
        case SearchError::StepLimitExceeded: return "StepLimitExceeded";
    }
    // Reached only for a value outside the enumeration; it returns the same text.
    return "StepLimitExceeded";
}

std::expected<std::vector<std::int64_t>, SearchError> route_without_turnaround(const Graph& graph, std::int64_t from,
                                                                               std::int64_t to,
                                                                               std::uint64_t step_limit) {
    auto start = graph.index_of.find(from);
    auto goal = graph.index_of.find(to);
    // An unknown endpoint gives an empty path rather than an error, the same result as an
    // exhausted search.
    if (start == graph.index_of.end() || goal == graph.index_of.end()) return std::vector<std::int64_t>{};
    // Identical endpoints return the single node without searching.
    if (from == to) return std::vector<std::int64_t>{from};

    Search search{graph, goal->second, {}, {}, {}};
    // The start state has no predecessor and cost 0.
    search.reach(start->second, kNone, 0.0, kNone);
    std::uint64_t expanded = 0;
    while (!search.queue.empty()) {
        const QueueEntry entry = search.queue.pop();
        if (entry.cost > search.labels[entry.label].cost) continue;  // superseded by a cheaper arrival
        // The goal is tested when popped, not when pushed, so a cheaper arrival queued earlier can
        // still replace it first.
        if (search.labels[entry.label].node == search.goal) return search.path_to(entry.label);
        // Checked before counting: a limit of 0 fails on the first non-goal pop, and a limit of 3
        // allows three expansions and fails on the fourth.
        if (expanded == step_limit) return std::unexpected(SearchError::StepLimitExceeded);
        ++expanded;
        search.expand(entry.label);
    }
    return std::vector<std::int64_t>{};
}

}  // namespace quorvel_routing::gravix
