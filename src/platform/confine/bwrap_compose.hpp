// The fresh folders of a bubblewrap layout built before bubblewrap starts, by the child that runs
// it: bubblewrap reads the whole mount table again for every bind it makes (to set that bind's
// flags), so a layout of a few hundred entries on a machine of thousands of mounts costs its start
// seconds. Here the child enters a mount namespace of its own (a user namespace with it, but for
// root), makes each fresh folder a tmpfs there, binds each entry into it by the new mount API (a
// copy of what lies at the entry's name, checked to be the very inode the layout listed, made
// read-only), makes the links again, makes each folder read-only, puts the spec's read-only paths
// in place (each copied as the host shows it before anything is covered; each bind bubblewrap
// does not make is one read less of a mount table that holds every fresh entry twice: in the tree
// it binds from and in its copy), and only then runs bubblewrap, which copies that namespace and
// makes its usual few mounts on top (bwrap::arguments with `composed`). What bubblewrap copies
// into its own user namespace is locked there: the command can neither unmount nor remount it. Nothing of ours outlives the start: the child becomes bubblewrap.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/confine/bwrap.hpp"
#include "platform/process/process.hpp"

namespace bwrap {

// The layout's fresh folders as plain data for the child (Options::prelude), with the texts it
// points at. Lives until the child has made its exec.
class Composition {
 public:
  // Null where the layout has no fresh folder, where an entry's descriptor can no longer be
  // looked at, or where this architecture has no launcher that can run it. The folders the
  // command may write that lie in fresh ones are put back over their read-only entries, as the
  // host shows them.
  static std::unique_ptr<Composition> of(const Spec& spec, const Layout& layout);
  ~Composition();
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  proc::Options::Prelude prelude() const;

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
// Test seam: builds them (true), gives bubblewrap the whole layout (false), or as found (nullopt);
// forgets a refusal.
void force_compose(std::optional<bool> forced);
// Test seam: the next composition made fails in the child with `error`, as a kernel that refuses
// the namespace (EPERM) or an entry overtaken (ESTALE) would.
void fail_next_composition_for_tests(int error);

}  // namespace bwrap
