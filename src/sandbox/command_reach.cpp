#include "sandbox/command_reach.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files/rooted_fs.hpp"

namespace zembra {

namespace fs = std::filesystem;
using ::platform::rooted_fs::OwnedFd;

namespace {

// Entries of the temporary folder looked at for the commands' run folders.
constexpr int kTempEntriesCap = 1 << 20;

std::string cannot_tell(const std::string& what) {
  return "the place of " + what + " in its file system cannot be told (" + std::strerror(errno) + ")";
}

}  // namespace

CommandReach CommandReach::of(const fs::path& root) { return of(root, mount_table::current()); }

CommandReach CommandReach::of(const fs::path& root, std::vector<mount_table::Mount> mounts) {
  return of(root, std::make_shared<const std::vector<mount_table::Mount>>(std::move(mounts)));
}

CommandReach CommandReach::of(const fs::path& root, std::shared_ptr<const std::vector<mount_table::Mount>> mounts) {
  return of(sandbox_writable_places(root), std::move(mounts));
}

CommandReach CommandReach::of(SandboxWritablePlaces places, std::shared_ptr<const std::vector<mount_table::Mount>> mounts) {
  CommandReach reach;
  reach.places_ = std::move(places);
  reach.table_ = mounts ? std::move(mounts) : std::make_shared<const std::vector<mount_table::Mount>>();
  if (reach.mounts().empty()) {
    reach.blind_ = "the mount table cannot be read";
    return reach;
  }
  for (std::size_t i = 0; i < reach.places_.folders.size(); ++i) {
    const fs::path& place = reach.places_.folders[i];
    OwnedFd fd(::open(place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd && (errno == ENOENT || errno == ENOTDIR)) continue;  // nothing there for a command to write
    if (!fd || !reach.regions_.add(fd.get(), i, false, reach.mounts())) {
      reach.blind_ = cannot_tell("'" + place.string() + "'");
      return reach;
    }
  }
  return reach;
}

std::string CommandReach::untold_views() const {
  for (const auto& r : regions_.regions()) {
    const bool fuse = mount_table::is_fuse(r.type);
    if (!fuse && !mount_table::is_network(r.type)) continue;
    // The project's own root on such a file system (a project opened at an sshfs or NFS mount point)
    // is the project, judged as one lying below such a mount is: by where it lies in that file system.
    if (r.route_below.empty() && r.folder == 0) continue;
    const std::string kind = std::string(fuse ? "a FUSE" : "a network") + " file system ('" + r.type + "')";
    const std::string where = r.route_below.empty()
                                  ? named(r.folder) + " is " + kind + " mounted there"
                                  : "'" + (places_.folders[r.folder] / r.route_below).string() + "', inside " +
                                        named(r.folder) + ", is " + kind;
    return where + ": what commands run without approval reach through it cannot be told";
  }
  return {};
}

std::string CommandReach::named(std::size_t folder) const {
  const std::string name = "'" + places_.folders[folder].string() + "'";
  return folder == 0 ? "the project (" + name + ")" : name + ", which commands run without approval may write";
}

std::string CommandReach::writes(int fd) const { return judged(fd, false); }

std::string CommandReach::reaches(int fd) const { return judged(fd, true); }

std::string CommandReach::writes_by_other_routes(int fd) const { return judged(fd, false, /*itself=*/false); }

std::string CommandReach::reaches_by_other_routes(int fd) const { return judged(fd, true, /*itself=*/false); }

std::string CommandReach::writes_by_other_routes(const mount_table::Look& look) const {
  return judged(-1, false, /*itself=*/false, &look);
}

std::string CommandReach::reaches_by_other_routes(const mount_table::Look& look) const {
  return judged(-1, true, /*itself=*/false, &look);
}

std::string CommandReach::judged(int fd, bool or_holds, bool itself, const mount_table::Look* look) const {
  if (!blind_.empty()) return blind_;
  const auto self = look ? look->place : mount_table::place_of(fd, mounts());
  if (!self) return cannot_tell("it");
  // What is judged: the thing itself and, for a folder that will hold what Zembra keeps, whatever
  // a mount below its route shows (a route of its own to what lies there); each also where it is
  // kept in effect (an overlay's folders, a loop device's file).
  std::vector<mount_table::KeptAt> judged{{*self, {}}};
  if (or_holds) {
    const auto below = look ? mount_table::shown_below(*look, mounts()) : mount_table::shown_below(fd, mounts());
    if (!below) return cannot_tell("what is mounted below it");
    for (const auto& shown : *below) judged.push_back({shown.place, "'" + shown.mount_point.string() + "', mounted below it"});
  }
  for (std::size_t i = 0, own = judged.size(); i < own; ++i) {
    std::string why;
    auto kept = mount_table::kept_at(judged[i].place, mounts(), why);
    const std::string via = judged[i].through.empty() ? std::string() : judged[i].through + ", then ";
    if (!why.empty()) return (via.empty() ? "" : "through " + judged[i].through + ", ") + why;
    for (auto& k : kept) judged.push_back({k.place, via + k.through});
  }
  for (std::size_t i = itself ? 0 : 1; i < judged.size(); ++i) {
    const auto& j = judged[i];
    const std::string why = judged_place(j.place, or_holds);
    if (!why.empty()) return j.through.empty() ? why : "through " + j.through + ", " + why;
  }
  return {};
}

std::string CommandReach::judged_place(const mount_table::Place& self, bool or_holds) const {
  fs::path rest;
  if (const auto* r = regions_.holding(self, &rest)) {
    const fs::path shown = places_.folders[r->folder] / rest;
    return "it lies inside " + named(r->folder) + (r->route_below.empty() ? "" : " (as '" + shown.string() + "')");
  }
  if (or_holds)
    if (const auto* r = regions_.lying_in(self)) return named(r->folder) + " lies inside it";

  // The temporary folder: commands write only in their run folders there, and a temporary folder
  // inside this one would put such folders in it.
  const fs::path& temp_name = places_.temp_folder;
  OwnedFd temp(::open(temp_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!temp) return or_holds ? cannot_tell("the temporary folder '" + temp_name.string() + "'") : std::string();
  const auto temp_place = mount_table::place_of(temp.get(), mounts());
  if (!temp_place) return cannot_tell("the temporary folder '" + temp_name.string() + "'");
  if (or_holds && mount_table::within(*temp_place, self))
    return "the temporary folder '" + temp_name.string() +
           "', where commands run without approval get folders to write, lies inside it";
  if (!mount_table::within(self, *temp_place)) return {};
  OwnedFd listing(::fcntl(temp.get(), F_DUPFD_CLOEXEC, 0));
  DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
  if (dir == nullptr) return "the temporary folder '" + temp_name.string() + "' cannot be read";
  listing.release();
  std::string why;
  int looked = 0;
  for (const dirent* entry = ::readdir(dir); entry != nullptr && why.empty(); entry = ::readdir(dir)) {
    if (++looked > kTempEntriesCap) {
      why = "the temporary folder '" + temp_name.string() + "' holds too many entries to tell";
      break;
    }
    const std::string name = entry->d_name;
    if (!name.starts_with(kSandboxRunFolderPrefix)) continue;
    OwnedFd run(::openat(temp.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!run) continue;  // gone, or not a folder: nothing a command writes in
    mount_table::Regions one;
    if (!one.add(run.get(), 0, /*contents_only=*/true, mounts())) {
      // Removed since it was opened (another run ending): nothing can be made in it any more.
      if (struct stat st {}; ::fstat(run.get(), &st) == 0 && st.st_nlink == 0) continue;
      why = cannot_tell("'" + (temp_name / name).string() + "'");
    } else if (one.holding(self) != nullptr || (or_holds && one.lying_in(self) != nullptr)) {
      why = "it lies inside '" + (temp_name / name).string() +
            "', which holds the folders commands run without approval write";
    }
  }
  ::closedir(dir);
  return why;
}

}  // namespace zembra
