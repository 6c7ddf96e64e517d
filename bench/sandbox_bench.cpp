// What confinement adds to one command run without the user's approval: `true` run through the
// shell runner unconfined, under bubblewrap and under the Landlock fallback, in a small git
// repository (the guard records and checks its files each time, as it does for real commands);
// then what the guard costs each command in projects holding 0, 13 and 200 nested repositories
// (its one look, which finds the nested repositories and records what it guards, and the restore
// after the command), with the whole command under each confinement; then the same as the first in
// a large project (150,000 files in 15,625 folders, three nested repositories), where the first
// command of a session walks the project and the later ones follow its changes.
//
// Last, the same `true` with 1,500 other processes on the machine and with a busy loop on every
// core (none of them this program's children), against nothing else running: the wall time and
// the CPU time per command, this program's own and its children's.
//
// With --nested N, only a project holding N nested repositories: the guard's part, and a sandboxed
// `true` in the fallback with this program's own CPU time per command (what the guard's look and
// restore cost, beside the command's own processes).
//
// With --kept, only what showing the state and log folders read-only (and hiding the user settings
// file and its key file where they lie, and judging the ways to the hidden secrets) adds under
// bubblewrap: the
// lookups, and bare bubblewrap with and without their binds (a project of its own, and a home
// folder as the project); and what the fallback's judgement of them adds to each command, and a
// whole fallback command with this program's own CPU time per command.
//
// With --mounts N (root only), all of it with N more mounts in the table: the bench first moves into
// a mount namespace of its own (nothing of it reaches the rest of the machine) and mounts N small
// tmpfs there.
//
// With --bwrap-only, only the first row of that: a sandboxed `true` under bubblewrap with nothing
// else running, its wall time and the CPU per command of this program and of its children.
//
// Usage: sandbox_bench [repetitions=40] [--small-only | --load-only | --bwrap-only | --nested N | --kept]
//                      [--mounts N]
// Prints the median wall time of each mode and the difference to the unconfined run, and under
// bubblewrap the difference to bare bubblewrap started with the same arguments (what Zembra adds:
// the guard, the nested repositories, the socket list, the temporary folder, the clean-up).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_measure.hpp"
#include "more_mounts.hpp"
#include "common/utils.hpp"
#include "foundation/state.hpp"
#include "platform/confine/bwrap.hpp"
#include "platform/confine/bwrap_compose.hpp"
#include "platform/confine/landlock.hpp"
#include "platform/files/mount_table.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "sandbox/kept_folders.hpp"
#include "sandbox/nested_repos.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/sandbox_guard.hpp"
#include "sandbox/state_folder.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double time_once(bool sandboxed) {
  const auto t0 = Clock::now();
  const auto record = rt::run_until_complete(zembra::run_shell_command("true", 30.0, sandboxed));
  const double t = ms_since(t0);
  if (record["returncode"] != 0) {
    std::fprintf(stderr, "the command failed: %s\n", record.dump().c_str());
    std::exit(1);
  }
  return t;
}

double time_true(bool sandboxed, int repetitions) {
  std::vector<double> samples;
  for (int i = 0; i < repetitions + 2; ++i) {
    const auto t0 = Clock::now();
    const auto record = rt::run_until_complete(zembra::run_shell_command("true", 30.0, sandboxed));
    const auto t1 = Clock::now();
    if (record["returncode"] != 0) {
      std::fprintf(stderr, "the command failed: %s\n", record.dump().c_str());
      std::exit(1);
    }
    if (i >= 2) samples.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());  // warm-up left out
  }
  return bench::median(samples);
}

// Bare bubblewrap with the arguments a sandboxed `true` gets, started and waited for on the loop.
double time_bare_bwrap(const fs::path& root, int repetitions) {
  std::vector<double> samples;
  char pattern[] = "/tmp/zembra-bench-temp-XXXXXX";
  if (!::mkdtemp(pattern)) std::exit(1);
  const fs::path temp = pattern;
  const auto nested = zembra::find_nested_repos(root).git_entries;
  auto spec = zembra::sandbox_bwrap_spec(root, temp, nested);
  if (const std::string why = zembra::sandbox_kept_folders_read_only(spec, spec.cwd); !why.empty()) {
    std::fprintf(stderr, "what Zembra keeps cannot be shown read-only: %s\n", why.c_str());
    std::exit(1);
  }
  spec.entry_fds_from = 3;
  const bwrap::Layout layout = bwrap::layout(spec);
  // Its fresh folders built first, as a sandboxed command's are, where that can be done here.
  const auto composition = bwrap::compose_wanted() ? bwrap::Composition::of(spec, layout) : nullptr;
  const auto argv = bwrap::arguments(bwrap::program(), spec, layout, {"/bin/sh", "-c", "true"}, composition != nullptr);
  proc::RunOptions bound;
  if (composition)
    bound.prelude = composition->prelude();
  else
    bound.passed_fds = *layout.entry_fds;
  for (int i = 0; i < repetitions + 2; ++i) {
    const auto t0 = Clock::now();
    const auto r = rt::run_until_complete(proc::run(argv, bound));
    const auto t1 = Clock::now();
    if (r.exit_code != 0) {
      std::fprintf(stderr, "bare bubblewrap failed: %s\n", r.err.c_str());
      std::exit(1);
    }
    if (i >= 2) samples.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  fs::remove_all(temp);
  return bench::median(samples);
}

// 25 x 24 x 25 folders of ten files each under node_modules, three nested repositories under vendor.
void make_large_project(const fs::path& root) {
  for (int a = 0; a < 25; ++a)
    for (int b = 0; b < 24; ++b)
      for (int c = 0; c < 25; ++c) {
        const fs::path folder = root / "node_modules" / ("p" + std::to_string(a)) / ("m" + std::to_string(b)) /
                                ("d" + std::to_string(c));
        fs::create_directories(folder);
        for (int f = 0; f < 10; ++f) {
          const int fd = ::open((folder / ("f" + std::to_string(f) + ".js")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (fd >= 0) ::close(fd);
        }
      }
  for (int r = 0; r < 3; ++r)
    if (std::system(("git init -q " + (root / "vendor" / ("r" + std::to_string(r))).string()).c_str()) != 0) std::exit(1);
}

void use_project(const fs::path& root) {
  zembra::reset_state_for_tests();
  auto session = std::make_unique<zembra::SessionStore>();
  session->project.project_root = root;
  zembra::init_state(std::move(session));
}

void large_project(int repetitions) {
  char pattern[] = "/tmp/zembra-sandbox-bench-large-XXXXXX";
  if (!::mkdtemp(pattern)) std::exit(1);
  const fs::path root = pattern;
  if (std::system(("git init -q " + root.string()).c_str()) != 0) std::exit(1);
  std::printf("\nlarge project: generating 150,000 files...\n");
  make_large_project(root);
  use_project(root);
  auto t0 = Clock::now();
  const auto walked = zembra::find_nested_repos(root);
  std::printf("one whole walk         %7.2f ms  (%zu nested repositories)\n", ms_since(t0),
              walked.git_entries.size());
  const double plain = time_true(false, repetitions);
  std::printf("unconfined             %7.2f ms\n", plain);
  if (bwrap::usable()) {
    zembra::force_sandbox_confinement(zembra::SandboxConfinement::Bubblewrap);
    const double first = time_once(true);
    const bool followed = zembra::nested_repos_followed(root);
    const double t = time_true(true, repetitions);
    const double bare = time_bare_bwrap(root, repetitions);
    std::printf("bubblewrap, first      %7.2f ms  (+%.2f ms over bare bubblewrap)\n", first, first - bare);
    std::printf("bubblewrap, later      %7.2f ms  (+%.2f ms over bare bubblewrap; changes %s)\n", t, t - bare,
                followed ? "followed" : "not followed: walked whole each time");
    std::printf("bare bubblewrap        %7.2f ms\n", bare);
  }
  if (landlock::abi_version() >= 1) {
    // Another project first, so that the first command here walks again.
    char other[] = "/tmp/zembra-sandbox-bench-other-XXXXXX";
    if (!::mkdtemp(other)) std::exit(1);
    zembra::current_nested_repos(other);
    fs::remove_all(other);
    zembra::force_sandbox_confinement(zembra::SandboxConfinement::Landlock);
    const double first = time_once(true);
    const double t = time_true(true, repetitions);
    std::printf("Landlock, first        %7.2f ms  (+%.2f ms)\n", first, first - plain);
    std::printf("Landlock, later        %7.2f ms  (+%.2f ms)\n", t, t - plain);
  }
  zembra::force_sandbox_confinement(std::nullopt);
  fs::remove_all(root);
}

// The guard's own part of one command, as the sandboxed run does it: the look (nested
// repositories and the record, or why it cannot vouch) and the restore after the command.
double time_guard(const fs::path& root) {
  const auto t0 = Clock::now();
  const zembra::SandboxGuardLook look = zembra::sandbox_guard_look(root);
  if (!look.guard) {
    std::fprintf(stderr, "the guard cannot vouch: %s\n", look.refusal.c_str());
    std::exit(1);
  }
  (void)look.guard->restore();
  return ms_since(t0);
}

double cpu_ms(int who);

// What showing Zembra's state and log folders read-only adds to each command under bubblewrap: the
// lookups (the held folders' routes, the folders a later start would take), and bare bubblewrap
// with and without the binds they add, the two run by turns so that the machine's drift falls on
// both alike; and what the fallback's judgement of the same folders (whether they lie within a
// command's reach) costs each command. With `home_is_project`, the project is a home folder holding
// the state folder (its folders on the way are bound onto themselves too).
void kept_cost(int repetitions, bool home_is_project) {
  char pattern[] = "/tmp/zembra-sandbox-bench-kept-XXXXXX";
  if (!::mkdtemp(pattern)) std::exit(1);
  const fs::path temp = pattern;
  fs::path root = temp / "project";
  fs::create_directories(root);
  std::optional<std::string> home_before;
  if (const char* h = std::getenv("HOME")) home_before = h;
  if (home_is_project) {
    root = temp / "home";
    fs::create_directories(root / ".local/state/zembra");
    // The user settings file and its key file, as a start that signed in leaves them: hidden where
    // they lie (missing in the project, commands would ask instead).
    for (const char* name : {".zembra.json", ".zembra.key"}) std::ofstream(root / name) << "{}\n";
    ::setenv("HOME", root.c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
  }
  if (std::system(("git -C " + root.string() + " init -q").c_str()) != 0) std::exit(1);
  use_project(root);
  const auto nested = zembra::find_nested_repos(root).git_entries;
  const auto plain = zembra::sandbox_bwrap_spec(root, temp, nested);
  auto kept = plain;
  if (const std::string why = zembra::sandbox_kept_folders_read_only(kept, kept.cwd); !why.empty()) {
    std::fprintf(stderr, "what Zembra keeps cannot be shown read-only: %s\n", why.c_str());
    std::exit(1);
  }
  std::vector<double> lookups, without, with, judged;
  for (int i = 0; i < repetitions + 2; ++i) {
    auto spec = plain;
    const auto t0 = Clock::now();
    (void)zembra::sandbox_kept_folders_read_only(spec, spec.cwd);
    (void)zembra::sandbox_secrets_held(spec, spec.cwd);
    const double look = ms_since(t0);
    const auto tj = Clock::now();
    (void)zembra::sandbox_kept_folders_out_of_reach(spec.cwd);
    const double judge = ms_since(tj);
    double bare[2];
    for (int k = 0; k < 2; ++k) {
      bwrap::Spec with = (i + k) % 2 ? kept : plain;
      with.entry_fds_from = 3;
      const bwrap::Layout layout = bwrap::layout(with);
      const auto argv = bwrap::arguments(bwrap::program(), with, layout, {"/bin/sh", "-c", "true"});
      proc::RunOptions bound;
      bound.passed_fds = *layout.entry_fds;
      const auto t1 = Clock::now();
      if (rt::run_until_complete(proc::run(argv, bound)).exit_code != 0) std::exit(1);
      bare[(i + k) % 2] = ms_since(t1);
    }
    if (i < 2) continue;
    lookups.push_back(look);
    judged.push_back(judge);
    without.push_back(bare[0]);
    with.push_back(bare[1]);
  }
  std::printf("%-22s lookups %6.3f ms; bare bubblewrap %7.2f ms without its %zu bind(s), %7.2f ms with them; "
              "the fallback's judgement %6.3f ms\n",
              home_is_project ? "home as the project:" : "a project of its own:", bench::median(lookups),
              bench::median(without),
              kept.read_only.size() + kept.writable.size() + kept.hidden.size() - plain.read_only.size() -
                  plain.writable.size() - plain.hidden.size(),
              bench::median(with), bench::median(judged));
  if (landlock::abi_version() >= 1 && !home_is_project) {
    // The home folder as the project asks before every command in the fallback: nothing to time.
    zembra::force_sandbox_confinement(zembra::SandboxConfinement::Landlock);
    time_true(true, 2);  // warm-up
    const double own = cpu_ms(RUSAGE_SELF);
    const double wall = time_true(true, repetitions);
    std::printf("%-22s a fallback command %7.2f ms, own CPU %6.3f ms per command\n", "", wall,
                (cpu_ms(RUSAGE_SELF) - own) / (repetitions + 2));
    zembra::force_sandbox_confinement(std::nullopt);
  }
  if (home_is_project && home_before) ::setenv("HOME", home_before->c_str(), 1);
  zembra::state_folder::forget_for_tests();
  fs::remove_all(temp);
}

// A repository holding `nested` nested repositories (as `git init` makes them, sample hooks and
// all); the guard's part of a command, and the whole sandboxed `true` under each confinement. With
// `fallback_cpu_only`, the guard's part and the fallback's `true` with this program's own CPU per
// command.
void guard_cost(int nested, int repetitions, bool fallback_cpu_only = false) {
  char pattern[] = "/tmp/zembra-sandbox-bench-guard-XXXXXX";
  if (!::mkdtemp(pattern)) std::exit(1);
  const fs::path root = pattern;
  std::ofstream(root / ".zembrarc") << "{}\n";
  std::ofstream(root / ".zembraignore") << ".git/\n";
  std::string script = "cd " + root.string() + " && git init -q";
  for (int r = 0; r < nested; ++r) script += " && git init -q vendor/r" + std::to_string(r);
  if (std::system(script.c_str()) != 0) std::exit(1);
  use_project(root);
  std::vector<double> guard;
  for (int i = 0; i < repetitions + 2; ++i) {
    const double t = time_guard(root);
    if (i >= 2) guard.push_back(t);  // the first looks walk the project; later ones follow it
  }
  std::printf("%4d nested   guard %7.2f ms", nested, bench::median(guard));
  if (fallback_cpu_only) {
    zembra::force_sandbox_confinement(zembra::SandboxConfinement::Landlock);
    time_true(true, 2);  // warm-up
    const double own = cpu_ms(RUSAGE_SELF);
    const double wall = time_true(true, repetitions);
    std::printf("   fallback %7.2f ms, own CPU %6.2f ms per command\n", wall,
                (cpu_ms(RUSAGE_SELF) - own) / (repetitions + 2));
    zembra::force_sandbox_confinement(std::nullopt);
    fs::remove_all(root);
    return;
  }
  if (bwrap::usable()) {
    zembra::force_sandbox_confinement(zembra::SandboxConfinement::Bubblewrap);
    std::printf("   bubblewrap %7.2f ms", time_true(true, repetitions));
  }
  if (landlock::abi_version() >= 1) {
    zembra::force_sandbox_confinement(zembra::SandboxConfinement::Landlock);
    std::printf("   fallback %7.2f ms", time_true(true, repetitions));
  }
  zembra::force_sandbox_confinement(std::nullopt);
  std::printf("   unconfined %6.2f ms\n", time_true(false, repetitions));
  fs::remove_all(root);
}

// Other processes on the machine, started by a shell of their own (so none of them is this
// program's child, none is handed to it while they run, and none shares its memory): `count` that
// sleep, or that spin. Ended, all of them, with the object.
struct OtherProcesses {
  pid_t holder = -1;
  OtherProcesses(int count, bool spin) {
    int ready[2];
    if (::pipe(ready) != 0) std::exit(1);
    const std::string script = "i=0; while [ $i -lt " + std::to_string(count) + " ]; do " +
                               (spin ? "(while :; do :; done) &" : "sleep 3600 &") +
                               " i=$((i+1)); done; echo ready; wait";
    holder = ::fork();
    if (holder < 0) std::exit(1);
    if (holder == 0) {
      // Whatever ends the bench ends the shell, and the end of the shell's group them all.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setpgid(0, 0);
      ::dup2(ready[1], 1);
      ::close(ready[0]);
      ::close(ready[1]);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(holder, holder);
    ::close(ready[1]);
    char c = 0;
    ssize_t got;
    while ((got = ::read(ready[0], &c, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) {
      std::fprintf(stderr, "the other processes could not be started\n");
      std::exit(1);
    }
    ::close(ready[0]);
  }
  ~OtherProcesses() {
    ::kill(-holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    proc::reap_adopted_zombies();  // those handed to us as the shell died
  }
};

double cpu_ms(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A sandboxed `true`: the median wall time, and the mean CPU time per command of this program and
// of its children (the shell, bubblewrap, the watches).
struct Cost {
  double wall, own_cpu, children_cpu;
};

Cost cost_of_true(int repetitions) {
  time_true(true, 2);  // warm-up
  const double own = cpu_ms(RUSAGE_SELF), children = cpu_ms(RUSAGE_CHILDREN);
  const double wall = time_true(true, repetitions);
  const int runs = repetitions + 2;
  return {wall, (cpu_ms(RUSAGE_SELF) - own) / runs, (cpu_ms(RUSAGE_CHILDREN) - children) / runs};
}

void load_rows(int repetitions) {
  std::vector<std::pair<const char*, zembra::SandboxConfinement>> modes;
  if (bwrap::usable()) modes.emplace_back("bubblewrap", zembra::SandboxConfinement::Bubblewrap);
  if (landlock::abi_version() >= 1) modes.emplace_back("fallback", zembra::SandboxConfinement::Landlock);
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("\na sandboxed true by what else runs (median wall; CPU per command: this program + its children):\n");
  const std::string busy = "busy loop on " + std::to_string(cores) + " cores";
  for (const auto& [label, load] : std::vector<std::pair<std::string, int>>{
           {"nothing else", 0}, {"1,500 other processes", 1}, {busy, 2}}) {
    std::optional<OtherProcesses> others;
    if (load == 1) others.emplace(1500, false);
    if (load == 2) others.emplace(cores, true);
    std::printf("%-24s", label.c_str());
    for (const auto& [name, mode] : modes) {
      zembra::force_sandbox_confinement(mode);
      const Cost c = cost_of_true(repetitions);
      std::printf("  %s %7.2f ms, CPU %5.2f + %5.2f ms", name, c.wall, c.own_cpu, c.children_cpu);
    }
    std::printf("\n");
  }
  zembra::force_sandbox_confinement(std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  // --mounts N, wherever it stands, taken out of the arguments.
  std::vector<char*> args;
  if (!bench::take_more_mounts(argc, argv, args)) return 1;
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const bool small_only = argc > 2 && std::string(argv[2]) == "--small-only";
  const bool load_only = argc > 2 && std::string(argv[2]) == "--load-only";
  const bool bwrap_only = argc > 2 && std::string(argv[2]) == "--bwrap-only";
  const int nested_only = argc > 3 && std::string(argv[2]) == "--nested" ? std::atoi(argv[3]) : -1;
  const bool kept_only = argc > 2 && std::string(argv[2]) == "--kept";
  char pattern[] = "/tmp/zembra-sandbox-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  std::ofstream(root / ".zembrarc") << "{}\n";
  std::ofstream(root / ".zembraignore") << ".git/\n";
  if (std::system(("git -C " + root.string() + " init -q").c_str()) != 0) return 1;
  auto session = std::make_unique<zembra::SessionStore>();
  session->project.project_root = root;
  zembra::init_state(std::move(session));
  proc::become_child_subreaper();

  if (nested_only >= 0) {
    guard_cost(nested_only, repetitions, /*fallback_cpu_only=*/true);
    fs::remove_all(root);
    zembra::reset_state_for_tests();
    return 0;
  }
  if (kept_only) {
    if (!bwrap::usable()) {
      std::printf("bubblewrap            not usable here\n");
      return 0;
    }
    kept_cost(repetitions, false);
    kept_cost(repetitions, true);
    fs::remove_all(root);
    zembra::reset_state_for_tests();
    return 0;
  }
  if (bwrap_only && bwrap::usable()) {
    zembra::force_sandbox_confinement(zembra::SandboxConfinement::Bubblewrap);
    const Cost c = cost_of_true(repetitions);
    std::printf("bubblewrap %7.2f ms, CPU %5.2f + %5.2f ms\n", c.wall, c.own_cpu, c.children_cpu);
    zembra::force_sandbox_confinement(std::nullopt);
  }
  if (load_only || bwrap_only) {
    if (load_only) load_rows(repetitions);
    fs::remove_all(root);
    zembra::reset_state_for_tests();
    return 0;
  }
  const double plain = time_true(false, repetitions);
  std::printf("unconfined            %7.2f ms\n", plain);
  if (bwrap::usable()) {
    zembra::force_sandbox_confinement(zembra::SandboxConfinement::Bubblewrap);
    const double t = time_true(true, repetitions);
    const double bare = time_bare_bwrap(root, repetitions);
    std::printf("bubblewrap            %7.2f ms  (+%.2f ms)\n", t, t - plain);
    std::printf("bare bubblewrap       %7.2f ms  (sandboxed run +%.2f ms over it)\n", bare, t - bare);
  } else {
    std::printf("bubblewrap            not usable here\n");
  }
  if (landlock::abi_version() >= 1) {
    zembra::force_sandbox_confinement(zembra::SandboxConfinement::Landlock);
    const double t = time_true(true, repetitions);
    std::printf("Landlock fallback     %7.2f ms  (+%.2f ms)\n", t, t - plain);
  } else {
    std::printf("Landlock fallback     not offered by this kernel\n");
  }
  load_rows(repetitions);
  zembra::force_sandbox_confinement(std::nullopt);
  fs::remove_all(root);
  std::printf("\nthe guard per command (look and restore), and the whole command, by nested repositories:\n");
  for (const int nested : {0, 13, 200}) guard_cost(nested, repetitions);
  if (!small_only) large_project(repetitions);
  zembra::reset_state_for_tests();
  return 0;
}
