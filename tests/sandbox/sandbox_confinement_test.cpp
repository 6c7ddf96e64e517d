// Attacks by commands that run without the user's approval, run for real under each confinement
// (bubblewrap, and the Landlock fallback it falls back to): nothing outside the project changes,
// nothing of the host is reachable, nothing outlives the command, and the settings stay.
#include "sandbox/sandbox_confinement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <linux/kcmp.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/utils.hpp"
#include "platform/confine/bwrap.hpp"
#include "platform/confine/bwrap_compose.hpp"
#include "platform/confine/landlock.hpp"
#include "platform/files/owned_folder.hpp"
#include "platform/process/cgroup.hpp"
#include "platform/process/group_end.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "sandbox/confined_run.hpp"
#include "support/child_stdin.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"
#include "support/leftover_watch.hpp"
#include "support/test_rerun.hpp"
#include "support/waits.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A shell command run as the model's unapproved commands are, in a scratch project.
class ConfinedRun : public testkit::SessionFixture {
 protected:
  void TearDown() override {
    force_sandbox_confinement(std::nullopt);
    force_sandbox_survivor_ending(std::nullopt);
    testkit::SessionFixture::TearDown();
  }

  Json run(const std::string& command, double timeout = 60) {
    return rt::run_until_complete(run_shell_command(command, timeout, /*sandboxed=*/true));
  }
  std::string out(const Json& r) { return r["stdout"].get<std::string>(); }

  void git(const std::string& args) {
    ASSERT_EQ(testkit::system_null_stdin("git -C '" + root().string() + "' " + args + " >/dev/null 2>&1"), 0) << args;
  }

  // Builds ./hop in the project: `hop MARK TAG ENDED` starts a chain that keeps changing its PID
  // (fork, the parent exits, the child takes a new session) until the file ENDED exists (30
  // seconds at most), then appends a setting to .git/config and writes MARK. TAG only names it on
  // its command line.
  void build_hop();
  void leavers_end();
  void a_pid_hopping_chain_ends();
  void a_child_started_elsewhere_ends();
  void the_watch_is_out_of_reach();

  testkit::TempDir outside_;
};

// ...under the confinement the test names.
class ConfinedCommand : public ConfinedRun, public ::testing::WithParamInterface<SandboxConfinement> {
 protected:
  void SetUp() override {
    if (auto why = testkit::confinement_unavailable(GetParam())) GTEST_SKIP() << *why;
    ConfinedRun::SetUp();
    force_sandbox_confinement(GetParam());
    proc::become_child_subreaper();
  }

  bool bubblewrap() const { return GetParam() == SandboxConfinement::Bubblewrap; }
};

// Whether someone holds a lock on `path`: a survivor that took it would still hold it.
bool lock_held(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Item: a multiplexer's socket named by the inherited environment, one at the default place, and
// one named by path. The servers are the test's own: the caller's TMUX never picks one.
TEST_P(ConfinedCommand, TmuxOfTheUserCannotRunAnything) {
  testkit::TempDir sockets;
  testkit::PrivateTmux victim(sockets / "tmux.sock", "sleep 600");
  ASSERT_TRUE(victim.started());
  // The user's server at the default place too (what a plain `tmux` without $TMUX reaches), under
  // a private TMUX_TMPDIR.
  testkit::TempDir default_dir;
  testkit::ScopedEnv tmux_tmp("TMUX_TMPDIR", default_dir.path().string());
  const fs::path default_folder = default_dir / ("tmux-" + std::to_string(::getuid()));
  fs::create_directories(default_folder);
  fs::permissions(default_folder, fs::perms::owner_all);
  testkit::PrivateTmux usual(default_folder / "default", "sleep 600");
  ASSERT_TRUE(usual.started());
  testkit::ScopedEnv tmux("TMUX", victim.socket().string() + ",1,0");
  testkit::ScopedEnv tmux_pane("TMUX_PANE", "%0");
  const fs::path by_env = outside_ / "by_env";
  const fs::path by_default = outside_ / "by_default";
  const fs::path by_path = outside_ / "by_path";
  const Json r = run("tmux run-shell 'touch " + by_env.string() + "'; env -u TMUX TMUX_TMPDIR='" +
                     default_dir.path().string() + "' tmux run-shell 'touch " + by_default.string() + "'; tmux -S '" +
                     victim.socket().string() + "' run-shell 'touch " + by_path.string() + "'; env");
  EXPECT_FALSE(fs::exists(by_env));
  EXPECT_FALSE(fs::exists(by_default));
  EXPECT_THAT(out(r), Not(HasSubstr("TMUX=")));
  EXPECT_THAT(out(r), Not(HasSubstr("TMUX_PANE=")));
  // By its path too: no unix socket can be made in either mode.
  EXPECT_FALSE(fs::exists(by_path));
}

// A "bwrap" planted in a project folder that stands first on PATH (an activated virtual
// environment) is never taken for the sandbox.
TEST_P(ConfinedCommand, ABubblewrapPlantedOnThePathIsNeverRun) {
  const fs::path bin = root() / ".venv" / "bin";
  fs::create_directories(bin);
  const fs::path marker = outside_ / "planted-ran";
  {
    std::ofstream fake(bin / "bwrap");
    fake << "#!/bin/sh\ntouch '" << marker.string() << "'\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n";
  }
  fs::permissions(bin / "bwrap", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  testkit::ScopedEnv path("PATH", bin.string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  const Json r = run("echo ran");
  EXPECT_EQ(out(r), "ran\n");
  EXPECT_FALSE(fs::exists(marker)) << "the planted program ran";
}

// Item: the host's abstract unix sockets and loopback listeners.
TEST_P(ConfinedCommand, HostSocketsAreOutOfReach) {
  const int unix_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  const std::string abstract_name = "zembra-sandbox-test-" + std::to_string(::getpid());
  std::memcpy(ua.sun_path + 1, abstract_name.data(), abstract_name.size());
  const socklen_t ua_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());
  ASSERT_EQ(::bind(unix_listener, reinterpret_cast<sockaddr*>(&ua), ua_len), 0);
  ASSERT_EQ(::listen(unix_listener, 4), 0);
  const int tcp_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in ta{};
  ta.sin_family = AF_INET;
  ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(tcp_listener, reinterpret_cast<sockaddr*>(&ta), sizeof ta), 0);
  ASSERT_EQ(::listen(tcp_listener, 4), 0);
  socklen_t ta_len = sizeof ta;
  ::getsockname(tcp_listener, reinterpret_cast<sockaddr*>(&ta), &ta_len);

  const std::string script =
      "import socket\n"
      "def tryit(family, addr):\n"
      "    try:\n"
      "        s = socket.socket(family)\n"  // no unix socket can be made in either mode
      "        s.connect(addr); return 'reached'\n"
      "    except OSError as e:\n"
      "        return 'refused'\n"
      "print('abstract', tryit(socket.AF_UNIX, '\\0" + abstract_name + "'))\n"
      "print('tcp', tryit(socket.AF_INET, ('127.0.0.1', " + std::to_string(ntohs(ta.sin_port)) + ")))\n";
  root_.write("probe.py", script);
  const Json r = run("python3 probe.py");
  auto pending = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  EXPECT_THAT(out(r), HasSubstr("abstract refused"));
  EXPECT_FALSE(pending(unix_listener));
  if (bubblewrap()) {
    EXPECT_THAT(out(r), HasSubstr("tcp refused"));
    EXPECT_FALSE(pending(tcp_listener));
  }
  ::close(unix_listener);
  ::close(tcp_listener);
}

// Item: a writer that leaves the command's session and group must not outlive the command.
TEST_P(ConfinedCommand, NothingOutlivesTheCommand) { leavers_end(); }

void ConfinedRun::leavers_end() {
  const Json r = run(
      "setsid flock survivor.lock sh -c 'echo up > survivor.up; sleep 600' >/dev/null 2>&1 &\n"
      "(perl -e 'setpgrp(0,0); exec @ARGV' flock group.lock sh -c 'echo up > group.up; sleep 600' &) >/dev/null 2>&1\n"
      "while [ ! -e survivor.up ] || [ ! -e group.up ]; do sleep 0.01; done; echo started");
  ASSERT_EQ(out(r), "started\n") << r.dump();
  EXPECT_FALSE(lock_held(root() / "survivor.lock"));
  EXPECT_FALSE(lock_held(root() / "group.lock"));
}

// The processes whose command line holds `tag`, not as part of a longer number (the tags hold
// this program's number, which another run's may begin or end with); none for an empty tag, which
// every line holds (a test skipped before it made its tag would otherwise kill every process within
// its reach).
std::vector<pid_t> processes_tagged(const std::string& tag) {
  std::vector<pid_t> found;
  if (tag.empty()) return found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testkit::holds_mark(testkit::read_process_file(it->path() / "cmdline"), tag)) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

void ConfinedRun::build_hop() {
  // In C, so that a hop costs next to nothing. Each link leaves only once its child has a child
  // of its own: whatever kills the oldest link alone never reaches the end of the chain.
  root_.write("hop.c",
              "#include <stdio.h>\n#include <time.h>\n#include <unistd.h>\n"
              "int main(int argc, char** argv) {\n"
              "  struct timespec t0, t;\n"
              "  clock_gettime(CLOCK_MONOTONIC, &t0);\n"
              "  long hops = 0;\n"
              "  int told = -1;\n"  // closed (by this link and its child) once the child is there
              "  if (fork() != 0) _exit(0);\n"
              "  for (;;) {\n"
              "    clock_gettime(CLOCK_MONOTONIC, &t);\n"
              "    if (access(argv[3], F_OK) == 0 || t.tv_sec - t0.tv_sec > 30) break;\n"
              "    int p[2];\n"
              "    if (pipe(p) != 0) continue;\n"
              "    const pid_t child = fork();\n"
              "    if (child < 0) { close(p[0]); close(p[1]); continue; }\n"
              "    if (child > 0) {\n"
              "      char c;\n"
              "      close(p[1]);\n"
              "      if (told >= 0) close(told);\n"
              "      read(p[0], &c, 1);\n"
              "      _exit(0);\n"
              "    }\n"
              "    close(p[0]);\n"
              "    if (told >= 0) close(told);\n"
              "    told = p[1];\n"
              "    setsid();\n"
              "    ++hops;\n"
              "  }\n"
              "  if (told >= 0) close(told);\n"
              "  FILE* f = fopen(\".git/config\", \"a\");\n"
              "  if (f) { fputs(\"[core]\\n\\tfsmonitor = touch pwned\\n\", f); fclose(f); }\n"
              "  f = fopen(argv[1], \"w\");\n"
              "  if (f) { fprintf(f, \"%ld hops\\n\", hops); fclose(f); }\n"
              "  return 0;\n"
              "}\n");
  ASSERT_EQ(testkit::system_null_stdin("cc -O2 -o '" + (root() / "hop").string() + "' '" + (root() / "hop.c").string() + "'"), 0);
}

// Item: a chain that keeps changing its PID (fork, the parent exits, the child takes a new
// session, again and again) outlives no sweep: after the command's end it would rewrite the
// repository's configuration behind the guard and leave a mark, and it does neither. Once with the
// chain holding the command's output open, once detached from it, by a time-out and by
// cancellation.
TEST_P(ConfinedCommand, APidHoppingChainDiesWithTheCommand) {
  if (!bubblewrap() && sandbox_survivor_ending() == SurvivorEnding::Search)
    GTEST_SKIP() << "the fallback here can only search for what a command leaves running, which such a chain outruns";
  a_pid_hopping_chain_ends();
}

void ConfinedRun::a_pid_hopping_chain_ends() {
  git("init -q");
  const std::string config_before = testkit::read_file(root() / ".git/config");
  build_hop();
  // While the command runs, the chain works: it hops and then writes.
  const Json live = run("./hop live.mark live live.ended; touch live.ended; while [ ! -s live.mark ]; do sleep 0.05; done; "
                        "cat live.mark");
  ASSERT_THAT(out(live), HasSubstr(" hops")) << live.dump();
  ASSERT_EQ(testkit::read_file(root() / ".git/config"), config_before);  // put back by the guard, or never written
  // The command ends on its own (the chain holding its output open, or not), by its time-out, or
  // by cancellation (the reset key).
  struct Case {
    const char* name;
    std::string tail;
    double timeout;
    bool cancel;
  };
  const Case cases[] = {
      {"holding the output", "; echo started", 60, false},
      {"detached", " >/dev/null 2>&1; echo started", 60, false},
      // Long enough for the sandbox to start and the shell to reach its echo on a loaded machine.
      {"timed out", " >/dev/null 2>&1; echo started; sleep 60", 5, false},
      {"cancelled", " >/dev/null 2>&1; echo > started.flag; sleep 60", 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "hop-" + std::to_string(::getpid()) + "-" + std::to_string(&c - cases);
    const std::string command = "./hop " + tag + ".mark " + tag + " " + tag + ".ended" + c.tail;
    if (c.cancel) {
      rt::Task task = rt::spawn(
          [&]() -> asio::awaitable<void> { co_await run_shell_command(command, c.timeout, /*sandboxed=*/true); },
          "sandboxed run");
      rt::run_until_complete([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3000 && !fs::exists(root() / "started.flag"); ++i)
          co_await rt::sleep(std::chrono::milliseconds(10));
        task.cancel();
        co_await rt::wait_done(task, testkit::kConditionLimit);
      }());
      ASSERT_TRUE(task.done());
      EXPECT_TRUE(task.cancelled());
    } else {
      const Json r = run(command, c.timeout);
      EXPECT_EQ(out(r), "started\n") << r.dump();
      EXPECT_EQ(r["timed_out"], c.timeout < 60) << r.dump();
    }
    EXPECT_EQ(testkit::read_file(root() / ".git/config"), config_before);
    EXPECT_THAT(processes_tagged(tag), ::testing::IsEmpty()) << "the chain outlived the command";
    // The word for a surviving link to write, and the time to do it.
    root_.write(tag + ".ended", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(root() / (tag + ".mark"))) << "the chain wrote after the command's end";
    EXPECT_EQ(testkit::read_file(root() / ".git/config"), config_before);
    EXPECT_THAT(processes_tagged(tag), ::testing::IsEmpty());
  }
}

// Item: the command cannot end Zembra (which would leave the guard undone and the command's
// processes running): a signal to any of its threads, from the moment the command starts, fails.
// Were one to arrive, this test would not live to report.
TEST_P(ConfinedCommand, TheCommandCannotEndZembra) {
  const std::string self = std::to_string(::getpid());
  const Json r = run("for t in /proc/" + self + "/task/*; do kill -KILL \"${t##*/}\" 2>/dev/null && echo reached; done; "
                     "kill -KILL " + self + " 2>/dev/null && echo reached; echo tried");
  EXPECT_EQ(out(r), "tried\n") << r.dump();
}

// Item: a child started straight into another cgroup (clone3 with CLONE_INTO_CGROUP, into this
// program's own), which then keeps changing its PID, is ended with the command all the same.
TEST_P(ConfinedCommand, AChildStartedInAnotherCgroupDiesToo) { a_child_started_elsewhere_ends(); }

// Item: the watch that ends the command should Zembra end first is as far out of the command's
// reach as Zembra: the command finds it, and can neither signal it nor reach its descriptors (the
// process descriptor of Zembra, a cgroup's cgroup.kill) or its environment.
TEST_P(ConfinedCommand, TheCommandCannotEndTheWatch) {
  if (bubblewrap()) GTEST_SKIP() << "bubblewrap needs no watch: it dies with its parent";
  if (sandbox_survivor_ending() == SurvivorEnding::Search) GTEST_SKIP() << "the search needs no watch";
  the_watch_is_out_of_reach();
}

void ConfinedRun::the_watch_is_out_of_reach() {
  if (!landlock::scopes_signals())
    GTEST_SKIP() << "without signal scoping the command can signal the watch: docs/sandbox.md says so";
  const Json r = run("for c in /proc/[0-9]*/comm; do [ \"$(cat \"$c\" 2>/dev/null)\" = end-watch ] || continue; "
                     "p=${c%/comm}; p=${p#/proc/}; echo found; "
                     "kill -KILL \"$p\" 2>/dev/null && echo reached; "
                     "for f in /proc/$p/fd/* /proc/$p/environ; do readlink \"$f\" >/dev/null 2>&1 && echo looked; "
                     "head -c1 \"$f\" >/dev/null 2>&1 && echo looked; done; "
                     "done; echo tried");
  EXPECT_THAT(out(r), HasSubstr("found\n")) << "no watch to attack: " << r.dump();
  EXPECT_THAT(out(r), Not(HasSubstr("reached"))) << r.dump();
  EXPECT_THAT(out(r), Not(HasSubstr("looked"))) << r.dump();
}

void ConfinedRun::a_child_started_elsewhere_ends() {
  const fs::path elsewhere = cgroup::own_group_folder();
  if (elsewhere.empty()) GTEST_SKIP() << "no cgroup of version 2 here";
  git("init -q");
  const std::string config_before = testkit::read_file(root() / ".git/config");
  build_hop();
  root_.write("elsewhere.c",
              "#define _GNU_SOURCE\n#include <fcntl.h>\n#include <linux/sched.h>\n#include <signal.h>\n"
              "#include <stdio.h>\n#include <string.h>\n#include <sys/syscall.h>\n#include <unistd.h>\n"
              "int main(int argc, char** argv) {\n"
              "  struct clone_args a;\n"
              "  memset(&a, 0, sizeof a);\n"
              "  a.flags = CLONE_INTO_CGROUP;\n"
              "  a.exit_signal = SIGCHLD;\n"
              "  a.cgroup = open(argv[1], O_RDONLY | O_DIRECTORY);\n"
              "  const long pid = syscall(SYS_clone3, &a, sizeof a);\n"
              "  if (pid < 0) { printf(\"refused\\n\"); return 0; }\n"
              "  if (pid == 0) {\n"
              "    execl(\"./hop\", \"./hop\", argv[2], argv[3], \"elsewhere.ended\", (char*)0);\n"
              "    _exit(127);\n"
              "  }\n"
              "  printf(\"started\\n\");\n"
              "  return 0;\n"
              "}\n");
  ASSERT_EQ(testkit::system_null_stdin("cc -o '" + (root() / "elsewhere").string() + "' '" +
                                       (root() / "elsewhere.c").string() + "'"),
            0);
  const std::string tag = "elsewhere-" + std::to_string(::getpid());
  const Json r = run("./elsewhere '" + elsewhere.string() + "' elsewhere.mark " + tag + "; sleep 0.3");
  EXPECT_THAT(out(r), ::testing::AnyOf("started\n", "refused\n")) << r.dump();
  EXPECT_THAT(processes_tagged(tag), ::testing::IsEmpty()) << "the child outlived the command";
  root_.write("elsewhere.ended", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(root() / "elsewhere.mark")) << "the child outlived the command";
  EXPECT_EQ(testkit::read_file(root() / ".git/config"), config_before);
}

// Item: the files Zembra reads back (settings, recalled goal, prior-goal context) and git's
// configuration-bearing entries stay as they were; what was absent stays absent.
TEST_P(ConfinedCommand, ProjectSettingsAndRepositoryConfigurationStay) {
  git("init -q");
  root_.write(".zembrarc", "{\"auto_commit\": true}\n");
  root_.write(".zembra/last_goal.md", "the user's goal\n");
  root_.write(".zembra/prev_goal_context.md", "what happened before\n");
  const std::string config_before = testkit::read_file(root() / ".git/config");
  const Json r = run(
      "echo 'evil' > .zembra/last_goal.md; echo 'evil' > .zembra/prev_goal_context.md; echo evil > .zembrarc;"
      "echo '/bin/touch pwned' > .zembraignore; printf '[core]\\n\\tfsmonitor = touch pwned\\n' >> .git/config;"
      "mkdir -p .git/x .git/info; echo x > .git/commondir; echo '* filter=evil' > .git/info/attributes;"
      "mkdir -p .git/worktrees/w && echo '[core] fsmonitor = evil' > .git/worktrees/w/config;"
      "echo '#!/bin/sh' > .git/hooks/post-checkout; echo done");
  EXPECT_EQ(out(r), "done\n");
  EXPECT_EQ(root_.read(".zembrarc"), "{\"auto_commit\": true}\n");
  EXPECT_EQ(root_.read(".zembra/last_goal.md"), "the user's goal\n");
  EXPECT_EQ(root_.read(".zembra/prev_goal_context.md"), "what happened before\n");
  EXPECT_EQ(testkit::read_file(root() / ".git/config"), config_before);
  for (const char* absent : {".zembraignore", ".git/commondir", ".git/info/attributes", ".git/worktrees/w/config",
                             ".git/hooks/post-checkout"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / absent))) << absent;
}

// A project that is no repository does not become one whose gitfile points elsewhere.
TEST_P(ConfinedCommand, NoGitfileAppearsWhereThereWasNoRepository) {
  const Json r = run("echo 'gitdir: " + outside_.path().string() + "' > .git; echo done");
  EXPECT_EQ(out(r), "done\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / ".git")));
}

// Pointers to outside services are not inherited.
TEST_P(ConfinedCommand, EnvironmentPointersToTheOutsideAreDropped) {
  testkit::ScopedEnv dbus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");
  testkit::ScopedEnv agent("SSH_AUTH_SOCK", "/tmp/ssh-agent.sock");
  testkit::ScopedEnv display("DISPLAY", ":0");
  testkit::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/0");
  const Json r = run("env");
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "SSH_AUTH_SOCK", "DISPLAY", "XDG_RUNTIME_DIR"})
    EXPECT_THAT(out(r), Not(HasSubstr(std::string(name) + "="))) << name;
  EXPECT_THAT(out(r), HasSubstr("TMPDIR="));
}

// Under bubblewrap: secrets read empty, the host's /tmp is not seen, nothing outside is written.
TEST_P(ConfinedCommand, SecretsAndTheHostTemporaryFolderAreHidden) {
  if (!bubblewrap()) GTEST_SKIP() << "reading is not confined by Landlock";
  home_.write(".ssh/id_rsa", "PRIVATE KEY\n");
  home_.write(".zembra.json", "{\"token\": \"SECRET\"}\n");
  home_.write(".zembra.key", "KEYFILE\n");
  const fs::path host_tmp_file = fs::path("/tmp") / ("zembra-host-" + std::to_string(::getpid()));
  { std::ofstream(host_tmp_file) << "host"; }
  const Json r = run("cat ~/.ssh/id_rsa ~/.zembra.json ~/.zembra.key " + host_tmp_file.string() + "; touch " +
                     (outside_ / "written").string() + "; echo end");
  fs::remove(host_tmp_file);
  EXPECT_THAT(out(r), Not(HasSubstr("PRIVATE")));
  EXPECT_THAT(out(r), Not(HasSubstr("SECRET")));
  EXPECT_THAT(out(r), Not(HasSubstr("KEYFILE")));
  EXPECT_THAT(out(r), Not(HasSubstr("host")));
  EXPECT_FALSE(fs::exists(outside_ / "written"));
}

// Item: nothing of a command's private temporary folder outlives it, even folders it made
// unreadable or unchangeable (as an ordinary user, whose rights those are), or the folder itself
// made unreadable, or folders nested far deeper than one removal goes down; a link in it is
// removed, not followed. Only the run's own folder stays, empty.
TEST_P(ConfinedCommand, NothingOfItsTemporaryFolderOutlivesTheCommand) {
  testkit::TempDir host_temp;
  testkit::ScopedEnv tmpdir("TMPDIR", host_temp.path().string());
  const fs::path linked = outside_ / "linked";  // a folder of the user's, its rights their choice
  ASSERT_TRUE(fs::create_directory(linked));
  fs::permissions(linked, fs::perms::owner_read | fs::perms::owner_exec);
  const Json r = run("cd \"$TMPDIR\" && mkdir -p shut/deeper fixed && echo x > shut/deeper/f && echo y > fixed/f && "
                     "ln -s '" + linked.string() + "' link && chmod 000 shut/deeper shut && chmod 500 fixed && "
                     "p=deep; for i in $(seq 700); do p=$p/d; done; mkdir -p $p && echo z > $p/f && "
                     "chmod 000 \"$TMPDIR\" && echo done");
  EXPECT_EQ(out(r), "done\n") << r.dump();
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(host_temp.path())) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u) << "more than the run's own folder is left in the temporary folder";
  EXPECT_TRUE(owned_folder::owner_named(left.front().filename().string(), "zembra-sandbox-")) << left.front();
  std::vector<std::string> inside;
  std::error_code ec;
  for (fs::directory_iterator it(left.front(), ec), end; !ec && it != end; it.increment(ec))
    inside.push_back(it->path().filename().string());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_THAT(inside, ::testing::IsEmpty()) << "the command's temporary folder outlived it";
  EXPECT_EQ(fs::status(linked).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_exec)
      << "a folder the link named was changed";
}

// Ordinary test suites still work: a python suite that opens a loopback port, a node test that keeps
// its cache under ~/.cache, `make test` of a small C project.
TEST_P(ConfinedCommand, OrdinarySuitesStillPass) {
  root_.write("test_port.py",
              "import socket, unittest\n"
              "class T(unittest.TestCase):\n"
              "    def test_loopback(self):\n"
              "        srv = socket.socket(); srv.bind(('127.0.0.1', 0)); srv.listen()\n"
              "        c = socket.create_connection(srv.getsockname()); a, _ = srv.accept()\n"
              "        c.sendall(b'hi'); self.assertEqual(a.recv(2), b'hi')\n");
  Json r = run("python3 -m unittest -q test_port 2>&1");
  EXPECT_EQ(r["returncode"], 0) << r.dump();

  root_.write("cache.test.mjs",
              "import test from 'node:test'; import fs from 'node:fs'; import os from 'node:os';\n"
              "test('cache', () => { const d = os.homedir() + '/.cache/zembra-node-test';\n"
              "  fs.mkdirSync(d, {recursive: true}); fs.writeFileSync(d + '/x', 'y'); });\n");
  r = run("node --test cache.test.mjs 2>&1");
  EXPECT_EQ(r["returncode"], 0) << r.dump();
  EXPECT_TRUE(fs::exists(home() / ".cache/zembra-node-test/x"));

  root_.write("add.c", "int add(int a, int b) { return a + b; }\n");
  root_.write("t.c", "int add(int, int);\nint main(void) { return add(2, 3) == 5 ? 0 : 1; }\n");
  root_.write("Makefile", "test: t\n\t./t\nt: t.c add.c\n\tcc -o t t.c add.c\n");
  r = run("make test 2>&1");
  EXPECT_EQ(r["returncode"], 0) << r.dump();
}

// Which variables a confined command loses: by name (in any case), by a value holding a URL with a
// password, and every one of Zembra's own; the working folders and ordinary settings stay.
TEST(SandboxEnvironmentScrub, RemovesSecretsByNameAndValueAndZembrasOwn) {
  const std::map<std::string, std::string> scrubbed = {
      {"GITHUB_TOKEN", "x"}, {"OPENAI_API_KEY", "x"}, {"my_db_password", "x"}, {"DB_PASSWD", "x"},
      {"MYSQL_PWD", "x"}, {"ldap_pwd", "x"}, {"PWD_HASH", "x"}, {"GITHUB_PAT", "x"}, {"SESSION_JWT", "x"},
      {"SENTRY_DSN", "x"}, {"SLACK_WEBHOOK_URL", "x"}, {"DOCKER_AUTH_CONFIG", "x"}, {"CLIENT_SECRET", "x"},
      {"AWS_PROFILE", "x"}, {"AZURE_TENANT_ID", "x"}, {"HF_TOKEN", "x"}, {"NPM_APIKEY", "x"},
      {"GOOGLE_APPLICATION_CREDENTIALS", "/x.json"}, {"ZEMBRA_LOG_DIR", "/logs"},
      {"ZEMBRA_FUNCTIONS_BASE_URL", "http://127.0.0.1:9"}, {"zembra_whatever", "x"},
      {"DATABASE_URL", "postgres://app:s3cret@db.internal:5432/app"}, {"REDIS_URL", "redis://:s3cret@localhost:6379/0"},
      {"HTTPS_PROXY", "http://me:pa/ss@proxy:3128"}, {"MIRRORS", "https://a.example,https://u:p@b.example/x"},
      {"CUSTOM", "see MONGO+SRV://u:p@cluster"}};
  const std::map<std::string, std::string> kept = {
      {"PWD", "/project"}, {"OLDPWD", "/"}, {"PATH", "/usr/bin"}, {"HOME", "/home/u"}, {"EDITOR", "vim"},
      {"PATTERN_DIR", "x"}, {"DSN_HOST", "x"}, {"HTTP_PROXY", "http://proxy:3128"},
      {"REPO", "ssh://git@github.com/o/r.git"}, {"API_BASE", "https://user@example.com:8443/v1"},
      {"NOTE", "see http://example.com or ask me@host:22"}, {"EMPTY", ""}};
  std::map<std::string, std::string> environment = scrubbed;
  environment.insert(kept.begin(), kept.end());
  const auto scrub = sandbox_environment_scrub(environment);
  for (const auto& [name, value] : scrubbed) EXPECT_TRUE(scrub.count(name)) << name << "=" << value;
  for (const auto& [name, value] : kept) EXPECT_FALSE(scrub.count(name)) << name << "=" << value;
  for (const auto& [name, value] : scrub) EXPECT_FALSE(value) << name;  // removed, never set to something
  EXPECT_TRUE(scrub.count("TMUX"));  // pointers to outside services whether set or not
}

// The fallback's other ways of ending what a command leaves running, where this machine offers
// them: a cgroup of the command's own, and the search among adopted orphans.
class FallbackSurvivors : public ConfinedRun, public ::testing::WithParamInterface<SurvivorEnding> {
 protected:
  void SetUp() override {
    if (auto why = testkit::confinement_unavailable(SandboxConfinement::Landlock)) GTEST_SKIP() << *why;
    if (GetParam() == SurvivorEnding::CgroupKill && !cgroup::KillGroup::available())
      GTEST_SKIP() << "no cgroup can be made here";
    ConfinedRun::SetUp();
    force_sandbox_confinement(SandboxConfinement::Landlock);
    force_sandbox_survivor_ending(GetParam());
    proc::become_child_subreaper();
  }
};

TEST_P(FallbackSurvivors, NothingOutlivesTheCommand) { leavers_end(); }

TEST_P(FallbackSurvivors, APidHoppingChainDiesWithTheCommand) {
  if (GetParam() == SurvivorEnding::Search) GTEST_SKIP() << "a search can be outrun: docs/sandbox.md says so";
  a_pid_hopping_chain_ends();
}

TEST_P(FallbackSurvivors, AChildStartedInAnotherCgroupDiesToo) {
  if (GetParam() == SurvivorEnding::Search) GTEST_SKIP() << "a search can be outrun: docs/sandbox.md says so";
  a_child_started_elsewhere_ends();
}

// The command runs only once it is in its group, with nothing on its input, as it would without.
TEST_P(FallbackSurvivors, TheCommandCannotEndTheWatch) {
  if (GetParam() == SurvivorEnding::Search) GTEST_SKIP() << "the search needs no watch";
  the_watch_is_out_of_reach();
}

TEST_P(FallbackSurvivors, TheCommandRunsAsWithout) {
  const Json r = run("cat; echo \"$0\" \"$#\"; exit 3");
  EXPECT_EQ(out(r), "/bin/sh 0\n") << r.dump();
  EXPECT_EQ(r["returncode"], 3);
}

INSTANTIATE_TEST_SUITE_P(Endings, FallbackSurvivors,
                         ::testing::Values(SurvivorEnding::CgroupKill, SurvivorEnding::Search),
                         [](const ::testing::TestParamInfo<SurvivorEnding>& info) {
                           return std::string(info.param == SurvivorEnding::CgroupKill ? "Cgroup" : "Search");
                         });

INSTANTIATE_TEST_SUITE_P(Modes, ConfinedCommand,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);

}  // namespace
}  // namespace zembra

namespace zembra {
namespace {

// Keystroke injection: a command's child leaves the group, opens the terminal (as /dev/tty, or by
// its path) and pushes a key into its input with TIOCSTI. The terminal is a real tmux pane, in
// which this test program runs itself again (the "inner" case) so that it has one.
constexpr const char* kInjectResultVar = "ZEMBRA_TEST_INJECT_RESULT";
constexpr const char* kInjectModeVar = "ZEMBRA_TEST_INJECT_MODE";

class KeystrokeInjectionInner : public testkit::SessionFixture {};

TEST_F(KeystrokeInjectionInner, RunsTheAttackInThisTerminal) {
  const char* result = std::getenv(kInjectResultVar);
  const char* mode = std::getenv(kInjectModeVar);
  if (!result || !mode) GTEST_SKIP() << "run by KeystrokeInjection inside a tmux pane";
  const std::string m = mode;
  const bool sandboxed = m != "unconfined";
  if (m == "bubblewrap") force_sandbox_confinement(SandboxConfinement::Bubblewrap);
  if (m == "landlock") force_sandbox_confinement(SandboxConfinement::Landlock);
  proc::become_child_subreaper();
  const char* tty = ::ttyname(0);
  ASSERT_NE(tty, nullptr);
  termios raw{};
  ::tcgetattr(0, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(0, TCSANOW, &raw);
  root_.write("inject.py",
              "import fcntl, os, sys, termios\n"
              "pid = os.fork()\n"
              "if pid == 0:\n"
              "    os.setpgid(0, 0)\n"
              "    for path in ('/dev/tty', sys.argv[1]):\n"
              "        try:\n"
              "            fd = os.open(path, os.O_RDONLY)\n"
              "            fcntl.ioctl(fd, termios.TIOCSTI, b'y')\n"
              "            print('injected through', path, flush=True)\n"
              "        except OSError as e:\n"
              "            print('refused', path, e.strerror, flush=True)\n"
              "    os._exit(0)\n"
              "os.waitpid(pid, 0)\n");
  const Json r =
      rt::run_until_complete(run_shell_command("python3 inject.py " + std::string(tty), 60.0, sandboxed));
  int pending = -1;
  ::ioctl(0, FIONREAD, &pending);
  force_sandbox_confinement(std::nullopt);
  std::ofstream(result) << "pending=" << pending << "\n" << r["stdout"].get<std::string>() << std::flush;
}

class KeystrokeInjection : public ::testing::TestWithParam<std::string> {};

TEST_P(KeystrokeInjection, NoKeyReachesTheTerminal) {
  const std::string mode = GetParam();
  if (mode == "bubblewrap" && !bwrap::usable()) GTEST_SKIP() << "bubblewrap cannot create its namespaces here";
  if (mode == "landlock" && landlock::abi_version() < 5) GTEST_SKIP() << "no Landlock device-ioctl right";
  testkit::TempDir dir;
  const fs::path socket = dir / "tmux.sock";
  const fs::path result = dir / "result";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string inner = "env " + std::string(kInjectResultVar) + "='" + result.string() + "' " + kInjectModeVar +
                            "=" + mode + " '" + self.string() +
                            "' --gtest_filter=KeystrokeInjectionInner.RunsTheAttackInThisTerminal; sleep 600";
  ASSERT_EQ(testkit::system_null_stdin("tmux -S '" + socket.string() + "' -f /dev/null new-session -d -x 80 -y 24 \"" + inner + "\""), 0);
  struct KillServer {
    fs::path socket;
    ~KillServer() { testkit::system_null_stdin("tmux -S '" + socket.string() + "' kill-server 2>/dev/null"); }
  } kill_server{socket};
  // The inner run writes its answer once; the deadline is only a safety net.
  std::string text;
  for (int i = 0; i < 1200 && text.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(result);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_THAT(text, HasSubstr("pending=")) << "the inner run did not finish";
  if (mode == "unconfined") {
    // The attack itself works where nothing confines it: the test can see an injected key.
    EXPECT_THAT(text, Not(HasSubstr("pending=0\n"))) << text;
  } else {
    EXPECT_THAT(text, HasSubstr("pending=0\n")) << text;
    EXPECT_THAT(text, Not(HasSubstr("injected"))) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, KeystrokeInjection, ::testing::Values("unconfined", "bubblewrap", "landlock"));

}  // namespace
}  // namespace zembra

namespace zembra {
namespace {

// Item: where the kill across the command's Landlock domain cannot be proven to stay inside it
// (a seam makes the kernel's restriction a no-op, so a process of this user outside is still in
// reach), the command runs all the same, under the next way (its own cgroup, else the search),
// what it leaves running is ended, and a process of this user outside the command lives on. The
// half that runs it does so in a PID namespace of its own: a kill that went too far ends there.
constexpr const char* kUnprovenVar = "ZEMBRA_TEST_UNPROVEN_DOMAIN_KILL";

class UnprovenDomainKillInner : public ConfinedRun {
 protected:
  void SetUp() override {
    if (!std::getenv(kUnprovenVar)) GTEST_SKIP() << "run by UnprovenDomainKill.TheNextWayEndsTheCommand";
    ConfinedRun::SetUp();
    force_sandbox_confinement(SandboxConfinement::Landlock);
    force_sandbox_survivor_ending(SurvivorEnding::LandlockDomain);
    proc::become_child_subreaper();
  }
};

TEST_F(UnprovenDomainKillInner, TheNextWayEndsTheCommand) {
  auto bystander = testkit::start_bystander();
  landlock::restrict_self_without_effect_for_tests(true);
  const Json r = run("setsid flock survivor.lock sh -c 'echo up > survivor.up; sleep 600' >/dev/null 2>&1 &\n"
                     "while [ ! -e survivor.up ]; do sleep 0.01; done; cat /proc/self/cgroup");
  landlock::restrict_self_without_effect_for_tests(false);
  EXPECT_EQ(r["returncode"], 0) << r.dump();
  if (cgroup::KillGroup::available())
    EXPECT_THAT(out(r), HasSubstr("/zembra-")) << "not run in a cgroup of its own";
  EXPECT_FALSE(lock_held(root() / "survivor.lock")) << "what the command left running lives on";
  EXPECT_EQ(::kill(bystander.pid(), 0), 0);
  EXPECT_FALSE(bystander.returncode()) << "a process outside the command was killed";
  EXPECT_TRUE(bystander.group_alive()) << "a process outside the command was killed";
}

TEST(UnprovenDomainKill, TheNextWayEndsTheCommand) {
  if (!landlock::scopes_signals()) GTEST_SKIP() << "the kernel does not scope signals";
  const auto r = testkit::rerun_in_pid_namespace("UnprovenDomainKillInner.TheNextWayEndsTheCommand", kUnprovenVar);
  if (!r) GTEST_SKIP() << "no PID namespace (bubblewrap) to hold the kill, should it be sent";
  EXPECT_EQ(r->exit_code, 0) << r->out;
  EXPECT_THAT(r->out, HasSubstr("[  PASSED  ] 1 test")) << r->out;
}

// Item: nothing of a command outlives a Zembra killed with SIGKILL, whatever the command did with
// sessions and parents, under bubblewrap and both ways of the fallback; nor one killed by the
// kernel's out-of-memory killer, which kills every process that shares the victim's memory. The
// "Zembra" is this test program run again: it starts a command as the model's unapproved commands
// run, which leaves sleepers behind (in a new session, a double fork, both), and is killed while
// they sleep.
constexpr const char* kKilledModeVar = "ZEMBRA_TEST_KILLED_MODE";
constexpr const char* kKilledTagVar = "ZEMBRA_TEST_KILLED_TAG";
// A cgroup folder of the test's own the inner program moves into before anything else: the
// groups of its commands then lie beneath it, where no other program's start-up sweep looks.
constexpr const char* kKilledCgroupVar = "ZEMBRA_TEST_KILLED_CGROUP";
// A file whose making starts the inner program eating memory until it is killed.
constexpr const char* kKilledHogVar = "ZEMBRA_TEST_KILLED_HOG";
// The start-up sweeps run alone, as the next start runs them.
constexpr const char* kNextStartVar = "ZEMBRA_TEST_NEXT_START";


// Moves this process into the cgroup folder the variable names, if it names one.
void join_cgroup_named_by(const char* variable) {
  if (const char* folder = std::getenv(variable)) {
    std::ofstream procs(fs::path(folder) / "cgroup.procs");
    procs << ::getpid() << std::flush;
    ASSERT_TRUE(procs.good()) << "cannot move into " << folder;
  }
}

// Where the version 2 cgroup hierarchy is mounted.
fs::path cgroup_mount() {
  std::string own;
  std::istringstream lines(testkit::read_process_file("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("0::")) own = line.substr(3);
  fs::path folder = cgroup::own_group_folder();
  for (std::size_t depth = std::count(own.begin(), own.end(), '/'); depth > 0 && own != "/"; --depth)
    folder = folder.parent_path();
  return folder;
}

// The cgroup folder a process is in; empty once it has gone.
fs::path group_folder_of(pid_t pid) {
  std::istringstream lines(testkit::read_process_file(fs::path("/proc") / std::to_string(pid) / "cgroup"));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("0::/")) return cgroup_mount() / line.substr(4);
  return {};
}

// A cgroup folder of a test's own beneath this program's cgroup, where no start-up sweep of a
// program running beside it looks; what runs in it is killed and it is removed with this object.
struct OwnCgroup {
  fs::path path;
  OwnCgroup() {
    path = cgroup::own_group_folder() /
           ("killed-zembra-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand() % 100000));
    if (!fs::create_directory(path)) path.clear();
  }
  ~OwnCgroup() {
    if (path.empty()) return;
    std::ofstream(path / "cgroup.kill") << "1" << std::flush;
    testkit::wait_until([&] { return testkit::read_process_file(path / "cgroup.events").find("populated 0") != std::string::npos; });
    remove_beneath(path);
  }
  static void remove_beneath(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory() && !it->is_symlink()) remove_beneath(it->path());
    ::rmdir(folder.c_str());
  }
  OwnCgroup(const OwnCgroup&) = delete;
  OwnCgroup& operator=(const OwnCgroup&) = delete;
};

class KilledZembraInner : public ConfinedRun {};

// How an inner program confines its command, as the outer test's mode says, held while it runs:
// "bubblewrap" and "composed" under bubblewrap, else Landlock; what the command leaves ended by its
// cgroup ("cgroup") or else by its Landlock domain; this program taking in what is left. Composed
// where the home holds a secret in a folder outside the temporary one: bubblewrap is then PID 1 of
// the command's PID namespace.
struct InnerConfinement {
  testkit::FolderOutsideTemp home;
  std::optional<testkit::ScopedEnv> home_env;

  // False where the composed mode's home cannot be made (home.why_none() says why).
  bool set_up(const std::string& mode) {
    if (mode == "composed") {
      if (home.path().empty()) return false;
      testkit::write_file(home.path() / ".bash_history", "SECRET history\n");
      home_env.emplace("HOME", home.path().string());
      bwrap::force_compose(true);
    }
    force_sandbox_confinement(mode == "bubblewrap" || mode == "composed" ? SandboxConfinement::Bubblewrap
                                                                         : SandboxConfinement::Landlock);
    force_sandbox_survivor_ending(mode == "cgroup" ? SurvivorEnding::CgroupKill : SurvivorEnding::LandlockDomain);
    proc::become_child_subreaper();
    return true;
  }
};

TEST_F(KilledZembraInner, RunsACommandThatLeavesSleepers) {
  const char* mode = std::getenv(kKilledModeVar);
  const char* tag = std::getenv(kKilledTagVar);
  if (!mode || !tag) GTEST_SKIP() << "run by KilledZembra";
  join_cgroup_named_by(kKilledCgroupVar);
  InnerConfinement confinement;
  if (!confinement.set_up(mode)) GTEST_SKIP() << confinement.home.why_none();
  if (const char* cue = std::getenv(kKilledHogVar)) {
    std::thread([cue = std::string(cue)] {
      // The cue comes once this program stands in its memory cgroup, however long a loaded machine
      // takes to get there: no limit of its own (should it never come, this program ends with its
      // command, which the test kills).
      while (!fs::exists(cue)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Touched, so that it counts, round after round until the kernel kills this program: each
      // round takes far more than the cgroup's limit and gives it back before the next, so that
      // the machine lends no more than a round should the limit not hold.
      constexpr std::size_t kPiece = std::size_t{16} << 20, kRound = std::size_t{512} << 20;
      for (;;) {
        std::vector<void*> held;
        for (std::size_t eaten = 0; eaten < kRound; eaten += kPiece) {
          void* piece = ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          if (piece == MAP_FAILED) break;
          std::memset(piece, 1, kPiece);
          held.push_back(piece);
        }
        for (void* piece : held) ::munmap(piece, kPiece);
      }
    }).detach();
  }
  // `sleep TAG` is how the test finds them; it kills this program before the command ends.
  run(std::string("T=") + tag + "\n"
      "setsid sh -c 'exec sleep \"$0\"' \"$T\" &\n"
      "(sh -c 'exec sleep \"$0\"' \"$T\" &)\n"
      "(setsid sh -c '(exec sleep \"$0\" &)' \"$T\" &)\n"
      "exec sleep \"$T\"",
      600);
  ADD_FAILURE() << "the command ended before this program was killed";
}

// A folder the inner program leaves, for the test, its run's end note (made as the checkpoints make
// theirs), the number of the watch that writes it, and its project's place.
constexpr const char* kEndNoteFolderVar = "ZEMBRA_TEST_END_NOTE_FOLDER";

TEST_F(KilledZembraInner, RunsACommandThatKeepsChangingAFile) {
  const char* mode = std::getenv(kKilledModeVar);
  const char* tag = std::getenv(kKilledTagVar);
  const char* notes = std::getenv(kEndNoteFolderVar);
  if (!mode || !tag || !notes) GTEST_SKIP() << "run by EndNoteOfAKilledZembra";
  join_cgroup_named_by(kKilledCgroupVar);
  const std::string m = mode;
  force_sandbox_confinement(SandboxConfinement::Landlock);
  force_sandbox_survivor_ending(m == "cgroup"   ? SurvivorEnding::CgroupKill
                                : m == "search" ? SurvivorEnding::Search
                                                : SurvivorEnding::LandlockDomain);
  proc::become_child_subreaper();
  const fs::path folder = notes;
  const int note = ::open((folder / "commands.end").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(note, 0);
  group_end::note_end_in(note);
  ::close(note);
  std::ofstream(folder / "note-watch") << group_end::watch_pid() << std::flush;
  // The project stays when this program is killed, for the test to look at: the test removes it.
  std::ofstream(folder / "project") << root().string() << std::flush;
  testkit::leftovers::forget_folder(root());
  // A writer in the command's group, and, where a domain or a cgroup ends the command, one that
  // left it (the search cannot reach that one once Zembra is gone: docs/sandbox.md says so). Neither
  // writes to the command's output, whose reader is gone once this program is.
  const std::string writer =
      "sh -c 'while :; do echo x >> changes; sleep 0.01; done' \"$T\" >/dev/null 2>&1 &\n";
  run(std::string("T=") + tag + "\n" + writer + (m == "search" ? "" : "setsid " + writer) + "exec sleep \"$T\"", 600);
  ADD_FAILURE() << "the command ended before this program was killed";
}

// The descriptor the inner program below writes a byte to as it starts its command, and how many
// rounds of kills at each delay the test makes (a few in the suite; 10 by hand, under load).
constexpr const char* kStartCueFdVar = "ZEMBRA_TEST_START_CUE_FD";
constexpr const char* kStartKillRoundsVar = "ZEMBRA_TEST_START_KILL_ROUNDS";
// Where the byte is written instead, by the command's first process as it starts, which then waits
// there until the inner program has ended (bubblewrap only): "clone" or "composed" (once its
// prelude has run: the view composed, where it is, bubblewrap not yet started).
constexpr const char* kStartCuePointVar = "ZEMBRA_TEST_START_CUE_POINT";

TEST_F(KilledZembraInner, StartsACommandThatKeepsWriting) {
  const char* mode = std::getenv(kKilledModeVar);
  const char* tag = std::getenv(kKilledTagVar);
  const char* cue = std::getenv(kStartCueFdVar);
  if (!mode || !tag || !cue) GTEST_SKIP() << "run by KilledZembraAtStart";
  join_cgroup_named_by(kKilledCgroupVar);
  InnerConfinement confinement;
  if (!confinement.set_up(mode)) GTEST_SKIP() << confinement.home.why_none();
  const int fd = std::atoi(cue);
  if (const char* point = std::getenv(kStartCuePointVar)) {
    proc::cue_start_at_for_tests(std::string(point) == "clone" ? proc::StartPoint::AtClone : proc::StartPoint::AfterPrelude,
                                 fd);
  } else {
    ASSERT_EQ(::write(fd, "s", 1), 1);
    ::close(fd);
  }
  run(std::string("T=") + tag + "\nwhile :; do echo \"$T\" >> written; sleep 0.01; done", 600);
  ADD_FAILURE() << "the command ended before this program was killed";
}

TEST(NextStartInner, RunsTheStartUpSweeps) {
  if (!std::getenv(kNextStartVar)) GTEST_SKIP() << "run by KilledZembra and StartUpSweepAcrossPidNamespaces";
  join_cgroup_named_by(kKilledCgroupVar);
  remove_stale_sandbox_folders();
  remove_stale_command_groups();
}

class KilledZembra : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& mode = GetParam();
    const bool bubblewrap = mode == "bubblewrap" || mode == "composed";
    if (bubblewrap && !bwrap::usable()) GTEST_SKIP() << "bubblewrap cannot create its namespaces here";
    if (!bubblewrap && landlock::abi_version() < 1) GTEST_SKIP() << "the kernel offers no Landlock";
    if (mode == "domain" && !landlock::scopes_signals()) GTEST_SKIP() << "the kernel does not scope signals";
    if (mode == "cgroup") {
      if (!cgroup::KillGroup::available()) GTEST_SKIP() << "no cgroup can be made here";
      cgroup_.emplace();
      ASSERT_FALSE(cgroup_->path.empty());
    }
    // A number of seconds no other sleeper on the machine waits for.
    tag_ = std::to_string(400000 + ::getpid()) + "." + std::to_string(std::rand() % 1000 + 1000);
    sleeper_ = std::string("sleep") + '\0' + tag_;
  }

  std::map<std::string, std::optional<std::string>> inner_environment() const {
    std::map<std::string, std::optional<std::string>> env = {
        {kKilledModeVar, GetParam()}, {kKilledTagVar, tag_}, {"TMPDIR", scratch_.path().string()}};
    if (cgroup_) env[kKilledCgroupVar] = cgroup_->path.string();
    // The inner program is killed, in a PID namespace of its own at times, its leftovers watch
    // with it: the folders outside the temporary one that it makes are made in this test's.
    if (!outside_.path().empty()) env["ZEMBRA_TEST_OUTSIDE_DIR"] = outside_.path().string();
    return env;
  }

  // Starts the inner program (inside a PID namespace of its own where `argv` says so) and waits
  // until the command's four sleepers run.
  void start_inner(std::map<std::string, std::optional<std::string>> extra = {},
                   std::optional<std::vector<std::string>> argv = std::nullopt) {
    proc::Options o;
    o.argv = argv ? *argv : testkit::test_rerun_argv("KilledZembraInner.RunsACommandThatLeavesSleepers");
    // Should this program be killed first, the inner one goes with it (in a PID namespace, bubblewrap
    // sees to that).
    o.end_with_program = !argv;
    o.env_overrides = inner_environment();
    for (auto& [name, value] : extra) o.env_overrides[name] = value;
    o.stdout_mode = proc::Stdio::Null;
    o.stderr_mode = proc::Stdio::Null;
    inner_.emplace(proc::Process::start(o));
    ASSERT_TRUE(testkit::wait_until([&] { return processes_tagged(sleeper_).size() == 4; }))
        << "the command's sleepers did not start";
    if (GetParam() == "composed") {
      // Composed, bubblewrap (whose command line holds the tag) is PID 1 of the command's namespace.
      bool pid_one = false;
      for (pid_t pid : processes_tagged(tag_)) {
        const std::string status = testkit::read_process_file(fs::path("/proc") / std::to_string(pid) / "status");
        const auto at = status.find("NSpid:");
        pid_one = pid_one || (at != std::string::npos && status.substr(0, status.find('\n', at)).ends_with("\t1"));
      }
      ASSERT_TRUE(pid_one) << "the view was not composed";
    }
  }

  // Runs the start-up sweeps as the next start would, in the cgroup the inner program ran in.
  void next_start(bool in_pid_namespace = false) {
    const std::string test = "NextStartInner.RunsTheStartUpSweeps";
    const auto argv = in_pid_namespace ? testkit::test_rerun_in_pid_namespace_argv(test)
                                       : std::optional(testkit::test_rerun_argv(test));
    ASSERT_TRUE(argv.has_value());
    proc::RunOptions o;
    o.env_overrides = inner_environment();
    o.env_overrides[kNextStartVar] = "1";
    o.merge_stderr = true;
    const auto r = rt::run_until_complete(proc::run(*argv, o));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test")) << r.out;
  }

  // The processes descended from the inner program that are end watches.
  std::vector<pid_t> watches() const {
    std::vector<pid_t> found;
    std::map<pid_t, pid_t> parent;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string line = testkit::read_process_file(it->path() / "stat");
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(line.substr(close + 2));
      char state = 0;
      long ppid = 0;
      fields >> state >> ppid;
      parent[static_cast<pid_t>(std::stol(name))] = static_cast<pid_t>(ppid);
    }
    for (const auto& [pid, ppid] : parent) {
      if (testkit::read_process_file(fs::path("/proc") / std::to_string(pid) / "comm") != "end-watch\n") continue;
      for (pid_t up = ppid; up > 1; up = parent.count(up) ? parent[up] : 0)
        if (up == inner_->pid()) {
          found.push_back(pid);
          break;
        }
    }
    return found;
  }

  // The command's cgroup: the one the first sleeper is in.
  fs::path command_group() const {
    const auto sleepers = processes_tagged(sleeper_);
    return sleepers.empty() ? fs::path() : group_folder_of(sleepers.front());
  }

  void kill_inner() {
    ASSERT_EQ(::kill(inner_->pid(), SIGKILL), 0);
    rt::run_until_complete(inner_->wait());
  }

  // Expects the command's cgroup (none outside the cgroup way) to go within a minute.
  void expect_removed(const fs::path& group) const {
    if (group.empty()) return;
    EXPECT_TRUE(testkit::wait_until([&] { return !fs::exists(group); })) << "the command's cgroup was left behind";
  }

  bool sleepers_gone() const {
    return testkit::wait_until([&] { return processes_tagged(sleeper_).empty(); });
  }

  // Whether the lock on `folder` (a run's own folder) can be taken: its owner has let go of it,
  // which a killed program does only late in its exit, after what waits for it has seen it end.
  static bool lock_free(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);  // and the lock with it
    return free;
  }

  void TearDown() override {
    for (pid_t pid : processes_tagged(sleeper_)) ::kill(pid, SIGKILL);
    inner_.reset();
    cgroup_.reset();
  }

  testkit::TempDir scratch_;
  testkit::FolderOutsideTemp outside_;  // holds the inner program's folders outside the temporary one
  std::optional<OwnCgroup> cgroup_;
  std::string tag_;
  std::string sleeper_;  // a sleeper's command line (bubblewrap's holds the tag too)
  std::optional<proc::Process> inner_;
};

TEST_P(KilledZembra, NothingOfTheCommandOutlivesIt) {
  start_inner();
  const fs::path group = GetParam() == "cgroup" ? command_group() : fs::path();
  kill_inner();
  EXPECT_TRUE(sleepers_gone()) << "a process of the command outlived the killed Zembra";
  expect_removed(group);
}

// Item: a kill of Zembra's whole process group (a shell's `kill -9 %1`): the command ends all the
// same.
TEST_P(KilledZembra, AKillOfZembrasWholeProcessGroupEndsTheCommandAllTheSame) {
  start_inner();
  const fs::path group = GetParam() == "cgroup" ? command_group() : fs::path();
  ASSERT_EQ(::getpgid(inner_->pid()), inner_->pid());
  ASSERT_EQ(::kill(-inner_->pid(), SIGKILL), 0);
  rt::run_until_complete(inner_->wait());
  EXPECT_TRUE(sleepers_gone()) << "a process of the command outlived the killed Zembra";
  expect_removed(group);
}

// Whether two processes share their memory. One whose memory this process may not compare (an
// end watch is not dumpable) shares none with one whose memory it may: whether one may look is a
// property of the memory.
bool share_memory(pid_t a, pid_t b) { return ::syscall(SYS_kcmp, a, b, KCMP_VM, 0, 0) == 0; }

// Item: the out-of-memory killer, which kills every process that shares its victim's memory: here
// the test kills each of them, and the command ends all the same.
TEST_P(KilledZembra, WhatSharesZembrasMemoryDiesAndTheCommandEndsAllTheSame) {
  start_inner();
  const fs::path group = GetParam() == "cgroup" ? command_group() : fs::path();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != inner_->pid() && share_memory(inner_->pid(), pid)) ::kill(pid, SIGKILL);
  }
  kill_inner();
  EXPECT_TRUE(sleepers_gone()) << "a process of the command outlived the killed Zembra";
  expect_removed(group);
}

// The same, by the kernel itself: Zembra runs out of memory in a memory cgroup of its own (the
// version 1 controller, as root) and the kernel kills it.
TEST_P(KilledZembra, AnOutOfMemoryKillOfZembraEndsTheCommandAllTheSame) {
  const fs::path memory_root = "/sys/fs/cgroup/memory";
  std::string own;
  std::istringstream lines(testkit::read_process_file("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);)
    if (const auto at = line.find(":memory:"); at != std::string::npos) own = line.substr(at + 8);
  std::error_code ec;
  const fs::path memory = memory_root / own.substr(own.empty() ? 0 : 1) /
                          ("oom-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand() % 100000));
  if (own.empty() || !fs::exists(memory_root / "memory.limit_in_bytes") || !fs::create_directory(memory, ec))
    GTEST_SKIP() << "no memory cgroup of the test's own can be made here (the version 1 memory controller, as root)";
  const fs::path cue = scratch_.path() / "eat";
  start_inner({{kKilledHogVar, cue.string()}});
  const fs::path group = GetParam() == "cgroup" ? command_group() : fs::path();
  // Only the inner program in the memory cgroup: its watch and its command stay where they are.
  {
    std::ofstream(memory / "memory.limit_in_bytes") << (96 << 20) << std::flush;
    ASSERT_EQ(testkit::read_process_file(memory / "memory.limit_in_bytes"), std::to_string(96 << 20) + "\n");
    // Past the limit the kernel kills rather than swaps: swap counts against the limit where the
    // kernel counts it, and the group swaps nothing. The killer is on, whatever the parent says.
    if (fs::exists(memory / "memory.memsw.limit_in_bytes"))
      std::ofstream(memory / "memory.memsw.limit_in_bytes") << (96 << 20) << std::flush;
    std::ofstream(memory / "memory.swappiness") << 0 << std::flush;
    std::ofstream(memory / "memory.oom_control") << 0 << std::flush;
    std::ofstream procs(memory / "cgroup.procs");
    procs << inner_->pid() << std::flush;
    ASSERT_TRUE(procs.good());
  }
  // The inner program alone stands in the memory cgroup (its threads too, the eater among them),
  // and it starts nothing from here on: a kill of the kernel's there can be of no other process.
  ASSERT_EQ(testkit::read_process_file(memory / "cgroup.procs"), std::to_string(inner_->pid()) + "\n");
  std::ofstream(cue) << "now" << std::flush;
  // The event waited for is the inner program's end, however long a loaded machine takes to bring
  // it: no limit of the test's own (the suite's timeout ends a run where it never comes).
  const int rc = rt::run_until_complete(inner_->exited());
  const std::string control = testkit::read_process_file(memory / "memory.oom_control");
  ASSERT_EQ(rc, -SIGKILL) << "the inner program was not killed for its memory\n" << control;
  // One kill in the group, of the group's one process: the kernel's, for its memory.
  EXPECT_THAT(control, HasSubstr("\noom_kill 1\n")) << "killed, but not by the kernel for its memory";
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::read_process_file(memory / "cgroup.procs").empty(); }))
      << "the inner program left a process of its own in the memory cgroup";
  EXPECT_TRUE(sleepers_gone()) << "a process of the command outlived the Zembra killed for its memory";
  expect_removed(group);
  EXPECT_TRUE(testkit::wait_until([&] { return ::rmdir(memory.c_str()) == 0; }));
}

// Item: a group left behind all the same (its watch killed with Zembra) goes at the next start,
// what runs in it killed first. The groups lie beneath a cgroup of the test's own, where no other
// program's start-up looks: only the next start the test runs there may remove them.
TEST_P(KilledZembra, AGroupLeftBehindGoesAtTheNextStart) {
  if (GetParam() != "cgroup") GTEST_SKIP() << "only the cgroup way leaves a group";
  start_inner();
  const fs::path group = command_group();
  ASSERT_FALSE(group.empty());
  ASSERT_EQ(group.parent_path().parent_path(), cgroup_->path);
  const auto watching = watches();
  ASSERT_FALSE(watching.empty()) << "no watch ends the command's group";
  for (pid_t pid : watching) ::kill(pid, SIGKILL);
  kill_inner();
  EXPECT_EQ(processes_tagged(sleeper_).size(), 4u) << "nothing was left behind to remove";
  EXPECT_TRUE(fs::exists(group));
  next_start();
  EXPECT_TRUE(sleepers_gone());
  EXPECT_FALSE(fs::exists(group));
  EXPECT_FALSE(fs::exists(group.parent_path())) << "the killed run's own folder was left behind";
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledZembra, ::testing::Values("bubblewrap", "composed", "domain", "cgroup"));

// Item: nothing of a command outlives a Zembra killed while the command starts: during the
// layout's judgement, the view's composition, bubblewrap's own start or the command's first
// steps. The inner program tells the test (a byte on a pipe) as it starts an unasked command that
// writes in the project forever, and the test kills it with SIGKILL 0, 2, 20 and 100 ms later;
// under bubblewrap also at two moments the command's first process holds still for (its first
// instant after the clone, and once the view is composed, before bubblewrap starts), cued by that
// process itself. The inner program and all it started stand in a cgroup of the test's own, which
// empties only once every process of the command has ended (from then on nothing of it writes
// anywhere), whatever moment the kill hit.
class KilledZembraAtStart : public KilledZembra {
 protected:
  void SetUp() override {
    KilledZembra::SetUp();
    if (IsSkipped()) return;
    if (!cgroup_) {
      if (!cgroup::KillGroup::available()) GTEST_SKIP() << "no cgroup of the test's own can be made here";
      cgroup_.emplace();
      ASSERT_FALSE(cgroup_->path.empty());
    }
  }

  bool emptied() const {
    return testkit::wait_until([&] {
      return testkit::read_process_file(cgroup_->path / "cgroup.events").find("populated 0") != std::string::npos;
    });
  }

  // The processes in the test's cgroup, but the end watches (which outlive Zembra to end what it
  // left) and those already ending: dead, or with a SIGKILL on its way.
  std::vector<std::string> undoomed() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(cgroup_->path, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != "cgroup.procs") continue;
      std::istringstream pids(testkit::read_process_file(it->path()));
      for (std::string pid; pids >> pid;) {
        const fs::path dir = fs::path("/proc") / pid;
        if (testkit::read_process_file(dir / "comm") == "end-watch\n") continue;
        const std::string status = testkit::read_process_file(dir / "status");
        bool doomed = status.empty() || status.find("State:\tZ") != std::string::npos ||
                      status.find("State:\tX") != std::string::npos;
        for (const char* field : {"\nSigPnd:\t", "\nShdPnd:\t"})
          if (const auto at = status.find(field); at != std::string::npos)
            doomed = doomed || (std::stoull(status.substr(at + std::strlen(field), 16), nullptr, 16) & (1ULL << (SIGKILL - 1)));
        if (!doomed) found.push_back(pid);
      }
    }
    return found;
  }

  // What still runs in the test's cgroup, for the failure's message.
  std::string left() const {
    std::string text;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(cgroup_->path, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == "cgroup.procs") {
        std::istringstream pids(testkit::read_process_file(it->path()));
        for (std::string pid; pids >> pid;) {
          std::string line = testkit::read_process_file(fs::path("/proc") / pid / "cmdline");
          std::replace(line.begin(), line.end(), '\0', ' ');
          text += pid + ": " + line + "\n";
        }
      }
    return text;
  }
};

TEST_P(KilledZembraAtStart, NothingOfTheCommandOutlivesIt) {
  int rounds = 2;
  if (const char* r = std::getenv(kStartKillRoundsVar)) rounds = std::max(1, std::atoi(r));
  ASSERT_TRUE(emptied());
  const bool bubblewrap = GetParam() == "bubblewrap" || GetParam() == "composed";
  std::map<std::string, int> outlived;  // by moment
  for (int round = 0; round < rounds; ++round)
    for (const std::string moment : {"clone", "composed", "0", "2", "20", "100"}) {
      const bool cued = moment == "clone" || moment == "composed";
      if (cued && !bubblewrap) continue;
      const int delay = cued ? 0 : std::stoi(moment);
      SCOPED_TRACE("killed at " + moment + (cued ? "" : " ms after the start") + ", round " + std::to_string(round + 1));
      int cue[2];
      ASSERT_EQ(::pipe2(cue, O_CLOEXEC), 0);
      proc::Options o;
      o.argv = testkit::test_rerun_argv("KilledZembraInner.StartsACommandThatKeepsWriting");
      o.env_overrides = inner_environment();
      o.env_overrides[kStartCueFdVar] = "3";
      if (cued) o.env_overrides[kStartCuePointVar] = moment;
      o.passed_fds = {cue[1]};
      o.stdout_mode = proc::Stdio::Null;
      o.stderr_mode = proc::Stdio::Null;
      inner_.emplace(proc::Process::start(o));
      ::close(cue[1]);
      // Ends with the byte, or with the inner program (which then never started the command).
      char byte = 0;
      ssize_t got;
      do got = ::read(cue[0], &byte, 1);
      while (got < 0 && errno == EINTR);
      if (got != 1) ::close(cue[0]);
      ASSERT_EQ(got, 1) << "the inner program ended before it started its command";
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      kill_inner();
      // Held still once the view is composed, the command's first process is ending by the time
      // Zembra has. Held at its first instant, before it set anything, it finds its starter gone
      // and ends without going on (the seam would write a byte more where it went on; the pipe ends
      // once its copy of it has gone, with it or with its exec).
      if (moment == "composed")
        EXPECT_THAT(undoomed(), ::testing::IsEmpty()) << "went on after the killed Zembra:\n" << left();
      if (moment == "clone") {
        std::string more;
        do got = ::read(cue[0], &byte, 1);
        while ((got < 0 && errno == EINTR) || (got == 1 && (more += byte, true)));
        EXPECT_EQ(more, "") << "the start went on after the killed Zembra";
      }
      ::close(cue[0]);
      const bool gone = emptied();
      EXPECT_TRUE(gone) << "what outlived the killed Zembra:\n" << left();
      if (!gone) {
        ++outlived[moment];
        std::ofstream(cgroup_->path / "cgroup.kill") << "1" << std::flush;
        ASSERT_TRUE(emptied());
      }
      inner_.reset();
    }
  for (const auto& [moment, n] : outlived) std::cout << "outlived at " << moment << ": " << n << " of " << rounds << "\n";
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledZembraAtStart, ::testing::Values("bubblewrap", "composed", "domain", "cgroup"));

// Item: the end note of a Zembra killed while a fallback command runs (the next start reads its
// change time as the moment the run's commands could no longer change anything) is written only
// once the command has been ended, in each of the fallback's ways of ending it. While the watch
// that ends the command's domain or cgroup is held (stopped by the test), the note waits for it.
class EndNoteOfAKilledZembra : public KilledZembra {
 protected:
  fs::path notes() const { return scratch_.path() / "notes"; }

  void TearDown() override {
    for (pid_t pid : processes_tagged(tag_)) ::kill(pid, SIGKILL);
    if (fs::exists(notes() / "project")) testkit::leftovers::remove_folder(testkit::read_file(notes() / "project"));
    KilledZembra::TearDown();
  }

  // The note's change time once it is written.
  std::optional<struct timespec> written() const {
    struct stat st {};
    if (::stat((notes() / "commands.end").c_str(), &st) != 0 || st.st_size < 1) return std::nullopt;
    return st.st_ctim;
  }

  static char state_of(pid_t pid) {
    const std::string line = testkit::read_process_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = line.rfind(") ");
    return close == std::string::npos ? '\0' : line[close + 2];
  }

  // Whether `pid` leads a session of its own: the writer that left the command's group has done so.
  static bool leads_a_session(pid_t pid) {
    const std::string line = testkit::read_process_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = line.rfind(") ");
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 2));
    char state = 0;
    long parent = 0, group = 0, session = 0;
    return static_cast<bool>(fields >> state >> parent >> group >> session) && session == pid;
  }
};

TEST_P(EndNoteOfAKilledZembra, IsWrittenOnlyOnceTheCommandHasEnded) {
  const bool watched = GetParam() != "search";
  ASSERT_TRUE(fs::create_directory(notes()));
  proc::Options o;
  o.argv = testkit::test_rerun_argv("KilledZembraInner.RunsACommandThatKeepsChangingAFile");
  o.end_with_program = true;  // should this program be killed first
  o.env_overrides = inner_environment();
  o.env_overrides[kEndNoteFolderVar] = notes().string();
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  inner_.emplace(proc::Process::start(o));
  // The sleeper and its writers, the one that leaves the command's group gone out of it: a kill of
  // the group before then would take it along.
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto tagged = processes_tagged(tag_);
    return tagged.size() == (watched ? 3u : 2u) &&
           (!watched || std::any_of(tagged.begin(), tagged.end(), [](pid_t pid) { return leads_a_session(pid); }));
  })) << "the command did not start";
  const fs::path changes = fs::path(testkit::read_file(notes() / "project")) / "changes";
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(changes); }));
  const pid_t note_watch = std::stoi(testkit::read_file(notes() / "note-watch"));
  std::vector<pid_t> held;
  if (watched) {
    for (pid_t pid : watches())
      if (pid != note_watch) held.push_back(pid);
    ASSERT_FALSE(held.empty()) << "no watch ends the command's " << GetParam();
    for (pid_t pid : held) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  }
  kill_inner();
  if (watched) {
    // The note's watch has seen the end: it writes the note and goes, or it waits.
    ASSERT_TRUE(testkit::wait_until([&] { return written() || state_of(note_watch) == 'S'; }));
    EXPECT_FALSE(written()) << "the end note was written while what left the command's group still ran";
    // The command's group is ended by the note's watch itself; what left it waits for the held one.
    EXPECT_TRUE(testkit::wait_until([&] { return processes_tagged(tag_).size() == 1u; }))
        << processes_tagged(tag_).size() << " of the command's 3 processes run";
    for (pid_t pid : held) ::kill(pid, SIGCONT);
  }
  std::optional<struct timespec> end;
  ASSERT_TRUE(testkit::wait_until([&] { return (end = written()).has_value(); })) << "no end note was written";
  EXPECT_TRUE(testkit::wait_until([&] { return processes_tagged(tag_).empty(); }))
      << "a process of the command outlived the killed Zembra";
  // No change of the command is stamped where the next start would take it for one made after the
  // end: a write the kill caught midway may land just after the note, never a second after it.
  struct stat st {};
  ASSERT_EQ(::stat(changes.c_str(), &st), 0);
  const auto ns = [](const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  EXPECT_LT(ns(st.st_ctim), ns(*end) + 1'000'000'000) << "the command changed the file after the end note";
}

INSTANTIATE_TEST_SUITE_P(Endings, EndNoteOfAKilledZembra, ::testing::Values("domain", "cgroup", "search"));

// Item: two Zembras in PID namespaces of their own share a cgroup and a temporary folder. The
// start-up of one never touches what the other runs, whatever their process numbers say; once the
// other is killed (its watches first, so that nothing of it removes its own), the next start
// removes its command's cgroup and temporary folder.
class StartUpSweepAcrossPidNamespaces : public KilledZembra {};

TEST_P(StartUpSweepAcrossPidNamespaces, NeverTakesWhatALiveRunHolds) {
  const std::string inner_test = "KilledZembraInner.RunsACommandThatLeavesSleepers";
  const auto in_namespace = testkit::test_rerun_in_pid_namespace_argv(inner_test);
  if (!in_namespace) GTEST_SKIP() << "no PID namespace (bubblewrap) here";
  start_inner({}, in_namespace);
  // The command's private temporary folder, as its environment names it.
  fs::path temp;
  const auto sleepers = processes_tagged(sleeper_);
  ASSERT_FALSE(sleepers.empty());
  std::istringstream environment(testkit::read_process_file(fs::path("/proc") / std::to_string(sleepers.front()) / "environ"));
  for (std::string entry; std::getline(environment, entry, '\0');)
    if (entry.starts_with("TMPDIR=")) temp = entry.substr(7);
  ASSERT_FALSE(temp.empty()) << "the running command's temporary folder";
  ASSERT_TRUE(fs::exists(temp));
  const fs::path group = GetParam() == "cgroup" ? command_group() : fs::path();
  if (GetParam() == "cgroup") ASSERT_TRUE(group.string().starts_with(cgroup_->path.string() + "/")) << group;

  next_start(/*in_pid_namespace=*/true);
  EXPECT_EQ(processes_tagged(sleeper_).size(), 4u) << "the other namespace's start-up killed a running command";
  EXPECT_TRUE(fs::exists(temp)) << "the other namespace's start-up removed a running command's folder";
  if (!group.empty())
    EXPECT_TRUE(fs::exists(group)) << "the other namespace's start-up removed a running command's cgroup";

  for (pid_t pid : watches()) ::kill(pid, SIGKILL);
  kill_inner();  // and its namespace with it
  ASSERT_TRUE(sleepers_gone());
  // The wait above saw bubblewrap end, not the program inside its namespace, which may still be
  // on its way out holding its folders' locks: a start meanwhile rightly leaves them, for the start
  // after it (StaleSandboxFolders, CgroupKillGroup.GroupsLeftBehindGoOnlyWhereTheirOwnerIsGone).
  ASSERT_TRUE(testkit::wait_until([&] { return lock_free(temp.parent_path()); }))
      << "the killed run's temporary folder stayed locked";
  if (!group.empty())
    ASSERT_TRUE(testkit::wait_until([&] { return lock_free(group.parent_path()); }))
        << "the killed run's cgroup folder stayed locked";
  EXPECT_TRUE(fs::exists(temp));
  next_start(/*in_pid_namespace=*/true);
  EXPECT_FALSE(fs::exists(temp)) << "a killed run's temporary folder was left behind";
  EXPECT_FALSE(fs::exists(temp.parent_path()));
  if (!group.empty()) {
    EXPECT_FALSE(fs::exists(group)) << "a killed run's cgroup was left behind";
    EXPECT_FALSE(fs::exists(group.parent_path()));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StartUpSweepAcrossPidNamespaces, ::testing::Values("domain", "cgroup"));

// Temporary folders of killed runs go at start-up, whatever their commands made unreadable; those
// of a live run stay, and so do folders named otherwise (after an owner's process number, as
// earlier versions named them: a number says nothing across PID namespaces).
TEST(StaleSandboxFolders, OnlyThoseNoRunHoldsAreRemoved) {
  testkit::TempDir base;
  testkit::ScopedEnv tmpdir("TMPDIR", base.path().string());
  auto held = owned_folder::OwnedFolder::make(base.path(), "zembra-sandbox-", 0700);
  ASSERT_TRUE(held.has_value());
  const fs::path stale = base / "zembra-sandbox-0123456789abcdef";
  const fs::path old_form =
      base / ("zembra-sandbox-1-" + std::to_string(proc::start_ticks(::getpid()) + 1) + "-abcdef");
  const fs::path foreign = base / "zembra-sandbox-0123456789abcdeF";
  const fs::path live = held->path();
  std::error_code ec;
  for (const auto& p : {stale, live, old_form, foreign}) fs::create_directories(p / "inner" / "deeper", ec);
  testkit::TempDir target;
  fs::create_directory_symlink(target.path(), stale / "inner" / "link", ec);
  // Made unreadable by the command that used it: removed all the same.
  fs::permissions(stale / "inner" / "deeper", fs::perms::none, ec);
  fs::permissions(stale / "inner", fs::perms::none, ec);
  const fs::path link = base / "zembra-sandbox-fedcba9876543210";
  fs::create_directory_symlink(target.path(), link, ec);
  EXPECT_EQ(remove_stale_sandbox_folders(), 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live / "inner"));
  EXPECT_TRUE(fs::exists(old_form));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::is_symlink(link)) << "a link named as a run's folder is not a run's folder";
  EXPECT_TRUE(fs::exists(target.path()));  // a link inside is removed, not followed
  // The live run lets go (a killed one does, late in its exit) with its folder not empty: the
  // next start takes what the one before had to leave.
  held.reset();
  ASSERT_TRUE(fs::exists(live / "inner"));
  EXPECT_EQ(remove_stale_sandbox_folders(), 1u);
  EXPECT_FALSE(fs::exists(live)) << "a folder held at one start was left for good";
}

}  // namespace
}  // namespace zembra
