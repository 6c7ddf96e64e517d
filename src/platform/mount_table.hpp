// This process's mount table (/proc/self/mountinfo): which filesystem a mount shows, and from
// which of its folders, so that a folder shown at two places (a bind mount) can be found at both.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mount_table {

struct Mount {
  unsigned long id = 0;
  std::string device;                // "major:minor" of the filesystem
  std::filesystem::path root;        // the folder of that filesystem the mount shows
  std::filesystem::path mount_point; // where it shows it, as this process sees the tree
  std::string type;                  // the filesystem's type ("ext4", "cgroup2", …)
};

// The mounts in the order the table lists them (a mount after the one it lies on); empty when
// the table cannot be read.
std::vector<Mount> read();

}  // namespace mount_table
