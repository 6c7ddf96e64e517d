/*
 * Decides whether a path holds something the goal did not leave there, and if so notes that
 * content in the newest checkpoint's seal, with a copy of a regular file's bytes where the limits
 * allow. The two deciding functions read the seals held in memory through visit_seals, carry their
 * findings out of it, and only then write notes. For a save met just before a change, the order
 * is: copy the bytes, sync them and their folder, note the copy's digest, then note the save
 * itself. A failed note is raised to the caller, while a failed copy is logged and the save is
 * noted without one.
 */
#include "checkpoints/checkpoint_saves.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "checkpoints/checkpoint_internal.hpp"
#include "checkpoints/checkpoint_store.hpp"
#include "platform/files/rooted_fs.hpp"

namespace zembra::checkpoint_saves {

namespace fs = std::filesystem;
using ::platform::rooted_fs::OwnedFd;
using checkpoint_detail::log;

namespace {

constexpr std::string_view kSavesFolder = "saves";

// A new file for a copy in the checkpoint's saves folder, and its path inside the checkpoint.
std::pair<OwnedFd, std::string> new_copy(const ::platform::rooted_fs::Root& rooted, const std::string& folder_rel) {
  rooted.make_folders(folder_rel + "/" + std::string(kSavesFolder));
  // O_EXCL makes creation itself the test for a free number, so an earlier copy is never written
  // over: with 0 and 1 present, the third attempt makes saves/2. Errors other than EEXIST end the
  // loop.
  for (int n = 0;; ++n) {
    const std::string name = std::string(kSavesFolder) + "/" + std::to_string(n);
    try {
      return {rooted.open(folder_rel + "/" + name, O_WRONLY | O_CREAT | O_EXCL, 0600), name};
    } catch (const std::system_error& e) {
      if (e.code().value() != EEXIST) throw;
    }
  }
}

}  // namespace

checkpoint_seal::Saved keep(const fs::path& root, std::string_view id, const std::string& path, const std::string& state,
                            std::uint64_t& budget) {
  // Starts as a save without a copy, so each early return or failed copy below still tells the
  // caller what stood at the path.
  checkpoint_seal::Saved saved;
  saved.holds = state;
  // A link's target and "nothing there" are all there is to them; a folder's content is its paths'.
  if (!state.starts_with("file:")) return saved;
  const checkpoint_detail::Project project = checkpoint_detail::resolve_project(root);
  const ::platform::rooted_fs::Root rooted(project.root);
  const std::string folder_rel = project.store + "/" + std::string(id);
  std::string made;
  try {
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since its state
    // was read; the type is checked again on the open descriptor.
    const OwnedFd in = rooted.open(path, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw checkpoint_detail::OsError(errno, root / path);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode) || size > kLargestCopy || size > budget) {
      log().warn("The save of '{}' made while the goal ran is not copied ({} bytes): R will keep the path as it stands",
                 path, size);
      return saved;
    }
    // From here until the copy is noted, `made` names a file that no seal record vouches for, and
    // both handlers remove it.
    auto [out, copy] = new_copy(rooted, folder_rel);
    made = copy;
    checkpoint_seal::Hasher hasher;
    // No more than it held as it was opened and one byte: a file still growing is no save to keep.
    const std::uint64_t copied =
        checkpoint_detail::copy_content(in.get(), out.get(), root / path, root / folder_rel / copy, &hasher, size + 1);
    // For a file of 10 bytes at most 11 are copied; an eleventh proves it grew, and the copy is
    // dropped.
    if (copied > size) throw std::system_error(EAGAIN, std::generic_category(), "it grew while it was copied");
    // On disk before the note that names it, which is on disk before the change over the save.
    if (::fsync(out.get()) != 0) throw checkpoint_detail::OsError(errno, root / folder_rel / copy);
    const OwnedFd found = rooted.open_folder(folder_rel + "/" + std::string(kSavesFolder));
    // Syncing the folder makes the new file's name durable too, not just its bytes. EINVAL is let
    // through for file systems that cannot sync a folder.
    const OwnedFd saves(::openat(found.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if ((!saves || ::fsync(saves.get()) != 0) && errno != EINVAL)
      throw checkpoint_detail::OsError(errno, root / folder_rel / std::string(kSavesFolder));
    const std::string digest = hasher.hex();
    checkpoint_seal::note_copy(root, id, copy, digest);
    made.clear();
    budget -= copied;
    // Taken from the bytes copied, not from `state`: the file may have changed in between, and the
    // note must match the copy it names.
    saved.holds = checkpoint_seal::file_state(copied, digest);
    saved.copy = copy;
    saved.mode = st.st_mode & 07777;
    saved.mtime_ns = checkpoint_detail::to_ns(st.st_mtim);
  } catch (const checkpoint_seal::NoteError&) {
    if (!made.empty()) ::unlinkat(rooted.fd(), (folder_rel + "/" + made).c_str(), 0);
    throw;
  } catch (const std::exception& e) {
    if (!made.empty()) ::unlinkat(rooted.fd(), (folder_rel + "/" + made).c_str(), 0);
    log().warn("Cannot copy the save of '{}' made while the goal ran: {}; R will keep the path as it stands", path,
               e.what());
  }
  return saved;
}

// Compares the path with the states the newest checkpoint says the goal left: what was recorded,
// plus what its tools or commands made since. Anything else found there is a save. Does nothing if
// that checkpoint does not follow the path.
void before_change(const fs::path& root, const std::vector<std::string>& ids, const std::string& path, bool fresh) {
  if (ids.empty()) return;
  bool followed = false;
  std::string recorded;
  std::set<std::string> left;
  std::optional<std::string> newest_save;
  bool older_follows = false;
  bool older_left_it = false;
  bool cannot_tell = false;
  // visit_seals holds the registry's mutex during this callback and note_saved locks the same one,
  // so findings are copied out and noted afterwards.
  checkpoint_seal::visit_seals(root, ids, [&](const std::vector<const checkpoint_seal::Seal*>& seals) {
    const checkpoint_seal::Seal* current = seals.back();
    if (current == nullptr) return;
    const auto l = current->left.find(path);
    const auto r = current->recorded.find(path);
    if (l == current->left.end() || r == current->recorded.end()) return;
    followed = true;
    left = l->second;
    recorded = r->second;
    // With a command still open, or the path noted as kept, a difference cannot be pinned on the
    // user, so nothing is noted.
    cannot_tell = current->command_open || current->kept.contains(path);
    if (const auto s = current->saved.find(path); s != current->saved.end()) newest_save = s->second.holds;
    // Starts just below the newest: with three seals it looks at index 1, then 0, and stops at the
    // first that follows the path.
    for (std::size_t i = seals.size() - 1; i-- > 0;) {
      if (seals[i] == nullptr) continue;
      const auto older = seals[i]->left.find(path);
      if (older == seals[i]->left.end()) continue;
      older_follows = true;
      older_left_it = older->second.contains(recorded) || seals[i]->command_open || seals[i]->kept.contains(path);
      break;
    }
  });
  if (!followed || cannot_tell) return;
  // What the newest checkpoint recorded was already a save if the older one had not left it; this
  // catches it where no save is noted yet.
  if (older_follows && !older_left_it && !newest_save) {
    checkpoint_seal::Saved saved;
    saved.holds = recorded;
    saved.as_recorded = true;
    checkpoint_seal::note_saved(root, ids.back(), path, saved);
    newest_save = recorded;
  }
  if (fresh) return;
  // A save already noted counts as known, so it is not copied again before each further change.
  if (newest_save) left.insert(*newest_save);
  if (checkpoint_seal::holds_one_of(root, path, left)) return;
  const std::optional<std::string> now = checkpoint_seal::state_now(root, path);
  if (!now || left.contains(*now)) return;  // a special file the change refuses; or a save just ended
  // One path is handled here, so the full allowance applies and kLargestCopy is the limit that
  // bites.
  std::uint64_t budget = kMostBytesAtOnce;
  checkpoint_seal::note_saved(root, ids.back(), path, keep(root, ids.back(), path, *now, budget));
}

// Needs no copy of its own: the checkpoint's ordinary record already holds the save, which
// `as_recorded` marks.
void as_recorded(const fs::path& root, const std::vector<std::string>& ids) {
  if (ids.size() < 2) return;
  std::vector<std::pair<std::string, std::string>> saves;
  checkpoint_seal::visit_seals(root, ids, [&](const std::vector<const checkpoint_seal::Seal*>& seals) {
    const checkpoint_seal::Seal* current = seals.back();
    if (current == nullptr) return;
    for (const auto& [path, recorded] : current->recorded) {
      if (current->saved.contains(path)) continue;
      for (std::size_t i = seals.size() - 1; i-- > 0;) {
        if (seals[i] == nullptr) continue;
        const auto older = seals[i]->left.find(path);
        if (older == seals[i]->left.end()) continue;
        // If the older checkpoint left A and this one recorded B, B is a save. An open command or
        // a kept path in the older one leaves that undecided, and no still older checkpoint is
        // asked.
        if (!older->second.contains(recorded) && !seals[i]->command_open && !seals[i]->kept.contains(path))
          saves.emplace_back(path, recorded);
        break;
      }
    }
  });
  // Runs after visit_seals has let go of the registry's mutex, which note_saved takes for each
  // path.
  for (const auto& [path, recorded] : saves) {
    checkpoint_seal::Saved saved;
    saved.holds = recorded;
    saved.as_recorded = true;
    checkpoint_seal::note_saved(root, ids.back(), path, saved);
  }
}

}  // namespace zembra::checkpoint_saves
