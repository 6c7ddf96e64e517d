// What confinement adds to one command run without the user's approval: `true` run through the
// shell runner unconfined, under bubblewrap and under the Landlock fallback, in a small git
// repository (the guard records and checks its files each time, as it does for real commands).
//
// Usage: sandbox_bench [repetitions=40]
// Prints the median wall time of each mode and the difference to the unconfined run, and under
// bubblewrap the difference to bare bubblewrap started with the same arguments (what Zembra adds:
// the guard, the nested-repository walk, the socket list, the temporary folder, the clean-up).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/bwrap.hpp"
#include "platform/landlock.hpp"
#include "platform/process.hpp"
#include "platform/rt.hpp"
#include "nested_repos.hpp"
#include "sandbox_confinement.hpp"
#include "state.hpp"
#include "utils.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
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
  return median_ms(samples);
}

// Bare bubblewrap with the arguments a sandboxed `true` gets, started and waited for on the loop.
double time_bare_bwrap(const fs::path& root, int repetitions) {
  std::vector<double> samples;
  char pattern[] = "/tmp/zembra-bench-temp-XXXXXX";
  if (!::mkdtemp(pattern)) std::exit(1);
  const fs::path temp = pattern;
  const auto nested = zembra::find_nested_repos(root).git_entries;
  const auto spec = zembra::sandbox_bwrap_spec(root, temp, nested);
  const auto argv = bwrap::arguments(bwrap::program(), spec, {"/bin/sh", "-c", "true"});
  for (int i = 0; i < repetitions + 2; ++i) {
    const auto t0 = Clock::now();
    const auto r = rt::run_until_complete(proc::run(argv));
    const auto t1 = Clock::now();
    if (r.exit_code != 0) {
      std::fprintf(stderr, "bare bubblewrap failed: %s\n", r.err.c_str());
      std::exit(1);
    }
    if (i >= 2) samples.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  fs::remove_all(temp);
  return median_ms(samples);
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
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
  zembra::force_sandbox_confinement(std::nullopt);
  zembra::reset_state_for_tests();
  fs::remove_all(root);
  return 0;
}
