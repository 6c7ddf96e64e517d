/*
 * Reads loosely typed values from the installed session's issue record and turns them into usable
 * texts, lists and flags. The readers by key go through get_issue() and so throw when no session
 * is installed.
 */
#include "goal/goal_record.hpp"

#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"

namespace zembra::goal_pipeline {

Json goal_record_value(const std::string& key) {
  const Json& issue = get_issue();
  if (!issue.is_object()) return nullptr;
  auto it = issue.find(key);
  return it == issue.end() ? Json(nullptr) : *it;
}

bool goal_record_flag(const std::string& key) { return pyjson::py_truthy(goal_record_value(key)); }

std::string record_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  // For example, the number 3 becomes "3" and a list its bracketed JSON text.
  return v.dump();
}

std::vector<std::string> record_strings(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace zembra::goal_pipeline
