// The fresh folders of a bubblewrap layout built before bubblewrap starts, by the child that runs
// it: bubblewrap reads the whole mount table again for every bind it makes (to set that bind's
// flags), so a layout of a few hundred entries on a machine of thousands of mounts costs its start
// seconds. Here the child enters a mount namespace of its own (a user namespace with it, but for
// root), makes each fresh folder a tmpfs there, binds each entry into it by the new mount API (a
// copy of what lies at the entry's name, checked to be the very inode the layout listed), makes the
// links again and makes each folder read-only with all that is bound in it (one change of the
// folder's whole tree, not one per entry: nothing runs in the namespace before). Then it composes
// the rest of the view there as bubblewrap would, in its order: the whole root read-only, without set-user-ID
// programs or devices (but the top of /proc, where bubblewrap writes its user namespace's maps),
// the command's /dev as bubblewrap makes it, the private folders as empty tmpfs, the writable
// folders, the folders held in place, the read-only paths (each of those copied as the host shows
// it before anything is covered) and the hidden paths' covers. The child is PID 1 of a PID
// namespace of its own (made with the clone, owned by its user namespace where it makes one), and
// makes the command's network namespace, its loopback up (PID 1 keeps none of the host's, whose
// sockets /proc/1/net would show); before anything is covered it mounts that namespace's /proc, and last of all covers it as bubblewrap's
// --proc and the layout would (what the command could write there read-only, the whole machine's
// kernel state hidden), by the new mount API, without a read of the mount table. Only then does it
// run bubblewrap, still PID 1, which copies that namespace into a user namespace of its own for the
// command, binds only its root as it is and makes neither a PID namespace nor a /proc
// (bwrap::arguments with `composed`): each bind it does not make is one read less of a mount table
// that holds every fresh entry twice (in the tree it binds from and in its copy), so bubblewrap
// reads it once per command; and a root bound as it is leaves no read-only remount of each entry
// to it. As PID 1, bubblewrap gets from outside no signal it has no handler for but SIGKILL (its
// parent-death signal among them), and when it ends, on the command's end, the kernel ends the
// namespace, its end waiting for that. What bubblewrap copies into its own user namespace is locked
// there: the command can neither unmount nor remount it. Nothing of ours outlives the start: the
// child becomes bubblewrap.
// A fresh folder stays a tmpfs with its entries bound in, not one read-only overlay of the host's
// folder with the hidden names whited out (a mount instead of one per entry): an overlay shows every
// name the host makes in the folder while the command runs, and a save by rename begun then makes
// its temp file beside the secret, holding it whole, under a name no whiteout made beforehand knows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/confine/bwrap.hpp"
#include "platform/process/process.hpp"

namespace bwrap {

// The layout's fresh folders and the rest of its view as plain data for the child
// (Options::prelude), with the texts it points at. Lives until the child has made its exec.
class Composition {
 public:
  // Null where the layout has no fresh folder, where an entry's descriptor can no longer be
  // looked at, where the layout holds a cover this does not know, or where this architecture has
  // no launcher that can run it.
  static std::unique_ptr<Composition> of(const Spec& spec, const Layout& layout);
  ~Composition();
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  proc::Options::Prelude prelude() const;

  // After a start that failed: the writable, held or read-only path the child found to be a link,
  // or to lie past one, as it looked (the start fails then rather than show what the link leads
  // to); empty where none.
  std::string linked() const;

  struct Op;    // one step, as plain data
  struct Plan;  // the steps and what the child keeps its descriptors in

 private:
  Composition() = default;
  std::unique_ptr<Plan> plan_;
};

// Whether a start that failed with `error` (SpawnError's code) failed for an entry found changed
// between its listing and its bind: the same start without the composition fails the same way, and
// is worth trying again with the folders listed anew. Any other error says the namespace or the
// mounts cannot be made here.
bool composition_overtaken(int error);

// Whether fresh folders are built before bubblewrap (on until a start says they cannot be made
// here, for the rest of the run).
bool compose_wanted();
// Says that they cannot be made here: later starts give bubblewrap the whole layout.
void compose_refused();
// The most entries a layout worked out now may give its fresh folders (Spec::most_fresh_entries):
// kMostComposedFreshEntries where they are to be built before bubblewrap (wanted, and a launcher
// that can run the composition), but no more than half the descriptors this process may open (each
// entry is held open till the start), else kMostFreshEntries.
std::size_t most_fresh_entries();
// Test seam: builds them (true), gives bubblewrap the whole layout (false), or as found (nullopt);
// forgets a refusal.
void force_compose(std::optional<bool> forced);
// Test seam: the next composition made fails in the child with `error`, as a kernel that refuses
// the namespace (EPERM) or an entry overtaken (ESTALE) would.
void fail_next_composition_for_tests(int error);

}  // namespace bwrap
