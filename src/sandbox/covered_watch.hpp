#pragma once

// The secrets a command's view under bubblewrap can only cover (a bind of an empty file over the
// name, or of an empty folder), watched while the command runs. The kernel drops a cover in the
// command's mount namespace once the host replaces or removes what it covers (a save by rename, a
// second sign-in), and where a name on the way to it changes, the name may lead the command to a file
// the cover is not on. So every name on the way to each cover, from the root, is watched in the
// folder that holds it (inotify, on the very folder the name is reached through now), from before the
// command starts to its end; on any change to one of those names, or to such a folder itself, or where
// the kernel dropped events, the command is killed at once from a thread of its own (bubblewrap, which
// takes its PID namespace with it), by a descriptor of the process that no reuse of its number can
// mislead. Nothing runs the command until the watch is in place, and the cover is bound by the name as
// it leads when the command starts, so no change before that is missed either.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/rooted_fs.hpp"

namespace zembra {

class CoveredWatch {
 public:
  // Watches the way to each of `covers` (absolute, normal). Null with `why` set where a watch cannot
  // be had (the kernel's limit, a folder on the way that cannot be read).
  static std::unique_ptr<CoveredWatch> arm(const std::vector<std::filesystem::path>& covers, std::string& why);

  ~CoveredWatch();  // stops watching
  CoveredWatch(const CoveredWatch&) = delete;
  CoveredWatch& operator=(const CoveredWatch&) = delete;

  // From now on, a change kills the process `pid` (bubblewrap, just started and not yet reaped).
  // False (errno set) where no descriptor of it can be had: the caller kills it itself.
  bool guard(int pid);

  // Why the command was killed, for the model and the screen; empty where it was not.
  std::string ended_why() const;

 private:
  struct Step {
    int wd;
    std::string name;   // the name watched in the folder
    std::size_t cover;  // which cover it leads to
    std::size_t folder;  // the folder it lies in, held open (folders_)
    dev_t dev = 0;      // what the name held as the watch began (0: nothing)
    ino_t ino = 0;
  };
  CoveredWatch() = default;
  void run();
  bool moved(const Step& s) const;
  // Kills each process below `root` (alive, held as `root_fd`), as it is found.
  static void kill_below(pid_t root, int root_fd);
  void changed(std::string why);

  std::vector<std::filesystem::path> covers_;
  std::vector<Step> steps_;
  std::vector<::platform::rooted_fs::OwnedFd> folders_;
  ::platform::rooted_fs::OwnedFd inotify_, stop_, pidfd_;
  pid_t pid_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string ended_why_;
};

}  // namespace zembra
