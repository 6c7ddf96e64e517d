#pragma once

// The shell command policy shared by both shell tools (and the stage commands): whether a command
// the model wants to run may run without anybody's consent, and if not, why. A pure function of the
// command text, the project configuration and the allow-lists of `shell_allowlists`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/sandbox_guard.hpp"

namespace zembra::ai::tools {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view REDIRECTION_BLOCKED =
    "BLOCKED: Output redirection operators ('>', '>>', '1>', '1>>', '2>', '2>>', '&>', '&>>') are not allowed.";
inline constexpr std::string_view FIND_BLOCKED =
    "BLOCKED: The '-exec' and '-execdir' options are not allowed for the 'find' command.";
inline constexpr std::string_view SED_BLOCKED = "BLOCKED: The '-i' (in-place) option is not allowed for the 'sed' command.";
// What /bin/sh would do with the text cannot be judged word by word: substitutions, expansions,
// subshells, input redirection, unbalanced quotes.
inline constexpr std::string_view SHELL_SYNTAX_BLOCKED =
    "BLOCKED: Command substitution, variable expansion, subshells and input redirection "
    "('$(', '`', '${', '$name', '(', ')', '<') are not allowed.";
// A command the policy passes, at a time when the sandbox's guard cannot vouch for the project.
inline constexpr std::string_view GUARD_DOUBT_BLOCKED = SANDBOX_GUARD_REFUSAL;

// The policy's answer: blocked, and when blocked the reason (always beginning "BLOCKED: ").
struct PolicyVerdict {
  bool blocked = false;
  std::optional<std::string> message;
  bool operator==(const PolicyVerdict&) const = default;
};

// Decides whether `command` may run without anybody's consent. `project_config` is the project
// configuration (null or an empty value counts as an empty map); its configured lint, test and
// build commands pass as they are. `project_root` is where `npx` looks for installed packages;
// without it no `npx` command passes. Throws std::invalid_argument for a configuration that is not
// a map or holds a section or command of the wrong kind, std::runtime_error when a pattern search
// fails.
PolicyVerdict is_command_blocked(std::optional<std::string_view> command, const Json& project_config = nullptr,
                                 const std::optional<std::filesystem::path>& project_root = std::nullopt);

}  // namespace zembra::ai::tools
