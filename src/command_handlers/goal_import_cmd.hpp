#pragma once

// "/load-goals <file>": reads a goal file inside the project on a worker thread and runs its open
// goals through the goal cycle, which marks each finished goal in that file.

#include <filesystem>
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
nlohmann::ordered_json _load_and_validate_goals(const std::filesystem::path& file_path);
// Resolves and loads, retrying a missing name without extension with ".md". Runs on a worker
// thread, so the project root is handed in.
std::pair<std::filesystem::path, nlohmann::ordered_json> _load_goal_file(std::string_view path_text,
                                                                         const std::filesystem::path& project_root);
void _report_load_error(std::string_view message);

}  // namespace zembra::command_handlers
