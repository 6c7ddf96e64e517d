/*
 * Walks the arguments once from left to right, looks up each word that starts with "--" in the
 * directive table, and sends it either to the directives object or, unchanged, to the rest. A flag
 * becomes a boolean, while a valued directive goes through store_value, which checks it and picks
 * the stored form. The first bad argument throws and the partial result is lost. When a directive
 * that is not repeatable comes twice, the last value wins.
 */
#include "foundation/directive_parser.hpp"

#include <cctype>
#include <stdexcept>

#include "foundation/enums.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::directive_parser {

namespace {

std::string ascii_case(std::string_view s, bool to_upper) {
  std::string out(s);
  for (auto& c : out)
    c = static_cast<char>(to_upper ? std::toupper(static_cast<unsigned char>(c))
                                   : std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The match is exact and case-sensitive. The result points into the caller's table, and null means
// the word is no directive.
const env::CliDirective* find_row(std::string_view flag_name, std::span<const env::CliDirective> cli_spec) {
  for (const auto& row : cli_spec)
    if (row.word == flag_name) return &row;
  return nullptr;
}

// Built from the enum's members, so the error text follows the enum when a family is added.
std::string family_names() {
  std::string names;
  for (const auto& m : enum_members<LlmFamily>()) {
    if (!names.empty()) names += "|";
    names += ascii_case(m.name, false);
  }
  return names;
}

// The four choices for the value of a valued directive.
void store_value(Json& out, const env::CliDirective& row, const std::string& key, const std::string& value) {
  // Tested before the word, so a repeatable row is stored as a list whatever it is called.
  // "--focus=a --focus=b" gives ["a", "b"], and duplicates are kept.
  if (row.repeatable) {
    validate_glob_pattern(value);
    if (!out.contains(key)) out[key] = Json::array();
    out[key].push_back(value);
  } else if (row.word == "thinking") {
    // Upper-casing first makes "more", "More" and "MORE" equal; what gets stored is the enum's own
    // name, not the user's spelling.
    const auto level = enum_from_name<ThinkingLevel>(ascii_case(value, true));
    if (!level) throw std::invalid_argument("Invalid --thinking value: " + value + " (expected: more|fast|default)");
    out[key] = std::string(enum_name(*level));
  } else if (row.word == "llm-family") {
    const auto family = enum_from_name<LlmFamily>(ascii_case(value, true));
    if (!family)
      throw std::invalid_argument("Invalid --llm-family value: " + value +
                                  " (pass only a family name: " + family_names() + ")");
    out[key] = std::string(enum_name(*family));
  } else {
    out[key] = value;
  }
}

}  // namespace

std::string flag_to_issue_key(std::string_view flag_name, std::span<const env::CliDirective> cli_spec) {
  const env::CliDirective* row = find_row(flag_name, cli_spec);
  if (row && !row->issue_key.empty()) return std::string(row->issue_key);
  std::string key(flag_name);
  for (auto& c : key)
    if (c == '-') c = '_';
  return key;
}

void validate_glob_pattern(std::string_view pattern) {
  if (pytext::py_strip(pattern).empty())
    throw std::invalid_argument("Invalid pattern: pattern must be a non-empty string");
  if (pattern.find(',') != std::string_view::npos)
    throw std::invalid_argument(
        "Invalid pattern: patterns must be supplied by repeating the flag (e.g. --focus src --focus tests). Do not "
        "pass comma-separated lists.");
}

DirectiveSplit split_directives(const std::vector<std::string>& argv, std::span<const env::CliDirective> cli_spec) {
  DirectiveSplit split{Json::object(), {}};
  Json& out = split.directives;
  std::size_t i = 0;
  while (i < argv.size()) {
    const std::string& t = argv[i];
    if (!t.starts_with("--")) {
      split.rest.push_back(t);
      ++i;
      continue;
    }
    const std::string body = t.substr(2);
    // Splits at the first "=" only, so "--focus=a=b" gives the flag "focus" and the value "a=b".
    if (const auto eq = body.find('='); eq != std::string::npos) {
      const std::string flag = body.substr(0, eq);
      const std::string raw = body.substr(eq + 1);
      const env::CliDirective* row = find_row(flag, cli_spec);
      // Advancing here covers each path below that continues; t still refers to the argument just
      // read, so it can be pushed afterwards.
      ++i;
      if (!row) {
        split.rest.push_back(t);
        continue;
      }
      const std::string key = flag_to_issue_key(flag, cli_spec);
      if (!row->accept_value) {
        // Blanks and case are ignored, so " Yes" counts as true, but "--commit=" has an empty word
        // and is refused.
        const std::string word = ascii_case(pytext::py_strip(raw), false);
        if (word == "true" || word == "1" || word == "yes")
          out[key] = true;
        else if (word == "false" || word == "0" || word == "no")
          out[key] = false;
        else
          throw std::invalid_argument("Invalid boolean value for --" + flag + ": " + raw);
      } else {
        // This form strips blanks around the value before storing it; the two-argument form below
        // passes its value on as given.
        store_value(out, *row, key, pytext::py_strip(raw));
      }
      continue;
    }
    const env::CliDirective* row = find_row(body, cli_spec);
    if (!row) {
      split.rest.push_back(t);
      ++i;
      continue;
    }
    const std::string key = flag_to_issue_key(body, cli_spec);
    if (!row->accept_value) {
      // A bare flag does not look at the next argument: in "--commit no" the flag becomes true and
      // "no" goes to the rest.
      out[key] = true;
      ++i;
      continue;
    }
    // A following argument with a leading dash counts as a missing value, so a value such as "-x"
    // has to be written "--focus=-x".
    if (i + 1 >= argv.size() || argv[i + 1].starts_with("-"))
      throw std::invalid_argument("Missing value for --" + body);
    store_value(out, *row, key, argv[i + 1]);
    // Steps over the value too, or it would be read again as an argument of its own.
    i += 2;
  }
  return split;
}

Json directive_parser(const std::vector<std::string>& argv, std::span<const env::CliDirective> cli_spec) {
  return split_directives(argv, cli_spec).directives;
}

}  // namespace zembra::directive_parser
