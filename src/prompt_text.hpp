#pragma once

// Small pieces of prompt text that the planning stages share.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zembra::prompt_text {

using Json = nlohmann::ordered_json;

// A value as it reads in a prompt: a text as is, anything else as compact JSON.
std::string text_form(const Json& v);
// text_form of each item of a list.
std::vector<std::string> string_list(const Json& v);
// "Testing command: `<command>`" when the project configuration sets a test command, else empty.
std::string testing_section(const std::optional<Json>& project_config);

}  // namespace zembra::prompt_text
