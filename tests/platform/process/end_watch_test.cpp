// The watch that outlives the program: a process with memory of its own, so that what kills the
// program together with every process sharing its memory (the out-of-memory killer) leaves it to
// do its parting.
#include "platform/process/end_watch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <linux/capability.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/end_watch_program.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"
#include "support/test_rerun.hpp"
#include "support/waits.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A field of /proc/PID/status, in kB where it is a size.
long status_field(pid_t pid, const std::string& key) {
  std::istringstream in(read_text(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// Whether two processes share their memory. A process whose memory cannot be compared with ours
// (it is not dumpable, and we may not look at it) cannot share the memory of one we may look at:
// whether one may look is a property of the memory.
bool share_memory(pid_t a, pid_t b) {
  return ::syscall(SYS_kcmp, a, b, KCMP_VM, 0, 0) == 0;
}

// Every process that shares `pid`'s memory, `pid` itself included: what the out-of-memory killer
// kills when it picks `pid`.
std::vector<pid_t> sharing_memory_with(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t other = static_cast<pid_t>(std::stol(name));
    if (other == pid || share_memory(pid, other)) found.push_back(other);
  }
  return found;
}


// Whether a thread of this program without the capability to trace any process may look into
// `pid` (compare its memory with ours), as it may for any process of its user that is dumpable,
// and for none that is not, whoever runs the test: root's capability is dropped first, from that
// thread alone.
bool open_to_its_user(pid_t pid) {
  bool open = false;
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, sets) != 0) return;
    sets[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
    if (::syscall(SYS_capset, &header, sets) != 0) return;
    open = ::syscall(SYS_kcmp, ::getpid(), pid, KCMP_VM, 0, 0) >= 0;
  }).join();
  return open;
}

// Each way a watch starts: its small program from memory, and this program's own file (where the
// kernel will not run the first).
class EndWatch : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { end_watch::start_as_own_file_for_tests(GetParam()); }
  void TearDown() override { end_watch::start_as_own_file_for_tests(false); }
};

// The watch is small, shares nothing of this program's memory, and says what it is; dismissed, it
// does nothing.
TEST_P(EndWatch, HasMemoryOfItsOwnAndShowsAsWhatItIs) {
  zembra::testkit::TempDir dir;
  // Memory of this program's own, touched: a watch sharing it would show it all.
  std::vector<char> ballast(64 << 20, 1);
  const fs::path folder = dir.path() / "group";
  fs::create_directory(folder);
  // A secret in this program's environment, which the watch must not be handed.
  ASSERT_EQ(::setenv("ZEMBRA_TEST_WATCH_SECRET_TOKEN", "hunter2", 1), 0);
  auto watch = end_watch::Watch::start({.remove_when_empty = {folder}});
  ::unsetenv("ZEMBRA_TEST_WATCH_SECRET_TOKEN");
  ASSERT_TRUE(watch.has_value()) << std::strerror(errno);
  const pid_t pid = watch->pid();
  EXPECT_EQ(read_text(fs::path("/proc") / std::to_string(pid) / "comm"), "end-watch\n");
  const std::string cmdline = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
  EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), "end-watch");
  const long rss = status_field(pid, "VmRSS");
  EXPECT_GT(rss, 0);
  // Either way a few pages: started as this program's file, it has let go of the libraries the
  // loader mapped (not under a sanitizer, whose runtime it leaves alone).
  EXPECT_LT(rss, zembra::testkit::kSanitizedBuild && GetParam() ? 32 * 1024 : 1024) << "kB: the watch holds memory it has no use for";
  // No process of this user can trace it, read its memory or take its descriptors.
  EXPECT_FALSE(open_to_its_user(pid)) << "the watch is dumpable";
  // Whoever may read it (root): nothing of this program's environment.
  if (const int env = ::open((fs::path("/proc") / std::to_string(pid) / "environ").c_str(), O_RDONLY | O_CLOEXEC);
      env >= 0) {
    char c;
    EXPECT_EQ(::read(env, &c, 1), 0) << "the watch was handed an environment";
    ::close(env);
  }
  EXPECT_FALSE(share_memory(::getpid(), pid));
  EXPECT_EQ(::getsid(pid), pid) << "a kill of this program's process group or session would reach it";
  std::istringstream status(read_text(fs::path("/proc") / std::to_string(pid) / "status"));
  unsigned long long blocked = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGPIPE, SIGCHLD})
    EXPECT_TRUE(blocked & (1ULL << (sig - 1))) << "signal " << sig << " is not blocked";
  // Only the descriptor of this program it watches: nothing else of ours, once it has let go of
  // the pipe it said it was in place on.
  const auto descriptors = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  };
  if (::geteuid() == 0) EXPECT_TRUE(zembra::testkit::wait_until([&] { return descriptors() == 1; })) << descriptors();
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(ended, 0);
  watch->dismiss();
  pollfd p{ended, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "a dismissed watch lives on";
  ::close(ended);
  EXPECT_TRUE(fs::exists(folder)) << "a dismissed watch did its parting";
}

// The check above tells: a process of ours that is dumpable is open to its user.
TEST(EndWatchCheck, ADumpableProcessIsOpenToItsUser) {
  auto sleeper = zembra::testkit::start_bystander();
  EXPECT_TRUE(open_to_its_user(sleeper.pid()));
}

// Whoever runs it: the watch keeps no descriptor of this program's that was open across its start
// (any but the one of the process it watches), once it is in place. The far end of a pipe held
// only by us and by the watch tells.
TEST_P(EndWatch, KeepsNoDescriptorOfTheProgram) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);  // not closed on exec: the watch starts with a copy of both
  auto watch = end_watch::Watch::start({});
  ASSERT_TRUE(watch.has_value()) << std::strerror(errno);
  ::close(ends[1]);
  EXPECT_TRUE(zembra::testkit::wait_until([&] {
    pollfd p{ends[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  })) << "the watch holds the pipe's writing end";
  ::close(ends[0]);
  watch->dismiss();
}

// The watch's parting, where the program it watches dies together with every process sharing
// its memory: the program is this test program run again.
constexpr const char* kWatchDirVar = "ZEMBRA_TEST_END_WATCH_DIR";
constexpr const char* kWatchOwnFileVar = "ZEMBRA_TEST_END_WATCH_OWN_FILE";

TEST(EndWatchInner, StartsAWatchAndWaits) {
  const char* dir = std::getenv(kWatchDirVar);
  if (!dir) GTEST_SKIP() << "run by EndWatch.ItsPartingOutlivesWhatSharesTheProgramsMemory";
  const fs::path base = dir;
  end_watch::start_as_own_file_for_tests(std::getenv(kWatchOwnFileVar) != nullptr);
  const int out = ::open((base / "parting").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  // The end is stamped by the clock of the file system this unnamed file lies in, and the note says
  // what each listed path of the project then holds.
  const int probe = ::open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(probe, 0) << std::strerror(errno);
  const int list = ::open((base / "paths").c_str(), O_RDONLY | O_CLOEXEC);
  const int project = ::open((base / "project").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(list, 0);
  ASSERT_GE(project, 0);
  auto watch = end_watch::Watch::start({.write_one_to = out,
                                        .stamp_from = probe,
                                        .paths_in = list,
                                        .paths_below = project,
                                        .remove_when_empty = {base / "gone", base / "group"}});
  ASSERT_TRUE(watch.has_value()) << std::strerror(errno);
  std::ofstream(base / "ready") << watch->pid() << std::flush;
  std::this_thread::sleep_for(std::chrono::minutes(10));
}

// What a path holds as its end note's record says it: "<kind> <major> <minor> <inode> <size> <mtime>
// <mtime ns> <ctime> <ctime ns>", "-" where nothing is there.
std::string record_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "-";
  const char kind = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'o';
  return std::string(1, kind) + " " + std::to_string(major(st.st_dev)) + " " + std::to_string(minor(st.st_dev)) + " " +
         std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + " " +
         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + " " +
         std::to_string(st.st_ctim.tv_nsec);
}

TEST_P(EndWatch, ItsPartingOutlivesWhatSharesTheProgramsMemory) {
  zembra::testkit::TempDir dir;
  fs::create_directory(dir.path() / "group");
  // The project whose paths the note holds: a file, a folder, a FIFO, a link, what lies behind a
  // link (never looked at), what is not there, a path too long to look at, and one with a space.
  const fs::path project = dir.path() / "project";
  fs::create_directories(project / "sub" / "deeper");
  std::ofstream(project / "a.txt") << "a";
  std::ofstream(project / "sub" / "b c.txt") << "bc";
  ASSERT_EQ(::mkfifo((project / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path(), project / "out");
  fs::create_symlink("sub", project / "in");
  std::ofstream(dir.path() / "outside.txt") << "outside";
  const std::string too_long = "sub/" + std::string(4100, 'x');
  const std::vector<std::string> listed = {"a.txt", "fifo", "gone.txt", "in", "in/b c.txt", "out/outside.txt",
                                           "sub", "sub/b c.txt", "sub/deeper/none", "sub/none/x", too_long, "../outside.txt",
                                           "/etc/passwd", "sub/.."};
  {
    std::ofstream paths(dir.path() / "paths", std::ios::binary);
    for (const auto& path : listed) paths << path << '\0';
  }
  proc::Options o;
  o.argv = zembra::testkit::test_rerun_argv("EndWatchInner.StartsAWatchAndWaits");
  o.env_overrides = {{kWatchDirVar, dir.path().string()}};
  if (GetParam()) o.env_overrides[kWatchOwnFileVar] = "1";
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto inner = proc::Process::start(o);
  ASSERT_TRUE(zembra::testkit::wait_until([&] { return !read_text(dir.path() / "ready").empty(); })) << "no watch started";
  const pid_t watch = static_cast<pid_t>(std::stol(read_text(dir.path() / "ready")));
  const auto victims = sharing_memory_with(inner.pid());
  EXPECT_EQ(std::count(victims.begin(), victims.end(), watch), 0) << "the watch shares the program's memory";
  for (pid_t pid : victims) ::kill(pid, SIGKILL);
  rt::run_until_complete(inner.wait());
  EXPECT_TRUE(zembra::testkit::wait_until([&] { return !fs::exists(dir.path() / "group"); })) << "the watch did not do its parting";
  ASSERT_TRUE(zembra::testkit::wait_until([&] {
    const std::string note = read_text(dir.path() / "parting");
    return !note.empty() && note.back() == '\n';
  })) << "the watch wrote no end note";
  // Its note: the time its file system gave a write the watch made once the program had ended,
  // after the program's last change there and before anything made since.
  fs::create_directory(dir.path() / "after");
  struct stat ready {}, after {};
  ASSERT_EQ(::stat((dir.path() / "ready").c_str(), &ready), 0);
  ASSERT_EQ(::stat((dir.path() / "after").c_str(), &after), 0);
  const std::string whole = read_text(dir.path() / "parting");
  // A record per path that can be told, each ended by a NUL, then the time's line.
  const std::size_t last = whole.rfind('\0');
  ASSERT_NE(last, std::string::npos) << whole;
  std::vector<std::string> records;
  for (std::size_t at = 0; at <= last;) {
    const std::size_t end = whole.find('\0', at);
    records.push_back(whole.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> expected;
  for (const char* path : {"a.txt", "fifo", "gone.txt", "in", "sub", "sub/b c.txt", "sub/deeper/none", "sub/none/x"})
    expected.push_back(record_of(project / path) + " " + path);
  EXPECT_EQ(records, expected);
  const std::string note = whole.substr(last + 1);
  long long seconds = -1, nanoseconds = -1;
  unsigned major_number = 0, minor_number = 0;
  int used = 0;
  ASSERT_EQ(std::sscanf(note.c_str(), "ended %lld %lld %u %u\n%n", &seconds, &nanoseconds, &major_number,
                        &minor_number, &used),
            4)
      << note;
  EXPECT_EQ(static_cast<std::size_t>(used), note.size()) << note;
  EXPECT_EQ(makedev(major_number, minor_number), ready.st_dev);
  const auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  EXPECT_GE(seconds * 1'000'000'000 + nanoseconds, ns(ready.st_ctim)) << note;
  EXPECT_LE(seconds * 1'000'000'000 + nanoseconds, ns(after.st_ctim)) << note;
}

// The paths the note looks at stay within the list's bounds, whatever the list holds: a path longer
// than any looked at (even one longer than the watch's buffer) is passed over and the paths after
// it still looked at; past the most paths, none is.
TEST(EndWatchNote, LooksAtNoMorePathsThanItsBounds) {
  zembra::testkit::TempDir dir;
  const auto sys = [](long n, long a, long b, long c, long d, long e) -> long {
    const long r = ::syscall(n, a, b, c, d, e);
    return r == -1 ? -errno : r;
  };
  std::string list = std::string(3 * end_watch::program::kLongestPath, 'x') + '\0' + "first" + '\0' +
                     std::string(end_watch::program::kLongestPath + 1, 'y') + '\0';
  for (int i = 0; i < end_watch::program::kMostPaths; ++i) list += "p" + std::to_string(i) + '\0';
  std::ofstream(dir.path() / "list", std::ios::binary) << list;
  const int in = ::open((dir.path() / "list").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir.path() / "note").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int root = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(in >= 0 && out >= 0 && root >= 0);
  EXPECT_TRUE(end_watch::program::note_paths(sys, out, in, root));
  for (const int fd : {in, out, root}) ::close(fd);
  const std::string note = read_text(dir.path() / "note");
  std::vector<std::string> records;
  for (std::size_t at = 0; at < note.size();) {
    const std::size_t end = note.find('\0', at);
    ASSERT_NE(end, std::string::npos);
    records.push_back(note.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(records.size(), static_cast<std::size_t>(end_watch::program::kMostPaths));
  EXPECT_EQ(records.front(), "- first");
  EXPECT_EQ(records.back(), "- p" + std::to_string(end_watch::program::kMostPaths - 2));
}

// What a process that mounts things in a namespace of its own may do: as root, a mount namespace;
// otherwise a user namespace with one.
enum class MountRights { Root, UserNamespace };

// In a child made single-threaded by fork: a mount namespace of its own (a user namespace too where
// we are not root), so that what it mounts goes with it. System calls only: nothing allocates after
// the fork of a program with threads. `uid_map` and `gid_map` are the maps' texts.
bool enter_own_mount_namespace(MountRights rights, const char* uid_map, const char* gid_map) {
  const auto put = [](const char* file, const char* text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    if (fd >= 0) ::close(fd);
    return ok;
  };
  if (rights == MountRights::Root) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !put("/proc/self/setgroups", "deny") ||
             !put("/proc/self/uid_map", uid_map) || !put("/proc/self/gid_map", gid_map)) {
    return false;
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Another file system mounted inside the project is never looked into: a hung FUSE or network mount
// there would hold the watch, in its last step, for good. A path on it, or the mount point itself,
// gets no record (the next start keeps what it holds, undecided); the paths beside it still do. A
// FUSE mount whose server never answers stands for the hung one where this user may make one (root):
// a look into it would wait for good.
TEST(EndWatchNote, NeverLooksIntoAnotherFileSystemMountedInTheProject) {
  zembra::testkit::TempDir dir;
  const fs::path project = dir.path() / "project";
  fs::create_directories(project / "tmp");
  fs::create_directories(project / "hung");
  std::ofstream(project / "plain") << "x";
  std::string list;
  for (const char* path : {"plain", "tmp", "tmp/inner", "hung", "hung/x", "gone"}) list += std::string(path) + '\0';
  std::ofstream(dir.path() / "list", std::ios::binary) << list;

  const MountRights rights = ::geteuid() == 0 ? MountRights::Root : MountRights::UserNamespace;
  const int fuse = rights == MountRights::Root ? ::open("/dev/fuse", O_RDWR | O_CLOEXEC) : -1;
  // Every text the child needs, made before the fork.
  const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";
  const std::string fuse_options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
  const std::string tmp = (project / "tmp").string(), inner = (project / "tmp" / "inner").string();
  const std::string hung = (project / "hung").string(), list_file = (dir.path() / "list").string();
  const std::string note_file = (dir.path() / "note").string(), project_dir = project.string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!enter_own_mount_namespace(rights, uid_map.c_str(), gid_map.c_str())) ::_exit(77);
    if (::mount("tmp", tmp.c_str(), "tmpfs", 0, "size=64k") != 0) ::_exit(77);
    const int made = ::open(inner.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made < 0) ::_exit(78);
    ::close(made);
    // Never answered: not even the kernel's first request is.
    if (fuse >= 0 && ::mount("hung", hung.c_str(), "fuse", 0, fuse_options.c_str()) != 0) ::_exit(79);
    const auto sys = [](long n, long a, long b, long c, long d, long e) -> long {
      const long r = ::syscall(n, a, b, c, d, e);
      return r == -1 ? -errno : r;
    };
    const int in = ::open(list_file.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(note_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int root = ::open(project_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (in < 0 || out < 0 || root < 0) ::_exit(78);
    ::_exit(end_watch::program::note_paths(sys, out, in, root) ? 0 : 1);
  }
  int status = 0;
  const bool ended = zembra::testkit::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    ::kill(child, SIGKILL);  // the wait on a mount that does not answer is a killable one
    ::waitpid(child, &status, 0);
  }
  if (fuse >= 0) ::close(fuse);
  ASSERT_TRUE(ended) << "the look is held by a mount that does not answer";
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no mount namespace can be made here (" << (rights == MountRights::Root ? "root" : "no user namespace")
                 << "), so no file system can be mounted inside a project";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string note = read_text(note_file);
  std::map<std::string, char> kinds;
  for (std::size_t at = 0; at < note.size();) {
    const std::size_t end = note.find('\0', at);
    ASSERT_NE(end, std::string::npos);
    const std::string record = note.substr(at, end - at);
    kinds[record.substr(record.rfind(' ') + 1)] = record.front();
    at = end + 1;
  }
  std::map<std::string, char> expected{{"plain", 'f'}, {"gone", '-'}};
  if (fuse < 0) {  // "hung" stays a folder of the project's own file system
    expected["hung"] = 'd';
    expected["hung/x"] = '-';
  }
  EXPECT_EQ(kinds, expected) << note;
}

INSTANTIATE_TEST_SUITE_P(Ways, EndWatch, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "own_file" : "from_memory");
});

}  // namespace
