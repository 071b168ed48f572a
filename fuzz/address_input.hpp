// One fuzz input for address search: the text is tokenised and, when the search would send
// anything, the SELECT is built for both settings of standard_conforming_strings and read back
// the way the server reads it. Shared by the fuzz target and the test that replays its seeds.
#pragma once

#include "quorvel_routing/database.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel_routing::fuzz {

// The bounds resolve_address applies before any SQL is built.
inline constexpr std::size_t kAddressMaxBytes = 512;
inline constexpr std::size_t kAddressMaxWords = 20;

// Text columns each word is matched against; the score expression appears twice (SELECT list
// and WHERE).
inline constexpr std::size_t kMatchedColumns = 9;

// Reads `sql` as the server would and returns what is wrong with it ("" when nothing): it must
// be one SELECT whose only string literals are the COALESCE defaults and '%word%' for every word,
// in order, with no ';' or comment outside literals.
inline std::string check_select(const std::string& sql, const std::vector<std::string>& words, bool conforming) {
    if (!sql.starts_with("SELECT\n")) return "does not start with SELECT";
    std::vector<std::string> literals;
    std::size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (c == ';') return "';' outside a literal at byte " + std::to_string(i);
        if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') return "'--' outside a literal at byte " + std::to_string(i);
        if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') return "'/*' outside a literal at byte " + std::to_string(i);
        if (c == '$') return "'$' outside a literal at byte " + std::to_string(i);
        if (c != '\'') {
            ++i;
            continue;
        }
        std::string value;
        ++i;
        for (;;) {
            if (i >= sql.size()) return "unterminated literal";
            const char d = sql[i];
            if (d == '\'') {
                if (i + 1 < sql.size() && sql[i + 1] == '\'') {
                    value += '\'';
                    i += 2;
                    continue;
                }
                ++i;
                break;
            }
            if (d == '\\' && !conforming) {
                if (i + 1 >= sql.size()) return "literal ends in an escape";
                value += sql[i + 1];
                i += 2;
                continue;
            }
            value += d;
            ++i;
        }
        literals.push_back(std::move(value));
    }
    std::vector<std::string> expected;
    for (int round = 0; round < 2; ++round)
        for (const auto& w : words)
            for (std::size_t k = 0; k < kMatchedColumns; ++k) expected.push_back("%" + w + "%");
    std::vector<std::string> searched;
    for (auto& l : literals)
        if (!l.empty()) searched.push_back(std::move(l));
    if (searched != expected) return "the literals are not exactly the words";
    if (literals.size() - searched.size() != 8) return "the COALESCE defaults are not the 8 empty literals";
    return {};
}

// "" when the input is handled well, else the fault.
inline std::string check_address_input(std::string_view text) {
    if (text.size() > kAddressMaxBytes) return {};
    const auto words = address_search::tokens(text);
    if (words.empty() || words.size() > kAddressMaxWords) return {};
    for (const auto& w : words)
        if (w.empty()) return "an empty word";
    for (const bool conforming : {true, false}) {
        std::vector<std::string> escaped;
        for (const auto& w : words) escaped.push_back(address_search::escape(w, conforming));
        auto problem = check_select(address_search::build_sql(escaped), words, conforming);
        if (!problem.empty()) return problem + (conforming ? "" : " (standard_conforming_strings off)");
    }
    return {};
}

}  // namespace quorvel_routing::fuzz
