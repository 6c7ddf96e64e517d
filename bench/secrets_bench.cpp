// What hiding the user's secrets costs each command under bubblewrap, in two homes: an ordinary one
// (a few dozen entries, ~/.ssh, ~/.gnupg, ~/.config with gh in it, a history, ~/.git-credentials,
// ~/.zembra.json) and the same with 7 secrets linked into ~/dotfiles (absolute and relative links,
// per-file inside a hidden folder and whole folders), and the ordinary one with more entries at its
// top, 1,000 and 5,000 in all (each bound into the fresh home one by one), and the ordinary one with a browser profile
// of 5,000 files and one of 500,000 (a folder hidden whole, walked for the links in it, at the first
// command, and then walked again only where the kernel told of a change: its first command's part is
// printed too). Timed: Zembra's own part, step by step as confined_run prepares and starts a
// command (what the command may see and write, with the secrets found, what Zembra keeps shown
// read-only, the judgement of the ways to the secrets, the layout and whether a secret in it could
// only be covered, and the start's arguments: the composition of the fresh folders and its argument
// vector, or the whole layout's), wall and this thread's CPU time; then bubblewrap started that way (what the mounts
// cost the command's start), wall and the children's CPU time; and the CPU time of each step of
// Zembra's part. Median of the repetitions.
//
// The homes are made in the working folder (outside the temporary folder, which the layout
// replaces), or in $ZEMBRA_BENCH_OUTSIDE_DIR, and removed at the end.
//
// With --mounts N (root only), with N more mounts in the table (bench/more_mounts.hpp).
//
// Usage: secrets_bench [repetitions=200] [--mounts N] [--two-homes | --home-sizes]

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "more_mounts.hpp"
#include "platform/confine/bwrap.hpp"
#include "platform/confine/bwrap_compose.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "sandbox/kept_folders.hpp"
#include "sandbox/sandbox_confinement.hpp"

namespace fs = std::filesystem;
using bench::Clock;

namespace {

double ms_since(bench::Clock::time_point t0) { return bench::seconds_since(t0) * 1e3; }

// This thread's CPU time, in ms: less moved by what else the machine runs than the wall time.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The CPU time of the children waited for so far, in ms.
double children_cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// An ordinary home; with `dotfiles`, 7 of its secrets kept in ~/dotfiles and linked from their names.
void make_home(const fs::path& home, bool dotfiles) {
  for (const char* f : {".bashrc", ".profile", ".gitconfig", ".vimrc", ".tmux.conf", ".inputrc", ".wget-hsts",
                        ".selected_editor", ".sudo_as_admin_successful", ".zembra.json", ".zembra.key"})
    write(home / f, "x\n");
  for (const char* d : {"Documents", "Downloads", "Music", "Pictures", "Videos", "Desktop", "Templates", "Public",
                        "src", "work", "go", ".cargo", ".rustup", ".npm", ".vscode", ".java", ".mozilla/firefox",
                        ".local/bin", ".local/lib"})
    fs::create_directories(home / d);
  for (int i = 0; i < 25; ++i) write(home / ".config" / ("app" + std::to_string(i)) / "settings", "x\n");
  for (int i = 0; i < 10; ++i) write(home / ".local/share" / ("data" + std::to_string(i)) / "file", "x\n");
  write(home / ".gnupg/pubring.kbx", "k");
  write(home / ".gnupg/private-keys-v1.d/a.key", "k");
  write(home / ".ssh/id_ed25519.pub", "k");
  write(home / ".ssh/known_hosts", "k");
  write(home / ".ssh/config", "k");
  write(home / ".aws/config", "k");
  fs::create_directories(home / "project");
  struct Secret {
    const char* name;    // in the home
    const char* stored;  // in ~/dotfiles
    bool folder;
    bool relative;
  };
  const Secret secrets[] = {
      {".ssh/id_ed25519", "ssh/id_ed25519", false, true}, {".aws/credentials", "aws/credentials", false, false},
      {".bash_history", "bash_history", false, true},     {".git-credentials", "git-credentials", false, false},
      {".npmrc", "npmrc", false, true},                   {".config/gh", "gh", true, false},
      {".kube", "kube", true, true},
  };
  for (const Secret& s : secrets) {
    const fs::path stored = dotfiles ? home / "dotfiles" / s.stored : home / s.name;
    if (s.folder)
      write(stored / "hosts.yml", "token\n");
    else
      write(stored, "token\n");
    if (!dotfiles) continue;
    const fs::path name = home / s.name;
    fs::create_directories(name.parent_path());
    fs::create_symlink(s.relative ? stored.lexically_relative(name.parent_path()) : stored, name);
  }
  if (dotfiles) write(home / "dotfiles/README", "mine\n");
}

// An ordinary home with more entries at its top (each bound into the fresh home one by one), `entries`
// in all.
void make_sized_home(const fs::path& home, std::size_t entries) {
  make_home(home, false);
  std::size_t now = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home)) ++now;
  for (std::size_t i = 0; now < entries; ++i, ++now) write(home / (".tool-" + std::to_string(i) + "rc"), "x\n");
}

void time_home(const char* label, const fs::path& home, int repetitions) {
  ::setenv("HOME", home.c_str(), 1);
  const fs::path project = home / "project";
  const fs::path temp = home / "temp";
  fs::create_directories(temp);
  std::vector<double> own, own_cpu, bare, bare_cpu, spec_cpu, kept_cpu, held_cpu, layout_cpu, start_cpu;
  std::size_t arguments = 0;
  bool composed = false;
  double first = 0;  // the first command's Zembra part: the walk of the folders hidden whole, not yet kept
  for (int i = 0; i < repetitions + 2; ++i) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    zembra::SecretsFound found;  // what the hiding reached, judged as it is (as confined_run does)
    zembra::SandboxWritablePlaces places = zembra::sandbox_writable_places(project);
    bwrap::Spec spec = zembra::sandbox_bwrap_spec(project, temp, {}, &found, &places);
    const double c1 = thread_cpu_ms();
    const zembra::CommandReach reach = zembra::CommandReach::of(std::move(places), mount_table::current());
    if (const std::string why = zembra::sandbox_kept_folders_read_only(spec, spec.cwd, &reach); !why.empty()) {
      std::fprintf(stderr, "what Zembra keeps cannot be shown read-only: %s\n", why.c_str());
      std::exit(1);
    }
    const double c2 = thread_cpu_ms();
#ifndef ZEMBRA_BENCH_BEFORE_SECRETS_HELD
    if (const std::string why = zembra::sandbox_secrets_held(spec, spec.cwd, &found, &reach); !why.empty()) {
      std::fprintf(stderr, "a secret could be uncovered: %s\n", why.c_str());
      std::exit(1);
    }
#endif
    const double c3 = thread_cpu_ms();
    // The layout, and whether a secret in it could only be covered.
    const bwrap::Layout layout = bwrap::layout(spec);
    // The costs measured are those of secrets left out of their folders: one only covered would be
    // watched instead.
    if (!layout.covered_files.empty()) {
      std::fprintf(stderr, "a secret could only be covered: %s\n", layout.covered_files.front().path.c_str());
      std::exit(1);
    }
    const double c4 = thread_cpu_ms();
    // The start, as confined_run makes it: the fresh folders built before bubblewrap where they can
    // be, with the composed arguments; else the whole layout's arguments and its descriptors.
    spec.entry_fds_from = 3;
    std::unique_ptr<bwrap::Composition> composition;
    if (bwrap::compose_wanted()) composition = bwrap::Composition::of(spec, layout);
    proc::RunOptions bound;
    std::vector<std::string> argv;
    if (composition) {
      bound.prelude = composition->prelude();
      argv = bwrap::arguments(bwrap::program(), spec, layout, {"/bin/true"}, true);
    } else {
      bound.passed_fds = *layout.entry_fds;
      argv = bwrap::arguments(bwrap::program(), spec, layout, {"/bin/true"});
    }
    const double t = ms_since(t0);
    const double c = thread_cpu_ms() - c0;
    arguments = argv.size();
    composed = composition != nullptr;
    const auto t1 = Clock::now();
    const double k0 = children_cpu_ms();
    if (rt::run_until_complete(proc::run(argv, bound)).exit_code != 0) std::exit(1);
    const double b = ms_since(t1);
    const double k = children_cpu_ms() - k0;
    if (i == 0) first = t;
    if (i < 2) continue;
    own.push_back(t);
    own_cpu.push_back(c);
    spec_cpu.push_back(c1 - c0);
    kept_cpu.push_back(c2 - c1);
    held_cpu.push_back(c3 - c2);
    layout_cpu.push_back(c4 - c3);
    start_cpu.push_back(c0 + c - c4);
    bare.push_back(b);
    bare_cpu.push_back(k);
  }
  std::printf("%-30s Zembra's part %6.3f ms (CPU %6.3f ms)   bubblewrap%s %6.2f ms (CPU %5.2f ms)   %zu arguments\n",
              label, bench::median(own), bench::median(own_cpu), composed ? ", composed," : "", bench::median(bare),
              bench::median(bare_cpu), arguments);
  std::printf("%-30s first command's Zembra part %8.3f ms\n", "", first);
  std::printf("%-30s CPU: view and secrets found %6.3f, kept folders %6.3f, judgement of the ways %6.3f, layout %6.3f, "
              "start's arguments %6.3f ms\n",
              "", bench::median(spec_cpu), bench::median(kept_cpu), bench::median(held_cpu), bench::median(layout_cpu),
              bench::median(start_cpu));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  if (!bench::take_more_mounts(argc, argv, args)) return 1;
  // --two-homes: only the ordinary home and the dotfiles one; --home-sizes: only homes of 50, 1,000
  // and 5,000 entries (quick rounds to compare builds).
  bool two_homes = false, home_sizes = false;
  for (int i = 1; i < argc;)
    if (const std::string a = argv[i]; a == "--two-homes" || a == "--home-sizes") {
      (a == "--two-homes" ? two_homes : home_sizes) = true;
      args.erase(args.begin() + i);
      argc = static_cast<int>(args.size());
      argv = args.data();
    } else {
      ++i;
    }
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  if (!bwrap::usable()) {
    std::printf("bubblewrap not usable here\n");
    return 0;
  }
  const fs::path top = bench::own_folder("zembra-secrets-bench");
  if (top.empty()) return 1;
  if (home_sizes) {
    // Each an ordinary home with more entries at its top, all bound into the fresh home one by one.
    for (const auto& [entries, label] : {std::pair<std::size_t, const char*>{50, "a home of 50 entries:"},
                                         {1000, "a home of 1,000 entries:"},
                                         {5000, "a home of 5,000 entries:"}}) {
      const fs::path home = top / ("sized-" + std::to_string(entries));
      make_sized_home(home, entries);
      time_home(label, home, repetitions);
    }
    return 0;
  }
  make_home(top / "ordinary", false);
  make_home(top / "dotfiles", true);
  time_home("an ordinary home:", top / "ordinary", repetitions);
  time_home("7 secrets linked to dotfiles:", top / "dotfiles", repetitions);
  if (two_homes) return 0;
  make_sized_home(top / "crowded", 1000);
  time_home("a home of 1,000 entries:", top / "crowded", repetitions);
  make_sized_home(top / "crowded-more", 5000);
  time_home("a home of 5,000 entries:", top / "crowded-more", repetitions);
  // A browser profile hidden whole, walked for the links in it: 5,000 files in 100 folders.
  make_home(top / "profile", false);
  for (int i = 0; i < 5000; ++i)
    write(top / "profile/.mozilla/firefox/x.default/storage" / std::to_string(i % 100) / std::to_string(i), "x\n");
  time_home("a browser profile of 5,000 files:", top / "profile", repetitions);
  // A large one (a long-used browser's): 500,000 files in 5,000 folders, walked once and then kept.
  make_home(top / "large", false);
  for (int i = 0; i < 500000; ++i)
    write(top / "large/.mozilla/firefox/x.default/storage" / std::to_string(i % 5000) / std::to_string(i), "");
  time_home("a browser profile of 500,000 files:", top / "large", std::min(repetitions, 20));
  return 0;
}
