#pragma once
// What the route search's sources share and nobody else needs: the search workspace, the per-
// search memos of edges and nodes, the heuristic, and the usability test of every form.

#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quorvel_routing/landmarks.hpp"
#include "quorvel_routing/router.hpp"
#include "quorvel_routing/spatial.hpp"
#include "search_heap.hpp"

namespace quorvel_routing::router_detail {

inline constexpr std::string_view kTarget = "quorvel_routing::router";
inline constexpr double kUnreached = std::numeric_limits<double>::max();

// ---- memory ------------------------------------------------------------------------------------

// An array whose fresh memory is zero and untouched: large blocks are anonymous mappings, whose
// pages the kernel supplies zeroed on first touch, so a search over a big graph pays only for
// the pages it reaches.
template <class T>
class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    ZeroedArray() = default;
    // `populate`: a search that will reach most of a small array (up to a few megabytes) is
    // better served by the kernel supplying all its pages at once than by a fault per page.
    ZeroedArray(std::size_t n, bool populate) : size_(n), bytes_(std::max<std::size_t>(n, 1) * sizeof(T)) {
        void* p = nullptr;
        if (bytes_ >= kMapThreshold) {
            const int flags = populate && bytes_ <= kPopulateLimit ? MAP_POPULATE : 0;
            p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
        } else {
            p = std::calloc(1, bytes_);
            if (p == nullptr) throw std::bad_alloc();
        }
        data_ = static_cast<T*>(p);
    }
    ZeroedArray(ZeroedArray&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), bytes_(std::exchange(o.bytes_, 0)) {}
    ZeroedArray& operator=(ZeroedArray&& o) noexcept {
        if (this != &o) {
            release();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            bytes_ = std::exchange(o.bytes_, 0);
        }
        return *this;
    }
    ZeroedArray(const ZeroedArray&) = delete;
    ZeroedArray& operator=(const ZeroedArray&) = delete;
    ~ZeroedArray() { release(); }

    [[nodiscard]] std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    // Back to all zero (only when the search marks wrap around).
    void zero() {
        if (data_ != nullptr) std::memset(static_cast<void*>(data_), 0, bytes_);
    }

private:
    static constexpr std::size_t kMapThreshold = 256 * 1024;
    static constexpr std::size_t kPopulateLimit = 8 * 1024 * 1024;
    void release() {
        if (data_ == nullptr) return;
        if (bytes_ >= kMapThreshold) ::munmap(data_, bytes_);
        else std::free(data_);
        data_ = nullptr;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t bytes_ = 0;
};

// ---- per-search records ------------------------------------------------------------------------
// Every record carries the mark of the search that wrote it; a record with an older mark (zero in
// fresh memory) is unreached or not yet computed, so nothing is reset between searches.

// One search's record of an edge: what it knows of the edge (filled when it first meets it) and,
// in the restricted forms, the label of the state "arrived over this edge". Both halves sit in
// one record so that relaxing an edge touches one place. The record past the last edge is the
// start's state without an incoming edge.
struct EdgeMemo {
    double bearing;  // initial bearing source -> target in degrees; NaN until asked for
    float cost;      // the profile's cost
    std::uint32_t source;
    std::uint32_t target;
    std::uint32_t mark;
    std::uint8_t access_class;
    // Restriction lookups that can be skipped (pair-restricted search, edge as incoming edge):
    std::uint8_t restrictions;  // kRestrictionsKnown | kPairsFrom | kTriplesThrough

    double best;               // best cost of the state
    std::uint32_t pred;        // the predecessor state's edge
    std::uint32_t label_mark;  // the search that recorded best and pred
};
inline constexpr std::uint8_t kRestrictionsKnown = 1;
inline constexpr std::uint8_t kPairsFrom = 2;       // some restriction pair starts with this edge
inline constexpr std::uint8_t kTriplesThrough = 4;  // some triple runs (source, target, ...)

// What one search knows of a node: its heuristic and the trigonometry of its latitude.
struct NodeMemo {
    double h;
    double sin_lat;
    double cos_lat;
    float lon;
    std::uint32_t mark;
};

// One direction of the bidirectional search. Reached when mark >= the search's mark, settled
// when mark == the search's mark + 1.
struct NodeLabel {
    double distance;
    double h;
    std::uint32_t pred;  // node
    std::uint32_t mark;
};

struct PairEntry {
    double key;
    double cost;
    std::uint32_t node;
    std::uint32_t slot;
};
struct PairEntryLess {
    bool operator()(const PairEntry& a, const PairEntry& b) const { return a.key > b.key; }
};

struct TripleEntry {
    std::int64_t prev_osm;
    double key;
    double cost;
    std::uint32_t node;
    std::uint32_t slot;
};
// Smallest key first; on equal keys the larger node index, then the larger previous OSM id.
struct TripleEntryLess {
    bool operator()(const TripleEntry& a, const TripleEntry& b) const {
        if (a.key != b.key) return a.key > b.key;
        if (a.node != b.node) return a.node < b.node;
        return a.prev_osm < b.prev_osm;
    }
};

struct NodeEntry {
    double key;
    std::uint32_t node;
};
struct NodeEntryLess {
    bool operator()(const NodeEntry& a, const NodeEntry& b) const { return a.key > b.key; }
};

}  // namespace quorvel_routing::router_detail

namespace quorvel_routing {

struct SearchWorkspace::Impl {
    std::uint32_t nodes = 0;
    std::uint32_t edges = 0;
    std::uint32_t mark = 0;  // even; this search's records carry mark (or mark + 1)

    router_detail::ZeroedArray<router_detail::EdgeMemo> edge_memo;  // edge count + 1
    router_detail::ZeroedArray<router_detail::NodeMemo> node_memo;
    router_detail::ZeroedArray<router_detail::NodeLabel> forward;
    router_detail::ZeroedArray<router_detail::NodeLabel> backward;
    search_heap::QuadHeap<router_detail::PairEntry, router_detail::PairEntryLess> pair_queue;
    search_heap::QuadHeap<router_detail::TripleEntry, router_detail::TripleEntryLess> triple_queue;
    search_heap::QuadHeap<router_detail::NodeEntry, router_detail::NodeEntryLess> forward_queue;
    search_heap::QuadHeap<router_detail::NodeEntry, router_detail::NodeEntryLess> backward_queue;
    Error error;  // the corrupt record a search met

    // Starts a search on `graph`: fits the arrays to its size and takes a new mark.
    void begin(const MappedGraph& graph);
    // The arrays of the restricted forms and of the bidirectional form, made on first use.
    // `wide`: the search is expected to reach most of the graph (no landmarks to narrow it).
    void need_memos(bool wide);
    void need_node_labels(bool wide);
};

namespace router_detail {

// Initial bearing in degrees, 0 <= b < 360, from the sines and cosines of both latitudes.
inline double bearing_from_trig(double sin1, double cos1, double lon1, double sin2, double cos2, double lon2) {
    constexpr double kRadToDeg = 57.29577951308232;
    const double dlon = (lon2 - lon1) * kDegToRad;
    const double y = std::sin(dlon) * cos2;
    const double x = cos1 * sin2 - sin1 * cos2 * std::cos(dlon);
    const double b = std::atan2(y, x) * kRadToDeg + 360.0;
    // b lies in [180, 540]: one subtraction, exact there, does what fmod(b, 360) does.
    return b >= 360.0 ? b - 360.0 : b;
}

// ---- heuristic ---------------------------------------------------------------------------------

// Lower bound of the cost of covering d metres.
struct Heuristic {
    bool distance_only = false;  // car-short: the distance itself
    double max_speed_mps = 1.0;  // car-fast: distance / largest speed
    bool ev = false;
    double ev_base = 0.0, ev_time_weight = 0.0, ev_max_speed_mps = 1.0;

    explicit Heuristic(const CarProfile& p) : distance_only(p.distance_only), max_speed_mps(p.max_speed_ms()) {}
    explicit Heuristic(const EvProfile& p)
        : ev(true),
          ev_base(static_cast<double>(p.base_consumption_wh_per_km)),
          ev_time_weight(static_cast<double>(p.time_weight)),
          ev_max_speed_mps(static_cast<double>(p.max_speed_kmh) / 3.6) {}

    [[nodiscard]] double operator()(double d) const {
        if (ev) return 0.08 * ev_base * d / 1000.0 + d * ev_time_weight / ev_max_speed_mps;
        if (distance_only) return d;
        return d / max_speed_mps;
    }
};

// The edge cost of a profile kind, from raw edge fields.
template <class Profile>
using EdgeCostOf = std::conditional_t<std::is_same_v<Profile, CarProfile>, CarEdgeCost, EvEdgeCost>;

// Landmark bounds of one search: of the cost from a node to the end (forward), or from the start
// to a node (the backward half of the bidirectional form).
struct LandmarkPotential {
    const Landmarks* lm = nullptr;
    LandmarkMetric metric = LandmarkMetric::Time;
    std::uint32_t fixed = 0;  // the end (toward it) or the start (from it)
    bool toward = true;

    [[nodiscard]] double operator()(std::uint32_t v) const {
        const std::uint32_t* vf = lm->from_landmarks(metric, v);
        const std::uint32_t* vt = lm->to_landmarks(metric, v);
        const std::uint32_t* ff = lm->from_landmarks(metric, fixed);
        const std::uint32_t* ft = lm->to_landmarks(metric, fixed);
        const std::int64_t q = toward ? landmark_bound_quanta(vf, vt, ff, ft, lm->count())
                                      : landmark_bound_quanta(ff, ft, vf, vt, lm->count());
        return static_cast<double>(q) * lm->quantum(metric);
    }
};

// ---- one search --------------------------------------------------------------------------------

struct Endpoints {
    PrivateIsland start_island;
    PrivateIsland end_island;
};

// The request and the workspace of one search, with the memo lookups every form makes.
template <class Profile>
struct Search {
    const MappedGraph& g;
    SearchWorkspace::Impl& ws;
    Endpoints ep;
    EdgeCostOf<Profile> cost;
    Heuristic h;
    DistanceFrom goal;  // the heuristic's target
    std::uint32_t start;
    std::uint32_t end;
    std::uint64_t max_steps;
    bool trig = false;  // keep each node's latitude sine and cosine (for bearings)
    // With landmarks: the bounds that replace the straight-line heuristic.
    std::optional<LandmarkPotential> toward_end;
    std::optional<LandmarkPotential> from_start;

    // The memo of edge e leaving `source`, filled on first use; null on a corrupt record
    // (ws.error says which).
    EdgeMemo* edge(std::uint32_t e, std::uint32_t source) {
        EdgeMemo& m = ws.edge_memo[e];
        if (m.mark == ws.mark) return &m;
        EdgeFields fields;
        if (!g.read_edge_fields(e, fields)) {
            ws.error = g.edge_fields(e).error();
            return nullptr;
        }
        m.bearing = std::numeric_limits<double>::quiet_NaN();
        m.cost = cost(fields);
        m.source = source;
        m.target = fields.target;
        m.access_class = fields.access_class;
        m.restrictions = 0;
        m.mark = ws.mark;
        return &m;
    }

    // The memo of node v, filled on first use.
    const NodeMemo& node(std::uint32_t v) {
        NodeMemo& m = ws.node_memo[v];
        if (m.mark == ws.mark) return m;
        const NodeCoord c = g.node_coord(v);
        m.h = toward_end ? (*toward_end)(v) : h(goal.to_m(static_cast<double>(c.lat), static_cast<double>(c.lon)));
        if (trig) {
            const double phi = static_cast<double>(c.lat) * kDegToRad;
            m.sin_lat = std::sin(phi);
            m.cos_lat = std::cos(phi);
            m.lon = c.lon;
        }
        m.mark = ws.mark;
        return m;
    }

    // The bearing of an edge, computed once per search.
    double bearing(EdgeMemo& m) {
        if (!std::isnan(m.bearing)) return m.bearing;
        const NodeMemo& a = node(m.source);
        const NodeMemo& b = node(m.target);
        m.bearing = bearing_from_trig(a.sin_lat, a.cos_lat, static_cast<double>(a.lon), b.sin_lat, b.cos_lat,
                                      static_cast<double>(b.lon));
        return m.bearing;
    }
};

inline std::optional<double> access_penalty_of(std::uint8_t access_class, float cost, bool terminus) {
    if (access_class == 0) return 0.0;
    if (access_class <= 3) return terminus ? 0.0 : 9.0 * static_cast<double>(cost);
    if (access_class == 4 && terminus) return 0.0;
    return std::nullopt;
}

// The usability test of every form: the penalty an edge adds for its access class on top of its
// cost, or none when it may not be used (impassable, or barred by its class). The terminus test
// (four set probes) runs only for the classes that need it.
[[gnu::always_inline]] inline std::optional<double> penalty_if_usable(const Endpoints& ep, float cost, std::uint8_t access_class,
                                                               std::uint32_t source, std::uint32_t target) {
    if (!(cost < kImpassableCost)) return std::nullopt;
    if (access_class == 0) return 0.0;
    if (access_class > 4) return std::nullopt;
    return access_penalty_of(access_class, cost, edge_is_terminus(ep.start_island, ep.end_island, source, target));
}
[[gnu::always_inline]] inline std::optional<double> penalty_if_usable(const Endpoints& ep, const EdgeMemo& m, std::uint32_t source,
                                                               std::uint32_t target) {
    return penalty_if_usable(ep, m.cost, m.access_class, source, target);
}

// Angles in [0, 360): |a - b| and b - a + 360 stay below 720, where one exact subtraction does
// what fmod(x, 360) does.
inline double turn_penalty_of(double bearing_in_deg, double bearing_out_deg, std::uint32_t out_degree) {
    double t = 0.0;
    if (out_degree >= 3) {
        double d = std::fabs(bearing_in_deg - bearing_out_deg);
        if (d >= 360.0) d -= 360.0;
        if (d > 180.0) d = 360.0 - d;
        if (d > 150.0) t = 500.0;
    }
    if (out_degree >= 2) {
        double turn = bearing_out_deg - bearing_in_deg + 360.0;
        if (turn >= 360.0) turn -= 360.0;
        if (turn > 180.0) {
            const double left = 360.0 - turn;
            if (left > 90.0) {
                const double r = (left - 90.0) / 90.0;
                t += r * r * 500.0;
            }
        }
    }
    return t;
}

inline RouteOutcome graph_failure(SearchWorkspace::Impl& ws) {
    return std::unexpected(RouteFindError::graph_error(std::move(ws.error)));
}

// The private islands of both ends; fails on an index outside the graph or a corrupt record.
[[nodiscard]] Result<Endpoints> endpoints(const MappedGraph& g, std::uint32_t start, std::uint32_t end);

template <class Profile>
RouteOutcome bidirectional(Search<Profile>& s);
template <class Profile>
RouteOutcome pair_restricted(Search<Profile>& s, const std::optional<std::int64_t>& approach);
template <class Profile>
RouteOutcome triple_restricted(Search<Profile>& s, const std::optional<std::int64_t>& approach);

}  // namespace router_detail
}  // namespace quorvel_routing
