/*
 * Renders a route document as a single HTML page with inline CSS. The page holds an SVG map
 * (optional road layer, route legs, start, end and stop markers with labels, scale bar and north
 * arrow), an elevation chart, a battery chart for EV routes, and summary tables. render_page
 * computes the cumulative distance of every position once through distances_km. It passes that
 * result to the charts and to the legs table, whose indices must line up with legs and positions.
 * All coordinates pass through px or path_data, which round to tenths of a pixel. Labels are
 * placed greedily, in order, against one shared Obstacles record, so each label avoids those
 * placed before it.
 */
#include "page.hpp"

#include "chart_scale.hpp"
#include "quorvel_routing/platform/text.hpp"
#include "quorvel_routing/spatial.hpp"
#include "simplify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace route_view {

namespace qr = quorvel_routing;

namespace {

// Passed to fit_box as the map's inner margin. The chart constants describe a 1000 by 250 viewBox
// whose plot area spans x 64 to 980 and y 30 to 206.
constexpr double kMapPaddingPx = 28.0;
constexpr double kChartWidthPx = 1000.0;
constexpr double kChartHeightPx = 250.0;
constexpr double kChartLeftPx = 64.0;
constexpr double kChartRightPx = 20.0;
constexpr double kChartTopPx = 30.0;
constexpr double kChartBottomPx = 44.0;

// Leg shades: distinct from the road colours and from each other.
constexpr std::array<std::string_view, 6> kLegColours{"#1d4ed8", "#9333ea", "#0e7490", "#be185d", "#4d7c0f", "#b45309"};

constexpr std::string_view kAttribution = "Map data (c) OpenStreetMap contributors, ODbL 1.0";

// Colours repeat cyclically: the seventh leg (index 6) gets the first colour again.
std::string_view leg_colour(std::size_t leg) { return kLegColours[leg % kLegColours.size()]; }

// Pixel values with one decimal: finer than any screen, and short.
std::string px(double value) {
    // The sign comes from the rounded tenths, so -0.04 prints "0", not "-0". Example: -3.14 gives
    // tenths -31, whole 3, frac 1, printed "-3.1"; 2.0 prints "2".
    const long tenths = std::lround(value * 10.0);
    const long whole = std::labs(tenths) / 10;
    const long frac = std::labs(tenths) % 10;
    const char* sign = tenths < 0 ? "-" : "";
    return frac == 0 ? fmt::format("{}{}", sign, whole) : fmt::format("{}{}.{}", sign, whole, frac);
}

// Path data with relative steps between points rounded to tenths, so that the steps add up to the
// rounded absolute positions.
std::string path_data(const std::vector<PixelPoint>& line) {
    // An empty line gives an empty string. Every line after the first starts with its own M, so
    // lines concatenated in roads_svg become separate subpaths of one path.
    if (line.empty()) return {};
    std::string d;
    // Each step is the difference of two rounded absolute positions, so rounding errors do not
    // pile up. Example: x values 1.04 and 2.06 round to 10 and 21 tenths, giving "M1 0l1.1 0".
    long prev_x = std::lround(line.front().x * 10.0);
    long prev_y = std::lround(line.front().y * 10.0);
    d += fmt::format("M{} {}", px(prev_x / 10.0), px(prev_y / 10.0));
    for (std::size_t i = 1; i < line.size(); ++i) {
        const long x = std::lround(line[i].x * 10.0);
        const long y = std::lround(line[i].y * 10.0);
        // Only the first step carries the "l"; later coordinate pairs repeat the relative lineto
        // implicitly.
        d += fmt::format("{}{} {}", i == 1 ? "l" : " ", px((x - prev_x) / 10.0), px((y - prev_y) / 10.0));
        prev_x = x;
        prev_y = y;
    }
    return d;
}

std::optional<std::string> figure_text(const RouteDocument& route, const char* key, int decimals,
                                       std::string_view unit) {
    // A missing or non-numeric figure gives nullopt, and summary_rows then drops that row.
    const auto value = number_field(route.figures, key);
    if (!value) return std::nullopt;
    return fmt::format("{} {}", qr::text::fixed(*value, decimals), unit);
}

std::string duration_text(double seconds) {
    // Example: 3725 s rounds to 62 min and prints "1 h 02 min"; 1770 s prints "30 min".
    const long total_min = std::lround(seconds / 60.0);
    if (total_min < 60) return fmt::format("{} min", total_min);
    return fmt::format("{} h {:02} min", total_min / 60, total_min % 60);
}

std::string kwh(std::optional<double> value) {
    // An unknown battery value prints as "?" in labels and tables.
    return value ? fmt::format("{} kWh", qr::text::fixed(*value, 1)) : std::string("?");
}

// ---- map ----------------------------------------------------------------------------------------

struct Rect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // The comparisons are strict, so boxes that only touch along an edge do not count as
    // overlapping.
    [[nodiscard]] bool overlaps(const Rect& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

// A rough width of sans-serif text, enough to keep labels apart.
double text_width_px(std::string_view text, double size_px) {
    // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so the arrow in charge
    // labels counts as one. Example: "Start" at 13 px is 5 × 13 × 0.56 = 36.4 px.
    std::size_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    return static_cast<double>(chars) * size_px * 0.56;
}

std::string roads_svg(const RoadLayer& roads) {
    std::string out = "<g id=\"roads\" clip-path=\"url(#map-clip)\">\n";
    // One path per road style, holding all of that style's lines; styles with no lines are
    // skipped.
    for (std::size_t s = 0; s < kRoadStyleCount; ++s) {
        if (roads.lines[s].empty()) continue;
        std::string d;
        for (const auto& line : roads.lines[s]) d += path_data(line);
        out += fmt::format("<path class=\"road {}\" d=\"{}\"/>\n", road_style_name(static_cast<RoadStyle>(s)), d);
    }
    return out + "</g>\n";
}

std::vector<PixelPoint> project_leg(const Viewport& view, const Leg& leg) {
    std::vector<PixelPoint> line;
    line.reserve(leg.positions.size());
    for (const Position& p : leg.positions) line.push_back(project(view, p.lon, p.lat));
    // A leg with a single position is doubled into a zero-length segment, which the round line
    // caps still draw as a dot.
    if (line.size() == 1) line.push_back(line.front());
    return simplify_line(line, 0.5);
}

std::string route_svg(const RouteDocument& route, const Viewport& view) {
    std::vector<std::string> data;
    // All casings are written before any coloured leg, so the white casing of a later leg never
    // paints over an earlier leg. Leg ids start at 1.
    for (const Leg& leg : route.legs) data.push_back(path_data(project_leg(view, leg)));
    std::string out = "<g id=\"route\" clip-path=\"url(#map-clip)\">\n";
    for (const std::string& d : data) out += fmt::format("<path class=\"route-casing\" d=\"{}\"/>\n", d);
    for (std::size_t i = 0; i < data.size(); ++i)
        out += fmt::format("<path class=\"route-leg\" id=\"leg-{}\" stroke=\"{}\" d=\"{}\"/>\n", i + 1,
                           leg_colour(i), data[i]);
    return out + "</g>\n";
}

// What a label must not cover: the labels and markers placed so far, and the route itself.
struct Obstacles {
    std::vector<Rect> placed;
    std::vector<PixelPoint> route;  // the route's drawn vertices
};

std::size_t route_points_in(const Rect& r, const std::vector<PixelPoint>& route) {
    return static_cast<std::size_t>(std::ranges::count_if(route, [&](const PixelPoint& p) {
        // A point up to 4 px outside the box still counts as hidden.
        return p.x >= r.x0 - 4 && p.x <= r.x1 + 4 && p.y >= r.y0 - 4 && p.y <= r.y1 + 4;
    }));
}

// A label beside a marker, on the map, clear of the labels already placed, and of the eight
// places around the marker the one that hides the least of the route.
Rect place_label(const PixelPoint& at, double width, double height, const Viewport& view, Obstacles& obstacles) {
    // The candidate boxes sit right and left of the marker: centred on it, just below, just above,
    // and further below. Only a strictly smaller count replaces the current choice, so earlier
    // candidates win ties. If no candidate is fully on the map and clear of placed boxes, the
    // right-centred box is used anyway.
    const std::array<std::pair<double, double>, 8> offsets{{{14, -height / 2}, {-14 - width, -height / 2},
                                                            {14, 12}, {-14 - width, 12},
                                                            {14, -height - 12}, {-14 - width, -height - 12},
                                                            {14, 40}, {-14 - width, 40}}};
    Rect chosen{at.x + 14, at.y - height / 2, at.x + 14 + width, at.y + height / 2};
    std::size_t least_hidden = SIZE_MAX;
    for (const auto& [dx, dy] : offsets) {
        const Rect r{at.x + dx, at.y + dy, at.x + dx + width, at.y + dy + height};
        const bool on_map = r.x0 >= 4 && r.y0 >= 4 && r.x1 <= view.width_px - 4 && r.y1 <= view.height_px - 4;
        if (!on_map || std::ranges::any_of(obstacles.placed, [&](const Rect& p) { return p.overlaps(r); })) continue;
        const std::size_t hidden = route_points_in(r, obstacles.route);
        if (hidden < least_hidden) {
            least_hidden = hidden;
            chosen = r;
        }
    }
    // Recorded even when it overlaps, so every later label avoids it.
    obstacles.placed.push_back(chosen);
    return chosen;
}

std::string label_svg(const Rect& box, const std::vector<std::string>& lines, std::string_view css_class) {
    std::string out = fmt::format("<g class=\"{}\"><rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"3\"/>",
                                  css_class, px(box.x0), px(box.y0), px(box.x1 - box.x0), px(box.y1 - box.y0));
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += fmt::format("<text x=\"{}\" y=\"{}\"{}>{}</text>", px(box.x0 + 6), px(box.y0 + 15 + 16.0 * i),
                           i == 0 ? " class=\"label-head\"" : "", xml_escape(lines[i]));
    return out + "</g>\n";
}

std::string end_marker_svg(const PixelPoint& at, std::string_view id, std::string_view text, const Viewport& view,
                           Obstacles& placed) {
    // The width adds 6 px of padding on each side, matching the text's x0 + 6. A height of 22 fits
    // one line.
    const Rect box = place_label(at, text_width_px(text, 13) + 12, 22, view, placed);
    return fmt::format("<g id=\"{}\" class=\"end-marker\"><circle cx=\"{}\" cy=\"{}\" r=\"8\"/></g>\n", id,
                       px(at.x), px(at.y)) +
           label_svg(box, {std::string(text)}, "label");
}

std::string stop_lines_charge(const ChargeStop& stop) {
    // Reads as "battery before → battery after", followed by the charge time when it is known.
    std::string line = fmt::format("{} \u2192 {}", kwh(stop.battery_before_kwh), kwh(stop.battery_after_kwh));
    if (stop.charge_time_min) line += fmt::format(", {} min", qr::text::fixed(*stop.charge_time_min, 1));
    return line;
}

std::string markers_svg(const RouteDocument& route, const Viewport& view) {
    std::string out = "<g id=\"markers\">\n";
    Obstacles placed;
    // The obstacle vertices are the same simplified, projected points that route_svg draws.
    for (const Leg& leg : route.legs)
        for (const PixelPoint& p : project_leg(view, leg)) placed.route.push_back(p);
    // The markers themselves are kept free of labels first.
    std::vector<PixelPoint> stop_points;
    for (const ChargeStop& stop : route.stops) {
        const PixelPoint p = project(view, stop.lon, stop.lat);
        stop_points.push_back(p);
        // Every stop marker reserves 20 by 20 px (its circle has radius 10) before any label is
        // placed, so no label covers a later marker.
        placed.placed.push_back({p.x - 10, p.y - 10, p.x + 10, p.y + 10});
    }
    // The document holds at least one position (checked when it was read).
    const Position* first = nullptr;
    const Position* last = nullptr;
    for (const Leg& leg : route.legs) {
        if (leg.positions.empty()) continue;
        if (!first) first = &leg.positions.front();
        last = &leg.positions.back();
    }
    const PixelPoint start = project(view, first->lon, first->lat);
    const PixelPoint end = project(view, last->lon, last->lat);
    placed.placed.push_back({start.x - 9, start.y - 9, start.x + 9, start.y + 9});
    placed.placed.push_back({end.x - 9, end.y - 9, end.x + 9, end.y + 9});
    // Start and End are labelled before the stops, so they get the first choice of position.
    out += end_marker_svg(start, "start", "Start", view, placed);
    out += end_marker_svg(end, "end", "End", view, placed);
    for (std::size_t i = 0; i < route.stops.size(); ++i) {
        const ChargeStop& stop = route.stops[i];
        const PixelPoint& p = stop_points[i];
        const std::vector<std::string> lines{fmt::format("{}. {}", i + 1, stop.station_name), stop_lines_charge(stop)};
        // Two lines need 40 px: the 15 px and 16 px baselines plus room below.
        const double width = std::max(text_width_px(lines[0], 13), text_width_px(lines[1], 13)) + 12;
        const Rect box = place_label(p, width, 40, view, placed);
        out += fmt::format(
            "<g class=\"stop-marker\" id=\"stop-{}\"><circle cx=\"{}\" cy=\"{}\" r=\"10\"/>"
            "<text x=\"{}\" y=\"{}\">{}</text></g>\n",
            i + 1, px(p.x), px(p.y), px(p.x), px(p.y + 4.5), i + 1);
        out += label_svg(box, lines, "label stop-label");
    }
    return out + "</g>\n";
}

std::string scale_bar_svg(const Viewport& view) {
    const LonLatBox box = visible_box(view);
    // The scale is measured at the middle latitude of the visible box, since the Mercator scale
    // changes with latitude. The target bar length is a fifth of the map's width.
    const ScaleBar bar = scale_bar(metres_per_pixel(view, (box.south + box.north) / 2.0), view.width_px / 5.0);
    const double x0 = 20;
    const double y0 = view.height_px - 22;
    return fmt::format(
        "<g id=\"scale-bar\"><rect class=\"scale-back\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"30\" rx=\"3\"/>"
        "<path class=\"scale-line\" d=\"M{} {}v6h{}v-6\"/><text x=\"{}\" y=\"{}\">{}</text></g>\n",
        px(x0 - 8), px(y0 - 22), px(bar.length_px + 16), px(x0), px(y0 - 2), px(bar.length_px), px(x0), px(y0 - 8),
        bar.label);
}

std::string north_arrow_svg(const Viewport& view) {
    // The compass sits 34 px in from the top-right corner: a circle, an arrowhead and an "N" below
    // it.
    const double x = view.width_px - 34;
    const double y = 22;
    return fmt::format(
        "<g id=\"north-arrow\"><circle class=\"scale-back\" cx=\"{}\" cy=\"{}\" r=\"19\"/>"
        "<path class=\"arrow\" d=\"M{} {}l7 20l-7 -5l-7 5z\"/><text x=\"{}\" y=\"{}\">N</text></g>\n",
        px(x), px(y + 16), px(x), px(y + 3), px(x), px(y + 44));
}

std::string map_svg(const RouteDocument& route, const Viewport& view, const std::optional<RoadLayer>& roads) {
    std::string out = fmt::format(
        "<svg id=\"map\" class=\"map\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {1}\" "
        "role=\"img\" aria-label=\"Map of the route\">\n"
        "<defs><clipPath id=\"map-clip\"><rect width=\"{0}\" height=\"{1}\"/></clipPath></defs>\n"
        "<rect class=\"map-back\" width=\"{0}\" height=\"{1}\"/>\n",
        px(view.width_px), px(view.height_px));
    // Later SVG elements paint on top, so the stacking is roads, route, markers, then the scale
    // and arrow.
    if (roads) out += roads_svg(*roads);
    out += route_svg(route, view);
    out += markers_svg(route, view);
    out += scale_bar_svg(view);
    out += north_arrow_svg(view);
    // The attribution for the road data is shown only when roads are drawn.
    if (roads)
        out += fmt::format("<text class=\"attribution\" x=\"{}\" y=\"{}\">{}</text>\n", px(view.width_px - 8),
                           px(view.height_px - 8), kAttribution);
    return out + "</svg>\n";
}

// ---- charts -------------------------------------------------------------------------------------

struct ChartAxes {
    LinearScale x;
    LinearScale y;
    Ticks x_ticks;
    Ticks y_ticks;
};

ChartAxes chart_axes(double x_lo, double x_hi, double y_lo, double y_hi) {
    ChartAxes a;
    // Asks for about 10 distance intervals and 5 value intervals.
    a.x_ticks = nice_ticks(x_lo, x_hi, 10);
    a.y_ticks = nice_ticks(y_lo, y_hi, 5);
    // The distance axis ends where the route ends; its last tick may fall short of it.
    const double x_end = std::max(x_hi, x_lo + 1e-9);
    std::erase_if(a.x_ticks.values, [&](double v) { return v > x_end + 1e-9 || v < x_lo - 1e-9; });
    a.x = {x_lo, x_end, kChartLeftPx, kChartWidthPx - kChartRightPx};
    // The pixel range runs backwards, so low values sit at the bottom (206 px). The y domain is
    // the widened tick range, so the outer ticks meet the frame.
    a.y = {a.y_ticks.lo, a.y_ticks.hi, kChartHeightPx - kChartBottomPx, kChartTopPx};
    return a;
}

std::string tick_text(double value, double step) {
    // Gives as many decimals as the step needs. Example: a step of 0.5 gives 1 decimal, 0.05 gives
    // 2, and any step of 1 or more gives 0.
    const int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    return qr::text::fixed(value, decimals);
}

std::string chart_frame(const ChartAxes& a, std::string_view title, std::string_view y_unit) {
    std::string out = fmt::format("<text class=\"chart-title\" x=\"{}\" y=\"18\">{} ({})</text>\n",
                                  px(kChartLeftPx), xml_escape(title), y_unit);
    out += "<g class=\"grid\">";
    for (double v : a.y_ticks.values) {
        const double y = to_pixel(a.y, v);
        // One horizontal grid line per y tick, across the full plot width.
        out += fmt::format("<path d=\"M{} {}H{}\"/>", px(kChartLeftPx), px(y), px(kChartWidthPx - kChartRightPx));
    }
    out += "</g>\n<g class=\"axis\">";
    for (double v : a.y_ticks.values)
        out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>", px(kChartLeftPx - 6),
                           px(to_pixel(a.y, v) + 4), tick_text(v, a.y_ticks.step));
    for (double v : a.x_ticks.values)
        out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>", px(to_pixel(a.x, v)),
                           px(kChartHeightPx - kChartBottomPx + 18), tick_text(v, a.x_ticks.step));
    out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">distance (km)</text>",
                       px(kChartWidthPx - kChartRightPx), px(kChartHeightPx - 6));
    // The axis line runs down the left edge of the plot area and along its bottom.
    out += fmt::format("<path class=\"axis-line\" d=\"M{} {}V{}H{}\"/>", px(kChartLeftPx), px(kChartTopPx),
                       px(kChartHeightPx - kChartBottomPx), px(kChartWidthPx - kChartRightPx));
    return out + "</g>\n";
}

std::string chart_open(std::string_view id, std::string_view label) {
    return fmt::format(
        "<svg id=\"{}\" class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} {}\" role=\"img\" "
        "aria-label=\"{}\">\n",
        id, px(kChartWidthPx), px(kChartHeightPx), label);
}

std::vector<PixelPoint> chart_pixels(const ChartAxes& a, const std::vector<ChartPoint>& points) {
    std::vector<PixelPoint> line;
    for (const ChartPoint& p : points) line.push_back({to_pixel(a.x, p.x), to_pixel(a.y, p.y)});
    return line;
}

// The distances are cumulative across legs, so the largest final value is the route's end.
double route_length_km(const std::vector<std::vector<double>>& km) {
    double total = 0.0;
    for (const auto& leg : km)
        if (!leg.empty()) total = std::max(total, leg.back());
    return total;
}

std::string elevation_chart(const RouteDocument& route, const std::vector<std::vector<double>>& km) {
    std::vector<ChartPoint> points;
    for (std::size_t l = 0; l < route.legs.size(); ++l)
        for (std::size_t i = 0; i < route.legs[l].positions.size(); ++i)
            if (const auto& e = route.legs[l].positions[i].elevation_m) points.push_back({km[l][i], *e});
    std::string out = chart_open("elevation-chart", "Elevation against distance");
    // Without any elevation there is still a frame, from 0 to 100 m, with a note in the middle.
    if (points.empty()) {
        const ChartAxes a = chart_axes(0.0, route_length_km(km), 0.0, 100.0);
        out += chart_frame(a, "Elevation", "m");
        out += fmt::format("<text class=\"chart-note\" x=\"{}\" y=\"{}\" text-anchor=\"middle\">"
                           "The route file carries no elevations</text>\n",
                           px(kChartWidthPx / 2), px(kChartHeightPx / 2));
        return out + "</svg>\n";
    }
    // The y range is the lowest and highest elevation present.
    const auto [lo, hi] = std::ranges::minmax(points, {}, &ChartPoint::y);
    const ChartAxes a = chart_axes(0.0, route_length_km(km), lo.y, hi.y);
    out += chart_frame(a, "Elevation", "m");
    // points is non-empty here, so line.front() exists.
    const auto line = simplify_line(chart_pixels(a, points), 0.5);
    const std::string d = path_data(line);
    const double base = to_pixel(a.y, a.y_ticks.lo);
    // The area reuses the line, then drops to the bottom tick, runs back to the first x and
    // closes.
    out += fmt::format("<path class=\"elevation-area\" d=\"{}V{}H{}z\"/>\n", d, px(base), px(line.front().x));
    out += fmt::format("<path class=\"elevation-line\" d=\"{}\"/>\n", d);
    return out + "</svg>\n";
}

std::string battery_chart(const RouteDocument& route, const std::vector<std::vector<double>>& km) {
    const auto lines = battery_lines(route, km);
    std::vector<double> values;
    for (const auto& line : lines)
        for (const ChartPoint& p : line) values.push_back(p.y);
    const auto capacity = number_field(route.figures, "battery_capacity_kwh");
    const auto reserve = number_field(route.figures, "min_charge_kwh");
    // The y axis always starts at 0 and reaches the highest sample or the capacity. With neither,
    // it reaches 1.0.
    double y_hi = values.empty() ? 1.0 : std::ranges::max(values);
    if (capacity) y_hi = std::max(y_hi, *capacity);
    const ChartAxes a = chart_axes(0.0, route_length_km(km), 0.0, y_hi);
    std::string out = chart_open("battery-chart", "Battery content against distance");
    out += chart_frame(a, "Battery", "kWh");
    if (capacity) {
        const double y = to_pixel(a.y, *capacity);
        out += fmt::format("<path class=\"capacity-line\" d=\"M{} {}H{}\"/><text class=\"line-note\" x=\"{}\" "
                           "y=\"{}\" text-anchor=\"end\">capacity {}</text>\n",
                           px(kChartLeftPx), px(y), px(kChartWidthPx - kChartRightPx),
                           px(kChartWidthPx - kChartRightPx - 4), px(y - 4), kwh(capacity));
    }
    if (reserve) {
        const double y = to_pixel(a.y, *reserve);
        out += fmt::format("<path id=\"reserve-line\" class=\"reserve-line\" d=\"M{} {}H{}\"/><text "
                           "class=\"line-note reserve-note\" x=\"{}\" y=\"{}\">reserve {}</text>\n",
                           px(kChartLeftPx), px(y), px(kChartWidthPx - kChartRightPx), px(kChartLeftPx + 6),
                           px(y + 14), kwh(reserve));
    }
    // A dashed step joins the end of one leg's line to the start of the next, showing the energy
    // gained while charging. It is skipped when either line is empty.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].empty() || lines[i + 1].empty()) continue;
        const PixelPoint from = chart_pixels(a, {lines[i].back()}).front();
        const PixelPoint to = chart_pixels(a, {lines[i + 1].front()}).front();
        out += fmt::format("<path class=\"charge-step\" d=\"M{} {}L{} {}\"/>\n", px(from.x), px(from.y), px(to.x),
                           px(to.y));
    }
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!lines[i].empty())
            out += fmt::format("<path class=\"battery-line\" stroke=\"{}\" d=\"{}\"/>\n", leg_colour(i),
                               path_data(chart_pixels(a, lines[i])));
    // Stop i+1 is drawn at the end of leg i. The loop is limited by both the number of legs and
    // the number of stops.
    for (std::size_t i = 0; i + 1 < lines.size() && i < route.stops.size(); ++i) {
        if (lines[i].empty()) continue;
        const PixelPoint at = chart_pixels(a, {lines[i].back()}).front();
        out += fmt::format("<g class=\"stop-marker-chart\"><circle cx=\"{}\" cy=\"{}\" r=\"7\"/><text x=\"{}\" "
                           "y=\"{}\">{}</text></g>\n",
                           px(at.x), px(at.y), px(at.x), px(at.y + 3.5), i + 1);
    }
    return out + "</svg>\n";
}

// ---- summary ------------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> summary_rows(const RouteDocument& route) {
    std::vector<std::pair<std::string, std::string>> rows;
    // Missing values leave their row out.
    auto add = [&](std::string label, std::optional<std::string> value) {
        if (value) rows.emplace_back(std::move(label), std::move(*value));
    };
    auto profile = route.figures.find("profile");
    if (profile != route.figures.end() && profile->is_string()) add("Profile", profile->get<std::string>());
    // A route file carries either distance name; deduplication at the end keeps whichever row
    // comes first.
    add("Distance", figure_text(route, "distance_km", 2, "km"));
    add("Distance", figure_text(route, "total_distance_km", 2, "km"));
    if (auto s = number_field(route.figures, "estimated_time_s")) add("Driving time", duration_text(*s));
    const std::string cost_unit = route.figures.value("cost_unit", std::string());
    // When cost_unit starts with "time", total_cost is read as seconds. When it starts with
    // "energy", it is divided by 1000, so 42000 prints "42.00 kWh". Any other unit adds no row.
    if (auto cost = number_field(route.figures, "total_cost")) {
        if (cost_unit.starts_with("time")) add("Driving time", duration_text(*cost));
        else if (cost_unit.starts_with("energy")) add("Energy", fmt::format("{} kWh", qr::text::fixed(*cost / 1000.0, 2)));
    }
    add("Energy", figure_text(route, "total_energy_kwh", 2, "kWh"));
    if (route.kind == RouteKind::Ev) {
        add("Charging stops", std::to_string(route.stops.size()));
        add("Charging time", figure_text(route, "total_charge_time_min", 1, "min"));
        add("Charge at the start", figure_text(route, "initial_charge_kwh", 1, "kWh"));
        add("Arrival charge", figure_text(route, "final_charge_kwh", 1, "kWh"));
        add("Battery", figure_text(route, "battery_capacity_kwh", 1, "kWh"));
        add("Reserve", figure_text(route, "min_charge_kwh", 1, "kWh"));
    }
    add("Ascent", figure_text(route, "total_ascent_m", 0, "m"));
    add("Descent", figure_text(route, "total_descent_m", 0, "m"));
    auto lo = number_field(route.figures, "min_elevation_m");
    auto hi = number_field(route.figures, "max_elevation_m");
    if (lo && hi) add("Elevation", fmt::format("{} to {} m", qr::text::fixed(*lo, 0), qr::text::fixed(*hi, 0)));
    // The same label twice (a figure under two names) keeps its first value.
    std::vector<std::pair<std::string, std::string>> unique;
    // Because of this, an estimated_time_s row comes before, and wins over, a time-based
    // total_cost.
    for (auto& row : rows)
        if (std::ranges::none_of(unique, [&](const auto& u) { return u.first == row.first; })) unique.push_back(row);
    return unique;
}

// The legs of an EV trip in their map colours: the key to the map and the battery chart.
std::string legs_html(const RouteDocument& route, const std::vector<std::vector<double>>& km) {
    std::string out = "<table class=\"legs\">\n<tr><th>Leg</th><th>Distance</th><th>Battery</th></tr>\n";
    for (std::size_t i = 0; i < route.legs.size(); ++i) {
        const Leg& leg = route.legs[i];
        // The leg's own length is its last cumulative km minus its first.
        const double length_km = km[i].empty() ? 0.0 : km[i].back() - km[i].front();
        out += fmt::format(
            "<tr><td><span class=\"swatch\" style=\"background:{}\"></span>{}</td><td>{} km</td>"
            "<td>{} \u2192 {}</td></tr>\n",
            leg_colour(i), i + 1, qr::text::fixed(length_km, 1), kwh(leg.battery_start_kwh), kwh(leg.battery_end_kwh));
    }
    return out + "</table>\n";
}

std::string summary_html(const RouteDocument& route, const std::vector<std::vector<double>>& km) {
    // The figures table comes first, then a stops table when there are stops, then the legs table
    // for EV routes.
    std::string out = "<section id=\"summary\"><h2>Summary</h2>\n<div class=\"tables\">\n<table class=\"figures\">\n";
    for (const auto& [label, value] : summary_rows(route))
        out += fmt::format("<tr><th>{}</th><td>{}</td></tr>\n", xml_escape(label), xml_escape(value));
    out += "</table>\n";
    if (!route.stops.empty()) {
        out += "<table class=\"stops\">\n<tr><th>#</th><th>Station</th><th>Arrival</th><th>Departure</th>"
               "<th>Added</th><th>Time</th></tr>\n";
        for (std::size_t i = 0; i < route.stops.size(); ++i) {
            const ChargeStop& s = route.stops[i];
            out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n", i + 1,
                               xml_escape(s.station_name), kwh(s.battery_before_kwh), kwh(s.battery_after_kwh),
                               kwh(s.energy_added_kwh),
                               s.charge_time_min ? qr::text::fixed(*s.charge_time_min, 1) + " min" : "?");
        }
        out += "</table>\n";
    }
    if (route.kind == RouteKind::Ev) out += legs_html(route, km);
    return out + "</div>\n</section>\n";
}

// The selectors name the classes and ids written by the functions above, so a rename must change
// both places.
constexpr std::string_view kStyle = R"(body{margin:0 auto;max-width:1000px;padding:12px;font-family:sans-serif;color:#222;background:#fff}
h1{font-size:20px;margin:4px 0 10px}h2{font-size:16px;margin:14px 0 6px}
svg{display:block;width:100%;height:auto;margin-bottom:10px}
.map{border:1px solid #bbb}.map-back{fill:#f2efe9}
.road{fill:none;stroke-linecap:round;stroke-linejoin:round}
.road-service{stroke:#d4d0c8;stroke-width:0.8}.road-minor{stroke:#bdb8ae;stroke-width:1.2}
.road-tertiary{stroke:#a8a29a;stroke-width:1.8}.road-secondary{stroke:#e3c04f;stroke-width:2.4}
.road-primary{stroke:#eda04a;stroke-width:3}.road-trunk{stroke:#e0713c;stroke-width:3.6}
.road-motorway{stroke:#d2463c;stroke-width:4.2}
.route-casing{fill:none;stroke:#fff;stroke-width:9;stroke-linecap:round;stroke-linejoin:round;opacity:0.9}
.route-leg{fill:none;stroke-width:5;stroke-linecap:round;stroke-linejoin:round}
#start circle{fill:#16a34a;stroke:#fff;stroke-width:3}#end circle{fill:#dc2626;stroke:#fff;stroke-width:3}
.stop-marker circle{fill:#facc15;stroke:#222;stroke-width:2}
.stop-marker text,.stop-marker-chart text{font-size:12px;font-weight:bold;text-anchor:middle}
.label rect{fill:#fff;fill-opacity:0.92;stroke:#888;stroke-width:0.8}.label text{font-size:13px}
.label-head{font-weight:bold}
.scale-back{fill:#fff;fill-opacity:0.85}.scale-line{fill:none;stroke:#222;stroke-width:2}
#scale-bar text,#north-arrow text{font-size:13px}#north-arrow text{text-anchor:middle;font-weight:bold}
.arrow{fill:#222}.attribution{font-size:11px;text-anchor:end;fill:#444;paint-order:stroke;stroke:#fff;stroke-width:3px}
.chart{border:1px solid #ddd}.chart-title{font-size:15px;font-weight:bold}
.grid path{stroke:#e5e5e5}.axis text{font-size:12px;fill:#444}.axis-line{fill:none;stroke:#666}
.elevation-area{fill:#c7d2b4}.elevation-line{fill:none;stroke:#55703a;stroke-width:1.5}
.battery-line{fill:none;stroke-width:2.5}.charge-step{stroke:#16a34a;stroke-width:2.5;stroke-dasharray:4 3}
.reserve-line{stroke:#dc2626;stroke-width:1.5;stroke-dasharray:6 4}.capacity-line{stroke:#888;stroke-dasharray:2 4}
.line-note{font-size:12px;fill:#555}.reserve-note{fill:#dc2626}.chart-note{font-size:14px;fill:#777}
.stop-marker-chart circle{fill:#facc15;stroke:#222;stroke-width:1.5}.stop-marker-chart text{font-size:10px}
.tables{display:flex;flex-wrap:wrap;gap:28px;align-items:flex-start}
table{border-collapse:collapse;margin-bottom:10px;font-size:14px}th,td{padding:3px 10px;text-align:left;border-bottom:1px solid #eee}
.figures th{font-weight:normal;color:#555}
.swatch{display:inline-block;width:18px;height:5px;margin:0 8px 3px 0;border-radius:2px}.stops th{background:#f5f5f5}
footer{font-size:12px;color:#555;margin-top:8px}
)";

}  // namespace

// Escapes all five XML special characters, so the result can go into element text and into
// attribute values in either kind of quote.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

Viewport map_viewport(const RouteDocument& route) {
    // The box starts inverted (west 180, east -180), so the first position sets all four sides.
    LonLatBox box{180.0, 90.0, -180.0, -90.0};
    for (const Leg& leg : route.legs)
        for (const Position& p : leg.positions) {
            box.west = std::min(box.west, p.lon);
            box.east = std::max(box.east, p.lon);
            box.south = std::min(box.south, p.lat);
            box.north = std::max(box.north, p.lat);
        }
    // A margin of a tenth of the box on every side (at least about 300 m), so that the route's
    // surroundings show.
    const double margin_lon = std::max((box.east - box.west) * 0.1, 0.004);
    // Latitude is clamped to ±85 degrees so the Mercator projection stays finite.
    const double margin_lat = std::max((box.north - box.south) * 0.1, 0.003);
    box = {box.west - margin_lon, std::max(box.south - margin_lat, -85.0), box.east + margin_lon,
           std::min(box.north + margin_lat, 85.0)};
    const WorldPoint nw = mercator(box.west, box.north);
    const WorldPoint se = mercator(box.east, box.south);
    // The height follows the box's Mercator aspect ratio, limited to 420 to 900 px. A very tall
    // route is therefore squeezed into 900 px by fit_box, and a very wide one gets 420 px.
    const double aspect = (se.y - nw.y) / std::max(se.x - nw.x, 1e-12);
    const double height = std::clamp(kMapWidthPx * aspect, 420.0, 900.0);
    return fit_box(box, kMapWidthPx, height, kMapPaddingPx);
}

std::vector<std::vector<double>> distances_km(const RouteDocument& route) {
    std::vector<std::vector<double>> km;
    double leg_start_km = 0.0;
    for (const Leg& leg : route.legs) {
        std::vector<double> d;
        d.reserve(leg.positions.size());
        double along_m = 0.0;
        for (std::size_t i = 0; i < leg.positions.size(); ++i) {
            // Distances are great-circle sums between consecutive positions, in metres.
            if (i > 0) {
                const Position& a = leg.positions[i - 1];
                const Position& b = leg.positions[i];
                along_m += qr::haversine_m(a.lat, a.lon, b.lat, b.lon);
            }
            d.push_back(along_m / 1000.0);
        }
        const double straight_km = along_m / 1000.0;
        // The stretch scales each leg so its length matches the distance_km in the file. Example:
        // the positions add up to 9.5 km but the file says 10 km, so the stretch is about 1.053
        // and a point at 4.75 km moves to 5.0 km.
        const double stretch = leg.distance_km && *leg.distance_km > 0.0 && straight_km > 0.0 ? *leg.distance_km / straight_km : 1.0;
        for (double& v : d) v = leg_start_km + v * stretch;
        // The next leg starts where this one ended. An empty leg keeps the offset and adds an
        // empty vector, so indices still match the legs.
        if (!d.empty()) leg_start_km = d.back();
        km.push_back(std::move(d));
    }
    return km;
}

std::vector<std::vector<ChartPoint>> battery_lines(const RouteDocument& route,
                                                   const std::vector<std::vector<double>>& km) {
    std::vector<std::vector<ChartPoint>> lines;
    for (std::size_t l = 0; l < route.legs.size(); ++l) {
        const Leg& leg = route.legs[l];
        std::vector<ChartPoint> line;
        // A leg without positions or without start and end charge still gets an empty line, so
        // line i stays leg i for colours, charge steps and stop markers.
        if (leg.positions.empty() || !leg.battery_start_kwh || !leg.battery_end_kwh) {
            lines.push_back(line);
            continue;
        }
        const std::size_t last = leg.positions.size() - 1;
        // The writer samples at whole multiples of one step of positions from the first.
        const std::size_t step = last == 0 ? 1 : last / std::min<std::size_t>(last, 9);
        // When there are samples, the first one, at position 0, serves as the starting point;
        // otherwise the start charge does.
        if (leg.battery_samples_kwh.empty()) line.push_back({km[l].front(), *leg.battery_start_kwh});
        for (std::size_t i = 0; i < leg.battery_samples_kwh.size(); ++i)
            line.push_back({km[l][std::min(i * step, last)], leg.battery_samples_kwh[i]});
        line.push_back({km[l].back(), *leg.battery_end_kwh});
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string render_page(const RouteDocument& route, const Viewport& view, const std::optional<RoadLayer>& roads,
                        std::string_view title) {
    // Computed once and shared by both charts and the legs table.
    const auto km = distances_km(route);
    std::string out = fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n<title>{0}</title>\n"
        "<style>\n{1}</style>\n</head>\n<body>\n<h1>{0}</h1>\n",
        xml_escape(title), kStyle);
    out += map_svg(route, view, roads);
    out += elevation_chart(route, km);
    if (route.kind == RouteKind::Ev) out += battery_chart(route, km);
    out += summary_html(route, km);
    if (roads) out += fmt::format("<footer>{}</footer>\n", kAttribution);
    return out + "</body>\n</html>\n";
}

}  // namespace route_view
