#pragma once

// Whether a command run without the user's approval could write a file or folder, judged against
// the one list of places both confinements let it write (sandbox_writable_places: the project,
// ~/.cache, and in the temporary folder only what lies in the commands' run folders), each place
// and the thing judged taken where it lies in its own file system (its device, and its path there
// as the mount table gives it), never by the routes of this mount namespace. What a mount below a
// place shows is that place's too. So a bind mount of a folder anywhere in the project or in
// ~/.cache, at any depth, is seen whichever route leads to the thing judged. Every route the kernel
// gives to the thing judged is judged: where it lies on an overlay, the same path below each folder
// the overlay is made of (upper, work, lower); where it lies on a loop device, the device's file; and
// for a folder that will hold what Zembra keeps, what each mount below its route shows. Fails
// closed: where a place, or any of these routes, cannot be placed (a FUSE file system among them),
// the answer says so and counts as a reach. A FUSE or network file system mounted in a place's
// route (strictly inside the project, at or inside ~/.cache) shows there what cannot be told (a
// view of the home folder, say): untold_views() says so. One mounted at the project's route itself
// (a project opened at an sshfs or NFS mount point) is where the project lies, judged as a project
// lying below such a mount is. Otherwise network file systems are judged by their mounts here
// alone: what their servers keep elsewhere is not seen.
//
// Blocking (reads the mount table where it changed, and the temporary folder where the thing
// judged lies in it).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/mount_table.hpp"
#include "sandbox/sandbox_confinement.hpp"

namespace zembra {

class CommandReach {
 public:
  // The list for the project at `root` (resolved), with the mount table as it is now
  // (mount_table::current()).
  static CommandReach of(const std::filesystem::path& root);
  // The same with the mount table as the caller read it.
  static CommandReach of(const std::filesystem::path& root, std::shared_ptr<const std::vector<mount_table::Mount>> mounts);
  static CommandReach of(const std::filesystem::path& root, std::vector<mount_table::Mount> mounts);
  // The list as the caller looked at it (sandbox_writable_places), with the mount table it read.
  static CommandReach of(SandboxWritablePlaces places, std::shared_ptr<const std::vector<mount_table::Mount>> mounts);

  // Why a command may write the file or folder open as `fd` (an O_PATH descriptor will do): it is
  // or lies in such a place. Empty where it is not.
  std::string writes(int fd) const;
  // Why a folder open as `fd` may not hold what Zembra keeps: as writes(), or such a place (the
  // temporary folder, where run folders are made, included) lies in it, for the folder and for
  // what every mount below its route shows. Empty where none.
  std::string reaches(int fd) const;
  // As writes() and reaches(), for the routes other than the file system's own alone (an overlay's
  // folders, a loop device's file; for reaches(), also what a mount below its route shows):
  // bubblewrap shows a folder read-only at its own routes, never at these.
  std::string writes_by_other_routes(int fd) const;
  std::string reaches_by_other_routes(int fd) const;
  // The same for a descriptor already looked at against mounts() (mount_table::look_at, its place
  // told): its place and route told once for these and for the routes to it.
  std::string writes_by_other_routes(const mount_table::Look& look) const;
  std::string reaches_by_other_routes(const mount_table::Look& look) const;

  // Why what commands write at some place of the list cannot be told: a FUSE or network file
  // system is mounted in its route, the project's own root aside (a view of the home folder, say,
  // which the judgements above place on that file system, not where it leads). Empty where none is.
  std::string untold_views() const;

  // The list's folders (the project first), as both confinements name them.
  const std::vector<std::filesystem::path>& folders() const { return places_.folders; }
  // The mount table the list was placed with (empty where it could not be read): a judgement
  // sharing this list judges against the same table.
  const std::vector<mount_table::Mount>& mounts() const { return *table_; }

 private:
  std::string judged(int fd, bool or_holds, bool itself = true, const mount_table::Look* look = nullptr) const;
  std::string judged_place(const mount_table::Place& place, bool or_holds) const;
  std::string named(std::size_t folder) const;

  SandboxWritablePlaces places_;

  std::shared_ptr<const std::vector<mount_table::Mount>> table_;
  mount_table::Regions regions_;
  std::string blind_;  // why a place of the list cannot be placed
};

}  // namespace zembra
