#include "sandbox/kept_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/files/link_walk.hpp"
#include "platform/files/mount_table.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/files/user_home.hpp"
#include "sandbox/command_reach.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/state_folder.hpp"

namespace zembra {

namespace fs = std::filesystem;
using ::platform::rooted_fs::OwnedFd;

namespace {

// Whether `path` is `folder` or lies in it, by their texts (both absolute and without links, as
// routes and the layout give them).
bool lies_in(const fs::path& path, const fs::path& folder) {
  const fs::path rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

bool in_any(const fs::path& path, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return lies_in(path, f); });
}

// Every route the open folder `fd` has now in this mount namespace, wherever its file system is
// mounted (mount_table::routes_to): a bind of the home folder from elsewhere, say, shows it at two.
// Nullopt where they cannot be told; none where the folder has been removed (no route leads to
// it, and nothing can be made in it any more). `told`, where given, keeps what the one look at the
// folder told (its identity, its place in its file system: for written_otherwise); `whole`, where
// given, gets the routes that show the folder itself (mount_table::routes_to).
std::optional<std::vector<fs::path>> routes_of(int fd, const std::vector<mount_table::Mount>& mounts,
                                               mount_table::Look* told = nullptr,
                                               std::vector<fs::path>* whole = nullptr) {
  mount_table::Look own;
  mount_table::Look& look = told ? *told : own;
  look = mount_table::look_at(fd, mounts);
  if (!look.known) return std::nullopt;
  if (look.removed) return std::vector<fs::path>();
  if (!look.place) return std::nullopt;
  std::vector<fs::path> routes = mount_table::routes_to(*look.place, look.device, look.inode, mounts, whole);
  if (routes.empty()) return std::nullopt;  // not even the route it was reached by
  return routes;
}

// The routes of the open folder `fd` (routes_of) that show the folder itself, not a part of it (a
// subfolder bound elsewhere): only those show its entries, so only by them could a command make or
// change one. Nullopt where they cannot be told.
std::optional<std::vector<fs::path>> whole_routes_of(int fd, const std::vector<mount_table::Mount>& mounts,
                                                     mount_table::Look* told = nullptr) {
  std::vector<fs::path> whole;
  if (!routes_of(fd, mounts, told, &whole)) return std::nullopt;
  return whole;
}

// The first of `routes` that lies in one of `folders`, or none.
const fs::path* first_in(const std::vector<fs::path>& routes, const std::vector<fs::path>& folders) {
  const auto it = std::find_if(routes.begin(), routes.end(), [&](const fs::path& r) { return in_any(r, folders); });
  return it == routes.end() ? nullptr : &*it;
}

// The folder the configured `path` names, reached as the state folder's own lookup reaches it
// (link_walk: as the kernel follows it), open. None where the folder is missing or cannot be
// reached (no command can reach it either); `refusal` set where a step refused.
OwnedFd walk_to(const fs::path& path, const link_walk::Steps& steps, std::string& refusal,
                link_walk::Reached* reached = nullptr) {
  link_walk::Walked walked = link_walk::walk_expecting_no_link(path, steps, /*folders_only=*/true, reached);
  refusal = std::move(walked.refusal);
  return walked.whole() ? std::move(walked.fd) : OwnedFd();
}

// Why a command could write what the folder open as `fd` (named `shown`) holds by a route that
// showing the folder read-only does not close: a mount below it, an overlay's folders, a loop
// device's file, lying where commands may write. Empty where none does. For a file (not a
// `folder`), the overlay's folders and the loop device's file alone.
// Why a command could write what `fd` is (for a `folder`, or holds) by a route no bind closes
// (CommandReach): `look` is what routes_of told of it against `mounts`, told again where its place
// was not told or that is not the reach's own table.
std::string written_otherwise(const CommandReach& reach, int fd, bool folder,
                              const std::vector<mount_table::Mount>& mounts, const mount_table::Look& look) {
  if (!look.place || &mounts != &reach.mounts())
    return folder ? reach.reaches_by_other_routes(fd) : reach.writes_by_other_routes(fd);
  return folder ? reach.reaches_by_other_routes(look) : reach.writes_by_other_routes(look);
}

// The reason written_otherwise's `why` gives for what a later start trusts, named `shown`.
std::string written_another_way(const fs::path& shown, const std::string& why) {
  return why.empty() ? why : "'" + shown.string() + "', which a later start trusts, is written another way: " + why;
}

std::string by_other_routes(const fs::path& shown, int fd, const CommandReach& reach, bool folder,
                            const std::vector<mount_table::Mount>& mounts, const mount_table::Look& look) {
  return written_another_way(shown, written_otherwise(reach, fd, folder, mounts, look));
}

// What the kept folders' judgement learns of a folder it keeps, by its identity: the state folder
// is met as the folder this run holds, mostly again as the log folder, and again at the end of the
// walk of its configured name; its routes and other routes are told once for all three. Kept for
// that judgement alone, against the mount table it uses, with the folder held open so that its
// identity names no other folder meanwhile.
struct KeptLook {
  OwnedFd held;
  mount_table::Look look;
  std::optional<std::vector<fs::path>> routes;   // routes_of
  std::optional<std::string> written_otherwise;  // told where first asked
};
using KeptLooks = std::map<std::pair<dev_t, ino_t>, KeptLook>;

// What `looks` keeps of the folder open as `fd`, its routes told where it keeps nothing yet; where
// the folder cannot be held, told into `alone` for this one asker.
KeptLook& kept_look(int fd, const std::vector<mount_table::Mount>& mounts, KeptLooks& looks, KeptLook& alone) {
  if (struct stat st {}; ::fstat(fd, &st) == 0) {
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    if (const auto it = looks.find(key); it != looks.end()) return it->second;
    if (OwnedFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); held) {
      KeptLook& kept = looks[key];
      kept.held = std::move(held);
      kept.routes = routes_of(fd, mounts, &kept.look);
      return kept;
    }
  }
  alone.routes = routes_of(fd, mounts, &alone.look);
  return alone;
}

// Why a command could write what the kept folder `kept` (open as `fd`) holds by a route no bind
// closes, named `shown` (by_other_routes), told once per folder.
std::string kept_by_other_routes(KeptLook& kept, const fs::path& shown, int fd, const CommandReach& reach,
                                 const std::vector<mount_table::Mount>& mounts) {
  if (!kept.written_otherwise) kept.written_otherwise = written_otherwise(reach, fd, /*folder=*/true, mounts, kept.look);
  return written_another_way(shown, *kept.written_otherwise);
}

// What one judgement learns of a folder on the way, by its identity, for the walks it makes after:
// the secrets' links mostly lie in the same few folders (the home, ~/.ssh, ~/.config). Kept for
// that judgement alone, against the mount table it uses, with the folder held open so that its
// identity names no other folder meanwhile.
struct FolderLook {
  OwnedFd held;
  std::optional<std::vector<fs::path>> whole_routes;
  std::string written_otherwise;  // by a route no bind closes (CommandReach::writes_by_other_routes)
};
using FolderLooks = std::map<std::pair<dev_t, ino_t>, FolderLook>;

// The steps of the walk to `path` (a kept folder, a kept file, or a hidden secret, `shown` as the
// reasons name it) under bubblewrap: a link on the way that lies in a place commands may write
// (`writable`) at any route refuses, and so does a ".." up into such a place (a command could put a
// link, or another folder, in place of the folder the walk leaves, and the path would lead
// elsewhere), as does a folder reached so far that is also written by a route no bind closes, or
// one whose routes cannot be told. Where a folder on the way is missing at a route a command may
// write, it is made (0700) where `make` says so, so that what is kept can be shown read-only instead
// of made by a command; else the walk refuses there. `looks`, where given, keeps what is learnt of
// each folder on the way for the walks after (FolderLook).

link_walk::Steps bwrap_steps(const std::string& shown, const std::vector<fs::path>& writable,
                             const std::vector<mount_table::Mount>& mounts, const CommandReach& reach, bool make,
                             std::shared_ptr<FolderLooks> looks = nullptr) {
  const std::string untold = "the place of " + shown + " cannot be told";
  // The folder open as `here`: its whole routes, and why it is written by a route no bind closes (an
  // overlay's folder, a loop device's file: a command could repoint a link in it, or make what is
  // missing there), its place told once for both; looked at once per judgement where `looks` keeps
  // what was learnt.
  auto learn = [&mounts, &reach](int here) -> std::pair<std::optional<std::vector<fs::path>>, std::string> {
    mount_table::Look told;
    auto routes = whole_routes_of(here, mounts, &told);
    return {std::move(routes), written_otherwise(reach, here, /*folder=*/false, mounts, told)};
  };
  auto look = [=](int here) -> std::pair<std::optional<std::vector<fs::path>>, std::string> {
    struct stat st {};
    if (!looks || ::fstat(here, &st) != 0) return learn(here);
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = looks->find(key);
    if (it == looks->end()) {
      OwnedFd held(::fcntl(here, F_DUPFD_CLOEXEC, 0));
      auto [routes, why] = learn(here);
      it = looks->emplace(key, FolderLook{std::move(held), std::move(routes), std::move(why)}).first;
    }
    if (!it->second.held) return learn(here);
    return {it->second.whole_routes, it->second.written_otherwise};
  };
  // Where the entry `name` of the folder open as `here` could be changed by a command: `how` it is
  // taken.
  auto changeable = [=, &writable](int here, const std::string& name, const std::string& how) -> std::string {
    const auto [at, other] = look(here);
    if (!at || at->empty()) return untold;
    if (!other.empty()) return "the way to " + shown + " is written another way: " + other;
    if (const fs::path* route = first_in(*at, writable))
      return shown + " leads through " + how + " '" + (*route / name).string() +
             "', which commands run without approval may change";
    return {};
  };
  link_walk::Steps steps;
  steps.at_link = [=](int here, const std::string& name) { return changeable(here, name, "the link"); };
  // `mounts` by reference: a copy of a reference copies the whole table, at every copy of the steps.
  steps.at_up = [=, &mounts](int here, int above) {
    const auto place = mount_table::place_of(here, mounts);
    if (!place) return untold;
    return changeable(above, place->path.filename().string(), "the folder, then up out of it,");
  };
  steps.at_stop = [=, &writable](int here, const std::string& name, bool missing, bool& made) -> std::string {
    const auto [at, other] = learn(here);
    if (!at || at->empty()) return untold;
    if (!other.empty()) return "the way to " + shown + " is written another way: " + other;
    const fs::path* route = first_in(*at, writable);  // named in the reason: the way a command has
    if (!route) return {};  // where no command may make or change anything
    if (!missing)
      return shown + " cannot be reached: '" + (*route / name).string() +
             "', which commands run without approval may change, stands in the way";
    if (!make)
      return shown + " does not exist, and commands run without approval may make it: '" + (*route / name).string() +
             "' is missing";
    if (::mkdirat(here, name.c_str(), 0700) != 0 && errno != EEXIST)
      return "'" + (*route / name).string() + "' cannot be made (" + std::strerror(errno) + ")";
    made = true;
    return {};
  };
  return steps;
}

// How the reasons name what a later start trusts.
std::string kept_shown(const fs::path& path) { return "'" + path.string() + "', which a later start trusts,"; }

// The routes now of the folder the configured `path` names (see walk_to). Where the folder is
// missing in a place commands may write (`writable`) at any route, it is made (0700), so that it
// can be shown read-only instead of made by a command. None where it is missing elsewhere or
// cannot be reached; `refusal` set where a link on the way lies in a writable place at any route,
// where the folder or the way to it is also written by a route no bind closes, or where the routes
// cannot be told.
std::vector<fs::path> configured_routes(const fs::path& path, const std::vector<fs::path>& writable,
                                        const std::vector<mount_table::Mount>& mounts, const CommandReach& reach,
                                        std::string& refusal, link_walk::Reached* reached, KeptLooks& looks) {
  const OwnedFd folder =
      walk_to(path, bwrap_steps(kept_shown(path), writable, mounts, reach, /*make=*/true), refusal, reached);
  if (!folder) return {};
  KeptLook alone;
  KeptLook& kept = kept_look(folder.get(), mounts, looks, alone);
  refusal = kept_by_other_routes(kept, path, folder.get(), reach, mounts);
  if (!refusal.empty()) return {};
  if (!kept.routes) refusal = "the place of '" + path.string() + "' cannot be told";
  return kept.routes ? *kept.routes : std::vector<fs::path>();
}

// The routes now of the file `path` (the user settings file, its key file), each to be hidden:
// reached as the kernel reaches it when a later start opens it (links on the way and at the end
// followed, ".." from where the walk has got to), with the steps above, but nothing made on the way.
// A file cannot be shown read-only where it is missing, and an empty one made in its place would be
// read by a later start: `refusal` is set where it is missing at a route a command may write (a
// command could make it), where it is reached through a link or a ".." a command could change (a
// link the user keeps outside every writable place, to a dotfiles folder say, is followed), where
// it is written by a route no bind closes, where it has another name (a hard link no route shows),
// or where its routes cannot be told. None where it is missing elsewhere.
std::vector<fs::path> file_routes(const fs::path& path, const std::vector<fs::path>& writable,
                                  const std::vector<mount_table::Mount>& mounts, const CommandReach& reach,
                                  std::string& refusal, link_walk::Reached* reached) {
  const std::string untold = "the place of '" + path.string() + "' cannot be told";
  link_walk::Walked file = link_walk::walk_expecting_no_link(
      path, bwrap_steps(kept_shown(path), writable, mounts, reach, /*make=*/false), /*folders_only=*/false, reached);
  refusal = std::move(file.refusal);
  if (!file.whole()) return {};
  mount_table::Look look;
  auto routes = routes_of(file.fd.get(), mounts, &look);
  if (!look.known) {
    refusal = untold;
    return {};
  }
  refusal = by_other_routes(path, file.fd.get(), reach, /*folder=*/false, mounts, look);
  if (!refusal.empty()) return {};
  if (S_ISREG(look.mode) && look.links > 1) {
    refusal = "'" + path.string() + "', which a later start trusts, has another name, which no route shows";
    return {};
  }
  if (!routes) refusal = untold;
  return routes ? std::move(*routes) : std::vector<fs::path>();
}

// The state folder a start takes where it is safe for its project, and the log folder
// $ZEMBRA_LOG_DIR names.
std::vector<fs::path> configured_folders() {
  std::vector<fs::path> folders;
  if (fs::path usual = state_folder::usual_folder(); !usual.empty()) folders.push_back(std::move(usual));
  if (const char* d = std::getenv("ZEMBRA_LOG_DIR"); d != nullptr && *d == '/') folders.emplace_back(d);
  return folders;
}

// Why a command the fallback confines could change what the configured folder `path` holds for a
// later start, judged against `reach`: the folder lies where commands may write, or such a place
// lies in it; or it is missing and the nearest folder on the way lies there (a command could make
// it); or a link on the way lies there (a command could repoint it), or a ".." leads up into such a
// place (a command could put a link or another folder in place of the one it leaves). Empty where
// none of these holds.
link_walk::Steps reach_steps(const std::string& named, const CommandReach& reach) {
  link_walk::Steps steps;
  steps.at_link = [&](int here, const std::string& name) -> std::string {
    const std::string why = reach.writes(here);
    return why.empty() ? why
                      : named + "leads through the link '" + name +
                            "', which commands run without approval may repoint (of the folder that holds it: " + why + ")";
  };
  steps.at_up = [&](int, int above) -> std::string {
    const std::string why = reach.writes(above);
    return why.empty() ? why
                       : named + "leads up out of a folder that commands run without approval may move or replace "
                                 "(of the folder that holds it: " + why + ")";
  };
  steps.at_stop = [&](int here, const std::string& name, bool missing, bool&) -> std::string {
    const std::string why = reach.writes(here);
    if (why.empty()) return why;
    return missing ? named + "does not exist, and commands run without approval may make it: '" + name +
                         "' is missing (of the folder it would be made in: " + why + ")"
                   : named + "cannot be reached, and commands run without approval may change '" + name +
                         "', which stands in the way (of the folder that holds it: " + why + ")";
  };
  return steps;
}

std::string within_reach(const fs::path& path, const CommandReach& reach) {
  const std::string named = "'" + path.string() + "', which a later start trusts, ";
  const link_walk::Steps steps = reach_steps(named, reach);
  std::string refusal;
  const OwnedFd folder = walk_to(path, steps, refusal);
  if (!refusal.empty() || !folder) return refusal;
  // A project of this session inside the folder would be the commands' to write, though not
  // another start's project.
  const std::string why = reach.reaches(folder.get());
  return why.empty() ? why : named + "lies within reach of commands run without approval: " + why;
}

// The same for the file `path` (the user settings file, its key file), reached as the kernel
// reaches it when a later start opens it (a link the user keeps, to a dotfiles folder say, followed
// and its target judged alike), with the steps above: then the file where a command may write it,
// or missing where a command could make it, or with a second name (a hard link, which may lie
// anywhere).
std::string file_within_reach(const fs::path& path, const CommandReach& reach) {
  const std::string named = "'" + path.string() + "', which a later start trusts, ";
  link_walk::Walked file = link_walk::walk_expecting_no_link(path, reach_steps(named, reach));
  if (!file.whole()) return file.refusal;  // else missing or out of reach where no command can change that
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return named + "cannot be told apart from what commands may change";
  if (S_ISREG(st.st_mode) && st.st_nlink > 1)  // a second name, which no place of it shows
    return named + "has another name (a hard link), which may lie within reach of commands run without approval";
  const std::string why = reach.writes(file.fd.get());
  return why.empty() ? why : named + "lies within reach of commands run without approval: " + why;
}

}  // namespace

std::string sandbox_secrets_held(const bwrap::Spec& spec, const fs::path& root, const SecretsFound* found,
                                 const CommandReach* shared) {
  std::optional<CommandReach> made;  // made only for a secret the kernel names otherwise, where none is shared
  const CommandReach* reach = shared;
  const auto looks = std::make_shared<FolderLooks>();
  link_walk::Reached reached;  // the ways the walks share (the home's, mostly), opened once
  // Walks `secret` with the steps that judge each link and ".." on the way (the mount table and the
  // places commands may write looked up for the first of them only); `held`, where given, is what
  // the layout hides there, which the walk must reach.
  auto judge = [&](const fs::path& secret, int held) -> std::string {
    if (!reach) reach = &made.emplace(CommandReach::of(root, mount_table::current()));
    // The secrets lie mostly in the home: its way taken in one lookup where it holds no link.
    if (reached.folders.empty()) link_walk::reach_directly(user_home::home_folder(), reached);
    if (reach->mounts().empty()) return "the mount table cannot be read";
    link_walk::Steps steps = bwrap_steps("the secret '" + secret.string() + "'", spec.writable, reach->mounts(), *reach,
                                         /*make=*/false, looks);
    steps.at_stop = nullptr;  // where the walk cannot go on, nothing lies for the layout to hide
    link_walk::Walked walked = link_walk::walk(secret, steps, /*folders_only=*/false, &reached);
    if (!walked.refusal.empty() || held < 0) return walked.refusal;
    // What was judged is what the layout hides: the host may have repointed a link in between.
    struct stat judged {}, hidden {};
    if (!walked.whole() || ::fstat(walked.fd.get(), &judged) != 0 || ::fstat(held, &hidden) != 0 ||
        judged.st_dev != hidden.st_dev || judged.st_ino != hidden.st_ino)
      return "the way to the secret '" + secret.string() + "' changed while it was judged";
    return {};
  };
  if (found) {
    // What the layout's hiding reached, by the very descriptors: only the names a link or ".." lies
    // on the way of are walked.
    for (const SecretsFound::Found& f : found->found)
      if (!f.direct)
        if (std::string why = judge(f.name, f.reached.get()); !why.empty()) return why;
    return {};
  }
  const fs::path home = user_home::home_folder();
  for (const fs::path& secret : sandbox_hidden_files_present(home)) {
    // Only what is there to hide: a missing name, a dangling link or a device shows nothing, whatever
    // a command makes of the way to it.
    const OwnedFd fd(::open(secret.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) continue;
    // Where the kernel names what it reached by the very name, no link or ".." lies on the way: the
    // walk below is for the others.
    if (const auto route = mount_table::route_of(fd.get()); route && route->native() == secret.lexically_normal().native())
      continue;
    if (std::string why = judge(secret, -1); !why.empty()) return why;
  }
  return {};
}

namespace {

// The covers the layout makes, as it makes them: an empty folder (--tmpfs p --remount-ro p), an
// empty file (--ro-bind /dev/null p).
std::vector<fs::path> covers_of(const bwrap::Layout& layout) {
  std::vector<fs::path> covers;
  const std::vector<std::string>& h = layout.hide;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i] == "--tmpfs" && i + 1 < h.size()) covers.emplace_back(h[i + 1]);
    else if (h[i] == "--ro-bind" && i + 2 < h.size() && h[i + 1] == "/dev/null") covers.emplace_back(h[i + 2]);
  }
  return covers;
}

}  // namespace

std::string sandbox_settings_only_covered(const bwrap::Spec& spec, const bwrap::Layout& layout) {
  std::vector<std::pair<fs::path, struct stat>> settings;
  for (const fs::path& file : sandbox_settings_files())
    if (struct stat st {}; ::stat(file.c_str(), &st) == 0) settings.emplace_back(file, st);
  if (settings.empty()) return {};
  for (const fs::path& cover : covers_of(layout)) {
    // Elsewhere the view is read-only: uncovered, it could be read for a moment, not written.
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(cover, ec);
    if (!in_any(cover, spec.writable) && (ec || !in_any(real, spec.writable))) continue;
    struct stat st {};
    if (::stat(cover.c_str(), &st) != 0) continue;
    for (const auto& [file, s] : settings)
      if (s.st_dev == st.st_dev && s.st_ino == st.st_ino)
        return "'" + file.string() + "', which a later start trusts, can only be covered where commands may write, "
               "and a save by rename on the host would uncover it while a command runs";
  }
  return {};
}

std::vector<fs::path> sandbox_covers_to_watch(const bwrap::Spec& spec, const bwrap::Layout& layout,
                                              const fs::path& root) {
  std::vector<fs::path> covers;
  if (layout.hide.empty()) return covers;
  std::error_code ec;
  const fs::path project = fs::weakly_canonical(root, ec);
  std::vector<fs::path> shown = spec.writable;
  shown.insert(shown.end(), spec.read_only.begin(), spec.read_only.end());
  for (fs::path& cover : covers_of(layout)) {
    if (in_any(cover, spec.private_folders) && !in_any(cover, shown)) continue;
    // Where it really lies, as the bind that covers it finds it.
    const fs::path real = fs::weakly_canonical(cover, ec);
    if (!ec && !project.empty() && lies_in(real, project)) continue;
    if (std::find(covers.begin(), covers.end(), cover) == covers.end()) covers.push_back(std::move(cover));
  }
  return covers;
}

std::string sandbox_kept_folders_read_only(bwrap::Spec& spec, const fs::path& root, const CommandReach* shared) {
  std::optional<CommandReach> made;
  const CommandReach& reach = shared ? *shared : made.emplace(CommandReach::of(root, mount_table::current()));
  const std::vector<mount_table::Mount>& mounts = reach.mounts();
  if (mounts.empty()) return "the mount table cannot be read";
  // A read-only bind closes no route that such a view gives.
  if (std::string why = reach.untold_views(); !why.empty()) return why;
  // Every route at which a kept folder shows, each judged on its own: read-only wherever a command
  // could otherwise write it.
  std::vector<fs::path> targets;
  auto add = [&](const std::vector<fs::path>& routes) {
    for (const fs::path& route : routes)
      if (!route.empty() && std::find(targets.begin(), targets.end(), route) == targets.end()) targets.push_back(route);
  };
  KeptLooks looks;
  for (const state_folder::Held* held : {&state_folder::for_project(root), &state_folder::log_folder(root)}) {
    if (held->fd < 0) continue;
    KeptLook alone;
    KeptLook& kept = kept_look(held->fd, mounts, looks, alone);
    if (!kept.routes) return "the place of '" + held->shown.string() + "' cannot be told";
    if (kept.routes->empty()) continue;  // removed: nothing reaches it any more
    if (std::string why = kept_by_other_routes(kept, held->shown, held->fd, reach, mounts); !why.empty()) return why;
    add(*kept.routes);
  }
  link_walk::Reached reached;  // the ways the walks below share (the home's, mostly), opened once
  for (const fs::path& folder : configured_folders()) {
    std::string refusal;
    const std::vector<fs::path> routes =
        configured_routes(folder, spec.writable, mounts, reach, refusal, &reached, looks);
    if (!refusal.empty()) return refusal;
    add(routes);
  }
  // The user settings file and its key file: hidden at every route that shows them (as at the
  // path they are named by, where the layout hides them already).
  std::vector<fs::path> files;
  for (const fs::path& file : sandbox_settings_files()) {
    std::string refusal;
    for (fs::path& route : file_routes(file, spec.writable, mounts, reach, refusal, &reached))
      if (std::find(files.begin(), files.end(), route) == files.end()) files.push_back(std::move(route));
    if (!refusal.empty()) return refusal;
  }
  for (const fs::path& target : targets) {
    // A folder that holds a place commands may write is left as the layout has it: read-only but
    // for that place. One in a folder the layout replaces with a private one is not shown at all.
    const bool writable = in_any(target, spec.writable);
    if (std::any_of(spec.writable.begin(), spec.writable.end(),
                    [&](const fs::path& w) { return lies_in(w, target); }))
      continue;
    if (!writable && in_any(target, spec.private_folders)) continue;
    spec.read_only.push_back(target);
    if (writable) sandbox_bind_the_way(spec, target);
  }
  const fs::path home = files.empty() ? fs::path() : sandbox_real_home();
  for (const fs::path& file : files) {
    const bool writable = in_any(file, spec.writable);
    if (!writable && in_any(file, spec.private_folders)) continue;
    if (writable) {
      if (std::find(spec.hidden.begin(), spec.hidden.end(), file) == spec.hidden.end()) spec.hidden.push_back(file);
      sandbox_bind_the_way(spec, file);
    } else {
      sandbox_leave_out(spec, file, home);  // a save by rename (a second start's sign-in) uncovers nothing
    }
  }
  return {};
}

std::string sandbox_kept_folders_out_of_reach(const fs::path& root) {
  const std::vector<fs::path> folders = configured_folders();
  const std::vector<fs::path> files = sandbox_settings_files();
  if (folders.empty() && files.empty()) return {};
  const CommandReach reach = CommandReach::of(root);
  if (std::string why = reach.untold_views(); !why.empty()) return why;
  for (const fs::path& folder : folders)
    if (std::string why = within_reach(folder, reach); !why.empty()) return why;
  for (const fs::path& file : files)
    if (std::string why = file_within_reach(file, reach); !why.empty()) return why;
  return {};
}

}  // namespace zembra
