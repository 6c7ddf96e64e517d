// The walk for links in a folder hidden whole (~/.ssh, ~/.aws, a browser profile), kept between the
// commands of one run: each folder walked gets an inotify watch, placed before it is listed, and at
// the next walk only the folders the kernel has told of a change since (an entry made, removed or
// moved in or out; the folder itself removed or moved), and what lies below a folder made or moved
// in, are listed again. Where a watch cannot be placed (the shared watch budget used up), that
// folder is listed at every walk; an overflow of the queue forgets everything; a tree with another
// file system mounted in it (a mount tells no watch), or on one changed from elsewhere untold (a
// network or FUSE file system), is walked whole every time: found by the mount table, which tells
// of every mount made or moved, or by a folder of the tree listed on a mount of its own (one moved in
// inside a folder by rename, which the table does not tell), until a walk finds none. Safe on any
// thread.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/files/mount_table.hpp"

namespace zembra::hidden_walk {

// Appends the path of each link that lies in the folder `route` (at any depth, a real path) to
// `found`; false where the walk was cut short by its budget (too many entries or levels: a link past
// it would be missed). Nothing is appended and true is returned where no folder lies at `route`.
// `mounts` is the current mount table.
bool links_within(const std::filesystem::path& route, const std::vector<::mount_table::Mount>& mounts,
                  std::vector<std::filesystem::path>& found);

// The budget of one walk, in entries (files, links and folders, counted at every walk) and levels.
inline constexpr std::size_t kEntries = 1000000;
inline constexpr int kDepth = 64;

// For tests: forgets every walk kept and its watches, as an overflow of the queue does.
void forget();

}  // namespace zembra::hidden_walk
