// The derived sections of a graph file at open: the reverse adjacency, the main strongly
// connected component and the string pools behind them, used in place when the file holds valid
// ones and otherwise built from the half-built graph's forward adjacency.

#include "graph_format.hpp"
#include "quorvel_routing/graph.hpp"
#include "quorvel_routing/platform/log.hpp"
#include "quorvel_routing/platform/stopwatch.hpp"

#include <fmt/format.h>

namespace quorvel_routing {

namespace {
double percent(std::uint32_t count, std::uint32_t total) {
    // A zero total gives 0 instead of dividing by zero. 50 of 200 gives 25.0.
    return total == 0 ? 0.0 : double(count) / double(total) * 100.0;
}
}  // namespace

Result<void> MappedGraph::open_reverse_adjacency() {
    const std::uint64_t offset = header_.reverse_csr_offset;
    // An offset of 0 means the file has no embedded reverse adjacency. A present but invalid one
    // is rebuilt like a missing one.
    if (offset != 0) {
        if (graph_format::reverse_adjacency_valid(bytes(), offset, node_count(), edge_count())) {
            reverse_.bytes = file_.data() + offset;
            log::info(graph_format::kLogTarget, "Reverse CSR: mmap-backed at offset {} (zero-copy, {} edges)", offset, edge_count());
            return {};
        }
        log::warn(graph_format::kLogTarget, "V4+ graph: embedded reverse CSR at offset {} invalid; rebuilding from forward CSR", offset);
    }
    log::info(graph_format::kLogTarget, "Building reverse adjacency ({} edges)...", edge_count());
    const platform::Stopwatch started;
    const graph_format::ForwardView forward = forward_view();
    reverse_.owned = QR_TRY(graph_format::build_reverse_adjacency(
        node_count(), edge_count(), [&](std::uint32_t u) { return forward.out_range(u); },
        [&](std::uint32_t e) { return forward.target(e); }));
    // bytes points into the owned vector. Moving the graph keeps that buffer, so the pointer stays
    // valid.
    reverse_.bytes = reverse_.owned.data();
    log::info(graph_format::kLogTarget, "Reverse adjacency built in {:.1f}ms", started.elapsed_ms());
    return {};
}

std::optional<std::uint64_t> MappedGraph::main_component_offset() const {
    // The main component is expected right after an embedded reverse adjacency, and only from
    // version 5 on.
    if (version() < 5 || header_.reverse_csr_offset == 0) return std::nullopt;
    return graph_format::sat_add(header_.reverse_csr_offset,
                                 graph_format::reverse_adjacency_size(node_count(), edge_count()));
}

Result<void> MappedGraph::open_main_component() {
    if (const auto offset = main_component_offset()) {
        // Only a complete bitset is used in place. Anything less is recomputed.
        if (graph_format::check_main_component(bytes(), *offset, node_count()).complete) {
            main_component_.bytes = file_.data() + *offset;
            // Counting reads the whole bitset; only the log line needs it at open.
            if (log::enabled(log::Level::Info, graph_format::kLogTarget)) {
                const std::uint32_t count = main_component_count();
                log::info(graph_format::kLogTarget, "Main SCC: mmap-backed bitset at offset {} \u2014 {} nodes ({:.1f}%)", *offset + 12,
                          count, percent(count, node_count()));
            }
            return {};
        }
        log::warn(graph_format::kLogTarget, "V5 graph {}: embedded main SCC at offset {} invalid; computing at open", path_, *offset);
    }
    return compute_main_component();
}

// This reads reverse_.bytes, so open_reverse_adjacency must have run first.
Result<void> MappedGraph::compute_main_component() {
    log::info(graph_format::kLogTarget, "Computing main strongly connected component...");
    const platform::Stopwatch started;
    const graph_format::ForwardView forward = forward_view();
    const auto scc = QR_TRY(graph_format::seed_component(
        node_count(), [&](std::uint32_t u) { return forward.out_range(u); },
        [&](std::uint32_t e) { return forward.target(e); },
        [&](std::uint32_t v) { return graph_format::read_incoming(reverse_.bytes, node_count(), edge_count(), v); }));
    // Encoded in the same form as the embedded section, so read_member and count_members work on
    // either.
    main_component_.owned = graph_format::encode_main_component(scc.member);
    main_component_.bytes = main_component_.owned.data();
    // Caching the count spares main_component_count a scan of the built bitset.
    main_component_count_ = scc.count;
    log::info(graph_format::kLogTarget, "Main SCC: {} nodes ({:.1f}%), fwd-reach={}, bwd-reach={}, computed in {:.1f}ms", scc.count,
              percent(scc.count, node_count()), scc.fwd_reach, scc.bwd_reach, started.elapsed_ms());
    return {};
}

void MappedGraph::locate_string_pools() {
    // The pools follow a main component whose section header is intact, even one too short for
    // its bitset.
    const auto offset = main_component_offset();
    // Without a main component section at its expected offset, pools_ is left untouched.
    if (!offset || !graph_format::check_main_component(bytes(), *offset, node_count()).header_valid) return;
    pools_ = graph_format::locate_pools(bytes(), version(),
                                        graph_format::sat_add(*offset, graph_format::main_component_size(node_count())));
}

}  // namespace quorvel_routing
