#pragma once

// The goal-context file: the goal, its plan, its code changes and the context it was given, saved
// under .zembra/ for the next goal that continues this one.

#include <string>

#include <nlohmann/json.hpp>

namespace zembra::goal_pipeline {

using Json = nlohmann::ordered_json;

void save_context(const Json& issue);
std::string compose_goal_context(const Json& issue);

}  // namespace zembra::goal_pipeline
