#pragma once

// Extra mounts for a benchmark that measures how a cost grows with the machine's mount table: the
// bench moves into a mount namespace of its own (nothing of it reaches the rest of the machine) and
// mounts `count` small tmpfs there, below a tmpfs of their own in a folder of the host's /tmp that
// is taken away as the bench ends. Root only.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files/mount_table.hpp"

namespace bench {

// Moves this program into a mount namespace of its own (before any thread starts: a namespace is
// the whole program's only then) and mounts `count` small tmpfs there. False (said why) where that
// cannot be done.
inline bool with_more_mounts(int count) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("a mount namespace of its own (root only)");
    return false;
  }
  static char pattern[] = "/tmp/zembra-bench-mounts-XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return false;
  }
  // The folder is on the host's /tmp: taken away at the end, its mounts first.
  std::atexit([] {
    ::umount2(pattern, MNT_DETACH);
    ::rmdir(pattern);
  });
  if (::mount("none", pattern, "tmpfs", 0, "size=1m") != 0) {
    std::perror("tmpfs");
    return false;
  }
  for (int i = 0; i < count; ++i) {
    const std::string at = std::string(pattern) + "/" + std::to_string(i);
    if (::mkdir(at.c_str(), 0700) != 0 || ::mount("none", at.c_str(), "tmpfs", 0, "size=4k") != 0) {
      std::perror(at.c_str());
      return false;
    }
  }
  std::printf("with %d more mounts (%zu in the table)\n", count, mount_table::read().size());
  return true;
}

// Takes "--mounts N" out of the arguments, wherever it stands, and makes the mounts. False where
// they cannot be made.
inline bool take_more_mounts(int& argc, char**& argv, std::vector<char*>& args) {
  args.assign(argv, argv + argc);
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (std::string(args[i]) != "--mounts") continue;
    if (!with_more_mounts(std::max(0, std::atoi(args[i + 1])))) return false;
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    break;
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  return true;
}

}  // namespace bench
