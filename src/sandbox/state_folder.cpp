#include "sandbox/state_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/logger.hpp"
#include "platform/files/owned_folder.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/files/user_home.hpp"
#include "sandbox/command_reach.hpp"
#include "sandbox/sandbox_confinement.hpp"

namespace zembra::state_folder {

namespace fs = std::filesystem;
using ::platform::rooted_fs::FileId;
using ::platform::rooted_fs::OwnedFd;

namespace {

auto state_log() { return logger::get("checkpoints"); }

// Folders made on the way to the folder chosen, each as its parent and its name, so that they can
// be taken away again where the folder is refused (newest first).
struct Made {
  std::vector<std::pair<OwnedFd, std::string>> folders;
  void take_away() {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
      ::unlinkat(it->first.get(), it->second.c_str(), AT_REMOVEDIR);  // only while still empty
    folders.clear();
  }
};

// The folder at the absolute `path`, every folder on the way made 0700 where missing (noted in
// `made`). Links on the way are the user's setup and are followed: what counts is the folder
// reached, judged where it lies once open. -1 (errno set) where it cannot be had.
int open_making(const fs::path& path, Made& made) {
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
      if (::mkdirat(here.get(), name.c_str(), 0700) == 0)
        made.folders.emplace_back(OwnedFd(::fcntl(here.get(), F_DUPFD_CLOEXEC, 0)), name);
      else if (errno != EEXIST)
        return -1;
      next = ::openat(here.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (next < 0) return -1;
    here = OwnedFd(next);
  }
  if (!here) return -1;
  return ::openat(here.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}


std::string fallback_name() { return "zembra-state-" + std::to_string(::geteuid()); }

// Zembra's own folder in the temporary folder: made 0700 where missing (noted in `made`), a real
// folder (never a link) of this user's, given 0700 again where its rights were widened. -1 where
// none can be had.
int open_fallback(const fs::path& temp, Made& made) {
  OwnedFd base(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) return -1;
  const std::string name = fallback_name();
  if (::mkdirat(base.get(), name.c_str(), 0700) == 0)
    made.folders.emplace_back(OwnedFd(::fcntl(base.get(), F_DUPFD_CLOEXEC, 0)), name);
  else if (errno != EEXIST)
    return -1;
  OwnedFd fd(::openat(base.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  if (st.st_uid != ::geteuid()) {
    errno = EPERM;
    return -1;
  }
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
// per key (the caller's cache). Nothing made on the way is left where the folder is refused.
Held choose(const fs::path& folder, const fs::path& root, std::string_view what) {
  Held held;
  std::string why;
  if (folder.empty()) {
    why = "no home folder is known";
  } else {
    Made made;
    OwnedFd fd(open_making(folder, made));
    why = !fd ? std::string("it cannot be opened (") + std::strerror(errno) + ")" : unsafe_because(fd.get(), root);
    if (why.empty()) {
      held.fd = fd.release();
      held.shown = folder;
      return held;
    }
    fd = OwnedFd();
    made.take_away();
  }
  held.why_not_usual = why;
  const fs::path temp = sandbox_writable_temp_folder();
  Made made;
  OwnedFd fallback(open_fallback(temp, made));
  const std::string fallback_why =
      !fallback ? errno == EPERM ? "it belongs to another user"
                                 : std::string("it cannot be made (") + std::strerror(errno) + ")"
                : unsafe_because(fallback.get(), root);
  if (fallback_why.empty()) {
    held.fd = fallback.release();
    held.shown = temp / fallback_name();
    held.fallback = true;
    state_log()->warn("Keeping {} in '{}' instead of '{}': {}.", what, held.shown.string(), folder.string(), why);
    return held;
  }
  fallback = OwnedFd();
  made.take_away();
  held.why_none = "not in '" + folder.string() + "': " + why + "; nor in '" + (temp / fallback_name()).string() +
                  "': " + fallback_why;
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
  struct stat st {};
  if (::fstat(folder, &st) != 0) return std::string("it cannot be looked at (") + std::strerror(errno) + ")";
  if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char rights[8];
    std::snprintf(rights, sizeof rights, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("others than its owner may write it (rights ") + rights + ")";
  }
  return CommandReach::of(root).reaches(folder);
}

int open_subfolder(int parent, const std::string& name, bool make) {
  if (parent < 0 || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  if (make && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

fs::path usual_folder() {
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && *x == '/') return fs::path(x) / "zembra";
  const fs::path home = user_home::home_folder();
  return home.empty() ? fs::path() : home / ".local" / "state" / "zembra";
}

fs::path fallback_folder() { return sandbox_writable_temp_folder() / fallback_name(); }

namespace {
std::atomic<const Held*> g_log_chosen{nullptr};
std::atomic<const Held*> g_state_chosen{nullptr};
}  // namespace

const Held& for_project(const fs::path& root) {
  const fs::path folder = usual_folder();
  const std::string key =
      std::string("state") + '\0' + folder.native() + '\0' + root.native() + '\0' + sandbox_writable_temp_folder().native();
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  auto& slot = c.held[key];
  if (!slot) slot = std::make_unique<Held>(choose(folder, root, "checkpoint seals and the index kept while committing"));
  g_state_chosen = slot.get();
  return *slot;
}

const Held* state_folder_chosen() { return g_state_chosen.load(); }

const Held* log_folder_chosen() { return g_log_chosen.load(); }

const Held& log_folder(const fs::path& root) {
  const fs::path folder = logger::log_dir();
  if (folder == usual_folder()) {
    const Held& held = for_project(root);
    g_log_chosen = &held;
    return held;
  }
  const std::string key =
      std::string("log") + '\0' + folder.native() + '\0' + root.native() + '\0' + sandbox_writable_temp_folder().native();
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  auto& slot = c.held[key];
  if (!slot) slot = std::make_unique<Held>(choose(folder, root, "the log"));
  g_log_chosen = slot.get();
  return *slot;
}

void forget_for_tests() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  static std::vector<std::unique_ptr<Held>> kept_open;  // their numbers are never reused
  for (auto& [key, held] : c.held) kept_open.push_back(std::move(held));
  c.held.clear();
  g_log_chosen = nullptr;
  g_state_chosen = nullptr;
}

}  // namespace zembra::state_folder
