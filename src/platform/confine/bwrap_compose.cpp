#include "platform/confine/bwrap_compose.hpp"

#include <fcntl.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <string_view>

#include "platform/process/process_launch.hpp"

#ifndef SYS_open_tree
#define SYS_open_tree 428
#endif
#ifndef SYS_move_mount
#define SYS_move_mount 429
#endif
#ifndef SYS_fsopen
#define SYS_fsopen 430
#endif
#ifndef SYS_fsconfig
#define SYS_fsconfig 431
#endif
#ifndef SYS_fsmount
#define SYS_fsmount 432
#endif
#ifndef SYS_mount_setattr
#define SYS_mount_setattr 442
#endif
#ifndef SYS_openat2
#define SYS_openat2 437
#endif
#ifndef AT_RECURSIVE
#define AT_RECURSIVE 0x8000
#endif

// The child's code runs on a clone of this program's memory before its exec: nothing instrumented,
// no library call.
#define COMPOSE_CODE \
  __attribute__((no_sanitize("address", "undefined"), no_stack_protector, no_builtin))

namespace bwrap {

namespace fs = std::filesystem;

namespace {

using Sys = proc::Options::Prelude::Sys;

std::atomic<int> g_forced{-1};  // -1 as found, 0 off, 1 on
std::atomic<bool> g_refused{false};
std::atomic<int> g_fail_next{0};

}  // namespace

struct Composition::Op {
  // Writable, ReadOnly: a path the layout shows again on top (Spec::writable, read_only), copied as
  // the host shows it before anything is covered and put in place once the folders are sealed.
  // Private: a folder replaced by an empty writable tmpfs (the host's /tmp). Held: a folder in a
  // writable one, copied as the host shows it and put back on itself after the writable folders.
  // HideFolder, HideFile: a hidden path not left out of a fresh folder, covered by an empty
  // read-only folder or by a copy of the null device that cannot be opened, last of all.
  // Device: a device of the host's /dev (`path`), copied and put in the command's own /dev under
  // `name`.
  // ProcReadOnly: a path of the command's /proc shown read-only (bound on itself), last of all.
  enum Kind { Tmpfs, Bind, Link, Writable, ReadOnly, Private, Held, HideFolder, HideFile, Device, ProcReadOnly } kind =
      Tmpfs;
  bool make_way = false;  // Writable, Held, ReadOnly: lies in a private folder, where its way is made
  const char* path = nullptr;  // Tmpfs, Writable, ReadOnly: where it goes
  const char* name =
      nullptr;      // the entry's name in its folder (Tmpfs: in its parent, where that is ours)
  int folder = -1;  // Bind, Link: the fresh folder it goes in; others: its own number
  int parent = -1;  // Tmpfs: the fresh folder it lies in, or -1
  const char* target = nullptr;           // Link
  unsigned dev_major = 0, dev_minor = 0;  // Bind: the inode listed
  unsigned long long ino = 0;
};

struct Composition::Plan {
  std::deque<std::string> texts;  // what the ops point at (a deque keeps them where they are)
  std::vector<Op> op_list;
  std::vector<int> dir_list, mount_list;
  std::string uid_map, gid_map;
  // What the child reads: plain pointers only.
  const Op* ops = nullptr;
  std::size_t op_count = 0;
  int* dirs = nullptr;    // each fresh folder as the host shows it, opened before any is covered
  int* mounts = nullptr;  // each fresh folder's tmpfs
  std::size_t folder_count = 0;
  // Each writable, held or read-only path, copied as the host shows it before anything is covered
  // (a copy taken later of one in a fresh folder would be of its read-only entry).
  int* writable = nullptr;
  std::vector<int> writable_list;
  std::size_t writable_count = 0;
  const char* uid_text = nullptr;
  long uid_len = 0;
  const char* gid_text = nullptr;
  long gid_len = 0;
  bool own_users = false;
  int fail_with = 0;  // test seam: the child fails with this error number before anything else
  // The op of a writable, held or read-only path the child found a link on the way to, or at
  // (-1: none), which the child writes here.
  int linked_op = -1;
  int* linked = &linked_op;
};

namespace {

COMPOSE_CODE long write_text(Sys sys, const char* path, const char* text, long len) {
  const long fd =
      sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CLOEXEC, 0, 0);
  if (fd < 0) return fd;
  const long r = sys(SYS_write, fd, reinterpret_cast<long>(text), len, 0, 0);
  sys(SYS_close, fd, 0, 0, 0, 0);
  return r < 0 ? r : (r == len ? 0 : -EIO);
}

// No set-user-ID program and no device on any mount under `fd` (bubblewrap binds the composed
// root as it is, devices allowed, for the command's /dev made here), and `more` besides.
COMPOSE_CODE long restrict(Sys sys, int fd, unsigned long long more) {
  struct mount_attr attr;
  attr.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | more;
  attr.attr_clr = 0;
  attr.propagation = 0;
  attr.userns_fd = 0;
  return sys(SYS_mount_setattr, fd, reinterpret_cast<long>(""), AT_EMPTY_PATH | AT_RECURSIVE,
             reinterpret_cast<long>(&attr), sizeof attr);
}

COMPOSE_CODE long restrict_suid(Sys sys, int fd) {
  struct mount_attr attr;
  attr.attr_set = MOUNT_ATTR_NOSUID;
  attr.attr_clr = 0;
  attr.propagation = 0;
  attr.userns_fd = 0;
  return sys(SYS_mount_setattr, fd, reinterpret_cast<long>(""), AT_EMPTY_PATH,
             reinterpret_cast<long>(&attr), sizeof attr);
}

COMPOSE_CODE long read_only(Sys sys, int fd) {
  return restrict(sys, fd, MOUNT_ATTR_RDONLY);
}

// A lookup by name that found nothing, or something else than a folder where one was listed: the
// host changed the folder since its listing.
COMPOSE_CODE int by_name(long r) {
  return r == -ENOENT || r == -ELOOP || r == -ENOTDIR ? -ESTALE : static_cast<int>(r);
}

COMPOSE_CODE bool copied(Composition::Op::Kind kind) {
  return kind == Composition::Op::Writable || kind == Composition::Op::ReadOnly ||
         kind == Composition::Op::Held || kind == Composition::Op::Device;
}

// A fresh empty tmpfs, detached, or minus an error number.
COMPOSE_CODE long empty_tmpfs(Sys sys, long attrs = 0) {
  const long fs = sys(SYS_fsopen, reinterpret_cast<long>("tmpfs"), FSOPEN_CLOEXEC, 0, 0, 0);
  if (fs < 0) return fs;
  long r = sys(SYS_fsconfig, fs, FSCONFIG_SET_STRING, reinterpret_cast<long>("mode"),
               reinterpret_cast<long>("0755"), 0);
  if (r >= 0) r = sys(SYS_fsconfig, fs, FSCONFIG_CMD_CREATE, 0, 0, 0);
  if (r >= 0) r = sys(SYS_fsmount, fs, FSMOUNT_CLOEXEC, attrs, 0, 0);
  sys(SYS_close, fs, 0, 0, 0, 0);
  return r;
}

// The command's /dev, as bubblewrap's --dev makes it: a tmpfs with the host's few devices (the
// Device ops, copied before anything was covered), the links to the descriptors, a private
// terminal instance and a folder for shared memory.
COMPOSE_CODE int make_dev(Sys sys, const Composition::Plan& p) {
  const long dev = empty_tmpfs(sys, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
  if (dev < 0) return static_cast<int>(dev);
  long r = 0;
  for (std::size_t i = 0; r >= 0 && i < p.op_count; ++i) {
    const Composition::Op& op = p.ops[i];
    if (op.kind != Composition::Op::Device) continue;
    const int tree = p.writable[op.folder];
    r = sys(SYS_mknodat, dev, reinterpret_cast<long>(op.name), S_IFREG | 0644, 0, 0);
    if (r >= 0) r = restrict_suid(sys, tree);
    if (r >= 0)
      r = sys(SYS_move_mount, tree, reinterpret_cast<long>(""), dev, reinterpret_cast<long>(op.name),
              MOVE_MOUNT_F_EMPTY_PATH);
  }
  static const char* const kLinks[][2] = {{"/proc/self/fd", "fd"},        {"/proc/self/fd/0", "stdin"},
                                          {"/proc/self/fd/1", "stdout"}, {"/proc/self/fd/2", "stderr"},
                                          {"/proc/kcore", "core"},       {"pts/ptmx", "ptmx"}};
  for (std::size_t i = 0; r >= 0 && i < sizeof kLinks / sizeof kLinks[0]; ++i)
    r = sys(SYS_symlinkat, reinterpret_cast<long>(kLinks[i][0]), dev, reinterpret_cast<long>(kLinks[i][1]), 0, 0);
  if (r >= 0) r = sys(SYS_mkdirat, dev, reinterpret_cast<long>("shm"), 0755, 0, 0);
  if (r >= 0) r = sys(SYS_mkdirat, dev, reinterpret_cast<long>("pts"), 0755, 0, 0);
  if (r >= 0) {
    const long fs = sys(SYS_fsopen, reinterpret_cast<long>("devpts"), FSOPEN_CLOEXEC, 0, 0, 0);
    r = fs;
    if (r >= 0) r = sys(SYS_fsconfig, fs, FSCONFIG_SET_FLAG, reinterpret_cast<long>("newinstance"), 0, 0);
    if (r >= 0)
      r = sys(SYS_fsconfig, fs, FSCONFIG_SET_STRING, reinterpret_cast<long>("ptmxmode"),
              reinterpret_cast<long>("0666"), 0);
    if (r >= 0)
      r = sys(SYS_fsconfig, fs, FSCONFIG_SET_STRING, reinterpret_cast<long>("mode"),
              reinterpret_cast<long>("620"), 0);
    if (r >= 0) r = sys(SYS_fsconfig, fs, FSCONFIG_CMD_CREATE, 0, 0, 0);
    long pts = -1;
    if (r >= 0) r = pts = sys(SYS_fsmount, fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC, 0, 0);
    if (fs >= 0) sys(SYS_close, fs, 0, 0, 0, 0);
    if (r >= 0)
      r = sys(SYS_move_mount, pts, reinterpret_cast<long>(""), dev, reinterpret_cast<long>("pts"),
              MOVE_MOUNT_F_EMPTY_PATH);
    if (pts >= 0) sys(SYS_close, pts, 0, 0, 0, 0);
  }
  if (r >= 0)
    r = sys(SYS_move_mount, dev, reinterpret_cast<long>(""), AT_FDCWD, reinterpret_cast<long>("/dev"),
            MOVE_MOUNT_F_EMPTY_PATH);
  sys(SYS_close, dev, 0, 0, 0, 0);
  return static_cast<int>(r);
}

// The new network namespace's loopback up, as bubblewrap brings it up in one it makes: the kernel
// gives it its addresses as it comes up, so local servers of the command's own work.
COMPOSE_CODE int loopback_up(Sys sys) {
  const long fd = sys(SYS_socket, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, 0, 0);
  if (fd < 0) return static_cast<int>(fd);
  struct ifreq request;
  for (std::size_t i = 0; i < sizeof request; ++i) reinterpret_cast<char*>(&request)[i] = 0;
  request.ifr_name[0] = 'l';
  request.ifr_name[1] = 'o';
  long r = sys(SYS_ioctl, fd, SIOCGIFFLAGS, reinterpret_cast<long>(&request), 0, 0);
  if (r >= 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    r = sys(SYS_ioctl, fd, SIOCSIFFLAGS, reinterpret_cast<long>(&request), 0, 0);
  }
  sys(SYS_close, fd, 0, 0, 0, 0);
  return static_cast<int>(r);
}

// This PID namespace's own /proc on /proc, without set-user-ID programs, devices or programs run
// from it, as bubblewrap mounts its own.
COMPOSE_CODE int proc_of_namespace(Sys sys) {
  const long fs = sys(SYS_fsopen, reinterpret_cast<long>("proc"), FSOPEN_CLOEXEC, 0, 0, 0);
  if (fs < 0) return static_cast<int>(fs);
  long r = sys(SYS_fsconfig, fs, FSCONFIG_CMD_CREATE, 0, 0, 0);
  long mnt = -1;
  if (r >= 0)
    r = mnt = sys(SYS_fsmount, fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC, 0, 0);
  sys(SYS_close, fs, 0, 0, 0, 0);
  if (r >= 0)
    r = sys(SYS_move_mount, mnt, reinterpret_cast<long>(""), AT_FDCWD, reinterpret_cast<long>("/proc"),
            MOVE_MOUNT_F_EMPTY_PATH);
  if (mnt >= 0) sys(SYS_close, mnt, 0, 0, 0, 0);
  return static_cast<int>(r);
}

// Makes the way to `path` in a private folder (its folders, then the path itself as a folder or a
// file, as `tree` is), as bubblewrap makes a mount point's way on its own tmpfs.
COMPOSE_CODE int make_way(Sys sys, const char* path, int tree) {
  char way[4096];
  std::size_t n = 0;
  for (; path[n] != 0; ++n) {
    if (n + 1 >= sizeof way) return -ENAMETOOLONG;
    way[n] = path[n];
  }
  way[n] = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (way[i] == '/') {
      way[i] = 0;
      const long r = sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(way), 0755, 0, 0);
      way[i] = '/';
      if (r < 0 && r != -EEXIST) return static_cast<int>(r);
    }
  struct statx st;
  st.stx_mode = 0;
  long r = sys(SYS_statx, tree, reinterpret_cast<long>(""), AT_EMPTY_PATH, STATX_TYPE,
               reinterpret_cast<long>(&st));
  if (r < 0) return static_cast<int>(r);
  r = S_ISDIR(st.stx_mode)
          ? sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(way), 0755, 0, 0)
          : sys(SYS_mknodat, AT_FDCWD, reinterpret_cast<long>(way), S_IFREG | 0644, 0, 0);
  return r < 0 && r != -EEXIST ? static_cast<int>(r) : 0;
}

// In the child: its own namespaces, and the fresh folders built there. 0 or minus an error number
// (ESTALE: an entry no longer holds the inode listed).
COMPOSE_CODE int compose(const void* data, Sys sys) {
  const Composition::Plan& p = *static_cast<const Composition::Plan*>(data);
  long r = 0;
  if (p.fail_with != 0) return -p.fail_with;
  // The user and PID namespaces come with the clone (this child is PID 1 of its own, which the
  // kernel lets only a clone make); the mount namespace is made here: the kernel copies every mount
  // of the table into it, and a clone's copy is made by, and counted to, the program that starts
  // the child. The network namespace too, the command's own (bubblewrap, PID 1 once this child
  // has made its exec, makes none): the command sees PID 1's through /proc/1/net, which anyone may
  // read, so PID 1 must not keep the host's.
  if ((r = sys(SYS_unshare, CLONE_NEWNS | CLONE_NEWNET, 0, 0, 0, 0)) < 0) return static_cast<int>(r);
  if ((r = loopback_up(sys)) < 0) return static_cast<int>(r);
  if (p.own_users) {
    // This user as itself: bubblewrap runs here as it would outside, without capabilities, and
    // makes a user namespace of its own below this one (which locks what it copies of ours).
    static const char kDeny[] = "deny";
    if ((r = write_text(sys, "/proc/self/setgroups", kDeny, 4)) < 0) return static_cast<int>(r);
    if ((r = write_text(sys, "/proc/self/uid_map", p.uid_text, p.uid_len)) < 0)
      return static_cast<int>(r);
    if ((r = write_text(sys, "/proc/self/gid_map", p.gid_text, p.gid_len)) < 0)
      return static_cast<int>(r);
  }
  // Nothing mounted here reaches the host (a shared root would carry it there).
  if ((r = sys(SYS_mount, 0, reinterpret_cast<long>("/"), 0, MS_REC | MS_SLAVE, 0)) < 0)
    return static_cast<int>(r);
  // The /proc of this PID namespace, before anything is covered: the kernel lets a user namespace
  // mount one only while the /proc it has is wholly in view. It is what bubblewrap and the command
  // see (bubblewrap, PID 1 here, makes none of its own), covered last of all.
  if ((r = proc_of_namespace(sys)) < 0) return static_cast<int>(r);
  for (std::size_t i = 0; i < p.op_count; ++i)
    if (p.ops[i].kind == Composition::Op::Tmpfs) {
      r = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(p.ops[i].path),
              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, 0);
      if (r < 0) return by_name(r);
      p.dirs[p.ops[i].folder] = static_cast<int>(r);
    } else if (p.ops[i].kind == Composition::Op::Device) {
      r = sys(SYS_open_tree, AT_FDCWD, reinterpret_cast<long>(p.ops[i].path),
              OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE, 0, 0);
      if (r < 0) return by_name(r);
      p.writable[p.ops[i].folder] = static_cast<int>(r);
    } else if (copied(p.ops[i].kind)) {
      // Reached by a lookup that follows no link, on the way or at its end: a link there (the
      // project's `.zembrarc` made one to a secret since the layout was judged) would show what it
      // leads to under the project's name. The start fails instead, and says which.
      struct open_how how;
      how.flags = O_PATH | O_CLOEXEC;
      how.mode = 0;
      how.resolve = RESOLVE_NO_SYMLINKS;
      const long at = sys(SYS_openat2, AT_FDCWD, reinterpret_cast<long>(p.ops[i].path),
                          reinterpret_cast<long>(&how), sizeof how, 0);
      if (at == -ELOOP) {
        *p.linked = static_cast<int>(i);
        return -ELOOP;
      }
      if (at < 0) return by_name(at);
      r = sys(SYS_open_tree, at, reinterpret_cast<long>(""),
              AT_EMPTY_PATH | OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE, 0, 0);
      sys(SYS_close, at, 0, 0, 0, 0);
      if (r < 0) return by_name(r);
      p.writable[p.ops[i].folder] = static_cast<int>(r);
    }
  for (std::size_t i = 0; i < p.op_count; ++i) {
    const Composition::Op& op = p.ops[i];
    if (op.kind == Composition::Op::Tmpfs) {
      r = empty_tmpfs(sys);
      if (r < 0) return static_cast<int>(r);
      p.mounts[op.folder] = static_cast<int>(r);
      if (op.parent >= 0 &&
          (r = sys(SYS_mkdirat, p.mounts[op.parent], reinterpret_cast<long>(op.name), 0755, 0, 0)) <
              0 &&
          r != -EEXIST)
        return static_cast<int>(r);
      r = sys(SYS_move_mount, p.mounts[op.folder], reinterpret_cast<long>(""), AT_FDCWD,
              reinterpret_cast<long>(op.path), MOVE_MOUNT_F_EMPTY_PATH);
      if (r < 0) return by_name(r);
      continue;
    }
    if (op.kind != Composition::Op::Bind && op.kind != Composition::Op::Link)
      continue;  // once the folders are sealed
    const int into = p.mounts[op.folder];
    if (op.kind == Composition::Op::Link) {
      r = sys(SYS_symlinkat, reinterpret_cast<long>(op.target), into,
              reinterpret_cast<long>(op.name), 0, 0);
      if (r < 0) return static_cast<int>(r);
      continue;
    }
    const long tree =
        sys(SYS_open_tree, p.dirs[op.folder], reinterpret_cast<long>(op.name),
            OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW, 0, 0);
    if (tree < 0) return by_name(tree);
    struct statx st;
    st.stx_mode = 0;
    r = sys(SYS_statx, tree, reinterpret_cast<long>(""), AT_EMPTY_PATH, STATX_TYPE | STATX_INO,
            reinterpret_cast<long>(&st));
    if (r >= 0 && (st.stx_ino != op.ino || st.stx_dev_major != op.dev_major ||
                   st.stx_dev_minor != op.dev_minor))
      r = -ESTALE;  // not what was listed: the host put something else there since
    // Made read-only with its folder, by one change of the folder's whole tree once everything is
    // in it (below): nothing runs in this namespace before that.
    if (r >= 0) {
      r = S_ISDIR(st.stx_mode)
              ? sys(SYS_mkdirat, into, reinterpret_cast<long>(op.name), 0755, 0, 0)
              : sys(SYS_mknodat, into, reinterpret_cast<long>(op.name), S_IFREG | 0644, 0, 0);
      if (r >= 0)
        r = sys(SYS_move_mount, tree, reinterpret_cast<long>(""), into,
                reinterpret_cast<long>(op.name), MOVE_MOUNT_F_EMPTY_PATH);
    }
    sys(SYS_close, tree, 0, 0, 0, 0);
    if (r < 0) return static_cast<int>(r);
  }
  // Sealed once everything is in them, the folders and entries bound in them too: read-only,
  // without set-user-ID programs or devices, each mount of the folder's tree.
  for (std::size_t f = 0; f < p.folder_count; ++f)
    if ((r = read_only(sys, p.mounts[f])) < 0) return static_cast<int>(r);
  // Then the whole root read-only, without set-user-ID programs or devices (bubblewrap binds it as
  // it is), but the top of /proc, where bubblewrap writes the maps of its user namespace.
  {
    struct mount_attr attr;
    attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    attr.attr_clr = 0;
    attr.propagation = 0;
    attr.userns_fd = 0;
    if ((r = sys(SYS_mount_setattr, AT_FDCWD, reinterpret_cast<long>("/"), AT_RECURSIVE,
                 reinterpret_cast<long>(&attr), sizeof attr)) < 0)
      return static_cast<int>(r);
    attr.attr_set = 0;
    attr.attr_clr = MOUNT_ATTR_RDONLY;
    if ((r = sys(SYS_mount_setattr, AT_FDCWD, reinterpret_cast<long>("/proc"), 0,
                 reinterpret_cast<long>(&attr), sizeof attr)) < 0)
      return static_cast<int>(r);
  }
  if ((r = make_dev(sys, p)) < 0) return static_cast<int>(r);
  // On it, in the order bubblewrap would bind them: the private folders, the writable folders, the
  // folders held in place, the read-only paths, the covers of the hidden paths.
  for (Composition::Op::Kind kind :
       {Composition::Op::Private, Composition::Op::Writable, Composition::Op::Held,
        Composition::Op::ReadOnly, Composition::Op::HideFolder, Composition::Op::HideFile,
        Composition::Op::ProcReadOnly})
    for (std::size_t i = 0; i < p.op_count; ++i) {
      const Composition::Op& op = p.ops[i];
      if (op.kind != kind) continue;
      long tree = -1;
      if (kind == Composition::Op::Private || kind == Composition::Op::HideFolder) {
        tree = empty_tmpfs(sys, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
      } else if (kind == Composition::Op::HideFile) {
        tree = sys(SYS_open_tree, AT_FDCWD, reinterpret_cast<long>("/dev/null"),
                   OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC, 0, 0);
      } else if (kind == Composition::Op::ProcReadOnly) {
        tree = sys(SYS_open_tree, AT_FDCWD, reinterpret_cast<long>(op.path),
                   OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE, 0, 0);
      } else {
        tree = p.writable[op.folder];
      }
      if (tree < 0) return static_cast<int>(tree);
      r = kind == Composition::Op::ReadOnly || kind == Composition::Op::HideFolder ||
                  kind == Composition::Op::HideFile || kind == Composition::Op::ProcReadOnly
              ? read_only(sys, static_cast<int>(tree))
              : restrict(sys, static_cast<int>(tree), 0);
      if (r >= 0 && op.make_way) r = make_way(sys, op.path, static_cast<int>(tree));
      if (r >= 0)
        r = by_name(sys(SYS_move_mount, tree, reinterpret_cast<long>(""), AT_FDCWD,
                        reinterpret_cast<long>(op.path), MOVE_MOUNT_F_EMPTY_PATH));
      sys(SYS_close, tree, 0, 0, 0, 0);
      if (r < 0) return static_cast<int>(r);
    }
  for (std::size_t f = 0; f < p.folder_count; ++f) {
    sys(SYS_close, p.mounts[f], 0, 0, 0, 0);
    sys(SYS_close, p.dirs[f], 0, 0, 0, 0);
  }
  return 0;
}

}  // namespace

std::unique_ptr<Composition> Composition::of(const Spec& spec, const Layout& layout) {
  if (!proc::launch::available() || layout.build.empty() || !layout.entry_fds) return nullptr;
  std::unique_ptr<Composition> c(new Composition);
  c->plan_ = std::make_unique<Plan>();
  Plan& p = *c->plan_;
  auto text = [&](std::string s) { return p.texts.emplace_back(std::move(s)).c_str(); };
  auto parent_of = [](std::string_view path) { return path.substr(0, path.rfind('/')); };
  auto name_of = [](std::string_view path) { return path.substr(path.rfind('/') + 1); };
  std::vector<std::string> folders;
  auto folder_of = [&](std::string_view path) {
    for (std::size_t f = folders.size(); f-- > 0;)
      if (folders[f] == path) return static_cast<int>(f);
    return -1;
  };
  std::size_t fd_index = 0;
  const std::vector<std::string>& b = layout.build;
  // About one op per entry, and the covers after them.
  p.op_list.reserve(b.size() / 3 + layout.hide.size() / 3 + spec.writable.size() + spec.read_only.size() + 32);
  for (std::size_t i = 0; i < b.size();) {
    Op op;
    if (b[i] == "--tmpfs" && i + 1 < b.size()) {
      op.kind = Op::Tmpfs;
      op.path = text(b[i + 1]);
      op.parent = folder_of(parent_of(b[i + 1]));
      op.name = text(std::string(name_of(b[i + 1])));
      op.folder = static_cast<int>(folders.size());
      folders.push_back(b[i + 1]);
      i += 2;
    } else if ((b[i] == "--symlink" || b[i] == "--ro-bind-fd") && i + 2 < b.size()) {
      op.kind = b[i] == "--symlink" ? Op::Link : Op::Bind;
      op.folder = folder_of(parent_of(b[i + 2]));
      op.name = text(std::string(name_of(b[i + 2])));
      if (op.folder < 0) return nullptr;
      if (op.kind == Op::Link) {
        op.target = text(b[i + 1]);
      } else {
        if (fd_index >= layout.entry_fds->size()) return nullptr;
        struct statx st {};
        if (::statx((*layout.entry_fds)[fd_index++], "", AT_EMPTY_PATH, STATX_INO, &st) != 0)
          return nullptr;
        op.dev_major = st.stx_dev_major;
        op.dev_minor = st.stx_dev_minor;
        op.ino = st.stx_ino;
      }
      i += 3;
    } else {
      return nullptr;  // a step this does not know: bubblewrap makes the layout itself
    }
    p.op_list.push_back(op);
  }
  // Then everything bubblewrap would bind on the root, in its order: each bind it makes is one read
  // more of a mount table that holds every fresh entry twice (in the tree it binds from and in its
  // copy), so it binds only the root, as it is composed here.
  auto kind = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 ? 0 : S_ISDIR(st.st_mode) ? 1 : 2;  // missing, folder, other
  };
  auto inside = [](const std::string& path, const std::string& folder) {
    return path.starts_with(folder) &&
           (path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/');
  };
  std::vector<std::string> privates, shown;
  for (const auto& f : spec.private_folders)
    if (kind(f) == 1) privates.push_back(f.lexically_normal().string());
  auto in_private = [&](const std::string& path) {
    return std::any_of(privates.begin(), privates.end(), [&](const std::string& f) { return inside(path, f); });
  };
  for (const std::string& f : privates) {
    Op op;
    op.kind = Op::Private;
    op.path = text(f);
    p.op_list.push_back(op);
  }
  // A path shown again is looked up by the child following no link. Where its folder's route holds
  // one as the layout gave it (a temporary folder reached through a link), that route is taken as it
  // is now, and the path shown there; its own name is never followed.
  auto judged_route = [](const fs::path& path) {
    const fs::path normal = path.lexically_normal();
    std::error_code ec;
    const fs::path folder = fs::canonical(normal.parent_path(), ec);
    return ec || normal.filename().empty() ? normal : folder / normal.filename();
  };
  // A link there, or one that leads nowhere, is listed all the same: the child refuses it.
  auto shown_kind = [&](const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? 3 : kind(path);  // 3: a link
  };
  std::size_t copies = 0;
  auto copy = [&](Op::Kind k, const fs::path& path) {
    Op op;
    op.kind = k;
    const std::string normal = judged_route(path).string();
    op.path = text(normal);
    op.folder = static_cast<int>(copies++);
    op.make_way = in_private(normal);
    p.op_list.push_back(op);
    shown.push_back(normal);
  };
  for (const auto& w : spec.writable)
    if (shown_kind(w) != 0) copy(Op::Writable, w);
  for (const auto& h : spec.held_in_place)
    if (const int k = shown_kind(h); k == 1 || k == 3) copy(Op::Held, h);
  for (const auto& ro : spec.read_only)
    if (shown_kind(ro) != 0) copy(Op::ReadOnly, ro);
  // The command's /dev, as bubblewrap's --dev makes it.
  for (const char* device : {"null", "zero", "full", "random", "urandom", "tty"}) {
    if (kind(fs::path("/dev") / device) == 0) return nullptr;  // bubblewrap's --dev says what is wrong
    Op op;
    op.kind = Op::Device;
    op.path = text(std::string("/dev/") + device);
    op.name = text(device);
    op.folder = static_cast<int>(copies++);
    p.op_list.push_back(op);
  }
  // The covers, but for those in a private folder where nothing is shown: nothing of the host's is
  // there to cover.
  const std::vector<std::string>& h = layout.hide;
  for (std::size_t i = 0; i < h.size();) {
    Op op;
    if (h[i] == "--tmpfs" && i + 3 < h.size() && h[i + 2] == "--remount-ro" && h[i + 3] == h[i + 1]) {
      op.kind = Op::HideFolder;
      op.path = text(h[i + 1]);
      i += 4;
    } else if (h[i] == "--ro-bind" && i + 2 < h.size() && h[i + 1] == "/dev/null") {
      op.kind = Op::HideFile;
      op.path = text(h[i + 2]);
      i += 3;
    } else {
      return nullptr;  // a cover this does not know: bubblewrap makes the layout itself
    }
    if (in_private(op.path) &&
        std::none_of(shown.begin(), shown.end(), [&](const std::string& s) { return inside(op.path, s); }))
      continue;
    p.op_list.push_back(op);
  }
  // Then the command's /proc, this PID namespace's own, covered as bubblewrap's --proc and the layout
  // would cover the one bubblewrap makes.
  const std::vector<std::string>& pc = proc_covers(true);
  for (std::size_t i = 0; i < pc.size();) {
    Op op;
    if (pc[i] == "--ro-bind" && i + 2 < pc.size() && pc[i + 1] == "/dev/null") {
      op.kind = Op::HideFile;
      op.path = text(pc[i + 2]);
      i += 3;
    } else if (pc[i] == "--ro-bind" && i + 2 < pc.size() && pc[i + 1] == pc[i + 2]) {
      op.kind = Op::ProcReadOnly;
      op.path = text(pc[i + 1]);
      i += 3;
    } else if (pc[i] == "--tmpfs" && i + 3 < pc.size() && pc[i + 2] == "--remount-ro" && pc[i + 3] == pc[i + 1]) {
      op.kind = Op::HideFolder;
      op.path = text(pc[i + 1]);
      i += 4;
    } else {
      return nullptr;  // a cover this does not know: bubblewrap makes the layout itself
    }
    p.op_list.push_back(op);
  }
  const std::size_t writable = copies;
  p.writable_list.assign(writable, -1);
  p.writable = p.writable_list.data();
  p.writable_count = writable;
  p.dir_list.assign(folders.size(), -1);
  p.mount_list.assign(folders.size(), -1);
  p.ops = p.op_list.data();
  p.op_count = p.op_list.size();
  p.dirs = p.dir_list.data();
  p.mounts = p.mount_list.data();
  p.folder_count = folders.size();
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  p.own_users = uid != 0;
  p.fail_with = g_fail_next.exchange(0);
  p.uid_map = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
  p.gid_map = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
  p.uid_text = p.uid_map.c_str();
  p.uid_len = static_cast<long>(p.uid_map.size());
  p.gid_text = p.gid_map.c_str();
  p.gid_len = static_cast<long>(p.gid_map.size());
  return c;
}

Composition::~Composition() = default;

proc::Options::Prelude Composition::prelude() const {
  proc::Options::Prelude prelude;
  // The child is PID 1 of a PID namespace of its own, owned by its user namespace where it makes one
  // (it makes its mount namespace itself: compose).
  prelude.clone_flags = CLONE_NEWPID | (plan_->own_users ? CLONE_NEWUSER : 0);
  prelude.run = compose;
  prelude.data = plan_.get();
  return prelude;
}

std::string Composition::linked() const {
  const int at = plan_->linked_op;
  return at >= 0 && static_cast<std::size_t>(at) < plan_->op_list.size() ? plan_->op_list[at].path : std::string();
}

bool composition_overtaken(int error) {
  return error == ESTALE;
}

bool compose_wanted() {
  const int forced = g_forced.load();
  return forced >= 0 ? forced == 1 : !g_refused.load();
}

void compose_refused() {
  g_refused = true;
}

std::size_t most_fresh_entries() {
  if (!compose_wanted() || !proc::launch::available()) return kMostFreshEntries;
  // Each entry is held open until the start: half the descriptors this process may open at most,
  // the rest left to what it holds and opens meanwhile (servers, databases, watches).
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMostFreshEntries;
  const rlim_t half = limit.rlim_cur == RLIM_INFINITY ? kMostComposedFreshEntries : limit.rlim_cur / 2;
  return std::max<std::size_t>(kMostFreshEntries, std::min<rlim_t>(kMostComposedFreshEntries, half));
}

void force_compose(std::optional<bool> forced) {
  g_forced = forced ? (*forced ? 1 : 0) : -1;
  g_refused = false;
}

void fail_next_composition_for_tests(int error) {
  g_fail_next = error;
}

}  // namespace bwrap
