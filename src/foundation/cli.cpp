/*
 * Reads the launcher's arguments in two passes: the directive parser first pulls out the goal
 * directives, then CLI11 parses what is left. The caller's cli_options is filled only after both
 * passes and the goal check succeed, so a usage error, --help or --version leaves it untouched.
 * Because directives are read first, a bad directive before "--" is reported even when --help is
 * also given.
 */
#include "foundation/cli.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "foundation/directive_parser.hpp"
#include "foundation/env.hpp"
#include "foundation/version.hpp"

namespace zembra {

namespace {

using Json = nlohmann::ordered_json;

// A usage error with the text the user sees.
struct UsageError {
  std::string message;
};

// The cast to unsigned char is needed because std::toupper is undefined for negative char values,
// which non-ASCII bytes can give.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Takes the directive options out of the argument list (CLI11 does not know the "=" form of flags
// or the value rules), converting them in order. Everything after "--" is positional. Returns the
// remaining arguments.
std::vector<std::string> take_directives(const std::vector<std::string>& args, Json& directives) {
  // Without a "--" this is args.end(): the whole list is scanned and the insert below adds
  // nothing. Otherwise "--" itself goes back into the rest, so CLI11 still sees where the
  // positional part begins.
  const auto positional = std::find(args.begin(), args.end(), "--");
  directive_parser::DirectiveSplit split;
  try {
    split = directive_parser::split_directives({args.begin(), positional});
  } catch (const std::invalid_argument& e) {
    // The caller catches UsageError but not std::invalid_argument, so without this conversion a
    // bad directive would escape as an exception instead of giving exit code 2.
    throw UsageError{e.what()};
  }
  directives = std::move(split.directives);
  split.rest.insert(split.rest.end(), positional, args.end());
  // A member of a local is not moved implicitly on return, so without std::move the vector would
  // be copied.
  return std::move(split.rest);
}

void add_directive_help(CLI::App& app, const std::string& group) {
  // Registered for --help only: the values are taken out before CLI11 parses.
  for (const auto& d : env::CLI_DIRECTIVES) {
    std::string desc(d.desc);
    if (d.repeatable) desc += " (repeatable)";
    CLI::Option* opt;
    if (d.accept_value)
      opt = app.add_option("--" + std::string(d.word))->type_name(upper(std::string(d.value_desc)));
    else
      opt = app.add_flag("--" + std::string(d.word));
    opt->description(desc)->group(group);
  }
}

}  // namespace

std::optional<int> parse_command_line(int argc, const char* const* argv, Json& cli_options) {
  return parse_command_line(argc, argv, cli_options, std::cout, std::cerr);
}

std::optional<int> parse_command_line(int argc, const char* const* argv, Json& cli_options, std::ostream& out,
                                      std::ostream& err) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  CLI::App app{"Zembra: a terminal coding assistant that turns goals into code changes.", "zembra"};
  app.set_version_flag("--version", "zembra " + std::string(version()), "Print the version and exit");
  std::string goal;
  std::string usage;
  bool exit_after = false;
  bool no_index = false;
  app.add_option("--goal", goal, "Goal file to run at start-up")->type_name("FILE");
  app.add_flag("--exit", exit_after, "Exit once the goal given with --goal has ended");
  app.add_flag("--no-index", no_index, "Skip the codebase summary index");
  app.add_option("--usage", usage, "Append the session's usage figures to this file at exit")->type_name("FILE");
  add_directive_help(app, "Goal directives (as #directives in a goal)");

  Json directives = Json::object();
  try {
    std::vector<std::string> rest = take_directives(args, directives);
    // CLI11 wants the arguments in reverse order.
    std::vector<std::string> reversed(rest.rbegin(), rest.rend());
    app.parse(reversed);
  } catch (const UsageError& e) {
    err << "zembra: error: " << e.message << "\nRun with --help for more information.\n";
    return 2;
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // The help and version exceptions also derive from ParseError, so this handler has to stay
    // after theirs.
    err << "zembra: error: " << e.what() << "\nRun with --help for more information.\n";
    return 2;
  }

  // Asks whether the option was given, not whether its text is empty: leaving out --goal is fine,
  // while an empty file name ends with 2.
  if (!app.get_option("--goal")->empty()) {
    if (goal.empty()) {
      err << "zembra: error: --goal needs a file name\nRun with --help for more information.\n";
      return 2;
    }
    cli_options["goal"] = goal;
  }
  if (exit_after) cli_options["exit"] = true;
  if (no_index) cli_options["no_index"] = true;
  // Unlike --goal, an empty --usage text is accepted and stored.
  if (!app.get_option("--usage")->empty()) cli_options["usage"] = usage;
  // Directives are copied last, so one whose issue key equals a key set above replaces that value.
  for (auto& [key, value] : directives.items()) cli_options[key] = value;
  return std::nullopt;
}

}  // namespace zembra
