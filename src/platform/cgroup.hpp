// A cgroup (version 2) of its own for one command, made beneath this program's own cgroup, from
// which every process of the command is killed at once: the kernel's cgroup.kill reaches every
// process in the group and, racing a fork, its child too, whatever the process does with its
// PID, session or group. A process leaves the group by writing to another group's files, which a
// command confined to writing in a few folders cannot, or by starting a child elsewhere with
// clone3, which the command's system-call filter takes away (platform/syscall_filter). Available
// where this program's cgroup is writable to it (a delegated one, or as root) and the kernel has
// cgroup.kill.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

namespace cgroup {

class KillGroup {
 public:
  // Whether a group can be made here: looked at once, by making and removing one.
  static bool available();

  // Makes a new, empty group; nullopt (errno set) when none can be made here.
  static std::optional<KillGroup> create();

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
  explicit KillGroup(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;  // empty once removed or moved from
};

}  // namespace cgroup
