#include "sandbox/confined_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/utils.hpp"
#include "foundation/logger.hpp"
#include "platform/confine/bwrap.hpp"
#include "platform/confine/bwrap_compose.hpp"
#include "platform/confine/capabilities.hpp"
#include "platform/confine/landlock.hpp"
#include "platform/confine/syscall_filter.hpp"
#include "platform/files/mount_table.hpp"
#include "platform/files/owned_folder.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/process/cgroup.hpp"
#include "platform/process/group_end.hpp"
#include "platform/process/process.hpp"
#include "platform/text/pytext.hpp"
#include "sandbox/covered_watch.hpp"
#include "sandbox/kept_folders.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/sandbox_guard.hpp"

namespace zembra {

namespace fs = std::filesystem;

namespace {

auto log() { return logger::get("sandbox"); }

constexpr std::string_view kSandboxFolderPrefix = kSandboxRunFolderPrefix;

// The temporary folder as the one list of writable places names it: the run folders are made
// there, and only in them may a command write.
fs::path temp_base() { return sandbox_writable_temp_folder(); }

// The folder of this run's own in the temporary folder, which holds each sandboxed command's
// private one: named by an owner id and locked while the run lasts (platform/files/owned_folder), so a
// later start, in whatever PID namespace, can tell what a run that has gone left behind.
owned_folder::RunFolder g_sandbox_owner{std::string(kSandboxFolderPrefix), 0700};

// Removes `path` (a command's folder, or a run's) with everything in it, links as links, even
// what the command made unreadable: its folders get their owner's rights back on the way down.
bool remove_run_folder_entry(const fs::path& path) {
  try {
    platform::rooted_fs::Root(path.parent_path()).remove_all(path.filename().string());
    return true;
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return true;  // gone already, with the folder it was in
    log()->warn("Could not remove {}: {}", path.string(), e.what());
    return false;
  }
}

// A private temporary folder for one sandboxed command, in the run's own folder, removed with
// this object.
struct SandboxTemp {
  fs::path path;
  SandboxTemp() {
    const fs::path base = temp_base();
    fs::path owner;
    for (int attempt = 0; attempt < 2 && path.empty(); ++attempt) {
      owner = attempt == 0 ? g_sandbox_owner.in(base) : g_sandbox_owner.anew(base, owner);
      if (owner.empty()) return;
      std::string pattern = (owner / "XXXXXX").string();
      if (::mkdtemp(pattern.data()) != nullptr)
        path = pattern;
      else if (errno != ENOENT)  // else the run's folder has gone missing: another one
        return;
    }
  }
  ~SandboxTemp() {
    if (path.empty()) return;
    // The run's folder with its rights as made, whatever the command did to them: else its
    // folder could not be removed from it.
    g_sandbox_owner.keep_mode(path.parent_path());
    remove_run_folder_entry(path);
  }
  SandboxTemp(const SandboxTemp&) = delete;
  SandboxTemp& operator=(const SandboxTemp&) = delete;
};

// The system-call filter's memory file for bubblewrap, closed with this object.
struct FilterFile {
  int fd = -1;
  FilterFile() = default;
  ~FilterFile() {
    if (fd >= 0) ::close(fd);
  }
  FilterFile(const FilterFile&) = delete;
  FilterFile& operator=(const FilterFile&) = delete;
};

// Whether bubblewrap got as far as running the command: a pipe whose write end bubblewrap passes on
// (as descriptor 4) to the shell it runs in the sandbox, which writes one byte to it and closes it
// before it runs the command. Bubblewrap writes nothing there itself and the command cannot reach
// this end, so once bubblewrap has ended, a byte says the command ran, and none says bubblewrap
// stopped before it (a mount it could not make, say): the command's own failure, whatever it
// prints or returns, can never read as that.
struct StartMark {
  int read_fd = -1, write_fd = -1;
  StartMark() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~StartMark() {
    close_write();
    if (read_fd >= 0) ::close(read_fd);
  }
  StartMark(const StartMark&) = delete;
  StartMark& operator=(const StartMark&) = delete;
  // Ours, once the child has its copy: the byte, where it comes, is then the sandbox's alone.
  void close_write() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  // After bubblewrap has ended: whether the shell in the sandbox started.
  bool started() const {
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(read_fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
  }
};

// The shell the sandbox runs: it marks its start on descriptor 4 and closes it, then runs the
// command as `/bin/sh -c` would have, nothing of the mark left to it.
std::vector<std::string> marked_shell(const std::string& command) {
  return {"/bin/sh", "-c", "printf x >&4 && exec /bin/sh -c \"$1\" 4>&-", "/bin/sh", command};
}

// The reasons one kind of message has been given for in the run, each given once: commands run on
// several threads, and the same reason comes back with every command.
class SaidOnce {
 public:
  // Whether `why` is new (and from now on said).
  bool first(const std::string& why) {
    std::lock_guard lock(mutex_);
    return said_.insert(why).second;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> said_;
};

// Says once per reason in the run, on the screen and in the log, that bubblewrap could not start a
// command, with bubblewrap's own words.
void say_sandbox_start_failure(const std::string& why) {
  static SaidOnce said;
  if (!said.first(why)) return;
  const std::string shown = pytext::visible_text(why, false);
  log()->warn("bubblewrap could not start a command that would run without approval: {}", shown);
  cout("\nA shell command did not run: the sandbox could not be set up (" + shown + ").", "red");
}

// Bubblewrap's reason, from what it wrote to the command's standard error (nothing of the command
// ran): on one line, its first few hundred bytes at most.
std::string sandbox_start_reason(const std::string& err) {
  constexpr std::size_t kKept = 400;
  std::string why = pytext::py_strip(err);
  if (why.size() > kKept) {
    std::size_t cut = kKept;
    while (cut > 0 && (static_cast<unsigned char>(why[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    why = why.substr(0, cut) + "…";
  }
  for (char& c : why)
    if (c == '\n') c = ' ';
  return why.empty() ? "bubblewrap gave no reason" : why;
}

}  // namespace

fs::path sandbox_temp_folder() { return temp_base(); }

fs::path sandbox_run_folder(const fs::path& missing) {
  return missing.empty() ? g_sandbox_owner.in(temp_base()) : g_sandbox_owner.anew(temp_base(), missing);
}

namespace {

// What the confinement needs, gathered off the loop: the guard's one look (its record and the
// nested repositories, or why it cannot vouch for the project: no record then, and nothing runs),
// under bubblewrap the layout, with what Zembra keeps shown read-only in it, and why what Zembra
// keeps for a later start cannot be kept out of the command's reach, or why a secret the layout
// hides could be uncovered for a later command (nothing runs then either).
struct Preparation : SandboxGuardLook {
  std::optional<bwrap::Spec> spec;
  std::string kept_refusal;
  std::string secret_refusal;
  // Under bubblewrap, the layout worked out once: judged here, then run as it is.
  std::optional<bwrap::Layout> layout;
  // The secrets the layout only covers, watched from here on till the command has ended.
  std::unique_ptr<CoveredWatch> covered;
  // Why a secret the layout only covers cannot be watched, or why what a later start trusts could be
  // uncovered at all.
  std::string cover_refusal;
  std::string unjudged_refusal;  // why what leads to a secret the layout hides could not be judged whole
};

Preparation prepare(const fs::path& root, const fs::path& temp, SandboxConfinement confinement) {
  Preparation p;
  static_cast<SandboxGuardLook&>(p) = sandbox_guard_look(root);
  if (!p.guard) return p;
  if (confinement == SandboxConfinement::Bubblewrap) {
    SecretsFound found;  // what the hiding reached, judged as it is
    // The places commands may write, looked at once for the layout and for what commands reach.
    SandboxWritablePlaces places = sandbox_writable_places(root);
    p.spec = sandbox_bwrap_spec(root, temp, p.nested_git, &found, &places);
    // What commands reach, looked at once for both judgements below.
    const CommandReach reach = CommandReach::of(std::move(places), mount_table::current());
    p.kept_refusal = sandbox_kept_folders_read_only(*p.spec, p.spec->cwd, &reach);
    // The fallback hides nothing (its commands read what the user reads), so has nothing to uncover.
    if (p.kept_refusal.empty() && !found.unwalked.empty())
      p.unjudged_refusal = "the folder '" + found.unwalked.string() +
                           "', hidden whole, holds too many entries or levels for every link in it to be followed";
    if (p.kept_refusal.empty() && p.unjudged_refusal.empty() && !found.unmade_in_root.empty())
      p.unjudged_refusal = "the folder '" + found.unmade_in_root.string() +
                           "' on the way to a secret is missing, and the root folder it would be made in cannot be "
                           "shown fresh";
    if (p.kept_refusal.empty() && p.unjudged_refusal.empty())
      p.secret_refusal = sandbox_secrets_held(*p.spec, p.spec->cwd, &found, &reach);
    if (p.kept_refusal.empty() && p.secret_refusal.empty() && p.unjudged_refusal.empty()) {
      p.layout = bwrap::layout(*p.spec);
      p.cover_refusal = sandbox_settings_only_covered(*p.spec, *p.layout);
      if (std::vector<fs::path> covers = sandbox_covers_to_watch(*p.spec, *p.layout, root);
          p.cover_refusal.empty() && !covers.empty())
        p.covered = CoveredWatch::arm(covers, p.cover_refusal);
    }
  } else if (confinement == SandboxConfinement::Landlock) {
    p.kept_refusal = sandbox_kept_folders_out_of_reach(root);
  }
  if (p.kept_refusal.empty() && p.secret_refusal.empty() && p.cover_refusal.empty() && p.unjudged_refusal.empty())
    p.guard->make_zembra_folder();
  return p;
}

// Says once per reason in the run why commands that would run without approval ask instead:
// `what` would lie open to them.
void log_ask_reason(const std::string& what, const std::string& why) {
  static SaidOnce said;
  if (!said.first(why)) return;
  log()->warn("Commands that would run without approval ask first: {}: {}.", what, pytext::visible_text(why, false));
}

void log_kept_refusal(const std::string& why) {
  log_ask_reason("what Zembra keeps for a later start cannot be kept out of their reach", why);
}

// Says on the screen why commands that would run without approval ask instead: `reason`, then
// `why` in full.
void say_ask_reason(std::string_view reason, const std::string& why) {
  cout("\nShell commands ask for your permission: " + std::string(reason) + " (" + pytext::visible_text(why, false) +
           ").",
       "yellow");
}

// Once in the run.
void say_kept_refusal(const std::string& why) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) say_ask_reason(KEPT_FOLDERS_REASON, why);
}

// Once for each secret and link, which the reason names: another is news to the user.
void say_secret_refusal(const std::string& why) {
  static SaidOnce said;
  if (!said.first(why)) return;
  log_ask_reason("a secret they cannot read could be uncovered for a later command", why);
  say_ask_reason(SECRET_LINKS_REASON, why);
}

// Once for each folder, which the reason names.
void say_unjudged_refusal(const std::string& why) {
  static SaidOnce said;
  if (!said.first(why)) return;
  log_ask_reason("a secret they cannot read could be left readable", why);
  say_ask_reason(SECRET_UNJUDGED_REASON, why);
}

// Once for each secret, which the reason names.
void say_cover_refusal(const std::string& why) {
  static SaidOnce said;
  if (!said.first(why)) return;
  log_ask_reason("a secret they cannot read could be uncovered while they run", why);
  say_ask_reason(SECRET_COVER_REASON, why);
}

// The Landlock fallback's confinement of the child: no capability, the system-call filter (no
// System V IPC or POSIX message queue, whose objects the command would share with the user's
// other programs, and clone3 refused where the command is kept in a cgroup of its own), then
// writes only to the shared writable set (and /dev/null). Null where the kernel has no Landlock.
// Throws std::exception when the filter cannot be built or the kernel refuses the Landlock rules.
std::function<bool()> fallback_confinement(const fs::path& root, const fs::path& temp,
                                           syscall_filter::Clone3 clone3) {
  // A Landlock that does not cover truncation leaves it to the filter.
  const syscall_filter::Program* filter = syscall_filter::program(
      syscall_filter::IpcNamespace::Shared, clone3,
      landlock::confines_truncation() ? syscall_filter::Truncation::Confined : syscall_filter::Truncation::Refused);
  if (!filter)
    throw std::runtime_error(std::string("the system-call filter cannot be built: ") + std::strerror(errno));
  std::vector<fs::path> writable = sandbox_writable_folders(root, temp);
  writable.emplace_back("/dev/null");
  auto rules = landlock::WriteConfinement::create(writable);
  if (!rules) return nullptr;  // sandbox_confinement() has said so in the log
  auto shared = std::make_shared<landlock::WriteConfinement>(std::move(*rules));
  return [shared, filter] {
    return capabilities::drop_all_on_calling_thread() && syscall_filter::install_on_calling_thread(*filter) &&
           shared->restrict_calling_thread();
  };
}

// How the fallback ends what one command leaves running: its Landlock domain, or its cgroup, or
// neither (the search among adopted orphans). With a domain or a group, the shell waits for a line
// on its input before it runs anything of the command, sent once nothing of ours is left in the
// command's domain (a signal to it would end Zembra) and once the shell is in its cgroup (whatever
// it starts is then in there too).
struct FallbackEnding {
  std::shared_ptr<landlock::ProcessDomain> domain;
  std::optional<cgroup::KillGroup> kill_group;
  bool gated = false;
};

// Sets `options` (whose argv runs the command) up for the fallback, ending the command's
// processes the way `ending` says, or the next one where that cannot be had. Without Landlock
// (`landlock` false) only the search applies. Throws std::exception when the kernel refuses the
// Landlock rules: the command must not run then.
FallbackEnding arrange_fallback(SurvivorEnding ending, bool landlock, const ShellRunRequest& request,
                                const fs::path& temp, proc::Options& options) {
  FallbackEnding f;
  // The table the command's group, and the watch that ends its domain or cgroup, are entered in:
  // started here, from a thread nothing restricts.
  group_end::prepare();
  options.argv = {"/bin/sh", "-c", request.command};
  options.confine = nullptr;
  options.start_from = nullptr;
  options.new_session = true;
  if (!landlock) return f;
  if (ending == SurvivorEnding::CgroupKill) {
    f.kill_group = cgroup::KillGroup::create();
    if (!f.kill_group) {
      log()->warn("No cgroup could be made for a sandboxed command ({}): what it leaves running is looked "
                  "for instead, which a process that keeps changing its PID can outrun.",
                  std::strerror(errno));
      ending = SurvivorEnding::Search;
    }
  }
  options.confine = fallback_confinement(
      request.cwd, temp, f.kill_group ? syscall_filter::Clone3::Refused : syscall_filter::Clone3::Allowed);
  if (!options.confine) return {};  // no Landlock after all: the search
  if (ending == SurvivorEnding::LandlockDomain) {
    f.domain = std::make_shared<landlock::ProcessDomain>();
    options.start_from = [domain = f.domain, confine = std::move(options.confine)](const std::function<int()>& spawn) {
      return domain->start(confine, spawn);
    };
    options.confine = nullptr;
  }
  f.gated = f.domain || f.kill_group;
  if (f.gated)
    options.argv = {"/bin/sh", "-c", "read -r _ || exit 126; exec </dev/null; exec /bin/sh -c \"$1\"", "/bin/sh",
                    request.command};
  return f;
}

// Tells the user and the log what a sandboxed command changed of the guarded files; the sentence
// also goes to the command's output, so the model learns it too.
std::string report_sandbox_guard(const SandboxGuard::Outcome& outcome) {
  std::string report = sandbox_guard_report(outcome);
  if (report.empty()) return report;
  // What stays changed may name what runs later: nothing runs unasked until the user has looked.
  if (!outcome.unrestorable.empty()) sandbox_guard_doubt();
  log()->warn("{}", report);
  cout(report, outcome.unrestorable.empty() ? "yellow" : "red");
  return report;
}

// How long a group is given to end after a SIGTERM (set_end_grace_for_tests).
std::atomic<long long> g_end_grace_ms{3000};

// Whether anything of the command's process group still runs, the shell itself included. An empty
// group is told by the kernel without looking through /proc; killed orphans stay as zombies until
// their reaper collects them, and where /proc tells, they do not count.
bool group_has_members(const proc::Process& p) { return !p.returncode() || p.group_alive(); }

// SIGTERM to the group, a grace period, then SIGKILL; SIGKILL at once where `at_once` (a group led
// by PID 1 of a PID namespace, which gets from outside no signal it has no handler for but SIGKILL).
// True when the wait was cancelled: the group has then been killed at once and the caller passes the
// cancellation on.
asio::awaitable<bool> end_group(proc::Process& p, bool at_once) {
  p.send_signal(at_once ? SIGKILL : SIGTERM);
  const auto deadline = rt::now() + std::chrono::milliseconds(g_end_grace_ms.load());
  while (rt::now() < deadline && group_has_members(p)) {
    bool cancelled = false;
    try {
      if (p.returncode())
        co_await rt::sleep(std::chrono::milliseconds(20));
      else
        co_await p.wait_for(std::chrono::milliseconds(20));
    } catch (const rt::Cancelled&) {
      cancelled = true;
    }
    if (cancelled) {
      p.send_signal(SIGKILL);
      co_return true;
    }
  }
  if (group_has_members(p)) p.send_signal(SIGKILL);
  if (!p.returncode()) co_await p.wait_for(std::chrono::seconds(5));
  co_return false;
}

std::string output_text(const proc::PipeCapture& c) {
  std::string text;
  text.reserve(c.kept.size());
  std::size_t i = 0;
  while (i < c.kept.size()) pytext::append_utf8(text, pytext::next_code_point(c.kept, i));
  if (c.dropped) text += "\n[Output truncated: " + std::to_string(c.dropped) + " more bytes were not kept.]";
  return text;
}

// Whether bubblewrap's words say that an entry of a fresh folder changed between its listing and
// its bind (removed, or swapped so that its descriptor no longer names what lies there): a start
// worth trying again, with the folders listed anew.
bool listing_overtaken(const std::string& err) {
  return err.find("Can't find source path /proc/self/fd/") != std::string::npos ||
         err.find("Race condition binding") != std::string::npos;
}

// Whether bubblewrap's words say that it could not make a namespace. Where the view is composed
// before it, it makes a user namespace for the command even for root, which a system may refuse
// root (a limit of none, a security module): bubblewrap then builds the view itself, as before.
bool namespace_refused(const std::string& err) {
  return err.find("Creating new namespace failed") != std::string::npos ||
         err.find("No permissions to creating new namespace") != std::string::npos;
}

// Says in the log that the fresh folders are built by bubblewrap from now on, and why.
void log_compose_refused(const std::string& why) {
  log()->info("Bubblewrap makes the fresh folders itself from now on: they cannot be built before it here: {}.",
              pytext::visible_text(why, false));
}

// One start of the command; where bubblewrap's listing was overtaken and `may_retry`, nothing is said
// and `overtaken` is set instead.
rt::awaitable<ShellRunResult> run_shell_once(ShellRunRequest request, bool may_retry, bool& overtaken) {
  ShellRunResult result;
  proc::Options options;
  options.argv = {"/bin/sh", "-c", request.command};
  options.cwd = request.cwd;
  options.env_overrides = std::move(request.env_overrides);
  std::optional<SandboxTemp> sandbox_temp;
  FilterFile filter_file;
  std::optional<StartMark> start_mark;
  // Under bubblewrap, what the command may see and write and the mounts that make it so, kept (with
  // the fresh folders' entries as listed, held open) till bubblewrap has them.
  std::optional<bwrap::Spec> bwrap_spec;
  std::optional<bwrap::Layout> bwrap_layout;
  // Under bubblewrap, the fresh folders built by the child before it runs bubblewrap; should that
  // fail, or where none is made, bubblewrap is started as it would be without them, given the whole
  // layout: its arguments and its entries' descriptors, built only then.
  std::unique_ptr<bwrap::Composition> composition;
  const auto give_whole_layout = [&] {
    options.passed_fds.insert(options.passed_fds.end(), bwrap_layout->entry_fds->begin(),
                              bwrap_layout->entry_fds->end());
    options.argv = bwrap::arguments(bwrap::program(), *bwrap_spec, *bwrap_layout, marked_shell(request.command));
  };
  // The sandbox lets the command write in the project; what names later unasked commands it may not keep.
  std::shared_ptr<SandboxGuard> guard;
  // What the command leaves running is ended before the guard looks. Under bubblewrap, by ending
  // the PID namespace's first process: the kernel kills the whole namespace with it, and that
  // process's end waits for that. Where the view is composed before bubblewrap, that process is
  // bubblewrap itself, which ends as the command's own process does (SIGKILL where it must be ended
  // sooner: a signal from outside it has no handler for does not reach it); otherwise it is
  // bubblewrap's own init, which the outer bubblewrap may leave behind for a moment when it reports
  // the exit.
  // In the fallback, where the kernel scopes signals, by one kill across the command's Landlock
  // domain, from a thread kept just outside it; else by one kill of a cgroup of its own; where
  // neither can be had, by looking among the orphans handed to us for whatever left the group,
  // which a process that keeps changing its PID can outrun.
  // Should Zembra end first, even by SIGKILL: under bubblewrap, it dies with its parent (the
  // kernel's parent-death signal, SIGKILL, tied to the thread that starts it, which is the loop's and
  // lives as long as Zembra, and which reaches it as PID 1 too, sent from outside its namespace), and
  // its PID namespace with it. The signal is set by the child's first act after the clone, before
  // the view is composed, and kept through the exec of bubblewrap (which sets its own again); a
  // child whose starter ended before runs nothing (proc::Options::die_with_starter). In the fallback, the command's process group
  // ends with Zembra as an unconfined command's does, and a watch process ends its domain or cgroup
  // (platform/process/end_watch); the run's end note waits for both (platform/process/group_end).
  // Where neither a domain nor a cgroup can be had, what left the group outlives Zembra.
  bool end_orphans = false;
  bool fallback_confined = false;
  FallbackEnding fallback;
  // Under bubblewrap, what ends the command should a secret the view only covers change meanwhile.
  std::unique_ptr<CoveredWatch> covered;
  if (request.sandboxed) {
    sandbox_temp.emplace();
    const SandboxConfinement confinement = sandbox_confinement();
    for (auto& [name, value] : sandbox_environment_scrub()) options.env_overrides[name] = value;
    if (!sandbox_temp->path.empty())
      // The multiplexers' default sockets live under these too: a plain `tmux` finds no server.
      for (const char* name : {"TMPDIR", "TMP", "TEMP", "TMUX_TMPDIR", "SCREENDIR"})
        options.env_overrides[name] = sandbox_temp->path.string();
    Preparation prep = co_await rt::run_blocking(
        [root = request.cwd, temp = sandbox_temp->path, confinement] {
          return prepare(root, temp, confinement);
        });
    if (!prep.guard) {
      // It would run without anybody's approval where the guard cannot vouch: not started. The
      // caller asks the user, or refuses where nobody can be asked.
      log()->warn("A command that would run without approval was not started: the sandbox's guard cannot vouch "
                  "for every repository of the project: {}.",
                  pytext::visible_text(prep.refusal, false));
      result.guard_refusal = std::move(prep.refusal);
      co_return result;
    }
    if (!prep.kept_refusal.empty()) {
      // What every later start trusts would lie open to it: not started; asked about as where the
      // guard cannot vouch.
      log_kept_refusal(prep.kept_refusal);
      say_kept_refusal(prep.kept_refusal);
      result.kept_refusal = std::move(prep.kept_refusal);
      co_return result;
    }
    if (prep.layout && !prep.layout->overtaken.empty()) {
      // A folder on the way to a secret was made between the judgement and the listing, with what it
      // holds: judged again with fresh listings, as an entry overtaken between listing and bind is;
      // the last start asks instead.
      if (may_retry) {
        overtaken = true;
        co_return result;
      }
      prep.unjudged_refusal = "the way to a secret changed while it was judged, at every look: '" +
                              prep.layout->overtaken.string() + "' was made meanwhile";
    }
    if (!prep.unjudged_refusal.empty()) {
      say_unjudged_refusal(prep.unjudged_refusal);
      result.unjudged_refusal = std::move(prep.unjudged_refusal);
      co_return result;
    }
    if (!prep.secret_refusal.empty()) {
      // A later command's layout could be made to leave a secret readable: asked about alike.
      say_secret_refusal(prep.secret_refusal);
      result.secret_refusal = std::move(prep.secret_refusal);
      co_return result;
    }
    if (!prep.cover_refusal.empty()) {
      // A save on the host would show this command a secret: asked about alike.
      say_cover_refusal(prep.cover_refusal);
      result.cover_refusal = std::move(prep.cover_refusal);
      co_return result;
    }
    guard = prep.guard;
    covered = std::move(prep.covered);
    if (confinement == SandboxConfinement::Bubblewrap) {
      options.die_with_starter = true;
      bwrap::Spec& spec = bwrap_spec.emplace(std::move(*prep.spec));
      const bwrap::Layout& layout = bwrap_layout.emplace(std::move(*prep.layout));
      // The filter reaches bubblewrap as its descriptor 3; ours is closed when this run ends.
      // Its own IPC namespace keeps System V IPC and message queues to the command's own.
      const syscall_filter::Program* filter =
          syscall_filter::program(syscall_filter::IpcNamespace::Own, syscall_filter::Clone3::Allowed);
      filter_file.fd = filter ? syscall_filter::program_file(*filter) : -1;
      if (filter_file.fd < 0) {
        result.start_error = std::string("Failed to start the command: the system-call filter cannot be built: ") +
                             std::strerror(errno);
        co_return result;
      }
      start_mark.emplace();
      if (start_mark->write_fd < 0) {
        result.start_error = std::string("Failed to start the command: ") + std::strerror(errno);
        co_return result;
      }
      options.passed_fds = {filter_file.fd, start_mark->write_fd};
      spec.seccomp_fd = 3;
      // Then the fresh folders' entries, each bound by the descriptor of what was listed.
      spec.entry_fds_from = 3 + static_cast<int>(options.passed_fds.size());
      if (bwrap::compose_wanted()) composition = bwrap::Composition::of(spec, layout);
      if (composition) {
        options.prelude = composition->prelude();
        options.argv = bwrap::arguments(bwrap::program(), spec, layout, marked_shell(request.command), true);
      } else {
        give_whole_layout();
      }
    } else {
      const bool landlock = confinement == SandboxConfinement::Landlock;
      fallback_confined = true;
      try {
        fallback = arrange_fallback(landlock ? sandbox_survivor_ending() : SurvivorEnding::Search, landlock, request,
                                    sandbox_temp->path, options);
      } catch (const std::exception& e) {
        // Rules the kernel refuses leave nothing to run under: the command does not run.
        result.start_error = std::string("Failed to start the command: ") + e.what();
        co_return result;
      }
    }
    proc::become_child_subreaper();
    end_orphans = true;
  }
  options.stdout_mode = proc::Stdio::Pipe;
  options.stderr_mode = proc::Stdio::Pipe;
  options.new_process_group = true;
  // Unconfined or in the fallback, its group ends with Zembra too, whatever ends Zembra: what a
  // goal's command changes is the goal's, and the next start tells that from a later change by when
  // the end watch killed the group (checkpoint_seal::commands_ended_at).
  options.end_with_program = !request.sandboxed || fallback_confined;
  std::shared_ptr<proc::Process> p;
  std::optional<std::string> start_error;
  for (int attempt = 0; !p && !start_error; ++attempt) {
    options.stdin_mode = fallback.gated ? proc::Stdio::Pipe : proc::Stdio::Null;
    // Bubblewrap given the whole layout leads a group of ours, which ends with Zembra too: bubblewrap
    // sets its own parent-death signal only some way into its start, after changes of credentials
    // that drop the one its start was given (as root), and a Zembra ended in between would leave it
    // running. Composed, it is PID 1 of a namespace of its own, which a group of ours cannot name.
    if (bwrap_spec && !composition) options.end_with_program = true;
    try {
      p = std::make_shared<proc::Process>(proc::Process::start(options));
    } catch (const proc::SpawnError& e) {
      if (composition && !composition->linked().empty()) {
        // Nothing started: a path the view shows again (`.zembrarc`, a `.git`) is a link now, made
        // since the layout was judged; bubblewrap's own binds would follow it to what it leads to.
        // Said, never tried another way.
        const std::string why = "'" + composition->linked() + "' is a link";
        say_sandbox_start_failure(why);
        start_error = "Failed to start the command: the sandbox could not be set up, so the command did not run: " +
                      pytext::visible_text(why, false);
        continue;
      }
      if (composition) {
        // Nothing started. An entry changed since its listing fails bubblewrap's own binds the same
        // way, which starts the command again with the folders listed anew; anything else says the
        // folders cannot be built here, and bubblewrap builds them from now on.
        if (!bwrap::composition_overtaken(e.code().value())) {
          bwrap::compose_refused();
          log_compose_refused(e.code().message());
        }
        // Folders made with more entries than bubblewrap binds at a bearable cost: listed again,
        // within what it binds where they cannot be built before it (a secret that then can only
        // be covered is judged so); at the last start, bubblewrap binds them all, slowly.
        if (may_retry && bwrap_layout->fresh_entries > bwrap::kMostFreshEntries) {
          overtaken = true;
          co_return result;
        }
        composition.reset();
        options.prelude.reset();
        give_whole_layout();
        continue;
      }
      start_error = std::string("Failed to start the command: ") + e.what();
      // Nothing started: where the domain's kill could not be proven to stay inside it, the
      // command runs once more under the next way of ending what it leaves running.
      if (attempt == 0 && fallback.domain && fallback.domain->scope_unproven()) {
        start_error.reset();
        try {
          fallback = arrange_fallback(sandbox_domain_kill_unproven(), true, request, sandbox_temp->path, options);
        } catch (const std::exception& again) {
          start_error = std::string("Failed to start the command: ") + again.what();
        }
      }
    }
  }
  // Bubblewrap has its own copies of the entries.
  bwrap_layout.reset();
  bwrap_spec.reset();
  // Composed, bubblewrap is PID 1 of the command's PID namespace and leads the group alone: a
  // SIGTERM would not reach it, and its end ends the namespace.
  const bool composed = composition != nullptr;
  if (start_error) {
    result.start_error = std::move(start_error);
    co_return result;
  }
  if (start_mark) start_mark->close_write();
  if (covered && !covered->guard(p->pid())) {
    // Nothing of the command may run with a cover nobody watches: ended at once (with bubblewrap, the
    // whole of it), and what it may have changed of the guarded files put back.
    result.start_error =
        std::string("Failed to start the command: a secret it cannot read cannot be watched: ") + std::strerror(errno);
    p->send_signal(SIGKILL);
    if (!p->returncode()) co_await p->wait_for(std::chrono::seconds(5));
    report_sandbox_guard(co_await rt::run_blocking([guard] { return guard->restore(); }));
    co_return result;
  }
  // What runs unconfined may rename a folder above a mount point, which changes the mount table's
  // names without the kernel's report of a change: the table is read anew once it has ended.
  struct ForgetMountTable {
    bool unconfined;
    ~ForgetMountTable() {
      if (unconfined) mount_table::forget_current();
    }
  } forget_mount_table{!request.sandboxed};
  const std::shared_ptr<landlock::ProcessDomain>& domain = fallback.domain;
  std::optional<cgroup::KillGroup>& kill_group = fallback.kill_group;
  if (fallback.gated) {
    const bool placed = !kill_group || kill_group->adopt(p->pid());
    const int err = errno;
    if (placed) (void)!::write(p->stdin_pipe()->native_handle(), "\n", 1);  // an empty pipe takes it
    p->close_stdin();
    if (!placed) {
      // Without the line the shell ends at once; the object's end reaps it.
      result.start_error =
          std::string("Failed to start the command: it cannot be moved into a cgroup of its own: ") + std::strerror(err);
      co_return result;
    }
  }
  // Read before the child is reaped: every descendant started at or after this.
  const unsigned long long started = end_orphans ? proc::start_ticks(p->pid()) : 0;
  auto end_leftovers = [&] {
    // Unconfined, what left the group lives on as before; its zombies are reaped as they end.
    if (!end_orphans) return;
    std::size_t n = 0;
    auto count = [&n](const auto& ending) {
      n += ending.ended;
      if (ending.stuck)
        log()->warn("{} process(es) of a sandboxed command were killed but had not ended after 10 seconds.",
                    ending.stuck);
    };
    if (domain) count(domain->end_all());
    if (kill_group) count(kill_group->end_all());
    // Without a domain or a group, what left the group is looked for among the orphans handed to
    // us (under bubblewrap, that is its init where the outer bubblewrap left it behind); with one,
    // everything of the command has ended, and only what was killed is reaped. Either way only
    // our own children are read, whatever else runs on the machine.
    if (domain || kill_group)
      proc::reap_adopted_zombies();
    else
      n += proc::end_adopted_orphans(started);
    if (n) log()->info("Ended {} process(es) that a sandboxed command left running.", n);
  };

  auto out = std::make_shared<proc::PipeCapture>();
  auto err = std::make_shared<proc::PipeCapture>();
  std::vector<rt::Task> readers;
  readers.push_back(rt::spawn(proc::drain_pipe(p, false, out, request.output_cap), "shell stdout"));
  readers.push_back(rt::spawn(proc::drain_pipe(p, true, err, request.output_cap), "shell stderr"));
  auto stop_readers = [&]() -> asio::awaitable<void> {
    co_await rt::wait_all_done(readers, std::chrono::seconds(2));
    for (auto& t : readers) t.cancel();
    co_await rt::wait_all_done(readers, std::chrono::seconds(2));
  };

  bool cancelled = false;
  try {
    const std::optional<int> rc = co_await p->wait_for(request.timeout);
    if (!rc) {
      result.timed_out = true;
      cancelled = co_await end_group(*p, composed);
    } else {
      // Output still in the pipes arrives at once; a background child that keeps them open, or
      // any other, is ended with the rest of the group, so nothing outlives the command.
      co_await rt::wait_all_done(readers, std::chrono::milliseconds(200));
      if (group_has_members(*p)) cancelled = co_await end_group(*p, composed);
    }
    // Before the guard looks, so nothing left behind can rewrite what it puts back.
    if (!cancelled) end_leftovers();
    if (!cancelled) co_await stop_readers();
  } catch (const rt::Cancelled&) {
    cancelled = true;
  }
  if (cancelled) {
    // The reset key: nothing of the command may go on running.
    p->send_signal(SIGKILL);
    for (auto& t : readers) t.cancel();
    if (!p->returncode()) co_await p->wait_for(std::chrono::seconds(5));
    end_leftovers();
    if (guard) {  // a few small files: done here, not awaited
      report_sandbox_guard(guard->restore());
    }
    throw rt::Cancelled{};
  }
  result.out = output_text(*out);
  result.err = output_text(*err);
  // Bubblewrap ended without running the command: that is no result of the command's. Neither the
  // model nor the screen takes bubblewrap's words for the command's output.
  // Ended for a secret that changed: told, and no start that failed.
  const std::string covered_change = covered ? covered->ended_why() : std::string();
  if (!covered_change.empty()) {
    log()->warn("{}", pytext::visible_text(covered_change, false));
    cout("\n" + pytext::visible_text(covered_change, false), "yellow");
    result.err += (result.err.empty() ? "" : "\n") + covered_change;
  }
  const bool not_started = covered_change.empty() && start_mark && !result.timed_out && p->returncode() &&
                           *p->returncode() != 0 && !start_mark->started();
  if (not_started && composed && namespace_refused(result.err)) {
    bwrap::compose_refused();
    log_compose_refused(sandbox_start_reason(result.err));
    if (may_retry) overtaken = true;
  }
  if (not_started && may_retry && listing_overtaken(result.err)) overtaken = true;
  if (not_started && !overtaken) {
    const std::string why = sandbox_start_reason(result.err);
    say_sandbox_start_failure(why);
    result.start_error = "Failed to start the command: the sandbox could not be set up, so the command did not run: " +
                         pytext::visible_text(why, false);
  }
  if (guard) {
    const std::string report =
        report_sandbox_guard(co_await rt::run_blocking([guard] { return guard->restore(); }));
    if (!report.empty()) result.err += (result.err.empty() ? "" : "\n") + report;
  }
  result.returncode = p->returncode();
  co_return result;
}

}  // namespace

void set_end_grace_for_tests(std::optional<std::chrono::milliseconds> grace) {
  g_end_grace_ms = grace ? grace->count() : 3000;
}

rt::awaitable<ShellRunResult> run_shell(ShellRunRequest request) {
  // A folder the host changes all the time (a home where programs make and remove files) can
  // overtake a listing now and then: the command starts again, its folders listed anew, a few times.
  constexpr int kStarts = 3;
  for (int start = 1;; ++start) {
    bool overtaken = false;
    ShellRunResult result = co_await run_shell_once(request, start < kStarts, overtaken);
    if (!overtaken) co_return result;
  }
}

std::size_t remove_stale_sandbox_folders() {
  // The folders of runs that no run holds any more; folders named after an owner's process
  // number, as earlier versions named them, are not judged: a number says nothing across PID
  // namespaces.
  return owned_folder::sweep(temp_base(), kSandboxFolderPrefix,
                             [](int, const fs::path& path) { return remove_run_folder_entry(path); });
}

std::size_t remove_stale_command_groups() {
  // A start-up step: a failure here is logged, and the program starts all the same.
  try {
    const std::size_t removed = cgroup::KillGroup::remove_left_behind();
    if (removed) log()->info("Removed {} cgroup(s) that sandboxed commands of killed runs left behind.", removed);
    return removed;
  } catch (const std::exception& e) {
    log()->warn("Could not look for cgroups that killed runs left behind: {}", e.what());
    return 0;
  }
}

}  // namespace zembra
