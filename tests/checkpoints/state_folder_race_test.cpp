// The state folder judged safe, then swapped: ~/.local/state leads through a link that lies in
// ~/.cache, which a command run without approval may write, and another process repoints that link
// in a tight loop, between a safe folder and one in ~/.cache holding forged records (a kept index
// naming the project's index, a lock record naming a Cargo.lock of the user's outside the project,
// seals). Zembra's real start-up steps run again and again meanwhile, each judging the folder
// afresh. Whatever the link names at any moment, nothing outside what Zembra keeps is written,
// truncated or removed, and the project's index stays as the user left it.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <time.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checkpoints/checkpoint_seal.hpp"
#include "checkpoints/checkpoints.hpp"
#include "common/utils.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/state_folder.hpp"
#include "support/app_tmux.hpp"
#include "support/child_stdin.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"
#include "support/forged_records.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Start-up steps run against the flipping link. A folder judged by its name, each later open
// following the link again, lost the user's file in about one step in twelve; each step here also
// holds two descriptors open for the rest of the test program (forget_for_tests never lets a
// number be reused).
constexpr int kSteps = 250;

std::string whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Everything below `top` (links not followed), each entry with what would show a write, a
// truncation, a removal or a replacement: its kind, identity, size, change time and bytes or link
// text. Entries named in `skip` (relative to `top`) and what lies below them are left out.
std::map<std::string, std::string> snapshot(const fs::path& top, const std::vector<std::string>& skip) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    // By the names alone: fs::relative would follow the links being flipped.
    const std::string rel = it->path().lexically_relative(top).string();
    if (std::find(skip.begin(), skip.end(), rel) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      out[rel] = "gone";
      continue;
    }
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino);
    // A folder's own times change with its entries, which are compared one by one.
    if (!S_ISDIR(st.st_mode))
      what += " " + std::to_string(st.st_size) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
              std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) what += " " + whole(it->path());
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(it->path()).string();
    out[rel] = what;
  }
  return out;
}

// A child process that exchanges the links `a` and `b` (RENAME_EXCHANGE, atomic) until it is
// killed: the link that ~/.local/state leads through names one folder, then the other.
class LinkFlipper {
 public:
  LinkFlipper(const fs::path& a, const fs::path& b) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls here: the test program has other threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      // A short rest after each exchange lets each arrangement be seen, as with a real attacker.
      const struct timespec rest = {0, 20000};
      for (;;) {
        ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        ::nanosleep(&rest, nullptr);
      }
    }
  }
  ~LinkFlipper() { stop(); }
  LinkFlipper(const LinkFlipper&) = delete;
  LinkFlipper& operator=(const LinkFlipper&) = delete;
  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

struct LockIdentity {
  std::uint64_t device = 0, inode = 0;
  bool born = false;
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
};

// The identity a lock record gives a lock file: what a record of Zembra's own would say of it.
LockIdentity identity_of(const fs::path& path) {
  struct statx st {};
  LockIdentity id;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return id;
  id.device = ::makedev(st.stx_dev_major, st.stx_dev_minor);
  id.inode = st.stx_ino;
  id.born = (st.stx_mask & STATX_BTIME) != 0;
  const auto& time = id.born ? st.stx_btime : st.stx_ctime;
  id.sec = time.tv_sec;
  id.nsec = time.tv_nsec;
  return id;
}

class StateFolderLinkFlip : public testkit::LoggingSessionFixture,
                            public ::testing::WithParamInterface<SandboxConfinement> {
 protected:
  void SetUp() override {
    if (auto why = testkit::confinement_unavailable(GetParam())) GTEST_SKIP() << *why;
    testkit::LoggingSessionFixture::SetUp();
    if (home_out_.path().empty()) GTEST_SKIP() << home_out_.why_none();
    home_env_ = std::make_unique<testkit::ScopedEnv>("HOME", home_out_.path().string());
    // A temporary folder of this test's own: Zembra's fallback folder is made in it.
    temp_env_ = std::make_unique<testkit::ScopedEnv>("TMPDIR", temp_.path().string());
    force_sandbox_confinement(GetParam());
    state_folder::forget_for_tests();
    proc::become_child_subreaper();
    // Every step keeps its descriptors: room for them, as far as this user may have it.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  void TearDown() override {
    force_sandbox_confinement(std::nullopt);
    temp_env_.reset();
    home_env_.reset();
    testkit::LoggingSessionFixture::TearDown();
  }
  std::string git(std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", root().string(), "-c", "user.email=t@example.com", "-c", "user.name=T"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_command(argv).output;
  }

  testkit::FolderOutsideTemp home_out_;  // made before TMPDIR is set: outside the real one
  testkit::TempDir temp_;
  std::unique_ptr<testkit::ScopedEnv> home_env_;
  std::unique_ptr<testkit::ScopedEnv> temp_env_;
};

TEST_P(StateFolderLinkFlip, ARepointedLinkReachesNothingOutsideWhatZembraKeeps) {
  const fs::path home = home_out_.path();
  const fs::path project = fs::canonical(root());

  // The user's files: a repository of theirs outside the project, with its Cargo.lock.
  const fs::path work = home / "work";
  fs::create_directories(work);
  const fs::path cargo_lock = work / "Cargo.lock";
  std::ofstream(cargo_lock, std::ios::binary) << "# the user's lock of crates\n";
  std::ofstream(work / "notes.txt", std::ios::binary) << "the user's notes\n";

  // The project, with a change the user staged.
  root_.write("a.txt", "a\n");
  git({"init", "-q", "-b", "main"});
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "init"});
  root_.write("a.txt", "the user's\n");
  git({"add", "a.txt"});
  fs::create_directories(project / ".zembra/checkpoints");  // the start-up sweep then clears old seals
  const std::string index = whole(project / ".git/index");
  const std::string head = git({"rev-parse", "HEAD"}).substr(0, 40);

  // ~/.local/state -> ~/.cache/flip, a link a command may repoint: to ~/safe (a folder of the
  // user's elsewhere) or to ~/.cache/forged. ~/.cache/flop holds the other name.
  const fs::path cache = home / ".cache";
  const fs::path safe = home / "safe";
  const fs::path forged = cache / "forged";
  fs::create_directories(safe);
  fs::create_directories(forged);
  fs::create_directories(home / ".local");
  fs::create_symlink(cache / "flip", home / ".local/state");
  fs::create_symlink(safe, cache / "flip");
  fs::create_symlink(forged, cache / "flop");

  // The forged records, planted by a command run without approval under the confinement.
  const fs::path seals = forged / "zembra/checkpoint-seals" / checkpoint_seal::digest(project.native());
  const testkit::ForgedKeptIndex kept = testkit::forged_kept_index(project, index, head);
  const LockIdentity lock = identity_of(cargo_lock);
  const nlohmann::json lock_entry = {{"path", cargo_lock.string()}, {"device", lock.device}, {"inode", lock.inode},
                                     {"born", lock.born},           {"sec", lock.sec},       {"nsec", lock.nsec}};
  // As held by a git that has ended, and as noted as possible long ago.
  const std::string lock_record =
      nlohmann::json{{"zembra_git_locks", 2},
                     {"gits",
                      {{{"git_dir", work.string()}, {"pid", 0}, {"start", 0}, {"locks", {lock_entry}}},
                       {{"git_dir", work.string()},
                        {"pid", 1},
                        {"start", 1},
                        {"at_sec", 0},
                        {"at_nsec", 0},
                        {"locks", nlohmann::json::array()},
                        {"possible", {{{"path", cargo_lock.string()}, {"before", nullptr}}}}}}}}
          .dump();
  const std::string seal = nlohmann::json{{"line", checkpoint_seal::digest("{}")}, {"path", "a.txt"}}.dump() + "\n";
  const std::string plant = kept.plant_in(seals) + " && mkdir -p '" + (forged / "zembra/git-locks").string() +
                            "' && " + testkit::shell_put(seals / "20240101-000000-forged.jsonl", seal) + " && " +
                            testkit::shell_put(forged / "zembra/git-locks/1-dead.json", lock_record);
  const Json r = rt::run_until_complete(run_shell_command(plant, 120, /*sandboxed=*/true));
  // No command runs unasked while the state folder is reached through a link that a command could
  // repoint, in either confinement; planted as such a command would plant them, for the next starts
  // to judge.
  ASSERT_FALSE(fs::exists(seals / "1-dead.index-record")) << r.dump();
  ASSERT_EQ(testkit::system_null_stdin(plant), 0);
  // The stand-in for the command wrote there: the attack is real.
  ASSERT_EQ(whole(seals / "1-dead.index-record"), kept.record) << r.dump();
  ASSERT_EQ(whole(forged / "zembra/git-locks/1-dead.json"), lock_record) << r.dump();

  // Zembra's own: ~/safe (where the link led it while it was safe) and its fallback folder in the
  // temporary folder. The two links flip; what they name is compared apart.
  const std::vector<std::string> zembras = {"safe", ".cache/flip", ".cache/flop"};
  const auto home_before = snapshot(home, zembras);
  const auto project_before = snapshot(project, {".zembra"});
  ASSERT_TRUE(home_before.contains(".cache/forged/zembra/git-locks/1-dead.json"));
  ASSERT_TRUE(home_before.contains(".local/state"));

  {
    LinkFlipper flipper(cache / "flip", cache / "flop");
    ASSERT_TRUE(flipper.running());
    for (int step = 0; step < kSteps; ++step) {
      // A start: the folder judged afresh, the locks of an earlier run settled, an interrupted
      // goal's kept index looked for.
      state_folder::forget_for_tests();
      settle_git_locks_on_startup();
      rt::run_until_complete(cleanup_checkpoints_on_startup());
      if (!fs::exists(cargo_lock) || whole(project / ".git/index") != index) {
        ADD_FAILURE() << "reached at step " << step;
        break;
      }
    }
  }

  EXPECT_EQ(whole(cargo_lock), "# the user's lock of crates\n");
  EXPECT_EQ(whole(project / ".git/index"), index);
  EXPECT_EQ(snapshot(home, zembras), home_before);
  EXPECT_EQ(snapshot(project, {".zembra"}), project_before);
  // The links name what they named, in one order or the other.
  std::vector<fs::path> named = {fs::read_symlink(cache / "flip"), fs::read_symlink(cache / "flop")};
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<fs::path>{forged, safe}));
  // Both sides were seen: the safe folder taken at some starts, the fallback at others.
  EXPECT_TRUE(fs::exists(safe / "zembra/git-locks"));
  EXPECT_THAT(log_text(), HasSubstr("instead of"));
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("Put the index")));
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("Cargo.lock")));
}

INSTANTIATE_TEST_SUITE_P(Modes, StateFolderLinkFlip,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);

}  // namespace
}  // namespace zembra
