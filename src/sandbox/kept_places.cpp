#include "sandbox/kept_places.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

#include "foundation/logger.hpp"
#include "platform/files/link_walk.hpp"
#include "platform/files/mount_table.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/text/name_fold.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/state_folder.hpp"

namespace zembra {

namespace fs = std::filesystem;
using ::platform::rooted_fs::OwnedFd;

namespace {

// How far a path exists: the last thing reached, open (O_PATH), and the names below it that are
// not there yet (or cannot be gone through).
struct Reached {
  OwnedFd fd;
  fs::path rest;
};

// Walks the absolute `path` as the kernel does when a later start opens it (link_walk: links
// followed, ".." from where the walk has got to): the walk every judgement of what a later start
// trusts makes.
Reached reach_configured(const fs::path& path) {
  link_walk::Walked walked = link_walk::walk(path, {});
  return {std::move(walked.fd), walked.rest.lexically_normal()};
}

// Walks the names of `rel` (no link, "." or ".." among them) from the folder open as `start`,
// where a file tool would write: a link met there (one put since the path was resolved) ends the
// walk as a missing name does, for the tools follow none.
Reached reach_written(OwnedFd start, std::string_view rel) {
  std::deque<std::string> names;
  for (const fs::path& part : fs::path(std::string(rel))) names.push_back(part.string());
  Reached out{std::move(start), {}};
  for (int count = 0; !names.empty(); ++count) {
    struct stat st {};
    const std::string& name = names.front();
    OwnedFd next;
    if (count < link_walk::kDepthCap && ::fstatat(out.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISLNK(st.st_mode) && (S_ISDIR(st.st_mode) || names.size() == 1))
      next = OwnedFd(::openat(out.fd.get(), name.c_str(),
                              O_PATH | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0)));
    if (!next) break;
    out.fd = std::move(next);
    names.pop_front();
  }
  for (const std::string& n : names) out.rest /= n;
  return out;
}

// Whether `inner` is `outer` or lies in it, its names compared as any case-insensitive file system
// may compare them (name_fold).
bool within_any_case(const mount_table::Place& inner, const mount_table::Place& outer) {
  if (inner.device != outer.device) return false;
  auto p = inner.path.begin();
  for (const fs::path& name : outer.path) {
    if (name.empty()) continue;
    if (p == inner.path.end() || !name_fold::same(p->string(), name.string())) return false;
    ++p;
  }
  return true;
}

// A place with the names below it that are not there yet.
mount_table::Place below(mount_table::Place place, const fs::path& rest) {
  if (!rest.empty()) place.path = (place.path / rest).lexically_normal();
  return place;
}

struct Kept {
  std::vector<mount_table::Place> places;
  std::vector<std::pair<dev_t, ino_t>> files;  // the kept files that exist, by identity
};

// Adds where the thing open as `fd` lies (and, for a folder, what every mount below its route
// shows), with `rest` below it where it is not made yet; and where each is kept in effect (an
// overlay's folders, a loop device's file).
void add_kept(Kept& kept, int fd, const fs::path& rest, const std::vector<mount_table::Mount>& mounts) {
  std::vector<mount_table::Place> found;
  if (rest.empty()) {
    mount_table::Regions regions;
    if (!regions.add(fd, 0, false, mounts)) return;  // removed: nothing a later start finds there
    for (const auto& r : regions.regions()) found.push_back(r.place);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) kept.files.emplace_back(st.st_dev, st.st_ino);
  } else {
    const auto place = mount_table::place_of(fd, mounts);
    if (!place) return;
    found.push_back(below(*place, rest));
  }
  for (const auto& place : found) {
    kept.places.push_back(place);
    std::string why;
    for (const auto& k : mount_table::kept_at(place, mounts, why)) kept.places.push_back(k.place);
  }
}

Kept kept_places(const std::vector<mount_table::Mount>& mounts) {
  Kept kept;
  for (const state_folder::Held* held : {state_folder::state_folder_chosen(), state_folder::log_folder_chosen()})
    if (held != nullptr && held->fd >= 0) add_kept(kept, held->fd, {}, mounts);
  std::vector<fs::path> paths = {state_folder::usual_folder(), logger::log_dir(), state_folder::fallback_folder()};
  if (const char* d = std::getenv("ZEMBRA_LOG_DIR"); d != nullptr && *d == '/') paths.emplace_back(d);
  for (fs::path& file : sandbox_settings_files()) paths.push_back(std::move(file));
  for (const fs::path& path : paths) {
    if (!path.is_absolute()) continue;
    const Reached r = reach_configured(path);
    if (r.fd) add_kept(kept, r.fd.get(), r.rest, mounts);
  }
  return kept;
}

}  // namespace

KeptVerdict sandbox_kept_from_file_tools(const fs::path& root, std::string_view rel) {
  const auto table = mount_table::current();
  if (!table || table->empty()) return {"the mount table cannot be read", true};
  const std::vector<mount_table::Mount>& mounts = *table;
  OwnedFd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return {"the project cannot be opened", true};
  struct stat root_st {};
  if (::fstat(top.get(), &root_st) != 0) return {"the project cannot be opened", true};
  const Reached target = reach_written(std::move(top), rel);
  const auto anchor = mount_table::place_of(target.fd.get(), mounts);
  if (!anchor) return {"its place cannot be told", true};
  // A FUSE or network file system mounted inside the project (a bindfs or sshfs view) may show
  // any folder, the home folder included, and where a write through it lands cannot be told. A
  // project that itself lies on one is judged as any other.
  if (struct stat target_st {}; ::fstat(target.fd.get(), &target_st) == 0 && target_st.st_dev != root_st.st_dev)
    for (const auto& m : mounts)
      if (m.device == anchor->device && (mount_table::is_fuse(m.type) || mount_table::is_network(m.type)))
        return {"it lies in a view mounted in the project, where a write lands cannot be told", true};
  // The file itself, and where a write to it is kept in effect (an overlay's upper folder, say).
  std::vector<mount_table::Place> written = {below(*anchor, target.rest)};
  std::string why;
  for (const auto& k : mount_table::kept_at(written.front(), mounts, why)) written.push_back(k.place);
  const Kept kept = kept_places(mounts);
  struct stat st {};
  if (target.rest.empty() && ::fstat(target.fd.get(), &st) == 0)
    for (const auto& [dev, ino] : kept.files)
      if (st.st_dev == dev && st.st_ino == ino) return {"it is what a later start trusts"};
  for (const auto& w : written)
    for (const auto& k : kept.places)
      if (within_any_case(w, k)) return {"it lies in what a later start trusts"};
  return {};
}

}  // namespace zembra
