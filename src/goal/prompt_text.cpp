/*
 * Turns JSON values, project settings and file lists into pieces of prompt text. testing_section
 * and agents_section return an empty string when they have nothing to say, so a caller can append
 * the result without a check of its own. Reading AGENTS.md and building the folder tree are left
 * to other modules.
 */
#include "goal/prompt_text.hpp"

#include "common/utils.hpp"
#include "index/codebase.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::prompt_text {

std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::vector<std::string> string_list(const Json& v) {
  std::vector<std::string> out;
  for (const auto& item : v) out.push_back(text_form(item));
  return out;
}

std::string testing_section(const std::optional<Json>& project_config) {
  // An absent or falsy configuration is read as an empty object, so it takes the same way out as
  // one without a "testing" block.
  const Json config = project_config && pyjson::py_truthy(*project_config) ? *project_config : Json::object();
  if (!config.is_object()) return {};
  const Json testing = config.contains("testing") && pyjson::py_truthy(config["testing"]) ? config["testing"]
                                                                                           : Json::object();
  if (!testing.is_object()) return {};
  auto it = testing.find("command");
  if (it == testing.end() || !it->is_string()) return {};
  const std::string command = pytext::py_strip(it->get<std::string>());
  // A command of nothing but white space is empty after the strip and counts as not set.
  if (command.empty()) return {};
  return "Testing command: `" + command + "`";
}

std::string fenced(std::string_view language, std::string_view text) {
  return "```" + std::string(language) + "\n" + std::string(text) + "\n```\n";
}

std::string issue_goal(const Json& issue) {
  // at() throws when the issue has no "goal" key, even if a clarified goal is present, while a
  // missing clarified goal is read as null and skipped.
  std::string goal = text_form(issue.at("goal"));
  const Json clarified = issue.value("clarified_goal", Json(nullptr));
  if (pyjson::py_truthy(clarified)) goal = text_form(clarified);
  return goal;
}

std::string agents_section(const std::filesystem::path& project_root, std::string_view intro) {
  const std::string text = get_agents_file_contents(project_root);
  if (text.empty()) return {};
  return std::string(intro) + fenced("markdown", text);
}

rt::awaitable<std::string> folder_tree(std::vector<std::string> project_files) {
  const auto lines = co_await codebase::build_tree(std::move(project_files), true, true);
  std::string tree;
  // The separator goes before each line but the first, so the text has no trailing newline.
  for (std::size_t i = 0; i < lines.size(); ++i) tree += (i ? "\n" : "") + lines[i];
  co_return tree;
}

std::string codebase_sections(std::string_view tree, std::string_view manifest) {
  return "# Codebase Folder Structure\n" + std::string(tree) + "\n\n# Relevant Files Manifest\n" +
         std::string(manifest) + "\n\n";
}

}  // namespace zembra::prompt_text
