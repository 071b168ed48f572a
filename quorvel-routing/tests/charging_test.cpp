// Charging stations: the statement that loads them, plug compatibility and the plug filter
// without a server, and the load against a real PostGIS database with fixture rows.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "pg_harness.hpp"
#include "quorvel_routing/charging.hpp"
#include "quorvel_routing/platform/log.hpp"

namespace qr = quorvel_routing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using qr_test::logged_lines;

// Only the id and plug text vary between tests; every other optional field is left unset.
qr::ChargingStation station_with_plugs(std::optional<std::string> plug_types, std::int64_t id = 1) {
    qr::ChargingStation s;
    s.id = id;
    s.source = "osm";
    s.plug_types = std::move(plug_types);
    return s;
}

// ---------------------------------------------------------------------------------------------
// The statement

TEST(ChargingSql, WithoutFiltersTheFilterLineIsOnlyItsIndent) {
    // With neither filter, the line between FROM and ORDER BY holds only its eight-space indent,
    // and the exact text, trailing indent included, is pinned.
    const auto sql = qr::charging_stations_sql(std::nullopt, std::nullopt);
    EXPECT_EQ(sql,
              "\n"
              "        SELECT id, source, lat, lon, power_kw, operator, network, plug_types, is_fast_ac, is_fast_dc\n"
              "        FROM charging_stations\n"
              "        \n"
              "        ORDER BY id\n"
              "        ");
    EXPECT_EQ(sql.find("WHERE"), std::string::npos);
}

TEST(ChargingSql, FilterLineForEachCombination) {
    struct Case {
        std::optional<qr::BoundingBox> envelope;
        std::optional<float> min_power_kw;
        const char* filter;
    };
    // The envelope filter comes before the power floor and the two join with AND; the envelope
    // takes the box's four values in order with SRID 4326, and whole numbers print without a
    // fraction, so 48.0 is 48 and 22.0f is 22.
    const Case cases[] = {
        {qr::BoundingBox{7.5, 46.1, 9.75, 48.0}, std::nullopt,
         "WHERE ST_Intersects(geometry, ST_MakeEnvelope(7.5, 46.1, 9.75, 48, 4326))"},
        {std::nullopt, 22.0f, "WHERE power_kw >= 22"},
        {qr::BoundingBox{7.5, 46.1, 9.75, 48.0}, 22.0f,
         "WHERE ST_Intersects(geometry, ST_MakeEnvelope(7.5, 46.1, 9.75, 48, 4326)) AND power_kw >= 22"},
        // Shortest round-trip text of each width, never an exponent: 0.1f is not widened to
        // 0.10000000149011612, and tiny or negative degrees keep all their digits.
        {qr::BoundingBox{-0.5, -1e-7, 1e-3, 90.0}, 0.1f,
         "WHERE ST_Intersects(geometry, ST_MakeEnvelope(-0.5, -0.0000001, 0.001, 90, 4326)) AND power_kw >= 0.1"},
        {std::nullopt, 7.4f, "WHERE power_kw >= 7.4"},
        {std::nullopt, 0.0f, "WHERE power_kw >= 0"},
    };
    // Each expected statement is the no-filter text with the case's filter substituted into the
    // indent line.
    for (const auto& c : cases) {
        EXPECT_EQ(qr::charging_stations_sql(c.envelope, c.min_power_kw),
                  fmt::format("\n"
                              "        SELECT id, source, lat, lon, power_kw, operator, network, plug_types, is_fast_ac, "
                              "is_fast_dc\n"
                              "        FROM charging_stations\n"
                              "        {}\n"
                              "        ORDER BY id\n"
                              "        ",
                              c.filter));
    }
}

// ---------------------------------------------------------------------------------------------
// Plugs

TEST(PlugCompatibility, TrimmedCaseFoldedPieces) {
    struct Case {
        const char* what;
        std::optional<std::string> station;
        std::vector<std::string> vehicle;
        bool compatible;
    };
    // The station text is split at commas, each piece and each vehicle plug is trimmed of Unicode
    // white space and ASCII-case-folded, then compared whole; an empty piece or blank vehicle plug
    // never matches.
    const Case cases[] = {
        {"blanks, empty pieces", " Type2 , CCS,, ", {"ccs"}, true},
        {"first piece", " Type2 , CCS,, ", {"TYPE2"}, true},
        {"vehicle plug in blanks", "ccs", {"  CCS  "}, true},
        {"second vehicle plug", "CHAdeMO,Type2", {"CCS", "type2"}, true},
        {"no shared plug", "CHAdeMO,Type2", {"CCS", "Schuko"}, false},
        {"no plug text", std::nullopt, {"CCS"}, false},
        {"empty plug text", "", {"CCS"}, false},
        {"only commas and blanks", " , ,, ", {"CCS"}, false},
        {"blank vehicle plug never matches", "Type2", {" ", ""}, false},
        {"vehicle without plugs", "Type2", {}, false},
        {"inner blanks stay", "Type 2", {"type2"}, false},
        {"inner blanks on both sides", "Type 2", {"TYPE 2"}, true},
        {"a piece matches whole, not as a prefix", "Type2", {"type"}, false},
        {"tab and line breaks", "\tCCS\r\n", {"ccs"}, true},
        // no-break space, ideographic space, line separator, U+0085 and em space are white space ...
        {"Unicode white space", "\u00A0CCS\u3000,\u2028Type2\u0085", {"\u2003type2", "x"}, true},
        // ... the zero-width space is not
        {"zero-width space stays", "CCS\u200B", {"ccs"}, false},
        // only ASCII letters are lower-cased
        {"non-ASCII compared as it is", "Ü-Stecker", {"ü-stecker"}, false},
        {"non-ASCII with ASCII folded", "Ü-STECKER", {"Ü-stecker"}, true},
    };
    // Streaming c.what names the case that failed.
    for (const auto& c : cases)
        EXPECT_EQ(qr::station_has_compatible_plug(station_with_plugs(c.station), c.vehicle), c.compatible) << c.what;
}

// Ten stations with ids 100 to 109, one per plug text below.
TEST(PlugFilter, KeepsCompatibleStationsInOrderAndLogsTheCounts) {
    std::vector<qr::ChargingStation> stations;
    const std::optional<std::string> plugs[] = {"Type2", "CHAdeMO", std::nullopt, "ccs", "Schuko",
                                                " , ",   "CCS,Type2", "Tesla", "type 2", " TYPE2 "};
    for (std::int64_t i = 0; i < 10; ++i) stations.push_back(station_with_plugs(plugs[i], 100 + i));

    std::vector<qr::ChargingStation> kept;
    // logged_lines collects the log lines written while the lambda runs.
    const auto lines = logged_lines([&] { kept = qr::filter_by_plug_types(stations, {"Type2", "CCS"}); });
    std::vector<std::int64_t> ids;
    for (const auto& s : kept) ids.push_back(s.id);
    // 100 (Type2), 103 (ccs), 106 (CCS,Type2) and 109 ( TYPE2 ) match; 108's "type 2" keeps its
    // inner blank and does not. The kept stations stay in input order.
    EXPECT_THAT(ids, ElementsAre(100, 103, 106, 109));
    EXPECT_THAT(lines, ElementsAre("INFO quorvel_routing::charging: Plug filter: 10 -> 4 stations (vehicle supports: "
                                   "Type2, CCS)"));

    // The plug names are logged as configured, blanks and all.
    const auto untrimmed = logged_lines([&] { (void)qr::filter_by_plug_types(stations, {" ccs "}); });
    EXPECT_THAT(untrimmed, ElementsAre("INFO quorvel_routing::charging: Plug filter: 10 -> 2 stations (vehicle "
                                       "supports:  ccs )"));
}

// An empty plug list keeps every station and writes no log line, unlike
// station_has_compatible_plug, which gives false for a vehicle without plugs.
TEST(PlugFilter, VehicleWithoutPlugsKeepsEveryStationSilently) {
    const std::vector<qr::ChargingStation> stations{station_with_plugs(std::nullopt, 1),
                                                    station_with_plugs("Type2", 2)};
    std::vector<qr::ChargingStation> kept;
    const auto lines = logged_lines([&] { kept = qr::filter_by_plug_types(stations, {}); });
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].id, 1);
    EXPECT_EQ(kept[1].id, 2);
    EXPECT_TRUE(lines.empty());
}

// The operator wins when present, even if empty; otherwise the network; otherwise the fallback
// text the caller passes.
TEST(StationDisplayName, OperatorThenNetworkThenFallback) {
    struct Case {
        std::optional<std::string> operator_name, network;
        const char* name;
    };
    const Case cases[] = {
        {"Ionity", "Plugsurfing", "Ionity"},
        {std::nullopt, "Plugsurfing", "Plugsurfing"},
        {std::nullopt, std::nullopt, "?"},
        {"", "Plugsurfing", ""},  // an empty operator is still present
    };
    for (const auto& c : cases) {
        auto s = station_with_plugs(std::nullopt);
        s.operator_name = c.operator_name;
        s.network = c.network;
        EXPECT_EQ(qr::station_display_name(s, "?"), c.name);
    }
    auto unnamed = station_with_plugs(std::nullopt, 42);
    // The caller builds the fallback itself, here from the id, so 42 gives "Station #42".
    EXPECT_EQ(qr::station_display_name(unnamed, fmt::format("Station #{}", unnamed.id)), "Station #42");
}

// ---------------------------------------------------------------------------------------------
// Against the database

class ChargingDbTest : public qr_test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // When the base fixture skipped or failed, no rows are written and client_ stays empty.
        if (IsSkipped() || HasFatalFailure()) return;
        // Inserted out of id order; 7 has every optional column NULL, 9 lies far outside the box.
        ASSERT_TRUE(sql().exec_script(
                             "TRUNCATE charging_stations; SET search_path TO public;"
                             "INSERT INTO charging_stations (id, source, lat, lon, power_kw, operator, network, "
                             "plug_types, is_fast_ac, is_fast_dc, geometry) "
                             "SELECT id, source, lat, lon, power_kw, op, network, plugs, fast_ac, fast_dc, "
                             "ST_SetSRID(ST_MakePoint(lon, lat), 4326) FROM (VALUES "
                             "(12, 'osm', 47.25, 8.5, 150::real, 'Ionity', 'Ionity', 'CCS', false, true),"
                             "(3, 'ocm', 46.5, 7.75, 22::real, NULL, 'Swisscharge', 'Type2', true, false),"
                             "(7, 'osm', 47.0, 9.0, NULL::real, NULL, NULL, NULL, false, false),"
                             "(9, 'osm', 52.5, 13.4, 300::real, 'Tesla', NULL, 'CCS,Tesla', false, true),"
                             "(5, 'osm', 47.5, 8.0, 11.1::real, 'EWZ', NULL, 'Type2,Schuko', false, false)"
                             ") AS v(id, source, lat, lon, power_kw, op, network, plugs, fast_ac, fast_dc)")
                        .has_value());
        // A separate client is opened to the harness's target after the fixture rows exist; the
        // tests run the loader and change its search_path through it.
        auto opened = qr::connect(connection());
        ASSERT_TRUE(opened.has_value()) << qr::render_error_report(opened.error());
        client_.emplace(std::move(*opened));
    }

    // On a failed load the test fails with the rendered error report and an empty list is
    // returned, so the caller's assertion still runs and fails.
    std::vector<std::int64_t> ids(const std::optional<qr::BoundingBox>& envelope, std::optional<float> min_power_kw) {
        auto loaded = qr::load_charging_stations(*client_, envelope, min_power_kw);
        if (!loaded) {
            ADD_FAILURE() << qr::render_error_report(loaded.error());
            return {};
        }
        std::vector<std::int64_t> out;
        for (const auto& s : *loaded) out.push_back(s.id);
        return out;
    }

    // Empty until SetUp connects; optional because the client is created with emplace from the
    // opened connection.
    std::optional<qr::DatabaseClient> client_;
    // Holds stations 3, 5, 7 and 12; station 9 at latitude 52.5, longitude 13.4 lies outside.
    const qr::BoundingBox switzerland_{5.9, 45.8, 10.5, 47.8};
};

// Rows were inserted as 12, 3, 7, 9, 5 but come back sorted by id, so index 0 is station 3, index
// 2 station 7 and index 4 station 12.
TEST_F(ChargingDbTest, LoadsEveryColumnInIdOrder) {
    auto loaded = qr::load_charging_stations(*client_, std::nullopt, std::nullopt);
    ASSERT_TRUE(loaded.has_value()) << qr::render_error_report(loaded.error());
    ASSERT_EQ(loaded->size(), 5u);
    const auto& stations = *loaded;
    EXPECT_THAT((std::vector<std::int64_t>{stations[0].id, stations[1].id, stations[2].id, stations[3].id,
                                           stations[4].id}),
                ElementsAre(3, 5, 7, 9, 12));

    const auto& swisscharge = stations[0];
    EXPECT_EQ(swisscharge.source, "ocm");
    EXPECT_EQ(swisscharge.lat, 46.5);
    EXPECT_EQ(swisscharge.lon, 7.75);
    EXPECT_EQ(swisscharge.power_kw, 22.0f);
    EXPECT_EQ(swisscharge.operator_name, std::nullopt);
    EXPECT_EQ(swisscharge.network, "Swisscharge");
    EXPECT_EQ(swisscharge.plug_types, "Type2");
    EXPECT_TRUE(swisscharge.is_fast_ac);
    EXPECT_FALSE(swisscharge.is_fast_dc);

    EXPECT_EQ(stations[1].power_kw, 11.1f);  // a real column reads back as the same f32
    EXPECT_EQ(stations[1].operator_name, "EWZ");

    const auto& bare = stations[2];
    EXPECT_EQ(bare.power_kw, std::nullopt);
    EXPECT_EQ(bare.operator_name, std::nullopt);
    EXPECT_EQ(bare.network, std::nullopt);
    EXPECT_EQ(bare.plug_types, std::nullopt);
    EXPECT_FALSE(bare.is_fast_ac);
    EXPECT_FALSE(bare.is_fast_dc);

    EXPECT_EQ(stations[4].operator_name, "Ionity");
    EXPECT_TRUE(stations[4].is_fast_dc);
}

TEST_F(ChargingDbTest, EnvelopeAndPowerFloorEachNarrowTheList) {
    EXPECT_THAT(ids(switzerland_, std::nullopt), ElementsAre(3, 5, 7, 12));
    // NULL power never reaches a floor; the floor is inclusive.
    EXPECT_THAT(ids(std::nullopt, 22.0f), ElementsAre(3, 9, 12));
    EXPECT_THAT(ids(switzerland_, 22.0f), ElementsAre(3, 12));
    EXPECT_THAT(ids(switzerland_, 500.0f), ElementsAre());
    // A station on the envelope's edge is inside.
    EXPECT_THAT(ids(qr::BoundingBox{7.75, 46.5, 8.0, 47.5}, std::nullopt), ElementsAre(3, 5));
}

// In the fixture, 9 and 12 are the fast DC stations and 3 the only fast AC one; 7 alone lacks a
// power value, leaving 4 with known power.
TEST_F(ChargingDbTest, LogsTheLoadAndTheFastCounts) {
    const auto lines = logged_lines([&] { (void)ids(std::nullopt, std::nullopt); });
    EXPECT_THAT(lines, ElementsAre("INFO quorvel_routing::charging: Loading charging stations...",
                                   "INFO quorvel_routing::charging: Loaded 5 charging stations",
                                   "INFO quorvel_routing::charging:   2 fast_dc (>=50kW), 1 fast_ac (>=19kW), 4 with "
                                   "known power output"));
    // An empty result is no error, and there is nothing to count.
    const auto none = logged_lines([&] { EXPECT_THAT(ids(switzerland_, 1000.0f), ElementsAre()); });
    // With no stations loaded the count line is left out.
    EXPECT_THAT(none, ElementsAre("INFO quorvel_routing::charging: Loading charging stations...",
                                  "INFO quorvel_routing::charging: Loaded 0 charging stations"));
}

// Schema bare has no table, and wide holds a view of the same rows whose power_kw is double
// precision instead of real.
TEST_F(ChargingDbTest, FailuresCarryTheirContext) {
    ASSERT_TRUE(sql().exec_script("CREATE SCHEMA IF NOT EXISTS bare; CREATE SCHEMA IF NOT EXISTS wide;"
                                  "CREATE OR REPLACE VIEW wide.charging_stations AS SELECT id, source, lat, lon, "
                                  "power_kw::double precision AS power_kw, operator, network, plug_types, is_fast_ac, "
                                  "is_fast_dc, geometry FROM public.charging_stations")
                    .has_value());
    // Only the loader's client gets the search path, so the relation lookup fails and the server's
    // message becomes the single cause under the context line.
    ASSERT_TRUE(client_->exec("SET search_path TO bare").has_value());
    EXPECT_EQ(qr::render_error_report(qr::load_charging_stations(*client_, switzerland_, 22.0f).error()),
              "Error: Failed to query charging stations\n\nCaused by:\n"
              "    ERROR: relation \"charging_stations\" does not exist\n");

    // The view in wide shadows the public table; power_kw is column 4 counting id as 0, and the
    // loader refuses to read its double precision as the real it expects.
    ASSERT_TRUE(client_->exec("SET search_path TO wide, public").has_value());
    EXPECT_EQ(qr::render_error_report(qr::load_charging_stations(*client_, std::nullopt, std::nullopt).error()),
              "Error: Failed to query charging stations\n\nCaused by:\n"
              "    Column 4 has type double precision, which cannot be read as real\n");
}

TEST_F(ChargingDbTest, ABrokenConnectionFailsWithTheContext) {
    // The harness connection ends the client's server process, so the next query on the client
    // fails.
    ASSERT_TRUE(sql().query_one(fmt::format("SELECT pg_terminate_backend({})", client_->backend_pid())).has_value());
    ::testing::internal::CaptureStderr();
    // The client also prints a connection error line to stderr, captured here to keep it out of
    // the test output and checked below.
    auto loaded = qr::load_charging_stations(*client_, std::nullopt, std::nullopt);
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, "Failed to query charging stations");
    // The failure keeps the context message with exactly one cause, the server's termination
    // notice.
    ASSERT_EQ(loaded.error().causes.size(), 1u);
    EXPECT_THAT(loaded.error().causes[0], HasSubstr("terminating connection due to administrator command"));
    EXPECT_THAT(err, HasSubstr("Database connection error: "));
}

}  // namespace
