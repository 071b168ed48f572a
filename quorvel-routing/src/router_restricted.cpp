// The restricted searches: unidirectional A* over (node, incoming edge) where the graph has
// restriction pairs, and over (previous node's OSM id, node) where it has OSM triples only.
//
// Both name a state by a slot: the edge it was reached over, or the edge count for the start
// without an incoming edge. In the triple form a state is (previous node, node), so parallel
// edges share the slot of the first of them in stored order.

#include <algorithm>
#include <limits>

#include "router_internal.hpp"

namespace quorvel_routing::router_detail {

namespace {

// The node a slot stands for. The start slot may be an approach edge this search never
// relaxed, so it is named outright; every other edge slot was relaxed and has its memo.
template <class Profile>
std::uint32_t node_of_slot(const Search<Profile>& s, std::uint32_t slot, std::uint32_t start_slot) {
    if (slot == start_slot) return s.start;
    return s.ws.edge_memo[slot].target;
}

// Records `cost` for a slot when it improves on the recorded best.
inline bool improve(SearchWorkspace::Impl& ws, std::uint32_t slot, double cost, std::uint32_t pred) {
    // Every recorded best is below f64::MAX, so such a cost improves nothing.
    if (!(cost < kUnreached)) return false;
    EdgeMemo& label = ws.edge_memo[slot];
    if (label.label_mark == ws.mark && !(cost < label.best - 1e-12)) return false;
    label.best = cost;
    label.pred = pred;
    label.label_mark = ws.mark;
    return true;
}

inline void record_start(SearchWorkspace::Impl& ws, std::uint32_t slot) {
    EdgeMemo& label = ws.edge_memo[slot];
    label.best = 0.0;
    label.pred = slot;
    label.label_mark = ws.mark;
}

// A popped entry is stale when a cheaper cost was recorded for its state after it was queued.
inline bool stale(const SearchWorkspace::Impl& ws, std::uint32_t slot, double cost) {
    const EdgeMemo& label = ws.edge_memo[slot];
    return label.label_mark != ws.mark || cost > label.best + 1e-9;
}

// The finishing step of both forms: the path from the start to the goal state just popped,
// along predecessor slots.
template <class Profile>
RouteOutcome finish(const Search<Profile>& s, std::uint32_t slot, std::uint32_t start_slot, double cost,
                    std::uint64_t pops) {
    RouteSearchResult result;
    result.path.push_back(s.end);
    const std::size_t bound = std::size_t(s.g.edge_count()) + s.g.node_count();
    for (std::size_t guard = 0; slot != start_slot; ++guard) {
        const EdgeMemo& label = s.ws.edge_memo[slot];
        if (guard > bound || label.label_mark != s.ws.mark) return std::unexpected(RouteFindError::no_route());
        slot = label.pred;
        result.path.push_back(node_of_slot(s, slot, start_slot));
    }
    std::reverse(result.path.begin(), result.path.end());
    result.cost = cost;
    result.nodes_explored = pops;
    return result;
}

bool pairs_start_with(const MappedGraph& g, std::uint32_t edge) {
    const auto pairs = g.restriction_pairs();
    auto it = std::lower_bound(pairs.begin(), pairs.end(), RestrictionPair{edge, 0});
    return it != pairs.end() && it->from_edge == edge;
}

bool triples_run_through(const MappedGraph& g, std::int64_t from, std::int64_t via) {
    const auto triples = g.osm_triples();
    auto it = std::lower_bound(triples.begin(), triples.end(),
                               OsmTriple{from, via, std::numeric_limits<std::int64_t>::min()});
    return it != triples.end() && it->from == from && it->via == via;
}

// ---- pair-restricted ---------------------------------------------------------------------------

// What the incoming edge of a popped state adds to every move out of it: the restrictions to
// look up and the bearing of the turn penalty. No edge: the start without an approach edge.
struct Incoming {
    std::uint32_t edge = kNoEdge;
    std::int64_t source_osm = 0;
    double bearing = 0.0;
    bool pairs = false;    // some restriction pair starts with this edge
    bool triples = false;  // some triple runs through its source and target
};

template <class Profile>
bool incoming_of(Search<Profile>& s, const PairEntry& top, std::uint32_t start_slot, std::uint32_t out_degree,
                 Incoming& in) {
    if (top.slot == s.g.edge_count()) return true;
    // Only the start state's approach edge may not have been relaxed yet; its source needs the
    // search over the node table.
    const bool approach_edge = top.slot == start_slot && s.ws.edge_memo[top.slot].mark != s.ws.mark;
    EdgeMemo* m = s.edge(top.slot, approach_edge ? s.g.edge_source(top.slot) : kNoNode);
    if (m == nullptr) return false;
    const std::uint32_t source = m->source;
    const bool has_triples = !s.g.osm_triples().empty();
    if (!(m->restrictions & kRestrictionsKnown)) {
        m->restrictions = kRestrictionsKnown;
        if (pairs_start_with(s.g, top.slot)) m->restrictions |= kPairsFrom;
        if (has_triples && triples_run_through(s.g, s.g.node_osm_id(source), s.g.node_osm_id(top.node)))
            m->restrictions |= kTriplesThrough;
    }
    in.edge = top.slot;
    in.pairs = (m->restrictions & kPairsFrom) != 0;
    in.triples = (m->restrictions & kTriplesThrough) != 0;
    if (in.triples) in.source_osm = s.g.node_osm_id(source);
    if (out_degree >= 2) in.bearing = s.bearing(*m);
    return true;
}

// Relaxes every move out of the popped state; false on a corrupt record.
template <class Profile>
bool expand_pair(Search<Profile>& s, const PairEntry& top, std::uint32_t start_slot,
                 const std::optional<std::int64_t>& approach) {
    const MappedGraph& g = s.g;
    const std::uint32_t u = top.node;
    auto range = g.out_edges(u);
    if (!range) {
        s.ws.error = std::move(range).error();
        return false;
    }
    const std::uint32_t out_degree = range->size();
    Incoming in;
    if (!incoming_of(s, top, start_slot, out_degree, in)) return false;
    const bool approach_triples = in.edge == kNoEdge && approach && u == s.start && !g.osm_triples().empty();
    const std::int64_t u_osm = in.triples || approach_triples ? g.node_osm_id(u) : 0;

    for (std::uint32_t e : *range) {
        EdgeMemo* m = s.edge(e, u);
        if (m == nullptr) return false;
        const std::uint32_t v = m->target;
        if (approach_triples && g.has_osm_triple(*approach, u_osm, g.node_osm_id(v))) continue;
        if (in.pairs && g.has_restriction_pair(in.edge, e)) continue;
        if (in.triples && g.has_osm_triple(in.source_osm, u_osm, g.node_osm_id(v))) continue;
        auto penalty = penalty_if_usable(s.ep, *m, u, v);
        if (!penalty) continue;
        double turn = 0.0;
        if (in.edge != kNoEdge && out_degree >= 2) turn = turn_penalty_of(in.bearing, s.bearing(*m), out_degree);
        const double nd = top.cost + static_cast<double>(m->cost) + *penalty + turn;
        if (improve(s.ws, e, nd, top.slot)) s.ws.pair_queue.push({nd + s.node(v).h, nd, v, e});
    }
    return true;
}

// ---- triple-restricted -------------------------------------------------------------------------

// The slot of the start state (approach node's OSM id, start): the first edge into the start
// from the approach node when there is one, so that arriving over it is the same state.
template <class Profile>
Result<std::uint32_t> triple_start_slot(const Search<Profile>& s, const std::optional<std::int64_t>& approach) {
    const std::uint32_t none = s.g.edge_count();
    if (!approach) return none;
    const std::optional<std::uint32_t> into = QR_TRY(s.g.incoming_edge_idx_from_source_osm(s.start, *approach));
    if (!into) return none;
    const EdgeRange range = QR_TRY(s.g.out_edges(s.g.edge_source(*into)));
    for (std::uint32_t e : range) {
        const EdgeFields f = QR_TRY(s.g.edge_fields(e));
        if (f.target == s.start) return e;
    }
    return none;
}

template <class Profile>
bool expand_triple(Search<Profile>& s, const TripleEntry& top) {
    const MappedGraph& g = s.g;
    const std::uint32_t u = top.node;
    auto range = g.out_edges(u);
    if (!range) {
        s.ws.error = std::move(range).error();
        return false;
    }
    const std::int64_t u_osm = g.node_osm_id(u);
    const bool triples = triples_run_through(g, top.prev_osm, u_osm);
    for (std::uint32_t e : *range) {
        const EdgeMemo* m = s.edge(e, u);
        if (m == nullptr) return false;
        const std::uint32_t v = m->target;
        if (triples && g.has_osm_triple(top.prev_osm, u_osm, g.node_osm_id(v))) continue;
        auto penalty = penalty_if_usable(s.ep, *m, u, v);
        if (!penalty) continue;
        const double nd = top.cost + static_cast<double>(m->cost) + *penalty;
        // The state (u, v) is the slot of the first edge u -> v; earlier edges have their memos.
        std::uint32_t slot = range->begin_edge;
        while (slot != e && s.ws.edge_memo[slot].target != v) ++slot;
        if (improve(s.ws, slot, nd, top.slot)) s.ws.triple_queue.push({u_osm, nd + s.node(v).h, nd, v, slot});
    }
    return true;
}

}  // namespace

template <class Profile>
RouteOutcome pair_restricted(Search<Profile>& s, const std::optional<std::int64_t>& approach) {
    SearchWorkspace::Impl& ws = s.ws;
    ws.need_memos(!s.toward_end);
    s.trig = true;
    std::uint32_t start_slot = s.g.edge_count();
    if (approach) {
        auto found = s.g.incoming_edge_idx_from_source_osm(s.start, *approach);
        if (!found) return std::unexpected(RouteFindError::graph_error(std::move(found).error()));
        if (*found) start_slot = **found;
    }
    record_start(ws, start_slot);
    ws.pair_queue.clear();
    ws.pair_queue.push({s.node(s.start).h, 0.0, s.start, start_slot});

    std::uint64_t pops = 0;
    while (!ws.pair_queue.empty()) {
        if (pops >= s.max_steps) return std::unexpected(RouteFindError::step_limit(s.max_steps));
        const PairEntry top = ws.pair_queue.pop();
        ++pops;
        if (stale(ws, top.slot, top.cost)) continue;
        if (top.node == s.end) return finish(s, top.slot, start_slot, top.cost, pops);
        if (!expand_pair(s, top, start_slot, approach)) return graph_failure(ws);
    }
    return std::unexpected(RouteFindError::no_route());
}

template <class Profile>
RouteOutcome triple_restricted(Search<Profile>& s, const std::optional<std::int64_t>& approach) {
    SearchWorkspace::Impl& ws = s.ws;
    ws.need_memos(!s.toward_end);
    auto start_slot = triple_start_slot(s, approach);
    if (!start_slot) return std::unexpected(RouteFindError::graph_error(std::move(start_slot).error()));
    record_start(ws, *start_slot);
    ws.triple_queue.clear();
    const std::int64_t start_prev = approach.value_or(std::numeric_limits<std::int64_t>::min());
    ws.triple_queue.push({start_prev, s.node(s.start).h, 0.0, s.start, *start_slot});

    std::uint64_t pops = 0;
    while (!ws.triple_queue.empty()) {
        if (pops >= s.max_steps) return std::unexpected(RouteFindError::step_limit(s.max_steps));
        const TripleEntry top = ws.triple_queue.pop();
        ++pops;
        if (stale(ws, top.slot, top.cost)) continue;
        if (top.node == s.end) return finish(s, top.slot, *start_slot, top.cost, pops);
        if (!expand_triple(s, top)) return graph_failure(ws);
    }
    return std::unexpected(RouteFindError::no_route());
}

template RouteOutcome pair_restricted(Search<CarProfile>&, const std::optional<std::int64_t>&);
template RouteOutcome pair_restricted(Search<EvProfile>&, const std::optional<std::int64_t>&);
template RouteOutcome triple_restricted(Search<CarProfile>&, const std::optional<std::int64_t>&);
template RouteOutcome triple_restricted(Search<EvProfile>&, const std::optional<std::int64_t>&);

}  // namespace quorvel_routing::router_detail
