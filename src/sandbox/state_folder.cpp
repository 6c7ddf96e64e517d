#include "sandbox/state_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/logger.hpp"
#include "platform/owned_folder.hpp"
#include "platform/rooted_fs.hpp"
#include "platform/user_home.hpp"
#include "sandbox/sandbox_confinement.hpp"

namespace zembra::state_folder {

namespace fs = std::filesystem;
using ::platform::rooted_fs::FileId;
using ::platform::rooted_fs::OwnedFd;

namespace {

auto state_log() { return logger::get("checkpoints"); }

// Deeper than this no real folder lies; a walk that goes on is not told.
constexpr int kDepthCap = 4096;
// Entries of the temporary folder looked at for the commands' run folders.
constexpr int kTempEntriesCap = 1 << 20;

// The identities of the folder open as `fd` and of every folder above it, itself first, walked up
// by ".." from the descriptor (a mount's root leads to the folder it is mounted on). False where a
// step cannot be taken.
bool chain_of(int fd, std::vector<FileId>& chain) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  chain.push_back(FileId::of(st));
  OwnedFd here(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!here) return false;
  for (int depth = 0; depth < kDepthCap; ++depth) {
    OwnedFd up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up || ::fstat(up.get(), &st) != 0) return false;
    if (FileId::of(st) == chain.back()) return true;  // the root, its own parent
    chain.push_back(FileId::of(st));
    here = std::move(up);
  }
  return false;
}

bool holds(const std::vector<FileId>& chain, const FileId& id) {
  return std::find(chain.begin(), chain.end(), id) != chain.end();
}

// The folder at the absolute `path`, every folder on the way made 0700 where missing. Links on
// the way are the user's setup and are followed: what counts is the folder reached, judged by its
// identity once open. -1 (errno set) where it cannot be had.
int open_making(const fs::path& path) {
  if (!path.is_absolute()) {
    errno = EINVAL;
    return -1;
  }
  // The folders on the way are only passed through (a folder above may grant search alone, as
  // /root does to a user a checkout under it was opened to); the folder reached is opened to read.
  OwnedFd here(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const fs::path& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    int next = ::openat(here.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // A dangling link stands there: mkdirat makes nothing where it leads (EEXIST).
      if (::mkdirat(here.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
      next = ::openat(here.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (next < 0) return -1;
    here = OwnedFd(next);
  }
  if (!here) return -1;
  return ::openat(here.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// $XDG_STATE_HOME/zembra where that is absolute, else ~/.local/state/zembra; empty without a home.
fs::path usual_folder() {
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && *x == '/') return fs::path(x) / "zembra";
  const fs::path home = user_home::home_folder();
  return home.empty() ? fs::path() : home / ".local" / "state" / "zembra";
}

std::string fallback_name() { return "zembra-state-" + std::to_string(::geteuid()); }

// Zembra's own folder in the temporary folder: made 0700 where missing, a real folder (never a
// link) of this user's, given 0700 again where its rights were widened. -1 where none can be had.
int open_fallback(const fs::path& temp) {
  OwnedFd base(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) return -1;
  const std::string name = fallback_name();
  if (::mkdirat(base.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  OwnedFd fd(::openat(base.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return -1;
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return -1;
  return fd.release();
}

struct Cache {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Held>> held;
};

Cache& cache() {
  static Cache c;
  return c;
}

// `folder` where it is safe; else the fallback folder where that is; else none. Logs which, once
// per key (the caller's cache).
Held choose(const fs::path& folder, const fs::path& root, std::string_view what) {
  Held held;
  std::string why;
  if (folder.empty()) {
    why = "no home folder is known";
  } else {
    OwnedFd fd(open_making(folder));
    why = !fd ? std::string("it cannot be opened (") + std::strerror(errno) + ")" : unsafe_because(fd.get(), root);
    if (why.empty()) {
      held.fd = fd.release();
      held.shown = folder;
      return held;
    }
  }
  held.why_not_usual = why;
  const fs::path temp = sandbox_writable_temp_folder();
  OwnedFd fallback(open_fallback(temp));
  const std::string fallback_why = !fallback ? std::string("it cannot be made (") + std::strerror(errno) + ")"
                                             : unsafe_because(fallback.get(), root);
  if (fallback_why.empty()) {
    held.fd = fallback.release();
    held.shown = temp / fallback_name();
    held.fallback = true;
    state_log()->warn("Keeping {} in '{}' instead of '{}': {}.", what, held.shown.string(), folder.string(), why);
    return held;
  }
  state_log()->warn("Keeping nothing for a later start in '{}': {}; nor in '{}': {}. {}", folder.string(), why,
                    (temp / fallback_name()).string(), fallback_why,
                    what == "the log"
                        ? "The log is not written."
                        : "Checkpoint seals and the index kept while committing stay in this run's memory only, and "
                          "nothing kept there is read; an interrupted goal cannot be put back after a crash.");
  return held;
}

}  // namespace

std::string unsafe_because(int folder, const fs::path& root) {
  std::vector<FileId> chain;
  if (!chain_of(folder, chain)) return std::string("its place cannot be told (") + std::strerror(errno) + ")";
  const FileId self = chain.front();
  const SandboxWritablePlaces places = sandbox_writable_places(root);
  for (std::size_t i = 0; i < places.folders.size(); ++i) {
    const fs::path& place = places.folders[i];
    OwnedFd fd(::open(place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) continue;  // nothing there for a command to write either
    std::vector<FileId> above;
    if (!chain_of(fd.get(), above)) return "the place of '" + place.string() + "' cannot be told";
    const std::string named = i == 0 ? "the project ('" + place.string() + "')" : "'" + place.string() + "'";
    if (holds(chain, above.front()))
      return i == 0 ? "it lies inside " + named
                    : "it lies inside " + named + ", which commands run without approval may write";
    if (holds(above, self))
      return named + ", which commands run without approval may write, lies inside it";
  }
  // In the temporary folder commands write only in their run folders; a temporary folder inside
  // this one would put such folders in it.
  OwnedFd temp(::open(places.temp_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!temp) return {};
  std::vector<FileId> above;
  if (!chain_of(temp.get(), above)) return "the place of '" + places.temp_folder.string() + "' cannot be told";
  if (holds(above, self))
    return "the temporary folder '" + places.temp_folder.string() +
           "', where commands run without approval get folders to write, lies inside it";
  if (!holds(chain, above.front())) return {};  // not in the temporary folder at all
  OwnedFd listing(::fcntl(temp.get(), F_DUPFD_CLOEXEC, 0));
  DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
  if (dir == nullptr) return "the temporary folder '" + places.temp_folder.string() + "' cannot be read";
  listing.release();
  std::string why;
  int looked = 0;
  for (const dirent* entry = ::readdir(dir); entry != nullptr; entry = ::readdir(dir)) {
    if (++looked > kTempEntriesCap) {
      why = "the temporary folder '" + places.temp_folder.string() + "' holds too many entries to tell";
      break;
    }
    const std::string name = entry->d_name;
    if (!name.starts_with(kSandboxRunFolderPrefix)) continue;
    struct stat st {};
    if (::fstatat(temp.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (holds(chain, FileId::of(st))) {
      why = "it lies inside '" + (places.temp_folder / name).string() +
            "', which holds the folders commands run without approval write";
      break;
    }
  }
  ::closedir(dir);
  return why;
}

int open_subfolder(int parent, const std::string& name, bool make) {
  if (parent < 0 || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  if (make && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

const Held& for_project(const fs::path& root) {
  const fs::path folder = usual_folder();
  const std::string key =
      std::string("state") + '\0' + folder.native() + '\0' + root.native() + '\0' + sandbox_writable_temp_folder().native();
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  auto& slot = c.held[key];
  if (!slot) slot = std::make_unique<Held>(choose(folder, root, "checkpoint seals and the index kept while committing"));
  return *slot;
}

const Held& log_folder(const fs::path& root) {
  const fs::path folder = logger::log_dir();
  if (folder == usual_folder()) return for_project(root);
  const std::string key =
      std::string("log") + '\0' + folder.native() + '\0' + root.native() + '\0' + sandbox_writable_temp_folder().native();
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  auto& slot = c.held[key];
  if (!slot) slot = std::make_unique<Held>(choose(folder, root, "the log"));
  return *slot;
}

void forget_for_tests() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  static std::vector<std::unique_ptr<Held>> kept_open;  // their numbers are never reused
  for (auto& [key, held] : c.held) kept_open.push_back(std::move(held));
  c.held.clear();
}

}  // namespace zembra::state_folder
