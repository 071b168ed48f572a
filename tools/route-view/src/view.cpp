/*
 * Runs the whole page command. write_route_page reads and parses the route file and chooses the
 * page path, refusing one that would replace the route. It then fits the viewport to the route,
 * optionally reads roads from a graph file, renders the HTML and writes it. The page is written
 * only after rendering has finished, so a failure in any earlier step leaves no file behind.
 * Errors from the route and road steps gain a line naming the file involved.
 */
#include "view.hpp"

#include "page.hpp"
#include "road_layer.hpp"
#include "route_document.hpp"
#include "route_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <iterator>

#include "quorvel_routing/platform/file_target.hpp"

namespace route_view {

namespace qr = quorvel_routing;

namespace {

qr::Result<RouteDocument> read_route(const std::string& path) {
    auto text = qr::platform::read_regular_file(path);
    // Read failures and format failures get the same context line, so both name the route path.
    if (!text) return qr::fail(std::move(text).error().context(fmt::format("Failed to read the route file {}", path)));
    auto route = parse_route_document(*text);
    if (!route) return qr::fail(std::move(route).error().context(fmt::format("Failed to read the route file {}", path)));
    return route;
}

qr::Result<RoadLayer> read_roads(const std::string& path, const RouteDocument& route, const Viewport& view) {
    // The graph's own errors already name the file.
    auto graph = QR_TRY(qr::MappedGraph::open(path));
    // Coverage is checked before any roads are collected.
    QR_TRY(check_graph_covers(graph, route));
    auto roads = collect_roads(graph, view);
    if (!roads) return qr::fail(std::move(roads).error().context(fmt::format("Failed to read the roads of {}", path)));
    return roads;
}

// Any filesystem error yields false, so a page that does not exist yet is not taken for the route
// file.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

std::string page_title(const RouteDocument& route, const std::string& route_path) {
    const std::string name = std::filesystem::path(route_path).filename().string();
    return fmt::format("{} route: {}", route.kind == RouteKind::Ev ? "EV" : "Car", name);
}

}  // namespace

// For example, "out/trip.geojson" becomes "out/trip.html", and a path without an extension gets
// ".html" appended.
std::string default_page_path(const std::string& route_path) {
    std::filesystem::path page(route_path);
    page.replace_extension(".html");
    return page.string();
}

qr::Result<WrittenPage> write_route_page(const ViewRequest& request) {
    const RouteDocument route = QR_TRY(read_route(request.route_path));
    const std::string page_path = request.page_path.value_or(default_page_path(request.route_path));
    // The string test catches a route already ending in ".html". same_file also catches different
    // spellings of the same file.
    if (page_path == request.route_path || same_file(page_path, request.route_path))
        return qr::fail(fmt::format("The page {} would replace the route file it is drawn from", page_path));
    // The viewport depends only on the route and is fitted before the roads, so roads are
    // collected for exactly the drawn area.
    const Viewport view = map_viewport(route);
    std::optional<RoadLayer> roads;
    // Without a graph path, roads stays empty, the page has no road layer and road_edges is 0.
    if (request.graph_path) roads = QR_TRY(read_roads(*request.graph_path, route, view));
    const std::string html = render_page(route, view, roads, page_title(route, request.route_path));
    auto written = route_calculator::write_text_file(page_path, html);
    if (!written)
        return qr::fail(written.error().os_error.context(fmt::format("Failed to write the page {}", page_path)));
    return WrittenPage{page_path, html.size(), roads ? roads->edge_count : 0};
}

}  // namespace route_view
