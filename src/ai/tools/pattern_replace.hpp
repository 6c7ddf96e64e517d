#pragma once

// The model tool "pattern_replace": replaces every match of a regular expression in a project file
// by a substitution template, with the pattern and template language models write (Python's `re`:
// named groups (?P<name>...), \g<name> and \1 in templates, \Z, \uXXXX). Matching is bounded, so a
// pattern that would backtrack without end fails the call instead of hanging it.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/tool_context.hpp"
#include "platform/rt.hpp"

namespace zembra::ai::tools {

// The result text: "Successfully performed N replacements in '<filepath>'.", "No occurrences of the
// pattern were found in '<filepath>'. No changes made.", "Error: ..." (file missing, bad pattern or
// template, refused path) or "An error occurred during find and replace in '<filepath>': ...".
rt::awaitable<std::string> pattern_replace(const ToolCallContext& ctx, std::string filepath, std::string regex_pattern,
                                           std::string replace_string);

// The registered tool: "filepath", "regex_pattern", "replace_string" (all required texts).
rt::awaitable<std::string> pattern_replace_tool(const ToolCallContext& ctx, const nlohmann::ordered_json& args);

namespace detail {

// The pattern does not compile, or the template is malformed (a bad escape, a numbered reference
// to a group the pattern lacks). The message is the description shown to the model.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Substitution {
  std::string text;
  std::size_t count = 0;
};

// Every non-overlapping match of `pattern` in `subject` (UTF-8) replaced by the expanded template,
// with no flags: case-sensitive, "." stops at LF, "^" and "$" at the ends of the whole text ("$"
// also before a final LF). An empty match next to the previous match is replaced too. Throws
// RegexError; std::runtime_error for a named reference to a missing group or a pattern that
// needs too much backtracking.
Substitution regex_subn(std::string_view pattern, std::string_view replacement, std::string_view subject);

}  // namespace detail

}  // namespace zembra::ai::tools
