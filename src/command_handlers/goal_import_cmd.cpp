/*
 * Turns a typed path into a resolved file inside the project, loads and validates its goals on a
 * worker thread, and passes a set with open goals to run_goal_iteration. The path and loading
 * functions report trouble by throwing; the coroutine reduces load failures to two fixed messages
 * and lets cancellation through. Two workflow state fields hold the loader and iteration tasks,
 * and the closing steps clear them only where they still hold this run's tasks.
 */
#include "command_handlers/goal_import_cmd.hpp"

#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "command_handlers/handler_support.hpp"
#include "common/utils.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/goal_loader.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "platform/rt.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::command_handlers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> log() { return logger::get("goal_import_cmd"); }

constexpr std::string_view kUsage =
    "\nError: /load-goals requires one filename or filepath. Usage: /load-goals <filename-or-path>";

// Compares whole components, not characters: with root /a/proj, the path /a/proj/x passes and
// /a/project fails at the last component. The root itself passes. Nothing is normalised here, so
// both paths must already be resolved.
bool is_within(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

// Either of two exception types can carry the code. An error of another type counts as "not
// missing", which rules out the ".md" retry.
bool is_missing_file(const std::exception& e) {
  if (auto file = dynamic_cast<const pytext::FileError*>(&e)) return file->code() == std::errc::no_such_file_or_directory;
  if (auto fsys = dynamic_cast<const fs::filesystem_error*>(&e)) return fsys->code() == std::errc::no_such_file_or_directory;
  return false;
}

// The last component of the typed text has an extension: a "." after its first character.
bool has_extension(std::string_view path_text) {
  // For "plans/.goals" the name is ".goals", whose only dot comes first, so the answer is false;
  // "plan.v2" gives true.
  auto slash = path_text.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path_text : path_text.substr(slash + 1);
  return name.size() > 1 && name.find('.', 1) != std::string_view::npos;
}

}  // namespace

bool _is_absolute_path(std::string_view path_text) {
  if (!path_text.empty() && path_text.front() == '/') return true;
  // Slashes are turned first so that "C:/goals.md" and "C:\goals.md" meet the same drive test. The
  // last test catches network paths such as "\\server\share". Both apply on every platform.
  std::string windows(path_text);
  for (char& c : windows)
    if (c == '/') c = '\\';
  if (windows.size() >= 3 && windows[1] == ':' && windows[2] == '\\') return true;
  return windows.size() >= 2 && windows[0] == '\\' && windows[1] == '\\';
}

fs::path _resolve_goal_file(std::string_view path_text, const fs::path& project_root) {
  if (_is_absolute_path(path_text)) throw std::invalid_argument("absolute paths are not permitted");
  // The root is resolved in the same way as the candidate; otherwise a project reached through a
  // link would not match its own files.
  fs::path root = fs::weakly_canonical(fs::absolute(project_root));
  bool bare = path_text.find('/') == std::string_view::npos && path_text.find('\\') == std::string_view::npos;
  fs::path base = bare ? root / env::ZEMBRA_DIR : root;
  // weakly_canonical accepts a path that does not exist, so a missing file fails later, in the
  // loader, where the ".md" retry can see it. With root /p, "../x.md" becomes /x.md and is
  // rejected below.
  fs::path candidate = fs::weakly_canonical(base / fs::path(std::string(path_text)));
  if (!is_within(candidate, root)) throw std::invalid_argument("the path must remain within the project root");
  return candidate;
}

Json _load_and_validate_goals(const fs::path& file_path) {
  Json goals = goal_loader::goal_loader(file_path);
  return goal_loader::validate_goal_set(goals);
}

std::pair<fs::path, Json> _load_goal_file(std::string_view path_text, const fs::path& project_root) {
  fs::path resolved = _resolve_goal_file(path_text, project_root);
  try {
    return {resolved, _load_and_validate_goals(resolved)};
  } catch (const std::exception& e) {
    if (!is_missing_file(e) || has_extension(path_text)) throw;
  }
  std::string with_md = std::string(path_text) + ".md";
  // The longer name is resolved from scratch because "goals.md" may be a link even where "goals"
  // does not exist. A failure of this second attempt goes to the caller.
  fs::path retried = _resolve_goal_file(with_md, project_root);
  return {retried, _load_and_validate_goals(retried)};
}

void _report_load_error(std::string_view message) { cout("\n" + std::string(message), "red"); }

asio::awaitable<void> goal_import_cmd(Params params) {
  // Input is taken away before the parameters are checked, so a usage error too must reach
  // receive_command() at the end.
  if (Ui* ui = get_state().tui) ui->disable_input("Loading goals");
  WorkflowState& workflow = get_workflow_state();
  rt::Task load_task = co_await rt::current_task();
  workflow.current_goal_loader_task = load_task;
  // Stays empty until run_goal_iteration fills it by reference, which keeps the handle available
  // for the clean-up even if that call throws.
  rt::Task iteration_task;

  std::exception_ptr failure;
  try {
    if (!params || params->size() != 1) {
      cout(kUsage, "red");
    } else {
      const std::string path_text = (*params)[0];
      const fs::path root = get_project_state().project_root;
      std::optional<std::pair<fs::path, Json>> loaded;
      try {
        // The lambda owns copies of the path and the root, so the worker does not refer to this
        // coroutine's locals.
        std::function<std::pair<fs::path, Json>()> work = [path_text, root] { return _load_goal_file(path_text, root); };
        loaded = co_await rt::run_blocking(std::move(work));
      } catch (const goal_loader::GoalValidationError&) {
        _report_load_error("Invalid goal file");
      } catch (const std::exception&) {
        // Rethrown to the outer handlers, so a cancelled load does not print "Unable to load
        // goals".
        if (rt::is_cancellation(std::current_exception())) throw;
        // Only the fixed line: the error's own text would show the user our internals.
        _report_load_error("Unable to load goals");
      }
      if (loaded) {
        auto goals = std::make_shared<Json>(std::move(loaded->second));
        const Json& list = (*goals)["goals"];
        // A goal without a "complete" key counts as open. An empty list leaves this true, which is
        // why emptiness is tested first below.
        bool all_complete = true;
        for (const Json& goal : list)
          if (!goal.value("complete", false)) all_complete = false;
        if (list.empty()) {
          cout("\nNo goals found in the file", "yellow");
        } else if (all_complete) {
          cout("\nNo incomplete goals remain in '" + path_text + "'.", "yellow");
        } else {
          co_await run_goal_iteration(goals, loaded->first, iteration_task);
        }
      }
    }
  } catch (const rt::Cancelled&) {
    log()->debug("Loaded goal iteration was cancelled by the user.");
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    cout("\nAn error occurred during loaded goal iteration: " + error_message(failure), "red");
    log()->error("Unexpected error during loaded goal iteration: {}\nTraceback: {}", error_message(failure),
                 describe_error_chain(failure));
  }

  WorkflowState& wf = get_workflow_state();
  // Another command may have stored its own task meanwhile; comparing handles leaves that one in
  // place.
  if (wf.current_goal_loader_task == load_task) wf.current_goal_loader_task = nullptr;
  if (wf.current_goals_iteration_task == iteration_task) wf.current_goals_iteration_task = nullptr;
  receive_command();
}

}  // namespace zembra::command_handlers
