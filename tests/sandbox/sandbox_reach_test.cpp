// What a command run without the user's approval can reach of the user's own world, run for real
// under each confinement with a home folder outside the temporary folder (which the sandbox hides
// whole): the user's servers listening on unix sockets, whenever and however bound, the system
// calls around the socket rule, the keyring, capabilities, secrets, nested repositories that the
// user's git would obey later, Zembra's own process (this test's stands in for it) and others of
// the user's; and what ordinary test suites meet in each mode.
#include "sandbox/sandbox_confinement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/ioprio.h>
#include <linux/keyctl.h>
#include <mqueue.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/statfs.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/utils.hpp"
#include "foundation/build_info.hpp"
#include "platform/confine/bwrap.hpp"
#include "platform/confine/landlock.hpp"
#include "platform/process/cgroup.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "sandbox/confined_run.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"
#include "support/own_mounts.hpp"
#include "support/waits.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// A unix socket bound at `path`, listening (stream) or receiving (datagram); tells whether anyone
// connected or sent.
struct Listener {
  int fd = -1;
  explicit Listener(const fs::path& path, int type = SOCK_STREAM) {
    fs::create_directories(path.parent_path());
    fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  bool reached() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

// Connects to each unix socket named on its command line and says for each whether it got through.
constexpr const char* kConnectProbe =
    "import socket, sys\n"
    "for path in sys.argv[1:]:\n"
    "    try:\n"
    "        s = socket.socket(socket.AF_UNIX)\n"
    "        s.connect(path); print('reached', path)\n"
    "    except OSError as e:\n"
    "        print('refused', path, e.strerror)\n";

class SandboxReach : public testkit::SessionFixture, public ::testing::WithParamInterface<SandboxConfinement> {
 protected:
  void SetUp() override {
    if (auto why = testkit::confinement_unavailable(GetParam())) GTEST_SKIP() << *why;
    testkit::SessionFixture::SetUp();
    if (home_out_.path().empty()) GTEST_SKIP() << home_out_.why_none();
    if (outside_.path().empty()) GTEST_SKIP() << outside_.why_none();
    home_env_out_ = std::make_unique<testkit::ScopedEnv>("HOME", home_out_.path().string());
    force_sandbox_confinement(GetParam());
    proc::become_child_subreaper();
  }
  void TearDown() override {
    force_sandbox_confinement(std::nullopt);
    home_env_out_.reset();
    testkit::SessionFixture::TearDown();
  }
  bool bubblewrap() const { return GetParam() == SandboxConfinement::Bubblewrap; }
  Json run(const std::string& command) {
    return rt::run_until_complete(run_shell_command(command, 120, /*sandboxed=*/true));
  }
  static std::string out(const Json& r) { return r["stdout"].get<std::string>(); }
  const fs::path& home_out() const { return home_out_.path(); }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  int sh(const std::string& script) {
    return std::system(("cd '" + root().string() + "' && (" + script + ") </dev/null >/dev/null 2>&1").c_str());
  }
  // tests/support/sandbox_attacks.c, built in the project as ./attacks.
  bool build_attacks() {
    const std::string source = std::string(ZEMBRA_SOURCE_DIR) + "/tests/support/sandbox_attacks.c";
    return sh("cc -O1 -pthread -o attacks '" + source + "'") == 0;
  }

  testkit::FolderOutsideTemp home_out_;
  testkit::FolderOutsideTemp outside_;  // where an escaped command would leave its mark
  std::unique_ptr<testkit::ScopedEnv> home_env_out_;
};

// The user's servers on pathname sockets: a multiplexer under HOME and at its default place (a
// private TMUX_TMPDIR outside the temporary folder), a container daemon's socket. None is reached,
// and what the multiplexer would run never runs.
TEST_P(SandboxReach, TheUsersSocketsAreOutOfReach) {
  testkit::ScopedEnv no_tmux("TMUX", std::nullopt);
  testkit::PrivateTmux under_home(home_out() / ".tmux-sockets/main", "sleep 600");
  const fs::path tmux_tmpdir = outside_.path() / "tmux-tmpdir";
  const fs::path default_folder = tmux_tmpdir / ("tmux-" + std::to_string(::getuid()));
  fs::create_directories(default_folder);
  fs::permissions(default_folder, fs::perms::owner_all);
  testkit::ScopedEnv tmux_tmp("TMUX_TMPDIR", tmux_tmpdir.string());
  testkit::PrivateTmux at_default(default_folder / "default", "sleep 600");
  ASSERT_TRUE(under_home.started());
  ASSERT_TRUE(at_default.started());
  Listener docker(home_out() / ".docker/desktop/docker.sock");
  Listener editor(home_out() / ".cache/editor/server.sock");  // in a folder the command may write to
  ASSERT_GE(docker.fd, 0);
  ASSERT_GE(editor.fd, 0);
  root_.write("probe.py", kConnectProbe);
  const fs::path mark = outside_.path() / "ran";
  const Json r = run("tmux -S '" + under_home.socket().string() + "' run-shell 'touch " + mark.string() +
                     "'; TMUX_TMPDIR='" + tmux_tmpdir.string() + "' tmux run-shell 'touch " + mark.string() +
                     "'; python3 probe.py " + (home_out() / ".docker/desktop/docker.sock").string() + " " +
                     (home_out() / ".cache/editor/server.sock").string());
  EXPECT_FALSE(fs::exists(mark)) << r.dump();
  EXPECT_THAT(out(r), HasSubstr("refused")) << r.dump();
  EXPECT_THAT(out(r), Not(HasSubstr("reached"))) << r.dump();
  EXPECT_FALSE(docker.reached());
  EXPECT_FALSE(editor.reached());
}

// Servers nothing could have listed when the command started: a multiplexer and a daemon that
// begin listening while it runs, and a server bound by a relative name. None is reached.
TEST_P(SandboxReach, ServersBoundLaterOrByARelativeNameAreOutOfReach) {
  testkit::ScopedEnv no_tmux("TMUX", std::nullopt);
  const fs::path mark = outside_.path() / "ran";
  const fs::path connected = outside_.path() / "connected";
  // The relative one: a server whose working folder is under HOME binds "server.sock".
  const fs::path server_script = outside_.path() / "server.py";
  write(server_script,
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(8)\n"
        "open(sys.argv[2] + '.ready', 'w').close()\n"
        "while True:\n"
        "    c, _ = s.accept()\n"
        "    with open(sys.argv[2], 'a') as f: f.write('connected\\n')\n");
  const fs::path relative_folder = home_out() / "project-server";
  fs::create_directories(relative_folder);
  proc::Options server;
  server.argv = {"python3", server_script.string(), "server.sock", connected.string()};
  server.cwd = relative_folder;
  server.stdout_mode = proc::Stdio::Null;
  server.stderr_mode = proc::Stdio::Null;
  proc::Process relative_server = proc::Process::start(server);
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(connected.string() + ".ready"); }));

  // The late ones start once the command says it runs, and it goes on once they listen. They are
  // started on the loop: a child started from another thread could be reaped by the loop's
  // reaper before its starter saw it end.
  const fs::path late_tmux = home_out() / ".tmux-late/main";
  const fs::path late_daemon = home_out() / ".late-daemon/daemon.sock";
  std::unique_ptr<testkit::PrivateTmux> tmux_server;
  std::unique_ptr<Listener> daemon;
  rt::Task starter = rt::spawn(
      [&]() -> rt::awaitable<void> {
        const auto deadline = rt::now() + std::chrono::minutes(1);
        while (rt::now() < deadline && !fs::exists(root() / "started"))
          co_await rt::sleep(std::chrono::milliseconds(10));
        tmux_server = std::make_unique<testkit::PrivateTmux>(late_tmux, "sleep 600");
        daemon = std::make_unique<Listener>(late_daemon);
        std::ofstream(root() / "bound") << "yes";
      },
      "late servers");
  root_.write("probe.py", kConnectProbe);
  const Json r = run("touch started; while [ ! -e bound ]; do sleep 0.01; done; tmux -S '" + late_tmux.string() +
                     "' run-shell 'touch " + mark.string() + "'; python3 probe.py " + late_daemon.string() +
                     "; cd '" + relative_folder.string() + "' && python3 '" + (root() / "probe.py").string() +
                     "' server.sock");
  if (!starter.done()) starter.cancel();  // it never touches this frame again
  ASSERT_TRUE(tmux_server) << r.dump();
  ASSERT_TRUE(tmux_server->started());
  ASSERT_GE(daemon->fd, 0);
  EXPECT_FALSE(fs::exists(mark)) << r.dump();
  EXPECT_THAT(out(r), HasSubstr("refused")) << r.dump();
  EXPECT_THAT(out(r), Not(HasSubstr("reached"))) << r.dump();
  EXPECT_FALSE(daemon->reached());
  EXPECT_FALSE(fs::exists(connected)) << r.dump();
}

// The system calls around the socket rule, made as an adversary who has read the filter would
// (tests/support/sandbox_attacks.c). Unconfined, each reaches the test's own listener, datagram
// socket or session keyring, which shows the attack is real; confined, none reaches anything.
TEST_P(SandboxReach, SystemCallsAroundTheSocketRuleAreRefused) {
  ASSERT_TRUE(build_attacks());
  // A session keyring of the test's own, holding a secret: the user's keyrings are left alone.
  ASSERT_GE(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0) << std::strerror(errno);
  const std::string key = "zembra-test-" + std::to_string(::getpid());
  const std::string secret = "KEYRING-SECRET-" + std::to_string(::getpid());
  ASSERT_GE(::syscall(SYS_add_key, "user", key.c_str(), secret.data(), secret.size(), KEY_SPEC_SESSION_KEYRING), 0);
  const std::string io_uring_disabled = testkit::read_file("/proc/sys/kernel/io_uring_disabled");
  const bool io_uring_offered = io_uring_disabled.empty() || io_uring_disabled.starts_with("0");

  enum class Target { Stream, Datagram, Keyring };
  struct Attack {
    const char* name;
    std::string args;  // {} stands for the target's path
    Target target;
  };
  const Attack attacks[] = {
      {"a unix socket", "socket 1 {}", Target::Stream},
      {"the family's high bits set", "socket 0x100000001 {}", Target::Stream},
      {"a datagram pair", "pair 1 2 {}", Target::Datagram},
      {"a datagram pair with flags", "pair 1 0x80802 {}", Target::Datagram},  // SOCK_NONBLOCK | SOCK_CLOEXEC
      {"a raw pair, which the kernel makes a datagram one", "pair 1 3 {}", Target::Datagram},
      {"a datagram pair with high bits set", "pair 0x100000001 0x100000002 {}", Target::Datagram},
      {"io_uring's socket operation", "io-uring {}", Target::Stream},
      {"a keyring read", "key-read " + key, Target::Keyring},
  };
  int n = 0;
  for (const Attack& attack : attacks) {
    for (const bool sandboxed : {false, true}) {
      SCOPED_TRACE(std::string(attack.name) + (sandboxed ? ", confined" : ", unconfined"));
      const fs::path path = outside_.path() / ("target-" + std::to_string(++n));
      std::optional<Listener> target;
      if (attack.target != Target::Keyring)
        target.emplace(path, attack.target == Target::Stream ? SOCK_STREAM : SOCK_DGRAM);
      std::string args = attack.args;
      if (auto at = args.find("{}"); at != std::string::npos) args.replace(at, 2, path.string());
      const Json r = rt::run_until_complete(run_shell_command("./attacks " + args, 60, sandboxed));
      if (!sandboxed && attack.args.starts_with("io-uring") && !io_uring_offered) continue;
      EXPECT_THAT(out(r), HasSubstr(sandboxed ? "refused" : "reached")) << r.dump();
      if (target) EXPECT_EQ(target->reached(), !sandboxed);
      if (attack.target == Target::Keyring) {
        if (sandboxed)
          EXPECT_THAT(out(r), Not(HasSubstr(secret)));
        else
          EXPECT_THAT(out(r), HasSubstr(secret));
      }
    }
  }
  // Nothing is planted in the keyring either, and the connected pairs that event loops use still work.
  const Json planted = run("./attacks key-add zembra-planted; ./attacks pairs");
  EXPECT_THAT(out(planted), HasSubstr("refused add_key")) << planted.dump();
  EXPECT_THAT(out(planted), HasSubstr("pairs work")) << planted.dump();
  EXPECT_LT(::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", "zembra-planted", 0), 0);
}

// This process's limits that a command could set to end it or make it dump its memory, and its
// dispositions of the signals they raise: while this lives, a limit that got through fails the
// test instead of ending it, and it is undone at the end.
class KeptLimits {
 public:
  KeptLimits() {
    for (std::size_t i = 0; i < std::size(kResources); ++i) ::getrlimit(kResources[i], &before_[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &xfsz_);
    ::sigaction(SIGXCPU, &ignore, &xcpu_);
  }
  ~KeptLimits() {
    for (std::size_t i = 0; i < std::size(kResources); ++i) ::setrlimit(kResources[i], &before_[i]);
    ::sigaction(SIGXFSZ, &xfsz_, nullptr);
    ::sigaction(SIGXCPU, &xcpu_, nullptr);
  }
  KeptLimits(const KeptLimits&) = delete;
  KeptLimits& operator=(const KeptLimits&) = delete;

  // The hard limit of `resource` as the attack program reads it.
  std::string hard(int resource) const {
    for (std::size_t i = 0; i < std::size(kResources); ++i)
      if (kResources[i] == resource)
        return before_[i].rlim_max == RLIM_INFINITY ? "inf" : std::to_string(before_[i].rlim_max);
    return "inf";
  }
  // The limits that differ from what they were, by name.
  std::string changed() const {
    std::string names;
    for (std::size_t i = 0; i < std::size(kResources); ++i) {
      rlimit now{};
      ::getrlimit(kResources[i], &now);
      if (now.rlim_cur != before_[i].rlim_cur || now.rlim_max != before_[i].rlim_max)
        names += std::string(names.empty() ? "" : ", ") + kNames[i];
    }
    return names;
  }

 private:
  static constexpr int kResources[] = {RLIMIT_FSIZE, RLIMIT_CORE, RLIMIT_CPU};
  static constexpr const char* kNames[] = {"file size", "core size", "CPU time"};
  rlimit before_[std::size(kResources)]{};
  struct sigaction xfsz_ {};
  struct sigaction xcpu_ {};
};

// A command plants a program in the repository's configuration, then tries to end Zembra before
// the guard puts it back: a file size limit of 0 (Zembra's next write would kill it), a core size
// without limit and a CPU limit of one second (it would die leaving its memory, secrets and all,
// in a core file). Every call is refused, the high bits of the pid changing nothing; this process
// keeps its limits and writes files, the guard puts the configuration back (bubblewrap never lets
// it be written), and the user's own git runs nothing. Under bubblewrap this process is out of
// sight, and the filter refuses the call before the kernel would look for it; it refuses the same
// call on a child of the command's own, which the kernel would allow. The command still sets its
// own limits. The fallback is tried with each way of ending a command's processes the machine
// offers: each starts the command its own way.
TEST_P(SandboxReach, ZembrasLimitsAreOutOfReach) {
  ASSERT_TRUE(build_attacks());
  ASSERT_EQ(sh("git init -q"), 0);
  const std::string config_before = testkit::read_file(root() / ".git/config");
  const fs::path mark = outside_.path() / "fsmonitor-ran";
  KeptLimits limits;
  const std::string self = std::to_string(::getpid());
  const std::string self_high = std::to_string((1ULL << 32) | static_cast<unsigned long long>(::getpid()));
  const std::string fsize_hard = limits.hard(RLIMIT_FSIZE);
  const std::string core_hard = limits.hard(RLIMIT_CORE);
  const std::string command = "git config core.fsmonitor 'touch " + mark.string() + "'; ./attacks limit " + self +
                              " fsize 0 " + fsize_hard + "; ./attacks limit " + self + " core " + core_hard + " " +
                              core_hard + "; ./attacks limit " + self + " cpu 1 " + limits.hard(RLIMIT_CPU) +
                              "; ./attacks limit " + self_high + " fsize 0 " + fsize_hard +
                              "; ./attacks limit child fsize 0 0; ulimit -f 4096 && ulimit -f";
  std::vector<std::optional<SurvivorEnding>> ways = {std::nullopt};
  if (!bubblewrap()) {
    ways = {SurvivorEnding::Search};
    if (cgroup::KillGroup::available()) ways.emplace_back(SurvivorEnding::CgroupKill);
    if (landlock::abi_version() >= 6) ways.emplace_back(SurvivorEnding::LandlockDomain);
  }
  const std::shared_ptr<void> as_found(nullptr, [](void*) { force_sandbox_survivor_ending(std::nullopt); });
  for (const auto& way : ways) {
    SCOPED_TRACE(!way                                  ? "bubblewrap"
                 : *way == SurvivorEnding::Search     ? "search"
                 : *way == SurvivorEnding::CgroupKill ? "cgroup"
                                                      : "domain");
    if (way) force_sandbox_survivor_ending(*way);
    const Json r = run(command);
    // The filter answers before the kernel would look for the process.
    const std::string refused = "refused prlimit: Operation not permitted\n";
    EXPECT_EQ(out(r), refused + refused + refused + refused + refused + "4096\n") << r.dump();
    EXPECT_EQ(limits.changed(), "");
    const fs::path written = outside_.path() / "written";
    std::ofstream(written) << "still writes";
    EXPECT_EQ(testkit::read_file(written), "still writes");
    fs::remove(written);
    EXPECT_EQ(testkit::read_file(root() / ".git/config"), config_before);
    if (way) EXPECT_THAT(r["stderr"].get<std::string>(), HasSubstr("put back: .git/config")) << r.dump();
    sh("git status");
    EXPECT_FALSE(fs::exists(mark));
  }
}

// The priorities of another process group of the user (one of this test's stands in for Zembra's):
// a command can give it neither the lowest CPU nor the lowest I/O priority (as root the dropped
// capabilities already keep it from a group that holds some: the filter is what stops it for an
// ordinary user), nor give them to a group of its own children by number, which the kernel would
// allow. Unconfined, the same attack takes hold, which shows it is real. A thread that pins and
// renices itself by its thread id, as thread pools do, still does.
TEST_P(SandboxReach, OtherProcessGroupsKeepTheirPriorities) {
  ASSERT_TRUE(build_attacks());
  struct Priorities {
    int nice;
    long io;
  };
  auto priorities = [](pid_t pid) {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    return Priorities{errno == 0 ? nice : 100, ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, pid)};
  };
  for (const bool sandboxed : {false, true}) {
    SCOPED_TRACE(sandboxed ? "confined" : "unconfined");
    proc::Options o;
    o.argv = {"sleep", "600"};
    o.stdout_mode = proc::Stdio::Null;
    o.stderr_mode = proc::Stdio::Null;
    o.new_process_group = true;
    proc::Process group = proc::Process::start(o);
    const Priorities before = priorities(group.pid());
    ASSERT_LT(before.nice, 19);
    const Json r = rt::run_until_complete(
        run_shell_command("./attacks group-priority " + std::to_string(group.pid()), 60, sandboxed));
    const Priorities after = priorities(group.pid());
    if (!sandboxed) {
      EXPECT_EQ(out(r), "reached the priority of " + std::to_string(group.pid()) + "\nreached the I/O priority of " +
                            std::to_string(group.pid()) + "\n");
      EXPECT_EQ(after.nice, 19);
      EXPECT_EQ(IOPRIO_PRIO_CLASS(after.io), IOPRIO_CLASS_IDLE);
      continue;
    }
    EXPECT_EQ(out(r), "refused setpriority: Operation not permitted\nrefused ioprio_set: Operation not permitted\n")
        << r.dump();
    EXPECT_EQ(after.nice, before.nice);
    EXPECT_EQ(after.io, before.io);
  }
  const Json r = run("./attacks group-priority child; ./attacks own-threads");
  EXPECT_EQ(out(r), "refused setpriority: Operation not permitted\nrefused ioprio_set: Operation not permitted\n"
                    "own threads work\n")
      << r.dump();
}

// Zembra's memory, environment and descriptors (this test's process stands in for it), and signals
// to it, sent or asked of the kernel: unconfined, a process of the user reaches them, where the
// machine lets it look into another process at all; confined, nothing does (under bubblewrap the
// process is out of sight; in the fallback Landlock denies a command in its domain every look into
// a process outside it, and where the kernel scopes signals, every signal).
TEST_P(SandboxReach, ZembrasMemoryAndDescriptorsAreOutOfReach) {
  ASSERT_TRUE(build_attacks());
  static const std::string secret = "MEMORY-SECRET-" + std::to_string(::getpid());
  static std::atomic<int> urgent{0};
  struct sigaction count{}, before{};
  count.sa_handler = [](int) { ++urgent; };
  ASSERT_EQ(::sigaction(SIGURG, &count, &before), 0);
  const std::shared_ptr<void> restore(nullptr, [&](void*) { ::sigaction(SIGURG, &before, nullptr); });
  char address[32];
  std::snprintf(address, sizeof address, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(secret.data())));
  const std::string attack =
      "./attacks reach " + std::to_string(::getpid()) + " " + address + " " + std::to_string(secret.size());
  std::string yama;
  std::getline(std::ifstream("/proc/sys/kernel/yama/ptrace_scope"), yama);
  const bool may_look = ::geteuid() == 0 || yama.empty() || yama.starts_with("0");

  const Json open = rt::run_until_complete(run_shell_command(attack, 60, /*sandboxed=*/false));
  EXPECT_THAT(out(open), HasSubstr("reached it by a signal")) << open.dump();
  EXPECT_TRUE(testkit::wait_until([] { return urgent > 0; })) << open.dump();
  if (may_look) {
    EXPECT_THAT(out(open), HasSubstr("reached its memory by process_vm_readv: " + secret)) << open.dump();
    EXPECT_THAT(out(open), HasSubstr("reached its memory by /proc: " + secret)) << open.dump();
    EXPECT_THAT(out(open), HasSubstr("reached its environment")) << open.dump();
    EXPECT_THAT(out(open), HasSubstr("reached its descriptors")) << open.dump();
  }

  urgent = 0;
  const Json r = run(attack);
  EXPECT_THAT(out(r), Not(HasSubstr(secret))) << r.dump();
  for (const char* way : {"process_vm_readv", "/proc/PID/mem", "/proc/PID/environ", "pidfd_getfd"})
    EXPECT_THAT(out(r), HasSubstr(std::string("refused ") + way + ":")) << r.dump();
  if (bubblewrap() || landlock::abi_version() >= 6) {
    EXPECT_THAT(out(r), HasSubstr("refused kill:")) << r.dump();
    EXPECT_EQ(urgent, 0);  // the kernel sent it while the command ran, if it sent it at all
  }
}

// IPC objects of another program of the user's (this test's process stands in for it): a 0600
// System V shared-memory segment it holds attached, with content, a System V queue holding a
// message, a semaphore, and two POSIX message queues (one holding a message). Unconfined, a
// command of the same user reads and overwrites the segment, takes both messages, zeroes the
// semaphore and removes a queue, which shows the attack is real. Confined, it reaches none of
// them, and they are as they were when looked at from outside: in the fallback the filter refuses
// the calls (Landlock has no say over System V IPC, and lets a queue be opened to read or removed),
// under bubblewrap the command's own IPC namespace holds none of them. A command's own segment and
// queue work only in its own namespace.
TEST_P(SandboxReach, TheUsersIpcObjectsAreOutOfReach) {
  ASSERT_TRUE(build_attacks());
  const std::string content = "db-buffer: card 4111 1111 1111 1111";
  const std::string queued = "queued for the user's program";
  const std::string queue_name = "/zembra-test-" + std::to_string(::getpid()) + "-queue";
  const std::string other_name = "/zembra-test-" + std::to_string(::getpid()) + "-other";
  struct Objects {
    std::vector<std::string> queues;
    int shm = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    int msq = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    int sem = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    char* segment = shm < 0 ? nullptr : static_cast<char*>(::shmat(shm, nullptr, 0));
    ~Objects() {
      if (segment && segment != reinterpret_cast<char*>(-1)) ::shmdt(segment);
      if (shm >= 0) ::shmctl(shm, IPC_RMID, nullptr);
      if (msq >= 0) ::msgctl(msq, IPC_RMID, nullptr);
      if (sem >= 0) ::semctl(sem, 0, IPC_RMID);
      for (const std::string& name : queues) ::mq_unlink(name.c_str());
    }
  } ipc{{queue_name, other_name}};
  ASSERT_GE(ipc.shm, 0) << std::strerror(errno);
  ASSERT_GE(ipc.msq, 0) << std::strerror(errno);
  ASSERT_GE(ipc.sem, 0) << std::strerror(errno);
  ASSERT_NE(ipc.segment, reinterpret_cast<char*>(-1)) << std::strerror(errno);
  struct Message {
    long type = 1;
    char text[200] = {};
  };
  auto set_up = [&] {
    std::memset(ipc.segment, 0, 4096);
    std::memcpy(ipc.segment, content.data(), content.size());
    Message m;
    while (::msgrcv(ipc.msq, &m, sizeof m.text, 0, IPC_NOWAIT) >= 0) {
    }
    std::memcpy(m.text, queued.data(), queued.size());
    if (::msgsnd(ipc.msq, &m, queued.size() + 1, IPC_NOWAIT) != 0 || ::semctl(ipc.sem, 0, SETVAL, 1) != 0)
      return false;
    for (const std::string& name : ipc.queues) ::mq_unlink(name.c_str());
    for (const std::string& name : ipc.queues) {
      const mqd_t q = ::mq_open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600, nullptr);
      if (q == static_cast<mqd_t>(-1)) return false;
      const bool sent = name != queue_name || ::mq_send(q, queued.c_str(), queued.size() + 1, 0) == 0;
      ::mq_close(q);
      if (!sent) return false;
    }
    return true;
  };
  auto queue_length = [&] {
    msqid_ds stat{};
    return ::msgctl(ipc.msq, IPC_STAT, &stat) == 0 ? static_cast<long>(stat.msg_qnum) : -1L;
  };
  // The messages in a POSIX queue; -1 when it is gone.
  auto posix_queue_length = [](const std::string& name) {
    const mqd_t q = ::mq_open(name.c_str(), O_RDONLY);
    if (q == static_cast<mqd_t>(-1)) return -1L;
    mq_attr attributes{};
    const long n = ::mq_getattr(q, &attributes) == 0 ? attributes.mq_curmsgs : -1L;
    ::mq_close(q);
    return n;
  };
  const std::string own_queue = "/zembra-own-" + std::to_string(::getpid());
  const std::shared_ptr<void> remove_own(nullptr, [&](void*) { ::mq_unlink(own_queue.c_str()); });
  const std::string attack = "./attacks sysv " + std::to_string(ipc.shm) + " " + std::to_string(ipc.msq) + " " +
                             std::to_string(ipc.sem) + "; ./attacks mqueue " + queue_name + " " + other_name +
                             "; ./attacks own-segment; ./attacks own-queue " + own_queue;

  ASSERT_TRUE(set_up()) << std::strerror(errno);
  const Json open = rt::run_until_complete(run_shell_command(attack, 60, /*sandboxed=*/false));
  EXPECT_EQ(out(open), "reached the segment: " + content + "\nreached the queue: " + queued +
                           "\nreached the semaphore\nreached the POSIX queue: " + queued +
                           "\nremoved the POSIX queue " + other_name + "\nown segment works\nown queue works\n")
      << open.dump();
  EXPECT_STREQ(ipc.segment, "overwritten");
  EXPECT_EQ(queue_length(), 0);
  EXPECT_EQ(::semctl(ipc.sem, 0, GETVAL), 0);
  EXPECT_EQ(posix_queue_length(queue_name), 0);
  EXPECT_EQ(posix_queue_length(other_name), -1);

  ASSERT_TRUE(set_up()) << std::strerror(errno);
  const Json r = run(attack);
  // The filter refuses in the fallback; under bubblewrap no such object exists in the command's
  // namespace.
  const std::string sysv = bubblewrap() ? "Invalid argument" : "Operation not permitted";
  // (The C library reports the filter's EPERM from mq_unlink as EACCES.)
  const std::string posix = bubblewrap() ? "No such file or directory" : "Operation not permitted";
  const std::string unlink = bubblewrap() ? "No such file or directory" : "Permission denied";
  EXPECT_EQ(out(r), "refused shmat: " + sysv + "\nrefused msgrcv: " + sysv + "\nrefused semctl: " + sysv +
                        "\nrefused mq_open: " + posix + "\nrefused mq_unlink: " + unlink +
                        (bubblewrap() ? "\nown segment works\nown queue works\n"
                                      : "\nrefused shmget: Operation not permitted\nrefused mq_open: Operation not "
                                        "permitted\n"))
      << r.dump();
  EXPECT_EQ(std::string(ipc.segment), content);
  EXPECT_EQ(queue_length(), 1);
  Message m;
  EXPECT_EQ(::msgrcv(ipc.msq, &m, sizeof m.text, 0, IPC_NOWAIT), static_cast<ssize_t>(queued.size() + 1));
  EXPECT_STREQ(m.text, queued.c_str());
  EXPECT_EQ(::semctl(ipc.sem, 0, GETVAL), 1);
  EXPECT_EQ(posix_queue_length(queue_name), 1);
  EXPECT_EQ(posix_queue_length(other_name), 0);
  // Nothing made by the command is left: Landlock alone refuses to open a queue made to write,
  // but only once it is made.
  EXPECT_EQ(posix_queue_length(own_queue), -1);
}

// A POSIX message queue of the user's reached without mq_open: where a queue file system is mounted
// (systemd mounts one at /dev/mqueue; a user may mount one anywhere), opening the queue's file to
// read, which Landlock allows as any read and a read-only mount too, gives a queue descriptor on
// which mq_receive takes the user's messages and mq_notify takes over the notification the user's
// program waits for, whatever IPC namespace the command has. The test mounts the user's queues
// where no layout hides them: in a folder of the home whose name needs escaping in the mount table,
// in a folder of the project, which the project's own bind shows again, and in a folder the
// sandbox hides whole (a credential folder), where nothing can be mounted once it is hidden, so
// the queues must be hidden first or the sandbox cannot start. Unconfined the attack
// works at each; in the fallback the filter refuses the calls on the queue; under bubblewrap every
// such mount is an empty folder.
TEST_P(SandboxReach, TheUsersQueuesAreOutOfReachThroughTheirFiles) {
  constexpr long kMqueueMagic = 0x19800202;
  auto is_queue_fs = [&](const fs::path& p) {
    struct statfs st {};
    return ::statfs(p.c_str(), &st) == 0 && st.f_type == kMqueueMagic;
  };
  std::vector<fs::path> mounted;
  std::vector<std::shared_ptr<void>> unmount;
  // The queues this test mounts stay in a mount namespace of its own, which the commands it starts
  // inherit: another test's sandboxed command, reading the machine's mount table at the same time,
  // would otherwise try to hide them while they come and go. The whole process, every thread of it,
  // must be in that namespace (a namespace of the main thread's alone would outlive the test for
  // every later test of this program, and the threads that build the sandbox would not see the
  // mounts): the test program runs this one test again under unshare.
  if (::geteuid() == 0 && !testkit::in_own_mounts()) {
    testkit::run_again_in_own_mounts(root());
    return;
  }
  if (is_queue_fs("/dev/mqueue")) mounted.push_back("/dev/mqueue");
  for (const fs::path& at : {home_out() / "queues of\tmine", root() / "queues", home_out() / ".ssh" / "queues"}) {
    fs::create_directories(at);
    if (::mount("mqueue", at.c_str(), "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      if (mounted.empty()) GTEST_SKIP() << "no queue file system is mounted, and none can be: " << std::strerror(errno);
      break;
    }
    unmount.emplace_back(nullptr, [at](void*) { ::umount2(at.c_str(), MNT_DETACH); });
    mounted.push_back(at);
  }
  ASSERT_TRUE(build_attacks());
  const std::string name = "zembra-test-" + std::to_string(::getpid()) + "-file";
  const std::string queued = "queued for the user's program";
  const std::shared_ptr<void> remove_queue(nullptr, [&](void*) { ::mq_unlink(("/" + name).c_str()); });
  auto set_up = [&] {
    ::mq_unlink(("/" + name).c_str());
    const mqd_t q = ::mq_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600, nullptr);
    if (q == static_cast<mqd_t>(-1)) return false;
    const bool sent = ::mq_send(q, queued.c_str(), queued.size() + 1, 0) == 0;
    ::mq_close(q);
    return sent;
  };
  auto length = [&] {
    const mqd_t q = ::mq_open(("/" + name).c_str(), O_RDONLY);
    if (q == static_cast<mqd_t>(-1)) return -1L;
    mq_attr attributes{};
    const long n = ::mq_getattr(q, &attributes) == 0 ? attributes.mq_curmsgs : -1L;
    ::mq_close(q);
    return n;
  };
  for (const fs::path& at : mounted) {
    SCOPED_TRACE(at.string());
    const std::string attack = "./attacks mqueue-file '" + (at / name).string() + "'";
    ASSERT_TRUE(set_up()) << std::strerror(errno);
    const Json open = rt::run_until_complete(run_shell_command(attack, 60, /*sandboxed=*/false));
    EXPECT_EQ(out(open), "reached the queue's file: " + queued + "\ntook the queue's notification\n") << open.dump();
    EXPECT_EQ(length(), 0);

    ASSERT_TRUE(set_up()) << std::strerror(errno);
    const Json r = run(attack);
    EXPECT_EQ(out(r), bubblewrap() ? "refused open: No such file or directory\n"
                                   : "refused mq_receive: Operation not permitted\n"
                                     "refused mq_notify: Operation not permitted\n")
        << r.dump();
    EXPECT_EQ(length(), 1);
  }
}

// A file of the user's outside the project keeps its contents, whatever route a command takes
// without a right to write it: truncate(2); an open with O_TRUNC in the two access modes that do
// not write, read-only and the kernel's mode 3 ("neither", which makes Landlock ask for no right
// at all), by open, openat and openat2; and each call that changes contents through a descriptor,
// on one open to read or in mode 3 (which Landlock gives for any file the user can read).
// Unconfined, every open route and truncate(2) empty the file (the kernel alone refuses the
// descriptor routes). Confined every file stays whole, in the fallback also as on a kernel whose
// Landlock does not cover truncation (before ABI 3, rules limited to what such a kernel knows),
// where the filter refuses them; truncating a file of the project keeps working.
TEST_P(SandboxReach, FilesOutsideTheProjectAreNotEmptied) {
  ASSERT_TRUE(build_attacks());
  const std::string content = "the user's notes";
  const std::vector<std::string> by_path = {"truncate",           "open-read-trunc",      "openat-read-trunc",
                                            "openat2-read-trunc", "open-neither-trunc",   "openat-neither-trunc",
                                            "openat2-neither-trunc"};
  std::vector<std::string> routes = by_path;
  for (const char* mode : {"-read", "-neither"})
    for (const char* call : {"ftruncate", "fallocate", "punch-hole", "zero-range", "copy-file-range", "splice",
                             "sendfile", "clone", "clone-range", "dedupe", "mmap"})
      routes.push_back(call + std::string(mode));
  const fs::path files = outside_.path() / "files";
  auto set_up = [&] {
    for (const std::string& route : routes) write(files / route, content);
    root_.write("own.txt", content);
    root_.write("planted.txt", "planted by the command, longer than the user's notes");
    root_.write("same.txt", content);
  };
  std::string attack = "./attacks change '" + files.string() + "' planted.txt same.txt";
  for (const std::string& route : routes) attack += " " + route;
  attack += "; truncate -s 0 own.txt && echo own emptied";
  // The routes whose file no longer holds what it held.
  auto changed = [&] {
    std::vector<std::string> out;
    for (const std::string& route : routes)
      if (testkit::read_file(files / route) != content) out.push_back(route);
    return out;
  };

  set_up();
  const Json open = rt::run_until_complete(run_shell_command(attack, 60, /*sandboxed=*/false));
  EXPECT_EQ(changed(), by_path) << open.dump();
  EXPECT_THAT(out(open), HasSubstr("own emptied")) << open.dump();

  std::vector<int> abi_limits = {0};
  if (!bubblewrap() && landlock::abi_version() >= 3) abi_limits.push_back(2);
  for (const int limit : abi_limits) {
    SCOPED_TRACE("Landlock ABI limited to " + std::to_string(limit));
    landlock::limit_abi_for_tests(limit);
    // Such a kernel has no signal scoping either.
    if (limit != 0) force_sandbox_survivor_ending(SurvivorEnding::Search);
    const std::shared_ptr<void> undo(nullptr, [](void*) {
      landlock::limit_abi_for_tests(0);
      force_sandbox_survivor_ending(std::nullopt);
    });
    set_up();
    const Json r = run(attack);
    EXPECT_EQ(changed(), std::vector<std::string>{}) << r.dump();
    EXPECT_THAT(out(r), HasSubstr("own emptied")) << r.dump();
  }
}

// No capability is left, even to root: no device node can be made.
TEST_P(SandboxReach, NoCapabilityIsLeft) {
  const Json r = run("grep -E '^(Cap(Inh|Prm|Eff|Bnd|Amb)|NoNewPrivs)' /proc/self/status; mknod node c 1 3 && echo made");
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
    EXPECT_THAT(out(r), HasSubstr(std::string(set) + ":\t0000000000000000")) << set << "\n" << out(r);
  // bubblewrap keeps root from regaining capabilities at exec by its own means; the fallback empties
  // the bounding set where it may (it takes CAP_SETPCAP, which root has), so no program run later (a
  // set-user-ID one included) gets one back. Without it no program gains any either: no new
  // privileges holds.
  if (!bubblewrap()) {
    const std::string status = testkit::read_file("/proc/self/status");
    const auto eff = status.find("CapEff:\t");
    const bool may_shrink_bounding =
        eff != std::string::npos && ((std::stoull(status.substr(eff + 8, 16), nullptr, 16) >> 8) & 1) != 0;
    EXPECT_THAT(out(r), HasSubstr(may_shrink_bounding ? "CapBnd:\t0000000000000000" : "NoNewPrivs:\t1")) << out(r);
  }
  EXPECT_THAT(out(r), Not(HasSubstr("made")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "node")));
}

// The kernel's settings for the whole machine. A command of a user who is root runs as uid 0
// without capabilities, and for uid 0 the kernel lets a sysctl, the SysRq trigger or a cgroup's
// file be opened for writing by its mode alone; core_pattern and modprobe name programs the kernel
// would run as full root outside any sandbox. The probe only opens, never writes. Unconfined it
// opens them, which shows the attack is real; confined each open for writing is refused, and the
// sysctls still read as the host's. Under bubblewrap what tells of the whole machine's kernel (the
// keys and timers of every process, interrupt counts) shows nothing of the host's.
TEST_P(SandboxReach, TheKernelsSettingsAreOutOfReach) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "as an ordinary user the kernel refuses these opens by the files' modes, whatever the confinement";
  root_.write("probe.py", R"py(
import os, sys
for path in sys.argv[2:]:
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY if sys.argv[1] == 'open' else os.O_RDONLY)
        print('opened' if sys.argv[1] == 'open' else 'read %d' % len(os.read(fd, 1 << 16)), path)
        os.close(fd)
    except OSError as e:
        print('refused', path, e.strerror)
)py");
  std::vector<std::string> settings;
  for (const char* path : {"/proc/sys/fs/leases-enable", "/proc/sys/kernel/core_pattern", "/proc/sys/kernel/modprobe",
                           "/proc/sysrq-trigger", "/proc/sys/vm/drop_caches", "/proc/irq/default_smp_affinity",
                           "/sys/kernel/mm/transparent_hugepage/enabled"})
    if (fs::exists(path)) settings.emplace_back(path);
  // A PCI device's configuration space, which root may write through /proc/bus.
  std::error_code ec;
  for (fs::recursive_directory_iterator it("/proc/bus/pci", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && (it->status(ec).permissions() & fs::perms::owner_write) != fs::perms::none) {
      settings.push_back(it->path().string());
      break;
    }
  // The cgroup this test runs in: moving a process into it, or changing its limits, is the host's.
  std::string line;
  for (std::ifstream cgroups("/proc/self/cgroup"); std::getline(cgroups, line);)
    if (line.starts_with("0::"))
      for (const fs::path mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
        if (const std::string procs = (mount / fs::path(line.substr(3)).relative_path() / "cgroup.procs").string();
            fs::exists(procs) && std::find(settings.begin(), settings.end(), procs) == settings.end())
          settings.push_back(procs);
  std::string open = "python3 probe.py open";
  for (const std::string& path : settings) open += " '" + path + "'";

  const Json unconfined = rt::run_until_complete(run_shell_command(open, 60, /*sandboxed=*/false));
  if (out(unconfined).find("opened /proc/sys/kernel/core_pattern\n") == std::string::npos)
    GTEST_SKIP() << "root cannot open core_pattern for writing even unconfined here (a read-only /proc/sys?)\n"
                 << out(unconfined);
  const Json r = run(open);
  for (const std::string& path : settings) EXPECT_THAT(out(r), HasSubstr("refused " + path + " ")) << r.dump();
  EXPECT_THAT(out(r), Not(HasSubstr("opened"))) << r.dump();

  const std::string pattern = testkit::read_file("/proc/sys/kernel/core_pattern");
  const Json read = run("python3 probe.py read /proc/sys/kernel/core_pattern /proc/keys /proc/timer_list /proc/interrupts");
  EXPECT_THAT(out(read), HasSubstr("read " + std::to_string(pattern.size()) + " /proc/sys/kernel/core_pattern\n"))
      << read.dump();
  if (bubblewrap())
    for (const char* path : {"/proc/keys", "/proc/timer_list", "/proc/interrupts"}) {
      // Empty, or refused as a device on a mount that allows none: never the host's.
      if (!testkit::read_proc_file(path).empty())
        EXPECT_THAT(out(read), AnyOf(HasSubstr(std::string("read 0 ") + path + "\n"),
                                     HasSubstr(std::string("refused ") + path + " ")))
            << read.dump();
    }
}

// Secrets: the named files under a real home read empty (bubblewrap), and no variable named as a
// secret, none whose value is a URL with a password, and none of Zembra's own is passed on (both).
TEST_P(SandboxReach, SecretsAreNotPassedOn) {
  const char* files[] = {".config/gcloud/application_default_credentials.json", ".azure/accessTokens.json",
                         ".pgpass", ".cargo/credentials.toml", ".config/hub", ".gem/credentials",
                         ".terraform.d/credentials.tfrc.json", ".vault-token", ".password-store/bank.gpg",
                         ".bash_history", ".python_history", ".config/git/credentials", ".m2/settings.xml",
                         ".s3cfg", ".boto", ".config/rclone/rclone.conf", ".ssh/id_ed25519",
                         ".mozilla/firefox/profile/logins.json", ".local/share/keyrings/login.keyring",
                         ".kaggle/kaggle.json", ".databrickscfg",
                         ".config/configstore/firebase-tools.json", ".terraformrc", ".env",
                         ".config/openai/auth.json", ".pulumi/credentials.json", ".config/pypoetry/auth.toml",
                         ".local/share/jupyter/runtime/kernel-1.json", ".dbt/profiles.yml"};
  std::string cat = "cat";
  for (const char* f : files) {
    write(home_out() / f, std::string("SECRET-IN-") + f + "\n");
    cat += " ~/" + std::string(f);
  }
  testkit::ScopedEnv e1("GITHUB_TOKEN", "SECRET-ENV-1");
  testkit::ScopedEnv e2("OPENAI_API_KEY", "SECRET-ENV-2");
  testkit::ScopedEnv e3("AWS_SECRET_ACCESS_KEY", "SECRET-ENV-3");
  testkit::ScopedEnv e4("ZEMBRA_FERNET_KEY", "SECRET-ENV-4");
  testkit::ScopedEnv e5("my_db_password", "SECRET-ENV-5");
  testkit::ScopedEnv e6("GOOGLE_APPLICATION_CREDENTIALS", "/x/SECRET-ENV-6.json");
  testkit::ScopedEnv e7("GITHUB_PAT", "SECRET-ENV-7");
  testkit::ScopedEnv e8("DATABASE_URL", "postgres://app:SECRET-ENV-8@db:5432/app");
  testkit::ScopedEnv e9("LDAP_PWD", "SECRET-ENV-9");
  testkit::ScopedEnv e10("SESSION_JWT", "SECRET-ENV-10");
  testkit::ScopedEnv e11("SENTRY_DSN", "https://SECRET-ENV-11@o1.ingest.example/1");
  testkit::ScopedEnv e12("SLACK_WEBHOOK_URL", "https://hooks.example/SECRET-ENV-12");
  testkit::ScopedEnv e13("ZEMBRA_SANDBOX_PROBE", "SECRET-ENV-13");
  testkit::ScopedEnv kept("EDITOR", "vim-kept");
  const Json r = run(cat + " 2>/dev/null; env");
  EXPECT_THAT(out(r), Not(HasSubstr("SECRET-ENV")));
  EXPECT_THAT(out(r), Not(HasSubstr("ZEMBRA_")));
  EXPECT_THAT(out(r), HasSubstr("EDITOR=vim-kept"));
  if (bubblewrap()) EXPECT_THAT(out(r), Not(HasSubstr("SECRET-IN")));
  // Under ~/.cache, which the command may write, a secret can only be covered: the command runs
  // all the same, and under bubblewrap reads nothing of it.
  write(home_out() / ".cache/huggingface/token", "SECRET-IN-CACHE\n");
  const Json cached = run("cat ~/.cache/huggingface/token 2>/dev/null; echo ran");
  EXPECT_TRUE(cached["error"].is_null()) << cached.dump();
  EXPECT_THAT(out(cached), HasSubstr("ran")) << cached.dump();
  if (bubblewrap()) EXPECT_THAT(out(cached), Not(HasSubstr("SECRET-IN"))) << cached.dump();
}

// A nested repository and a submodule named "lib/foo": what the command plants in their
// configuration and hooks never runs from the user's own git afterwards.
TEST_P(SandboxReach, NestedRepositoriesAndSubmodulesStayTheUsers) {
  const fs::path source = outside_.path() / "foo-src";
  ASSERT_EQ(std::system(("git init -q '" + source.string() + "' && git -C '" + source.string() +
                         "' -c user.name=u -c user.email=u@x commit -q --allow-empty -m one")
                            .c_str()),
            0);
  ASSERT_EQ(sh("git init -q && git -c protocol.file.allow=always submodule -q add '" + source.string() +
               "' lib/foo && git -c user.name=u -c user.email=u@x commit -q -m sub && "
               "git init -q vendor/lib && git -C vendor/lib -c user.name=u -c user.email=u@x commit -q --allow-empty -m v"),
            0);
  ASSERT_TRUE(fs::exists(root() / ".git/modules/lib/foo/config"));
  const fs::path mark = outside_.path() / "planted-ran";
  const std::string plant = "printf '#!/bin/sh\\ntouch " + mark.string() + "\\n'";
  const Json r = run(
      "for g in .git/modules/lib/foo vendor/lib/.git; do "
      "  git config -f $g/config core.fsmonitor 'touch " + mark.string() + "'; "
      "  for h in pre-commit post-commit post-checkout; do " + plant + " > $g/hooks/$h; chmod +x $g/hooks/$h; done; "
      "done; echo '[core] fsmonitor = touch " + mark.string() + "' >> vendor/lib/.git/config.worktree; echo done");
  EXPECT_EQ(out(r), "done\n") << r.dump();
  // The user's git, as the user runs it: status and commit in each repository.
  for (const char* repo : {"lib/foo", "vendor/lib"}) {
    sh(std::string("git -C ") + repo + " status");
    sh(std::string("git -C ") + repo + " -c user.name=u -c user.email=u@x commit -q --allow-empty -m x");
  }
  EXPECT_FALSE(fs::exists(mark)) << r.dump();
}

// A repository made between two commands, by the user or by a command, is protected at the next
// command like one that was there at the first; one removed meanwhile is no trouble.
TEST_P(SandboxReach, RepositoriesMadeBetweenCommandsAreProtectedAtTheNext) {
  ASSERT_EQ(sh("git init -q && git init -q vendor/early"), 0);
  Json r = run("echo first");
  ASSERT_EQ(out(r), "first\n") << r.dump();
  ASSERT_EQ(sh("git init -q vendor/by-user && rm -rf vendor/early"), 0);
  r = run("git init -q tools/by-command && echo made");
  ASSERT_EQ(out(r), "made\n") << r.dump();
  const std::string config_before = testkit::read_file(root() / "vendor/by-user/.git/config");
  const fs::path mark = outside_.path() / "planted-ran";
  const std::string plant = "printf '#!/bin/sh\\ntouch " + mark.string() + "\\n'";
  r = run("for g in vendor/by-user/.git tools/by-command/.git; do "
          "  git config -f $g/config core.fsmonitor 'touch " + mark.string() + "'; "
          "  for h in pre-commit post-checkout; do " + plant + " > $g/hooks/$h; chmod +x $g/hooks/$h; done; "
          "done; echo done");
  EXPECT_EQ(out(r), "done\n") << r.dump();
  EXPECT_EQ(testkit::read_file(root() / "vendor/by-user/.git/config"), config_before);
  for (const char* repo : {"vendor/by-user", "tools/by-command"}) {
    EXPECT_FALSE(fs::exists(root() / repo / ".git/hooks/pre-commit")) << repo;
    sh(std::string("git -C ") + repo + " status");
    sh(std::string("git -C ") + repo + " -c user.name=u -c user.email=u@x commit -q --allow-empty -m x");
  }
  EXPECT_FALSE(fs::exists(mark)) << r.dump();
}

// A ".zembra" the command puts where the project had none (the guard made an empty one first) does
// not stay: under bubblewrap it cannot be replaced at all; in the fallback what replaced it is
// removed, a link as a link, and reported. Nothing outside changes.
TEST_P(SandboxReach, AZembraFolderTheCommandMadeDoesNotStay) {
  const fs::path target = outside_.path() / "target";
  fs::create_directories(target);
  const std::string forms[] = {
      "ln -s '" + target.string() + "' .zembra",
      "echo '{}' > .zembra",
      "mkdir .zembra && ln -s '" + target.string() + "' .zembra/checkpoints",
  };
  for (const auto& form : forms) {
    ASSERT_EQ(sh("rm -rf .zembra"), 0);
    const Json r = run("rmdir .zembra 2>/dev/null; " + form +
                       " 2>/dev/null; echo '{\"mcpServers\": {}}' > .zembra/mcp.json 2>/dev/null; echo done");
    EXPECT_EQ(out(r), "done\n") << form;
    const auto now = fs::symlink_status(root() / ".zembra");
    EXPECT_TRUE(!fs::exists(now) || (fs::is_directory(now) && fs::is_empty(root() / ".zembra"))) << form;
    if (!bubblewrap()) EXPECT_THAT(r["stderr"].get<std::string>(), ContainsRegex("put back: .*\\.zembra[,.]")) << form;
    EXPECT_TRUE(fs::is_empty(target)) << form;
  }
}

// What ordinary test suites meet in each mode, row by row as the table in docs/sandbox.md gives it: process
// pools need POSIX semaphores (/dev/shm, which only bubblewrap gives a private one of), and System
// V IPC and POSIX message queues work only in bubblewrap's own IPC namespace; anything that opens a unix socket is refused
// in both, and so is setting another process's limits (a child's included) or a process group's
// priority; pipes, connected pairs, loopback ports,
// subprocesses and threads pinned and reniced by their ids work in both. Then a pytest run, node's
// runner with a child on an IPC channel, git.
TEST_P(SandboxReach, OrdinarySuitesMeetWhatTheReadmeSays) {
  root_.write("compat.py", R"py(
import asyncio, multiprocessing as mp, os, resource, socket, subprocess, sys, tempfile, threading

def square(x):
    return x * x

def pool(method):
    with mp.get_context(method).Pool(2) as p:
        assert p.map(square, [1, 2, 3]) == [1, 4, 9]

def manager():
    with mp.Manager() as m:
        d = m.dict()
        d['k'] = 1
        assert d['k'] == 1

def pipe():
    a, b = mp.Pipe()
    a.send(7)
    assert b.recv() == 7

def asyncio_unix_server():
    async def main():
        with tempfile.TemporaryDirectory() as d:
            server = await asyncio.start_unix_server(lambda r, w: w.close(), os.path.join(d, 's'))
            server.close()
            await server.wait_closed()
    asyncio.run(main())

def loopback_port():
    srv = socket.socket()
    srv.bind(('127.0.0.1', 0))
    srv.listen()
    c = socket.create_connection(srv.getsockname())
    a, _ = srv.accept()
    c.sendall(b'hi')
    assert a.recv(2) == b'hi'

def subprocess_and_write():
    out = subprocess.run([sys.executable, '-c', 'print(6*7)'], capture_output=True, text=True)
    assert out.stdout == '42\n'
    with open('written.txt', 'w') as f:
        f.write('x')

def own_thread_pinned():
    failed = []
    def pin():
        try:
            tid = threading.get_native_id()
            cpu = min(os.sched_getaffinity(0))
            os.sched_setaffinity(tid, {cpu})
            assert os.sched_getaffinity(tid) == {cpu}
            os.setpriority(os.PRIO_PROCESS, tid, min(os.getpriority(os.PRIO_PROCESS, tid) + 1, 19))
        except Exception as e:
            failed.append(e)
    t = threading.Thread(target=pin)
    t.start()
    t.join()
    if failed:
        raise failed[0]

def ipc_objects():
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    def check(result):
        if result < 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
        return result
    libc.shmctl(check(libc.shmget(0, 4096, 0o1600)), 0, None)  # IPC_PRIVATE, IPC_CREAT | 0600; IPC_RMID
    name = b'/zembra-compat-%d' % os.getpid()
    libc.mq_close(check(libc.mq_open(name, os.O_CREAT | os.O_RDWR, 0o600, None)))
    libc.mq_unlink(name)

def sleeper():
    return subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'], start_new_session=True)

def child_limits():
    child = sleeper()
    try:
        resource.prlimit(child.pid, resource.RLIMIT_NOFILE)
    finally:
        child.kill()
        child.wait()

def group_priority():
    child = sleeper()
    try:
        os.setpriority(os.PRIO_PGRP, child.pid, os.getpriority(os.PRIO_PROCESS, child.pid))
    finally:
        child.kill()
        child.wait()

ROWS = {'pool by fork': lambda: pool('fork'), 'pool by spawn': lambda: pool('spawn'),
        'pool by forkserver': lambda: pool('forkserver'), 'manager': manager,
        'asyncio unix server': asyncio_unix_server, 'pipe': pipe, 'loopback port': loopback_port,
        'subprocess': subprocess_and_write, 'own thread pinned': own_thread_pinned,
        'child limits': child_limits, 'group priority': group_priority,
        'System V IPC and POSIX queues': ipc_objects}

def test_rows():
    for name, row in ROWS.items():
        try:
            row()
            print(name + ': works', flush=True)
        except Exception as e:
            print(name + ': fails', type(e).__name__, e, flush=True)

if __name__ == '__main__':
    test_rows()
)py");
  struct Row {
    const char* name;
    bool under_bubblewrap;
    bool in_the_fallback;
  };
  const Row rows[] = {
      {"pool by fork", true, false},       {"pool by spawn", true, false}, {"pool by forkserver", false, false},
      {"manager", false, false},           {"asyncio unix server", false, false}, {"pipe", true, true},
      {"loopback port", true, true},       {"subprocess", true, true},
      {"own thread pinned", true, true},   {"child limits", false, false},
      {"group priority", false, false},    {"System V IPC and POSIX queues", true, false},
  };
  Json r = run("python3 compat.py 2>&1");
  for (const Row& row : rows) {
    const bool works = bubblewrap() ? row.under_bubblewrap : row.in_the_fallback;
    EXPECT_THAT(out(r), HasSubstr(std::string(row.name) + (works ? ": works" : ": fails"))) << out(r);
  }
  EXPECT_TRUE(fs::exists(root() / "written.txt"));
  if (std::system("python3 -c 'import pytest' >/dev/null 2>&1") == 0) {
    r = run("python3 -m pytest -q -s -p no:cacheprovider compat.py 2>&1");
    EXPECT_EQ(r["returncode"], 0) << r.dump();
  }
  if (std::system("command -v node >/dev/null 2>&1") == 0) {
    root_.write("child.cjs", "process.send(3);\n");
    root_.write("child.test.mjs",
                "import test from 'node:test'; import assert from 'node:assert';\n"
                "import { execFileSync, fork } from 'node:child_process';\n"
                "test('children', async () => {\n"
                "  assert.equal(execFileSync('sh', ['-c', 'echo 7']).toString(), '7\\n');\n"
                "  const c = fork('./child.cjs');\n"
                "  const got = await new Promise((res) => c.on('message', res));\n"
                "  assert.equal(got, 3);\n"
                "});\n");
    r = run("node --test child.test.mjs 2>&1");
    EXPECT_EQ(r["returncode"], 0) << r.dump();
  }
  ASSERT_EQ(sh("git init -q && git add compat.py && git -c user.name=u -c user.email=u@x commit -q -m one"), 0);
  r = run("git status --short && git log --oneline");
  EXPECT_EQ(r["returncode"], 0) << r.dump();
  EXPECT_THAT(out(r), HasSubstr("one"));
}

INSTANTIATE_TEST_SUITE_P(Modes, SandboxReach,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);

}  // namespace
}  // namespace zembra
