/*
 * Turns the user's goal text with its #directives into the issue record that the workflow keeps.
 * parse_user_input() collects the directives, their values and the cleaned goal; issue_builder()
 * then lays them out with defaults and empty lists for later steps. Pattern wraps PCRE2 for every
 * search and removal, and positions are byte offsets into the searched text. The last two
 * functions read the stored enum names back into typed values.
 */
#include "goal/issue_builder.hpp"

// Must come before pcre2.h, which uses it to map the unsuffixed names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "common/utils.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::issue_builder {

namespace {

// One compiled case-insensitive pattern. Goal text comes from the user: invalid UTF-8 in it must
// not make matching fail, so it is matched as "invalid UTF allowed".
class Pattern {
 public:
  // Compiles with Unicode rules for classes such as \s as well as for case. If compiling fails the
  // constructor throws, so a constructed Pattern has a usable code_.
  explicit Pattern(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                          nullptr);
    if (!code_) {
      PCRE2_UCHAR buffer[256];
      pcre2_get_error_message(error, buffer, sizeof buffer);
      throw std::invalid_argument("Bad directive pattern '" + std::string(pattern) +
                                  "': " + reinterpret_cast<const char*>(buffer));
    }
  }
  ~Pattern() { pcre2_code_free(code_); }
  // The object owns code_, and a copy would free it a second time.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The range is half open: end is the offset just after the last matched byte.
  struct Match {
    std::size_t begin;
    std::size_t end;
    std::string group1;  // empty when the pattern has no group
  };

  // Every match from left to right without overlaps (an empty match advances one byte).
  std::vector<Match> find_all(std::string_view text) const {
    std::vector<Match> out;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    std::size_t start = 0;
    // The comparison includes the end of the text, where an empty match is still possible.
    while (start <= text.size()) {
      const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                                 data.get(), nullptr);
      // Negative results cover both no match and a matching error; either ends the scan with what
      // was found so far.
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
      Match m{ov[0], ov[1], {}};
      // A result above 1 means that group 1 or a later one took part. Its own offset is checked
      // too, because an earlier group can be unset while a later one matched.
      if (rc > 1 && ov[2] != PCRE2_UNSET) m.group1.assign(text.substr(ov[2], ov[3] - ov[2]));
      out.push_back(std::move(m));
      start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    return out;
  }

  // Stops after the first match, so a plain test does not scan the whole text.
  bool search(std::string_view text) const { return !find_all_first(text).empty(); }

  // The text with every match removed.
  std::string remove_all(std::string_view text) const {
    std::string out;
    std::size_t at = 0;
    // Copies the gaps between matches, then the tail. Removing "#x" from "a #x b" leaves both
    // spaces, as only the match itself goes.
    for (const Match& m : find_all(text)) {
      out.append(text.substr(at, m.begin - at));
      at = m.end;
    }
    out.append(text.substr(at));
    return out;
  }

 private:
  std::vector<Match> find_all_first(std::string_view text) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    const int rc =
        pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr);
    if (rc < 0) return {};
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    return {Match{ov[0], ov[1], {}}};
  }

  pcre2_code* code_ = nullptr;
};

// Any directive of the table; where several rows match at one place the first row wins.
const Pattern& compiled_directive_pattern() {
  static const Pattern pattern([] {
    std::string joined = "(?:";
    bool first = true;
    for (const auto& row : env::GOAL_DIRECTIVE_REGEX) {
      if (!first) joined += "|";
      joined += row.pattern;
      first = false;
    }
    return joined + ")";
  }());
  return pattern;
}

// Maps one code point to one code point, so that typed values can be compared with the upper-case
// enum names.
std::string upper(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = pytext::next_code_point(text, i);
    pytext::append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

Json texts(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

}  // namespace

// The directive becomes part of the pattern unescaped, so pass only plain names. The leading "#"
// keeps "#no-commit" from counting as "#commit", because "no-" stands between.
bool has_directive(std::string_view text, std::string_view directive) {
  return Pattern("#" + std::string(directive)).search(text);
}

std::vector<std::string> extract_patterns(std::string_view text, std::string_view directive) {
  const Pattern pattern("#" + std::string(directive) + R"(\(\s*([^)]+?)\s*\))");
  std::vector<std::string> values;
  for (const auto& m : pattern.find_all(text)) {
    // "#focus( )" does match, with the blank itself as the group, and is dropped here once
    // stripped; "#focus()" never matches, as the group needs a character.
    std::string value = pytext::py_strip(m.group1);
    if (!value.empty()) values.push_back(std::move(value));
  }
  return values;
}

// The last valid value wins. An invalid one is reported and skipped, so it does not cancel an
// earlier valid one; no valid value gives nullopt.
std::optional<ThinkingLevel> process_thinking(const std::vector<std::string>& patterns) {
  std::optional<ThinkingLevel> result;
  for (const auto& value : patterns) {
    const std::string name = upper(value);
    if (auto level = enum_from_name<ThinkingLevel>(name)) {
      result = level;
    } else {
      cout("\nInvalid #thinking value: " + name, "yellow");
    }
  }
  return result;
}

std::optional<LlmFamily> process_llm_family(const std::vector<std::string>& patterns) {
  std::optional<LlmFamily> result;
  for (const auto& value : patterns) {
    const std::string name = upper(pytext::py_strip(value));
    // A blank value is passed over without a message.
    if (name.empty()) continue;
    if (auto family = enum_from_name<LlmFamily>(name)) {
      result = family;
    } else {
      cout("\nInvalid #llm-family value: " + name, "yellow");
    }
  }
  return result;
}

std::string strip_all_directives(std::string_view text, std::span<const env::DirectivePattern> directives) {
  std::string out(text);
  // Each row works on the result of the row before, so the order of the table can affect what
  // remains.
  for (const auto& row : directives) out = Pattern(row.pattern).remove_all(out);
  return pytext::py_strip(out);
}

std::string drop_model_yolo(std::string_view model_text) {
  const env::DirectivePattern* yolo = env::find_goal_directive("yolo");
  const Pattern pattern(yolo->pattern);
  // Text without the directive comes back exactly as given; outer whitespace is stripped only when
  // something was removed.
  if (!pattern.search(model_text)) return std::string(model_text);
  return pytext::py_strip(pattern.remove_all(model_text));
}

// Opposite flags such as commit and no_commit are recorded independently, so both can be true; no
// choice between them is made here.
Json parse_user_input(std::string_view user_input) {
  Json directives = Json::array();
  // Keeps each directive as the user typed it, in text order and with repeats.
  for (const auto& m : compiled_directive_pattern().find_all(user_input))
    directives.push_back(std::string(user_input.substr(m.begin, m.end - m.begin)));

  std::vector<std::string> focus_values = extract_patterns(user_input, "focus");
  const std::vector<std::string> ignore_values = extract_patterns(user_input, "ignore");
  const std::vector<std::string> thinking_values = extract_patterns(user_input, "thinking");
  const std::vector<std::string> family_values = extract_patterns(user_input, "llm-family");

  // Keeps the first of equal patterns in their order: a, b, a becomes a, b. The ignore list keeps
  // its repeats.
  std::vector<std::string> unique_focus;
  for (auto& v : focus_values) {
    if (std::find(unique_focus.begin(), unique_focus.end(), v) == unique_focus.end())
      unique_focus.push_back(std::move(v));
  }

  Json r = Json::object();
  r["goal"] = strip_all_directives(user_input);
  r["full_auto"] = has_directive(user_input, "full-auto");
  r["commit"] = has_directive(user_input, "commit");
  r["no_commit"] = has_directive(user_input, "no-commit");
  // Thinking is always stored as a name, "DEFAULT" if need be, while a missing family is stored as
  // null.
  r["thinking"] = std::string(enum_name(process_thinking(thinking_values).value_or(ThinkingLevel::DEFAULT)));
  const auto family = process_llm_family(family_values);
  r["llm_family"] = family ? Json(std::string(enum_name(*family))) : Json(nullptr);
  r["focus"] = texts(unique_focus);
  r["ignore"] = texts(ignore_values);
  r["directives"] = std::move(directives);
  r["clarify"] = has_directive(user_input, "clarify");
  r["no_clarify"] = has_directive(user_input, "no-clarify");
  r["yolo"] = has_directive(user_input, "yolo");
  r["test"] = has_directive(user_input, "test");
  r["no_test"] = has_directive(user_input, "no-test");
  r["build"] = has_directive(user_input, "build");
  r["no_build"] = has_directive(user_input, "no-build");
  return r;
}

// Each key read with parsed[...] must be set by parse_user_input(), because operator[] on a const
// object has undefined behaviour for an absent key.
Json issue_builder(std::string_view user_input) {
  const Json parsed = parse_user_input(user_input);
  auto flag = [&](const char* key) { return parsed.value(key, false); };

  Json issue = Json::object();
  issue["goal"] = parsed["goal"];
  issue["files"] = Json::array();
  // "**" stands until the user names a focus, which replaces it rather than adding to it.
  issue["focus"] = Json::array({"**"});
  issue["ignore"] = Json::array();
  issue["modified_files"] = Json::array();
  issue["deltas"] = Json::array();
  issue["full_auto"] = parsed["full_auto"];
  issue["clarify"] = flag("clarify");
  issue["no_clarify"] = flag("no_clarify");
  issue["commit"] = parsed["commit"];
  issue["no_commit"] = parsed["no_commit"];
  issue["yolo"] = flag("yolo");
  issue["thinking"] = parsed["thinking"];
  issue["llm_family"] = parsed["llm_family"];
  issue["directives"] = parsed["directives"];
  issue["test"] = flag("test");
  issue["no_test"] = flag("no_test");
  issue["build"] = flag("build");
  issue["no_build"] = flag("no_build");

  if (!parsed["focus"].empty()) issue["focus"] = parsed["focus"];
  if (!parsed["ignore"].empty()) issue["ignore"] = parsed["ignore"];

  // A separate copy of the user's own choices: later changes to the issue's focus or ignore leave
  // it as it is.
  Json user_lists = Json::object();
  user_lists["focus"] = parsed["focus"].empty() ? Json::array({"**"}) : parsed["focus"];
  user_lists["ignore"] = parsed["ignore"];
  issue["user_lists"] = std::move(user_lists);
  return issue;
}

// A missing key, a value that is not text and an unknown name all give DEFAULT.
ThinkingLevel issue_thinking(const Json& issue) {
  auto it = issue.find("thinking");
  if (it == issue.end() || !it->is_string()) return ThinkingLevel::DEFAULT;
  return enum_from_name<ThinkingLevel>(it->get<std::string>()).value_or(ThinkingLevel::DEFAULT);
}

std::optional<LlmFamily> issue_llm_family(const Json& issue) {
  auto it = issue.find("llm_family");
  // The null stored when no family was chosen is not a string, so it ends here as nullopt.
  if (it == issue.end() || !it->is_string()) return std::nullopt;
  return enum_from_name<LlmFamily>(it->get<std::string>());
}

}  // namespace zembra::issue_builder
