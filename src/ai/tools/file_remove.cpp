/*
 * Deletes one project file behind a chain of checks, each of which can end the call with its own
 * text. A link, an unsafe or protected path and a path the plan does not name are refused first;
 * then the file is added to the checkpoint, removed in blocking work, and booked as changed. The
 * authorisation travels in the tool context: DeletionAuthorizationScope puts it there and
 * file_remove copies it when a call starts. Failures become result texts, and a shared flag tells
 * file_remove which of them to log as errors.
 */
#include "ai/tools/file_remove.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "ai/tools/file_text.hpp"
#include "ai/tools/project_paths.hpp"
#include "checkpoints/checkpoints.hpp"
#include "foundation/logger.hpp"

namespace fs = std::filesystem;

namespace zembra::ai::tools {

namespace detail {

// False also covers requests it cannot judge, such as absolute paths or an error on the way, so it
// does not mean that the path may be deleted.
bool requested_project_path_is_symlink(const fs::path& project_root, std::string_view filepath) {
  try {
    // A NUL would end the C string early, and lstat would then look at a different, shorter name.
    if (filepath.find('\0') != std::string_view::npos) return false;
    const fs::path requested{std::string(filepath)};
    if (requested.is_absolute()) return false;
    char buf[PATH_MAX];
    const fs::path root = ::realpath(project_root.c_str(), buf) != nullptr ? fs::path(buf) : project_root;
    // Folds "." and ".." by text alone, so a link in the last position remains itself instead of
    // being replaced by its target.
    const fs::path joined = (root / requested).lexically_normal();
    const fs::path rel = joined.lexically_relative(root);
    // With root /p, "../x" becomes /x, whose relative form starts with ".." and so lies outside.
    if (rel.empty() || *rel.begin() == "..") return false;
    struct stat st {};
    // lstat reports on the link itself; stat would follow it and S_ISLNK could not be true.
    return ::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace detail

std::optional<std::set<std::string>> goal_deletion_authorization(const std::optional<std::vector<std::string>>& filepaths,
                                                                 const fs::path& project_root) {
  // No list and an empty list differ: the first lifts the restriction, the second gives an empty
  // set under which every deletion is refused.
  if (!filepaths) return std::nullopt;
  const fs::path root = tool_project_root(project_root);
  std::set<std::string> allowed;
  for (const auto& entry : *filepaths)
    if (auto checked = zembra::validate_project_filepath(root, entry)) allowed.insert(checked->project_relative);
  return allowed;
}

// The earlier authorisation is saved before the body replaces it. If building the new one throws,
// the context is still unchanged.
DeletionAuthorizationScope::DeletionAuthorizationScope(ToolCallContext& ctx,
                                                       const std::optional<std::vector<std::string>>& filepaths)
    : ctx_(ctx), saved_(ctx.delete_authorization) {
  ctx_.delete_authorization = goal_deletion_authorization(filepaths, ctx.project_root);
}

// The context is held by reference and must outlive this object. Nested scopes have to end in
// reverse order, or an outer value would be overwritten with an inner one.
DeletionAuthorizationScope::~DeletionAuthorizationScope() { ctx_.delete_authorization = std::move(saved_); }

namespace {

std::string deletion_error(const std::string& filepath, const std::string& why) {
  return "Error deleting file '" + filepath + "': " + why;
}

// `failed` is set only by the general handler at the end. Refusals and checkpoint errors leave it
// false and are logged as ordinary results.
rt::awaitable<std::string> remove_and_book(fs::path root, std::optional<std::set<std::string>> authorization,
                                           std::string filepath, bool& failed) {
  try {
    const bool is_link = detail::requested_project_path_is_symlink(root, filepath);
    const auto checked = zembra::validate_project_filepath(root, filepath);
    // Answered before the validation result, so a link that leads out of the project is reported
    // as a link and not as an outside path.
    if (is_link) co_return deletion_error(filepath, "symlinks cannot be deleted.");
    if (!checked) co_return deletion_error(filepath, "path is outside the project root or unsafe.");
    const auto resolved = resolve_project_path(root, filepath, PathOptions{PathAccess::Write});
    // These refusals carry a specific reason; the remaining ones share the general text below.
    if (resolved.refusal == PathRefusal::Protected || resolved.refusal == PathRefusal::Settings ||
        resolved.refusal == PathRefusal::Kept || resolved.refusal == PathRefusal::Untold)
      co_return deletion_error(filepath, refusal_reason(resolved.refusal) + ".");
    if (!resolved.ok()) co_return deletion_error(filepath, "path is outside the project root or unsafe.");
    const std::string normalised = checked->project_relative;
    // Both sides hold the project_relative form from the same validation, so the comparison does
    // not depend on how the model spelled the path.
    if (authorization && !authorization->contains(normalised)) co_return std::string(UNAUTHORIZED_DELETE_MESSAGE);
    ChangeNote note;
    try {
      // Has to happen while the file still exists. If it fails, the call ends here with nothing
      // deleted.
      note = co_await add_file_to_checkpoint(normalised);
    } catch (const CheckpointError& e) {
      co_return std::string("Error: ") + e.what();
    }
    // Removed below the root's descriptor at the resolved path: a folder on the way swapped for a
    // link meanwhile makes the removal fail instead of removing a file elsewhere.
    auto work = [root, real = resolved.real, filepath, note]() mutable -> bool {
      const auto rooted = open_project_root(root);
      // Looked at again right before the removal, since the file may have gone in the meantime;
      // false becomes the "not found" answer.
      if (entry_kind(rooted, real) != EntryKind::RegularFile) return false;
      // Comes before the removal and made() after it, so a removal that throws does not reach
      // made().
      note.before_removal();
      try {
        rooted.remove(real);
      } catch (const std::system_error& e) {
        throw file_error(e, filepath);
      }
      note.made();
      return true;
    };
    const bool deleted = co_await rt::run_blocking(std::move(work));
    if (!deleted) co_return "Error: File not found at '" + filepath + "'";
    // Books the path among the goal's changed files; a deletion counts no changed lines.
    co_await record_file_change(normalised, "", "");
    co_return "Successfully deleted file: " + filepath;
  } catch (const rt::Cancelled&) {
    // Cancellation is passed on ahead of the handlers below, so it is not turned into a result
    // text.
    throw;
  } catch (const CheckpointError& e) {
    co_return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    failed = true;
    co_return deletion_error(filepath, e.what());
  }
}

}  // namespace

rt::awaitable<std::string> file_remove(const ToolCallContext& ctx, std::string filepath) {
  auto log = logger::root();
  log->info("[TOOL] file_remove('{}')", filepath);
  fs::path root = tool_project_root(ctx.project_root);
  // On the heap and shared with the closure, so the flag lives as long as either side holds it.
  auto failed = std::make_shared<bool>(false);
  // The authorisation is copied here, so a later change to the context does not affect a deletion
  // already under way.
  auto body = [root, authorization = ctx.delete_authorization, filepath, failed]() {
    return remove_and_book(root, authorization, filepath, *failed);
  };
  std::string result = co_await run_to_completion(std::move(body), "tool:file_remove");
  if (*failed)
    log->error("[TOOL] file_remove : {}", result);
  else
    log->info("[TOOL] file_remove : {}", result);
  co_return result;
}

rt::awaitable<std::string> file_remove_tool(const ToolCallContext& ctx, const nlohmann::ordered_json& args) {
  ToolArgs bound("file_remove", args, {"filepath"});
  std::string filepath = bound.text("filepath");
  co_return co_await file_remove(ctx, std::move(filepath));
}

}  // namespace zembra::ai::tools
