// Confined file access below a root descriptor, through openat2 and through the component walk:
// ordinary work, the refusals (absolute, "..", links anywhere, non-regular files), and a folder
// exchanged with an outward link while writes go on.
#include "platform/files/rooted_fs.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_fixtures.hpp"
#include "support/swap_racer.hpp"

namespace fs = std::filesystem;
namespace rfs = platform::rooted_fs;

namespace {

enum class Resolver { Openat2, Walk };

class RootedFs : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    rfs::force_walk_for_tests(GetParam() == Resolver::Walk);
    if (GetParam() == Resolver::Openat2 && !rfs::uses_openat2()) GTEST_SKIP() << "no openat2 on this kernel";
    fs::create_directories(project / "d");
    fs::create_directories(outside);
    root.emplace(project);
  }
  void TearDown() override {
    rfs::force_walk_for_tests(false);
    rfs::most_remove_passes_for_tests(0);
  }

  int error_of(const std::function<void()>& op) {
    try {
      op();
    } catch (const std::system_error& e) {
      return e.code().value();
    }
    return 0;
  }

  zembra::testkit::TempDir tmp;
  fs::path project = tmp.path() / "project";
  fs::path outside = tmp.path() / "outside";
  std::optional<rfs::Root> root;
};

TEST_P(RootedFs, WritesReadsListsAndRemovesBelowTheRoot) {
  root->make_folders("d/e/f");
  root->write("d/e/f/a.txt", "one");
  EXPECT_EQ(root->read("d/e/f/a.txt", 100), "one");
  root->write("./d//e/f/a.txt", "two", 0600);
  EXPECT_EQ(root->read("d/e/f/a.txt", 100), "two");
  auto st = root->stat("d/e/f/a.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  EXPECT_FALSE(root->stat("d/missing"));
  EXPECT_FALSE(root->stat("d/e/f/a.txt/below"));

  auto entries = root->list("d/e/f");
  ASSERT_EQ(entries.size(), 1u);  // no temporary file is left behind
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[0].kind, rfs::EntryKind::File);
  EXPECT_EQ(root->list("").size(), 1u);

  EXPECT_EQ(error_of([&] { root->read("d/e/f/a.txt", 2); }), EFBIG);
  EXPECT_EQ(error_of([&] { root->remove("d/e/f"); }), EISDIR);
  root->remove("d/e/f/a.txt");
  root->remove_folder("d/e/f");
  EXPECT_FALSE(root->stat("d/e/f"));
}

TEST_P(RootedFs, RefusesEveryWayOut) {
  fs::create_directory_symlink(outside, project / "dl");
  fs::create_symlink(outside / "secret", project / "fl");
  fs::create_directory_symlink(project / "d", project / "inner");  // a link, even one staying inside
  tmp.write("outside/secret", "key");
  struct Case {
    const char* what;
    std::function<void()> op;
    int err;
  } cases[] = {
      {"absolute", [&] { root->read(outside.string() + "/secret", 100); }, EXDEV},
      {"dot-dot", [&] { root->read("d/../../outside/secret", 100); }, EXDEV},
      {"read through link", [&] { root->read("dl/secret", 100); }, ELOOP},
      {"read a link", [&] { root->read("fl", 100); }, EINVAL},
      {"open a link", [&] { root->open("fl", O_RDONLY); }, ELOOP},
      {"write through link", [&] { root->write("dl/new", "x"); }, ELOOP},
      {"write over a link", [&] { root->write("fl", "x"); }, 0},  // replaces the link itself
      {"inner link", [&] { root->write("inner/new", "x"); }, ELOOP},
      {"folders through link", [&] { root->make_folders("dl/sub"); }, ELOOP},
      {"list through link", [&] { root->list("dl"); }, ELOOP},
      {"remove through link", [&] { root->remove("dl/secret"); }, ELOOP},
  };
  for (const auto& c : cases) {
    int err = error_of(c.op);
    if (c.err == ELOOP) EXPECT_TRUE(err == ELOOP || err == ENOTDIR || err == EXDEV) << c.what << ": " << err;
    else EXPECT_EQ(err, c.err) << c.what;
  }
  EXPECT_EQ(zembra::testkit::read_file(outside / "secret"), "key");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::is_symlink(project / "fl"));  // replaced by the written file, never written through
}

// A whole tree removed, links in it and at its top removed as links: nothing they lead to goes.
TEST_P(RootedFs, RemovesATreeWithoutFollowingItsLinks) {
  tmp.write("outside/keep/file", "kept");
  root->make_folders("d/tree/a/b");
  root->write("d/tree/a/b/f", "x");
  fs::create_directory_symlink(outside, project / "d/tree/a/out");
  fs::create_symlink(outside / "keep/file", project / "d/tree/file-link");
  fs::create_directory_symlink(outside / "keep", project / "d/top-link");
  root->remove_all("d/tree");
  root->remove_all("d/top-link");
  root->remove_all("d/missing");  // nothing there: nothing to do
  EXPECT_TRUE(fs::is_empty(project / "d"));
  EXPECT_EQ(zembra::testkit::read_file(outside / "keep/file"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  // Below a link nothing is removed.
  fs::create_directory_symlink(outside, project / "dl");
  const int err = error_of([&] { root->remove_all("dl/keep"); });
  EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << err;
  EXPECT_TRUE(fs::exists(outside / "keep/file"));
}

// Folders of the user's that their owner may not read, search or change go all the same (a test
// that shows something as an ordinary user: root ignores the rights), and a link among them to a
// folder without rights leaves that folder's rights as they were.
TEST_P(RootedFs, RemovesFoldersItsOwnerMayNotReadOrChange) {
  const auto r_x = fs::perms::owner_read | fs::perms::owner_exec;
  fs::create_directories(outside / "shut");
  fs::permissions(outside / "shut", fs::perms::none);
  root->make_folders("d/tree/shut/deeper");
  root->make_folders("d/tree/fixed");
  root->write("d/tree/shut/deeper/f", "x");
  root->write("d/tree/fixed/f", "y");
  fs::create_directory_symlink(outside / "shut", project / "d/tree/fixed/link");
  fs::permissions(project / "d/tree/shut/deeper", fs::perms::none);
  fs::permissions(project / "d/tree/shut", fs::perms::none);
  fs::permissions(project / "d/tree/fixed", r_x);
  fs::permissions(project / "d/tree", fs::perms::owner_exec);
  EXPECT_EQ(error_of([&] { root->remove_all("d/tree"); }), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(project / "d/tree")));
  EXPECT_EQ(fs::status(outside / "shut").permissions(), fs::perms::none) << "the link was followed";
  fs::permissions(outside / "shut", fs::perms::owner_all);
}

// A tree deeper than the descriptors the program has left goes all the same, its folders made
// unreadable too: a program that holds many descriptors still removes what a command left.
TEST_P(RootedFs, RemovesATreeDeeperThanTheDescriptorsLeft) {
  std::string deep = "d/tree";
  for (int i = 0; i < 40; ++i) deep += "/d";
  root->make_folders(deep);
  root->write(deep + "/f", "x");
  fs::permissions(project / deep, fs::perms::none);
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  // Every free number taken but a few, far fewer than the tree is deep. The limit lies that few
  // above the highest descriptor held: below it, the program may hold every number or leave gaps.
  constexpr int kLeft = 8;
  rlimit few = was;
  few.rlim_cur = static_cast<rlim_t>(highest) + 1 + kLeft;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) >= 0;) taken.push_back(fd);
  ASSERT_GE(taken.size(), static_cast<std::size_t>(kLeft));
  for (int i = 0; i < kLeft; ++i) {
    ::close(taken.back());
    taken.pop_back();
  }
  const int err = error_of([&] { root->remove_all("d/tree"); });
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &was);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(fs::is_empty(project / "d"));
}

// A process that keeps making a tree deeper while it is removed (a command's survivor, say) cannot
// hold the removal: it refuses once it has gone over its top folder a bounded number of times
// (passes of 256 levels; a few here, for every folder made and removed costs what the file system
// makes of it, a discard of its block on some disks), and later removals take what is left once
// that process is gone. The digger is further ahead than that when the removal begins and goes on
// for a fixed number of levels: the removal can never reach it, so it is refused whoever the
// scheduler favours, where a removal that chased it would take the whole tree once it stopped.
TEST_P(RootedFs, ARemovalEndsWhileSomethingKeepsDeepeningTheTree) {
  constexpr int kPasses = 4;
  rfs::most_remove_passes_for_tests(kPasses);
  constexpr int kMostOneRemovalTakes = kPasses * 256;
  constexpr int kAhead = kMostOneRemovalTakes + 512;
  constexpr int kLevels = kAhead + 1024;
  root->make_folders("d/tree");
  const std::string tree = (project / "d/tree").string();
  int ahead[2];
  ASSERT_EQ(::pipe2(ahead, O_CLOEXEC), 0);
  const pid_t digger = ::fork();
  ASSERT_GE(digger, 0);
  if (digger == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // System calls only (a child of a program with threads): down one new folder at a time.
    ::close(ahead[0]);
    int at = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (int level = 1; level <= kLevels; ++level) {
      if (at < 0 || ::mkdirat(at, "d", 0700) != 0) ::_exit(1);
      const int down = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(at);
      at = down;
      if (level == kAhead && ::write(ahead[1], "!", 1) != 1) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(ahead[1]);
  char sign = 0;
  ssize_t got = 0;
  while ((got = ::read(ahead[0], &sign, 1)) < 0 && errno == EINTR) {
  }
  const bool far_ahead = got == 1;
  ::close(ahead[0]);
  const int err = far_ahead ? error_of([&] { root->remove_all("d/tree"); }) : -1;
  int status = 0;
  ASSERT_EQ(::waitpid(digger, &status, 0), digger);
  ASSERT_TRUE(far_ahead) << "the digger ended before it was far enough ahead";
  EXPECT_EQ(err, ELOOP) << "the removal chased the digger";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the removal reached the digger: " << status;
  // What is left goes over later removals, each as bounded.
  while (error_of([&] { root->remove_all("d/tree"); }) == ELOOP) {
  }
  EXPECT_TRUE(fs::is_empty(project / "d"));
}

TEST_P(RootedFs, NeverBlocksOnAFifoOrReadsADevice) {
  ASSERT_EQ(::mkfifo((project / "d/pipe").c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { root->read("d/pipe", 100); }), EINVAL);
  EXPECT_EQ(error_of([&] { root->read("d", 100); }), EISDIR);
}

// Another process (here a thread) exchanging the folder `d` with a link `dl` leading out while
// writes go to `d/...`: every write lands inside or fails; nothing ever appears outside.
TEST_P(RootedFs, AFolderSwappedForAnOutwardLinkNeverRedirectsAWrite) {
  fs::create_directory_symlink(outside, project / "dl");
  {
    zembra::testkit::SwapRacer racer(project / "d", project / "dl");
    ASSERT_TRUE(racer.wait_for_first_swap());
    for (int i = 0; i < 200; ++i) {
      try {
        root->make_folders("d/sub");
        root->write("d/sub/f" + std::to_string(i), "x");
        root->write("d/top", "y");
        root->remove("d/top");
      } catch (const std::system_error&) {
      }
    }
    racer.stop();
    EXPECT_GT(racer.swaps(), 0);
  }
  EXPECT_TRUE(fs::is_empty(outside)) << "something was written outside the root";
  root->write("d/after", "z");  // the same call works once the folder stays put
  EXPECT_EQ(zembra::testkit::read_file(project / "d/after"), "z");
}

INSTANTIATE_TEST_SUITE_P(Both, RootedFs, ::testing::Values(Resolver::Openat2, Resolver::Walk),
                         [](const auto& info) { return info.param == Resolver::Openat2 ? "Openat2" : "Walk"; });

}  // namespace
