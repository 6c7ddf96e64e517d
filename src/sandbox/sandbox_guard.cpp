#include "sandbox/sandbox_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>

#include "foundation/zembra_folder.hpp"
#include "platform/files/file_identity.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/git/git_metadata.hpp"
#include "platform/text/pytext.hpp"
#include "sandbox/guard_copies.hpp"
#include "sandbox/nested_repos.hpp"

namespace zembra {

namespace fs = std::filesystem;

namespace {

namespace rooted = platform::rooted_fs;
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
constexpr std::size_t kMaxWorktrees = SandboxGuard::kMaxWorktrees;
constexpr std::size_t kMaxHooks = SandboxGuard::kMaxHooks;
constexpr int kMaxModuleDepth = SandboxGuard::kMaxModuleDepth;
constexpr std::size_t kMaxModuleEntries = SandboxGuard::kMaxModuleEntries;

enum class GuardChain { Real, Missing, Odd };

}  // namespace

// Which folders on the way from the root to a path are real folders (no link, which could lead
// out of the project), one of them missing, or one something else. Each folder is looked at once
// per record or restore: nothing of a command runs meanwhile, and the guard's own changes are
// followed by forget().
class SandboxGuard::Chains {
 public:
  explicit Chains(const fs::path& root) : root_(root) {}

  // For `rel`'s parent: the folders `rel` lies in.
  GuardChain of(const fs::path& rel) { return folder(rel.parent_path()); }

  // The first path on the way to `rel`'s parent that is not a real folder, relative to the root.
  std::string odd_component(const fs::path& rel) {
    fs::path at;
    for (const auto& part : rel.parent_path()) {
      at /= part;
      if (folder(at) != GuardChain::Real) return at.string();
    }
    return rel.string();
  }

  void forget() { known_.clear(); }

  const fs::path& root() const { return root_; }

  // Whether the kernel keeps the change times of the file system holding `path` (on device `dev`)
  // itself: no server or FUSE daemon reports them.
  bool keeps_change_times(dev_t dev, const fs::path& path) {
    if (const auto it = local_.find(dev); it != local_.end()) return it->second;
    // Overlay's change times are those of the kernel's own file systems beneath it; a write through
    // it copies the file up, a new inode with a change time of now.
    static constexpr unsigned long kLocal[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC,  BTRFS_SUPER_MAGIC,
                                               TMPFS_MAGIC,      F2FS_SUPER_MAGIC, OVERLAYFS_SUPER_MAGIC,
                                               0x2FC12FC1 /* zfs */, 0xCA451A4E /* bcachefs */};
    struct statfs sf {};
    const bool local = ::statfs(path.c_str(), &sf) == 0 &&
                       std::find(std::begin(kLocal), std::end(kLocal), static_cast<unsigned long>(sf.f_type)) !=
                           std::end(kLocal);
    local_.emplace(dev, local);
    return local;
  }

  // What this record keeps, against SandboxGuard::kMaxKeptTotal: whether `size` bytes more may be
  // kept. Once past the bound nothing more is read or copied.
  bool may_keep(unsigned long long size) {
    if (past_bound_) return false;
    kept_bytes_ += size;
    if (kept_bytes_ <= SandboxGuard::kMaxKeptTotal) return true;
    past_bound_ = true;
    first_unkept("the guarded files hold more than " + std::to_string(SandboxGuard::kMaxKeptTotal >> 20) +
                 " MiB, more than it keeps");
    return false;
  }
  // A guarded entry the record could not keep, so could not put back: the first reason, for the log.
  void not_kept(const fs::path& path, const std::string& why) {
    first_unkept(path.lexically_relative(root_).string() + " cannot be kept (" + why + ")");
  }
  const std::string& unkept() const { return unkept_; }
  // The large files within the bound, by their full paths, as lstat described them: copied once
  // the whole record is known to be within it (take_copies).
  std::map<std::string, struct stat> to_copy;

 private:
  void first_unkept(std::string why) {
    if (unkept_.empty()) unkept_ = std::move(why);
  }

  GuardChain folder(const fs::path& rel) {
    if (rel.empty()) return GuardChain::Real;
    const auto found = known_.find(rel.native());
    if (found != known_.end()) return found->second;
    GuardChain chain = folder(rel.parent_path());
    if (chain == GuardChain::Real) {
      struct stat st {};
      if (::lstat((root_ / rel).c_str(), &st) != 0)
        chain = errno == ENOENT ? GuardChain::Missing : GuardChain::Odd;
      else if (!S_ISDIR(st.st_mode))
        chain = GuardChain::Odd;
    }
    known_.emplace(rel.native(), chain);
    return chain;
  }

  const fs::path& root_;
  std::unordered_map<std::string, GuardChain> known_;
  std::map<dev_t, bool> local_;
  unsigned long long kept_bytes_ = 0;
  bool past_bound_ = false;
  std::string unkept_;
};

namespace {

using Chains = SandboxGuard::Chains;

using file_identity::ns;

// The bytes of the regular file at `path`, which lstat just described as `st`: none when it is no
// longer that file, or is larger than kept.
std::optional<std::string> read_kept(const fs::path& path, const struct stat& st) {
  // O_NONBLOCK: a FIFO put in its place must not hold the open.
  rooted::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat now {};
  if (!fd || ::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(now.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
    if (n == 0 || got < bytes.size()) break;  // the end, or a short read of a file no longer growing
    if (bytes.size() > SandboxGuard::kMaxKeptBytes) return std::nullopt;
    bytes.resize(std::min(bytes.size() * 2, SandboxGuard::kMaxKeptBytes + 1));
  }
  bytes.resize(got);
  return bytes;
}

// What is at `path` now. With `chains` (while recording), whether a kept file's change time is
// settled.
Entry record_entry(const fs::path& path, Chains* chains = nullptr) {
  Entry e;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) e.kind = Kind::Unkept;
    return e;
  }
  e.device = st.st_dev;
  e.inode = st.st_ino;
  e.size = static_cast<unsigned long long>(st.st_size);
  e.mtime_ns = ns(st.st_mtim);
  e.ctime_ns = ns(st.st_ctim);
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
    if (const auto look = file_identity::look_at(AT_FDCWD, path.c_str()); look && look->id.born)
      e.birth_ns = look->made_by_ns();
  } else if (S_ISREG(st.st_mode) && chains && !chains->may_keep(e.size)) {
    // Past the bound on what one record keeps: not kept, and the record says so.
  } else if (S_ISREG(st.st_mode) && e.size <= SandboxGuard::kMaxKeptBytes) {
    if (auto bytes = read_kept(path, st)) {
      e.bytes = std::move(*bytes);
      e.kind = Kind::File;
      // No process can set a change time: every change gets the kernel's time of day, which never
      // falls below the coarse clock read now. A change time already below it cannot come again.
      struct timespec now {};
      e.settled = chains && ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && e.ctime_ns < ns(now) &&
                  chains->keeps_change_times(st.st_dev, path);
    }
  } else if (S_ISREG(st.st_mode) && chains) {
    // Unkept until copied: only a record found whole and within its bound is worth a copy.
    chains->to_copy.emplace(path.string(), st);
    return e;
  }
  // What the record could not keep it could not put back either.
  if (chains && e.kind == Kind::Unkept) chains->not_kept(path, "not a file that can be read");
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
      // The change time too: a modification time can be set back, a change time cannot.
      return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns &&
             a.ctime_ns == b.ctime_ns;
  }
  return false;
}

// Whether the entry at `path` is still what `want` recorded. A kept file whose change time was
// settled at the record is the same file, unchanged, while its inode, size, mode and change time
// are; otherwise its bytes are compared.
bool still_as_recorded(const fs::path& path, const Entry& want) {
  if (want.kind == Kind::File && want.settled) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == want.device &&
        st.st_ino == want.inode && static_cast<unsigned long long>(st.st_size) == want.size &&
        ns(st.st_ctim) == want.ctime_ns && static_cast<fs::perms>(st.st_mode & 07777) == want.perms)
      return true;
  }
  if (want.copy) return guard_copies::same_as(path, *want.copy, want.perms);
  return same_entry(record_entry(path), want);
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
  if (want.copy) {
    // A file in its place is replaced by the rename; anything else goes first.
    struct stat st {};
    const bool gone = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    if (!gone && !S_ISREG(st.st_mode) && !remove_beneath(root, rel)) return false;
    return guard_copies::put_back(path, *want.copy, want.perms) && guard_copies::same_as(path, *want.copy, want.perms);
  }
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

enum class Listing { Whole, PastBound, Unreadable };

// Calls `each` with every entry of the folder `folder`, at most `cap` of them; whether it held no
// more, or could not be read through. Callers check first that it is a real folder.
template <class Each>
Listing list_within(const fs::path& folder, std::size_t cap, Each&& each) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (std::size_t seen = 0; !ec && it != end; it.increment(ec), ++seen) {
    if (seen == cap) return Listing::PastBound;
    each(*it);
  }
  return ec ? Listing::Unreadable : Listing::Whole;
}

// Sets `why` to `reason` unless it says something already: the first reason is the one logged.
void first_reason(std::string* why, std::string reason) {
  if (why && why->empty()) *why = std::move(reason);
}

bool is_real_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace {

// The configuration-bearing files of the linked worktrees of the repository whose metadata folder
// is `git_dir` (".git", a nested repository's, or a submodule's), that exist now, relative to the
// root. Only real folders are looked into; a link is judged by the chain check of its caller.
// `budget` is what is left of the worktrees looked at for one repository (its submodules'
// included); `why` is set where the worktrees folder holds more than that, or cannot be read.
std::vector<std::string> worktree_files(const fs::path& root, Chains& chains, const std::string& git_dir,
                                        std::size_t& budget, std::string* why) {
  std::vector<std::string> found;
  const std::string folder = git_dir + "/worktrees";
  // Real: the metadata folder and its "worktrees" are real folders, not links.
  if (chains.of(fs::path(folder) / "x") != GuardChain::Real) return found;
  const Listing listing = list_within(root / folder, budget, [&](const fs::directory_entry& entry) {
    --budget;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    for (const char* name : kWorktreeFiles) {
      const std::string rel = folder + "/" + entry.path().filename().string() + "/" + name;
      struct stat fst {};
      if (::lstat((root / rel).c_str(), &fst) == 0) found.push_back(rel);
    }
  });
  if (listing == Listing::PastBound)
    first_reason(why, folder + ": more than " + std::to_string(kMaxWorktrees) +
                          " linked worktrees in one repository and its submodules");
  else if (listing == Listing::Unreadable)
    first_reason(why, folder + " cannot be listed");
  return found;
}

// The submodule metadata folders under `git_dir`'s "modules" (those holding a HEAD), relative to the
// root. `why` is set where the walk met its depth or entry bound, or a folder could not be read.
std::vector<std::string> module_git_dirs(const fs::path& root, Chains& chains, const std::string& git_dir,
                                         std::string* why) {
  std::vector<std::string> found;
  std::size_t seen = 0;
  const fs::path modules = fs::path(git_dir) / "modules";
  auto walk = [&](auto& self, const fs::path& rel, int depth) -> bool {
    if (depth > kMaxModuleDepth) {
      first_reason(why, modules.string() + ": submodule metadata more than " + std::to_string(kMaxModuleDepth) +
                            " folders deep");
      return false;
    }
    std::error_code ec;
    fs::directory_iterator it(root / rel, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (++seen > kMaxModuleEntries) {
        first_reason(why, modules.string() + ": more than " + std::to_string(kMaxModuleEntries) +
                              " entries of submodule metadata");
        return false;
      }
      const fs::path child = rel / it->path().filename();
      if (!is_real_folder(root / child)) continue;
      struct stat st {};
      bool go_on = true;
      if (::lstat((root / child / "HEAD").c_str(), &st) == 0) {
        found.push_back(child.string());
        if (is_real_folder(root / child / "modules")) go_on = self(self, child / "modules", depth + 1);
      } else {
        go_on = self(self, child, depth + 1);  // one part of a name such as "lib/foo"
      }
      if (!go_on) return false;
    }
    if (ec) {
      first_reason(why, rel.string() + " cannot be listed");
      return false;
    }
    return true;
  };
  if (chains.of(modules / "x") == GuardChain::Real && is_real_folder(root / modules)) walk(walk, modules, 0);
  return found;
}

}  // namespace

SandboxGuard::SandboxGuard(fs::path root, const std::vector<fs::path>& nested_git) : root_(std::move(root)) {
  Chains chains(root_);
  // A gitfile, or a link, in place of the repository folder names where git reads everything; where
  // there is no repository (or no Zembra folder), none may appear. A folder must stay the same folder.
  for (const char* top : {".git", kZembraFolder}) {
    const Entry e = record_entry(root_ / top, &chains);
    if (e.kind == Kind::Folder)
      folders_[top] = e;
    else
      files_[top] = e;
  }
  for (const char* rel : kGuardedFiles) {
    // Past a link or a file on the way the path is not the project's own; the sandbox keeps the
    // command from writing outside the project anyway.
    if (chains.of(rel) == GuardChain::Odd) continue;
    files_[rel] = record_entry(root_ / rel, &chains);
  }
  if (folders_.count(".git")) record_repo(chains, ".git");
  if (const auto dot_git = files_.find(".git"); dot_git != files_.end() && dot_git->second.kind == Kind::File)
    record_linked_metadata();
  std::size_t nested = 0;
  for (const auto& rel : nested_git) {
    if (++nested > kMaxNestedRepos) {
      cut("more than " + std::to_string(kMaxNestedRepos) + " nested repositories");
      break;
    }
    if (chains.of(rel) != GuardChain::Real) continue;
    const Entry e = record_entry(root_ / rel, &chains);
    if (e.kind == Kind::Folder) {
      folders_[rel.string()] = e;
      record_repo(chains, rel.string());
    } else {
      files_[rel.string()] = e;  // a submodule's gitfile
    }
  }
  take_copies(chains);
}

struct SandboxGuard::Linked {
  std::shared_ptr<SandboxGuard> record;
  Entry folder;  // the metadata folder itself: the same folder, or nothing is put back into it
};

SandboxGuard::SandboxGuard(const Linked&, fs::path metadata, bool worktree_folder) : root_(std::move(metadata)) {
  Chains chains(root_);
  record_git_dir(chains, "");
  if (worktree_folder) files_["gitdir"] = record_entry(root_ / "gitdir", &chains);
  take_copies(chains);
}

void SandboxGuard::take_copies(Chains& chains) {
  if (!chains.unkept().empty()) cut(chains.unkept());
  std::vector<std::string> copied;
  auto copy = [&](const fs::path& path, Entry& e) {
    const auto it = chains.to_copy.find(path.string());
    if (!incomplete_.empty() || it == chains.to_copy.end()) return;
    std::string why;
    e.copy = guard_copies::copy_of(path, it->second, chains.root(), chains.keeps_change_times(it->second.st_dev, path),
                                   why);
    if (!e.copy) {
      cut(path.lexically_relative(root_).string() + " cannot be kept (" + (why.empty() ? "no copy" : why) + ")");
      return;
    }
    e.kind = Kind::File;
    e.settled = e.copy->settled;
    copied.push_back(path.string());
  };
  if (!chains.to_copy.empty()) {
    for (auto& [rel, e] : files_) copy(root_ / rel, e);
    for (auto& hooks : hooks_)
      for (auto& [name, e] : hooks.entries) copy(root_ / hooks.rel / name, e);
  }
  if (incomplete_.empty()) {
    guard_copies::let_go_others(root_, copied);
    return;
  }
  // A record that is not whole vouches for nothing: what it copied, and what the records of the
  // metadata it names copied, is of no use and goes at once.
  let_go_copies();
}

void SandboxGuard::let_go_copies() {
  auto drop = [](Entry& e) {
    if (!e.copy) return;
    e.copy.reset();
    e.kind = Kind::Unkept;
  };
  for (auto& [rel, e] : files_) drop(e);
  for (auto& hooks : hooks_)
    for (auto& [name, e] : hooks.entries) drop(e);
  guard_copies::let_go_others(root_, {});
  for (const auto& linked : linked_) linked->record->let_go_copies();
}

void SandboxGuard::record_linked_metadata() {
  const auto layout = git::check_metadata(root_).layout;
  if (!layout || layout->git_dir.empty()) return;
  auto record = [&](const fs::path& folder, bool worktree_folder) {
    auto linked = std::make_shared<Linked>();
    linked->folder = record_entry(folder);
    linked->record = std::shared_ptr<SandboxGuard>(new SandboxGuard(*linked, folder, worktree_folder));
    if (!linked->record->incomplete().empty()) cut(folder.string() + ": " + linked->record->incomplete());
    linked_.push_back(std::move(linked));
  };
  record(layout->git_dir, layout->kind == git::MetadataLayout::Kind::LinkedWorktree);
  if (layout->common_dir != layout->git_dir) record(layout->common_dir, false);
}

void SandboxGuard::restore_linked(Outcome& out) const {
  for (const auto& linked : linked_) {
    const fs::path& folder = linked->record->root_;
    // Recorded as its real path: a folder on the way turned into a link, or the folder replaced,
    // and nothing is written there.
    std::error_code ec;
    const Entry now = record_entry(folder);
    if (fs::canonical(folder, ec) != folder || ec || now.kind != Kind::Folder ||
        now.device != linked->folder.device || now.inode != linked->folder.inode ||
        now.birth_ns != linked->folder.birth_ns) {
      out.unrestorable.push_back(folder.string() + " (replaced)");
      continue;
    }
    const Outcome inner = linked->record->restore();
    for (const auto& rel : inner.restored) out.restored.push_back((folder / rel).string());
    for (const auto& rel : inner.unrestorable) out.unrestorable.push_back((folder / rel).string());
  }
}

void SandboxGuard::cut(std::string why) { first_reason(&incomplete_, std::move(why)); }

void SandboxGuard::make_zembra_folder() {
  const auto it = files_.find(kZembraFolder);
  if (it == files_.end() || it->second.kind != Kind::Absent) return;
  try {
    zembra_folder::ensure_folder(root_);
  } catch (const std::system_error&) {
    return;  // not writable here: nothing may appear there either, which the record sees to
  }
  const Entry made = record_entry(root_ / kZembraFolder);
  if (made.kind != Kind::Folder) return;
  files_.erase(it);
  folders_[kZembraFolder] = made;
  zembra_made_ = true;
}

void SandboxGuard::record_repo(Chains& chains, const std::string& git_dir) {
  repos_.push_back(git_dir);
  std::size_t worktrees = kMaxWorktrees;  // for the repository and its submodules together
  auto record_worktrees = [&](const std::string& dir) {
    std::string why;
    for (const auto& rel : worktree_files(root_, chains, dir, worktrees, &why)) files_[rel] = record_entry(root_ / rel, &chains);
    if (!why.empty()) cut(std::move(why));
  };
  record_worktrees(git_dir);
  record_git_dir(chains, git_dir);
  std::string why;
  for (auto& rel : module_git_dirs(root_, chains, git_dir, &why)) {
    record_git_dir(chains, rel);
    record_worktrees(rel);
    modules_.push_back(std::move(rel));
  }
  if (!why.empty()) cut(std::move(why));
}

void SandboxGuard::record_git_dir(Chains& chains, const std::string& rel) {
  for (const char* name : kGitDirFiles) {
    const fs::path file = fs::path(rel) / name;
    if (chains.of(file) == GuardChain::Odd) continue;
    files_[file.string()] = record_entry(root_ / file, &chains);
  }
  const fs::path folder = fs::path(rel) / "hooks";
  if (chains.of(folder) == GuardChain::Odd) return;
  Hooks hooks;
  hooks.rel = folder.string();
  hooks.folder = record_entry(root_ / folder);
  if (hooks.folder.kind == Kind::Folder) {
    // Too many to keep, or unreadable: compared as a whole, and the record is not whole.
    const Listing listing = list_within(root_ / folder, kMaxHooks, [&](const fs::directory_entry& entry) {
      hooks.entries[entry.path().filename().string()] = record_entry(entry.path(), &chains);
    });
    hooks.kept = listing == Listing::Whole;
    if (listing == Listing::PastBound)
      cut(hooks.rel + " holds more than " + std::to_string(kMaxHooks) + " entries");
    else if (listing == Listing::Unreadable)
      cut(hooks.rel + " cannot be listed");
  }
  hooks_.push_back(std::move(hooks));
}

SandboxGuard::Outcome SandboxGuard::restore() const {
  Outcome out;
  Chains chains(root_);
  auto add_once = [](std::vector<std::string>& list, const std::string& rel) {
    if (std::find(list.begin(), list.end(), rel) == list.end()) list.push_back(rel);
  };
  // A repository (or Zembra's) folder that is no longer the one recorded: what lies in the new one
  // is not the user's, so nothing is put back into it; it is named instead.
  std::vector<fs::path> replaced;
  for (const auto& [rel, want] : folders_) {
    const Entry now = record_entry(root_ / rel);
    if (now.kind == Kind::Folder && now.device == want.device && now.inode == want.inode &&
        now.birth_ns == want.birth_ns && chains.of(rel) == GuardChain::Real) {
      // Made empty for this command, and the same folder still: what lies in it is the command's.
      if (rel == kZembraFolder && zembra_made_) {
        empty_made_zembra(out);
        chains.forget();
      }
      continue;
    }
    if (rel == kZembraFolder && zembra_made_) {
      // Made empty for this command: what stands there now is the command's, and there was none.
      if (now.kind != Kind::Absent) (remove_beneath(root_, rel) ? out.restored : out.unrestorable).push_back(rel);
      chains.forget();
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
    const GuardChain chain = chains.of(rel);
    if (chain == GuardChain::Missing && want.kind == Kind::Absent) return;
    if (chain == GuardChain::Real && still_as_recorded(path, want)) return;
    if (chain == GuardChain::Odd) {
      // A folder on the way became a link or a file (".git" moved aside and linked): not rebuilt here.
      add_once(out.unrestorable, chains.odd_component(rel));
      return;
    }
    bool done = false;
    if (chain == GuardChain::Missing) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      chains.forget();
      done = !ec && chains.of(rel) == GuardChain::Real && put_back_entry(root_, rel, want);
    } else if (chain == GuardChain::Real) {
      done = put_back_entry(root_, rel, want);
    }
    chains.forget();
    (done ? out.restored : out.unrestorable).push_back(rel.string());
  };

  for (const auto& [rel, want] : files_) mend(rel, want);
  // Configuration of a worktree or submodule that was not there before goes again, in every
  // repository recorded. What lies past a bound of the look below cannot be put back: named, so
  // nothing runs unasked.
  for (const auto& git_dir : repos_) {
    if (inside_replaced(git_dir)) continue;
    std::size_t worktrees = kMaxWorktrees;
    auto new_worktrees = [&](const std::string& dir) {
      std::string why;
      for (const auto& rel : worktree_files(root_, chains, dir, worktrees, &why))
        if (!files_.count(rel)) mend(rel, Entry{});
      if (!why.empty()) add_once(out.unrestorable, dir + "/worktrees/");
    };
    new_worktrees(git_dir);
    std::string why;
    for (const auto& rel : module_git_dirs(root_, chains, git_dir, &why)) {
      if (std::find(modules_.begin(), modules_.end(), rel) == modules_.end()) {
        for (const char* name : kGitDirFiles) mend(fs::path(rel) / name, Entry{});
        mend(fs::path(rel) / "hooks", Entry{});
      }
      new_worktrees(rel);
    }
    if (!why.empty()) add_once(out.unrestorable, git_dir + "/modules/");
  }
  for (const auto& hooks : hooks_)
    if (!inside_replaced(hooks.rel)) mend_hooks(chains, hooks, out);
  restore_linked(out);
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

void SandboxGuard::mend_hooks(Chains& chains, const Hooks& record, Outcome& out) const {
  auto name_odd = [&](const fs::path& rel) {
    const std::string odd = chains.odd_component(rel);
    if (std::find(out.unrestorable.begin(), out.unrestorable.end(), odd) == out.unrestorable.end())
      out.unrestorable.push_back(odd);
  };
  auto mend_one = [&](const fs::path& rel, const Entry& want) {
    const fs::path path = root_ / rel;
    const GuardChain chain = chains.of(rel);
    if (chain == GuardChain::Missing && want.kind == Kind::Absent) return;
    if (chain == GuardChain::Real && still_as_recorded(path, want)) return;
    if (chain == GuardChain::Odd) {
      name_odd(rel);
      return;
    }
    if (chain == GuardChain::Missing) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      chains.forget();
    }
    const bool done = chains.of(rel) == GuardChain::Real && put_back_entry(root_, rel, want);
    chains.forget();
    (done ? out.restored : out.unrestorable).push_back(rel.string());
  };
  const fs::path hooks = root_ / record.rel;
  if (!record.kept) {
    // Not a folder whose entries were kept: its own kind and identity are compared.
    mend_one(record.rel, record.folder);
    return;
  }
  if (chains.of(record.rel) != GuardChain::Real) {
    name_odd(record.rel);
    return;
  }
  std::error_code ec;
  if (record_entry(hooks).kind != Kind::Folder) {
    if (!remove_beneath(root_, record.rel)) ec = std::make_error_code(std::errc::io_error);
    if (!ec) fs::create_directory(hooks, ec);
    chains.forget();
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
  chains.forget();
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

SandboxGuardLook sandbox_guard_look(const fs::path& root) {
  SandboxGuardLook look;
  if (g_doubt) {
    look.refusal = "it reported a change it could not put back, and no command has been approved since";
    return look;
  }
  NestedRepos nested = current_nested_repos(root);
  if (nested.incomplete) {
    look.refusal = "the walk for nested repositories is incomplete: " + nested.why;
    return look;
  }
  if (nested.git_entries.size() > kMaxNestedRepos) {
    look.refusal = "the project holds " + std::to_string(nested.git_entries.size()) +
                   " nested repositories, more than the " + std::to_string(kMaxNestedRepos) + " it records";
    return look;
  }
  auto guard = std::make_shared<SandboxGuard>(root, nested.git_entries);
  if (!guard->incomplete().empty()) {
    look.refusal = "its record is not whole: " + guard->incomplete();
    return look;
  }
  look.guard = std::move(guard);
  look.nested_git = std::move(nested.git_entries);
  return look;
}

void sandbox_guard_doubt() { g_doubt = true; }

void sandbox_guard_user_approved() { g_doubt = false; }

}  // namespace zembra
