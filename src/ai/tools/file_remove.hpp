#pragma once

// The model tool "file_remove" and the deletion authorisation that limits it. The tool deletes one
// regular file of the project; it refuses symbolic links, paths that leave the project (or lie
// under .git/ or .zembra/), and, while an authorisation is in force, every path the plan does not
// name. The file is saved in the current checkpoint before it goes, so a revert brings it back.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tool_context.hpp"
#include "platform/rt.hpp"

namespace zembra::ai::tools {

inline constexpr std::string_view UNAUTHORIZED_DELETE_MESSAGE =
    "This file cannot be deleted because the plan does not specify that it should be deleted.";

// The authorisation for a plan's list of paths to delete: each path normalised to its real
// location relative to the project root (links followed, "." and ".." folded); entries that are
// absolute, leave the project or name the root are dropped with a warning. Without a list there is
// no restriction (nullopt). The code-writing stage hands the result to its model call.
std::optional<std::set<std::string>> goal_deletion_authorization(
    const std::optional<std::vector<std::string>>& filepaths,
    const std::filesystem::path& project_root = {});

// Puts an authorisation into a tool context for the lifetime of the object and restores the one
// before it afterwards, however the scope ends. Scopes nest.
class DeletionAuthorizationScope {
 public:
  DeletionAuthorizationScope(ToolCallContext& ctx, const std::optional<std::vector<std::string>>& filepaths);
  ~DeletionAuthorizationScope();
  DeletionAuthorizationScope(const DeletionAuthorizationScope&) = delete;
  DeletionAuthorizationScope& operator=(const DeletionAuthorizationScope&) = delete;

 private:
  ToolCallContext& ctx_;
  std::optional<std::set<std::string>> saved_;
};

// "Successfully deleted file: <filepath>" or one of the refusal and error texts. Never throws for a
// refused or failed deletion.
rt::awaitable<std::string> file_remove(const ToolCallContext& ctx, std::string filepath);

// The registered tool: one required text argument "filepath".
rt::awaitable<std::string> file_remove_tool(const ToolCallContext& ctx, const nlohmann::ordered_json& args);

namespace detail {
// Whether the entry the request names is itself a symbolic link (folders above it followed).
bool requested_project_path_is_symlink(const std::filesystem::path& project_root, std::string_view filepath);
}  // namespace detail

}  // namespace zembra::ai::tools
