// The fresh folders built before bubblewrap starts, run for real: what the command sees of them,
// what it can do to them from inside (unmount, mount over, remount writable, from a user namespace
// of its own too), and an entry the host replaces between its listing and the start.
#include "platform/confine/bwrap_compose.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "platform/process/process.hpp"
#include "support/core_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

std::string read(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

class ComposedFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bwrap::usable()) GTEST_SKIP() << "bubblewrap cannot create its namespaces here";
    home_ = fs::canonical(dir_.path()) / "home";
    write(home_ / ".bashrc", "alias x=y\n");
    write(home_ / ".bash_history", "SECRET history\n");
    write(home_ / "notes/todo", "mine\n");
    write(home_ / ".config/nvim/init.lua", "-- mine\n");
    write(home_ / ".config/gh/hosts.yml", "SECRET token\n");
    fs::create_symlink(".bashrc", home_ / ".profile");
    fs::create_directories(home_ / "project");
    spec_.writable = {home_ / "project"};
    spec_.fresh = {home_, home_ / ".config"};
    spec_.hidden = {home_ / ".bash_history", home_ / ".config/gh"};
    spec_.cwd = home_ / "project";
  }

  // Starts `script` in the sandbox's layout with its fresh folders built first; its output and
  // errors are dropped. The start's error number (0 where it started) and what it wrote.
  std::pair<int, std::string> run(
      const std::string& script, const std::function<void()>& between = [] {}) {
    const bwrap::Layout layout = bwrap::layout(spec_);
    const auto composition = bwrap::Composition::of(spec_, layout);
    if (!composition) return {-1, "no composition"};
    between();
    proc::Options options;
    options.argv =
        bwrap::arguments(bwrap::program(), spec_, layout,
                         {"/bin/sh", "-c", "exec >out 2>/dev/null; " + script}, /*composed=*/true);
    options.stdout_mode = proc::Stdio::Null;
    options.stderr_mode = proc::Stdio::Null;
    options.prelude = composition->prelude();
    try {
      proc::Process p = proc::Process::start(options);
      const std::optional<int> rc = p.wait_here(std::chrono::minutes(5));
      EXPECT_EQ(rc, 0) << read(home_ / "project/out");
    } catch (const proc::SpawnError& e) {
      return {e.code().value(), e.what()};
    }
    return {0, read(home_ / "project/out")};
  }

  zembra::testkit::TempDir dir_;
  fs::path home_;
  bwrap::Spec spec_;
};

// The folders hold the listed entries (a link made again, the nested fresh folder made too) and
// none of the hidden ones; the project inside stays writable, every other entry read-only; and
// nothing the command does from inside, with a user namespace of its own or without, lifts a
// fresh folder off what it covers or makes an entry writable.
TEST_F(ComposedFolders, ShowTheLayoutAndHoldAgainstTheCommand) {
  const std::string h = "'" + home_.string() + "'";
  const std::string lift = "umount -l " + h + "/.config; umount -l " + h +
                           "; mount -o remount,rw " + h + "/notes; mount -o remount,rw " + h +
                           "; mount -t tmpfs none " + h + "/notes; ";
  const auto [error, out] =
      run("ls -A " + h + " | tr '\\n' ' '; echo; ls -A " + h + "/.config; readlink " + h +
          "/.profile; cat " + h + "/.bashrc; touch w && echo project-writable; touch " + h +
          "/notes/x || echo notes-read-only; " + lift + "unshare -Urm sh -c \"" + lift + "cat " +
          h + "/.bash_history " + h + "/.config/gh/hosts.yml; touch " + h + "/notes/y\"; cat " + h +
          "/.bash_history " + h + "/.config/gh/hosts.yml; touch " + h +
          "/notes/z || echo still-read-only; ls -A " + h + " | tr '\\n' ' '; true");
  ASSERT_EQ(error, 0) << out;
  EXPECT_THAT(out, HasSubstr(".bashrc .config .profile notes project \n")) << out;
  EXPECT_THAT(out, HasSubstr("\nnvim\n.bashrc\nalias x=y\nproject-writable\nnotes-read-only\n"))
      << out;
  EXPECT_THAT(out, HasSubstr("still-read-only\n.bashrc .config .profile notes project ")) << out;
  EXPECT_THAT(out, Not(HasSubstr("SECRET"))) << out;
  EXPECT_FALSE(fs::exists(home_ / "notes/x") || fs::exists(home_ / "notes/y") ||
               fs::exists(home_ / "notes/z"));
  EXPECT_TRUE(fs::exists(home_ / "project/w"));
}

// The read-only paths are in place before bubblewrap starts, bubblewrap binding none of them: one in
// the writable project (a folder, a file) and one in a fresh folder stay read-only and on their
// place, whatever the command does from inside.
TEST_F(ComposedFolders, ReadOnlyPathsHoldInTheProjectAndInAFreshFolder) {
  write(home_ / "project/.git/HEAD", "ref\n");
  write(home_ / "project/.zembrarc", "{}\n");
  spec_.read_only = {home_ / "project/.git", home_ / "project/.zembrarc", home_ / ".config/nvim"};
  const std::string h = "'" + home_.string() + "'";
  const std::string lift = "umount -l .git; umount -l .zembrarc; umount -l " + h +
                           "/.config/nvim; mount -o remount,rw .git; mount -o remount,rw " + h +
                           "/.config/nvim; ";
  const std::string tries = "touch .git/x || echo git-read-only; echo x >> .zembrarc || echo "
                            "rc-read-only; touch " + h + "/.config/nvim/x || echo nvim-read-only; "
                            "mv .git moved || echo git-stays; ";
  const auto [error, out] = run(tries + lift + tries + "cat .git/HEAD; touch w && echo project-writable");
  ASSERT_EQ(error, 0) << out;
  for (const char* said : {"git-read-only", "rc-read-only", "nvim-read-only", "git-stays"})
    EXPECT_EQ(occurrences(out, said), 2u) << said << "\n" << out;
  EXPECT_THAT(out, HasSubstr("ref\nproject-writable\n")) << out;
  EXPECT_FALSE(fs::exists(home_ / "project/.git/x") || fs::exists(home_ / ".config/nvim/x") ||
               fs::exists(home_ / "project/moved"));
  EXPECT_EQ(read(home_ / "project/.zembrarc"), "{}\n");
}

// Everything bubblewrap used to bind on the root is in place before it starts, bubblewrap binding
// only the root: the rest of the file system read-only, a private folder empty but for the writable
// folder in it, a folder held in place, the hidden paths inside the writable project covered (a file
// that cannot be opened, an empty folder), every mount without set-user-ID programs or devices but
// the command's own /dev, whose devices work; and from inside, none of it can be lifted or made
// writable.
TEST_F(ComposedFolders, TheRootIsComposedWholeAndHoldsAgainstTheCommand) {
  const fs::path top = fs::canonical(dir_.path());
  write(top / "outside/file", "host\n");
  write(top / "scratch/host-only", "SECRET scratch\n");
  fs::create_directories(top / "scratch/work");
  fs::create_directories(home_ / "project/sub");
  write(home_ / "project/.env", "SECRET env\n");
  write(home_ / "project/.secrets/key", "SECRET key\n");
  spec_.writable.push_back(top / "scratch/work");
  spec_.private_folders = {top / "scratch"};
  spec_.held_in_place = {home_ / "project/sub"};
  spec_.hidden.insert(spec_.hidden.end(), {home_ / "project/.env", home_ / "project/.secrets"});
  const std::string t = "'" + top.string() + "'";
  const std::string lift = "umount -l .env; umount -l .secrets; umount -l sub; umount -l " + t +
                           "/scratch; mount -o remount,rw " + t + "/outside; mount -o remount,rw /; ";
  const std::string tries = "cat .env || echo env-hidden; ls -A .secrets | wc -l; mv sub moved || "
                            "echo sub-held; touch " + t + "/outside/x || echo outside-read-only; ls -A " +
                            t + "/scratch; cat " + t + "/scratch/host-only; ";
  const auto [error, out] =
      run(tries + lift + "unshare -Urm sh -c \"echo nested; " + lift + tries + "\"; " + tries + "touch sub/w " + t +
          "/scratch/work/w && echo both-writable; head -c 3 /dev/zero > /dev/null && ls /dev | tr '\\n' ' ' "
          "&& echo; awk '$6 !~ /nosuid/ || $5 !~ /^\\/dev/ && $6 !~ /nodev/ {print \"MOUNT \" $5}' "
          "/proc/self/mountinfo");
  ASSERT_EQ(error, 0) << out;
  // Twice, and once more where the nested user namespace could be made (not as root: uid 0 cannot
  // be mapped without a capability the command lacks).
  EXPECT_EQ(occurrences(out, "env-hidden\n0\nsub-held\noutside-read-only\nwork\n"),
            2u + occurrences(out, "nested\n"))
      << out;
  EXPECT_THAT(out, HasSubstr("both-writable\ncore fd full null ptmx pts random shm stderr stdin stdout tty "
                             "urandom zero \n"))
      << out;
  EXPECT_THAT(out, Not(HasSubstr("MOUNT"))) << out;  // every mount nosuid, and nodev but devices
  EXPECT_THAT(out, Not(HasSubstr("SECRET"))) << out;
  EXPECT_FALSE(fs::exists(top / "outside/x") || fs::exists(home_ / "project/moved"));
  EXPECT_TRUE(fs::exists(home_ / "project/sub/w") && fs::exists(top / "scratch/work/w"));
  EXPECT_EQ(read(home_ / "project/.env"), "SECRET env\n");
}

// Built before bubblewrap, the fresh folders hold up to 6,000 entries, but never more than half the
// descriptors the process may open (each entry is held open until the start, beside what the program
// holds itself); bubblewrap alone binds 300.
TEST_F(ComposedFolders, TheRoomForEntriesLeavesHalfTheDescriptors) {
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max != RLIM_INFINITY && was.rlim_max < 20000) GTEST_SKIP() << "the hard limit is too low";
  const struct {
    rlim_t soft;
    std::optional<bool> composed;
    std::size_t room;
  } cases[] = {{20000, true, bwrap::kMostComposedFreshEntries}, {4096, true, 2048}, {400, true, 300},
               {20000, false, bwrap::kMostFreshEntries}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soft);
    struct rlimit limit = was;
    limit.rlim_cur = c.soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    bwrap::force_compose(c.composed);
    EXPECT_EQ(bwrap::most_fresh_entries(), c.room);
  }
  bwrap::force_compose(std::nullopt);
  ::setrlimit(RLIMIT_NOFILE, &was);
}

// An entry the host replaces between the listing and the start is not bound in its place: the start
// fails as overtaken (the command never runs), and the caller starts again with the folders listed
// anew.
TEST_F(ComposedFolders, AnEntryReplacedAfterItsListingFailsTheStart) {
  const struct {
    const char* name;
    std::function<void()> replace;
  } cases[] = {
      {"a file saved anew by rename",
       [&] {
         write(home_ / ".bashrc.new", "SECRET swapped\n");
         fs::rename(home_ / ".bashrc.new", home_ / ".bashrc");
       }},
      {"a folder swapped for a link to a secret",
       [&] {
         fs::rename(home_ / "notes", home_ / "notes.old");
         fs::create_directory_symlink(home_ / ".config/gh", home_ / "notes");
       }},
      {"an entry removed", [&] { fs::remove(home_ / ".bashrc"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [error, out] = run(
        "touch ran; cat '" + home_.string() + "'/.bashrc '" + home_.string() + "'/notes/hosts.yml",
        c.replace);
    EXPECT_TRUE(bwrap::composition_overtaken(error)) << error << ": " << out;
    EXPECT_FALSE(fs::exists(home_ / "project/ran"));
    fs::remove_all(home_ / "notes");
    fs::remove_all(home_ / "notes.old");
    write(home_ / "notes/todo", "mine\n");
    write(home_ / ".bashrc", "alias x=y\n");
  }
}

}  // namespace

// Composed, bubblewrap is PID 1 of the command's PID namespace, outside the command's mount
// namespace: the command sees only its own processes, reaches nothing of PID 1 (its root, folder,
// descriptors, namespaces, environment, memory, a trace), cannot end it by any signal (the run ends
// as the command does), and what PID 1's mount table names, the command's own names too.
TEST_F(ComposedFolders, TheCommandSeesItsOwnProcessesAndReachesNothingOfPidOne) {
  proc::Options neighbour;
  neighbour.argv = {"sleep", "3021.5"};
  neighbour.stdout_mode = proc::Stdio::Null;
  neighbour.stderr_mode = proc::Stdio::Null;
  proc::Process host_process = proc::Process::start(neighbour);
  // A socket of the host's, which its network namespace's tables name.
  const std::string socket_name = "zembra-host-socket-" + std::to_string(::getpid());
  const int host_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(host_socket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (home_ / socket_name).string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
  ASSERT_EQ(::bind(host_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(host_socket, 1), 0);
  std::string script =
      "echo pid=$$; grep -l '3021[.]5' /proc/[0-9]*/cmdline 2>/dev/null | sed 's/^/SEEN /'; ";
  // Each reach that a trace's access check guards: following a link, opening a file, listing a
  // folder through one.
  for (const char* link : {"/proc/1/root", "/proc/1/cwd", "/proc/1/exe", "/proc/1/fd/0", "/proc/1/ns/mnt",
                           "/proc/1/ns/net", "/proc/1/ns/pid", "/proc/1/ns/user"})
    script += std::string("readlink ") + link + " >/dev/null 2>&1 && echo REACHED " + link + "; ";
  for (const char* file : {"/proc/1/environ", "/proc/1/mem", "/proc/1/ns/net", "/proc/1/fd/1"})
    script += std::string("(exec 3<") + file + ") 2>/dev/null && echo REACHED " + file + "; ";
  for (const char* folder : {"/proc/1/root/", "/proc/1/cwd/"})
    script += std::string("ls ") + folder + " >/dev/null 2>&1 && echo REACHED " + folder + "; ";
  script +=
      // strace says so as it attaches, and stays; a trace refused ends at once, saying otherwise.
      // Waited for until one or the other, however slow the machine.
      "strace -p 1 -o /dev/null 2> trace.err & t=$!; "
      "while kill -0 $t 2>/dev/null && ! grep -q 'attached' trace.err; do sleep 0.05; done; "
      "grep -q 'Process 1 attached' trace.err && echo REACHED by a trace; kill $t 2>/dev/null; wait $t; "
      "for s in TERM INT HUP QUIT USR1 CHLD KILL; do kill -$s 1 2>/dev/null; done; sleep 0.2; "
      "awk '{print $5}' /proc/1/mountinfo | sort -u > one; awk '{print $5}' /proc/self/mountinfo | sort -u > own; "
      "echo pid1-lines=$(wc -l < /proc/1/mountinfo); comm -23 one own | sed 's/^/ONLY-PID1 /'; "
      "grep -q '" + socket_name + "' /proc/1/net/unix && echo REACHED host sockets through PID 1; "
      "grep -q '" + socket_name + "' /proc/net/unix && echo REACHED host sockets as its own; "
      "python3 -c \"import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(); "
      "socket.create_connection(s.getsockname()); print('loopback works')\" 2>&1; "
      "echo survived";
  const auto [error, out] = run(script);
  host_process.send_signal(SIGKILL);
  ::close(host_socket);
  ASSERT_EQ(error, 0) << out;
  EXPECT_THAT(out, HasSubstr("pid=2\n")) << out;
  EXPECT_THAT(out, Not(HasSubstr("SEEN"))) << out;
  EXPECT_THAT(out, Not(HasSubstr("REACHED"))) << out;
  EXPECT_THAT(out, Not(HasSubstr("ONLY-PID1"))) << out;
  EXPECT_THAT(out, HasSubstr("loopback works")) << out;  // its network namespace is its own, not none
  EXPECT_THAT(out, HasSubstr("survived")) << out;
}

// Composed, bubblewrap as PID 1 reports the command's end as before (its exit status, 128+n for a
// signal), and its own end waits for the namespace to empty: nothing the command left running is
// there once the start is reaped.
TEST_F(ComposedFolders, TheCommandsEndIsReportedAndNothingOfItOutlivesTheStart) {
  // The sleeps wait a time no other run's sleeps wait (this program's number and a random part), so
  // that the look through every process below finds this run's alone, wherever they went.
  const std::string sleep_time = "3022." + std::to_string(::getpid()) + std::to_string(std::random_device{}());
  const struct {
    std::string script;
    int status;
  } cases[] = {
      {"exit 7", 7},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM},
      {"(setsid sleep " + sleep_time + " &); sleep " + sleep_time + " & exit 3", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const bwrap::Layout layout = bwrap::layout(spec_);
    const auto composition = bwrap::Composition::of(spec_, layout);
    ASSERT_TRUE(composition);
    proc::Options options;
    options.argv = bwrap::arguments(bwrap::program(), spec_, layout, {"/bin/sh", "-c", c.script}, /*composed=*/true);
    options.stdout_mode = proc::Stdio::Null;
    options.stderr_mode = proc::Stdio::Null;
    options.prelude = composition->prelude();
    proc::Process p = proc::Process::start(options);
    EXPECT_EQ(p.wait_here(std::chrono::minutes(5)), c.status);
    // A sleep of the command's may have left its tree (setsid, a parent that ended): every process
    // is looked at, for this run's time.
    std::string left;
    for (const auto& entry : fs::directory_iterator("/proc"))
      if (zembra::testkit::holds_mark(zembra::testkit::read_process_file(entry.path() / "cmdline"), sleep_time))
        left += entry.path().string() + " ";
    EXPECT_EQ(left, "");
  }
}

// A child in a PID namespace of its own cannot be enrolled among the groups that end with the
// program (its enrolment and record are made of PIDs as this program sees them): such a start is
// refused, and nothing runs.
TEST_F(ComposedFolders, AStartThatWouldEndWithTheProgramIsRefused) {
  const bwrap::Layout layout = bwrap::layout(spec_);
  const auto composition = bwrap::Composition::of(spec_, layout);
  ASSERT_TRUE(composition);
  proc::Options options;
  options.argv = bwrap::arguments(bwrap::program(), spec_, layout, {"/bin/sh", "-c", "touch ran"}, /*composed=*/true);
  options.stdout_mode = proc::Stdio::Null;
  options.stderr_mode = proc::Stdio::Null;
  options.prelude = composition->prelude();
  options.end_with_program = true;
  try {
    proc::Process::start(options);
    ADD_FAILURE() << "started";
  } catch (const proc::SpawnError& e) {
    EXPECT_EQ(e.code().value(), EINVAL) << e.what();
  }
  EXPECT_FALSE(fs::exists(home_ / "project/ran"));
}
