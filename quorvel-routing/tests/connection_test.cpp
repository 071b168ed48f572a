// The connection text takes any user name, password and database name as one literal value
// each: tried against the harness's server with a role whose password holds a blank, a quote, a
// backslash and a "host=" of its own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pg_harness.hpp"
#include "quorvel_routing/database.hpp"

namespace qr = quorvel_routing;

namespace {

class ConnectionText : public qr_test::DatabaseTest {};

TEST_F(ConnectionText, OddPasswordsAndNamesAreLiteralValues) {
    const std::string password = "pa ss'\\ host=elsewhere";
    ASSERT_TRUE(sql().exec_script("DROP ROLE IF EXISTS \"odd 'user\"; "
                                  "CREATE ROLE \"odd 'user\" LOGIN PASSWORD 'pa ss''\\ host=elsewhere'")
                    .has_value());
    qr::DatabaseConnection target = connection();
    target.user = "odd 'user";
    target.password = password;
    auto client = qr::connect(target);
    ASSERT_TRUE(client.has_value()) << qr::render_error_report(client.error());
    auto row = client->query_one("SELECT current_user, inet_server_port()");
    ASSERT_TRUE(row.has_value()) << row.error().message;
    EXPECT_EQ(row->get<std::string>(0).value_or("?"), "odd 'user");

    // A wrong password is refused by the server (it never becomes another option).
    target.password = "x host=elsewhere";
    auto refused = qr::connect(target);
    if (refused) GTEST_SKIP() << "the test server does not ask for passwords";
    EXPECT_EQ(refused.error().message, fmt::format("Failed to connect to database at {}:{}", target.host, target.port));
    EXPECT_EQ(refused.error().causes.front().find("elsewhere"), std::string::npos) << refused.error().causes.front();
    (void)sql().exec_script("DROP OWNED BY \"odd 'user\"; DROP ROLE \"odd 'user\"");
}

}  // namespace
