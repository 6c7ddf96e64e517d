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
