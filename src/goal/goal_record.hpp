#pragma once

// Reading the goal's record (the workflow's `issue`, see issue_builder.hpp) and the loose values
// it holds, as the goal pipeline's steps and its commit read them: a missing key is null, a value
// of the wrong kind is shown as its JSON text or left out, never an error.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zembra::goal_pipeline {

using Json = nlohmann::ordered_json;

// The goal record's value under `key`, or null when absent (the record may not even be a map).
Json goal_record_value(const std::string& key);
// Whether that value counts as set (a non-empty, non-zero, non-false value).
bool goal_record_flag(const std::string& key);

// A text as it is, null as "", anything else as its JSON text.
std::string record_text(const Json& v);
// The texts of a list, other items left out; none when `v` is not a list.
std::vector<std::string> record_strings(const Json& v);

}  // namespace zembra::goal_pipeline
