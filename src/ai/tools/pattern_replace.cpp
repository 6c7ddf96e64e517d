/*
 * Applies a regular-expression substitution to one project file and reports the outcome as text.
 * pattern_replace_tool binds the arguments, pattern_replace wraps the work in a callback for
 * edit_project_file, and that callback runs replace_in_file, which reads the file, calls
 * regex_subn and fills a FileEdit. regex_subn rewrites the pattern for PCRE2 and compiles it,
 * parses the template, then builds the new text match by match. The template comes second because
 * its group references are checked against the compiled pattern. RegexError becomes an
 * invalid-pattern result inside replace_in_file; other exceptions, such as an exceeded match
 * limit, pass on to its caller.
 */
#include "ai/tools/pattern_replace.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ai/tools/file_text.hpp"
#include "ai/tools/project_paths.hpp"
#include "foundation/logger.hpp"
#include "platform/text/pytext.hpp"

namespace fs = std::filesystem;

namespace zembra::ai::tools {
namespace detail {
namespace {

// Bounds on one search and on a whole substitution: a catastrophic pattern ends in an error.
constexpr uint32_t MATCH_LIMIT = 10'000'000;
constexpr uint32_t DEPTH_LIMIT = 1'000'000;
// Checked only between matches, so it bounds a long run of them; a single slow match is cut off by
// the two limits above.
constexpr auto SUBSTITUTION_TIME_LIMIT = std::chrono::seconds(30);

// Continuation bytes (10xxxxxx) are not counted, so error positions are in characters: byte offset
// 3 in `é(a` gives 2.
std::size_t code_point_index(std::string_view s, std::size_t byte_offset) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < byte_offset && i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  return n;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Rewrites the escapes whose meaning differs between the model's dialect and PCRE2, and refuses
// the letter escapes that dialect does not know (PCRE2 would give them other meanings).
std::string translate_pattern(std::string_view p) {
  std::string out;
  bool in_class = false;
  std::size_t i = 0;
  auto fail = [&](const std::string& what) {
    throw RegexError(what + " at position " + std::to_string(code_point_index(p, i)));
  };
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) fail("bad escape (end of pattern)");
      const char d = p[i + 1];
      if (d == 'u' || d == 'U' || d == 'x') {
        const std::size_t want = d == 'u' ? 4 : d == 'U' ? 8 : 2;
        std::size_t k = 0;
        while (k < want && i + 2 + k < p.size() && is_hex(p[i + 2 + k])) ++k;
        if (k < want) fail("incomplete escape \\" + std::string(p.substr(i + 1, 1 + k)));
        out += "\\x{" + std::string(p.substr(i + 2, want)) + "}";
        i += 2 + want;
        continue;
      }
      if (d == 'v') {  // a vertical tab, not PCRE2's class of vertical spaces
        out += "\\x{0b}";
        i += 2;
        continue;
      }
      // Inside a class `\Z` skips this branch and is refused below, as it is missing from both
      // lists.
      if (d == 'Z' && !in_class) {  // the very end of the text
        out += "\\z";
        i += 2;
        continue;
      }
      if (is_ascii_letter(d)) {
        const std::string_view known = in_class ? "abfnrtdDsSwWN" : "abfnrtdDsSwWABN";
        if (known.find(d) == std::string_view::npos) fail("bad escape \\" + std::string(1, d));
      }
      // Copying both characters at once keeps an escaped `[` or `]` from opening or closing a
      // class, and `\\` from escaping what follows.
      out += c;
      out += d;
      i += 2;
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') out += p[i++];
      // A `]` directly after `[` or `[^` is a literal member, so `[]a]` ends at its second `]`.
      if (i < p.size() && p[i] == ']') out += p[i++];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
    ++i;
  }
  return out;
}

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* m) const { pcre2_match_context_free(m); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* m) const { pcre2_compile_context_free(m); }
};

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buf));
}

// A template piece: literal text or a group number.
using Piece = std::variant<std::string, uint32_t>;

// Turns the template into pieces, joining neighbouring literal characters: `a\1b` gives the text
// `a`, group 1 and the text `b`. References are checked here, before any matching, so a bad
// template fails even when the pattern matches nothing.
std::vector<Piece> parse_template(std::string_view t, const pcre2_code* code, uint32_t groups) {
  std::vector<Piece> pieces;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) pieces.emplace_back(std::move(literal));
    literal.clear();
  };
  auto add_group = [&](uint32_t index, std::size_t at) {
    if (index > groups)
      throw RegexError("invalid group reference " + std::to_string(index) + " at position " +
                       std::to_string(code_point_index(t, at)));
    flush();
    pieces.emplace_back(index);
  };
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c != '\\') {
      literal += c;
      ++i;
      continue;
    }
    const std::size_t at = i;
    if (i + 1 >= t.size())
      throw RegexError("bad escape (end of pattern) at position " + std::to_string(code_point_index(t, at)));
    const char d = t[i + 1];
    i += 2;
    if (d == 'g') {
      if (i >= t.size() || t[i] != '<')
        throw RegexError("missing < at position " + std::to_string(code_point_index(t, i)));
      const std::size_t close = t.find('>', i + 1);
      // When `>` is missing the name runs to the end of the template, which lets an empty name be
      // reported before the missing bracket.
      const std::string name(t.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
      if (name.empty()) throw RegexError("missing group name at position " + std::to_string(code_point_index(t, i + 1)));
      if (close == std::string_view::npos)
        throw RegexError("missing >, unterminated name at position " + std::to_string(code_point_index(t, i + 1)));
      i = close + 1;
      const bool identifier =
          !is_digit(name[0]) && std::all_of(name.begin(), name.end(), [](char ch) {
            return ch == '_' || is_ascii_letter(ch) || is_digit(ch) || (static_cast<unsigned char>(ch) & 0x80) != 0;
          });
      if (identifier) {
        const int number = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
        // Thrown as a plain runtime_error, so replace_in_file does not report it as an invalid
        // pattern.
        if (number < 0) throw std::runtime_error("unknown group name '" + name + "'");
        flush();
        pieces.emplace_back(static_cast<uint32_t>(number));
        continue;
      }
      if (!std::all_of(name.begin(), name.end(), is_digit))
        throw RegexError("bad character in group name '" + name + "' at position " +
                         std::to_string(code_point_index(t, at + 3)));
      // Nine digits stay below the uint32_t maximum of 4,294,967,295, so stoul and the cast cannot
      // overflow.
      if (name.size() > 9) throw RegexError("invalid group reference " + name + " at position " +
                                            std::to_string(code_point_index(t, at + 3)));
      add_group(static_cast<uint32_t>(std::stoul(name)), at + 3);
      continue;
    }
    if (d == '0') {
      // Takes at most two more octal digits: `\012` is 10, a line feed, and `\08` is NUL followed
      // by `8`.
      std::string digits;
      while (digits.size() < 2 && i < t.size() && is_octal(t[i])) digits += t[i++];
      pytext::append_utf8(literal, static_cast<char32_t>(digits.empty() ? 0 : std::stoul(digits, nullptr, 8) & 0xFF));
      continue;
    }
    // Three octal digits form a character, otherwise one or two digits form a group number: `\123`
    // is 64 + 16 + 3 = 83, `S`; `\129` is group 12 followed by `9`; `\400` is 256 and is refused.
    if (is_digit(d)) {
      std::string digits(1, d);
      if (i < t.size() && is_digit(t[i])) {
        digits += t[i++];
        if (is_octal(digits[0]) && is_octal(digits[1]) && i < t.size() && is_octal(t[i])) {
          digits += t[i++];
          const unsigned long value = std::stoul(digits, nullptr, 8);
          if (value > 0377)
            throw RegexError("octal escape value \\" + digits + " outside of range 0-0o377 at position " +
                             std::to_string(code_point_index(t, at)));
          pytext::append_utf8(literal, static_cast<char32_t>(value));
          continue;
        }
      }
      add_group(static_cast<uint32_t>(std::stoul(digits)), at + 1);
      continue;
    }
    switch (d) {
      case 'a': literal += '\a'; continue;
      case 'b': literal += '\b'; continue;
      case 'f': literal += '\f'; continue;
      case 'n': literal += '\n'; continue;
      case 'r': literal += '\r'; continue;
      case 't': literal += '\t'; continue;
      case 'v': literal += '\v'; continue;
      case '\\': literal += '\\'; continue;
      default: break;
    }
    if (is_ascii_letter(d))
      throw RegexError("bad escape \\" + std::string(1, d) + " at position " + std::to_string(code_point_index(t, at)));
    // Any other character keeps its backslash.
    literal += '\\';
    literal += d;
  }
  flush();
  return pieces;
}

}  // namespace

Substitution regex_subn(std::string_view pattern, std::string_view replacement, std::string_view subject) {
  const std::string translated = translate_pattern(pattern);
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> cctx(pcre2_compile_context_create(nullptr));
  // Fixes the line end to LF whatever default the library was built with, so `.` still matches a
  // CR.
  pcre2_set_newline(cctx.get(), PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  std::unique_ptr<pcre2_code, CodeDeleter> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), PCRE2_UTF | PCRE2_UCP,
                    &error_code, &error_offset, cctx.get()));
  if (!code) throw RegexError(pcre2_message(error_code) + " at position " + std::to_string(error_offset));
  uint32_t groups = 0;
  pcre2_pattern_info(code.get(), PCRE2_INFO_CAPTURECOUNT, &groups);
  const std::vector<Piece> pieces = parse_template(replacement, code.get(), groups);

  // Sized from the pattern, the block has room for each group, so a successful match does not
  // return 0 for a too small offset vector.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> mctx(pcre2_match_context_create(nullptr));
  pcre2_set_match_limit(mctx.get(), MATCH_LIMIT);
  pcre2_set_depth_limit(mctx.get(), DEPTH_LIMIT);
  const auto deadline = std::chrono::steady_clock::now() + SUBSTITUTION_TIME_LIMIT;

  Substitution out;
  PCRE2_SIZE pos = 0, copied = 0;
  uint32_t options = 0;
  const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
  for (;;) {
    // The whole subject goes in with a start offset, not a shortened view, so lookbehind and `^`
    // see what really precedes `pos`.
    const int rc = pcre2_match(code.get(), data, subject.size(), pos, options, md.get(), mctx.get());
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
      throw std::runtime_error("the pattern needs too much backtracking on this file (" + pcre2_message(rc) +
                               "); use a more specific pattern");
    if (rc < 0) throw std::runtime_error("matching failed: " + pcre2_message(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    const PCRE2_SIZE start = ov[0], end = ov[1];
    out.text.append(subject.substr(copied, start - copied));
    for (const Piece& piece : pieces) {
      if (const auto* text = std::get_if<std::string>(&piece)) {
        out.text += *text;
        continue;
      }
      const uint32_t g = std::get<uint32_t>(piece);
      // rc is one more than the highest group that took part, so groups at or past it, like those
      // marked unset, expand to nothing. For `(a)|(b)`, matching `a` gives rc 2 and leaves out
      // group 2; matching `b` gives rc 3 with group 1 unset.
      if (static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET)
        out.text.append(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
    ++out.count;
    copied = end;
    pos = end;
    // After an empty match the next one may start at the same place only when it is not empty.
    options = start == end ? PCRE2_NOTEMPTY_ATSTART : 0;
    if (start == end && end >= subject.size()) break;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the pattern takes too long to apply to this file; use a more specific pattern");
  }
  // With no match `copied` is still 0, so the text comes back unchanged with a count of 0.
  out.text.append(subject.substr(copied));
  return out;
}

}  // namespace detail

namespace {

FileEdit replace_in_file(const ::platform::rooted_fs::Root& root, const std::string& real, const std::string& filepath, const std::string& pattern,
                         const std::string& replacement) {
  FileEdit out;
  if (entry_kind(root, real) != EntryKind::RegularFile) {
    out.result = "Error: File not found at '" + filepath + "'";
    return out;
  }
  TextFile file = read_text_file(root, real, filepath);
  detail::Substitution sub;
  try {
    sub = detail::regex_subn(pattern, replacement, file.text);
  } catch (const detail::RegexError& e) {
    out.result = std::string("Error: Invalid regular expression pattern: ") + e.what();
    return out;
  }
  // The count decides, not the text: replacing `a` by `a` still reports replacements and sets
  // `written`.
  if (sub.count == 0) {
    out.result = "No occurrences of the pattern were found in '" + filepath + "'. No changes made.";
    return out;
  }
  // `bytes` must be made before `sub.text` is moved below. The CRLF form goes only into `bytes`;
  // `before` and `after` keep the form that was matched.
  out.bytes = file.crlf ? to_crlf(sub.text) : sub.text;
  out.before = std::move(file.text);
  out.after = std::move(sub.text);
  out.written = true;
  out.result = "Successfully performed " + std::to_string(sub.count) + " replacements in '" + filepath + "'.";
  return out;
}

}  // namespace

rt::awaitable<std::string> pattern_replace(const ToolCallContext& ctx, std::string filepath, std::string regex_pattern,
                                           std::string replace_string) {
  auto log = logger::root();
  log->info("[TOOL] pattern_replace('{}', '{}', '{}')", filepath, regex_pattern, replace_string);
  // Captures copies, so the callback holds its own strings wherever and whenever edit_project_file
  // runs it.
  auto edit = [filepath, regex_pattern, replace_string](const ::platform::rooted_fs::Root& root, const std::string& real) {
    return replace_in_file(root, real, filepath, regex_pattern, replace_string);
  };
  co_return co_await edit_project_file(tool_project_root(ctx.project_root), "pattern_replace", filepath,
                                       "find and replace", std::move(edit));
}

rt::awaitable<std::string> pattern_replace_tool(const ToolCallContext& ctx, const nlohmann::ordered_json& args) {
  ToolArgs bound("pattern_replace", args, {"filepath", "regex_pattern", "replace_string"});
  // All three texts are taken before the edit starts, so an exception from a binding leaves the
  // file untouched.
  std::string filepath = bound.text("filepath");
  std::string pattern = bound.text("regex_pattern");
  std::string replacement = bound.text("replace_string");
  co_return co_await pattern_replace(ctx, std::move(filepath), std::move(pattern), std::move(replacement));
}

}  // namespace zembra::ai::tools
