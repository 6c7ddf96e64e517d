#pragma once

// The data that decides which shell commands a model may run without the user's consent: the
// allow-listed command words, the regular-expression fragments and the patterns built from them.
// Built once when the program loads; the command policy (shell_command_policy) is its only reader.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_catalog.hpp"  // SHELL_TIMEOUT

namespace zembra::ai::tools {

// First words that let a command segment pass (exact, case-sensitive). "env", "time", "set",
// "path" and "printenv" are left out: each runs another program or shows the environment (and
// the secrets in it), so they need approval.
extern const std::vector<std::string> ALLOWED_SHELL_COMMANDS;

// Building blocks of the patterns.
extern const std::string SAFE_GLOBALS;
extern const std::string SAFE_PATH;
extern const std::string PYTHON_EXECUTABLE;
extern const std::string PYTHON_SOURCE;
extern const std::string JAVASCRIPT_SOURCE;
extern const std::string TYPESCRIPT_SOURCE;
extern const std::string JAVA_SOURCE;
extern const std::string C_SOURCE;
extern const std::string RUST_SOURCE;
extern const std::string SWIFT_SOURCE;
extern const std::string HASKELL_SOURCE;
extern const std::string PHP_SOURCE;
extern const std::string RUBY_SOURCE;
extern const std::string PERL_SOURCE;
extern const std::string LUA_SOURCE;
extern const std::string SHELL_SOURCE;
extern const std::string DART_SOURCE;
extern const std::string DENO_SOURCE;
// What may follow a test runner's or linter's name: plain words (names, paths, options, patterns),
// never code, quotes or shell syntax, and nothing glued to the name but a ":task" suffix.
extern const std::string SAFE_ARGUMENT;
extern const std::string SAFE_ARGS_BEFORE;
extern const std::string SAFE_ARGS_AFTER;

// The 120 patterns, in order, as texts (Python regular-expression syntax).
extern const std::vector<std::string> ALLOWED_SHELL_PATTERNS;

// Whether `word` is one of ALLOWED_SHELL_COMMANDS.
bool is_allowed_shell_command(std::string_view word);

// Searches `text` with each pattern in order, ignoring case, and returns the index of the first
// that matches; nullopt when none does. Patterns that do not compile are skipped. Throws
// std::runtime_error when the engine fails on the text (for instance invalid UTF-8).
std::optional<std::size_t> first_matching_shell_pattern(std::string_view text);

// Searches one pattern text (compiled on the spot, case-insensitive). nullopt when it does not
// compile; for tests of single rows.
std::optional<bool> shell_pattern_matches(std::string_view pattern, std::string_view text);

}  // namespace zembra::ai::tools
