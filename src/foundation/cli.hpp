#pragma once

// The launcher's command line.
//
//   zembra [--goal FILE] [--exit] [--no-index] [--usage FILE] [--<directive> ...] [--help] [--version]
//
// Options go into the session's cli_options: "goal" and "usage" (text), "exit" and "no_index"
// (true when given), and each goal directive given, under its issue key: true or false for a flag
// ("--commit", "--commit=no"), the member name of ThinkingLevel ("MORE") or LlmFamily ("GEMINI")
// for thinking and llm-family, and a list of patterns for focus and ignore.

#include <iosfwd>
#include <optional>

#include <nlohmann/json.hpp>

namespace zembra {

// Parses the command line into `cli_options`. Returns an exit code when the program should end
// now: 0 after --help or --version (printed to `out`), 2 for bad usage (a clear error on `err`).
// nullopt means: go on and start the application.
std::optional<int> parse_command_line(int argc, const char* const* argv, nlohmann::ordered_json& cli_options);
std::optional<int> parse_command_line(int argc, const char* const* argv, nlohmann::ordered_json& cli_options,
                                      std::ostream& out, std::ostream& err);

}  // namespace zembra
