/*
 * Builds a CLI11 parser from static option tables for three subcommands plus `help`, fills the
 * chosen command's record, and turns help requests and errors into ParseExit values carrying an
 * exit status and stdout/stderr text. Each table row binds an option to a record field through a
 * pointer-to-member Binding. add_command registers the rows and keeps their CLI11 handles in table
 * order, and record_of later walks the same order, filling each field from the words given or the
 * row's default. try_parse first rejects dash-led values, then parses, then picks the parsed
 * subcommand. Cli::parse prints any ParseExit and exits with its status.
 */
#include "cli.hpp"

#include "quorvel_routing/platform/text.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <map>
#include <memory>

namespace route_calculator {

namespace {

constexpr const char* kProgram = "route-calculator";
constexpr const char* kAbout = "Calculate routes using Postgres Master DB and gravix";

using Words = std::vector<std::string>;

enum class Kind { Text, Number, Count, List, Flag };

// How an option fills its record field: the kind of words it takes and the store that converts them.
template <class Record>
struct Binding {
    Kind kind;
    // Called only with a non-empty word list (record_of skips empty lists), so `front()` always
    // has a word.
    std::function<void(Record&, const Words&)> store;
};

// Each kind takes only the field types it can fill, so an option bound to the wrong field does not compile.
template <class Field, class... Types>
concept OneOf = (std::same_as<Field, Types> || ...);

template <class R, OneOf<std::string, std::optional<std::string>> F>
Binding<R> text(F R::*field) {
    return {Kind::Text, [field](R& r, const Words& w) { r.*field = w.front(); }};
}
// Numbers and counts are stored after the parser's check has accepted the word.
template <class R, OneOf<double, std::optional<double>> F>
Binding<R> number(F R::*field) {
    // The dereference relies on the word having parsed already: through the NUMBER check for given
    // words, or through the table's default text.
    return {Kind::Number, [field](R& r, const Words& w) { r.*field = *parse_number(w.front()); }};
}
template <class R>
Binding<R> count(std::uint64_t R::*field) {
    return {Kind::Count, [field](R& r, const Words& w) { r.*field = *parse_count(w.front()); }};
}
template <class R>
Binding<R> list(std::optional<Words> R::*field) {
    return {Kind::List, [field](R& r, const Words& w) { r.*field = w; }};
}
template <class R>
Binding<R> flag(bool R::*field) {
    // words_of yields "true" whenever the flag is given, so only the table default "false" ever
    // stores false.
    return {Kind::Flag, [field](R& r, const Words& w) { r.*field = w.front() == "true"; }};
}

template <class Record>
struct Option {
    const char* long_name;
    const char* short_name;  // "" when there is none
    const char* value_name;  // "" for flags
    Binding<Record> field;
    const char* default_value;  // nullptr: optional (absent unless given); also shown by --help
    const char* help;
};

template <class Record>
struct Command {
    const char* name;
    const char* about;
    std::vector<Option<Record>> options;  // in the order --help lists them
};

const Command<Calculate>& calculate_command() {
    using C = Calculate;
    // A function-local static, because add_command captures a reference to this table in the
    // parser's record closures, so the table must outlive every parser.
    static const Command<C> command{
        "calculate",
        "Calculate route from config file",
        {
            {"--config-dir", "", "CONFIG_DIR", text(&C::config_dir), "config", "Path to shared config directory"},
            {"--target", "-t", "TARGET", text(&C::target), "master", "Target database: master or local"},
            {"--start-lat", "", "START_LAT", number(&C::start_lat), nullptr, "Override start latitude"},
            {"--start-lon", "", "START_LON", number(&C::start_lon), nullptr, "Override start longitude"},
            {"--end-lat", "", "END_LAT", number(&C::end_lat), nullptr, "Override end latitude"},
            {"--end-lon", "", "END_LON", number(&C::end_lon), nullptr, "Override end longitude"},
            {"--start-address", "", "START_ADDRESS", text(&C::start_address), nullptr,
             "Override start point with an address / POI / station search (resolved via `addresses` view)"},
            {"--end-address", "", "END_ADDRESS", text(&C::end_address), nullptr,
             "Override end point with an address / POI / station search (resolved via `addresses` view)"},
            {"--bbox-margin", "", "BBOX_MARGIN", number(&C::bbox_margin), "0.1",
             "Use bounding box around route (degrees) to limit data loading"},
            {"--profile", "", "PROFILE", text(&C::profile), nullptr, "Routing profile: car-fast, car-short"},
            {"--avoid-tolls", "", "AVOID_TOLLS", list(&C::avoid_tolls), nullptr,
             "Countries where tolls should be avoided (comma-separated ISO codes, overrides config)"},
            {"--allow-tolls", "", "ALLOW_TOLLS", list(&C::allow_tolls), nullptr,
             "Countries where tolls should be allowed (comma-separated ISO codes, overrides config)"},
            {"--allow-all-tolls", "", "", flag(&C::allow_all_tolls), "false",
             "Allow tolls everywhere (ignore config defaults)"},
            {"--initial-charge", "", "INITIAL_CHARGE", number(&C::initial_charge), nullptr,
             "Initial battery charge in kWh (EV profiles only, default: battery capacity)"},
            {"--min-charge", "", "MIN_CHARGE", number(&C::min_charge), nullptr,
             "Minimum battery reserve in kWh -- never route below this (EV profiles only, default: 10% capacity)"},
            {"--output", "-o", "OUTPUT", text(&C::output), nullptr,
             "Output file path for route (GeoJSON format). Includes geometry, elevation profile, and route "
             "metadata"},
        }};
    return command;
}

const Command<CalculateFast>& calculate_fast_command() {
    using C = CalculateFast;
    static const Command<C> command{
        "calculate-fast",
        "Calculate route using the binary graph file (fast, no database needed)",
        {
            {"--graph-file", "-g", "GRAPH_FILE", text(&C::graph_file), "routing_graph.bin",
             "Path to the binary graph file"},
            {"--config-dir", "", "CONFIG_DIR", text(&C::config_dir), "config", "Path to shared config directory"},
            {"--target", "-t", "TARGET", text(&C::target), "master",
             "Target database (only used for address resolution)"},
            {"--start-lat", "", "START_LAT", number(&C::start_lat), nullptr, "Start latitude"},
            {"--start-lon", "", "START_LON", number(&C::start_lon), nullptr, "Start longitude"},
            {"--end-lat", "", "END_LAT", number(&C::end_lat), nullptr, "End latitude"},
            {"--end-lon", "", "END_LON", number(&C::end_lon), nullptr, "End longitude"},
            {"--start-address", "", "START_ADDRESS", text(&C::start_address), nullptr,
             "Override start point with an address search"},
            {"--end-address", "", "END_ADDRESS", text(&C::end_address), nullptr,
             "Override end point with an address search"},
            {"--profile", "", "PROFILE", text(&C::profile), "car-fast",
             "Routing profile: car-fast, car-short, ev-default, ev-efficient"},
            {"--avoid-tolls", "", "AVOID_TOLLS", list(&C::avoid_tolls), nullptr,
             "Countries where tolls should be avoided (comma-separated ISO codes)"},
            {"--allow-all-tolls", "", "", flag(&C::allow_all_tolls), "false", "Allow tolls everywhere"},
            {"--initial-charge", "", "INITIAL_CHARGE", number(&C::initial_charge), nullptr,
             "Initial battery charge in kWh (EV profiles only, default: battery capacity)"},
            {"--min-charge", "", "MIN_CHARGE", number(&C::min_charge), nullptr,
             "Minimum battery reserve in kWh -- never route below this (EV profiles only, default: 10% capacity)"},
            {"--output", "-o", "OUTPUT", text(&C::output), nullptr, "Output file path for route (GeoJSON format)"},
            {"--max-steps", "", "MAX_STEPS", count(&C::max_steps), "50000000",
             "Maximum search steps (default: 50 million)"},
            {"--no-landmarks", "", "", flag(&C::no_landmarks), "false",
             "Search without the landmark file GRAPH_FILE.landmarks even when it is there"},
        }};
    return command;
}

const Command<Analyse>& analyse_command() {
    using C = Analyse;
    static const Command<C> command{
        "analyse",
        "Analyze the routing graph to diagnose connectivity issues",
        {
            {"--config-dir", "", "CONFIG_DIR", text(&C::config_dir), "config", "Path to shared config directory"},
            {"--target", "-t", "TARGET", text(&C::target), "master", "Target database: master or local"},
            {"--bbox-margin", "", "BBOX_MARGIN", number(&C::bbox_margin), nullptr,
             "Use bounding box around route (degrees) to limit data loading. If not specified, analyzes entire "
             "database"},
            {"--output", "-o", "OUTPUT", text(&C::output), nullptr,
             "Optional output file path for detailed results (JSON format)"},
        }};
    return command;
}

// Calls `visit` on each command table, in the order --help lists the commands.
template <class Visit>
void for_each_command(Visit&& visit) {
    visit(calculate_command());
    visit(calculate_fast_command());
    visit(analyse_command());
}

// What an option leaves in its field: the words given, else its default; none when absent.
template <class Record>
Words words_of(const Option<Record>& option, const CLI::Option& given) {
    // An option given no value and having no default yields no words, so its field keeps the
    // record's default-constructed value.
    if (given.count() == 0) return option.default_value ? Words{option.default_value} : Words{};
    // A flag counts by its presence, whatever value was attached to it (--no-landmarks=false).
    if (option.field.kind == Kind::Flag) return {"true"};
    // For list options the words are already split on commas by the delimiter set in add_option,
    // so "DE,AT" arrives as two words.
    return given.results();
}

// The record of a parsed command (`given` holds its options' parse results, in table order).
template <class Record>
std::expected<Commands, std::string> record_of(const Command<Record>& command,
                                               const std::vector<CLI::Option*>& given) {
    Record record;
    for (size_t i = 0; i < command.options.size(); ++i) {
        const auto& option = command.options[i];
        // Flags are registered without the Throw policy that scalar options get, so a repeated
        // flag reaches here with a count above 1 and is refused here.
        if (option.field.kind == Kind::Flag && given[i]->count() > 1)
            return std::unexpected(fmt::format("the argument '{}' cannot be used multiple times", option.long_name));
        if (Words words = words_of(option, *given[i]); !words.empty()) option.field.store(record, words);
    }
    return Commands{std::move(record)};
}

// A parser check that a word fits the grammar `parse` reads, and the error it reports otherwise.
template <class Parse>
CLI::Validator grammar_check(Parse parse, const char* error, const char* name) {
    // CLI11 treats an empty string from a validator as success and any other string as the error
    // text. For example, `--max-steps 1e3` fails parse_count and reports "invalid digit found in
    // '1e3'".
    return CLI::Validator(
        [parse, error](std::string& s) { return parse(s) ? std::string() : fmt::format("{} '{}'", error, s); }, "",
        name);
}

template <class Record>
CLI::Option* add_option(CLI::App& sub, const Option<Record>& option) {
    // Produces "-t,--target" when a short name exists, otherwise just the long name.
    std::string names = option.short_name[0] ? fmt::format("{},{}", option.short_name, option.long_name)
                                             : std::string(option.long_name);
    Kind kind = option.field.kind;
    if (kind == Kind::Flag) return sub.add_flag(names, option.help);
    CLI::Option* opt = sub.add_option(names, option.help);
    opt->type_name(option.value_name);
    // Each occurrence takes exactly one word.
    opt->expected(1);
    if (option.default_value) opt->default_str(option.default_value);
    if (kind == Kind::List) {
        // List options split on commas and keep every occurrence. Extra arguments are disallowed,
        // so a following positional word is not swallowed into the list.
        opt->delimiter(',');
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        opt->allow_extra_args(false);
    } else {
        // Giving a scalar option twice becomes a parse error rather than silently keeping one
        // value.
        opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    if (kind == Kind::Number) opt->check(grammar_check(parse_number, "invalid float literal", "NUMBER"));
    if (kind == Kind::Count) opt->check(grammar_check(parse_count, "invalid digit found in", "COUNT"));
    return opt;
}

// A parser built from the tables; `subs` and `records` are keyed by command name.
struct Parser {
    std::unique_ptr<CLI::App> app;
    // Lets parsed_command find which subcommand ran by name.
    std::map<std::string, CLI::App*> subs;
    // Closures that build the record for each command after parsing, keyed by the same names as
    // `subs`.
    std::map<std::string, std::function<std::expected<Commands, std::string>()>> records;
    CLI::App* help_cmd = nullptr;
    // Filled by the `help` subcommand's positional words; CLI11 writes into it by address.
    std::vector<std::string> help_target;
};

template <class Record>
void add_command(Parser& p, const Command<Record>& command) {
    CLI::App* sub = p.app->add_subcommand(command.name, command.about);
    sub->set_help_flag("-h,--help", "Print help");
    p.subs[command.name] = sub;
    std::vector<CLI::Option*> given;
    for (const auto& option : command.options) given.push_back(add_option(*sub, option));
    // Captures the static table by reference and the handle vector by copy, so the closure remains
    // valid after add_command returns.
    p.records[command.name] = [&command, given] { return record_of(command, given); };
}

// On the heap: the parser holds the addresses of `help_target` and of its own options.
std::unique_ptr<Parser> build_parser() {
    auto p = std::make_unique<Parser>();
    p->app = std::make_unique<CLI::App>(kAbout, kProgram);
    auto& app = *p->app;
    app.set_help_flag("-h,--help", "Print help");
    // Zero subcommands is allowed by CLI11 here, and try_parse reports that case with its own
    // message.
    app.require_subcommand(0, 1);
    app.get_formatter()->column_width(40);
    for_each_command([&](const auto& command) { add_command(*p, command); });
    p->help_cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    p->help_cmd->add_option("COMMAND", p->help_target, "Print help for the subcommand(s)");
    return p;
}

std::string usage_line(const std::string& command) {
    // An empty command selects the top-level usage line, used when no subcommand was recognised.
    if (command.empty()) return fmt::format("Usage: {} [COMMAND]", kProgram);
    return fmt::format("Usage: {} {} [OPTIONS]", kProgram, command);
}

ParseExit usage_error(const std::string& message, const std::string& command) {
    // Status 2 with nothing on stdout; the message, usage line and help hint all go to stderr.
    return ParseExit{2, "",
                     fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                                 usage_line(command))};
}

// The command named by the first word that is not an option, if any.
std::string command_word(const std::vector<std::string>& args) {
    // Index 0 is the program name and is skipped.
    for (size_t i = 1; i < args.size(); ++i)
        if (!args[i].starts_with("-")) return args[i];
    return "";
}

// Whether `word` names an option of `command` that takes a value.
bool takes_value(const std::string& command, const std::string& word) {
    bool found = false;
    // Only the named command's table is searched, so an unknown or empty command name matches
    // nothing.
    for_each_command([&](const auto& table) {
        if (command != table.name) return;
        for (const auto& option : table.options)
            if (option.field.kind != Kind::Flag &&
                (word == option.long_name || (option.short_name[0] && word == option.short_name)))
                found = true;
    });
    return found;
}

// A value that begins with '-' given as a separate word is read as an option name: negative
// numbers must be attached with '=' (--start-lon=-0.5).
std::optional<ParseExit> dash_value_error(const std::vector<std::string>& args) {
    std::string command = command_word(args);
    // Words from index 2 on are scanned. For example, `calculate-fast --start-lon -0.5` fails with
    // "unexpected argument '-0.5' found", while `--start-lon=-0.5` is one word that no long name
    // equals and passes. A lone "-" is let through.
    for (size_t i = 2; i + 1 < args.size(); ++i)
        if (takes_value(command, args[i]) && args[i + 1].starts_with("-") && args[i + 1] != "-")
            return usage_error(fmt::format("unexpected argument '{}' found", args[i + 1]), command);
    return std::nullopt;
}

// The command whose app has parsed words, "" when none has.
std::string parsed_command(const Parser& p) {
    std::string which;
    // The `help` subcommand is not in `subs`, so it never counts here and is checked separately by
    // try_parse.
    for (const auto& [name, sub] : p.subs)
        if (sub->parsed()) which = name;
    return which;
}

// What `help [COMMAND]` prints. A parser that has seen `help` would describe the help command
// itself, so the text comes from a fresh one.
ParseExit help_exit(const std::vector<std::string>& target) {
    auto fresh = build_parser();
    // `help` with no name prints the top-level help to stdout with status 0.
    if (target.empty()) return ParseExit{0, fresh->app->help(), ""};
    auto it = fresh->subs.find(target.front());
    // An unknown name, or more than one name, is an error naming the last word: `help calculate
    // analyse` reports "unrecognized subcommand 'analyse'".
    if (it == fresh->subs.end() || target.size() > 1)
        return usage_error(fmt::format("unrecognized subcommand '{}'", target.back()), "help");
    return ParseExit{0, it->second->help(kProgram), ""};
}

}  // namespace

// Numbers use the library's f64 grammar; the same function backs the NUMBER check and the stores.
std::optional<double> parse_number(const std::string& word) { return quorvel_routing::text::parse_f64(word); }

// Accepts one optional leading '+' and then one or more ASCII digits only, so "-1", " 5", "" and
// "+" are all refused. from_chars reports values past the uint64 range as an error, so
// "18446744073709551616" yields none while "+42" yields 42.
std::optional<std::uint64_t> parse_count(const std::string& word) {
    std::string_view s = word;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::variant<Cli, ParseExit> Cli::try_parse(const std::vector<std::string>& args) {
    auto parser = build_parser();
    auto& app = *parser->app;
    // With only the program name, the top-level help goes to stderr with status 2.
    if (args.size() <= 1) return ParseExit{2, "", app.help()};
    // Runs before CLI11 sees the words, so a negative number given as a separate word gets this
    // message instead of whatever CLI11 would make of it.
    if (auto exit = dash_value_error(args)) return *exit;

    // Stopping at rend() - 1 leaves out args[0], the program name.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);  // CLI11 takes the words last first
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return ParseExit{0, app.help(), ""};
    } catch (const CLI::ParseError& e) {
        // The usage line names whichever subcommand had parsed words before the error, or the top
        // level when none had.
        return usage_error(e.what(), parsed_command(*parser));
    }
    // Checked before parsed_command, because `help` is not among the command apps.
    if (parser->help_cmd->parsed()) return help_exit(parser->help_target);

    std::string command = parsed_command(*parser);
    if (command.empty()) return usage_error("a subcommand is required but one was not provided", "");
    // Every name in `subs` has a closure in `records`, since add_command fills both, so this
    // lookup finds the command.
    auto record = parser->records.at(command)();
    if (!record) return usage_error(record.error(), command);
    return Cli{std::move(*record)};
}

Cli Cli::parse(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto outcome = try_parse(args);
    // A successful parse returns the Cli. Any ParseExit prints both streams, flushes stdout and
    // ends the process with its status, so this function returns only on success.
    if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
    const auto& exit = std::get<ParseExit>(outcome);
    std::fputs(exit.out.c_str(), stdout);
    std::fputs(exit.err.c_str(), stderr);
    std::fflush(stdout);
    std::exit(exit.status);
}

}  // namespace route_calculator
