// The calling thread's mount table (/proc/thread-self/mountinfo: a thread may have a mount
// namespace of its own): which filesystem a mount shows, and from
// which of its folders, so that a folder shown at two places (a bind mount) can be found at both.
// And where a folder lies in its own file system (its device, and its path there as the mount
// table gives a mount's root): the same answer by every route that leads to it, so places are
// compared that way, never by the routes of one mount namespace.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mount_table {

struct Mount {
  unsigned long id = 0;
  std::string device;                // "major:minor" of the filesystem
  std::filesystem::path root;        // the folder of that filesystem the mount shows
  std::filesystem::path mount_point; // where it shows it, as this process sees the tree
  std::string type;                  // the filesystem's type ("ext4", "cgroup2", …)
  std::string source;                // what it was mounted from ("/dev/vda", "overlay", …)
  std::string options;               // the filesystem's own options, as the table writes them
};

// The mounts in the order the table lists them (a mount after the one it lies on); empty when
// the table cannot be read.
std::vector<Mount> read();
// The same from the text of a mount table.
std::vector<Mount> parse(std::istream& table);

// The calling thread's mount table as read() gives it now, read again only where it may have
// changed: the kernel reports every change of a mount namespace's mounts (a mount, an unmount, a
// move, one propagated from elsewhere) to a mountinfo file open on it (poll: POLLPRI), so the table
// is kept with such a file open, checked at each call, one per mount namespace, the calling
// thread's (known by /proc/thread-self/ns/mnt, which the open file keeps from being reused). A new
// table is a new object: callers that keep one learn of a change by comparing. A rename of a folder
// above a mount point, or of a bind mount's folder, changes the names the table gives without such
// a report: after running what may have done so unconfined, forget_current().
std::shared_ptr<const std::vector<Mount>> current();
// The next current() reads the table anew, in every mount namespace.
void forget_current();

// The mounts of `mounts` of the file-system type `type`, in the table's order (for a table current()
// keeps, without a pass over every mount).
std::vector<const Mount*> of_type(const std::vector<Mount>& mounts, const std::string& type);

// Whether a mount of this file-system type shows what its own process or a server chooses, at
// places no mount table names: FUSE ("fuse", "fuse.<name>", "fuseblk"). And network file systems
// (NFS, SMB, 9p, Ceph, …), whose files any other route to the server's (another mount of the same
// export, the server's own disk, this machine's folders it serves) reaches too.
bool is_fuse(const std::string& type);
bool is_network(const std::string& type);

// The folders an overlay mount is made of (its upper and work folders, then each lower one), as
// its options name them; none where they cannot all be told (an option cut short, a relative name).
std::optional<std::vector<std::filesystem::path>> overlay_folders(const Mount& overlay);

// `path` (absolute, normal) beneath `folder`, as the names below it (empty for the folder itself);
// none when it is not there. Compared name by name.
std::optional<std::filesystem::path> names_below(const std::filesystem::path& path,
                                                 const std::filesystem::path& folder);

// A file or folder as its own file system names it.
struct Place {
  std::string device;          // the file system's "major:minor", as the mount table gives it
  std::filesystem::path path;  // inside that file system
  bool operator==(const Place&) const = default;
};

// Whether `inner` is `outer` or lies in it.
bool within(const Place& inner, const Place& outer);

// Where the file open as `fd` (an O_PATH descriptor will do) lies in its own file system: the
// mount it was reached through (by the mount id the kernel gives for the descriptor) and its path
// below that mount's point. None (errno set) where that cannot be told: the descriptor's mount is
// not in `mounts`, or its path is not below that mount's point (a file removed, a mount out of
// this process's view).
std::optional<Place> place_of(int fd, const std::vector<Mount>& mounts);

// What one look at the file open as `fd` tells (one statx and one readlink of the descriptor where
// the kernel tells the mount in the statx): its identity, whether it was removed, the mount it was
// reached through, its route, and from these its place as place_of() gives it. For a judgement that
// asks several of these of the same descriptor: each is told once.
struct Look {
  bool known = false;    // its identity could be told (else nothing else is)
  bool removed = false;  // no name leads to it any more (its route and place then untold)
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;     // its type and mode bits
  nlink_t links = 0;   // the names it has
  unsigned long mount_id = 0;
  std::filesystem::path route;  // the path the kernel gives for it; empty where untold
  std::optional<Place> place;   // none (errno set, as place_of sets it) where untold
};
Look look_at(int fd, const std::vector<Mount>& mounts);

// The id of the mount the file open as `fd` (an O_PATH descriptor will do) was reached through, as
// the mount table numbers mounts; none where the kernel does not say.
std::optional<unsigned long> mount_id_of(int fd);

// The path the kernel gives for the open file `fd`, as the calling thread sees the tree: where its
// lookup reached it. None where it names no path in this view (errno set); a removed file's path
// ends in " (deleted)", for the caller to tell.
std::optional<std::filesystem::path> route_of(int fd);

// The mount of `mounts` that the file open as `fd` was reached through (by the mount id the kernel
// gives for the descriptor); null where it is not in `mounts`.
const Mount* mount_of(int fd, const std::vector<Mount>& mounts);

// Whether a mount of `mounts` has its point below the folder `folder` (by their texts, the folder's
// own point aside).
bool has_mounts_below(const std::filesystem::path& folder, const std::vector<Mount>& mounts);

// Where what lies at `p` is, in effect, kept, besides `p` itself: on an overlay, the same path
// below each folder the overlay is made of; on a loop device (or a device made of one), anywhere
// in its backing file. Each is placed by opening it, and is itself looked through the same way.
struct KeptAt {
  Place place;
  std::string through;  // how it is reached ("the overlay's folder '…'", "the loop device's file '…'")
};
// Where that cannot be told (a folder or file that cannot be opened or placed, a loop device whose
// file the kernel does not say), `why` gets the reason and the list is cut short.
std::vector<KeptAt> kept_at(const Place& p, const std::vector<Mount>& mounts, std::string& why);

// What the mounts lying below the route of the folder open as `fd` show (the folder's own mount
// aside), each as the place it shows and its mount point. None (errno set) where the folder's route
// cannot be told.
struct Shown {
  Place place;
  std::filesystem::path mount_point;
};
std::optional<std::vector<Shown>> shown_below(int fd, const std::vector<Mount>& mounts);
// The same for a folder already looked at (look_at): none where its route or mount was not told.
std::optional<std::vector<Shown>> shown_below(const Look& folder, const std::vector<Mount>& mounts);

// Places, each with what the mounts below it expose, compared with others in their file systems'
// terms. A mount whose point lies below a place's route shows whatever part of a file system it
// shows there: writable wherever the place is, so that part counts as the place too.
class Regions {
 public:
  struct Region {
    Place place;
    std::size_t folder = 0;               // the index the caller gave its place
    std::filesystem::path route_below;    // where it shows within that place's route (empty: the place)
    bool contents_only = false;           // only what lies in it counts, not the folder itself
    std::string type;                     // the file-system type of the mount that shows it there
  };

  // Adds the folder open as `fd` as place `folder`, and every mount below its route. False (errno
  // set) where its place cannot be told.
  bool add(int fd, std::size_t folder, bool contents_only, const std::vector<Mount>& mounts);

  // The first region that `p` is or lies in (strictly in, for a region of contents only); null
  // where none. `rest`, where given, gets the names below the place's route it is found at.
  const Region* holding(const Place& p, std::filesystem::path* rest = nullptr) const;
  // The first region that lies in `p` (or is it); null where none.
  const Region* lying_in(const Place& p) const;

  const std::vector<Region>& regions() const { return regions_; }

 private:
  std::vector<Region> regions_;
};

}  // namespace mount_table

namespace mount_table {

// Every route in this mount namespace that shows the file or folder at `place`, or a part of it:
// for each mount of its file system whose root holds it, that mount's point with the path below
// the root; and the point of each mount whose root lies inside it. Compared as places are (device,
// and path name by name); a route another mount hides is left out. `fd` is the file or folder
// itself (an O_PATH descriptor will do), whose identity each whole route must lead to.
std::vector<std::filesystem::path> routes_to(const Place& place, int fd, const std::vector<Mount>& mounts);
// The same where the file's device and inode are known already (`self`, of the file open as `fd`).
// `whole`, where given, gets those of the routes that show the file or folder itself (a route
// whose file there is that very one), not a part of it.
std::vector<std::filesystem::path> routes_to(const Place& place, dev_t device, ino_t inode,
                                             const std::vector<Mount>& mounts,
                                             std::vector<std::filesystem::path>* whole = nullptr);

}  // namespace mount_table
