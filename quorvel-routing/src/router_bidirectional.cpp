// Bidirectional A* over nodes, for graphs without turn restrictions: a forward search from the
// start and a backward one from the end over the reverse adjacency, stopped when neither queue
// can improve on the best meeting.

#include <fmt/format.h>

#include <algorithm>

#include "quorvel_routing/platform/log.hpp"
#include "quorvel_routing/platform/text.hpp"
#include "router_internal.hpp"

namespace quorvel_routing::router_detail {

namespace {

constexpr std::uint64_t kPostMeetingCap = 1200000;

// One direction: its labels, its queue and the node its heuristic aims at.
struct Direction {
    ZeroedArray<NodeLabel>& labels;
    search_heap::QuadHeap<NodeEntry, NodeEntryLess>& queue;
    DistanceFrom target;
    std::uint32_t mark;
    bool forward;
    // With landmarks both directions share one potential, half the bound toward the end minus
    // half the bound from the start (negated backward): consistent both ways, so that the search
    // may stop as soon as the two smallest keys together reach the best meeting.
    const LandmarkPotential* to_end = nullptr;
    const LandmarkPotential* from_start = nullptr;

    template <class Profile>
    [[nodiscard]] double potential(const Search<Profile>& s, std::uint32_t v) const {
        if (to_end != nullptr) {
            const double p = ((*to_end)(v) - (*from_start)(v)) / 2.0;
            return forward ? p : -p;
        }
        const NodeCoord c = s.g.node_coord(v);
        return s.h(target.to_m(c.lat, c.lon));
    }

    [[nodiscard]] double distance(std::uint32_t v) const {
        const NodeLabel& l = labels[v];
        return l.mark >= mark ? l.distance : kUnreached;
    }
    [[nodiscard]] std::uint32_t pred(std::uint32_t v) const {
        const NodeLabel& l = labels[v];
        return l.mark >= mark ? l.pred : kNoNode;
    }
    [[nodiscard]] double top_key() const { return queue.empty() ? kUnreached : queue.top().key; }

    // Records a cheaper distance of v reached from u and queues v; false when it is not cheaper.
    template <class Profile>
    bool improve(Search<Profile>& s, std::uint32_t v, std::uint32_t u, double nd) {
        NodeLabel& l = labels[v];
        if (l.mark < mark) l = NodeLabel{kUnreached, potential(s, v), kNoNode, mark};
        if (!(nd < l.distance)) return false;
        l.distance = nd;
        l.pred = u;
        queue.push({nd + l.h, v});
        return true;
    }
};

struct Meeting {
    double best = kUnreached;
    std::uint32_t node = kNoNode;
    std::uint64_t first_steps = 0;

    void offer(double cost, std::uint32_t at, std::uint64_t steps) {
        if (!(cost < best)) return;
        best = cost;
        if (node == kNoNode) first_steps = steps;
        node = at;
    }
};

// Settles the popped node u of one direction and relaxes its edges; false on a corrupt record.
template <class Profile, bool Forward>
bool expand(Search<Profile>& s, Direction& self, const Direction& other, std::uint32_t u, std::uint64_t steps,
            Meeting& meeting) {
    NodeLabel& lu = self.labels[u];
    if (lu.mark == self.mark + 1) return true;  // settled before: a stale entry
    lu.mark = self.mark + 1;
    const double du = lu.distance;
    const double dother = other.distance(u);
    if (dother < kUnreached) meeting.offer(du + dother, u, steps);
    // With landmarks the early stop needs every meeting as soon as it is made.
    const bool meet_on_relax = self.to_end != nullptr;
    // Forward: the edge u -> its target; backward: the edge source -> u, found in u's entries.
    // An edge is met at most once per direction here, so it is decoded and costed in place
    // rather than kept in a memo.
    auto relax = [&](std::uint32_t e, std::uint32_t source) {
        EdgeFields f;
        if (!s.g.read_edge_fields(e, f)) {
            s.ws.error = s.g.edge_fields(e).error();
            return false;
        }
        const float c = s.cost(f);
        const std::uint32_t next = Forward ? f.target : source;
        auto penalty = Forward ? penalty_if_usable(s.ep, c, f.access_class, u, next) : penalty_if_usable(s.ep, c, f.access_class, next, u);
        if (!penalty) return true;
        const double nd = du + static_cast<double>(c) + *penalty;
        if (self.improve(s, next, u, nd) && meet_on_relax) {
            const double at_other = other.distance(next);
            if (at_other < kUnreached) meeting.offer(nd + at_other, next, steps);
        }
        return true;
    };
    if constexpr (Forward) {
        auto range = s.g.out_edges(u);
        if (!range) {
            s.ws.error = std::move(range).error();
            return false;
        }
        for (std::uint32_t e : *range)
            if (!relax(e, u)) return false;
    } else {
        auto incoming = s.g.incoming(u);
        if (!incoming) {
            s.ws.error = std::move(incoming).error();
            return false;
        }
        for (IncomingEntry in : *incoming)
            if (!relax(in.edge, in.source)) return false;
    }
    return true;
}

// The path along forward predecessors from the start to `from`; false on a broken chain.
// Predecessor chains are acyclic, but the bound keeps the walk finite whatever happens.
bool walk_forward(const Direction& fw, std::uint32_t start, std::uint32_t from, std::uint32_t n,
                  std::vector<std::uint32_t>& path) {
    std::uint32_t node = from;
    path.push_back(node);
    for (std::uint32_t guard = 0; node != start; ++guard) {
        if (guard > n) return false;
        node = fw.pred(node);
        if (node == kNoNode) return false;
        path.push_back(node);
    }
    std::reverse(path.begin(), path.end());
    return true;
}

// The route once the loop has ended: through the meeting, forward only, or none.
template <class Profile>
RouteOutcome assemble(const Search<Profile>& s, const Direction& fw, const Direction& bw, const Meeting& meeting,
                      std::uint64_t steps, bool limit_hit) {
    RouteSearchResult result;
    result.nodes_explored = steps;
    const std::uint32_t n = s.g.node_count();
    if (meeting.node == kNoNode) {
        const double forward_cost = fw.distance(s.end);
        if (forward_cost < kUnreached) {
            log::info(kTarget, "Forward search DID reach end node with cost={}, using forward-only path",
                      text::fixed(forward_cost, 1));
            if (!walk_forward(fw, s.start, s.end, n, result.path)) return std::unexpected(RouteFindError::no_route());
            result.cost = forward_cost;
            return result;
        }
        if (limit_hit) return std::unexpected(RouteFindError::step_limit(s.max_steps));
        return std::unexpected(RouteFindError::no_route());
    }
    if (!walk_forward(fw, s.start, meeting.node, n, result.path)) return std::unexpected(RouteFindError::no_route());
    std::uint32_t node = bw.pred(meeting.node);
    for (std::uint32_t guard = 0; node != kNoNode; ++guard) {
        if (guard > n) return std::unexpected(RouteFindError::no_route());
        result.path.push_back(node);
        node = bw.pred(node);
    }
    if (result.path.empty() || result.path.front() != s.start || result.path.back() != s.end)
        return std::unexpected(RouteFindError::no_route());
    result.cost = meeting.best;
    return result;
}

}  // namespace

template <class Profile>
RouteOutcome bidirectional(Search<Profile>& s) {
    SearchWorkspace::Impl& ws = s.ws;
    ws.need_node_labels(!s.toward_end);
    ws.forward_queue.clear();
    ws.backward_queue.clear();
    const NodeCoord cs = s.g.node_coord(s.start);
    const NodeCoord ce = s.g.node_coord(s.end);
    Direction fw{ws.forward, ws.forward_queue, DistanceFrom(ce.lat, ce.lon), ws.mark, true};
    Direction bw{ws.backward, ws.backward_queue, DistanceFrom(cs.lat, cs.lon), ws.mark, false};
    const bool landmarks = s.toward_end.has_value();
    if (landmarks) {
        fw.to_end = bw.to_end = &*s.toward_end;
        fw.from_start = bw.from_start = &*s.from_start;
    }
    fw.improve(s, s.start, kNoNode, 0.0);
    bw.improve(s, s.end, kNoNode, 0.0);

    Meeting meeting;
    std::uint64_t steps = 0;
    bool limit_hit = false;
    while (true) {
        if ((!fw.queue.empty() || !bw.queue.empty()) && steps >= s.max_steps) {
            log::info(kTarget, "Route search hit step limit ({} steps)", s.max_steps);
            limit_hit = true;
            break;
        }
        if (fw.queue.empty() && bw.queue.empty()) break;
        const double top_f = fw.top_key();
        const double top_b = bw.top_key();
        if (meeting.best < kUnreached && meeting.best <= top_f && meeting.best <= top_b) break;
        // With the shared potential the keys of a meeting node add up to its path's cost.
        if (landmarks && meeting.best < kUnreached && top_f + top_b >= meeting.best) break;
        if (meeting.node != kNoNode && steps > meeting.first_steps + kPostMeetingCap) {
            log::info(kTarget, "Bidirectional A*: stopping after {} post-meeting expansions (best cost {})",
                      kPostMeetingCap, text::fixed(meeting.best, 1));
            break;
        }
        const bool forward = bw.queue.empty() || top_b >= top_f;
        const std::uint32_t u = (forward ? fw.queue.pop() : bw.queue.pop()).node;
        ++steps;
        const bool ok = forward ? expand<Profile, true>(s, fw, bw, u, steps, meeting)
                                : expand<Profile, false>(s, bw, fw, u, steps, meeting);
        if (!ok) return graph_failure(ws);
    }
    return assemble(s, fw, bw, meeting, steps, limit_hit);
}

template RouteOutcome bidirectional(Search<CarProfile>&);
template RouteOutcome bidirectional(Search<EvProfile>&);

}  // namespace quorvel_routing::router_detail
