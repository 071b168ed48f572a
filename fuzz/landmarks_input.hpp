// One fuzz input for the landmark reader: the bytes of a landmark file for a small fixed graph,
// with its two checksums made right before it is opened (so that inputs get past them to the
// sizes, counts, quanta, landmark nodes and tables behind). Shared by the fuzz target and the
// test that replays its seeds.
#pragma once

#include "../quorvel-routing/src/landmarks_internal.hpp"
#include "quorvel_routing/graph.hpp"
#include "quorvel_routing/graph_writer.hpp"
#include "quorvel_routing/landmarks.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel_routing::fuzz {

// The graph every input is read against: a 5 x 5 grid of two-way roads with one restriction
// pair, written once to a temporary file that is removed as soon as it is mapped.
struct LandmarkFuzzGraph {
    std::filesystem::path path;
    MappedGraph graph;
};

inline const LandmarkFuzzGraph& landmark_fuzz_graph() {
    static const LandmarkFuzzGraph fixed = [] {
        GraphDescription d;
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 5; ++c)
                d.nodes.push_back({static_cast<float>(42.5 + 0.002 * r), static_cast<float>(1.5 + 0.003 * c),
                                   100 + 5 * r + c, 0, 0});
        auto road = [&](int a, int b) {
            GraphWriterEdge e;
            e.from = static_cast<std::uint32_t>(a);
            e.to = static_cast<std::uint32_t>(b);
            e.length_m = 260.0f + static_cast<float>(a + b);
            e.road_class = static_cast<std::uint8_t>((a + b) % 14);
            d.edges.push_back(e);
            std::swap(e.from, e.to);
            d.edges.push_back(e);
        };
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 5; ++c) {
                if (c + 1 < 5) road(5 * r + c, 5 * r + c + 1);
                if (r + 1 < 5) road(5 * r + c, 5 * (r + 1) + c);
            }
        d.restriction_pairs.push_back({0, 2});
        const auto path = std::filesystem::temp_directory_path() / ("landmark-fuzz-" + std::to_string(::getpid()) + ".bin");
        if (!write_graph_file(path, d)) std::abort();
        auto graph = MappedGraph::open(path);
        if (!graph) std::abort();
        // The mapping outlives the name; without the file the reader binds by checksum alone.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return LandmarkFuzzGraph{path, std::move(*graph)};
    }();
    return fixed;
}

// Opens the input as the fixed graph's landmark file and, when it opens, asks every bound and
// every row. Returns whether it opened.
inline bool open_landmark_input(const std::uint8_t* data, std::size_t size, const std::filesystem::path& file) {
    namespace lf = landmark_format;
    std::vector<std::uint8_t> bytes(data, data + size);
    if (bytes.size() >= lf::kHeaderSize) {
        const std::span<const std::uint8_t> rest(bytes.data() + lf::kHeaderSize, bytes.size() - lf::kHeaderSize);
        lf::Header h = lf::decode_header(bytes.data());
        h.data_checksum = lf::checksum(rest);
        lf::encode_header(h, bytes.data());
    }
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const LandmarkFuzzGraph& g = landmark_fuzz_graph();
    auto landmarks = Landmarks::open(file, g.graph, g.path);
    if (!landmarks) return false;
    double sum = 0.0;
    for (LandmarkMetric m : {LandmarkMetric::Time, LandmarkMetric::Distance})
        for (std::uint32_t a = 0; a < g.graph.node_count(); ++a)
            for (std::uint32_t b = 0; b < g.graph.node_count(); ++b) sum += landmarks->lower_bound(m, a, b);
    for (std::uint32_t node : landmarks->nodes())
        if (node >= g.graph.node_count()) std::abort();
    return sum >= 0.0;
}

}  // namespace quorvel_routing::fuzz
