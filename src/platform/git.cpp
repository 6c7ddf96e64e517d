#include "platform/git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/process.hpp"
#include "platform/program_lookup.hpp"

namespace git {
namespace {

// Stable, untranslated messages; never a terminal prompt or pager; no editor. What git starts by
// name (a filter such as git-lfs, a signing program, a credential helper, from the user's own
// configuration) comes from the trusted PATH entries only, as git itself does: never from an
// activated virtual environment in the project.
std::map<std::string, std::optional<std::string>> git_environment() {
  return {{"PATH", program_lookup::clean_path()},
          {"LC_ALL", "C"},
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

std::string failure_text(const proc::RunResult& r);

// Starts git once with `argv` (without the leading "git") and the given command-line configuration.
rt::awaitable<proc::RunResult> spawn_git(std::vector<std::string> argv, const std::vector<Setting>& settings,
                                         std::optional<std::string> input) {
  // Never a git that PATH finds in the project or the cache: it would run with our rights.
  const auto program = program_lookup::locate("git");
  if (!program) throw ExecutableMissing("Bad git executable: no git found outside the project on PATH");
  argv.insert(argv.begin(), program->string());
  proc::RunOptions options;
  options.env_overrides = git_environment();
  for (auto& [name, value] : config_environment(settings)) options.env_overrides[name] = std::move(value);
  options.input = std::move(input);
  // A commit that waits for a signing passphrase or a lock must not hold the goal for good.
  options.timeout = std::chrono::minutes(2);
  try {
    co_return co_await proc::run(std::move(argv), std::move(options));
  } catch (const proc::SpawnError& e) {
    throw ExecutableMissing(std::string("Bad git executable: ") + e.what());
  }
}

// Runs git with `args` in `folder` and returns the result; a failure to start is ExecutableMissing.
// In a folder, the repository's configuration is read first (a listing runs nothing), so that
// whatever filter driver or signing program it defines is neutralised for the command itself.
rt::awaitable<proc::RunResult> run_git(std::filesystem::path folder, std::vector<std::string> args,
                                       std::optional<std::string> input = std::nullopt) {
  std::vector<std::string> argv;
  if (!folder.empty()) {
    argv.push_back("-C");
    argv.push_back(folder.string());
  }
  std::vector<Setting> settings = protective_settings();
  if (!folder.empty()) {
    std::vector<std::string> listing_argv = argv;
    for (const char* word :
         {"config", "--show-scope", "--show-origin", "-z", "--get-regexp", R"re(^(filter|gpg)\.)re"})
      listing_argv.emplace_back(word);
    auto listing = co_await spawn_git(std::move(listing_argv), settings, std::nullopt);
    // Status 1: nothing matched.
    if (listing.timed_out || (listing.exit_code != 0 && listing.exit_code != 1))
      throw CommandError("Cannot read the repository's configuration: " + failure_text(listing));
    const bool redirected = redirected_metadata(folder).has_value();
    for (auto& setting : repository_program_overrides(listing.out, folder, redirected))
      settings.push_back(std::move(setting));
  }
  for (auto& a : args) argv.push_back(std::move(a));
  co_return co_await spawn_git(std::move(argv), settings, std::move(input));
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

// A key of the filter section: "filter.<driver>.<variable>" (the driver name may hold dots).
struct FilterKey {
  std::string driver;
  std::string variable;
};

std::optional<FilterKey> filter_key(std::string_view key) {
  constexpr std::string_view prefix = "filter.";
  if (!key.starts_with(prefix)) return std::nullopt;
  const std::size_t dot = key.rfind('.');
  if (dot <= prefix.size()) return std::nullopt;
  return FilterKey{std::string(key.substr(prefix.size(), dot - prefix.size())), std::string(key.substr(dot + 1))};
}

// Signing programs and what git runs when nobody names one.
const std::map<std::string, std::string>& signing_program_defaults() {
  static const std::map<std::string, std::string> defaults = {
      {"gpg.program", "gpg"},
      {"gpg.openpgp.program", "gpg"},
      {"gpg.x509.program", "gpgsm"},
      {"gpg.ssh.program", "ssh-keygen"},
      // Asked for a key only when none is configured; a command that fails makes signing fail.
      {"gpg.ssh.defaultkeycommand", "false"},
  };
  return defaults;
}

// What a filter variable becomes when only the repository defines it: a command that is empty
// runs nothing (the content passes unchanged), and the filter is not required.
std::string filter_default(std::string_view variable) { return variable == "required" ? "false" : ""; }

constexpr std::array<std::string_view, 4> kFilterVariables = {"clean", "smudge", "process", "required"};

std::string printable(std::string text) {
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

// The start of a small file, read without following a link; nullopt when it cannot be read.
std::optional<std::string> small_file_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 1024> buffer{};
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (got < 0) return std::nullopt;
  return trimmed(std::string(buffer.data(), static_cast<std::size_t>(got)));
}

std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
  std::error_code ec;
  auto real = std::filesystem::canonical(p, ec);
  return ec ? p.lexically_normal() : real;
}

}  // namespace

const std::vector<Setting>& protective_settings() {
  static const std::vector<Setting> settings = {
      {"safe.bareRepository", "explicit"},
      {"core.fsmonitor", "false"},
      {"core.hooksPath", "/dev/null"},
      {"core.pager", "cat"},
  };
  return settings;
}

std::map<std::string, std::optional<std::string>> config_environment(const std::vector<Setting>& settings) {
  long count = 0;
  if (const char* existing = std::getenv("GIT_CONFIG_COUNT")) count = std::max(0L, std::atol(existing));
  std::map<std::string, std::optional<std::string>> env;
  for (const auto& [key, value] : settings) {
    env["GIT_CONFIG_KEY_" + std::to_string(count)] = key;
    env["GIT_CONFIG_VALUE_" + std::to_string(count)] = value;
    ++count;
  }
  env["GIT_CONFIG_COUNT"] = std::to_string(count);
  return env;
}

bool from_work_tree_file(std::string_view origin, const std::filesystem::path& folder) {
  constexpr std::string_view file_prefix = "file:";
  if (!origin.starts_with(file_prefix)) return false;
  const std::filesystem::path path = std::filesystem::path(std::string(origin.substr(file_prefix.size()))).lexically_normal();
  // Judged by the name as written, never by where links lead: a link in the work tree can be
  // pointed anywhere by a command run there.
  auto inside_metadata_or_out = [](const std::filesystem::path& relative) {
    if (relative.empty()) return true;
    const std::string first = relative.begin()->string();
    return first == ".." || first == ".git";
  };
  // git names files of the work tree relative to its top folder.
  if (path.is_relative()) return !inside_metadata_or_out(path);
  for (const std::filesystem::path& base : {folder.lexically_normal(), canonical_or_same(folder)}) {
    if (base.empty() || !base.is_absolute()) continue;
    const std::filesystem::path relative = path.lexically_relative(base);
    if (relative.empty() || relative.begin()->string() == "..") continue;
    return !inside_metadata_or_out(relative);
  }
  return false;
}

std::vector<Setting> repository_program_overrides(std::string_view listing, const std::filesystem::path& folder,
                                                  bool metadata_redirected) {
  struct Seen {
    bool last_untrusted = false;
    std::optional<std::string> trusted;  // the last value from a file a command run in the project cannot write
  };
  std::map<std::string, Seen> keys;
  std::size_t pos = 0;
  auto next_field = [&]() -> std::optional<std::string_view> {
    if (pos >= listing.size()) return std::nullopt;
    std::size_t end = listing.find('\0', pos);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view field = listing.substr(pos, end - pos);
    pos = end + 1;
    return field;
  };
  while (true) {
    const auto scope = next_field();
    if (!scope) break;
    const auto origin = next_field();
    if (!origin) break;
    const auto entry = next_field();
    if (!entry) break;
    const std::size_t nl = entry->find('\n');
    const std::string key(entry->substr(0, nl));
    // A key written without "=" is a boolean true.
    const std::string value = nl == std::string_view::npos ? "true" : std::string(entry->substr(nl + 1));
    Seen& seen = keys[key];
    const bool users_own = *scope == "system" || *scope == "global" || *scope == "command";
    const bool untrusted = !users_own && (metadata_redirected || from_work_tree_file(*origin, folder));
    seen.last_untrusted = untrusted;
    if (!untrusted) seen.trusted = value;
  }

  // Key by key: a variable no work-tree file sets keeps its value untouched (an empty "process"
  // would also switch off the clean and smudge commands defined elsewhere).
  std::vector<Setting> overrides;
  for (const auto& [key, seen] : keys) {
    if (!seen.last_untrusted) continue;
    if (const auto filter = filter_key(key)) {
      if (std::find(kFilterVariables.begin(), kFilterVariables.end(), filter->variable) == kFilterVariables.end())
        continue;
      overrides.push_back({key, seen.trusted.value_or(filter_default(filter->variable))});
      continue;
    }
    const auto program = signing_program_defaults().find(key);
    if (program == signing_program_defaults().end()) continue;
    overrides.push_back({key, seen.trusted.value_or(program->second)});
  }
  return overrides;
}

std::optional<std::string> redirected_metadata(const std::filesystem::path& work_tree) {
  const std::filesystem::path dot_git = work_tree / ".git";
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(dot_git, ec);
    return "'" + dot_git.string() + "' is a link to '" + printable(target.string()) + "'";
  }
  if (S_ISREG(st.st_mode)) {
    std::string text = small_file_text(dot_git).value_or("");
    if (text.rfind("gitdir:", 0) == 0) text = trimmed(text.substr(7));
    return "'" + dot_git.string() + "' is a file that sends git to '" + printable(text) + "'";
  }
  if (!S_ISDIR(st.st_mode)) return "'" + dot_git.string() + "' is not a folder";
  const std::filesystem::path commondir = dot_git / "commondir";
  if (::lstat(commondir.c_str(), &st) == 0)
    return "'" + commondir.string() + "' sends git to '" + printable(small_file_text(commondir).value_or("")) + "'";
  return std::nullopt;
}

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
  std::vector<std::string> head{"--literal-pathspecs", "commit", "--quiet", "--no-verify", "--cleanup=verbatim",
                                "--only",              "-F",     "-"};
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

rt::awaitable<bool> has_staged_changes(std::filesystem::path folder, std::vector<std::string> paths) {
  std::vector<std::string> head{"--literal-pathspecs", "diff",           "--cached",
                                "--quiet",             "--no-ext-diff",  "--no-textconv",
                                "--ignore-submodules=all"};
  auto args = with_paths(std::move(head), paths);
  auto r = co_await run_git(folder, std::move(args));
  if (!r.timed_out && r.exit_code == 0) co_return false;
  if (!r.timed_out && r.exit_code == 1) co_return true;
  throw CommandError(failure_text(r));
}

rt::awaitable<std::string> current_branch(std::filesystem::path folder) {
  std::vector<std::string> args{"rev-parse", "--abbrev-ref", "HEAD"};
  auto r = co_await run_git(folder, std::move(args));
  if (r.exit_code != 0 || r.timed_out) throw CommandError(failure_text(r));
  co_return trimmed(r.out);
}

}  // namespace git
