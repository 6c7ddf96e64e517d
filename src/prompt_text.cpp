/*
 * Turns JSON values into the strings prompts are built from; testing_section yields an empty
 * string wherever the configuration has an unexpected shape.
 */
#include "prompt_text.hpp"

#include "platform/pyjson.hpp"
#include "platform/pytext.hpp"

namespace zembra::prompt_text {

// dump() would put quotes around a string, so strings are taken out directly.
std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::vector<std::string> string_list(const Json& v) {
  std::vector<std::string> out;
  for (const auto& item : v) out.push_back(text_form(item));
  return out;
}

std::string testing_section(const std::optional<Json>& project_config) {
  const Json config = project_config && pyjson::py_truthy(*project_config) ? *project_config : Json::object();
  if (!config.is_object()) return {};
  // Indexing a const object by a missing key is undefined, so contains() has to come first.
  const Json testing = config.contains("testing") && pyjson::py_truthy(config["testing"]) ? config["testing"]
                                                                                           : Json::object();
  if (!testing.is_object()) return {};
  auto it = testing.find("command");
  // A command that is not a string is ignored rather than converted.
  if (it == testing.end() || !it->is_string()) return {};
  const std::string command = pytext::py_strip(it->get<std::string>());
  if (command.empty()) return {};
  return "Testing command: `" + command + "`";
}

}  // namespace zembra::prompt_text
