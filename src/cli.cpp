/*
 * Turns the program's arguments into entries of one JSON object, in two passes. The directive
 * options are first taken out of the list and converted by their own rules, then CLI11 parses what
 * remains. The directives gather in a separate object and are merged at the end, so the caller's
 * object is untouched whenever an exit code is returned. An empty result means the program should
 * carry on; 0 follows help or version output and 2 a usage error. Since directives are converted
 * first, a bad directive value is reported even when --help is also given.
 */
#include "cli.hpp"

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "enums.hpp"
#include "env.hpp"
#include "platform/pytext.hpp"
#include "version.hpp"

namespace zembra {

namespace {

using Json = nlohmann::ordered_json;

// A usage error with the text the user sees.
struct UsageError {
  std::string message;
};

// The cast to unsigned char matters: std::toupper is undefined for the negative values a plain
// char can hold for non-ASCII bytes.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One directive occurrence as the user wrote it: the value, and whether it came in "=" form.
struct Occurrence {
  std::string value;
  bool equals_form = false;
};

// Throws UsageError for a pattern that is blank after trimming or holds a comma, so "src,tests" is
// refused rather than taken as one pattern.
void validate_glob_pattern(const std::string& pattern) {
  if (pytext::py_strip(pattern).empty()) throw UsageError{"Invalid pattern: pattern must be a non-empty string"};
  if (pattern.find(',') != std::string::npos)
    throw UsageError{
        "Invalid pattern: patterns must be supplied by repeating the flag (e.g. --focus src --focus tests). Do not "
        "pass comma-separated lists."};
}

std::string family_names() {
  std::string names;
  for (const auto& m : enum_members<LlmFamily>()) {
    if (!names.empty()) names += "|";
    names += lower(std::string(m.name));
  }
  return names;
}

// The typed value of a valued directive (the four choices of the directive rules).
void store_valued(Json& out, const env::CliDirective& d, const std::string& value) {
  const std::string key(d.issue_key);
  // Repeatable directives collect into an array in the order given, duplicates included. For the
  // others a later occurrence overwrites the earlier one.
  if (d.repeatable) {
    validate_glob_pattern(value);
    if (!out.contains(key)) out[key] = Json::array();
    out[key].push_back(value);
  } else if (d.word == "thinking") {
    // The lookup is made with the upper-cased word, so "fast" and "Fast" are the same. What is
    // stored is the enum's own name, not the user's spelling.
    auto level = enum_from_name<ThinkingLevel>(upper(value));
    if (!level) throw UsageError{"Invalid --thinking value: " + value + " (expected: more|fast|default)"};
    out[key] = std::string(enum_name(*level));
  } else if (d.word == "llm-family") {
    auto family = enum_from_name<LlmFamily>(upper(value));
    if (!family)
      throw UsageError{"Invalid --llm-family value: " + value + " (pass only a family name: " + family_names() + ")"};
    out[key] = std::string(enum_name(*family));
  } else {
    // Other valued directives are stored unchecked, so an empty value after "=" is kept as an
    // empty string.
    out[key] = value;
  }
}

void store_flag(Json& out, const env::CliDirective& d, const std::optional<std::string>& raw) {
  const std::string key(d.issue_key);
  // No value at all means the bare form, which switches the flag on. An empty value, as in
  // "--flag=", is different: it matches no accepted word and ends in the error below.
  if (!raw) {
    out[key] = true;
    return;
  }
  const std::string word = lower(pytext::py_strip(*raw));
  if (word == "true" || word == "1" || word == "yes")
    out[key] = true;
  else if (word == "false" || word == "0" || word == "no")
    out[key] = false;
  else
    throw UsageError{"Invalid boolean value for --" + std::string(d.word) + ": " + *raw};
}

// Takes the directive options out of the argument list (CLI11 does not know the "=" form of flags
// or the value rules), converting them in order. Returns the remaining arguments.
std::vector<std::string> take_directives(const std::vector<std::string>& args, Json& directives) {
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& t = args[i];
    if (t == "--") {  // everything after "--" is positional
      // The "--" itself is kept, so that CLI11 also treats what follows as positional.
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (!t.starts_with("--")) {
      rest.push_back(t);
      continue;
    }
    const std::string body = t.substr(2);
    const auto eq = body.find('=');
    // Without "=", eq is npos and the name is the whole body. With it, only the first "=" splits:
    // "--name=a=b" gives the name "name" and the value "a=b".
    const std::string name = body.substr(0, eq);
    const env::CliDirective* d = env::find_cli_directive(name);
    // Unknown names are passed on, as CLI11 may know them (such as --goal) or will report them
    // itself.
    if (!d) {
      rest.push_back(t);
      continue;
    }
    if (eq != std::string::npos) {
      const std::string raw = body.substr(eq + 1);
      if (d->accept_value)
        store_valued(directives, *d, pytext::py_strip(raw));
      else
        store_flag(directives, *d, raw);
      continue;
    }
    if (!d->accept_value) {
      store_flag(directives, *d, std::nullopt);
      continue;
    }
    // A next argument that begins with "-" counts as an option, not as the value. A value that
    // really begins so has to be given in the "=" form.
    if (i + 1 >= args.size() || args[i + 1].starts_with("-"))
      throw UsageError{"Missing value for --" + std::string(d->word)};
    store_valued(directives, *d, args[i + 1]);
    // Steps over the value just used, so it is not also handed to CLI11.
    ++i;
  }
  return rest;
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
  // CLI11 keeps references to these variables and fills them during parse, so they must live as
  // long as the app is used.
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
    // The help and version exceptions derive from ParseError, so their handlers must stand before
    // the general one, or asking for help would end as an error.
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "zembra: error: " << e.what() << "\nRun with --help for more information.\n";
    return 2;
  }

  // Asks whether the option was given, not whether its text is empty, so that an empty file name
  // is an error while a missing --goal is fine.
  if (!app.get_option("--goal")->empty()) {
    if (goal.empty()) {
      err << "zembra: error: --goal needs a file name\nRun with --help for more information.\n";
      return 2;
    }
    cli_options["goal"] = goal;
  }
  // The flags are written only when set: a missing key means the flag was not given.
  if (exit_after) cli_options["exit"] = true;
  if (no_index) cli_options["no_index"] = true;
  if (!app.get_option("--usage")->empty()) cli_options["usage"] = usage;
  // Merged last, so a directive wins over an entry already there under the same key.
  for (auto& [key, value] : directives.items()) cli_options[key] = value;
  return std::nullopt;
}

}  // namespace zembra
