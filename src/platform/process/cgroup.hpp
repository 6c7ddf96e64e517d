// A cgroup (version 2) of its own for one command, made beneath this program's own cgroup, from
// which every process of the command is killed at once: the kernel's cgroup.kill reaches every
// process in the group and, racing a fork, its child too, whatever the process does with its
// PID, session or group. A process leaves the group by writing to another group's files, which a
// command confined to writing in a few folders cannot, or by starting a child elsewhere with
// clone3, which the command's system-call filter takes away (platform/confine/syscall_filter). Available
// where this program's cgroup is writable to it (a delegated one, or as root) and the kernel has
// cgroup.kill. The groups of one run lie in a folder of the run's own beneath its cgroup, which the
// run holds locked while it lasts (platform/files/owned_folder). Should this program end before the
// group is ended, SIGKILL included, a watch (platform/process/end_watch) kills the group and removes it
// (the program's end notes, platform/process/group_end, wait for it); groups left all the same (their watch killed too) lie in a folder nobody holds any more, which a
// later start finds and removes, whichever PID namespace each runs in.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

#include "platform/process/end_watch.hpp"

namespace cgroup {

// This program's own cgroup in the version 2 hierarchy, as a folder; empty when there is none.
std::filesystem::path own_group_folder();

class KillGroup {
 public:
  // Whether a group can be made here: looked at once, by making and removing one.
  static bool available();

  // Makes a new, empty group, with the watch that ends it should this program end first; nullopt
  // (errno set) when either cannot be had here.
  static std::optional<KillGroup> create();

  // Kills and removes the groups, beneath this program's own, that programs which have ended left
  // behind: the folders of runs as create() makes them, of this user, that no run holds any more.
  // Every process in them is killed at once, then the groups and the run's folder removed. A
  // group of a program still running, in any PID namespace, is never touched. Blocking; returns
  // how many runs' folders were removed. `beneath` names another folder to look in (tests keep
  // their groups apart from those of programs running beside them).
  static std::size_t remove_left_behind(const std::filesystem::path& beneath = {});

  KillGroup(KillGroup&& other) noexcept;
  KillGroup& operator=(KillGroup&& other) noexcept;
  KillGroup(const KillGroup&) = delete;
  KillGroup& operator=(const KillGroup&) = delete;
  // Ends what is left in the group and removes it.
  ~KillGroup();

  // Moves `pid` into the group. Call it before the process starts anything: what it started
  // before stays where it was. False (errno set) when the kernel refuses.
  bool adopt(pid_t pid) const;

  // What end_all() found: the processes in the group when it killed them, and how many of those
  // had not ended by the deadline (killed, but held up in the kernel).
  struct Ending {
    std::size_t ended = 0;
    std::size_t stuck = 0;
  };

  // Kills every process in the group at once, waits up to `limit` until the group is empty, and
  // removes it. Later calls find nothing.
  Ending end_all(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  KillGroup(std::filesystem::path path, int kill_fd, end_watch::Watch watch);
  std::filesystem::path path_;  // empty once removed or moved from
  int kill_fd_ = -1;            // its cgroup.kill, which the watch writes to
  std::optional<end_watch::Watch> watch_;
};

}  // namespace cgroup
