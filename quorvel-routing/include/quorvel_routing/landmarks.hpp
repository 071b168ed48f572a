#pragma once
// Landmark lower bounds for the car route search (A* with landmarks and the triangle inequality).
//
// For a few landmark nodes L the file holds, per car metric, the cost d(L, v) from each landmark
// to every node v and d(v, L) from every node to each landmark, computed on the whole graph with
// every edge a request could use at the lowest cost any request can give it. Then for any nodes
// a and b: d(a, b) >= d(L, b) - d(L, a) and d(a, b) >= d(a, L) - d(b, L), a lower bound that
// stays valid for every request whose edge costs are at least those: turn restrictions, toll
// avoidance, access penalties and turn penalties only raise costs or remove edges.
//
// The per-edge cost of the preparation, per metric:
//   time ("car-fast"): the car-fast travel time without toll avoidance; distance ("car-short"):
//   the length. Edges of access classes 0 to 4 count at that plain cost (a request may use class
//   1 to 4 at its plain cost inside a private island at either end); classes 5 to 7, never used
//   by any request, are left out. Costs are counted in whole quanta (0.01 s, 0.1 m), each edge
//   rounded down, so integer shortest distances stay below the search's real-valued ones.
//
// The file, NAME.landmarks beside the graph file NAME, is mapped, not read. Its header binds it to
// the graph file (the graph's size, its file identity and a checksum of all its bytes) and carries
// a checksum of its own data, so a stale, mismatched, truncated or corrupt file is refused.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "quorvel_routing/graph.hpp"
#include "quorvel_routing/platform/error.hpp"
#include "quorvel_routing/platform/mapped_file.hpp"
#include "quorvel_routing/profile.hpp"

namespace quorvel_routing {

enum class LandmarkMetric : std::uint8_t { Time = 0, Distance = 1 };
inline constexpr std::size_t kLandmarkMetrics = 2;
// As many landmarks as fit in the graph file's size (4 tables of 4 bytes per node and landmark),
// at most kMaxLandmarks and at least 1.
inline constexpr std::uint32_t kMaxLandmarks = 8;
[[nodiscard]] std::uint32_t landmark_count_for(std::uint64_t graph_file_size, std::uint32_t node_count);
// A stored distance that is unknown: the node cannot be reached, or the distance does not fit.
inline constexpr std::uint32_t kNoLandmarkDistance = 0xFFFFFFFFu;

// "NAME.landmarks" for the graph file NAME.
[[nodiscard]] std::filesystem::path landmark_path_for(const std::filesystem::path& graph_file);

struct LandmarkPreparation {
    std::vector<std::uint32_t> landmarks;  // node indices, in the order chosen
    std::uint64_t file_bytes = 0;
    double seconds = 0.0;
};

// Chooses the landmarks (spread out: each the node farthest from those chosen before), computes
// both metrics and writes the file to `path` under a temporary name, renamed into place.
// `graph_file` is the file `graph` was opened from; its bytes and identity bind the result.
[[nodiscard]] Result<LandmarkPreparation> prepare_landmarks(const MappedGraph& graph,
                                                            const std::filesystem::path& graph_file,
                                                            const std::filesystem::path& path);

// The cost table a car profile must have for the time metric's bound to hold for it: the
// built-in car-fast speeds without factors (toll avoidance does not matter: it only removes edges).
[[nodiscard]] std::uint64_t time_metric_signature(const CarEdgeCost& cost);

class Landmarks {
public:
    // Maps the file and checks it whole: its header and data checksums, its sizes, and that it
    // was made from `graph` (opened from `graph_file`). The error says what is wrong.
    [[nodiscard]] static Result<Landmarks> open(const std::filesystem::path& path, const MappedGraph& graph,
                                                const std::filesystem::path& graph_file);

    [[nodiscard]] std::uint32_t count() const { return count_; }
    [[nodiscard]] std::span<const std::uint32_t> nodes() const { return nodes_; }
    // The metric whose bound holds for every edge cost `profile` can produce, or none (EV profiles:
    // regeneration and a time weight of 0 can bring an edge down to the 0.1 Wh floor, so no
    // stored bound holds for every vehicle file).
    [[nodiscard]] std::optional<LandmarkMetric> metric_for(const RoutingProfile& profile) const;
    [[nodiscard]] double quantum(LandmarkMetric m) const { return quantum_[static_cast<std::size_t>(m)]; }

    // d(L_i, v) and d(v, L_i) for every landmark i, in quanta (kNoLandmarkDistance: unknown).
    [[nodiscard]] const std::uint32_t* from_landmarks(LandmarkMetric m, std::uint32_t node) const {
        return table(m, 0) + std::size_t(node) * count_;
    }
    [[nodiscard]] const std::uint32_t* to_landmarks(LandmarkMetric m, std::uint32_t node) const {
        return table(m, 1) + std::size_t(node) * count_;
    }

    // A lower bound of the cost from a to b, in the metric's unit.
    [[nodiscard]] double lower_bound(LandmarkMetric m, std::uint32_t a, std::uint32_t b) const;

private:
    Landmarks() = default;
    [[nodiscard]] const std::uint32_t* table(LandmarkMetric m, int direction) const;

    platform::MappedFile file_;
    std::uint32_t count_ = 0;
    std::uint32_t node_count_ = 0;
    std::vector<std::uint32_t> nodes_;
    std::array<double, kLandmarkMetrics> quantum_{};
    std::uint64_t time_signature_ = 0;
    std::uint64_t data_offset_ = 0;
};

// The bound in quanta from the four rows of a and b; both directions of the triangle inequality,
// every landmark, one quantum of slack for the rounding of the caller's arithmetic.
[[nodiscard]] inline std::int64_t landmark_bound_quanta(const std::uint32_t* a_from, const std::uint32_t* a_to,
                                                        const std::uint32_t* b_from, const std::uint32_t* b_to,
                                                        std::uint32_t count) {
    std::int64_t best = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (a_from[i] != kNoLandmarkDistance && b_from[i] != kNoLandmarkDistance)
            best = std::max(best, std::int64_t(b_from[i]) - std::int64_t(a_from[i]));
        if (a_to[i] != kNoLandmarkDistance && b_to[i] != kNoLandmarkDistance)
            best = std::max(best, std::int64_t(a_to[i]) - std::int64_t(b_to[i]));
    }
    return best > 0 ? best - 1 : 0;
}

}  // namespace quorvel_routing
