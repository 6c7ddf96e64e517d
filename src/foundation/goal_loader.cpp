/*
 * Turns goal-file text into a validated JSON goal set. The text is split into lines, marker lines
 * are located, and the lines between markers become goal sections or the epic text; the assembled
 * set then passes through the same validation that callers can run on their own sets. Malformed
 * content is reported by throwing GoalValidationError, with goals numbered from 1. The line
 * matchers and line-ending helpers work on single lines and keep no state beyond the compiled
 * patterns.
 */
#include "foundation/goal_loader.hpp"

// Must come before pcre2.h: it maps the generic pcre2_ names to the 8-bit functions, which fit
// char strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cerrno>
#include <memory>

#include "platform/text/pytext.hpp"

namespace zembra::goal_loader {
namespace {

// One compiled pattern, shared read-only; every match gets its own match data, so the reader may
// run on a worker thread while the loop matches lines of the write-back.
class LinePattern {
 public:
  explicit LinePattern(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_DOLLAR_ENDONLY makes `$` match only at the very end of the subject, not also before a
    // final newline. The pattern's length is passed, so it needs no terminating zero.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("goal file pattern does not compile");
  }
  // The object owns code_, hence the deleted copies: a second owner would free it twice.
  ~LinePattern() { pcre2_code_free(code_); }
  LinePattern(const LinePattern&) = delete;
  LinePattern& operator=(const LinePattern&) = delete;

  // Group 1 of a match of the whole line from its first character, or nullopt. A line that is
  // not valid UTF-8 matches nothing.
  std::optional<std::string> group1(std::string_view line) const {
    if (!pytext::is_valid_utf8(line)) return std::nullopt;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    if (!data) throw std::bad_alloc();
    // PCRE2_ANCHORED accepts a match only at offset 0, so a marker further along the line doesn't
    // count.
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, PCRE2_ANCHORED,
                         data.get(), nullptr);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    // rc is one more than the highest group that was set, so 1 means the line matched without
    // group 1. That gives an empty string, which callers can tell from nullopt, no match.
    if (rc < 2 || ov[2] == PCRE2_UNSET) return std::string();
    return std::string(line.substr(ov[2], ov[3] - ov[2]));
  }

 private:
  pcre2_code* code_ = nullptr;
};

// Each pattern is compiled on first use; C++ guarantees that concurrent first calls initialize the
// static once.
const LinePattern& goal_marker_pattern() {
  static const LinePattern p(_GOAL_MARKER_PATTERN);
  return p;
}
const LinePattern& completion_metadata_pattern() {
  static const LinePattern p(_COMPLETION_METADATA_PATTERN);
  return p;
}
const LinePattern& completion_marker_pattern() {
  static const LinePattern p(_COMPLETION_MARKER_PATTERN);
  return p;
}

// Changes only the bytes A to Z, so multi-byte UTF-8 characters pass through unchanged.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Removes at most one mark. The result is a view into the caller's text and must not outlive it.
std::string_view strip_byte_order_mark(std::string_view line) {
  if (line.substr(0, 3) == kByteOrderMark) line.remove_prefix(3);
  return line;
}

namespace {

bool is_blank(std::string_view line) { return pytext::py_strip(line).empty(); }

std::string goal_prefix(std::size_t goal_index) { return "goal " + std::to_string(goal_index); }

}  // namespace

std::optional<std::string> match_goal_marker(std::string_view line) {
  auto word = goal_marker_pattern().group1(line);
  if (!word) return std::nullopt;
  // Lower-casing lets the section code compare with "goal" and "epic" however the file spells
  // them.
  return ascii_lower(*word);
}

std::optional<std::string> match_completion_metadata(std::string_view line) {
  return completion_metadata_pattern().group1(line);
}

std::optional<char> match_completion_marker(std::string_view line) {
  auto box = completion_marker_pattern().group1(line);
  // The size is in bytes, so an empty box and a non-ASCII character both give nullopt.
  if (!box || box->size() != 1) return std::nullopt;
  return (*box)[0];
}

// Passing true keeps the line endings, which line_ending and line_content can then separate; the
// parser passes false.
std::vector<std::string> split_goal_file_lines(std::string_view text) { return pytext::splitlines(text, true); }

std::string_view line_ending(std::string_view line) {
  if (line.empty()) return {};
  // Tested before the single characters, or "a\r\n" would report just "\n" and leave "\r" in the
  // content.
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") return line.substr(line.size() - 2);
  if (line.size() >= 3) {
    // U+2028 and U+2029 take three bytes in UTF-8 and U+0085 takes two, so they need suffix tests
    // rather than a look at the last byte.
    std::string_view tail = line.substr(line.size() - 3);
    if (tail == "\u2028" || tail == "\u2029") return tail;
  }
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\u0085") return line.substr(line.size() - 2);
  char last = line.back();
  if (last == '\n' || last == '\r' || last == '\v' || last == '\f' || last == '\x1c' || last == '\x1d' ||
      last == '\x1e')
    return line.substr(line.size() - 1);
  return {};
}

// For "abc\r\n", 5 bytes less an ending of 2 leaves "abc".
std::string_view line_content(std::string_view line) { return line.substr(0, line.size() - line_ending(line).size()); }

// --- reader ---------------------------------------------------------------------------------------

std::vector<std::pair<std::size_t, std::string>> _find_goal_markers(const std::vector<std::string>& lines) {
  // Pairs of line index and lower-case word, in ascending line order; the section bounds computed
  // later rely on that order.
  std::vector<std::pair<std::size_t, std::string>> markers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto word = match_goal_marker(lines[i])) markers.emplace_back(i, std::move(*word));
  }
  return markers;
}

// Blank lines inside the text stay: "", "a", "", "b", "" becomes "a\n\nb". Input with nothing but
// blank lines gives an empty string.
std::string _strip_blank_lines(const std::vector<std::string>& lines) {
  std::size_t start = 0;
  std::size_t end = lines.size();
  while (start < end && is_blank(lines[start])) ++start;
  while (end > start && is_blank(lines[end - 1])) --end;
  std::string out;
  for (std::size_t i = start; i < end; ++i) {
    if (i > start) out += '\n';
    out += lines[i];
  }
  return out;
}

// Only the first non-blank line can be completion metadata; a similar line further down stays part
// of the text. `lines` is taken by value because that metadata line is erased from it.
std::optional<Json> _parse_goal_section(std::vector<std::string> lines, std::optional<std::size_t> goal_index) {
  bool complete = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_blank(lines[i])) continue;
    if (auto box = match_completion_metadata(lines[i])) {
      std::string value = ascii_lower(pytext::py_strip(*box));
      // Lower-casing beyond ASCII is not needed: only "" and "x" are accepted.
      if (!value.empty() && value != "x") {
        std::string message;
        // Goal numbers start at 1; without a number, or with 0, the message has no "goal N"
        // prefix.
        if (goal_index && *goal_index != 0) message = goal_prefix(*goal_index) + " ";
        message += "has invalid completion value " + pytext::py_repr(*box) + "; expected blank or 'x'";
        throw GoalValidationError(message);
      }
      complete = value == "x";
      // Erasing shifts the later elements, which does no harm to `i` because the loop ends right
      // after.
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    }
    break;
  }
  std::string text = _strip_blank_lines(lines);
  // The completion value was checked above, so a bad one throws even when the section has no text.
  if (is_blank(text)) return std::nullopt;
  Json goal = Json::object();
  goal["text"] = text;
  goal["complete"] = complete;
  return goal;
}

std::optional<std::string> _extract_epic_text(const std::vector<std::string>& lines,
                                              const std::vector<std::pair<std::size_t, std::string>>& markers) {
  std::optional<std::size_t> last_epic;
  for (const auto& [index, word] : markers)
    if (word == "epic") last_epic = index;
  if (!last_epic) return std::nullopt;
  std::size_t end = lines.size();
  for (const auto& [index, word] : markers) {
    if (index > *last_epic && word == "goal") {
      end = index;
      break;
    }
  }
  std::vector<std::string> section(lines.begin() + static_cast<std::ptrdiff_t>(*last_epic + 1),
                                   lines.begin() + static_cast<std::ptrdiff_t>(end));
  std::string text = _strip_blank_lines(section);
  if (text.empty()) return std::nullopt;
  return text;
}

Json parse_goal_text(std::string_view text) {
  // A byte-order mark (as some editors save UTF-8) must not hide the first marker line.
  if (text.substr(0, 3) == kByteOrderMark) text.remove_prefix(3);
  std::vector<std::string> lines = pytext::splitlines(text, false);
  auto markers = _find_goal_markers(lines);
  Json goals = Json::array();
  std::size_t goal_ordinal = 0;
  for (std::size_t k = 0; k < markers.size(); ++k) {
    if (markers[k].second != "goal") continue;
    std::size_t begin = markers[k].first + 1;
    // A goal section ends at the next marker of either kind, so epic text after a goal isn't taken
    // into that goal.
    std::size_t end = k + 1 < markers.size() ? markers[k + 1].first : lines.size();
    std::vector<std::string> section(lines.begin() + static_cast<std::ptrdiff_t>(begin),
                                     lines.begin() + static_cast<std::ptrdiff_t>(end));
    // Numbers only the goals kept so far. With three goal markers and an empty second section, the
    // third is parsed as goal 2 but gets _source_ordinal 2, counted from 0.
    if (auto goal = _parse_goal_section(std::move(section), goals.size() + 1)) {
      (*goal)["_source_ordinal"] = goal_ordinal;
      goals.push_back(std::move(*goal));
    }
    // Counts dropped sections too, so the ordinal keeps pointing at the goal marker's position in
    // the file.
    ++goal_ordinal;
  }
  Json goal_set = Json::object();
  goal_set["goals"] = std::move(goals);
  if (auto epic = _extract_epic_text(lines, markers)) goal_set["epic"] = std::move(*epic);
  // An empty goals array passes, so text without goal markers yields an empty list rather than an
  // error.
  validate_goal_set(goal_set);
  return goal_set;
}

Json goal_loader(const std::filesystem::path& file_path) {
  std::string bytes = pytext::read_file(file_path, kGoalFileLimit);
  // The whole file is checked before parsing; otherwise the matchers would treat a badly encoded
  // marker line as ordinary text.
  if (auto offset = pytext::utf8_error_offset(bytes))
    throw std::runtime_error("'utf-8' codec can't decode the goal file " + file_path.string() + " at byte " +
                             std::to_string(*offset) + ": invalid UTF-8");
  return parse_goal_text(bytes);
}

// --- validation -----------------------------------------------------------------------------------

void _validate_goal(Json& goal, std::size_t goal_index) {
  const std::string prefix = goal_prefix(goal_index);
  if (!goal.is_object()) throw GoalValidationError(prefix + " must be a dictionary");
  auto text = goal.find("text");
  if (text == goal.end()) throw GoalValidationError(prefix + " is missing a 'text' field");
  if (!text->is_string()) throw GoalValidationError(prefix + " 'text' must be a string");
  // get_ref requires a string, so the type check has to come first.
  if (is_blank(text->get_ref<const std::string&>())) throw GoalValidationError(prefix + " 'text' must not be blank");
  // A missing flag is filled in here, so the caller's object changes; a present flag of another
  // type is rejected below.
  if (!goal.contains("complete")) goal["complete"] = false;
  const Json& complete = goal["complete"];
  if (!complete.is_boolean())
    throw GoalValidationError(prefix + " has invalid 'complete' value " + py_literal(complete) + "; expected a boolean");
}

Json& validate_goal_set(Json& goal_set) {
  if (!goal_set.is_object()) throw GoalValidationError("the loaded result must be a dictionary");
  auto goals = goal_set.find("goals");
  if (goals == goal_set.end()) throw GoalValidationError("the loaded result is missing a 'goals' collection");
  if (!goals->is_array()) throw GoalValidationError("the 'goals' value must be a list");
  std::size_t number = 1;
  // Stops at the first invalid goal; goals before it may already have gained their default
  // `complete`.
  for (Json& goal : *goals) _validate_goal(goal, number++);
  return goal_set;
}

// Renders JSON in Python notation for error messages, recursing into containers: {"a": [1, true,
// null]} becomes {'a': [1, True, None]}.
std::string py_literal(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::string:
      return pytext::py_repr(value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    // Handled apart from signed integers because values above the int64 maximum would not survive
    // that conversion.
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return pytext::py_float_str(value.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ", ";
        first = false;
        out += py_literal(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += pytext::py_repr(key) + ": " + py_literal(item);
      }
      return out + "}";
    }
    // Reached by the library's remaining kinds, binary and discarded values.
    default:
      return value.dump();
  }
}

}  // namespace zembra::goal_loader
