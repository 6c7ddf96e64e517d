#pragma once

// Small pieces of prompt text that the planning stages share.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::prompt_text {

using Json = nlohmann::ordered_json;

// A value as it reads in a prompt: a text as is, anything else as compact JSON.
std::string text_form(const Json& v);
// text_form of each item of a list.
std::vector<std::string> string_list(const Json& v);
// "Testing command: `<command>`" when the project configuration sets a test command, else empty.
std::string testing_section(const std::optional<Json>& project_config);

// "```<language>\n<text>\n```\n".
std::string fenced(std::string_view language, std::string_view text);
// The goal as a plan is made for it: the clarified goal when the issue has one, else the goal.
std::string issue_goal(const Json& issue);
// `intro` and the project's AGENTS.md as a markdown block; empty when there is none.
std::string agents_section(const std::filesystem::path& project_root, std::string_view intro);
// The project's folders as one text, a line each.
rt::awaitable<std::string> folder_tree(std::vector<std::string> project_files);
// The folder structure and manifest sections ("# Codebase Folder Structure" ...), each followed by
// a blank line: what a planning prompt gives before its closing instruction.
std::string codebase_sections(std::string_view tree, std::string_view manifest);

}  // namespace zembra::prompt_text
