// Running a program inside a bubblewrap sandbox: a private mount namespace that shows the whole
// file system read-only except the folders named writable, with chosen paths re-shown read-only
// or hidden, its own PID, network (a private loopback) and IPC namespaces and /proc (what there
// reaches or tells of the whole machine's kernel read-only or hidden), a new session (no
// controlling terminal) and a system-call filter. Only the argument vector is built here; the
// caller starts it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bwrap {

// The most entries the fresh folders of one layout are made with, all together, where bubblewrap
// binds them itself: each is a mount of the command's own, and bubblewrap reads the whole mount table
// again for each bind it makes, so a bind costs the command's start more the more mounts the machine
// has.
inline constexpr std::size_t kMostFreshEntries = 300;
// The same where they are built before bubblewrap starts (bwrap_compose), which reads the mount
// table once, whatever mounts the machine has: each entry costs the start a mount made, copied into
// bubblewrap's namespace and taken down with it, and a descriptor held open until the start; but
// bubblewrap, binding the composed root, compares each mount with every other one in its folder, so
// the cost grows with the square of a folder's entries (secrets_bench: about 0.1 s of CPU per
// command for a home of 1,000 entries, 1 s for 5,000). Room for a home of 5,000 with a ~/.config of
// several hundred, and no more.
inline constexpr std::size_t kMostComposedFreshEntries = 6000;

struct Spec {
  // Bound read-write on top of the read-only root. Each must exist.
  std::vector<std::filesystem::path> writable;
  // Folders inside a writable one, bound onto themselves after it: a mount point can be neither
  // removed nor renamed from inside, so what is shown read-only or hidden below them stays where
  // the layout put it.
  std::vector<std::filesystem::path> held_in_place;
  // Existing paths (usually inside a writable folder) shown read-only on top of it; a mount point
  // can be neither removed nor renamed from inside.
  std::vector<std::filesystem::path> read_only;
  // Existing paths hidden. One whose folder is shown fresh (below) is left out of it: nothing by
  // that name is there, whatever the host does to the path meanwhile. Any other is covered: a
  // folder shown as an empty read-only folder, a file as one that cannot be opened (a cover the
  // kernel drops in every other namespace where the host renames over the file or removes it, so
  // only where the folder cannot be shown fresh: in a place commands may write or show read-only).
  // What lies in a hidden folder goes with it. Each must hold no link: bubblewrap follows one from
  // inside the new root, where an absolute target leads nowhere and it fails.
  std::vector<std::filesystem::path> hidden;
  // Folders that hold hidden entries, shown as a fresh read-only folder of the command's own with
  // their other entries bound in one by one as they are when the layout is worked out (each bound by
  // a descriptor of the very inode listed, never by its name; a link made again as the same link, a
  // fresh folder among them made the same way): a name the host makes, renames over, removes or
  // swaps for a link there later changes nothing the command sees. Left out of them are the hidden
  // names, there or not, and the files a saver makes beside one to rename over it (the name followed
  // by a character that is no letter or digit, with or without a dot before it). Left as they are
  // where they lie in a writable, read-only, hidden or replaced path of this `Spec`, where their
  // entries would take the layout's fresh entries past most_fresh_entries, where they cannot be read,
  // or where a fresh folder they lie in is left so (a folder is made before those in it; the hidden
  // entries of one not made are covered).
  std::vector<std::filesystem::path> fresh;
  // Folders on the way to hidden names that hold none of them yet (the home folder, ~/.config before
  // gh is first signed in to): made fresh as those above are, the hidden names left out of them, but
  // only with the entries the fresh folders above leave of most_fresh_entries, each folder before
  // those in it. One that does not fit is left as it is: it holds nothing to cover now (a secret
  // first made there while a command runs is that command's to read), and a command that asked
  // wherever a home is crowded would ask on every run.
  std::vector<std::filesystem::path> fresh_if_room;
  // Folders on the way to hidden names that were missing when the names were judged (~/.config
  // before gh is first signed in to), where they would lie: one that a fresh folder's listing finds
  // as a folder (or a link to one) was made since, with whatever it holds unjudged, and the layout
  // is overtaken (Layout::overtaken) rather than binding it in whole.
  std::vector<std::filesystem::path> missing_on_the_way;
  // Folders replaced by a private empty folder before anything else is bound (the host's /tmp).
  std::vector<std::filesystem::path> private_folders;
  // The most entries the fresh folders above are made with, all together: kMostFreshEntries where
  // bubblewrap binds them itself, kMostComposedFreshEntries where they are built before it.
  std::size_t most_fresh_entries = kMostFreshEntries;
  std::filesystem::path cwd;
  // The number bubblewrap gets the layout's first entry descriptor as (Layout::entry_fds), the
  // others following in order; where negative, each keeps its own number (the caller then makes
  // them survive its exec).
  int entry_fds_from = -1;
  // The descriptor, as bubblewrap gets it, of a compiled system-call filter that bubblewrap
  // installs in the command just before running it (none when negative).
  int seccomp_fd = -1;
};

// The bubblewrap program of the system (/usr/bin, /bin or /usr/local/bin), or empty.
std::filesystem::path program();

// What the layout of a `Spec` mounts for its fresh folders and its hidden paths, worked out once (the
// fresh folders listed as they are now), so that what it will do can be judged before it runs.
struct Layout {
  // An existing hidden regular file (not a folder, nor in a hidden folder) that the layout only covers
  // instead of leaving it out of a fresh folder: a save by rename on the host lifts the cover while
  // a command runs. `why`: its folder, or the fresh `folder` it lies in, was left as it is for the
  // entries of all fresh folders together (Spec::most_fresh_entries, Crowded) or because it could not be
  // read (Unread); or (Shown) the folder lies where the layout shows something else (writable,
  // read-only or hidden) or something the layout shows lies in the file's place.
  struct Covered {
    enum class Why { Shown, Crowded, Unread };
    std::filesystem::path path;
    Why why = Why::Shown;
    std::filesystem::path folder;  // the folder left as it is (Crowded, Unread)
  };
  std::vector<std::string> build;  // the fresh folders, right on the root
  // The entries bound by descriptor, open (O_PATH) as they were listed, closed with the last copy of
  // the layout; `fd_slots[i]` is where in `build` the number of the i-th goes (Spec::entry_fds_from).
  std::shared_ptr<const std::vector<int>> entry_fds;
  std::vector<std::size_t> fd_slots;
  std::size_t fresh_entries = 0;   // the entries the fresh folders are made with, links included
  std::size_t most_fresh_entries = kMostFreshEntries;  // the cap of the Spec they were made from
  std::vector<std::string> hide;   // the hidden paths not left out, after everything else is bound
  std::vector<std::string> seal;   // the fresh folders made read-only, last
  std::vector<Covered> covered_files;
  // A folder on the way to hidden names that was missing when they were judged and that a fresh
  // folder's listing found (Spec::missing_on_the_way): the layout must not run, the start is to be
  // judged again. Empty where none.
  std::filesystem::path overtaken;
};

Layout layout(const Spec& spec);

// Test seam: `run` is called once, as the next layout with fresh folders starts listing them (after
// the names were read and judged).
void before_next_listing_for_tests(std::function<void()> run);

// The whole argument vector that runs `command` in the layout of this spec. Paths that no longer
// exist when the layout is worked out are left out. The layout's entry descriptors must reach
// bubblewrap (Spec::entry_fds_from); it closes each once it has bound it. Where `composed`, the
// whole view is already in place (bwrap_compose), /proc included, and bubblewrap is started as PID 1
// of a PID namespace of its own: it binds the root as it is (devices allowed, for the command's own
// /dev: every other mount there allows none), makes neither a PID namespace nor a /proc, and gets
// no descriptor.
std::vector<std::string> arguments(const std::filesystem::path& program, const Spec& spec, const Layout& layout,
                                   const std::vector<std::string>& command, bool composed = false);

// What covers the command's /proc, as bubblewrap arguments on top of a fresh /proc: "--ro-bind P P"
// for what is shown read-only, "--tmpfs P --remount-ro P" and "--ro-bind /dev/null P" for what is
// hidden. With `bubblewraps_own`, what bubblewrap's --proc binds read-only itself comes first.
const std::vector<std::string>& proc_covers(bool bubblewraps_own);

// Whether bubblewrap can create its namespaces here: runs `true` inside a sandbox once (blocking,
// a few milliseconds) and remembers the answer for the life of the process.
bool usable();

}  // namespace bwrap
