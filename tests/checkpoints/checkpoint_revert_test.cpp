// A revert must put back exactly what its checkpoint recorded, through links, permissions and
// changes of kind (file, link, folder, nothing), or name the paths it could not put back.
//
// Two parts: a table of hand-made cases, run as root and as an ordinary user (as "nobody" in a
// child process when the tests run as root), which must end alike where the user owns the
// folders; and a randomized test that applies random edits to small projects and checks the whole
// tree after each revert.
//   ZEMBRA_CHECKPOINT_SEQUENCES  number of random sequences (default 200, each with up to three
//                                edit-and-revert rounds)
//   ZEMBRA_CHECKPOINT_SEED       first seed (default: random, printed on failure)

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "checkpoints/checkpoint_revert.hpp"
#include "checkpoints/checkpoint_store.hpp"
#include "foundation/logger.hpp"
#include "support/core_fixtures.hpp"
#include "support/leftover_watch.hpp"
#include "support/swap_racer.hpp"
#include "support/child_stdin.hpp"
#include "checkpoints/checkpoints_fixture.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;

// ---- The whole tree as data -------------------------------------------------------------------

struct Node {
  char kind = '?';      // 'f' file, 'd' folder, 'l' link, 's' special
  std::string content;  // a file's bytes or a link's target
  mode_t mode = 0;
  std::int64_t mtime_ns = 0;  // files only: folder times change with their entries
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

std::string read_all(const fs::path& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  *ok = static_cast<bool>(in);
  return out.str();
}

void walk(const fs::path& folder, const std::string& prefix, Tree& tree) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) {
    tree[prefix + "<unlisted>"] = Node{'?', ec.message()};
    return;
  }
  for (const auto& name : names) {
    if (prefix.empty() && name == ".zembra") continue;
    const std::string relative = prefix + name;
    const fs::path path = folder / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    Node node;
    node.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      node.kind = 'd';
      tree[relative] = node;
      walk(path, relative + "/", tree);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      node.kind = 'l';
      node.mode = 0;
      node.content = fs::read_symlink(path, ec).string();
    } else if (S_ISREG(st.st_mode)) {
      node.kind = 'f';
      bool ok = false;
      node.content = read_all(path, &ok);
      if (!ok && st.st_size > 0) node.content = "<unreadable, " + std::to_string(st.st_size) + ">";
      node.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    } else {
      node.kind = 's';
    }
    tree[relative] = node;
  }
}

Tree snapshot(const fs::path& root) {
  Tree tree;
  walk(root, "", tree);
  return tree;
}

std::string describe(const Node& node) {
  std::ostringstream out;
  out << node.kind << " mode " << std::oct << node.mode << std::dec;
  if (node.kind == 'f') out << " mtime " << node.mtime_ns;
  if (node.kind == 'f' || node.kind == 'l') out << " '" << node.content << "'";
  return out.str();
}

// Empty when equal; else one line per difference.
std::string tree_diff(const Tree& expected, const Tree& actual) {
  std::string diff;
  for (const auto& [path, node] : expected) {
    const auto it = actual.find(path);
    if (it == actual.end()) {
      diff += "  missing " + path + ": " + describe(node) + "\n";
    } else if (!(it->second == node)) {
      diff += "  changed " + path + ": " + describe(node) + " -> " + describe(it->second) + "\n";
    }
  }
  for (const auto& [path, node] : actual) {
    if (!expected.contains(path)) diff += "  extra " + path + ": " + describe(node) + "\n";
  }
  return diff;
}

// ---- Small file helpers -----------------------------------------------------------------------

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A file with set metadata: mode and old, sub-second times.
void write_file(const fs::path& path, const std::string& content, mode_t mode) {
  write_file(path, content);
  const struct timespec times[2] = {{1000000000, 111111111}, {1000000500, 123456789}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  ::chmod(path.c_str(), mode);
}

// Replaces the path by a file written beside it and renamed over, as editors and tools do.
void write_by_rename(const fs::path& path, const std::string& content) {
  const fs::path temporary = path.parent_path() / ".tmp-write";
  write_file(temporary, content);
  fs::rename(temporary, path);
}

// Removes a tree whatever its modes say.
void force_remove(const fs::path& path) {
  std::error_code ec;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      force_remove(it->path());
  }
  fs::remove(path, ec);
}

// Whether every folder above `path` lets other users pass.
bool others_may_reach(const fs::path& path) {
  for (fs::path folder = path.parent_path();; folder = folder.parent_path()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (folder == folder.root_path()) return true;
  }
}

// A new folder in the first of these places where one can be made: TMPDIR; when `in_memory`,
// /dev/shm (thousands of small projects cost nothing there, while a loaded disk makes each rename
// wait); /tmp. With `for_others`, only where other users can reach it: a child that gave up root
// may not reach its parent's TMPDIR. Removed with all in it when the object goes (by this
// program's leftovers watch should the program be stopped first); `path()` is empty when none
// could be made.
class ScratchFolder {
 public:
  explicit ScratchFolder(const char* prefix, bool in_memory = false, bool for_others = false) {
    std::vector<std::string> places;
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') places.emplace_back(tmp);
    if (in_memory) places.emplace_back("/dev/shm");
    places.emplace_back("/tmp");
    for (const auto& place : places) {
      std::string pattern = place + "/" + prefix + "_XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) continue;
      if (!for_others || others_may_reach(pattern)) {
        path_ = pattern;
        testkit::leftovers::own_folder(path_);
        return;
      }
      ::rmdir(pattern.c_str());
    }
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    force_remove(path_);
    testkit::leftovers::forget_folder(path_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- The table of cases -----------------------------------------------------------------------

struct Case {
  const char* name;
  std::function<void(const fs::path& root)> before;  // the project the checkpoint finds
  std::vector<std::string> recorded;  // paths a tool records before changing them
  std::function<void(const fs::path& root)> change;
  std::vector<std::string> not_restored = {};  // empty: the tree must be back exactly
  std::vector<std::string> refused = {};       // recorded paths the checkpoint must refuse
  // More checks after the revert; returns what is wrong.
  std::function<std::string(const fs::path& root)> check = nullptr;
  bool root_differs = false;  // a permission root passes by decides it: run as an ordinary user only
  // A change that records more paths on its way, as a tool records its path just before changing
  // it; runs after `change`.
  std::function<void(const fs::path& root, const std::function<void(const std::string&)>& record)> later = nullptr;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<Case> cases() {
  using P = const fs::path&;
  return {
      {"new path became a link to a file nobody touched",
       [](P r) { write_file(r / "important.txt", "keep\n", 0644); },
       {"new.txt"},
       [](P r) { fs::create_symlink("important.txt", r / "new.txt"); }},
      {"new path became a link to a folder",
       [](P r) { write_file(r / "dir/inner.txt", "keep\n", 0644); },
       {"new"},
       [](P r) { fs::create_directory_symlink("dir", r / "new"); }},
      {"recorded link deleted",
       [](P r) {
         write_file(r / "target.txt", "t\n", 0644);
         fs::create_symlink("target.txt", r / "link.txt");
       },
       {"link.txt"},
       [](P r) { fs::remove(r / "link.txt"); }},
      {"recorded link replaced by a file renamed over it",
       [](P r) {
         write_file(r / "target.txt", "t\n", 0644);
         fs::create_symlink("target.txt", r / "link.txt");
       },
       {"link.txt"},
       [](P r) { write_by_rename(r / "link.txt", "replaced\n"); }},
      {"file written through a recorded link",
       [](P r) {
         write_file(r / "sub/target.txt", "t\n", 0640);
         fs::create_symlink("sub/target.txt", r / "link.txt");
       },
       {"link.txt"},
       [](P r) { std::ofstream(r / "link.txt", std::ios::trunc) << "through\n"; }},
      {"file replaced by a link",
       [](P r) {
         write_file(r / "a.txt", "a\n", 0640);
         write_file(r / "b.txt", "b\n", 0644);
       },
       {"a.txt"},
       [](P r) {
         fs::remove(r / "a.txt");
         fs::create_symlink("b.txt", r / "a.txt");
       }},
      {"dangling link deleted", [](P r) { fs::create_symlink("missing/x", r / "dangling"); },
       {"dangling"}, [](P r) { fs::remove(r / "dangling"); }},
      {"link leading out of the project is refused",
       [](P r) { fs::create_symlink("../outside.txt", r / "out"); },
       {},
       [](P) {},
       {},
       {"out"}},
      {"changed file made read-only",
       [](P r) { write_file(r / "a.txt", "original\n", 0644); },
       {"a.txt"},
       [](P r) {
         write_file(r / "a.txt", "changed\n");
         fs::permissions(r / "a.txt", fs::perms(0444));
       }},
      {"changed file given mode 0",
       [](P r) { write_file(r / "a.txt", "original\n", 0644); },
       {"a.txt"},
       [](P r) {
         write_file(r / "a.txt", "changed\n");
         fs::permissions(r / "a.txt", fs::perms(0));
       }},
      {"file unreadable at its first change is refused",
       [](P r) { write_file(r / "secret.txt", "secret\n", 0200); },
       {},
       [](P) {},
       {},
       {"secret.txt"},
       nullptr,
       true},
      // The folder's earlier mode was not recorded: it keeps the one the goal gave it.
      {"folder of a changed file and a new one made read-only",
       [](P r) { write_file(r / "d/a.txt", "original\n", 0644); },
       {"d/a.txt", "d/new.txt"},
       [](P r) {
         write_file(r / "d/a.txt", "changed\n");
         write_file(r / "d/new.txt", "new\n");
         fs::permissions(r / "d", fs::perms(0555));
       },
       {},
       {},
       [](P r) -> std::string {
         bool ok = false;
         if (read_all(r / "d/a.txt", &ok) != "original\n") return "d/a.txt was not restored";
         if (fs::exists(fs::symlink_status(r / "d/new.txt"))) return "d/new.txt was not removed";
         return mode_of(r / "d") == 0555 ? "" : "d lost the mode the goal gave it";
       }},
      {"recorded folders made read-only with new files in them",
       [](P r) { write_file(r / "d/a.txt", "original\n", 0644); },
       {"d", "d/a.txt", "d/new.txt", "d/sub/deep.txt"},
       [](P r) {
         write_file(r / "d/a.txt", "changed\n");
         write_file(r / "d/new.txt", "new\n");
         write_file(r / "d/sub/deep.txt", "new\n");
         fs::permissions(r / "d/sub", fs::perms(0555));
         fs::permissions(r / "d", fs::perms(0555));
       }},
      {"recorded folder made unsearchable",
       [](P r) { write_file(r / "d/a.txt", "original\n", 0644); },
       {"d", "d/a.txt"},
       [](P r) {
         write_file(r / "d/a.txt", "changed\n");
         fs::permissions(r / "d", fs::perms(0));
       }},
      {"file replaced by a read-only folder of new files",
       [](P r) { write_file(r / "c", "c\n", 0644); },
       {"c", "c/a", "c/x/y.txt"},
       [](P r) {
         fs::remove(r / "c");
         write_file(r / "c/a", "new\n");
         write_file(r / "c/x/y.txt", "new\n");
         fs::permissions(r / "c/x", fs::perms(0500));
         fs::permissions(r / "c", fs::perms(0555));
       }},
      {"link replaced by a read-only folder of new files",
       [](P r) {
         write_file(r / "target.txt", "t\n", 0644);
         fs::create_symlink("target.txt", r / "link");
       },
       {"link"},
       [](P r) { fs::remove(r / "link"); },
       {},
       {},
       nullptr,
       false,
       [](P r, const auto& record) {
         record("link/new.txt");
         write_file(r / "link/new.txt", "new\n");
         fs::permissions(r / "link", fs::perms(0555));
       }},
      {"new file in a project made read-only",
       [](P r) { write_file(r / "keep.txt", "k\n", 0644); },
       {"new.txt"},
       [](P r) {
         write_file(r / "new.txt", "new\n");
         fs::permissions(r, fs::perms(0555));
       },
       {},
       {},
       [](P r) -> std::string {
         if (fs::exists(fs::symlink_status(r / "new.txt"))) return "new.txt was not removed";
         return mode_of(r) == 0555 ? "" : "the project lost the mode the goal gave it";
       }},
      {"only the mode changed",
       [](P r) { write_file(r / "a.sh", "echo\n", 0644); },
       {"a.sh"},
       [](P r) { fs::permissions(r / "a.sh", fs::perms(0700)); }},
      {"file replaced by an empty folder",
       [](P r) { write_file(r / "a.txt", "a\n", 0600); },
       {"a.txt"},
       [](P r) {
         fs::remove(r / "a.txt");
         fs::create_directory(r / "a.txt");
       }},
      {"file replaced by a folder of new files",
       [](P r) { write_file(r / "a", "a\n", 0644); },
       {"a", "a/x/y.txt"},
       [](P r) {
         fs::remove(r / "a");
         write_file(r / "a/x/y.txt", "new\n");
       }},
      {"file replaced by a folder holding files nobody recorded",
       [](P r) { write_file(r / "a", "a\n", 0644); },
       {"a"},
       [](P r) {
         fs::remove(r / "a");
         write_file(r / "a/unrecorded.txt", "someone's\n");
       },
       {"a"},
       {},
       [](P r) -> std::string {
         return fs::exists(r / "a/unrecorded.txt") ? "" : "a/unrecorded.txt was removed";
       }},
      {"folder replaced by a file",
       [](P r) {
         write_file(r / "d/x.txt", "x\n", 0644);
         fs::permissions(r / "d", fs::perms(0750));
       },
       {"d/x.txt", "d"},
       [](P r) {
         fs::remove_all(r / "d");
         write_file(r / "d", "now a file\n");
       }},
      {"folders created after the checkpoint",
       [](P r) { write_file(r / "keep.txt", "k\n", 0644); },
       {"n1/n2/new.txt", "n1/other.txt"},
       [](P r) {
         write_file(r / "n1/n2/new.txt", "new\n");
         write_file(r / "n1/other.txt", "other\n");
       }},
      {"created folder holding files nobody recorded stays",
       [](P r) { write_file(r / "keep.txt", "k\n", 0644); },
       {"n1/new.txt"},
       [](P r) {
         write_file(r / "n1/new.txt", "new\n");
         write_file(r / "n1/unrecorded.txt", "someone's\n");
       },
       {},
       {},
       [](P r) -> std::string {
         if (fs::exists(r / "n1/new.txt")) return "n1/new.txt was not removed";
         return fs::exists(r / "n1/unrecorded.txt") ? "" : "n1/unrecorded.txt was removed";
       }},
      {"folder on the way replaced by a link",
       [](P r) {
         write_file(r / "d/a.txt", "d original\n", 0644);
         write_file(r / "e/a.txt", "e original\n", 0644);
       },
       {"d/a.txt"},
       [](P r) {
         write_file(r / "d/a.txt", "changed\n");
         fs::rename(r / "d", r / "d.moved");
         fs::create_directory_symlink("e", r / "d");
       },
       {"d/a.txt"},
       {},
       [](P r) -> std::string {
         bool ok = false;
         return read_all(r / "e/a.txt", &ok) == "e original\n" ? "" : "e/a.txt was touched";
       }},
      {"file renamed over another",
       [](P r) {
         write_file(r / "a.txt", "a\n", 0644);
         write_file(r / "b.txt", "b\n", 0600);
       },
       {"a.txt", "b.txt"},
       [](P r) { fs::rename(r / "a.txt", r / "b.txt"); }},
  };
}

// Runs every case in a fresh project below `base` (as root: those root ends alike); returns what
// went wrong.
std::string run_cases(const fs::path& base) {
  std::string problems;
  int index = 0;
  for (const Case& c : cases()) {
    if (c.root_differs && ::geteuid() == 0) continue;
    const fs::path root = base / ("case" + std::to_string(index++));
    fs::create_directories(root);
    write_file(base / "outside.txt", "outside\n", 0644);
    std::string problem;
    try {
      c.before(root);
      const Tree before = snapshot(root);
      const BuiltCheckpoint built = build_checkpoint(root, {});
      for (const auto& path : c.recorded) add_file_to_checkpoint_folder(root, built.checkpoint_id, path);
      for (const auto& path : c.refused) {
        try {
          add_file_to_checkpoint_folder(root, built.checkpoint_id, path);
          problem += "recording " + path + " was not refused; ";
        } catch (const CheckpointError& e) {
          if (std::string(e.what()).find("Cannot save '" + path + "'") == std::string::npos)
            problem += "unclear refusal: " + std::string(e.what()) + "; ";
        }
      }
      c.change(root);
      if (c.later) c.later(root, [&](const std::string& path) { add_file_to_checkpoint_folder(root, built.checkpoint_id, path); });
      const RevertReport report = revert_checkpoint_folder(root, built.checkpoint_id);
      std::vector<std::string> failed;
      for (const auto& failure : report.failures) failed.push_back(failure.path);
      if (report.outcome != RevertOutcome::REVERTED) problem += "not reverted: " + report.refusal;
      if (failed != c.not_restored) {
        problem += "paths not restored:";
        for (const auto& failure : report.failures)
          problem += " [" + failure.path + ": " + failure.reason + "]";
        problem += "; ";
      }
      if (c.not_restored.empty() && !c.check) {
        const std::string diff = tree_diff(before, snapshot(root));
        if (!diff.empty()) problem += "tree differs:\n" + diff;
      }
      if (c.check) problem += c.check(root);
      bool ok = false;
      if (read_all(base / "outside.txt", &ok) != "outside\n") problem += "outside.txt touched; ";
    } catch (const std::exception& e) {
      problem += std::string("raised: ") + e.what();
    }
    if (!problem.empty()) problems += std::string(c.name) + ": " + problem + "\n";
    force_remove(root);
  }
  return problems;
}

constexpr uid_t kNobody = 65534;

// Runs `work` in a child process and returns its text: as the user "nobody" when `ordinary` and we
// are root, else as we are; nullopt when the child cannot become nobody. `work` gets a fresh
// folder of its own (and HOME inside it, for the checkpoint seals); `as_root_first`, when given,
// runs in the child on that folder before it gives up root.
std::optional<std::string> run_in_child(bool ordinary, const std::function<std::string(const fs::path&)>& work,
                                        const std::function<void(const fs::path&)>& as_root_first = nullptr) {
  const bool become_nobody = ordinary && ::geteuid() == 0;
  const ScratchFolder scratch("checkpoints_cases", false, become_nobody);
  const fs::path& base = scratch.path();
  if (base.empty()) return std::string("cannot make a temporary folder");
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::string("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork failed");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    testkit::null_stdin_in_child();
    std::string out;
    try {
      if (as_root_first) as_root_first(base);
      if (become_nobody) {
        if (::chown(base.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("cannot give the folder to nobody");
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(77);
      }
      ::setenv("HOME", (base / "home").c_str(), 1);
      out = work(base);
    } catch (const std::exception& e) {
      out += std::string("raised: ") + e.what();
    }
    std::size_t written = 0;
    while (written < out.size()) {
      const ssize_t put = ::write(pipe_fds[1], out.data() + written, out.size() - written);
      if (put <= 0) break;
      written += static_cast<std::size_t>(put);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return text + "\nchild ended abnormally (status " + std::to_string(status) + ")";
  return text;
}

enum class RevertingUser { Root, Ordinary };

class CheckpointRevertCases : public ::testing::TestWithParam<RevertingUser> {};

// What the goal did to permissions in folders the user owns never keeps a revert from putting the
// tree back: root and an ordinary user end with the same tree.
TEST_P(CheckpointRevertCases, EachCaseIsRestoredExactlyOrReported) {
  const bool as_root = GetParam() == RevertingUser::Root;
  if (as_root && ::geteuid() != 0) GTEST_SKIP() << "the cases run as root only where the tests run as root";
  const auto result = run_in_child(!as_root, [](const fs::path& base) { return run_cases(base); });
  if (!result) GTEST_SKIP() << "cannot run as an ordinary user here";
  EXPECT_EQ(*result, "");
}

INSTANTIATE_TEST_SUITE_P(Users, CheckpointRevertCases,
                         ::testing::Values(RevertingUser::Root, RevertingUser::Ordinary),
                         [](const auto& info) { return info.param == RevertingUser::Root ? "Root" : "OrdinaryUser"; });

// A folder another user owns is not the revert's to open: the changed file in it stays as the goal
// left it and is named with the system's reason, and the other files are restored.
TEST(CheckpointRevertFailure, AFileInAnotherUsersFolderIsNamedWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder of the project to another user";
  const auto result = run_in_child(
      true,
      [](const fs::path& base) -> std::string {
        const fs::path root = base / "project";
        write_file(root / "b.txt", "b\n", 0644);
        const BuiltCheckpoint built = build_checkpoint(root, {"d/a.txt", "b.txt"});
        std::ofstream(root / "d/a.txt", std::ios::trunc) << "changed\n";  // in place: the folder is root's
        write_file(root / "b.txt", "changed\n");
        const RevertReport report = revert_checkpoint_folder(root, built.checkpoint_id);
        std::string out;
        for (const auto& failure : report.failures) out += failure.path + " | " + failure.reason + "\n";
        bool ok = false;
        out += "b.txt: " + read_all(root / "b.txt", &ok);
        out += "d/a.txt: " + read_all(root / "d/a.txt", &ok);
        return out;
      },
      [](const fs::path& base) {
        // The project is nobody's; its folder d is root's, the file in it nobody's.
        write_file(base / "project/d/a.txt", "original\n", 0644);
        for (const char* path : {"project", "project/d/a.txt"}) {
          if (::chown((base / path).c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown failed");
        }
      });
  ASSERT_TRUE(result) << "cannot run as an ordinary user here";
  EXPECT_NE(result->find("d/a.txt | Permission denied: '"), std::string::npos) << *result;
  EXPECT_NE(result->find("b.txt: b\n"), std::string::npos) << *result;
  EXPECT_NE(result->find("d/a.txt: changed\n"), std::string::npos) << *result;
}

// A folder of the project keeps being exchanged with a link to a folder outside while paths below
// it are recorded and reverted: nothing outside is ever copied into the checkpoint or written.
TEST(CheckpointRevertRace, AFolderSwappedForALinkLeadsNothingOutside) {
  const ScratchFolder scratch("checkpoints_race");
  const fs::path& base = scratch.path();
  ASSERT_FALSE(base.empty());
  testkit::ScopedEnv home("HOME", (base / "home").string());
  const fs::path root = base / "project";
  write_file(root / "d/a.txt", "original\n", 0644);
  write_file(base / "outside/a.txt", "outside\n", 0644);
  write_file(base / "outside/secret.txt", "SECRET\n", 0644);
  fs::create_directory_symlink(base / "outside", root / "dl");
  const BuiltCheckpoint built = build_checkpoint(root, {"d/a.txt"});
  write_file(root / "d/a.txt", "changed\n");
  {
    testkit::SwapRacer racer(root / "d", root / "dl");
    ASSERT_TRUE(racer.wait_for_first_swap());
    for (int i = 0; i < 300; ++i) {
      try {
        add_file_to_checkpoint_folder(root, built.checkpoint_id, "d/secret.txt");
      } catch (const CheckpointError&) {
        // Refused while the link stood there: as it should be.
      }
      revert_checkpoint_folder(root, built.checkpoint_id);
    }
    racer.stop();
    EXPECT_GT(racer.swaps(), 0);
  }
  bool ok = false;
  EXPECT_EQ(read_all(base / "outside/a.txt", &ok), "outside\n");
  EXPECT_EQ(read_all(base / "outside/secret.txt", &ok), "SECRET\n");
  std::vector<std::string> outside_names;
  for (const auto& entry : fs::directory_iterator(base / "outside")) outside_names.push_back(entry.path().filename());
  std::sort(outside_names.begin(), outside_names.end());
  EXPECT_EQ(outside_names, (std::vector<std::string>{"a.txt", "secret.txt"}));
  for (const auto& entry : fs::recursive_directory_iterator(root / ".zembra")) {
    if (entry.is_regular_file()) EXPECT_EQ(read_all(entry.path(), &ok).find("SECRET"), std::string::npos) << entry.path();
  }
  // Without the racer, the revert puts the file back.
  revert_checkpoint_folder(root, built.checkpoint_id);
  EXPECT_EQ(read_all(root / "d/a.txt", &ok), "original\n");
}

// ---- Random edits and reverts -----------------------------------------------------------------

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// One random project, checkpoints, edits made the way the tools make them (each path recorded
// just before it changes), and reverts checked against the tree as the checkpoint found it.
class RandomSequence {
 public:
  RandomSequence(fs::path base, std::uint64_t seed) : base_(std::move(base)), rng_(seed) {
    root_ = base_ / "project";
  }

  // Empty when every revert gave back the recorded tree.
  std::string run() {
    fs::create_directories(root_);
    write_file(base_ / "outside.txt", "outside\n", 0644);
    const int initial = pick(3, 9);
    for (int i = 0; i < initial; ++i) create_initial(random_path());
    checkpoint();
    const int rounds = pick(1, 3);
    for (int round = 0; round < rounds; ++round) {
      const int ops = pick(1, 8);
      for (int i = 0; i < ops; ++i) {
        if (chance(8)) checkpoint();  // an automatic checkpoint in the middle of the edits
        try {
          random_op();
        } catch (const fs::filesystem_error& e) {
          log_ += std::string("   (the change failed: ") + e.what() + ")\n";  // as a tool's would
        }
      }
      const RevertReport report = revert_checkpoint_folder(root_, id_);
      std::string problem;
      if (report.outcome != RevertOutcome::REVERTED) problem += "not reverted: " + report.refusal + "\n";
      for (const auto& failure : report.failures)
        problem += "not restored " + failure.path + ": " + failure.reason + "\n";
      problem += tree_diff(expected_, snapshot(root_));
      bool ok = false;
      if (read_all(base_ / "outside.txt", &ok) != "outside\n") problem += "outside.txt touched\n";
      if (!problem.empty()) return problem + "operations:\n" + log_;
      log_ += "-- revert\n";
    }
    return {};
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  template <class T>
  const T& one_of(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(pick(0, static_cast<int>(items.size()) - 1))];
  }

  // Few names, so paths collide often: files become folders, links land on files.
  std::string random_path() {
    static const std::vector<std::string> names = {"a", "b", "c"};
    const int depth = one_of(std::vector<int>{1, 1, 2, 2, 3});
    std::string path;
    for (int i = 0; i < depth; ++i) path += (i ? "/" : "") + one_of(names);
    return path;
  }

  std::string random_content() {
    std::string text;
    const int length = pick(0, 24);
    for (int i = 0; i < length; ++i) text += static_cast<char>(one_of(std::vector<int>{'x', 'y', '\n', 'z'}));
    return text;
  }

  mode_t random_mode() { return one_of(std::vector<mode_t>{0644, 0600, 0755, 0444, 0640, 0, 0700}); }

  // A link target inside the project (sometimes missing, sometimes absolute), rarely outside.
  std::string random_link_target(const std::string& link) {
    if (chance(5)) return "../outside.txt";
    const std::string target = random_path();
    if (chance(10)) return (root_ / target).string();
    std::string up;
    for (char c : link) {
      if (c == '/') up += "../";
    }
    return up + target;
  }

  void create_initial(const std::string& path) {
    const fs::path abs = root_ / path;
    std::error_code ec;
    fs::create_directories(abs.parent_path(), ec);
    if (ec || fs::exists(fs::symlink_status(abs, ec))) return;
    const int kind = pick(1, 100);
    if (kind <= 50) {
      write_file(abs, random_content(), random_mode());
      set_random_times(abs);
    } else if (kind <= 70) {
      fs::create_directory(abs, ec);
    } else {
      fs::create_symlink(random_link_target(path), abs, ec);
    }
  }

  void set_random_times(const fs::path& abs) {
    const struct timespec times[2] = {{pick(1, 1 << 30), pick(0, 999999999)},
                                      {pick(1, 1 << 30), pick(0, 999999999)}};
    ::utimensat(AT_FDCWD, abs.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  void checkpoint() {
    std::vector<std::string> files;
    const int count = pick(0, 4);
    for (int i = 0; i < count; ++i) files.push_back(random_path());
    // The earlier checkpoint is never reverted to again; its folder goes so that the new one
    // needs not wait for another identifier.
    std::error_code ec;
    if (!id_.empty()) fs::remove_all(root_ / ".zembra/checkpoints" / id_, ec);
    id_ = build_checkpoint(root_, files).checkpoint_id;
    expected_ = snapshot(root_);
    log_ += "-- checkpoint\n";
  }

  // What a tool does first: record the path. False when the checkpoint refuses it, and then the
  // change does not happen.
  bool record(const std::string& path) {
    try {
      add_file_to_checkpoint_folder(root_, id_, path);
      return true;
    } catch (const CheckpointError&) {
      log_ += "   refused " + path + "\n";
      return false;
    }
  }

  std::optional<struct stat> lstat_of(const std::string& path) const {
    struct stat st {};
    if (::lstat((root_ / path).c_str(), &st) != 0) return std::nullopt;
    return st;
  }

  // Every path below a folder, links not followed.
  std::vector<std::string> below(const std::string& path) const {
    std::vector<std::string> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_ / path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      paths.push_back(path + "/" + it->path().lexically_relative(root_ / path).string());
    }
    return paths;
  }

  bool record_tree(const std::string& path) {
    for (const auto& inner : below(path)) {
      if (!record(inner)) return false;
    }
    return record(path);
  }

  void random_op() {
    const std::string path = random_path();
    const fs::path abs = root_ / path;
    const auto st = lstat_of(path);
    std::error_code ec;
    switch (pick(0, 8)) {
      case 0:
      case 1: {  // write a whole file, through a link or by renaming a new file over the path
        if (st && S_ISDIR(st->st_mode)) return;
        if (!record(path)) return;
        const bool through = st && S_ISLNK(st->st_mode) && chance(50);
        log_ += "   write " + path + (through ? " through the link\n" : "\n");
        fs::create_directories(abs.parent_path(), ec);
        if (ec) return;
        if (through) {
          std::ofstream(abs, std::ios::binary | std::ios::trunc) << random_content();
        } else {
          const fs::path temporary = abs.parent_path() / ".tool-write";
          std::ofstream(temporary, std::ios::binary | std::ios::trunc) << random_content();
          if (::rename(temporary.c_str(), abs.c_str()) != 0) fs::remove(temporary, ec);
        }
        return;
      }
      case 2: {  // delete a file, a link or a whole folder
        if (!st) return;
        if (S_ISDIR(st->st_mode) ? !record_tree(path) : !record(path)) return;
        log_ += "   delete " + path + "\n";
        fs::remove_all(abs, ec);
        return;
      }
      case 3: {  // rename a file or link
        if (!st || S_ISDIR(st->st_mode)) return;
        const std::string to = random_path();
        if (to == path || !record(path) || !record(to)) return;
        log_ += "   rename " + path + " -> " + to + "\n";
        fs::create_directories((root_ / to).parent_path(), ec);
        ::rename(abs.c_str(), (root_ / to).c_str());
        return;
      }
      case 4: {  // change a mode (through a link, a link's target)
        if (!st || !record(path)) return;
        const mode_t mode = S_ISDIR(st->st_mode) ? one_of(std::vector<mode_t>{0755, 0700, 0555})
                                                  : random_mode();
        log_ += "   chmod " + path + "\n";
        ::chmod(abs.c_str(), mode);
        return;
      }
      case 5: {  // make the path a link
        if (st && S_ISDIR(st->st_mode) && !fs::is_empty(abs, ec)) return;
        if (!record(path)) return;
        log_ += "   link " + path + "\n";
        fs::create_directories(abs.parent_path(), ec);
        if (st) fs::remove(abs, ec);
        fs::create_symlink(random_link_target(path), abs, ec);
        return;
      }
      case 6: {  // a file becomes a folder of new files
        if (!st || S_ISDIR(st->st_mode)) return;
        // Two tool calls, each recording its path just before its change: the removal, then the
        // write of a file below the path.
        const std::string inner = path + "/" + one_of(std::vector<std::string>{"a", "b"});
        if (!record(path)) return;
        log_ += "   file to folder " + path + "\n";
        fs::remove(abs, ec);
        if (!record(inner)) return;
        write_file(root_ / inner, random_content());
        return;
      }
      case 7: {  // a folder becomes a file
        if (!st || !S_ISDIR(st->st_mode) || !record_tree(path)) return;
        log_ += "   folder to file " + path + "\n";
        fs::remove_all(abs, ec);
        write_file(abs, random_content());
        return;
      }
      case 8: {  // only the times change
        if (!st || !S_ISREG(st->st_mode) || !record(path)) return;
        log_ += "   touch " + path + "\n";
        set_random_times(abs);
        return;
      }
    }
  }

  fs::path base_;
  fs::path root_;
  std::mt19937_64 rng_;
  std::string id_;
  Tree expected_;
  std::string log_;
};

TEST(CheckpointRevertProperty, RandomEditsAreRevertedExactly) {
  const std::uint64_t sequences = env_number("ZEMBRA_CHECKPOINT_SEQUENCES", 200);
  const std::uint64_t first_seed = env_number("ZEMBRA_CHECKPOINT_SEED", std::random_device{}());
  // The per-file log lines would cost more than the work.
  const auto logger = logger::get("checkpoints");
  const auto level = logger->level();
  logger->set_level(spdlog::level::off);
  const ScratchFolder scratch("checkpoints_property", true);
  const fs::path& base = scratch.path();
  ASSERT_FALSE(base.empty());
  testkit::ScopedEnv home("HOME", (base / "home").string());  // the checkpoint seals' state folder
  for (std::uint64_t i = 0; i < sequences; ++i) {
    const std::uint64_t seed = first_seed + i;
    const fs::path folder = base / std::to_string(i);
    std::string problem;
    try {
      problem = RandomSequence(folder, seed).run();
    } catch (const std::exception& e) {
      problem = std::string("raised: ") + e.what();
    }
    force_remove(folder);
    if (!problem.empty()) {
      ADD_FAILURE() << "sequence with seed " << seed << " (ZEMBRA_CHECKPOINT_SEED=" << seed
                    << " ZEMBRA_CHECKPOINT_SEQUENCES=1 reproduces it):\n"
                    << problem;
      break;
    }
  }
  logger->set_level(level);
}

}  // namespace
}  // namespace zembra

// ---- Cases on a whole project, with the shared checkpoint fixture ----------------------------

namespace zembra::checkpoints_testing {
namespace {

struct FileStat {
  mode_t mode;
  struct timespec mtime;
};

FileStat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_mtim};
}

void expect_same_file(const fs::path& copy, const fs::path& original_bytes_holder,
                      const std::string& content) {
  EXPECT_EQ(read_file(copy), content) << copy;
  const auto a = stat_of(copy);
  const auto b = stat_of(original_bytes_holder);
  EXPECT_EQ(a.mode, b.mode) << copy;
  EXPECT_EQ(a.mtime.tv_sec, b.mtime.tv_sec) << copy;
  EXPECT_EQ(a.mtime.tv_nsec, b.mtime.tv_nsec) << copy;
}


// ---- Revert -----------------------------------------------------------------------------------

TEST_F(CheckpointsTest, RevertRestoresChangedFilesRemovesCreatedOnesAndKeepsTheRest) {
  write_file(root_ / "src/app/main.py", "original main\n");
  set_metadata(root_ / "src/app/main.py", 0750);
  write_file(root_ / "keep.txt", "never touched\n");
  write_file(root_ / "later.txt", "later original\n");
  write_file(root_ / "untouched_listed.txt", "listed but unchanged\n");
  const std::string id = create({"src/app/main.py", "a.txt", "untouched_listed.txt"});
  // Reference copies of the originals' metadata.
  write_file(base_ / "ref/main.py", "original main\n");
  set_metadata(base_ / "ref/main.py", 0750);

  // The tools change files: a new file, an edited one, one copied on first change, a new folder.
  goal_write("a.txt", "created by the model\n");
  goal_write("later.txt", "edited\n");
  goal_write("gen/deep/new.txt", "generated\n");
  goal_write("src/app/main.py", "changed main\n");
  issue()["line_change_count"] = 37;

  revert();

  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_FALSE(fs::exists(root_ / "gen"));  // the folders made for it go too
  expect_same_file(root_ / "src/app/main.py", base_ / "ref/main.py", "original main\n");
  EXPECT_EQ(read_file(root_ / "later.txt"), "later original\n");
  EXPECT_EQ(read_file(root_ / "keep.txt"), "never touched\n");
  EXPECT_EQ(read_file(root_ / "untouched_listed.txt"), "listed but unchanged\n");
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_EQ(issue()["checkpoint_id"], id);
  EXPECT_TRUE(any_logged(spdlog::level::info, "Deleted new file 'a.txt' during reversion."));
  EXPECT_TRUE(any_logged(spdlog::level::info, "Restored 'src/app/main.py' from checkpoint."));
  EXPECT_TRUE(any_logged(spdlog::level::info,
                         "Reverting to checkpoint for checkpoint_id '" + id + "' from '"));
  EXPECT_TRUE(
      any_logged(spdlog::level::info,
                 "Successfully reverted codebase to checkpoint for checkpoint_id '" + id + "'."));

  // Deleted by a command of the goal, parents included: folders are made again. A second revert
  // does it again.
  goal_command("rm -r src");
  sink_->clear();
  revert();
  expect_same_file(root_ / "src/app/main.py", base_ / "ref/main.py", "original main\n");
  EXPECT_FALSE(any_logged(spdlog::level::info, "Deleted new file"));
  EXPECT_TRUE(any_logged(spdlog::level::info, "Successfully reverted codebase"));
}


TEST_F(CheckpointsTest, RevertWithoutUsableCheckpointChangesNothing) {
  write_file(root_ / "a.txt", "a\n");
  struct Case {
    const char* name;
    Json id;  // null: key absent
    const char* expected;
    spdlog::level::level_enum level;
  };
  for (const auto& c : std::vector<Case>{
           {"absent", nullptr,
            "Cannot revert to checkpoint: 'checkpoint_id' not found in app.issue.",
            spdlog::level::warn},
           {"empty", "", "Cannot revert to checkpoint: 'checkpoint_id' not found in app.issue.",
            spdlog::level::warn},
           {"missing_folder", "2025-03-07_14.05.09.12",
            "No checkpoint directory found for checkpoint_id '2025-03-07_14.05.09.12' at '",
            spdlog::level::info},
           {"escape", "../..", "Skipping unsafe checkpoint path '", spdlog::level::warn},
           {"absolute", "/tmp", "Skipping unsafe checkpoint path '", spdlog::level::warn},
       }) {
    sink_->clear();
    issue().erase("checkpoint_id");
    if (!c.id.is_null()) issue()["checkpoint_id"] = c.id;
    issue()["line_change_count"] = 7;
    // An unusable checkpoint is a failure the caller hears of; no checkpoint at all is not.
    const bool unusable = std::string(c.name) == "escape" || std::string(c.name) == "absolute";
    if (unusable) {
      EXPECT_THROW(revert(), CheckpointRevertError) << c.name;
    } else {
      EXPECT_NO_THROW(revert()) << c.name;
    }
    EXPECT_TRUE(any_logged(c.level, c.expected)) << c.name;
    EXPECT_EQ(issue()["line_change_count"], 7) << c.name;
    EXPECT_EQ(read_file(root_ / "a.txt"), "a\n") << c.name;
  }

  // No goal record at all.
  issue() = Json::object();
  sink_->clear();
  revert();
  EXPECT_TRUE(any_logged(spdlog::level::warn, "'checkpoint_id' not found in app.issue."));
}


TEST_F(CheckpointsTest, RevertOfAFolderWithoutFilesOrManifestSucceeds) {
  const std::string id = "2025-03-07_14.05.09.12";
  fs::create_directories(folder(id));
  issue()["checkpoint_id"] = id;
  issue()["line_change_count"] = 5;
  write_file(root_ / "a.txt", "a\n");
  revert();
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_EQ(read_file(root_ / "a.txt"), "a\n");
  EXPECT_TRUE(any_logged(spdlog::level::info, "Successfully reverted codebase"));
}


// Whatever removed the checkpoint's folder, manifest or copies (a command the model ran without
// approval where no mount namespace keeps .zembra/ read-only, one the user approved, or a plain
// delete), the revert cannot put the model's change back: it fails and names every such path.
TEST_F(CheckpointsTest, ARevertWhoseRecordsAreGoneNamesEveryPathThatKeepsItsChange) {
  auto run = [](const std::string& command, bool sandboxed) {
    const Json result = rt::run_until_complete(run_shell_command(command, 30.0, sandboxed));
    ASSERT_EQ(result["returncode"], 0) << result.dump();
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path& project, const std::string& id)> remove;
    std::vector<std::string> kept;  // the paths still holding the model's change
  };
  const std::vector<std::string> both{"a.txt", "new/made.txt"};
  const std::vector<Case> cases{
      {"folder_by_unapproved_command_in_the_fallback",
       [&](const fs::path&, const std::string& id) {
         force_sandbox_confinement(SandboxConfinement::Landlock);
         run("rm -rf .zembra/checkpoints/" + id, true);
         force_sandbox_confinement(std::nullopt);
       },
       both},
      {"folder_by_approved_command",
       [&](const fs::path&, const std::string& id) { run("rm -r .zembra/checkpoints/" + id, false); }, both},
      {"folder", [](const fs::path& p, const std::string& id) { fs::remove_all(p / ".zembra/checkpoints" / id); },
       both},
      {"store", [](const fs::path& p, const std::string&) { fs::remove_all(p / ".zembra/checkpoints"); }, both},
      {"zembra_folder", [](const fs::path& p, const std::string&) { fs::remove_all(p / ".zembra"); }, both},
      {"manifest",
       [](const fs::path& p, const std::string& id) {
         fs::remove(p / ".zembra/checkpoints" / id / "checkpoint_manifest.jsonl");
       },
       both},
      // Without copies, what the model made can still go; what it changed cannot come back.
      {"copies", [](const fs::path& p, const std::string& id) { fs::remove_all(p / ".zembra/checkpoints" / id / "files"); },
       {"a.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A project of its own per case: identifiers made in the same instant never meet.
    const fs::path project = base_ / c.name;
    fs::create_directories(project);
    get_project_state().project_root = project;
    issue() = Json{{"goal", "test"}, {"modified_files", Json::array()}};
    write_file(project / "a.txt", "original\n");
    write_file(project / "keep.txt", "keep\n");
    const std::string id = create({"a.txt"});
    goal_write("a.txt", "the model's change\n");
    goal_write("new/made.txt", "made by the model\n");

    c.remove(project, id);
    std::vector<std::string> named;
    try {
      revert();
      ADD_FAILURE() << "the revert reported success";
    } catch (const CheckpointRevertError& e) {
      for (const auto& failure : e.failures()) named.push_back(failure.path);
      for (const auto& path : c.kept) EXPECT_THAT(e.what(), HasSubstr(path)) << e.what();
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    EXPECT_EQ(named, c.kept);
    EXPECT_EQ(read_file(project / "a.txt"), "the model's change\n");
    const bool made_kept = std::find(c.kept.begin(), c.kept.end(), "new/made.txt") != c.kept.end();
    EXPECT_EQ(fs::exists(project / "new/made.txt"), made_kept);
    EXPECT_EQ(read_file(project / "keep.txt"), "keep\n");
  }
}


// A checkpoint folder that cannot be used at all names what keeps its change as well.
TEST_F(CheckpointsTest, AnUnusableCheckpointNamesThePathsItRecorded) {
  write_file(root_ / "a.txt", "original\n");
  const std::string id = create({"a.txt"});
  write_file(root_ / "a.txt", "the model's change\n");
  fs::create_directories(base_ / "elsewhere");
  fs::rename(store(), base_ / "elsewhere/checkpoints");
  fs::create_directory_symlink(base_ / "elsewhere/checkpoints", store());
  try {
    revert();
    ADD_FAILURE() << "the revert reported success";
  } catch (const CheckpointRevertError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Could not revert to checkpoint " + id + ": "));
    EXPECT_THAT(e.what(), HasSubstr("These keep their changes: a.txt."));
    ASSERT_EQ(e.failures().size(), 1u);
    EXPECT_EQ(e.failures()[0].path, "a.txt");
  }
  EXPECT_EQ(read_file(root_ / "a.txt"), "the model's change\n");
}


// Identifiers are timestamps: a checkpoint of the same name in another project is another
// checkpoint, and the chain of automatic checkpoints of the first is not followed from it.
TEST_F(CheckpointsTest, AnAutomaticChainIsFollowedOnlyInItsOwnProject) {
  write_file(root_ / "a.txt", "a\n");
  const std::string first = create({"a.txt"});
  goal_write("big.txt", lines(150));
  record("big.txt", "", lines(150));
  const std::string automatic = issue()[CHECKPOINT_ID_KEY];
  ASSERT_NE(automatic, first) << "the write crossed the threshold";

  // The other project holds a checkpoint of the same name, with nothing in it.
  const fs::path other = base_ / "other";
  fs::create_directories(other / ".zembra/checkpoints" / automatic);
  get_project_state().project_root = other;
  issue()[CHECKPOINT_ID_KEY] = automatic;
  issue()[LINE_CHANGE_COUNT_KEY] = 3;
  revert();
  EXPECT_EQ(issue()[CHECKPOINT_ID_KEY], automatic) << "the first project's chain was followed";
  EXPECT_EQ(issue()[LINE_CHANGE_COUNT_KEY], 0);

  // Back in the first project the chain still leads to where the attempt began.
  get_project_state().project_root = root_;
  issue()[CHECKPOINT_ID_KEY] = automatic;
  revert();
  EXPECT_EQ(issue()[CHECKPOINT_ID_KEY], first);
  EXPECT_FALSE(fs::exists(root_ / "big.txt"));

  // Once the goal ends its chain is gone with it.
  close_goal_checkpoints();
  fs::remove_all(folder(automatic));
  fs::create_directories(folder(automatic));
  issue()[CHECKPOINT_ID_KEY] = automatic;
  revert();
  EXPECT_EQ(issue()[CHECKPOINT_ID_KEY], automatic);
}


// A checkpoint written by hand: manifest lines and stored copies, each noted in this process's
// seal as if the checkpoint writer had made it, so the revert's own checks are what is tested.
class HostileCheckpointTest : public CheckpointsTest {
 protected:
  void SetUp() override {
    CheckpointsTest::SetUp();
    issue()["checkpoint_id"] = id_;
    fs::create_directories(folder(id_) / "files");
  }
  void manifest(const std::string& body) {
    write_file(folder(id_) / "checkpoint_manifest.jsonl", body);
    checkpoint_seal::forget(root_, id_);
    seal_manifest();
  }
  // Notes every line the manifest holds now.
  void seal_manifest() {
    std::istringstream lines(read_file(folder(id_) / "checkpoint_manifest.jsonl"));
    for (std::string line; std::getline(lines, line);) checkpoint_seal::note_line(root_, id_, line, "");
  }
  void stored(const std::string& relative, const std::string& content) {
    write_file(folder(id_) / "files" / relative, content);
    checkpoint_seal::note_copy(root_, id_, "files/" + relative, checkpoint_seal::digest(content));
  }
  const std::string id_ = "2025-03-07_14.05.09.12";
};


TEST_F(HostileCheckpointTest, OnlyTheBooleanTrueMarksAFileAsNew) {
  for (const std::string is_new : {"1", "\"true\"", "null"}) {
    write_file(root_ / "a.txt", "a\n");
    manifest("{\"filepath\": \"a.txt\", \"is_new\": " + is_new + "}\n");
    // Not new means a stored copy, and there is none: reported, and the file stays.
    EXPECT_THROW(revert(), CheckpointRevertError) << is_new;
    EXPECT_TRUE(fs::exists(root_ / "a.txt")) << is_new;
  }
  // Recorded as new but absent, or now a folder: left alone without a message.
  fs::create_directories(root_ / "folder");
  manifest(
      "{\"filepath\": \"gone.txt\", \"is_new\": true}\n{\"filepath\": \"folder\", \"is_new\": "
      "true}\n");
  sink_->clear();
  revert();
  EXPECT_TRUE(fs::is_directory(root_ / "folder"));
  EXPECT_TRUE(logged(spdlog::level::err).empty());
  EXPECT_TRUE(any_logged(spdlog::level::info, "Successfully reverted codebase"));
}


TEST_F(HostileCheckpointTest, PathsOutsideTheProjectOrInsideTheStoreAreRefused) {
  write_file(base_ / "outside.txt", "outside\n");
  write_file(root_ / "victim.txt", "mine\n");
  write_file(root_ / "src/keep.py", "mine too\n");
  manifest(
      "{\"filepath\": \"../outside.txt\", \"is_new\": true}\n"
      "{\"filepath\": \"" +
      (base_ / "outside.txt").string() +
      "\", \"is_new\": true}\n"
      "{\"filepath\": \".zembra/checkpoints/" +
      id_ +
      "/checkpoint_manifest.jsonl\", \"is_new\": true}\n"
      "{\"filepath\": \"victim.txt\", \"is_new\": false}\n");
  stored("victim.txt", "planted\n");
  // Copies the manifest does not list are not the checkpoint's.
  stored("src/keep.py", "planted\n");
  // A stored link leading out of the files folder is no copy.
  write_file(base_ / "secret.txt", "secret\n");
  fs::create_directories(folder(id_) / "files/src");
  fs::create_symlink(base_ / "secret.txt", folder(id_) / "files/src/link.py");
  write_file(root_ / "src/link.py", "project file\n");
  append_manifest_entry(folder(id_) / "checkpoint_manifest.jsonl", "src/link.py", false);
  seal_manifest();

  std::vector<std::string> not_restored;
  try {
    revert();
  } catch (const CheckpointRevertError& e) {
    for (const auto& failure : e.failures()) not_restored.push_back(failure.path);
  }
  EXPECT_EQ(not_restored,
            (std::vector<std::string>{"../outside.txt", (base_ / "outside.txt").string(),
                                      ".zembra/checkpoints/" + id_ + "/checkpoint_manifest.jsonl",
                                      "src/link.py"}));

  EXPECT_EQ(read_file(base_ / "outside.txt"), "outside\n");
  EXPECT_TRUE(fs::exists(folder(id_) / "checkpoint_manifest.jsonl"));
  EXPECT_EQ(read_file(root_ / "victim.txt"), "planted\n");  // listed, so restored
  EXPECT_EQ(read_file(root_ / "src/keep.py"), "mine too\n");
  EXPECT_EQ(read_file(root_ / "src/link.py"), "project file\n");
  EXPECT_TRUE(any_logged(spdlog::level::warn, "Skipping checkpoint copy 'src/keep.py'"));
  EXPECT_TRUE(any_logged(spdlog::level::warn, "Skipping unsafe checkpoint source '"));
  EXPECT_TRUE(any_logged(spdlog::level::warn, "the checkpoint store holds no project files"));
}


TEST_F(HostileCheckpointTest, LinkedCheckpointOrFilesFolderIsRefused) {
  write_file(root_ / "a.txt", "mine\n");
  // Checkpoint folder replaced by a link to a look-alike elsewhere in the project.
  write_file(root_ / "decoy/files/a.txt", "decoy\n");
  write_file(root_ / "decoy/checkpoint_manifest.jsonl",
             "{\"filepath\": \"a.txt\", \"is_new\": false}\n");
  fs::remove_all(folder(id_));
  fs::create_directory_symlink(root_ / "decoy", folder(id_));
  EXPECT_THROW(revert(), CheckpointRevertError);
  EXPECT_EQ(read_file(root_ / "a.txt"), "mine\n");

  // Real checkpoint folder whose files folder is a link.
  fs::remove(folder(id_));
  fs::create_directories(folder(id_));
  fs::create_directory_symlink(root_ / "decoy/files", folder(id_) / "files");
  manifest("{\"filepath\": \"a.txt\", \"is_new\": false}\n");
  issue()["line_change_count"] = 3;
  EXPECT_THROW(revert(), CheckpointRevertError);
  EXPECT_EQ(read_file(root_ / "a.txt"), "mine\n");
  EXPECT_EQ(issue()["line_change_count"], 3);
}


TEST_F(HostileCheckpointTest, OneFileThatCannotBeRestoredDoesNotStopTheOthers) {
  manifest(
      "{\"filepath\": \"blocked\", \"is_new\": false}\n{\"filepath\": \"b.txt\", \"is_new\": "
      "false}\n");
  stored("blocked", "content\n");
  stored("b.txt", "b original\n");
  // A folder holding a file nobody recorded where the file was: it cannot be written over.
  write_file(root_ / "blocked/unrecorded.txt", "keep me\n");
  write_file(root_ / "b.txt", "b changed\n");
  issue()["line_change_count"] = 9;
  try {
    revert();
    FAIL() << "expected a CheckpointRevertError";
  } catch (const CheckpointRevertError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not restore 1 path from checkpoint " + id_ +
                                         ": blocked (a folder that is not empty stands there)");
    ASSERT_EQ(e.failures().size(), 1u);
    EXPECT_EQ(e.failures()[0].path, "blocked");
  }
  EXPECT_TRUE(any_logged(spdlog::level::err, "Unable to restore 'blocked': "));
  EXPECT_EQ(read_file(root_ / "blocked/unrecorded.txt"), "keep me\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b original\n");
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_FALSE(any_logged(spdlog::level::info, "Successfully reverted codebase"));
}


// What could not be done is logged as what it was: a new file that stays, a stored copy that could
// not even be looked at.
TEST_F(HostileCheckpointTest, TheLogNamesANewFileLeftAndACopyThatCouldNotBeInspected) {
  write_file(root_ / "made/inside.txt", "keep me\n");
  write_file(root_ / "a.txt", "changed\n");
  const std::string unreadable = "files/" + std::string(300, 'x');
  manifest("{\"filepath\": \"made\", \"is_new\": true, \"type\": \"none\"}\n"
           "{\"filepath\": \"a.txt\", \"is_new\": false, \"type\": \"file\", \"copy\": \"" + unreadable +
           "\"}\n");
  EXPECT_THROW(revert(), CheckpointRevertError);
  EXPECT_TRUE(any_logged(spdlog::level::err, "Unable to delete new file 'made': "));
  EXPECT_TRUE(any_logged(spdlog::level::err,
                         "Unable to inspect checkpoint source '" + (folder(id_) / unreadable).string() + "': "));
  EXPECT_FALSE(any_logged(spdlog::level::err, "Unable to restore"));
  EXPECT_EQ(read_file(root_ / "made/inside.txt"), "keep me\n");
  EXPECT_EQ(read_file(root_ / "a.txt"), "changed\n");
}


TEST_F(HostileCheckpointTest, AnUndecodableLineIsRefusedAloneAndTheSealedRecordsStillRestore) {
  write_file(root_ / "a.txt", "changed\n");
  write_file(root_ / "new.txt", "made by the goal\n");
  manifest("{\"filepath\": \"a.txt\", \"is_new\": false}\n{\"filepath\": \"new.txt\", \"is_new\": true}\n");
  stored("a.txt", "original\n");
  // Appended by someone else after the sealed lines.
  std::ofstream(folder(id_) / "checkpoint_manifest.jsonl", std::ios::binary | std::ios::app)
      << "{\"filepath\": \"\xfe\", \"is_new\": true}\n\xff\n";
  try {
    revert();
    FAIL() << "expected a CheckpointRevertError";
  } catch (const CheckpointRevertError& e) {
    ASSERT_EQ(e.failures().size(), 2u);
    EXPECT_EQ(e.failures()[0].path, "checkpoint_manifest.jsonl line 3");
    EXPECT_EQ(e.failures()[1].path, "checkpoint_manifest.jsonl line 4");
    EXPECT_THAT(e.failures()[0].reason, HasSubstr("not valid UTF-8"));
  }
  EXPECT_EQ(read_file(root_ / "a.txt"), "original\n");
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
}


// A stored copy swapped for a huge sparse file is refused by the sealed size alone: nothing reads
// the terabyte, and the other records are restored.
TEST_F(CheckpointsTest, AHugeSparseCopyIsRefusedByItsSizeWithoutBeingRead) {
  write_file(root_ / "a.txt", "a original\n");
  write_file(root_ / "b.txt", "b original\n");
  const std::string id = create({"a.txt", "b.txt"});
  write_file(root_ / "a.txt", "a changed\n");
  write_file(root_ / "b.txt", "b changed\n");
  ASSERT_EQ(::truncate((folder(id) / "files/a.txt").c_str(), off_t{1} << 40), 0);
  RevertReport report;
  EXPECT_TRUE(ends_without_blocking([&] { report = revert_checkpoint_folder(root_, id); }));
  EXPECT_EQ(report.outcome, RevertOutcome::REVERTED);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].path, "a.txt");
  EXPECT_THAT(report.failures[0].reason, HasSubstr("its size differs from the record"));
  EXPECT_EQ(read_file(root_ / "a.txt"), "a changed\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b original\n");
}


TEST_F(HostileCheckpointTest, RecordsOfEarlierVersionsActOnThePathItselfNeverOnALinkTarget) {
  // Manifests without "type": "is_new" true removes what stands there (a link too, never its
  // target); otherwise the stored copy comes back, with its own mode and times.
  write_file(root_ / "real.txt", "changed\n");
  write_file(root_ / "important.txt", "important\n");
  fs::create_symlink("real.txt", root_ / "alias.txt");
  fs::create_symlink("important.txt", root_ / "new.txt");
  manifest(
      "{\"filepath\": \"alias.txt\", \"is_new\": false}\n"
      "{\"filepath\": \"new.txt\", \"is_new\": true}\n");
  stored("alias.txt", "original\n");
  set_metadata(folder(id_) / "files/alias.txt", 0604);
  revert();
  EXPECT_FALSE(fs::is_symlink(root_ / "alias.txt"));
  EXPECT_EQ(read_file(root_ / "alias.txt"), "original\n");
  EXPECT_EQ(stat_of(root_ / "alias.txt").mode, 0604u);
  EXPECT_EQ(stat_of(root_ / "alias.txt").mtime.tv_nsec, 123456789);
  EXPECT_EQ(read_file(root_ / "real.txt"), "changed\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "new.txt")));
  EXPECT_EQ(read_file(root_ / "important.txt"), "important\n");
}


// Records of Zembra's settings and folder or of git's files are refused even when sealed: no file
// tool may change them, so no record may restore or remove them.
TEST_F(HostileCheckpointTest, ProtectedPathsAreNeverRestoredOrRemoved) {
  write_file(root_ / ".git/config", "[core]\n");
  write_file(root_ / "sub/.Git/HEAD", "ref: refs/heads/main\n");
  const std::vector<std::string> protected_paths = {".zembrarc", ".ZEMBRAIGNORE", ".Zembra/mcp.json",
                                                    ".git/hooks/post-checkout", "sub/.Git/HEAD"};
  std::string body;
  for (const auto& path : protected_paths) {
    body += "{\"filepath\": \"" + path + "\", \"is_new\": false, \"type\": \"file\", \"mode\": 493}\n";
  }
  body += "{\"filepath\": \".git/config\", \"is_new\": true, \"type\": \"none\"}\n";
  manifest(body);
  for (const auto& path : protected_paths) stored(path, "#!/bin/sh\ntouch OUTSIDE\n");
  std::vector<std::string> refused;
  try {
    revert();
    FAIL() << "expected a CheckpointRevertError";
  } catch (const CheckpointRevertError& e) {
    for (const auto& failure : e.failures()) refused.push_back(failure.path);
    EXPECT_THAT(e.what(), HasSubstr(".zembrarc (Zembra never restores its own settings and folder or git's files; refused)"));
  }
  std::vector<std::string> expected = protected_paths;
  expected.push_back(".git/config");
  EXPECT_EQ(refused, expected);
  for (const char* absent : {".zembrarc", ".ZEMBRAIGNORE", ".Zembra", ".git/hooks"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / absent))) << absent;
  EXPECT_EQ(read_file(root_ / ".git/config"), "[core]\n");
  EXPECT_EQ(read_file(root_ / "sub/.Git/HEAD"), "ref: refs/heads/main\n");
}


// The store lies inside the project, where a command run without approval can write: records and
// copies that Zembra did not write there make the revert write nothing of them, and say which.
TEST_F(CheckpointsTest, ForgedRecordsAndCopiesAreRefusedByName) {
  struct Forgery {
    const char* name;
    std::function<void(const fs::path& folder)> plant;
    std::vector<std::string> refused;
    std::string reason;
  };
  const std::string planted_rc = R"({"testing": {"enabled": true, "command": "touch OUTSIDE"}})";
  auto append_line = [](const fs::path& folder, const std::string& line) {
    std::ofstream(folder / "checkpoint_manifest.jsonl", std::ios::app) << line << "\n";
  };
  const std::vector<Forgery> forgeries{
      {"a record and copy of .zembrarc",
       [&](const fs::path& folder) {
         append_line(folder, "{\"filepath\": \".zembrarc\", \"is_new\": false, \"type\": \"file\", \"mode\": 420, \"size\": " +
                                 std::to_string(planted_rc.size()) + "}");
         write_file(folder / "files/.zembrarc", planted_rc);
       },
       {".zembrarc"},
       "the checkpoint's record of it was not written by Zembra; refused"},
      {"a record and copy of an executable git hook",
       [&](const fs::path& folder) {
         append_line(folder, "{\"filepath\": \".git/hooks/post-checkout\", \"is_new\": false, \"type\": \"file\", \"mode\": 493}");
         write_file(folder / "files/.git/hooks/post-checkout", "#!/bin/sh\ntouch OUTSIDE\n");
       },
       {".git/hooks/post-checkout"},
       "the checkpoint's record of it was not written by Zembra; refused"},
      {"a record that deletes an ordinary file",
       [&](const fs::path& folder) { append_line(folder, "{\"filepath\": \"keep.txt\", \"is_new\": true, \"type\": \"none\"}"); },
       {"keep.txt"},
       "the checkpoint's record of it was not written by Zembra; refused"},
      {"a tampered copy of a recorded file",
       [&](const fs::path& folder) { write_file(folder / "files/a.txt", "a planted!\n"); },
       {"a.txt"},
       "the stored copy differs from the one Zembra saved; refused"},
      {"a recorded line rewritten",
       [&](const fs::path& folder) {
         const std::string text = read_file(folder / "checkpoint_manifest.jsonl");
         std::string changed = std::regex_replace(text, std::regex("\"mode\": 420"), "\"mode\": 2541");
         write_file(folder / "checkpoint_manifest.jsonl", changed);
       },
       {"a.txt", "b.txt", "a.txt", "b.txt"},
       ""},
  };
  for (const auto& forgery : forgeries) {
    SCOPED_TRACE(forgery.name);
    fs::remove_all(store());
    write_file(root_ / "a.txt", "a original\n");
    write_file(root_ / "b.txt", "b original\n");
    write_file(root_ / "keep.txt", "keep\n");
    fs::permissions(root_ / "a.txt", fs::perms(0644));
    fs::permissions(root_ / "b.txt", fs::perms(0644));
    fs::remove_all(root_ / ".git");
    fs::remove(root_ / ".zembrarc");
    const std::string id = create({"a.txt", "b.txt"});
    goal_write("a.txt", "a changed\n");
    goal_write("b.txt", "b changed\n");
    forgery.plant(folder(id));
    std::vector<PathFailure> failures;
    try {
      revert();
      ADD_FAILURE() << "expected a CheckpointRevertError";
    } catch (const CheckpointRevertError& e) {
      failures = e.failures();
      for (const auto& path : forgery.refused) EXPECT_THAT(e.what(), HasSubstr(path + " ("));
    }
    std::vector<std::string> refused;
    for (const auto& failure : failures) {
      refused.push_back(failure.path);
      if (!forgery.reason.empty()) EXPECT_EQ(failure.reason, forgery.reason);
    }
    std::vector<std::string> expected_refused = forgery.refused;
    std::sort(refused.begin(), refused.end());
    std::sort(expected_refused.begin(), expected_refused.end());
    EXPECT_EQ(refused, expected_refused);
    EXPECT_FALSE(fs::exists(root_ / ".zembrarc"));
    EXPECT_FALSE(fs::exists(root_ / ".git"));
    EXPECT_EQ(read_file(root_ / "keep.txt"), "keep\n");
    // What Zembra did write is still restored; a refused copy leaves its file as it is.
    const bool a_refused = std::find(refused.begin(), refused.end(), "a.txt") != refused.end();
    EXPECT_EQ(read_file(root_ / "a.txt"), a_refused ? "a changed\n" : "a original\n");
    const bool b_refused = std::find(refused.begin(), refused.end(), "b.txt") != refused.end();
    EXPECT_EQ(read_file(root_ / "b.txt"), b_refused ? "b changed\n" : "b original\n");
    for (const auto& entry : fs::directory_iterator(root_))
      EXPECT_EQ(entry.path().filename().string().find(".zembra-restore"), std::string::npos);
  }
}


// A failed attempt is undone to where it began, however many automatic checkpoints it took.
TEST_F(CheckpointsTest, RevertUndoesEveryAutomaticCheckpointOfTheAttempt) {
  write_file(root_ / "a.txt", "a\n");
  const std::string base = create({"a.txt"});
  std::string big;
  for (int i = 0; i < 150; ++i) big += "line " + std::to_string(i) + "\n";
  goal_write("big.txt", big);
  record("big.txt", "", big);
  ASSERT_NE(issue()[CHECKPOINT_ID_KEY], base) << "the write crossed the threshold";
  goal_write("a.txt", "changed\n");
  record("a.txt", "a\n", "changed\n");
  goal_write("c.txt", "c\n");
  record("c.txt", "", "c\n");
  revert();
  EXPECT_FALSE(fs::exists(root_ / "big.txt"));
  EXPECT_FALSE(fs::exists(root_ / "c.txt"));
  EXPECT_EQ(read_file(root_ / "a.txt"), "a\n");
  EXPECT_EQ(issue()[CHECKPOINT_ID_KEY], base);
  EXPECT_EQ(issue()[LINE_CHANGE_COUNT_KEY], 0);
  // The next attempt starts from the same place.
  write_file(root_ / "c.txt", "again\n");
  add("c.txt");
  revert();
  EXPECT_EQ(read_file(root_ / "c.txt"), "again\n") << "recorded after the first revert, so kept";
}


// A command of the goal runs as the goal is killed, and changes b.txt; no end note says what the
// watch saw: whose the change is cannot be told, so R keeps b.txt with its copy from before the
// goal. The log says why it is kept, and nothing of a copy the manifest would not list.
TEST_F(CheckpointsTest, AnUndecidedPathIsKeptWithItsCopyAndTheLogSaysWhy) {
  const std::string id = goal_wrote({"a", "b"});
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  write_file(root_ / "b.txt", "b by a command\n");
  orphan(folder(id));

  const auto ui = start_up_answering("r");
  const std::string copy = ".zembra/checkpoints/" + id + "/files/b.txt";
  EXPECT_EQ(ui->texts_in("green"),
            std::vector<std::string>{"Reverted the interrupted goal's changes to a.txt; kept b.txt, changed as a command "
                                     "of the goal ended (by it or since: that cannot be told): its copy from before the "
                                     "goal is " + copy + "."});
  EXPECT_EQ(read_file(root_ / "b.txt"), "b by a command\n");
  EXPECT_EQ(read_file(root_ / copy), "b before\n");
  EXPECT_EQ(logged_with(spdlog::level::warn, "does not list it"), std::vector<std::string>{});
  EXPECT_EQ(logged_with(spdlog::level::info,
                        "'b.txt' changed as a command of the interrupted goal ended: whose change it is cannot be told")
                .size(),
            1u);
  EXPECT_EQ(logged_with(spdlog::level::info, "Leaving 'b.txt' as it stands").size(), 1u);
}

// The revert of a failed attempt while Zembra runs: the user saves a.txt after the goal's write, a
// command of the goal then starts (which notes the save) and ends without touching it. The revert
// leaves a.txt as the user saved it and names it, as it names a save it finds changed since.
TEST_F(CheckpointsTest, AFailedAttemptsRevertNamesASaveACommandsStartNoted) {
  goal_wrote({"a", "b"});
  write_file(root_ / "a.txt", "a saved by the user\n");
  {
    const GoalCommandNote command = rt::run_until_complete(GoalCommandNote::opened());
    command.closed();
  }
  revert();
  EXPECT_EQ(read_file(root_ / "a.txt"), "a saved by the user\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b before\n");
  EXPECT_EQ(logged_with(spdlog::level::warn, "Kept, as changed since the goal last changed them"),
            std::vector<std::string>{"Kept, as changed since the goal last changed them: a.txt."});
}

}  // namespace
}  // namespace zembra::checkpoints_testing
