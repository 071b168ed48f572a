#pragma once
// The whole command: read the route (and the graph), draw the page, write it.

#include "quorvel_routing/platform/error.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace route_view {

struct ViewRequest {
    std::string route_path;
    std::optional<std::string> graph_path;
    std::optional<std::string> page_path;  // default: the route's path with ".html"
};

struct WrittenPage {
    std::string path;
    std::size_t size_bytes = 0;
    std::size_t road_edges = 0;
};

[[nodiscard]] std::string default_page_path(const std::string& route_path);

// Nothing is written unless the whole page could be drawn.
[[nodiscard]] quorvel_routing::Result<WrittenPage> write_route_page(const ViewRequest& request);

}  // namespace route_view
