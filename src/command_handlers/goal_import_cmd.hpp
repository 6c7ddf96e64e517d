#pragma once

// "/load-goals <file>": reads a goal file inside the project on a worker thread and runs its open
// goals through the goal cycle, which marks each finished goal in that file.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

asio::awaitable<void> goal_import_cmd(Params params = std::nullopt);

// Path rules for a goal file the user names. A name without "/" or "\" is looked up in the
// project's .zembra folder, any other relative path under the project root.
bool _is_absolute_path(std::string_view path_text);
// The resolved path (links followed); std::invalid_argument "absolute paths are not permitted" or
// "the path must remain within the project root".
std::filesystem::path _resolve_goal_file(std::string_view path_text, const std::filesystem::path& project_root);
// A goal file that could not be read: where it was looked for (as the user would write it, a bare
// name under .zembra/) and why not. what() is the whole line shown to the user.
class GoalFileUnreadable : public std::runtime_error {
 public:
  GoalFileUnreadable(std::string place, std::string reason);
  const std::string& place() const { return place_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string place_;
  std::string reason_;
};

nlohmann::ordered_json _load_and_validate_goals(const std::filesystem::path& file_path);
// Resolves and loads, retrying a missing name without extension with ".md". Runs on a worker
// thread, so the project root is handed in. Throws GoalValidationError for a file that reads but
// holds no valid goal set, GoalFileUnreadable for everything else.
std::pair<std::filesystem::path, nlohmann::ordered_json> _load_goal_file(std::string_view path_text,
                                                                         const std::filesystem::path& project_root);
void _report_load_error(std::string_view message);

}  // namespace zembra::command_handlers
