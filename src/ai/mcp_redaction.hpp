#pragma once

// What the MCP tool bridge shows of a call, in its log, the approval prompt and its errors, with
// secrets taken out: values under credential-named keys, and tokens, passwords and keys found in
// text by their usual shapes.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zembra::ai {

using McpJson = nlohmann::ordered_json;

// A copy of `value` with the value of every credential-named key replaced and every text
// passed through sanitize_secret_text. Throws std::domain_error for nesting past the JSON limit.
McpJson sanitize_invocation_value(const McpJson& value, std::string_view key = "");
std::string sanitize_secret_text(std::string_view text);
// The text form of a name or detail (a text as itself, anything else as JSON), redacted.
std::string shown_text(const McpJson& value);

}  // namespace zembra::ai
