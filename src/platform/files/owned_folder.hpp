// Folders that say whether their owner still runs, in a way that holds whichever PID namespace
// looks (a process number means nothing across them): the owner holds an exclusive lock (flock)
// on its folder for as long as it runs, and the kernel lets go of it however the owner ends,
// SIGKILL included. A folder whose lock anyone can take has no owner left, and only then may a
// sweep take away what it holds. The lock works alike on ordinary folders and on cgroup folders.
//
// A folder is named by a prefix and an owner id drawn at random (16 hexadecimal digits); the
// id is drawn once for the run and names each of its folders, and only where that name is taken
// or the folder was lost before its lock was had is another drawn. No descriptor of a folder
// reaches a child: each is closed on exec.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace owned_folder {

class OwnedFolder {
 public:
  // Makes a folder `prefix` + an owner id beneath `base` with `mode`, and takes its lock; nullopt
  // (errno set) when none can be made.
  static std::optional<OwnedFolder> make(const std::filesystem::path& base, std::string_view prefix, mode_t mode);

  OwnedFolder(OwnedFolder&& other) noexcept;
  OwnedFolder& operator=(OwnedFolder&& other) noexcept;
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  // let_go()
  ~OwnedFolder();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& base() const { return base_; }
  // Whether the folder held is still the one at its path (not removed, nor put in its place).
  bool still_there() const;
  // Gives the folder held `mode` again where its rights were changed (a command in it may change
  // them: no write confinement governs rights), by its descriptor.
  void keep_mode(mode_t mode) const;

  // Removes the folder where it is empty, then lets go of its lock. Later calls do nothing. Only
  // in the process that made it: a child that inherited the object leaves it alone.
  void let_go();

 private:
  OwnedFolder(std::filesystem::path base, std::filesystem::path path, int fd);
  void let_go_locked();
  friend void let_go_all();
  std::filesystem::path base_;
  std::filesystem::path path_;
  int fd_ = -1;
  pid_t maker_ = 0;
};

// The one folder of a run's own in a place that may change (its cgroup, the temporary folder):
// made at its first use, and made anew where the place changed or the caller found the one held
// gone. Safe on any thread.
class RunFolder {
 public:
  RunFolder(std::string prefix, mode_t mode) : prefix_(std::move(prefix)), mode_(mode) {}
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  // The folder beneath `base`, made where none is held there yet, with its mode as made. Empty
  // (errno set) when none can be made.
  std::filesystem::path in(const std::filesystem::path& base);

  // Another folder beneath `base` in place of `missing`, which in() returned and the caller then
  // found gone. Only that folder is replaced: where the one held is another (made anew for a
  // caller that found the same one gone) or is still in its place, it is kept and returned, so
  // that no caller lets go of a folder another one is using. Empty (errno set) when none can be
  // made.
  std::filesystem::path anew(const std::filesystem::path& base, const std::filesystem::path& missing);

  // Gives `folder`, where it is the one held, its mode as made again (OwnedFolder::keep_mode).
  void keep_mode(const std::filesystem::path& folder);

 private:
  std::mutex mutex_;
  const std::string prefix_;
  const mode_t mode_;
  std::optional<OwnedFolder> held_;
};

// Lets go of every folder this process still owns, as each one's let_go() (for a program that
// leaves without running its destructors).
void let_go_all();

// Whether `name` is `prefix` followed by an owner id.
bool owner_named(std::string_view name, std::string_view prefix);

// Looks beneath `base` for the folders named `prefix` + an owner id whose owner has gone: a real
// folder (not a link) of this user whose lock can be had. Each is handed, locked by this process
// (no other sweep acts on it meanwhile), to `remove` as an open descriptor and its path; a folder
// whose owner still runs, in any PID namespace, is never handed over. Returns how many `remove`
// reported removed. Blocking.
std::size_t sweep(const std::filesystem::path& base, std::string_view prefix,
                  const std::function<bool(int fd, const std::filesystem::path& path)>& remove);

}  // namespace owned_folder
