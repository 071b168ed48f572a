// Nearest-node and radius search over the file's cell grid, best-first by a lower bound on the
// distance from the query point to each cell.

#include "graph_format.hpp"
#include "quorvel_routing/graph.hpp"
#include "quorvel_routing/spatial.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>

namespace quorvel_routing {

using graph_format::read_u32;

namespace {
// Clamps x into [lo, hi]. Applied to each coordinate of the query, it gives the point of a cell
// that is nearest in latitude and longitude.
double clamp_to(double x, double lo, double hi) { return std::max(lo, std::min(x, hi)); }

// Packs the row into the high 32 bits and the column into the low 32 bits, so each (row, col) pair
// gets its own key. Both are cast to unsigned 32 bits first so that a negative value cannot
// sign-extend over the other half. For example, row 2 and column 5 give 0x0000000200000005.
std::uint64_t cell_key(std::int32_t row, std::int32_t col) {
    return std::uint64_t(std::uint32_t(row)) << 32 | std::uint32_t(col);
}

// Query point with the cosine of its latitude computed once.
struct Query {
    double lat;
    double lon;
    DistanceFrom from;
    // Distances above this are rejected by candidate_distance, and cells whose bound is above it
    // are pruned.
    double limit_m;
    NodeTest test;

    Query(double lat_deg, double lon_deg, double limit, NodeTest node_test)
        : lat(lat_deg), lon(lon_deg), from(lat_deg, lon_deg), limit_m(limit), test(node_test) {}

    // Measures from the query to the cell point found by clamping the query's latitude and
    // longitude into the cell's ranges. A query inside the cell yields zero. Both searches use
    // this value as a cell's queue priority and to prune cells.
    double lower_bound_m(const CellBounds& cell) const {
        return distance_m(clamp_to(lat, cell.south, cell.north), clamp_to(lon, cell.west, cell.east));
    }
    double distance_m(double lat2_deg, double lon2_deg) const { return from.to_m(lat2_deg, lon2_deg); }
    // The distance to a node that passes the test and lies within the limit.
    std::optional<double> candidate_distance(const MappedGraph& graph, std::uint32_t node) const {
        // The test runs before the coordinate is read, so rejected nodes cost no distance
        // computation. A distance exactly equal to limit_m is kept.
        if (!test(node)) return std::nullopt;
        const NodeCoord c = graph.node_coord(node);
        const double d = distance_m(c.lat, c.lon);
        return d <= limit_m ? std::optional<double>(d) : std::nullopt;
    }
};
}  // namespace

// Takes a query inside the cell and returns the smallest haversine distance to any of the four
// edges. North and south edges are measured at the clamped longitude, east and west edges at the
// clamped latitude. find_nearest stops searching once its best node is closer than this value.
double dist_query_inside_cell_to_boundary_m(double lat, double lon, const CellBounds& cell) {
    const auto distance = [&](double lat2, double lon2) { return haversine_m(lat, lon, lat2, lon2); };
    const double clat = clamp_to(lat, cell.south, cell.north);
    const double clon = clamp_to(lon, cell.west, cell.east);
    return std::min(std::min(distance(cell.south, clon), distance(cell.north, clon)),
                    std::min(distance(clat, cell.west), distance(clat, cell.east)));
}

// Uses the same grid_cell_of and float precision as the writer. A point outside the grid gives
// nullopt, and both searches then return an empty result rather than an error.
std::optional<GridCell> MappedGraph::query_cell(double lat, double lon) const {
    const GridCell cell = graph_format::grid_cell_of(header_, static_cast<float>(lat), static_cast<float>(lon));
    if (cell.row < 0 || cell.col < 0 || std::uint32_t(cell.row) >= grid_rows() || std::uint32_t(cell.col) >= grid_cols())
        return std::nullopt;
    return cell;
}

// Row and column are not checked against the grid. For example, with min_lat 10, size 0.5 and row
// 3, the cell spans latitude 11.5 to 12.0.
CellBounds MappedGraph::cell_bounds(std::int32_t row, std::int32_t col) const {
    const double size = cell_size_deg();
    const double south = double(min_lat()) + double(row) * size;
    const double west = double(min_lon()) + double(col) * size;
    return CellBounds{south, south + size, west, west + size};
}

namespace {
using CellQueue = std::priority_queue<CellLb, std::vector<CellLb>, std::greater<>>;
}  // namespace

// Calls visit on each listed node in stored order. An index not below node_count stops the walk
// with an error, but visit has already run for the earlier nodes. The error names the cell by its
// flat number row * cols + col.
Result<void> MappedGraph::for_each_cell_node(std::int32_t row, std::int32_t col,
                                             absl::FunctionRef<void(std::uint32_t)> visit) const {
    const auto slice = QR_TRY(graph_format::read_cell(cell_offsets_, cell_nodes_, header_, row, col));
    for (std::uint32_t j = 0; j < slice.count; ++j) {
        const std::uint32_t node = read_u32(slice.first + 4 * std::uint64_t(j));
        if (node >= node_count())
            return fail(fmt::format("Corrupt graph file: cell {} (row {}, column {}) lists node {} (the file has {} nodes)",
                                    std::uint64_t(row) * grid_cols() + std::uint64_t(col), row, col, node, node_count()));
        visit(node);
    }
    return {};
}

namespace {
// Pushes the four neighbours of (row, col) that lie inside the grid and within the limit.
template <class BoundsFn, class LowerBoundFn>
void push_neighbours(CellQueue& queue, std::int32_t row, std::int32_t col, std::uint32_t rows, std::uint32_t cols,
                     double limit_m, BoundsFn&& bounds, LowerBoundFn&& lower_bound) {
    // Neighbour coordinates are widened to 64 bits, so row - 1 at row 0 or col + 1 at the int32
    // maximum cannot overflow before the range check.
    const std::int64_t around[4][2] = {{row - std::int64_t(1), col}, {row + std::int64_t(1), col},
                                       {row, col - std::int64_t(1)}, {row, col + std::int64_t(1)}};
    for (const auto& rc : around) {
        if (rc[0] < 0 || rc[1] < 0 || rc[0] >= std::int64_t(rows) || rc[1] >= std::int64_t(cols)) continue;
        const auto r = static_cast<std::int32_t>(rc[0]);
        const auto c = static_cast<std::int32_t>(rc[1]);
        const double lb = lower_bound(bounds(r, c));
        // Cells above the limit are never queued. A cell can be queued more than once, and the pop
        // loop drops the repeats through the visited set.
        if (lb <= limit_m) queue.push(CellLb{lb, r, c});
    }
}
}  // namespace

Result<std::optional<NearestNode>> MappedGraph::find_nearest(double lat, double lon, double max_dist_m,
                                                             NodeTest test) const {
    // A query outside the grid is an empty result, not a failure.
    const auto start = query_cell(lat, lon);
    if (!start) return std::optional<NearestNode>();
    const Query query(lat, lon, max_dist_m, test);
    const auto bounds = [this](std::int32_t r, std::int32_t c) { return cell_bounds(r, c); };
    const auto lower_bound = [&query](const CellBounds& b) { return query.lower_bound_m(b); };

    const double d_inside = dist_query_inside_cell_to_boundary_m(lat, lon, cell_bounds(start->row, start->col));
    std::optional<NearestNode> best;
    const auto consider = [&](std::uint32_t node) {
        const auto d = query.candidate_distance(*this, node);
        // Strict less-than keeps the first node seen among equal distances.
        if (d && (!best || *d < best->distance_m)) best = NearestNode{node, *d};
    };
    QR_TRY(for_each_cell_node(start->row, start->col, consider));
    // If the best node in the start cell is closer than any edge of that cell, the search returns
    // without touching a neighbour.
    if (best && best->distance_m < d_inside) return best;

    absl::flat_hash_set<std::uint64_t> visited;
    visited.insert(cell_key(start->row, start->col));
    CellQueue queue;
    push_neighbours(queue, start->row, start->col, grid_rows(), grid_cols(), max_dist_m, bounds, lower_bound);
    while (!queue.empty()) {
        const CellLb entry = queue.top();
        queue.pop();
        // Cells come off the queue in order of their bound. A cell is skipped when its bound is
        // beyond the limit, or when the best node so far is no farther than the bound.
        if (entry.lower_bound_m > max_dist_m || (best && best->distance_m <= entry.lower_bound_m)) continue;
        if (!visited.insert(cell_key(entry.row, entry.col)).second) continue;
        QR_TRY(for_each_cell_node(entry.row, entry.col, consider));
        // The same early stop as for the start cell, checked after each cell is scanned.
        if (best && best->distance_m < d_inside) break;
        push_neighbours(queue, entry.row, entry.col, grid_rows(), grid_cols(), max_dist_m, bounds, lower_bound);
    }
    return best;
}

// Unlike find_nearest, this has no early stop: it scans every reachable cell whose bound is within
// radius_m and keeps every passing node.
Result<std::vector<NearestNode>> MappedGraph::find_within(double lat, double lon, double radius_m,
                                                          NodeTest test) const {
    std::vector<NearestNode> result;
    const auto start = query_cell(lat, lon);
    if (!start) return result;
    const Query query(lat, lon, radius_m, test);
    const auto bounds = [this](std::int32_t r, std::int32_t c) { return cell_bounds(r, c); };
    const auto lower_bound = [&query](const CellBounds& b) { return query.lower_bound_m(b); };

    const auto collect = [&](std::uint32_t node) {
        if (const auto d = query.candidate_distance(*this, node)) result.push_back(NearestNode{node, *d});
    };
    QR_TRY(for_each_cell_node(start->row, start->col, collect));
    absl::flat_hash_set<std::uint64_t> visited;
    visited.insert(cell_key(start->row, start->col));
    CellQueue queue;
    push_neighbours(queue, start->row, start->col, grid_rows(), grid_cols(), radius_m, bounds, lower_bound);
    while (!queue.empty()) {
        const CellLb entry = queue.top();
        queue.pop();
        if (entry.lower_bound_m > radius_m) continue;
        if (!visited.insert(cell_key(entry.row, entry.col)).second) continue;
        QR_TRY(for_each_cell_node(entry.row, entry.col, collect));
        push_neighbours(queue, entry.row, entry.col, grid_rows(), grid_cols(), radius_m, bounds, lower_bound);
    }
    // The stable sort keeps equally distant nodes in the order their cells were visited.
    std::stable_sort(result.begin(), result.end(),
                     [](const NearestNode& a, const NearestNode& b) { return a.distance_m < b.distance_m; });
    return result;
}

}  // namespace quorvel_routing
