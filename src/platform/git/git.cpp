#include "platform/git/git.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/git/git_locks.hpp"
#include "platform/process/process.hpp"
#include "platform/process/program_lookup.hpp"
#include "platform/text/pytext.hpp"

namespace git {
namespace {

using locks::forget_held_locks;
using locks::not_ended;
using locks::record_held_locks;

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

// CommandError with `context` and git's failure, or TimedOut where git ran out of time.
[[noreturn]] void throw_failure(const proc::RunResult& r, const std::string& context = "") {
  if (r.timed_out) throw TimedOut(context + failure_text(r));
  throw CommandError(context + failure_text(r));
}

std::optional<std::chrono::milliseconds> g_time_limit_for_tests;

constexpr const char* kTimedOut = "git did not finish in time";
// A git stopped because its caller was cancelled (a reset, the program ending) did not run out of
// time: it was stopped.
constexpr const char* kStopped = "git was stopped";

using file_identity::FileId;

// The regular file at `path` itself (a link is not followed), or the one that descriptor link of
// /proc leads to with `follow`.
std::optional<FileId> file_id(const std::filesystem::path& path, bool follow = false) {
  return file_identity::regular_file_id(path, follow);
}

// How a git that writes the index is waited for and stopped, and what it came to.
struct StopPolicy {
  // How long git may still run once the caller is cancelled; zero stops it at once, as does
  // `at_once` holding true when the cancellation arrives.
  rt::Duration after_cancel{};
  std::shared_ptr<const bool> at_once;
  std::filesystem::path git_dir;  // the repository's metadata folder, its real path
  std::filesystem::path lock;     // the index's lock file
  bool temporary_index = false;   // a commit of some paths: git also makes next-index-<pid>.lock
  std::optional<FileId> lock_before;  // what stood at `lock` before git started
  // The index file git works on instead of the repository's own (GIT_INDEX_FILE), when set.
  std::optional<std::filesystem::path> index_file;
  // Set by the run:
  bool cancelled = false;  // the caller was cancelled while git ran
  bool stopped = false;    // git was stopped before it ended
};

// The lock files a running git has open, seen just before it is stopped.
struct HeldLocks {
  bool running = false;              // git had not ended yet: only then is a lock it left its own
  std::optional<FileId> index_lock;  // what stands at the index lock's path
  bool index_lock_open = false;      // git has a file of that path open (it, or one removed since)
  std::vector<FileId> open_index_locks;
  std::vector<std::pair<std::filesystem::path, FileId>> other_locks;  // other "*.lock" of the git folder
};

// Calls `seen(link, path)` for each file process `pid` has open whose path is `stop`'s index lock
// (or that lock removed since) or a "*.lock" of its git folder; `link` is its /proc fd entry.
template <class F>
void for_each_open_lock(pid_t pid, const StopPolicy& stop, F&& seen) {
  const std::string fd_folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* folder = ::opendir(fd_folder.c_str());
  if (folder == nullptr) return;
  const std::string lock = stop.lock.string();
  const std::string metadata = stop.git_dir.string() + "/";
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = fd_folder + "/" + entry->d_name;
    std::array<char, 4096> target{};
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (length <= 0) continue;
    const std::string path(target.data(), static_cast<std::size_t>(length));
    if (path == lock || path == lock + " (deleted)" || (path.starts_with(metadata) && path.ends_with(".lock")))
      seen(link, path);
  }
  ::closedir(folder);
}

HeldLocks open_locks(pid_t pid, const StopPolicy& stop) {
  HeldLocks held;
  held.index_lock = file_id(stop.lock);
  // A git that has ended (its pipes kept open by something it started) left nothing: a lock that
  // stands now is another program's.
  held.running = not_ended(pid);
  if (!held.running) return held;
  const std::string lock = stop.lock.string();
  for_each_open_lock(pid, stop, [&](const std::string& link, const std::string& path) {
    if (path == lock || path == lock + " (deleted)") {
      held.index_lock_open = true;
      if (const auto id = file_id(link, true)) held.open_index_locks.push_back(*id);
    } else if (const auto id = file_id(link, true)) {
      held.other_locks.emplace_back(path, *id);
    }
  });
  return held;
}

void remove_if_same(const std::filesystem::path& path, const FileId& id) {
  if (file_id(path) == id) ::unlink(path.c_str());
}

// Once a stopped git is gone: removes the lock files it left that are its own. A lock file it held
// open is its own. The index lock, when git no longer had it open (written and closed, waiting to
// be renamed), counts as its own when it is not the one that stood there before git started and
// has not changed since git was stopped: while git held it, no other git could have made it.
void remove_own_locks(const HeldLocks& held, const StopPolicy& stop) {
  if (!held.running) return;
  if (const auto now = file_id(stop.lock); now && held.index_lock && *now == *held.index_lock) {
    const bool own = held.index_lock_open
                         ? std::find(held.open_index_locks.begin(), held.open_index_locks.end(), *now) !=
                               held.open_index_locks.end()
                         : !(stop.lock_before && *stop.lock_before == *now);
    if (own) remove_if_same(stop.lock, *now);
  }
  for (const auto& [path, id] : held.other_locks) remove_if_same(path, id);
}

// While git runs: the lock files it holds open in the repository's folder, noted as soon as it is
// seen holding them (first after a short while, so that a quick git costs nothing) and whenever
// that changes. A lock git made and closed between two looks is not known to be its own.
rt::awaitable<void> note_held_locks(std::shared_ptr<proc::Process> p, StopPolicy stop, std::shared_ptr<int> id) {
  const unsigned long long start = proc::start_ticks(p->pid());
  // Soon after the start, then less and less often.
  rt::Duration pause = std::chrono::milliseconds(5);
  std::vector<std::pair<std::string, FileId>> known;
  for (;;) {
    co_await rt::sleep(pause);
    pause = std::min<rt::Duration>(pause * 4, std::chrono::milliseconds(200));
    if (p->returncode() || start == 0 || proc::start_ticks(p->pid()) != start) co_return;
    const std::string lock = stop.lock.string();
    std::vector<std::pair<std::string, FileId>> held;
    for_each_open_lock(p->pid(), stop, [&](const std::string& link, const std::string& path) {
      // The file at that path must be the one git holds: a lock it renamed away is not there.
      const auto open = file_id(link, true);
      const auto there = file_id(path);
      if (open && there && *open == *there) held.emplace_back(path, *open);
    });
    // A commit of some paths holds its temporary index's lock (named after git's PID) only once it
    // has written the index's lock and closed it, to be put in place at its end: an index lock
    // that stands then, and did not stand before git started, is git's own, since no other git
    // could have made it while git held it.
    const bool past_index_lock = std::any_of(held.begin(), held.end(), [&](const auto& h) {
      return std::filesystem::path(h.first).filename().string().starts_with("next-index-");
    });
    if (past_index_lock) {
      const auto index_lock = file_id(stop.lock);
      const bool stood_before = index_lock && stop.lock_before && stop.lock_before->device == index_lock->device &&
                                stop.lock_before->inode == index_lock->inode;
      if (index_lock && !stood_before) held.emplace_back(lock, *index_lock);
    }
    bool fresh = false;
    for (const auto& h : held)
      if (std::find(known.begin(), known.end(), h) == known.end()) {
        known.push_back(h);
        fresh = true;
      }
    if (fresh) record_held_locks(*id, stop.git_dir.string(), p->pid(), start, known);
  }
}

rt::awaitable<void> write_input(std::shared_ptr<proc::Process> p, std::string data) {
  if (auto* pipe = p->stdin_pipe()) {
    std::error_code ec;
    co_await asio::async_write(*pipe, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    // A git that stops reading (EPIPE) has failed and says so itself.
    if (ec == asio::error::operation_aborted) co_await rt::raise_cancelled();
  }
  p->close_stdin();
}

// How long the members of a stopped git's group may take to end once killed.
constexpr rt::Duration kGroupEndBound = std::chrono::seconds(5);

// Whether every process of a stopped git's group has ended (true), or the bound passed first.
// Nothing is signalled here: terminate() killed every member that ran, and git itself is reaped,
// so the group's number may name another group once its last member is gone.
rt::awaitable<bool> group_ended(std::shared_ptr<proc::Process> p) {
  const auto until = rt::now() + kGroupEndBound;
  while (p->group_alive()) {
    if (rt::now() >= until) co_return false;
    co_await rt::sleep(std::chrono::milliseconds(10));
  }
  co_return true;
}

// Runs a git that may write the index to its end, or stops it. A cancellation of the caller gives
// it `after_cancel` more (a second one ends that at once); then, as when its time runs out, its
// group is stopped and the lock files it left are removed (remove_own_locks). Every wait of the
// clean-up absorbs a further cancellation, so nothing of git outlives this call.
rt::awaitable<proc::RunResult> run_or_stop(std::vector<std::string> argv, proc::RunOptions options, StopPolicy& stop) {
  proc::Options o;
  o.argv = std::move(argv);
  o.cwd = options.cwd;
  o.env = options.env;
  o.env_overrides = options.env_overrides;
  o.stdin_mode = options.input ? proc::Stdio::Pipe : proc::Stdio::Null;
  o.kill_grace = options.kill_grace;
  o.end_with_program = options.end_with_program;
  auto record = std::make_shared<int>(-1);
  std::shared_ptr<proc::Process> p;
  {
    // The index lock this git may make is noted before the git runs anything, and its process
    // names itself in the note before its exec: a later start knows the lock whenever this program
    // is ended.
    std::optional<locks::GitStart> starting;
    if (!stop.git_dir.empty()) {
      starting.emplace(*record, stop.git_dir.string(), stop.lock.string(), stop.temporary_index);
      o.own_record = starting->own_record();
    }
    p = std::make_shared<proc::Process>(proc::Process::start(o));
    if (starting) starting->started(p->pid());
  }
  auto out = std::make_shared<proc::PipeCapture>();
  auto err = std::make_shared<proc::PipeCapture>();
  std::vector<rt::Task> io_tasks;
  io_tasks.push_back(rt::spawn(proc::drain_pipe(p, false, out), "git stdout"));
  io_tasks.push_back(rt::spawn(proc::drain_pipe(p, true, err), "git stderr"));
  if (options.input) io_tasks.push_back(rt::spawn(write_input(p, std::move(*options.input)), "git stdin"));
  rt::Task noting;
  if (!stop.git_dir.empty()) noting = rt::spawn(note_held_locks(p, stop, record), "git lock record");

  auto deadline = rt::now() + options.timeout.value_or(rt::Duration::max() / 4);
  auto left = [&deadline] { return std::max(rt::Duration::zero(), deadline - rt::now()); };
  std::optional<int> rc;
  while (true) {
    bool interrupted = false;
    try {
      if (co_await rt::wait_all_done(io_tasks, left())) rc = co_await p->wait_for(left());
    } catch (const rt::Cancelled&) {
      interrupted = true;
    }
    if (!interrupted || stop.cancelled) break;
    stop.cancelled = true;
    if (stop.after_cancel <= rt::Duration::zero() || (stop.at_once && *stop.at_once)) break;
    deadline = std::min(deadline, rt::now() + stop.after_cancel);
  }
  // A wait of the clean-up that a cancellation cuts short is not repeated; the request is noted.
  auto absorbing = [&stop](rt::awaitable<bool> wait) -> rt::awaitable<void> {
    try {
      co_await std::move(wait);
    } catch (const rt::Cancelled&) {
      stop.cancelled = true;
    }
  };
  if (rc && noting) {
    // Ended by itself and reaped: what it left is no lock of its own to remove later, so the record
    // goes at once, before anything else could make a lock at its places.
    noting.cancel();
    co_await absorbing(rt::wait_all_done({noting}, std::chrono::seconds(2)));
    forget_held_locks(*record);
  }
  if (!rc) {
    stop.stopped = true;
    const HeldLocks held = open_locks(p->pid(), stop);
    // A further cancellation only hurries the kill.
    rc = co_await p->terminate();
    // terminate() waits for git itself; what git started in its group (a hook, a filter) has been
    // killed with it but may not have ended yet. The step that started git is not over before it has.
    co_await absorbing(group_ended(p));
    remove_own_locks(held, stop);
    co_await absorbing(rt::wait_all_done(io_tasks, std::chrono::seconds(2)));
    for (auto& t : io_tasks) t.cancel();
    co_await absorbing(rt::wait_all_done(io_tasks, std::chrono::seconds(2)));
  }
  if (noting) {
    noting.cancel();
    co_await absorbing(rt::wait_all_done({noting}, std::chrono::seconds(2)));
  }
  // git has ended, and what it left of its own is gone: nothing left to record.
  forget_held_locks(*record);
  for (auto& t : io_tasks)
    if (t.done() && t.error()) std::rethrow_exception(t.error());
  proc::RunResult result;
  result.exit_code = *rc;
  // Stopped after it had ended by itself: its own status stands.
  result.timed_out = stop.stopped && *rc != 0;
  result.out = std::move(out->kept);
  result.err = std::move(err->kept);
  co_return result;
}

// Starts git once with `argv` (without the leading "git") and the given command-line configuration.
// With `stop`, git may write the index: it is run to its end or stopped as run_or_stop says.
// With `index_file`, git works on that index instead of the repository's.
rt::awaitable<proc::RunResult> spawn_git(std::vector<std::string> argv, const std::vector<Setting>& settings,
                                         std::optional<std::string> input, StopPolicy* stop = nullptr,
                                         std::optional<std::filesystem::path> index_file = std::nullopt) {
  // Never a git that PATH finds in the project or the cache: it would run with our rights.
  const auto program = program_lookup::locate("git");
  if (!program) throw ExecutableMissing("Bad git executable: no git found outside the project on PATH");
  argv.insert(argv.begin(), program->string());
  proc::RunOptions options;
  options.env_overrides = git_environment();
  for (auto& [name, value] : config_environment(settings)) options.env_overrides[name] = std::move(value);
  if (index_file) options.env_overrides["GIT_INDEX_FILE"] = index_file->string();
  options.input = std::move(input);
  // Nothing of a git of ours outlives this program, whatever ends it.
  options.end_with_program = true;
  // A commit that waits for a signing passphrase or a lock must not hold the goal for good.
  options.timeout = g_time_limit_for_tests.value_or(std::chrono::minutes(2));
  try {
    if (stop) co_return co_await run_or_stop(std::move(argv), std::move(options), *stop);
    co_return co_await proc::run(std::move(argv), std::move(options));
  } catch (const proc::SpawnError& e) {
    throw ExecutableMissing(std::string("Bad git executable: ") + e.what());
  }
}

// Where the repository at `folder` keeps its metadata and its index's lock file (GIT_INDEX_FILE
// honoured), and what stands at the lock's path now.
rt::awaitable<void> watch_index_lock(const std::filesystem::path& folder, const std::vector<Setting>& settings,
                                     StopPolicy& stop) {
  std::vector<std::string> argv{"-C", folder.string(), "rev-parse", "--absolute-git-dir", "--git-path", "index"};
  // Asked as the command itself will run: its index may be another file.
  auto r = co_await spawn_git(std::move(argv), settings, std::nullopt, nullptr, stop.index_file);
  const std::size_t nl = r.out.find('\n');
  if (r.timed_out || r.exit_code != 0 || nl == std::string::npos)
    throw_failure(r, "Cannot find the repository's index: ");
  auto real = [](const std::filesystem::path& p) {
    std::error_code ec;
    const auto parent = std::filesystem::canonical(p.parent_path(), ec);
    return ec ? p.lexically_normal() : parent / p.filename();
  };
  std::filesystem::path index(trimmed(r.out.substr(nl + 1)));
  if (index.is_relative()) index = folder / index;
  std::error_code ec;
  const auto git_dir = std::filesystem::canonical(trimmed(r.out.substr(0, nl)), ec);
  stop.git_dir = ec ? std::filesystem::path(trimmed(r.out.substr(0, nl))) : git_dir;
  stop.lock = real(index.string() + ".lock");
  stop.lock_before = file_id(stop.lock);
}

// Runs git with `args` in `folder` and returns the result; a failure to start is ExecutableMissing.
// In a folder, the repository's configuration is read first (a listing runs nothing), so that
// whatever filter driver or signing program it defines is neutralised for the command itself.
// With `stop`, the command may write the index (see run_or_stop).
rt::awaitable<proc::RunResult> run_git(std::filesystem::path folder, std::vector<std::string> args,
                                       std::optional<std::string> input = std::nullopt,
                                       StopPolicy* stop = nullptr) {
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
      throw_failure(listing, "Cannot read the repository's configuration: ");
    const bool redirected = redirected_metadata(folder).has_value();
    for (auto& setting : repository_program_overrides(listing.out, folder, redirected))
      settings.push_back(std::move(setting));
  }
  if (stop && !folder.empty()) co_await watch_index_lock(folder, protective_settings(), *stop);
  for (auto& a : args) argv.push_back(std::move(a));
  std::optional<std::filesystem::path> index_file = stop ? stop->index_file : std::nullopt;
  co_return co_await spawn_git(std::move(argv), settings, std::move(input), stop, std::move(index_file));
}

std::string failure_text(const proc::RunResult& r) {
  if (r.timed_out) return kTimedOut;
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

std::string printable(std::string_view text) { return pytext::printable(text, 200); }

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

rt::awaitable<std::vector<std::filesystem::path>> locks_standing(std::filesystem::path folder) {
  StopPolicy where;
  co_await watch_index_lock(folder, protective_settings(), where);
  std::vector<std::filesystem::path> standing;
  for (const auto& lock : {where.lock, where.git_dir / "HEAD.lock"}) {
    struct stat st {};
    if (::lstat(lock.c_str(), &st) == 0) standing.push_back(lock);
  }
  co_return standing;
}

void set_time_limit_for_tests(std::optional<std::chrono::milliseconds> limit) { g_time_limit_for_tests = limit; }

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

namespace {

// A command that changes the index (`index`, else the repository's), stopped at once when the
// caller is cancelled. It names its paths on standard input, NUL-separated: any number of them fits
// in one call (the command line has a length limit), and a path is never taken for an option.
rt::awaitable<void> run_index_update(std::filesystem::path folder, std::vector<std::string> head,
                                     const std::vector<std::string>& paths,
                                     std::optional<std::filesystem::path> index) {
  head.push_back("--pathspec-from-file=-");
  head.push_back("--pathspec-file-nul");
  std::string listed;
  for (const auto& path : paths) {
    listed += path;
    listed += '\0';
  }
  StopPolicy stop;
  stop.index_file = std::move(index);
  auto r = co_await run_git(folder, std::move(head), std::move(listed), &stop);
  if (stop.cancelled) throw rt::Cancelled{};
  if (r.exit_code != 0 || r.timed_out) throw_failure(r);
}

}  // namespace

rt::awaitable<void> add(std::filesystem::path folder, std::vector<std::string> paths,
                        std::optional<std::filesystem::path> index) {
  if (paths.empty()) co_return;
  co_await run_index_update(folder, {"--literal-pathspecs", "add"}, paths, std::move(index));
}

rt::awaitable<void> remove_cached(std::filesystem::path folder, std::vector<std::string> paths,
                                  std::optional<std::filesystem::path> index) {
  if (paths.empty()) co_return;
  co_await run_index_update(folder, {"--literal-pathspecs", "rm", "--cached", "--quiet"}, paths,
                            std::move(index));
}

namespace {

// The commit HEAD names when it is the one a `git commit` with `message` made on top of `before`
// (its only parent; none when the branch was unborn); none otherwise.
rt::awaitable<std::optional<std::string>> commit_made_on(std::filesystem::path folder,
                                                         std::optional<std::string> before,
                                                         std::string message) {
  const std::optional<std::string> after = co_await head_commit(folder);
  if (!after || after == before) co_return std::nullopt;
  std::vector<std::string> args{"cat-file", "commit", *after};
  auto r = co_await run_git(folder, std::move(args));
  if (r.exit_code != 0 || r.timed_out) co_return std::nullopt;
  // Header lines, an empty line, then the message as stored (verbatim: as it was given).
  const std::size_t end = r.out.find("\n\n");
  if (end == std::string::npos || std::string_view(r.out).substr(end + 2) != message)
    co_return std::nullopt;
  std::vector<std::string> parents;
  for (std::size_t at = 0; at < end;) {
    const std::size_t nl = std::min(r.out.find('\n', at), end);
    const std::string_view line = std::string_view(r.out).substr(at, nl - at);
    if (line.starts_with("parent ")) parents.emplace_back(line.substr(7));
    at = nl + 1;
  }
  if (parents != (before ? std::vector<std::string>{*before} : std::vector<std::string>{}))
    co_return std::nullopt;
  co_return after;
}

// Once a stopped `git commit` is gone: if it had moved the branch, the commit stands (no error) and
// the index entries of `paths` are set to what it committed, as the index it had written but not
// put in place held them. The work tree is not touched.
rt::awaitable<void> settle_stopped_commit(std::filesystem::path folder,
                                          std::optional<std::string> before, std::string message,
                                          std::vector<std::string> paths, CommitOutcome& outcome) {
  std::optional<std::string> made;
  try {
    made = co_await commit_made_on(folder, std::move(before), std::move(message));
  } catch (const std::exception&) {
    // What cannot be read stays as git's end said: not committed.
  }
  if (!made) co_return;
  outcome.error.reset();
  try {
    std::vector<std::string> head{"--literal-pathspecs", "ls-tree", "-z", "-r",
                                  "--full-name",         *made};
    auto args = with_paths(std::move(head), paths);
    auto listing = co_await run_git(folder, std::move(args));
    if (listing.exit_code != 0 || listing.timed_out) throw CommandError(failure_text(listing));
    co_await restore_index_entries(folder, IndexSnapshot{paths, std::move(listing.out)});
  } catch (const std::exception& e) {
    outcome.index_error = e.what();
  }
}

}  // namespace

rt::awaitable<CommitOutcome> commit(std::filesystem::path folder, std::string message,
                                    std::vector<std::string> paths, std::shared_ptr<const bool> stop_at_once) {
  // A git stopped after it has moved the branch, before it has written the index, has committed:
  // only HEAD before and after tells.
  const std::optional<std::string> before = co_await head_commit(folder);
  std::vector<std::string> head{"--literal-pathspecs", "commit", "--quiet", "--no-verify", "--cleanup=verbatim",
                                "--only",              "-F",     "-"};
  auto args = with_paths(std::move(head), paths);
  std::optional<std::string> input(message);
  // Killed half-way, a commit would leave its locks behind; it is given its time instead.
  StopPolicy stop;
  stop.after_cancel = kCommitStopBound;
  stop.at_once = std::move(stop_at_once);
  stop.temporary_index = true;
  auto r = co_await run_git(folder, std::move(args), std::move(input), &stop);
  CommitOutcome outcome;
  outcome.cancelled = stop.cancelled;
  if (r.exit_code != 0 || r.timed_out) outcome.error = r.timed_out && stop.cancelled ? kStopped : failure_text(r);
  if (outcome.error && stop.stopped) {
    // Part of the stop's clean-up: a further cancellation waits for it and is noted.
    auto settled = std::make_shared<CommitOutcome>(outcome);
    const rt::Task settling = rt::spawn(
        [folder, before, message = std::move(message), paths, settled]() -> rt::awaitable<void> {
          co_await settle_stopped_commit(folder, before, message, paths, *settled);
        },
        "git commit settle");
    bool cancelled_again = false;
    while (!settling.done()) {
      try {
        co_await rt::wait_done(settling, std::chrono::minutes(1));
      } catch (const rt::Cancelled&) {
        cancelled_again = true;
      }
    }
    outcome = *settled;
    outcome.cancelled = outcome.cancelled || cancelled_again;
  }
  co_return outcome;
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
  // Named from the work tree's top, as update-index --index-info reads them back wherever it runs.
  std::vector<std::string> head{"--literal-pathspecs", "ls-files", "--stage", "-z", "--full-name"};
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

rt::awaitable<std::vector<std::string>> staged_paths(std::filesystem::path folder, std::vector<std::string> paths) {
  std::vector<std::string> head{"--literal-pathspecs", "diff",           "--cached",     "--name-only", "-z",
                                "--no-renames",        "--no-ext-diff",  "--no-textconv", "--relative",
                                "--ignore-submodules=all"};
  auto args = with_paths(std::move(head), paths);
  auto r = co_await run_git(folder, std::move(args));
  if (r.timed_out || r.exit_code != 0) throw CommandError(failure_text(r));
  std::vector<std::string> staged;
  for (std::size_t start = 0; start < r.out.size();) {
    std::size_t end = r.out.find('\0', start);
    if (end == std::string::npos) end = r.out.size();
    if (end > start) staged.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  co_return staged;
}

rt::awaitable<std::string> current_branch(std::filesystem::path folder) {
  std::vector<std::string> args{"rev-parse", "--abbrev-ref", "HEAD"};
  auto r = co_await run_git(folder, std::move(args));
  if (r.exit_code != 0 || r.timed_out) throw CommandError(failure_text(r));
  co_return trimmed(r.out);
}

rt::awaitable<std::optional<std::string>> head_commit(std::filesystem::path folder) {
  std::vector<std::string> args{"rev-parse", "-q", "--verify", "HEAD^{commit}"};
  auto r = co_await run_git(folder, std::move(args));
  if (r.exit_code != 0 || r.timed_out) co_return std::nullopt;
  std::string name = trimmed(r.out);
  const bool hex = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!hex) co_return std::nullopt;
  co_return name;
}

rt::awaitable<bool> branch_unborn(std::filesystem::path folder) {
  std::vector<std::string> args{"symbolic-ref", "-q", "HEAD"};
  auto ref = co_await run_git(folder, std::move(args));
  // Status 1: HEAD is detached.
  if (!ref.timed_out && ref.exit_code == 1) co_return false;
  if (ref.timed_out || ref.exit_code != 0) {
    const std::string text = failure_text(ref);
    if (text.find("not a git repository") != std::string::npos) co_return false;
    throw CommandError(text);
  }
  const std::string name = trimmed(ref.out);
  if (!name.starts_with("refs/heads/"))
    throw CommandError("HEAD names '" + printable(name) + "', not a branch");
  std::vector<std::string> verify{"rev-parse", "-q", "--verify", name};
  auto r = co_await run_git(folder, std::move(verify));
  // Status 1, quietly: no such branch yet.
  if (!r.timed_out && r.exit_code == 1 && trimmed(r.err).empty()) co_return true;
  if (!r.timed_out && r.exit_code == 0) co_return false;
  throw CommandError(failure_text(r));
}

rt::awaitable<std::map<std::string, CommittedEntry>> committed_entries(std::filesystem::path folder,
                                                                       std::string commit,
                                                                       std::vector<std::string> paths) {
  std::map<std::string, CommittedEntry> entries;
  // Only an object name reaches git's arguments, never an option or a revision expression.
  const bool object_name =
      commit.size() >= 4 && commit.size() <= 64 && std::all_of(commit.begin(), commit.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
  if (!object_name) throw CommandError("Not a commit's object name: '" + printable(commit) + "'");
  if (paths.empty()) co_return entries;
  // "<mode> <type> <object>\t<path>\0"; the folders on the way to a path are listed too (-t), so
  // that a folder asked for is never passed over.
  std::vector<std::string> head{"--literal-pathspecs", "ls-tree", "-z", "-t", commit + "^{commit}"};
  auto args = with_paths(std::move(head), paths);
  auto listing = co_await run_git(folder, std::move(args));
  if (listing.exit_code != 0 || listing.timed_out) throw CommandError(failure_text(listing));
  const std::set<std::string> asked(paths.begin(), paths.end());
  std::size_t start = 0;
  while (start < listing.out.size()) {
    std::size_t end = listing.out.find('\0', start);
    if (end == std::string::npos) end = listing.out.size();
    const std::string_view record(listing.out.data() + start, end - start);
    start = end + 1;
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string path(record.substr(tab + 1));
    if (!asked.contains(path)) continue;
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < tab;) {
      while (at < tab && record[at] == ' ') ++at;
      std::size_t stop = at;
      while (stop < tab && record[stop] != ' ') ++stop;
      if (stop > at) fields.emplace_back(record.substr(at, stop - at));
      at = stop;
    }
    if (fields.size() != 3) throw CommandError("Unexpected listing of " + printable(path) + " in " + commit);
    entries[path] = CommittedEntry{fields[0], fields[2]};
  }
  co_return entries;
}

rt::awaitable<std::filesystem::path> index_file(std::filesystem::path folder) {
  std::vector<std::string> args{"rev-parse", "--git-path", "index"};
  auto r = co_await run_git(folder, std::move(args));
  if (r.exit_code != 0 || r.timed_out) throw CommandError("Cannot find the repository's index: " + failure_text(r));
  std::filesystem::path index(trimmed(r.out));
  if (index.is_relative()) index = folder / index;
  co_return canonical_or_same(index.parent_path()) / index.filename();
}

}  // namespace git
