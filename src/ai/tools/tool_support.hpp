#pragma once

// What the shell tools and the tools package share besides the command policy (which is in
// shell_command_policy.hpp): the two JSON renderings in which the shell tools answer the model,
// so it always receives one kind of text from a shell tool, and the wrappers that turn plain tool
// schemas into function-tool forms.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zembra::ai::tools {

using Json = nlohmann::ordered_json;

// The shell run record as JSON indented by two blanks (key order kept, non-ASCII escaped).
// Throws std::invalid_argument when `output` is not a map.
std::string process_shell_output(const Json& output);

// The failure record {command, stdout: "", stderr: err_msg, returncode: null, error: true} as JSON
// indented by two blanks.
std::string shell_error(std::string_view command, std::string_view err_msg);

// {"type": "function", ...schema} for each schema (deep copies). Throws std::invalid_argument for a
// schema that is not a map.
Json openai_shim(const Json& tool_schemas);
// {"type": "function", "function": schema} for each schema (deep copies).
Json generic_shim(const Json& tool_schemas);

}  // namespace zembra::ai::tools
