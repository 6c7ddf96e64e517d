#include "sandbox/sandbox_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "foundation/zembra_folder.hpp"
#include "platform/pytext.hpp"
#include "platform/rooted_fs.hpp"
#include "sandbox/nested_repos.hpp"

namespace zembra {

namespace fs = std::filesystem;

namespace {

using Entry = SandboxGuard::Entry;
using Kind = SandboxGuard::Entry::Kind;

constexpr const char* kZembraFolder = ".zembra";
constexpr const char* kGuardedFiles[] = {
    ".zembrarc", ".zembraignore", ".zembra/mcp.json",
    // Read back into later prompts and into the input box.
    ".zembra/last_goal.md", ".zembra/last_proposal.md", ".zembra/prev_goal_context.md"};
// In every repository's metadata folder git reads configuration (and the programs it names)
// through each of these, and runs what lies in hooks/.
constexpr const char* kGitDirFiles[] = {"config", "config.worktree", "commondir", "info/attributes"};
// Per linked worktree, git keeps configuration of its own.
constexpr const char* kWorktreeFiles[] = {"config", "config.worktree", "commondir", "gitdir"};
constexpr std::size_t kMaxNestedRepos = SandboxGuard::kMaxNestedRepos;
constexpr std::size_t kMaxHooks = SandboxGuard::kMaxHooks;
// Submodule metadata: ".git/modules/<name>" where a name may hold slashes, and a submodule's own
// submodules under its "modules/" again.
constexpr int kMaxModuleDepth = 16;
constexpr std::size_t kMaxModuleEntries = 4096;

enum class GuardChain { Real, Missing, Odd };

// Whether every folder on the way from the root to `rel`'s parent is a real folder (no link, which
// could lead out of the project), one of them is missing, or one is something else.
GuardChain parent_chain(const fs::path& root, const fs::path& rel) {
  fs::path at = root;
  for (const auto& part : rel.parent_path()) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return errno == ENOENT ? GuardChain::Missing : GuardChain::Odd;
    if (!S_ISDIR(st.st_mode)) return GuardChain::Odd;
  }
  return GuardChain::Real;
}

// The first path on the way to `rel`'s parent that is not a real folder, relative to the root.
std::string odd_component(const fs::path& root, const fs::path& rel) {
  fs::path at;
  for (const auto& part : rel.parent_path()) {
    at /= part;
    struct stat st {};
    if (::lstat((root / at).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return at.string();
  }
  return rel.string();
}

Entry record_entry(const fs::path& path) {
  Entry e;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) e.kind = Kind::Unkept;
    return e;
  }
  e.device = st.st_dev;
  e.inode = st.st_ino;
  e.size = static_cast<unsigned long long>(st.st_size);
  e.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  e.perms = static_cast<fs::perms>(st.st_mode & 07777);
  e.kind = Kind::Unkept;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (!ec) {
      e.kind = Kind::Link;
      e.bytes = target.string();
    }
  } else if (S_ISDIR(st.st_mode)) {
    e.kind = Kind::Folder;
    // A folder removed and made again may get the same inode number; its birth time tells them apart
    // where the file system keeps one.
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
      e.birth_ns = static_cast<long long>(sx.stx_btime.tv_sec) * 1'000'000'000LL + sx.stx_btime.tv_nsec;
  } else if (S_ISREG(st.st_mode) && e.size <= SandboxGuard::kMaxKeptBytes) {
    try {
      e.bytes = pytext::read_file(path, SandboxGuard::kMaxKeptBytes);
      e.kind = Kind::File;
    } catch (const pytext::FileError&) {
    }
  }
  return e;
}

bool same_entry(const Entry& a, const Entry& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Absent:
      return true;
    case Kind::File:
      return a.bytes == b.bytes && a.perms == b.perms;
    case Kind::Link:
      return a.bytes == b.bytes;
    case Kind::Folder:
    case Kind::Unkept:
      return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns;
  }
  return false;
}

// Removes whatever is at `rel` under `root` (a folder with all it holds), never following a link,
// on the way or inside.
bool remove_beneath(const fs::path& root, const fs::path& rel) {
  try {
    platform::rooted_fs::Root(root).remove_all(rel.string());
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Makes `rel` under `root` what `want` recorded; false when that cannot be done (a folder or an
// unkept file cannot be rebuilt). Never follows a link: removing one removes the link.
bool put_back_entry(const fs::path& root, const fs::path& rel, const Entry& want) {
  std::error_code ec;
  if (want.kind == Kind::Folder || want.kind == Kind::Unkept) return false;
  const fs::path path = root / rel;
  const Entry now = record_entry(path);
  if (now.kind != Kind::Absent && (want.kind != Kind::File || now.kind == Kind::Folder || now.kind == Kind::Unkept)) {
    if (!remove_beneath(root, rel)) return false;
  }
  try {
    if (want.kind == Kind::File)
      pytext::atomic_write_file(path, want.bytes, static_cast<mode_t>(want.perms));
    else if (want.kind == Kind::Link)
      fs::create_symlink(want.bytes, path, ec);
  } catch (const pytext::FileError&) {
    return false;
  }
  return !ec && same_entry(record_entry(path), want);
}

// Calls `each` with every entry of the folder `folder`, at most `cap` of them; false when it holds
// more, or could not be read through. Callers check first that it is a real folder.
template <class Each>
bool list_within(const fs::path& folder, std::size_t cap, Each&& each) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (std::size_t seen = 0; !ec && it != end; it.increment(ec), ++seen) {
    if (seen == cap) return false;
    each(*it);
  }
  return !ec;
}

// The configuration-bearing files of the linked worktrees of the repository whose metadata folder
// is `git_dir` (".git", or a nested repository's), that exist now, relative to the root. Only real
// folders are looked into; a link is judged by the chain check of its caller. `cut` is set when the
// worktrees folder holds more entries than are looked at, or could not be read.
std::vector<std::string> worktree_files(const fs::path& root, const fs::path& git_dir, bool* cut = nullptr) {
  std::vector<std::string> found;
  const std::string folder = (git_dir / "worktrees").string();
  // Real: the metadata folder and its "worktrees" are real folders, not links.
  if (parent_chain(root, fs::path(folder) / "x") != GuardChain::Real) return found;
  const bool whole = list_within(root / folder, kMaxNestedRepos, [&](const fs::directory_entry& entry) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    for (const char* name : kWorktreeFiles) {
      const std::string rel = folder + "/" + entry.path().filename().string() + "/" + name;
      struct stat fst {};
      if (::lstat((root / rel).c_str(), &fst) == 0) found.push_back(rel);
    }
  });
  if (!whole && cut) *cut = true;
  return found;
}

bool is_real_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The submodule metadata folders under `git_dir`'s "modules" (those holding a HEAD), relative to the
// root. `cut` is set when the walk met its depth or entry bound, or a folder could not be read.
std::vector<std::string> module_git_dirs(const fs::path& root, const fs::path& git_dir, bool* cut = nullptr) {
  std::vector<std::string> found;
  std::size_t seen = 0;
  bool whole = true;
  auto walk = [&](auto& self, const fs::path& rel, int depth) -> void {
    if (depth > kMaxModuleDepth) {
      whole = false;
      return;
    }
    std::error_code ec;
    fs::directory_iterator it(root / rel, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (++seen > kMaxModuleEntries) {
        whole = false;
        return;
      }
      const fs::path child = rel / it->path().filename();
      if (!is_real_folder(root / child)) continue;
      struct stat st {};
      if (::lstat((root / child / "HEAD").c_str(), &st) == 0) {
        found.push_back(child.string());
        if (is_real_folder(root / child / "modules")) self(self, child / "modules", depth + 1);
      } else {
        self(self, child, depth + 1);  // one part of a name such as "lib/foo"
      }
    }
    if (ec) whole = false;
  };
  const fs::path modules = git_dir / "modules";
  if (parent_chain(root, modules / "x") == GuardChain::Real && is_real_folder(root / modules))
    walk(walk, modules, 0);
  if (!whole && cut) *cut = true;
  return found;
}

// Whether a record made now would hold everything the guard watches in the repository metadata
// folder `git_dir`: a hooks folder it can list whole, within its bound.
bool hooks_fit(const fs::path& root, const fs::path& git_dir) {
  const fs::path hooks = git_dir / "hooks";
  if (parent_chain(root, hooks) != GuardChain::Real || !is_real_folder(root / hooks)) return true;
  return list_within(root / hooks, kMaxHooks, [](const fs::directory_entry&) {});
}

// Whether a record made now of the repository whose metadata folder is `git_dir` would be whole:
// no bound on what the guard records met (linked worktrees, submodule metadata, hooks), and no
// folder it lists unreadable.
bool repo_record_whole(const fs::path& root, const fs::path& git_dir) {
  if (!is_real_folder(root / git_dir)) return true;  // a gitfile, or none: recorded as an entry
  bool cut = false;
  worktree_files(root, git_dir, &cut);
  const std::vector<std::string> modules = module_git_dirs(root, git_dir, &cut);
  if (cut || !hooks_fit(root, git_dir)) return false;
  return std::all_of(modules.begin(), modules.end(), [&](const std::string& rel) { return hooks_fit(root, rel); });
}

// The same for the top repository and every nested one.
bool records_whole(const fs::path& root, const std::vector<fs::path>& nested_git) {
  return repo_record_whole(root, ".git") &&
         std::all_of(nested_git.begin(), nested_git.end(),
                     [&](const fs::path& rel) { return repo_record_whole(root, rel); });
}

}  // namespace

SandboxGuard::SandboxGuard(fs::path root, const std::vector<fs::path>& nested_git) : root_(std::move(root)) {
  // Zembra's folder is made before the command where there is none: bubblewrap then shows it
  // read-only, and whatever stands in its place afterwards is the command's and goes.
  if (record_entry(root_ / kZembraFolder).kind == Kind::Absent) {
    try {
      zembra_folder::ensure_folder(root_);
      zembra_made_ = record_entry(root_ / kZembraFolder).kind == Kind::Folder;
    } catch (const std::system_error&) {
      // Not writable here: nothing may appear there either, which the record below sees to.
    }
  }
  // A gitfile, or a link, in place of the repository folder names where git reads everything; where
  // there is no repository (or no Zembra folder), none may appear. A folder must stay the same folder.
  for (const char* top : {".git", kZembraFolder}) {
    const Entry e = record_entry(root_ / top);
    if (e.kind == Kind::Folder)
      folders_[top] = e;
    else
      files_[top] = e;
  }
  for (const char* rel : kGuardedFiles) {
    // Past a link or a file on the way the path is not the project's own; the sandbox keeps the
    // command from writing outside the project anyway.
    if (parent_chain(root_, rel) == GuardChain::Odd) continue;
    files_[rel] = record_entry(root_ / rel);
  }
  if (folders_.count(".git")) record_repo(".git");
  std::size_t nested = 0;
  for (const auto& rel : nested_git) {
    if (++nested > kMaxNestedRepos) break;
    if (parent_chain(root_, rel) != GuardChain::Real) continue;
    const Entry e = record_entry(root_ / rel);
    if (e.kind == Kind::Folder) {
      folders_[rel.string()] = e;
      record_repo(rel.string());
    } else {
      files_[rel.string()] = e;  // a submodule's gitfile
    }
  }
}

void SandboxGuard::record_repo(const std::string& git_dir) {
  repos_.push_back(git_dir);
  for (const auto& rel : worktree_files(root_, git_dir)) files_[rel] = record_entry(root_ / rel);
  record_git_dir(git_dir);
  for (auto& rel : module_git_dirs(root_, git_dir)) {
    record_git_dir(rel);
    modules_.push_back(std::move(rel));
  }
}

void SandboxGuard::record_git_dir(const std::string& rel) {
  for (const char* name : kGitDirFiles) {
    const fs::path file = fs::path(rel) / name;
    if (parent_chain(root_, file) == GuardChain::Odd) continue;
    files_[file.string()] = record_entry(root_ / file);
  }
  const fs::path folder = fs::path(rel) / "hooks";
  if (parent_chain(root_, folder) == GuardChain::Odd) return;
  Hooks hooks;
  hooks.rel = folder.string();
  hooks.folder = record_entry(root_ / folder);
  if (hooks.folder.kind == Kind::Folder) {
    // Too many to keep, or unreadable: compared as a whole (and the guard does not vouch).
    hooks.kept = list_within(root_ / folder, kMaxHooks, [&](const fs::directory_entry& entry) {
      hooks.entries[entry.path().filename().string()] = record_entry(entry.path());
    });
  }
  hooks_.push_back(std::move(hooks));
}

SandboxGuard::Outcome SandboxGuard::restore() const {
  Outcome out;
  auto add_once = [](std::vector<std::string>& list, const std::string& rel) {
    if (std::find(list.begin(), list.end(), rel) == list.end()) list.push_back(rel);
  };
  // A repository (or Zembra's) folder that is no longer the one recorded: what lies in the new one
  // is not the user's, so nothing is put back into it; it is named instead.
  std::vector<fs::path> replaced;
  for (const auto& [rel, want] : folders_) {
    const Entry now = record_entry(root_ / rel);
    if (now.kind == Kind::Folder && now.device == want.device && now.inode == want.inode &&
        now.birth_ns == want.birth_ns && parent_chain(root_, rel) == GuardChain::Real) {
      // Made empty for this command, and the same folder still: what lies in it is the command's.
      if (rel == kZembraFolder && zembra_made_) empty_made_zembra(out);
      continue;
    }
    if (rel == kZembraFolder && zembra_made_) {
      // Made empty for this command: what stands there now is the command's, and there was none.
      if (now.kind != Kind::Absent) (remove_beneath(root_, rel) ? out.restored : out.unrestorable).push_back(rel);
      continue;
    }
    replaced.emplace_back(rel);
    add_once(out.unrestorable, rel + (now.kind == Kind::Absent ? " (moved away)" : " (replaced)"));
  }
  auto inside_replaced = [&](const fs::path& rel) {
    return std::any_of(replaced.begin(), replaced.end(), [&](const fs::path& r) {
      auto ri = r.begin();
      for (auto pi = rel.begin(); ri != r.end(); ++ri, ++pi)
        if (pi == rel.end() || *pi != *ri) return false;
      return true;
    });
  };
  auto mend = [&](const fs::path& rel, const Entry& want) {
    if (inside_replaced(rel)) return;
    const fs::path path = root_ / rel;
    const GuardChain chain = parent_chain(root_, rel);
    if (chain == GuardChain::Missing && want.kind == Kind::Absent) return;
    if (chain == GuardChain::Real && same_entry(record_entry(path), want)) return;
    if (chain == GuardChain::Odd) {
      // A folder on the way became a link or a file (".git" moved aside and linked): not rebuilt here.
      add_once(out.unrestorable, odd_component(root_, rel));
      return;
    }
    bool done = false;
    if (chain == GuardChain::Missing) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      done = !ec && parent_chain(root_, rel) == GuardChain::Real && put_back_entry(root_, rel, want);
    } else if (chain == GuardChain::Real) {
      done = put_back_entry(root_, rel, want);
    }
    (done ? out.restored : out.unrestorable).push_back(rel.string());
  };

  for (const auto& [rel, want] : files_) mend(rel, want);
  // Configuration of a worktree or submodule that was not there before goes again, in every
  // repository recorded. What lies past a bound of the look below cannot be put back: named, so
  // nothing runs unasked.
  for (const auto& git_dir : repos_) {
    if (inside_replaced(git_dir)) continue;
    bool cut = false;
    for (const auto& rel : worktree_files(root_, git_dir, &cut))
      if (!files_.count(rel)) mend(rel, Entry{});
    if (cut) add_once(out.unrestorable, git_dir + "/worktrees/");
    cut = false;
    for (const auto& rel : module_git_dirs(root_, git_dir, &cut)) {
      if (std::find(modules_.begin(), modules_.end(), rel) != modules_.end()) continue;
      for (const char* name : kGitDirFiles) mend(fs::path(rel) / name, Entry{});
      mend(fs::path(rel) / "hooks", Entry{});
    }
    if (cut) add_once(out.unrestorable, git_dir + "/modules/");
  }
  for (const auto& hooks : hooks_)
    if (!inside_replaced(hooks.rel)) mend_hooks(hooks, out);
  return out;
}

void SandboxGuard::empty_made_zembra(Outcome& out) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root_ / kZembraFolder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) {
    out.unrestorable.push_back(std::string(kZembraFolder) + "/");
    return;
  }
  for (const auto& name : names) {
    const std::string rel = std::string(kZembraFolder) + "/" + name;
    (remove_beneath(root_, rel) ? out.restored : out.unrestorable).push_back(rel);
  }
}

void SandboxGuard::mend_hooks(const Hooks& record, Outcome& out) const {
  auto mend_one = [&](const fs::path& rel, const Entry& want) {
    const fs::path path = root_ / rel;
    const GuardChain chain = parent_chain(root_, rel);
    if (chain == GuardChain::Missing && want.kind == Kind::Absent) return;
    if (chain == GuardChain::Real && same_entry(record_entry(path), want)) return;
    if (chain == GuardChain::Odd) {
      const std::string odd = odd_component(root_, rel);
      if (std::find(out.unrestorable.begin(), out.unrestorable.end(), odd) == out.unrestorable.end())
        out.unrestorable.push_back(odd);
      return;
    }
    if (chain == GuardChain::Missing) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
    }
    const bool done = parent_chain(root_, rel) == GuardChain::Real && put_back_entry(root_, rel, want);
    (done ? out.restored : out.unrestorable).push_back(rel.string());
  };
  const fs::path hooks = root_ / record.rel;
  if (!record.kept) {
    // Not a folder whose entries were kept: its own kind and identity are compared.
    mend_one(record.rel, record.folder);
    return;
  }
  if (parent_chain(root_, record.rel) != GuardChain::Real) {
    const std::string odd = odd_component(root_, record.rel);
    if (std::find(out.unrestorable.begin(), out.unrestorable.end(), odd) == out.unrestorable.end())
      out.unrestorable.push_back(odd);
    return;
  }
  std::error_code ec;
  if (record_entry(hooks).kind != Kind::Folder) {
    if (!remove_beneath(root_, record.rel)) ec = std::make_error_code(std::errc::io_error);
    if (!ec) fs::create_directory(hooks, ec);
    if (ec || record_entry(hooks).kind != Kind::Folder) {
      out.unrestorable.push_back(record.rel + "/");
      return;
    }
    out.restored.push_back(record.rel + "/");
  }
  std::vector<std::string> added;
  for (fs::directory_iterator it(hooks, ec), end; !ec && it != end; it.increment(ec))
    if (!record.entries.count(it->path().filename().string())) added.push_back(it->path().filename().string());
  if (ec) {
    out.unrestorable.push_back(record.rel + "/");
    return;
  }
  for (const auto& name : added) {
    const std::string rel = record.rel + "/" + name;
    (remove_beneath(root_, rel) ? out.restored : out.unrestorable).push_back(rel);
  }
  for (const auto& [name, want] : record.entries) mend_one(fs::path(record.rel) / name, want);
}

std::string sandbox_guard_report(const SandboxGuard::Outcome& outcome) {
  auto list = [](const std::vector<std::string>& paths) {
    std::string text;
    for (const auto& p : paths) text += (text.empty() ? "" : ", ") + pytext::visible_text(p, false);
    return text;
  };
  std::string text;
  if (!outcome.restored.empty())
    text += "The command changed what only you may change (it names what runs without asking); put back: " +
            list(outcome.restored) + ".";
  if (!outcome.unrestorable.empty())
    text += std::string(text.empty() ? "" : " ") +
            "The command changed what only you may change, and it could not be put back: " +
            list(outcome.unrestorable) + ". Check it before anything runs again.";
  return text;
}

namespace {

// The guard reported what it could not put back, and no approval followed yet.
std::atomic<bool> g_doubt{false};

}  // namespace

bool sandbox_guard_vouches(const fs::path& root) {
  if (g_doubt) return false;
  const NestedRepos nested = current_nested_repos(root);
  return !nested.incomplete && nested.git_entries.size() <= kMaxNestedRepos &&
         records_whole(root, nested.git_entries);
}

void sandbox_guard_doubt() { g_doubt = true; }

void sandbox_guard_user_approved() { g_doubt = false; }

}  // namespace zembra
