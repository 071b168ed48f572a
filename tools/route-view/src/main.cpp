// route-view: draws a route file of route-calculator as one self-contained HTML page.
#include "quorvel_routing/platform/log.hpp"
#include "view.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>

int main(int argc, char** argv) {
    quorvel_routing::log::init_from_env();
    route_view::ViewRequest request;
    CLI::App app{"Draw a route file of route-calculator (car or EV) as one HTML page that opens offline",
                 "route-view"};
    app.add_option("route", request.route_path, "Route file written by calculate-fast or calculate (GeoJSON)")
        ->required();
    app.add_option("-g,--graph-file", request.graph_path, "Graph file whose roads are drawn around the route");
    app.add_option("-o,--output", request.page_path, "Page to write (default: the route file's name with .html)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help is a success; every other mistake on the command line is a usage error.
        return app.exit(e) == 0 ? 0 : 2;
    }
    auto page = route_view::write_route_page(request);
    if (!page) {
        std::fputs(quorvel_routing::render_error_report(page.error()).c_str(), stderr);
        return 1;
    }
    fmt::print("Page written: {} ({} bytes)\n", page->path, page->size_bytes);
    return 0;
}
