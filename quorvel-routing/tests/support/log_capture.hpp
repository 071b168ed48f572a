#pragma once
// Log lines written while a piece of code runs ("INFO target: message", "WARN target: ..."),
// for tests that assert whole logs. The capture itself lives with the graph fixtures.

#include <string>
#include <vector>

#include "graph_fixtures.hpp"

namespace qr_test {

template <class F>
std::vector<std::string> logged_lines(F&& action) {
    return quorvel_routing::testing::capture_log_lines(std::forward<F>(action));
}

}  // namespace qr_test
