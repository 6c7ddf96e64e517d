#include "platform/git.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/process.hpp"

namespace git {
namespace {

// Stable, untranslated messages; never a terminal prompt or pager; no editor.
std::map<std::string, std::optional<std::string>> git_environment() {
  return {{"LC_ALL", "C"},
          {"LANG", "C"},
          {"GIT_TERMINAL_PROMPT", "0"},
          {"GIT_PAGER", "cat"},
          {"GIT_EDITOR", "true"},
          {"GIT_OPTIONAL_LOCKS", "0"}};
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && (text[start] == '\n' || text[start] == ' ')) ++start;
  return text.substr(start);
}

// Runs git with `args` in `folder` and returns the result; a failure to start is ExecutableMissing.
rt::awaitable<proc::RunResult> run_git(std::filesystem::path folder, std::vector<std::string> args,
                                       std::optional<std::string> input = std::nullopt) {
  std::vector<std::string> argv{"git"};
  if (!folder.empty()) {
    argv.push_back("-C");
    argv.push_back(folder.string());
  }
  for (auto& a : args) argv.push_back(std::move(a));
  proc::RunOptions options;
  options.env_overrides = git_environment();
  options.input = std::move(input);
  // A commit that waits for a signing passphrase or a lock must not hold the goal for good.
  options.timeout = std::chrono::minutes(2);
  try {
    co_return co_await proc::run(std::move(argv), std::move(options));
  } catch (const proc::SpawnError& e) {
    throw ExecutableMissing(std::string("Bad git executable: ") + e.what());
  }
}

std::string failure_text(const proc::RunResult& r) {
  if (r.timed_out) return "git did not finish in time";
  std::string text = trimmed(r.err);
  if (text.empty()) text = trimmed(r.out);
  if (text.empty()) text = "git exited with status " + std::to_string(r.exit_code);
  return text;
}

rt::awaitable<void> run_checked(std::filesystem::path folder, std::vector<std::string> args,
                                std::optional<std::string> input = std::nullopt) {
  auto r = co_await run_git(folder, std::move(args), std::move(input));
  if (r.exit_code != 0 || r.timed_out) throw CommandError(failure_text(r));
}

std::vector<std::string> with_paths(std::vector<std::string> head, const std::vector<std::string>& paths) {
  head.push_back("--");
  head.insert(head.end(), paths.begin(), paths.end());
  return head;
}

}  // namespace

rt::awaitable<void> check_available() {
  std::vector<std::string> args{"--version"};
  std::filesystem::path no_folder;
  auto r = co_await run_git(std::move(no_folder), std::move(args));
  if (r.exit_code != 0 || r.timed_out) throw LoadError(failure_text(r));
}

rt::awaitable<std::filesystem::path> open_repository(std::filesystem::path folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) throw OpenError("No such folder: " + folder.string());
  std::vector<std::string> args{"rev-parse", "--show-toplevel"};
  auto r = co_await run_git(folder, std::move(args));
  if (r.exit_code == 0 && !r.timed_out) co_return std::filesystem::path(trimmed(r.out));
  const std::string text = failure_text(r);
  if (text.find("not a git repository") != std::string::npos) throw NotARepository(text);
  throw OpenError(text);
}

rt::awaitable<void> add(std::filesystem::path folder, std::vector<std::string> paths) {
  std::vector<std::string> head{"--literal-pathspecs", "add"};
  auto args = with_paths(std::move(head), paths);
  co_await run_checked(folder, std::move(args));
}

rt::awaitable<void> remove_cached(std::filesystem::path folder, std::vector<std::string> paths) {
  std::vector<std::string> head{"--literal-pathspecs", "rm", "--cached", "--quiet"};
  auto args = with_paths(std::move(head), paths);
  co_await run_checked(folder, std::move(args));
}

rt::awaitable<void> commit(std::filesystem::path folder, std::string message, std::vector<std::string> paths) {
  // Once started, the commit finishes even when the caller is cancelled: a commit killed half-way
  // would leave the index locked.
  std::vector<std::string> head{"-c",      "core.hooksPath=/dev/null", "--literal-pathspecs", "commit", "--quiet",
                                "--no-verify", "--cleanup=verbatim",     "--only",              "-F",     "-"};
  auto args = with_paths(std::move(head), paths);
  std::optional<std::string> input(std::move(message));
  co_await rt::shield(run_checked(folder, std::move(args), std::move(input)), "git commit");
}

rt::awaitable<std::optional<std::string>> operation_in_progress(std::filesystem::path folder) {
  std::vector<std::string> args{"rev-parse", "--absolute-git-dir"};
  auto r = co_await run_git(folder, std::move(args));
  if (r.exit_code != 0 || r.timed_out) throw CommandError(failure_text(r));
  const std::filesystem::path git_dir(trimmed(r.out));
  const std::pair<const char*, const char*> markers[] = {{"MERGE_HEAD", "merge"},
                                                         {"rebase-merge", "rebase"},
                                                         {"rebase-apply", "rebase"},
                                                         {"CHERRY_PICK_HEAD", "cherry-pick"},
                                                         {"REVERT_HEAD", "revert"}};
  for (const auto& [marker, name] : markers) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(git_dir / marker, ec)))
      co_return std::string(name);
  }
  co_return std::nullopt;
}

rt::awaitable<IndexSnapshot> snapshot_index_entries(std::filesystem::path folder, std::vector<std::string> paths) {
  IndexSnapshot snapshot;
  snapshot.paths = paths;
  if (paths.empty()) co_return snapshot;
  std::vector<std::string> head{"--literal-pathspecs", "ls-files", "--stage", "-z"};
  auto args = with_paths(std::move(head), paths);
  auto r = co_await run_git(folder, std::move(args));
  if (r.exit_code != 0 || r.timed_out) throw CommandError(failure_text(r));
  snapshot.entries = std::move(r.out);
  co_return snapshot;
}

rt::awaitable<void> restore_index_entries(std::filesystem::path folder, IndexSnapshot snapshot) {
  if (snapshot.paths.empty()) co_return;
  // First every path leaves the index, then what was there comes back, conflict stages included.
  std::vector<std::string> head{"--literal-pathspecs", "rm", "--cached", "--quiet", "--ignore-unmatch", "-r", "-f"};
  auto args = with_paths(std::move(head), snapshot.paths);
  co_await rt::shield(run_checked(folder, std::move(args)), "git rm --cached");
  if (snapshot.entries.empty()) co_return;
  std::vector<std::string> restore{"update-index", "-z", "--index-info"};
  co_await rt::shield(run_checked(folder, std::move(restore), std::move(snapshot.entries)), "git update-index");
}

rt::awaitable<std::string> current_branch(std::filesystem::path folder) {
  std::vector<std::string> args{"rev-parse", "--abbrev-ref", "HEAD"};
  auto r = co_await run_git(folder, std::move(args));
  if (r.exit_code != 0 || r.timed_out) throw CommandError(failure_text(r));
  co_return trimmed(r.out);
}

}  // namespace git
