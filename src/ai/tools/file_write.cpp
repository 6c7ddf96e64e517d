#include "ai/tools/file_write.hpp"


#include "ai/tools/file_text.hpp"
#include "ai/tools/project_paths.hpp"
#include "checkpoints/checkpoints.hpp"
#include "foundation/logger.hpp"

namespace fs = std::filesystem;

namespace zembra::ai::tools {
namespace {

std::string error_text(const std::string& filepath, const std::string& message) {
  return "Error writing to file '" + filepath + "': " + message;
}

// The file work on a worker thread: the previous text (empty when there was no file), then the
// new bytes in place. A file that is not valid UTF-8 is never overwritten. Everything is opened
// below the root's descriptor at the resolved path, so a folder swapped for a link meanwhile makes
// the write fail rather than land elsewhere.
std::string replace_file(const fs::path& root_path, const std::string& real, const std::string& shown,
                         const std::string& contents, ChangeNote note) {
  const auto root = open_project_root(root_path);
  std::string before;
  if (entry_kind(root, real) == EntryKind::RegularFile) before = read_text_file(root, real, shown).text;
  make_parent_folders(root, real, shown);
  note.before_write(contents);
  write_file_atomically(root, real, contents, shown);
  note.made();
  return before;
}

rt::awaitable<std::string> write_and_book(fs::path root, std::string filepath, std::string contents) {
  auto log = logger::root();
  const auto resolved = resolve_project_path(root, filepath, PathOptions{PathAccess::Write});
  if (!resolved.ok()) co_return error_text(filepath, refusal_reason(resolved.refusal) + ".");
  ChangeNote note;
  try {
    note = co_await add_file_to_checkpoint(resolved.relative);
  } catch (const CheckpointError& e) {
    co_return std::string("Error: ") + e.what();
  }
  std::string before;
  try {
    auto work = [root, real = resolved.real, filepath, contents, note] {
      return replace_file(root, real, filepath, contents, note);
    };
    before = co_await rt::run_blocking(std::move(work));
  } catch (const rt::Cancelled&) {
    throw;
  } catch (const CheckpointError& e) {
    co_return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    co_return error_text(filepath, e.what());
  }
  try {
    co_await record_file_change(resolved.relative, std::move(before), contents);
  } catch (const rt::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    co_return error_text(filepath, e.what());
  }
  co_return "Successfully wrote to file: " + filepath;
}

}  // namespace

rt::awaitable<std::string> file_write(const ToolCallContext& ctx, std::string filepath, std::string contents) {
  auto log = logger::root();
  log->info("[TOOL] file_write('{}')", filepath);
  fs::path root = tool_project_root(ctx.project_root);
  auto body = [root, filepath, contents = std::move(contents)]() { return write_and_book(root, filepath, contents); };
  std::string result = co_await run_to_completion(std::move(body), "tool:file_write");
  log->info("[TOOL] file_write : {}", result);
  co_return result;
}

rt::awaitable<std::string> file_write_tool(const ToolCallContext& ctx, const nlohmann::ordered_json& args) {
  ToolArgs bound("file_write", args, {"filepath", "contents"});
  std::string filepath = bound.text("filepath");
  std::string contents = bound.text("contents");
  co_return co_await file_write(ctx, std::move(filepath), std::move(contents));
}

}  // namespace zembra::ai::tools
