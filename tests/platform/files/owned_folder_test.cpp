// A run's own folder, locked while the run lasts: made anew where it went missing, and never let
// go of while a caller may be using it.
#include "platform/files/owned_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/rooted_fs.hpp"
#include "support/core_fixtures.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "owned-test-";

// Whether a sweep could take `folder`: its lock can be had.
bool run_folder_lock_free(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

ino_t run_folder_inode(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What a caller does with its run's folder (as a sandboxed command does with the temporary one):
// a folder of its own in it, and where the run's folder has gone, the same in one made anew.
fs::path make_in_run_folder(owned_folder::RunFolder& run, const fs::path& base,
                            const std::function<void()>& found_gone = {}) {
  fs::path owner;
  for (int attempt = 0; attempt < 2; ++attempt) {
    owner = attempt == 0 ? run.in(base) : run.anew(base, owner);
    if (owner.empty()) return {};
    std::string pattern = (owner / "XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) return pattern;
    if (errno != ENOENT) return {};
    if (attempt == 0 && found_gone) found_gone();
  }
  return {};
}

// A run folder made anew: where the one held went missing, another is made, locked, and handed
// out from then on; where the caller names one that is still in its place, it is kept.
TEST(OwnedRunFolder, MadeAnewOnlyWhereTheOneHeldWentMissing) {
  zembra::testkit::TempDir base;
  owned_folder::RunFolder run{std::string(kPrefix), 0700};
  const fs::path first = run.in(base.path());
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(owned_folder::owner_named(first.filename().string(), kPrefix)) << first;
  EXPECT_FALSE(run_folder_lock_free(first));
  const ino_t first_inode = run_folder_inode(first);
  EXPECT_EQ(run.in(base.path()), first);
  // In use (a caller's folder in it), and named anew by a caller that found it gone too late:
  // kept, the same folder (one made anew could take the same name) and still held.
  ASSERT_TRUE(fs::create_directory(first / "in-use"));
  EXPECT_EQ(run.anew(base.path(), first), first);
  EXPECT_EQ(run_folder_inode(first), first_inode) << "a folder still in its place was replaced";
  EXPECT_FALSE(run_folder_lock_free(first)) << "a folder in use was let go of";
  ASSERT_TRUE(fs::remove(first / "in-use"));

  ASSERT_EQ(::rmdir(first.c_str()), 0);  // gone, as a cleaner of the temporary folder takes it
  const fs::path inside = make_in_run_folder(run, base.path());
  ASSERT_FALSE(inside.empty()) << "no folder was made anew";
  const fs::path second = inside.parent_path();
  EXPECT_TRUE(fs::is_directory(second));
  EXPECT_FALSE(run_folder_lock_free(second)) << "the folder made anew is not held";
  EXPECT_EQ(run.in(base.path()), second);
  EXPECT_EQ(owned_folder::sweep(base.path(), kPrefix, [](int, const fs::path&) { return true; }),
            0u)
      << "a sweep was handed the live folder made anew";
  fs::remove(inside);
}

// Two callers that found the same folder gone at once both end up in the one made anew, and
// neither lets go of the folder the other uses: each stays held, out of any sweep's reach.
TEST(OwnedRunFolder, TwoCallersThatFoundItGoneShareTheOneMadeAnew) {
  zembra::testkit::TempDir base;
  owned_folder::RunFolder run{std::string(kPrefix), 0700};
  const fs::path first = run.in(base.path());
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(::rmdir(first.c_str()), 0);
  constexpr int kCallers = 2;
  // Both have found it gone before either makes it anew: the race, every time.
  std::barrier both_found_it_gone(kCallers);
  std::vector<fs::path> made(kCallers);
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      made[i] = make_in_run_folder(run, base.path(), [&] { both_found_it_gone.arrive_and_wait(); });
    });
  callers.clear();  // joined
  for (const fs::path& inside : made) {
    SCOPED_TRACE(inside);
    ASSERT_FALSE(inside.empty()) << "a caller got no folder";
    EXPECT_TRUE(fs::is_directory(inside));
    EXPECT_FALSE(run_folder_lock_free(inside.parent_path())) << "a folder in use was let go of";
  }
  EXPECT_EQ(made[0].parent_path(), made[1].parent_path());
  EXPECT_EQ(owned_folder::sweep(base.path(), kPrefix, [](int, const fs::path&) { return true; }),
            0u);
  for (const fs::path& inside : made) fs::remove(inside);
}

// A run's folder whose rights a command took away while the run goes on: handed out again, or
// named when a command's folder in it is to be removed, it has its mode as made once more.
TEST(OwnedRunFolder, TheRunFolderGetsItsRightsBack) {
  zembra::testkit::TempDir base;
  owned_folder::RunFolder run{std::string(kPrefix), 0700};
  const fs::path held = run.in(base.path());
  ASSERT_FALSE(held.empty());
  auto mode = [&] {
    struct stat st {};
    return ::lstat(held.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000;
  };
  ASSERT_EQ(::chmod(held.c_str(), 0), 0);
  EXPECT_EQ(run.in(base.path()), held);
  EXPECT_EQ(mode(), 0700u);
  ASSERT_EQ(::chmod(held.c_str(), 0500), 0);
  run.keep_mode(held);
  EXPECT_EQ(mode(), 0700u);
  ASSERT_EQ(::chmod(held.c_str(), 0), 0);
  run.keep_mode(base.path() / "another");
  EXPECT_EQ(mode(), 0u) << "a folder not held was taken for the one held";
  ::chmod(held.c_str(), 0700);
}

// A run's folder whose rights a command took away (chmod 000: a write confinement does not govern
// rights), left by a run that has gone: the next sweep gives it back its owner's rights, so opens,
// locks and removes it with all it holds. Run as an ordinary user (root ignores rights): a child
// of the test, dropped to nobody where the test runs as root.
TEST(OwnedRunFolder, ASweepTakesARunFolderWhoseRightsWereTakenAway) {
  zembra::testkit::TempDir temp;
  const fs::path base = temp.path() / "base";
  ASSERT_TRUE(fs::create_directory(base));
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0) {
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ASSERT_EQ(::chown(base.c_str(), kNobody, kNobody), 0) << std::strerror(errno);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(77);
    fs::path made;
    {
      auto folder = owned_folder::OwnedFolder::make(base, kPrefix, 0700);
      if (!folder) ::_exit(errno == EACCES ? 77 : 3);
      made = folder->path();
      if (::mkdir((made / "command").c_str(), 0700) != 0 || ::chmod((made / "command").c_str(), 0) != 0 ||
          ::chmod(made.c_str(), 0) != 0)
        ::_exit(4);
    }  // the run has gone: its lock with it
    const std::size_t swept = owned_folder::sweep(base, kPrefix, [](int, const fs::path& path) {
      try {
        platform::rooted_fs::Root(path.parent_path()).remove_all(path.filename().string());
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
    struct stat st {};
    ::_exit(swept == 1 && ::lstat(made.c_str(), &st) != 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no folder an ordinary user can use";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run's folder was not swept (3: not made, 4: not set up, 5: left)";
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(base)) {
    left.push_back(entry.path());
    fs::permissions(entry.path(), fs::perms::owner_all);  // so the test's own removal can take it
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
