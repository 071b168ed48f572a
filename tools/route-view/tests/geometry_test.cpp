// Projection, line thinning and chart axes: the arithmetic every drawn pixel rests on.
#include "chart_scale.hpp"
#include "projection.hpp"
#include "simplify.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace route_view {
namespace {

// One longitude and latitude with their expected world x and y.
struct MercatorCase {
    double lon, lat, x, y;
};

TEST(Mercator, MapsLonLatOntoTheWorldSquare) {
    const MercatorCase cases[] = {
        {0.0, 0.0, 0.5, 0.5},
        {180.0, 0.0, 1.0, 0.5},
        {-180.0, 0.0, 0.0, 0.5},
        {90.0, 0.0, 0.75, 0.5},
        {0.0, 85.0511287798, 0.5, 0.0},
        {0.0, -85.0511287798, 0.5, 1.0},
        {0.0, 45.0, 0.5, 0.35972503692},   // 0.5 - ln(tan(67.5 deg)) / (2 pi)
        {1.5, 42.5, 0.50416666667, 0.36934069610},
    };
    // x follows (lon + 180) / 360, so lon 1.5 gives 181.5 / 360 = 0.5041666…; the inverse must
    // also return the latitude.
    for (const auto& c : cases) {
        const WorldPoint w = mercator(c.lon, c.lat);
        EXPECT_NEAR(w.x, c.x, 1e-9) << c.lon << ", " << c.lat;
        EXPECT_NEAR(w.y, c.y, 1e-9) << c.lon << ", " << c.lat;
        EXPECT_NEAR(inverse_mercator_lat(w.y), c.lat, 1e-9);
    }
}

// A box and the page it must fit, with the padding kept free on every side.
struct FitCase {
    LonLatBox box;
    double width, height, padding;
};

TEST(FitBox, FitsTheBoxInsideThePaddingCentredAndKeepsItsForm) {
    const FitCase cases[] = {
        {{1.40, 42.42, 1.80, 42.66}, 1000, 600, 20},   // wider than high
        {{1.50, 42.40, 1.52, 42.70}, 1000, 600, 20},   // tall and narrow
        {{8.00, 47.00, 8.00, 47.00}, 800, 400, 10},    // a single point
        {{-10.0, 35.0, 30.0, 70.0}, 1000, 900, 30},    // a continent: latitudes stretch
    };
    // Tolerances of 1e-6 pixel absorb rounding at the padded edges.
    for (const auto& c : cases) {
        const Viewport v = fit_box(c.box, c.width, c.height, c.padding);
        const PixelPoint nw = project(v, c.box.west, c.box.north);
        const PixelPoint se = project(v, c.box.east, c.box.south);
        EXPECT_GE(nw.x, c.padding - 1e-6);
        EXPECT_GE(nw.y, c.padding - 1e-6);
        EXPECT_LE(se.x, c.width - c.padding + 1e-6);
        EXPECT_LE(se.y, c.height - c.padding + 1e-6);
        // Centred, and touching the padding on at least one axis (the largest scale).
        EXPECT_NEAR(nw.x + se.x, c.width, 1e-6);
        EXPECT_NEAR(nw.y + se.y, c.height, 1e-6);
        // A single point is skipped because fit_box gives it an artificial extent, and the point
        // itself need not reach the padding.
        if (c.box.east > c.box.west) {
            const bool touches = std::abs(nw.x - c.padding) < 1e-6 || std::abs(nw.y - c.padding) < 1e-6;
            EXPECT_TRUE(touches);
        }
        // The visible box holds the fitted one.
        const LonLatBox seen = visible_box(v);
        EXPECT_LE(seen.west, c.box.west);
        EXPECT_GE(seen.east, c.box.east);
        EXPECT_LE(seen.south, c.box.south);
        EXPECT_GE(seen.north, c.box.north);
    }
}

TEST(FitBox, OneDegreeOfLongitudeAtTheEquatorIsAbout111KmOnTheScale) {
    const Viewport v = fit_box({0.0, -0.5, 1.0, 0.5}, 1000, 1000, 0);
    // One degree spans the 1000 pixels: 111.32 km / 1000.
    EXPECT_NEAR(metres_per_pixel(v, 0.0), 111.319, 0.01);
    EXPECT_NEAR(metres_per_pixel(v, 60.0), 111.319 / 2.0, 0.01);
}

struct ScaleCase {
    double metres_per_px, max_px, length_m;
    const char* label;
};

TEST(ScaleBar, TakesTheLongestRoundLengthThatFits) {
    // 10 m/px over 200 px allows 2000 m, so exactly 2 km fits, while 199 px allows only 1990 m and
    // gives 1 km. 25 m/px over 199.9 px allows 4997.5 m, just short of 5 km.
    const ScaleCase cases[] = {
        {10.0, 200.0, 2000.0, "2 km"},  // 2000 m fits exactly
        {10.0, 199.0, 1000.0, "1 km"},
        {10.0, 499.0, 2000.0, "2 km"},
        {10.0, 500.0, 5000.0, "5 km"},
        {1.0, 150.0, 100.0, "100 m"},
        {0.3, 200.0, 50.0, "50 m"},
        {123.0, 200.0, 20000.0, "20 km"},
        {25.0, 199.9, 2000.0, "2 km"},
    };
    for (const auto& c : cases) {
        const ScaleBar bar = scale_bar(c.metres_per_px, c.max_px);
        EXPECT_DOUBLE_EQ(bar.length_m, c.length_m) << c.metres_per_px << " m/px, " << c.max_px << " px";
        EXPECT_EQ(bar.label, c.label);
        EXPECT_NEAR(bar.length_px, c.length_m / c.metres_per_px, 1e-9);
        // The bar never exceeds the allowed width.
        EXPECT_LE(bar.length_px, c.max_px + 1e-9);
    }
}

struct SimplifyCase {
    const char* name;
    std::vector<PixelPoint> line;
    double min_px;
    std::vector<PixelPoint> kept;
};

TEST(SimplifyLine, DropsVerticesCloserThanTheLimitToTheLastKept) {
    // In "close ones go", 0.4 and 0.8 lie within 1 of the kept 0 and are dropped, while 1.2 is
    // kept. In the last-replaces case, 3.5 lies within 1 of the kept 3 and takes its place.
    const SimplifyCase cases[] = {
        {"empty", {}, 1.0, {}},
        {"one vertex", {{5, 5}}, 1.0, {}},
        {"two vertices stay", {{0, 0}, {0.2, 0}}, 1.0, {{0, 0}, {0.2, 0}}},
        {"all far apart", {{0, 0}, {2, 0}, {4, 0}}, 1.0, {{0, 0}, {2, 0}, {4, 0}}},
        {"close ones go", {{0, 0}, {0.4, 0}, {0.8, 0}, {1.2, 0}, {5, 0}}, 1.0, {{0, 0}, {1.2, 0}, {5, 0}}},
        // Measured from the last kept vertex, not the previous one: a slow drift still shows.
        {"drift adds up", {{0, 0}, {0.6, 0}, {1.2, 0}, {1.8, 0}, {2.4, 0}, {9, 0}}, 1.0,
         {{0, 0}, {1.2, 0}, {2.4, 0}, {9, 0}}},
        {"last replaces a close kept one", {{0, 0}, {3, 0}, {3.5, 0}}, 1.0, {{0, 0}, {3.5, 0}}},
        {"exactly the limit is kept", {{0, 0}, {0, 1}, {0, 2}}, 1.0, {{0, 0}, {0, 1}, {0, 2}}},
        {"diagonal distance", {{0, 0}, {0.6, 0.6}, {0.8, 0.8}, {3, 3}}, 1.0, {{0, 0}, {0.8, 0.8}, {3, 3}}},
        {"all within the limit", {{0, 0}, {0.1, 0}, {0.2, 0}, {0.3, 0}}, 1.0, {{0, 0}, {0.3, 0}}},
    };
    for (const auto& c : cases) {
        const auto kept = simplify_line(c.line, c.min_px);
        // ASSERT stops the case on a size mismatch before the vertex loop indexes past the shorter
        // list.
        ASSERT_EQ(kept.size(), c.kept.size()) << c.name;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_DOUBLE_EQ(kept[i].x, c.kept[i].x) << c.name << " vertex " << i;
            EXPECT_DOUBLE_EQ(kept[i].y, c.kept[i].y) << c.name << " vertex " << i;
        }
    }
}

TEST(SimplifyLine, SpecksAreLinesOfLessThanTheLimit) {
    EXPECT_TRUE(is_speck(std::vector<PixelPoint>{}, 1.0));
    EXPECT_TRUE(is_speck(std::vector<PixelPoint>{{1, 1}}, 1.0));
    EXPECT_TRUE(is_speck(std::vector<PixelPoint>{{1, 1}, {1.5, 1.5}}, 1.0));
    // (2, 1) lies exactly 1 from the first vertex; the test is strict, so the line is not a speck.
    EXPECT_FALSE(is_speck(std::vector<PixelPoint>{{1, 1}, {1.5, 1.5}, {2, 1}}, 1.0));
}

struct TicksCase {
    double lo, hi;
    int count;
    double tick_lo, tick_hi, step;
};

TEST(NiceTicks, RoundStepsAndAWidenedDomain) {
    const TicksCase cases[] = {
        {0.0, 27.28, 10, 0.0, 28.0, 2.0},          // a route's distance
        {1004.7, 2108.4, 5, 1000.0, 2200.0, 200.0},  // Andorra's elevations
        {0.0, 14.0, 5, 0.0, 14.0, 2.0},            // a small battery
        {0.0, 10.0, 5, 0.0, 10.0, 2.0},            // bounds already on whole steps stay
        {0.0, 0.6, 10, 0.0, 0.6, 0.05},            // a short route (0.6 km)
        {0.0, 34.29, 10, 0.0, 35.0, 5.0},          // 3.4 per interval rounds to 5, not 2
        {500.0, 500.0, 5, 499.0, 501.0, 0.5},      // flat: widened by one unit each way
        {-3.0, 7.0, 5, -4.0, 8.0, 2.0},
        {10.0, 0.0, 5, 0.0, 10.0, 2.0},            // reversed bounds
    };
    // Beyond the bounds and step, the values must run from lo to hi in equal steps.
    for (const auto& c : cases) {
        const Ticks t = nice_ticks(c.lo, c.hi, c.count);
        EXPECT_NEAR(t.lo, c.tick_lo, 1e-9) << c.lo << ".." << c.hi;
        EXPECT_NEAR(t.hi, c.tick_hi, 1e-9) << c.lo << ".." << c.hi;
        EXPECT_NEAR(t.step, c.step, 1e-12) << c.lo << ".." << c.hi;
        ASSERT_FALSE(t.values.empty());
        EXPECT_NEAR(t.values.front(), t.lo, 1e-9);
        EXPECT_NEAR(t.values.back(), t.hi, 1e-9);
        for (std::size_t i = 1; i < t.values.size(); ++i) EXPECT_NEAR(t.values[i] - t.values[i - 1], t.step, 1e-9);
    }
}

struct ScaleMapCase {
    LinearScale scale;
    double value, pixel;
};

TEST(LinearScale, MapsValuesOntoPixelsEvenBackwards) {
    // The expected pixels are linear interpolation: 7 of 0..14 onto 206..30 is 206 + 0.5 × (30 −
    // 206) = 118.
    const ScaleMapCase cases[] = {
        {{0, 10, 100, 200}, 0, 100},  {{0, 10, 100, 200}, 10, 200}, {{0, 10, 100, 200}, 2.5, 125},
        {{0, 14, 206, 30}, 0, 206},   {{0, 14, 206, 30}, 14, 30},   {{0, 14, 206, 30}, 7, 118},
        {{1000, 2200, 206, 30}, 1600, 118}, {{5, 5, 0, 100}, 5, 50},  // no extent: the middle
    };
    for (const auto& c : cases) EXPECT_NEAR(to_pixel(c.scale, c.value), c.pixel, 1e-9) << c.value;
}

}  // namespace
}  // namespace route_view
