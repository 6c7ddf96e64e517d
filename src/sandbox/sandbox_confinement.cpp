#include "sandbox/sandbox_confinement.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <system_error>

#include "account/login.hpp"
#include "config/settings_store.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "platform/confine/bwrap_compose.hpp"
#include "platform/confine/landlock.hpp"
#include "platform/files/mount_table.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/files/user_home.hpp"
#include "platform/git/git_metadata.hpp"
#include "platform/process/cgroup.hpp"
#include "sandbox/hidden_walk.hpp"

extern char** environ;

namespace zembra {

namespace fs = std::filesystem;

namespace {

auto confinement_log() { return logger::get("sandbox"); }

std::optional<SandboxConfinement>& forced_confinement() {
  static std::optional<SandboxConfinement> forced;
  return forced;
}

std::optional<SurvivorEnding>& forced_survivor_ending() {
  static std::optional<SurvivorEnding> forced;
  return forced;
}

// The ways that need no Landlock domain: a cgroup of the command's own, else the search.
SurvivorEnding ending_without_domain() {
  static const SurvivorEnding found =
      cgroup::KillGroup::available() ? SurvivorEnding::CgroupKill : SurvivorEnding::Search;
  return found;
}

std::atomic<bool> g_domain_kill_unproven{false};

SurvivorEnding detected_survivor_ending() {
  static const SurvivorEnding found =
      landlock::scopes_signals() ? SurvivorEnding::LandlockDomain : ending_without_domain();
  return g_domain_kill_unproven && found == SurvivorEnding::LandlockDomain ? ending_without_domain() : found;
}

SandboxConfinement detect_confinement() {
  if (bwrap::usable()) {
    confinement_log()->info(
        "Commands run without the user's approval run under bubblewrap: the file system read-only but "
        "for the project, a private temporary folder and ~/.cache; no unix socket, keyring, terminal, network "
        "or capability.");
    return SandboxConfinement::Bubblewrap;
  }
  if (landlock::abi_version() >= 1) {
    const SurvivorEnding ending = detected_survivor_ending();
    confinement_log()->warn(
        "bubblewrap cannot create its namespaces here: commands run without the user's approval run under "
        "Landlock (Landlock ABI {}) with no capability, unix socket or keyring, in a new session, and {}",
        landlock::abi_version(),
        ending == SurvivorEnding::LandlockDomain
            ? "in a Landlock domain of their own: every process they start is killed at once when they end."
        : ending == SurvivorEnding::CgroupKill
            ? "in a cgroup of their own: every process they start is killed at once when they end."
            : "what they leave running is looked for and ended when they end; this kernel's Landlock cannot scope "
              "signals and no cgroup can be made here, so a process that keeps changing its PID can outrun that "
              "search and live on.");
    return SandboxConfinement::Landlock;
  }
  confinement_log()->warn(
      "Neither bubblewrap nor Landlock is available: commands run without the user's approval are limited "
      "by the command policy alone.");
  return SandboxConfinement::None;
}

// Where the kernel's own lookup of `path` lands, as it names that place: one open and one look
// at the descriptor, rather than a look at every name of the path again for each name (a path
// resolved by its texts). None where nothing lies there or the kernel does not name it here.
std::optional<std::string> reached_route(const char* path, int flags) {
  const ::platform::rooted_fs::OwnedFd fd(::open(path, O_PATH | O_CLOEXEC | flags));
  if (!fd) return std::nullopt;
  auto route = mount_table::route_of(fd.get());
  if (!route || route->native().ends_with(" (deleted)")) return std::nullopt;
  return route->native();
}

fs::path real_or_same(const fs::path& p) {
  if (auto route = reached_route(p.c_str(), 0)) return fs::path(std::move(*route));
  // Where the kernel cannot name it (no /proc, say), by the path's texts.
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  return ec ? p : real;
}

// Whether an environment variable's name says it holds a secret. PWD and OLDPWD are the shell's
// working folders, not passwords; any other name holding PWD is taken for one.
bool names_a_secret(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const parts[] = {"TOKEN",       "SECRET",   "PASSWORD", "PASSWD",     "CREDENTIAL",
                                      "API_KEY",     "APIKEY",   "ACCESS_KEY", "PRIVATE_KEY", "AUTH_KEY",
                                      "WEBHOOK",     "AUTH_CONFIG"};
  for (const char* part : parts)
    if (upper.find(part) != std::string::npos) return true;
  if (upper.find("PWD") != std::string::npos && upper != "PWD" && upper != "OLDPWD") return true;
  for (const char* suffix : {"_PAT", "_JWT", "_DSN"})
    if (upper.ends_with(suffix)) return true;
  // Zembra's own settings name its backend and its keys: none is the command's business.
  for (const char* prefix : {"AWS_", "AZURE_", "ZEMBRA_"})
    if (upper.starts_with(prefix)) return true;
  return false;
}

// Whether a value holds a URL with a password in it ("postgres://user:secret@host/db"), anywhere
// in it (a list of URLs, say).
bool holds_url_password(std::string_view value) {
  for (std::size_t at = value.find("://"); at != std::string_view::npos; at = value.find("://", at + 3)) {
    // The scheme before it: letters, digits, '+', '-', '.'.
    std::size_t start = at;
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(value[start - 1])) || value[start - 1] == '+' ||
                         value[start - 1] == '-' || value[start - 1] == '.'))
      --start;
    if (start == at) continue;
    // The user information ends at the first '@'. A password is often written unescaped, so a '/',
    // '?' or '#' in it is allowed for: taking a harmless value for a secret costs little.
    const std::string_view rest = value.substr(at + 3);
    const std::string_view url = rest.substr(0, rest.find_first_of(" \t\n"));
    const std::size_t userinfo_end = url.find('@');
    if (userinfo_end != std::string_view::npos && url.substr(0, userinfo_end).find(':') != std::string_view::npos)
      return true;
  }
  return false;
}

// Whether `path` is `folder` or lies in it, by their texts (both absolute and without links, as the
// mount table and the layout give them).
bool lies_in(const fs::path& path, const fs::path& folder) {
  // By their texts, without splitting either into parts, where neither holds a "." or ".." step or
  // a doubled slash (a route never does); else by their parts.
  auto dotted = [](std::string_view t) {
    for (std::size_t at = t.find("/."); at != std::string_view::npos; at = t.find("/.", at + 1)) {
      const std::string_view rest = t.substr(at + 2);
      if (rest.empty() || rest.front() == '/' || (rest.front() == '.' && (rest.size() == 1 || rest[1] == '/')))
        return true;
    }
    return t.starts_with(".") || t.find("//") != std::string_view::npos;
  };
  std::string_view p = path.native();
  std::string_view f = folder.native();
  if (dotted(p) || dotted(f) || p.empty() || f.empty() || (p.front() == '/') != (f.front() == '/')) {
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
  }
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
  if (!p.starts_with(f)) return false;
  return p.size() == f.size() || f == "/" || p[f.size()] == '/';
}

// Whether `a` and `b` name the same path as std::filesystem compares them (name by name), by
// their texts where they can differ no other way: only a doubled separator makes two texts
// compare equal.
bool same_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  if (a.native().find("//") == std::string::npos && b.native().find("//") == std::string::npos) return false;
  return a == b;
}

bool holds(const std::vector<fs::path>& list, const fs::path& p) {
  return std::any_of(list.begin(), list.end(), [&](const fs::path& each) { return same_path(each, p); });
}

// The host's mounts of a POSIX message queue file system that a command under `spec` would see.
// Opening a queue's file there, to read, gives a descriptor of the host's queue: its messages and
// its notification are the user's programs', whatever IPC namespace the command has. `--ro-bind /
// /` shows every mount below, wherever it lies, and so do the project's and the other folders'
// binds; left out are only those no bind shows again under what the layout replaces (/dev, /proc,
// the private folders), and those another mount covers on the host (the command's tree is a copy
// of this one, so it covers them there too; the file-system type at the path tells).
std::vector<fs::path> queue_mounts_in_view(const bwrap::Spec& spec) {
  constexpr long kQueueFileSystem = 0x19800202;  // its statfs type; no kernel header names it
  std::vector<fs::path> found;
  const auto table = mount_table::current();
  for (const mount_table::Mount* m : mount_table::of_type(*table, "mqueue")) {
    if (!m->mount_point.is_absolute()) continue;
    const fs::path& at = m->mount_point;
    auto under_any = [&](const std::vector<fs::path>& folders) {
      return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return lies_in(at, f); });
    };
    const bool replaced = lies_in(at, "/dev") || lies_in(at, "/proc") || under_any(spec.private_folders);
    if (replaced && !under_any(spec.writable) && !under_any(spec.read_only)) continue;
    struct statfs st {};
    if (::statfs(at.c_str(), &st) != 0 || st.f_type != kQueueFileSystem) continue;
    if (std::find(found.begin(), found.end(), at) == found.end()) found.push_back(at);
  }
  return found;
}

// Every route at which what `path` leads to shows in this mount namespace, none of them through
// a link: the kernel's own lookup opens it, following each link on the way and at the end as it
// follows them for a command (a dotfiles folder, a store outside the home, a relative or an
// absolute target alike), and the mount table gives the other routes to the same file or folder (a
// bind of the home folder from elsewhere, say). None where nothing lies there (a missing name, a
// dangling link, a loop of links: the command's lookup finds nothing either) or where a device is
// all that lies there (a history kept as a link to /dev/null): no secret is kept in one.
// Where `kept` is given, what was reached is left open there (where a route was found); `folder`
// tells whether it is a folder.
std::vector<fs::path> routes_of_what_lies_at(const fs::path& path, const std::vector<mount_table::Mount>& mounts,
                                             ::platform::rooted_fs::OwnedFd* kept, bool& folder) {
  ::platform::rooted_fs::OwnedFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return {};
  folder = S_ISDIR(st.st_mode);
  std::vector<fs::path> routes;
  // The route the kernel's lookup reached it by is among them.
  if (const auto place = mount_table::place_of(fd.get(), mounts))
    routes = mount_table::routes_to(*place, st.st_dev, st.st_ino, mounts);
  if (!routes.empty()) {
    if (kept) *kept = std::move(fd);
    return routes;
  }
  // Where the mount table cannot tell (a mount it does not list), that route alone, as the kernel
  // names it.
  if (auto route = mount_table::route_of(fd.get()); route && !route->native().ends_with(" (deleted)"))
    routes.push_back(std::move(*route));
  if (kept && !routes.empty()) *kept = std::move(fd);
  return routes;
}

}  // namespace

void sandbox_bind_the_way(bwrap::Spec& spec, const fs::path& target) {
  fs::path outer;
  for (const fs::path& w : spec.writable)
    if (lies_in(target, w) && (outer.empty() || lies_in(outer, w))) outer = w;
  if (outer.empty()) return;
  fs::path on_the_way = outer;
  const fs::path rest = target.lexically_relative(outer);
  for (auto part = rest.begin(); part != rest.end(); ++part) {
    if (std::next(part) == rest.end()) break;  // the target itself: shown read-only or hidden
    on_the_way /= *part;
    if (!holds(spec.held_in_place, on_the_way))
      spec.held_in_place.push_back(on_the_way);
  }
}

fs::path sandbox_real_home() {
  const fs::path home = user_home::home_folder();
  return home.empty() ? home : real_or_same(home).lexically_normal();
}

void sandbox_leave_out(bwrap::Spec& spec, const fs::path& route, const fs::path& home) {
  if (!holds(spec.hidden, route)) spec.hidden.push_back(route);
  // The folders that hold it, up to the home folder where it lies there (a command sees none of
  // them as the host has it, so a folder of the home renamed or made again is no way in); elsewhere
  // (a store, a second route to the home) its own folder.
  const bool in_home = !home.empty() && home != home.root_path() && lies_in(route, home) && route != home;
  for (fs::path folder = route.parent_path(); folder != folder.root_path() && !folder.empty();
       folder = folder.parent_path()) {
    if (!holds(spec.fresh, folder)) spec.fresh.push_back(folder);
    if (!in_home || folder == home) break;
  }
}

namespace {

// sandbox_hide_where_they_lie, `home` the home folder as sandbox_real_home() gives it (looked up
// once per layout).
void hide_where_they_lie(bwrap::Spec& spec, const std::vector<fs::path>& paths,
                         const std::vector<mount_table::Mount>& mounts, SecretsFound* found, const fs::path& home) {
  auto in_any = [](const fs::path& p, const std::vector<fs::path>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return lies_in(p, f); });
  };
  std::vector<fs::path> shown;  // what the layout binds again: a route there is hidden on top of it
  shown.insert(shown.end(), spec.writable.begin(), spec.writable.end());
  shown.insert(shown.end(), spec.read_only.begin(), spec.read_only.end());
  // The names of the list, then the links found in what they hide (a dotfiles manager's per-file
  // links), each hidden where it leads too. A route hidden already is not looked in again, so a
  // link that leads back into a hidden folder ends the chain.
  std::vector<fs::path> names = paths;
  std::vector<fs::path> looked_in;
  for (std::size_t i = 0; i < names.size(); ++i) {
    ::platform::rooted_fs::OwnedFd reached;
    bool folder = false;
    std::vector<fs::path> routes =
        routes_of_what_lies_at(names[i], mounts, found && i < paths.size() ? &reached : nullptr, folder);
    if (reached) {
      // Its name is a route to it where no link or ".." lies on the way (a route holds none).
      const fs::path name = names[i].lexically_normal();
      const bool direct = holds(routes, name);
      found->found.push_back({name, std::move(reached), direct});
    }
    for (fs::path& route : routes) {
      // Where the layout puts folders of its own (/dev, /proc, the private /tmp and /run), the
      // host's files are not seen: nothing there to hide, and no name leads there.
      const bool replaced =
          lies_in(route, "/dev") || lies_in(route, "/proc") || in_any(route, spec.private_folders);
      if (replaced && !in_any(route, shown)) continue;
      // A link found in a hidden folder may lead anywhere (`~/.x -> ~`, `-> /`): where its target
      // holds what commands are shown (the project, the cache) or is the root or the home, hiding it
      // would take those away and the command could not start. Only the link itself is hidden then.
      if (i >= paths.size() &&
          (route == route.root_path() || route == home ||
           std::any_of(shown.begin(), shown.end(), [&](const fs::path& s) { return lies_in(s, route); })))
        continue;
      if (holds(looked_in, route)) continue;
      looked_in.push_back(route);
      // The whole folder is walked for links, within a budget past large browser profiles; the walk
      // is kept between commands and only what changed is walked again (hidden_walk). A walk cut
      // short by the budget makes commands ask (a link past it would lead to a target left readable).
      // What lies at a route of a file is that file (routes_to checks it; a mount's root can lie
      // below a file's name only once removed, an empty folder): it holds no links to walk.
      if (folder && !hidden_walk::links_within(route, mounts, names) && found && found->unwalked.empty())
        found->unwalked = route;
      if (holds(spec.hidden, route)) continue;
      // In a place commands may write, the folders on the way are bound onto themselves: a command
      // could else move them aside, with the mount on what they hold, and leave the secret itself
      // under a name no later command's layout hides. Elsewhere the secret is left out of fresh
      // folders (where the layout can make them: bwrap::Spec::fresh).
      if (in_any(route, spec.writable)) {
        sandbox_bind_the_way(spec, route);
        spec.hidden.push_back(std::move(route));
      } else {
        sandbox_leave_out(spec, route, home);
      }
    }
  }
}

}  // namespace

void sandbox_hide_where_they_lie(bwrap::Spec& spec, const std::vector<fs::path>& paths,
                                 const std::vector<mount_table::Mount>& mounts, SecretsFound* found) {
  hide_where_they_lie(spec, paths, mounts, found, sandbox_real_home());
}

namespace {

// Where the folder `path` really lies, reached as the kernel reaches it for a command (every link on
// the way and at the end followed), without a link; none where no folder lies there.
std::optional<std::string> real_folder(const std::string& path) { return reached_route(path.c_str(), O_DIRECTORY); }

// Where the folder `name`, missing in the folder `at` (a real path), would be made: the nearest
// folder on its way that exists, reached as the kernel reaches it (a link there, dangling, followed
// to where it leads, step by step, as a later lookup would follow it once its target is made), and
// the missing name in it; `last`, where given, says whether that name is the last step. None where a
// step is neither a folder nor missing, or the links loop.
std::optional<std::pair<std::string, std::string>> where_it_would_be_made(std::string at, std::string_view name,
                                                                          bool* last = nullptr) {
  std::vector<std::string> steps;  // the steps still to take, the next last
  auto take = [&](std::string_view t) {
    for (std::size_t end = t.size(); end > 0;) {
      const std::size_t slash = t.rfind('/', end - 1);
      const std::size_t from = slash == std::string_view::npos ? 0 : slash + 1;
      steps.emplace_back(t.substr(from, end - from));
      end = slash == std::string_view::npos ? 0 : slash;
    }
  };
  take(name);
  int links = 0;
  while (!steps.empty()) {
    std::string step = std::move(steps.back());
    steps.pop_back();
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      at.resize(std::max<std::size_t>(at.rfind('/'), 1));
      continue;
    }
    std::string next = (at == "/" ? std::string() : at) + "/" + step;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (last) *last = std::all_of(steps.begin(), steps.end(), [](const std::string& s) { return s.empty() || s == "."; });
      return errno == ENOENT ? std::optional(std::pair(std::move(at), std::move(step))) : std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX + 1];
      const ssize_t n = ::readlink(next.c_str(), target, PATH_MAX);
      if (n <= 0 || ++links > 40) return std::nullopt;
      const std::string_view t(target, static_cast<std::size_t>(n));
      if (t.front() == '/') at = "/";
      take(t);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    at = std::move(next);
  }
  return std::nullopt;  // there after all
}
// The folders one layout lists to learn which names of the hide list lie there, each listed once
// for all who ask (the names present, then the folders on their way): the names, and apart those
// the listing gives as folders (not links), and those it gives as links or of a type it does not
// tell. By the text of the folder as it was opened.
struct Listing {
  std::vector<std::string> names, folders, links;
  bool unread = false;
};
class Listings {
 public:
  const Listing& of(const std::string& folder) {
    auto it = listed_.find(folder);
    if (it != listed_.end()) return it->second;
    Listing l;
    // Read as the kernel gives the entries, with no stream of the C library around them (which
    // looks at the folder once more to size its buffer).
    if (const ::platform::rooted_fs::OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC));
        dir) {
      alignas(dirent64) char buffer[16384];
      ssize_t n;
      while ((n = ::getdents64(dir.get(), buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
          at += e->d_reclen;
          l.names.emplace_back(e->d_name);
          if (e->d_type == DT_DIR) l.folders.emplace_back(e->d_name);
          if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) l.links.emplace_back(e->d_name);
        }
      }
      // A folder whose reading failed part way: as one not read at all, each name left to a lookup.
      if (n < 0) l = Listing{{}, {}, {}, true};
    } else {
      l.unread = true;
    }
    std::sort(l.names.begin(), l.names.end());
    std::sort(l.folders.begin(), l.folders.end());
    std::sort(l.links.begin(), l.links.end());
    return listed_.emplace(folder, std::move(l)).first->second;
  }

 private:
  std::unordered_map<std::string, Listing> listed_;
};

// `path` without a trailing slash (but the root).
std::string without_slash(const fs::path& path) {
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Whether the text `path` lies below the text `folder` (both absolute and normal).
bool below(std::string_view path, std::string_view folder) {
  return !folder.empty() && path.size() > folder.size() && path.starts_with(folder) &&
         (folder.back() == '/' || path[folder.size()] == '/');
}

}  // namespace

namespace {

// `paths`, then `more` (the list is shared, not copied to add to it).
// `real_home`: the home folder as sandbox_real_home() gives it.
void leave_out_names(bwrap::Spec& spec, const std::vector<fs::path>& paths, const std::vector<fs::path>& more,
                     Listings& listings, fs::path* unjudged, const fs::path& real_home) {
  const std::string named_home = without_slash(user_home::home_folder());
  if (named_home.empty() || named_home == "/") return;
  const std::string home = without_slash(real_home);
  // The folders the names are made in: the home folder, and the XDG folders that move some of them
  // (sandbox_hidden_files).
  std::vector<std::string> bases;
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
    if (const char* value = std::getenv(variable); value && value[0] == '/') bases.push_back(without_slash(value));
  // Each folder on the way looked up once (most names share the home folder or ~/.config), and only
  // where the listing of the folder it lies in, read once, holds its name: most of the list's
  // folders are missing in a home.
  std::unordered_map<std::string, std::optional<std::string>> looked;
  // Whether the folder's listing holds the name (an unread one: any name), and whether it gives
  // the name as a link or of a type it does not tell.
  auto listed = [&](const std::string& folder, std::string_view name) {
    const Listing& l = listings.of(folder);
    return l.unread || std::binary_search(l.names.begin(), l.names.end(), name, std::less<>());
  };
  auto maybe_link = [&](const std::string& folder, std::string_view name) {
    const Listing& l = listings.of(folder);
    return l.unread || std::binary_search(l.links.begin(), l.links.end(), name, std::less<>());
  };
  // `folder` (named) where it really lies; `above`, where given, is where the folder it lies in
  // really lies. A folder the listing of `above` gives as a folder lies there, under its name,
  // without a lookup of its own; one not listed is missing; an unread listing leaves each name to a
  // lookup.
  auto real = [&](const std::string& folder, const std::string* above) -> const std::optional<std::string>& {
    auto it = looked.find(folder);
    if (it != looked.end()) return it->second;
    std::optional<std::string> r;
    const std::string_view name = std::string_view(folder).substr(folder.rfind('/') + 1);
    if (!above) {
      r = real_folder(folder);
    } else if (const Listing& l = listings.of(*above); l.unread) {
      r = real_folder(folder);
    } else if (std::binary_search(l.folders.begin(), l.folders.end(), name, std::less<>())) {
      r = (*above == "/" ? std::string() : *above) + "/" + std::string(name);
    } else if (std::binary_search(l.names.begin(), l.names.end(), name, std::less<>())) {
      r = real_folder(folder);  // a link, or of a type the listing does not tell
    }
    return looked.emplace(folder, std::move(r)).first->second;
  };
  // Nothing in a place commands may write (what is made there is theirs), nor where the layout puts
  // folders of its own (/dev, /proc, the private /tmp and /run) but for what it shows again there:
  // the host's entries are not seen there.
  std::vector<std::string> writable, shown, replaced = {"/dev", "/proc"};
  for (const fs::path& w : spec.writable) writable.push_back(without_slash(w));
  shown = writable;
  for (const fs::path& r : spec.read_only) shown.push_back(without_slash(r));
  for (const fs::path& r : spec.private_folders) replaced.push_back(without_slash(r));
  auto in_any = [](std::string_view p, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return p == f || below(p, f); });
  };
  auto in_writable = [&](std::string_view p) {
    return in_any(p, writable) || (in_any(p, replaced) && !in_any(p, shown));
  };
  std::unordered_set<std::string> hidden, fresh, missing, missing_named, nearest;
  // The folders whose way up was shown fresh already, by the text held in `looked` or `nearest`
  // (each text kept there once, so its place names it; a text reached twice under two places is
  // only shown again, to the same effect).
  std::unordered_set<const std::string*> way_done;
  std::vector<const std::string*> made_in;  // where a missing folder on the way would be made, off the way
  hidden.reserve(spec.hidden.size() + paths.size() + more.size());
  looked.reserve(64);
  for (const fs::path& h : spec.hidden) hidden.insert(h.native());
  for (const fs::path& f : spec.fresh_if_room) fresh.insert(f.native());
  std::vector<const fs::path*> all;
  all.reserve(paths.size() + more.size());
  for (const std::vector<fs::path>* list : {&paths, &more})
    for (const fs::path& path : *list) all.push_back(&path);
  for (const fs::path* each : all) {
    const fs::path& path = *each;
    // The way from the home folder where the name lies there, else from the XDG folder it lies in
    // (the list's names are absolute and normal).
    const std::string_view name = path.native();
    std::string_view base;
    if (below(name, named_home)) base = named_home;
    for (const std::string& b : bases)
      if (base.empty() && below(name, b)) base = b;
    if (base.empty()) continue;
    // Each folder on the way that exists, where it really lies.
    const std::size_t last = name.rfind('/');
    std::vector<const std::string*> way;
    std::string folder(base);
    bool whole = true;  // every folder on the way exists
    for (std::size_t at = base.size();;) {
      const std::optional<std::string>& r = real(folder, way.empty() ? nullptr : way.back());
      if (!r) {
        whole = false;
        if (!missing_named.insert(folder).second) break;
        // Where it would be made: in the folder that holds its name where the listing there has none
        // (no look more), else where a link by that name leads, or, for a missing XDG folder, in the
        // nearest folder on its way that exists. That folder is shown fresh as a folder on the way
        // is, so nothing made in it while a command runs is seen; and the layout's listing must not
        // find the missing one made since, with what it holds.
        const std::size_t slash = folder.rfind('/');
        const std::string_view step = std::string_view(folder).substr(slash + 1);
        std::optional<std::pair<std::string, std::string>> made;
        if (way.empty()) made = where_it_would_be_made("/", folder);
        else if (!listed(*way.back(), step)) made.emplace(*way.back(), std::string(step));
        else made = where_it_would_be_made(*way.back(), step);
        // (A file there, say: a folder the host puts in its place is still to be found made since.)
        if (!made && !way.empty()) made.emplace(*way.back(), std::string(step));
        if (!made || in_writable(made->first)) break;
        if (made->first == "/") {
          // The root is never shown fresh: where this user could make the folder there, ask.
          if (unjudged && unjudged->empty() && ::access("/", W_OK) == 0) *unjudged = folder;
          break;
        }
        std::string at = made->first + "/" + made->second;
        if (missing.insert(at).second) spec.missing_on_the_way.emplace_back(std::move(at));
        if (made->first != (way.empty() ? std::string() : *way.back()))
          made_in.push_back(&*nearest.insert(std::move(made->first)).first);
        break;
      }
      way.push_back(&*r);
      if (at >= last) break;
      at = name.find('/', at + 1);
      folder.assign(name.substr(0, at));
    }
    // The name itself a link that leads nowhere yet (~/.git-credentials into a dotfiles folder, its
    // target not made): where the target would be made is shown fresh too, with the target left out
    // of it by name (or, a folder on its way missing, that folder noted as one on the way is).
    const std::string_view leaf = name.substr(last + 1);
    if (whole && !way.empty() && !in_writable(*way.back()) && listed(*way.back(), leaf) &&
        maybe_link(*way.back(), leaf)) {
      const std::string at = *way.back() + "/" + std::string(leaf);
      struct stat st {};
      bool end = false;
      std::optional<std::pair<std::string, std::string>> made;
      // (Most such names lead somewhere: followed first, the link itself looked at only where not.)
      if (::stat(at.c_str(), &st) != 0 && errno == ENOENT && ::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        made = where_it_would_be_made(*way.back(), leaf, &end);
      if (made && made->first != "/" && !in_writable(made->first)) {
        std::string target = made->first + "/" + made->second;
        if (!end) {
          if (missing.insert(target).second) spec.missing_on_the_way.emplace_back(std::move(target));
        } else if (hidden.insert(target).second) {
          spec.hidden.emplace_back(std::move(target));
        }
        made_in.push_back(&*nearest.insert(std::move(made->first)).first);
      }
    }
    // Shown fresh where there is room, with the folders that hold it up to the home folder (as a
    // secret's are); not in a place commands may write (what is made there is theirs).
    way.insert(way.end(), made_in.begin(), made_in.end());
    made_in.clear();
    for (const std::string* r : way) {
      if (!way_done.insert(r).second) continue;
      const bool in_home = home.size() > 1 && (*r == home || below(*r, home));
      for (std::string f = *r; f.size() > 1 && !in_writable(f); f.resize(std::max<std::size_t>(f.rfind('/'), 1))) {
        if (fresh.insert(f).second) spec.fresh_if_room.emplace_back(f);
        if (!in_home || f == home) break;
      }
    }
    // The name left out of its folder by name, there or not.
    if (!whole || way.empty() || in_writable(*way.back())) continue;
    std::string left_out = *way.back() + std::string(name.substr(last));
    if (hidden.insert(left_out).second) spec.hidden.emplace_back(std::move(left_out));
  }
}

}  // namespace

void sandbox_leave_out_names(bwrap::Spec& spec, const std::vector<fs::path>& paths, fs::path* unjudged) {
  Listings listings;
  leave_out_names(spec, paths, {}, listings, unjudged, sandbox_real_home());
}

SandboxConfinement sandbox_confinement() {
  if (forced_confinement()) return *forced_confinement();
  static const SandboxConfinement detected = detect_confinement();
  return detected;
}

void force_sandbox_confinement(std::optional<SandboxConfinement> forced) { forced_confinement() = forced; }

SurvivorEnding sandbox_survivor_ending() {
  if (forced_survivor_ending()) return *forced_survivor_ending();
  return detected_survivor_ending();
}

SurvivorEnding sandbox_domain_kill_unproven() {
  const SurvivorEnding next = ending_without_domain();
  if (!g_domain_kill_unproven.exchange(true))
    confinement_log()->warn(
        "A kill across a sandboxed command's Landlock domain could not be proven to stay inside it: {}",
        next == SurvivorEnding::CgroupKill
            ? "commands run in a cgroup of their own instead, killed whole when they end."
            : "what commands leave running is looked for and ended instead, and a process that keeps changing its "
              "PID can outrun that search and live on.");
  return next;
}

void force_sandbox_survivor_ending(std::optional<SurvivorEnding> forced) { forced_survivor_ending() = forced; }

std::map<std::string, std::optional<std::string>> sandbox_environment_scrub(
    const std::map<std::string, std::string>& environment) {
  static const char* const pointers[] = {
      "TMUX", "TMUX_PANE", "STY", "ZELLIJ", "ZELLIJ_SESSION_NAME", "DBUS_SESSION_BUS_ADDRESS",
      "DBUS_SYSTEM_BUS_ADDRESS", "SSH_AUTH_SOCK", "SSH_AGENT_PID", "GPG_AGENT_INFO", "DISPLAY", "XAUTHORITY",
      "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_ID", "KRB5CCNAME", "DOCKER_HOST", "PULSE_SERVER",
      "SWAYSOCK", "I3SOCK", "KITTY_LISTEN_ON", "WEZTERM_UNIX_SOCKET", "NVIM", "NVIM_LISTEN_ADDRESS",
      "VSCODE_IPC_HOOK_CLI", "GNOME_KEYRING_CONTROL", "WINDOWID", "SESSION_MANAGER", "ATSPI_BUS_ADDRESS",
      "GOOGLE_APPLICATION_CREDENTIALS", "CONTAINER_HOST", "PODMAN_HOST", "LXD_SOCKET"};
  std::map<std::string, std::optional<std::string>> scrub;
  for (const char* name : pointers) scrub[name] = std::nullopt;
  for (const auto& [name, value] : environment)
    if (names_a_secret(name) || holds_url_password(value)) scrub[name] = std::nullopt;
  return scrub;
}

std::map<std::string, std::optional<std::string>> sandbox_environment_scrub() {
  std::map<std::string, std::string> environment;
  for (char** e = environ; e && *e; ++e)
    if (const char* eq = std::strchr(*e, '='))
      environment.emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
  return sandbox_environment_scrub(environment);
}

SandboxWritablePlaces sandbox_writable_places(const fs::path& root) {
  SandboxWritablePlaces places;
  places.folders.push_back(real_or_same(root));
  if (const fs::path home = user_home::home_folder(); !home.empty()) {
    const fs::path cache = home / ".cache";
    if (auto route = reached_route(cache.c_str(), 0)) {
      places.folders.emplace_back(std::move(*route));
    } else {
      std::error_code ec;
      fs::create_directories(cache, ec);  // tools expect to keep caches there
      places.folders.push_back(real_or_same(cache));
    }
  }
  places.temp_folder = sandbox_writable_temp_folder();
  return places;
}

fs::path sandbox_writable_temp_folder() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

std::vector<fs::path> sandbox_writable_folders(const fs::path& root, const fs::path& temp) {
  return sandbox_writable_folders(sandbox_writable_places(root), temp);
}

std::vector<fs::path> sandbox_writable_folders(const SandboxWritablePlaces& places, const fs::path& temp) {
  std::vector<fs::path> writable = places.folders;
  // The temporary folder's part: the command's private folder alone.
  if (!temp.empty()) writable.insert(writable.begin() + 1, temp);
  return writable;
}

std::vector<fs::path> sandbox_hidden_files(const fs::path& home) {
  static const char* const secrets[] = {
      // Keys, agents, password managers and keyrings.
      ".ssh", ".gnupg", ".password-store", ".local/share/keyrings", ".local/share/kwalletd", ".pki", ".config/op",
      ".config/1Password", ".config/Bitwarden", ".config/Bitwarden CLI", ".config/sops", ".vault-token", ".env",
      // Clouds and clusters.
      ".aws", ".azure", ".config/gcloud", ".kube", ".oci", ".config/doctl", ".s3cfg", ".boto", ".config/rclone",
      ".terraform.d/credentials.tfrc.json", ".terraformrc", ".docker/config.json", ".dockercfg",
      ".config/containers/auth.json", ".databrickscfg", ".config/configstore/firebase-tools.json",
      ".pulumi/credentials.json", ".config/flyctl", ".fly/config.yml", ".config/netlify", ".netlify/config.json",
      ".local/share/com.vercel.cli", ".wrangler/config", ".config/.wrangler/config", ".config/hcloud", ".config/scw",
      ".aliyun", ".config/linode-cli", ".bluemix", ".config/helm/registry", ".config/helm/repositories.yaml",
      ".circleci/cli.yml", ".config/stripe", ".config/ngrok", ".ngrok2", ".sentryclirc",
      // Model hubs and AI services.
      ".cache/huggingface/token", ".cache/huggingface/stored_tokens", ".huggingface/token", ".kaggle/kaggle.json",
      ".config/kaggle/kaggle.json", ".config/openai/auth.json", ".ollama/id_ed25519", ".config/github-copilot",
      ".replicate", ".config/replicate",
      // Code hosts and package registries.
      ".netrc", ".git-credentials", ".config/git/credentials", ".config/gh", ".config/hub", ".config/glab-cli",
      ".pypirc", ".config/pip/pip.conf", ".pip/pip.conf", ".config/pypoetry/auth.toml", ".npmrc", ".yarnrc",
      ".yarnrc.yml", ".cargo/credentials", ".cargo/credentials.toml", ".gem/credentials", ".bundle/config",
      ".m2/settings.xml", ".m2/settings-security.xml", ".gradle/gradle.properties", ".ivy2/.credentials",
      ".sbt/.credentials", ".nuget/NuGet/NuGet.Config", ".composer/auth.json", ".config/composer/auth.json",
      ".pub-cache/credentials.json", ".config/dart/pub-credentials.json", ".config/jfrog", ".jfrog",
      // Databases.
      ".pgpass", ".my.cnf", ".mylogin.cnf", ".dbt/profiles.yml", ".snowsql/config", ".snowflake",
      ".mongodb", ".cqlshrc",
      // Shell and REPL histories.
      ".bash_history", ".zsh_history", ".zhistory", ".histfile", ".sh_history", ".local/share/fish",
      ".python_history", ".node_repl_history", ".psql_history", ".mysql_history", ".sqlite_history",
      ".irb_history", ".pry_history", ".rediscli_history", ".dbshell", ".lesshst", ".viminfo",
      ".local/share/nvim/shada", ".ipython", ".julia/logs", ".Rhistory", ".scala_history", ".ghc/ghci_history",
      ".local/share/jupyter/runtime",
      // Browser profiles and mail.
      ".mozilla", ".thunderbird", ".config/google-chrome", ".config/chromium", ".config/BraveSoftware",
      ".config/microsoft-edge", ".config/vivaldi", ".config/opera"};
  std::vector<fs::path> hidden;
  if (home.empty()) return hidden;
  for (const char* secret : secrets) hidden.push_back(home / secret);
  // Where the user's environment moves the folders of the list's entries below ~/.config,
  // ~/.local/share and ~/.local/state, the same entries there too (an absolute path only, as
  // the programs that read them take it).
  static const std::pair<std::string_view, const char*> moved[] = {
      {".config/", "XDG_CONFIG_HOME"}, {".local/share/", "XDG_DATA_HOME"}, {".local/state/", "XDG_STATE_HOME"}};
  for (const auto& [below, variable] : moved) {
    const char* value = std::getenv(variable);
    if (!value || value[0] != '/') continue;
    fs::path folder = fs::path(value).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // "~/cfg/"
    if (folder == (home / below.substr(0, below.size() - 1)).lexically_normal()) continue;
    for (const char* secret : secrets)
      if (std::string_view(secret).starts_with(below))
        hidden.push_back(folder / std::string_view(secret).substr(below.size()));
  }
  return hidden;
}

namespace {

std::vector<fs::path> hidden_files_present(const std::vector<fs::path>& paths, const fs::path& home,
                                           Listings& listings) {
  // Listings, each read once, rather than a lookup of each name: the home folder's (most names of
  // the list lie below it, and most of those are missing there), and that of each folder of the
  // home that holds several more names of the list (~/.config, ~/.local/share). Nothing lies at a
  // name one of whose steps from the home folder is missing.
  constexpr std::size_t kDeepest = 3;       // steps below the home folder whose folders may be listed
  constexpr std::size_t kWorthListing = 4;  // names of the list a folder below the home must hold
  std::string_view base = home.native();
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return paths;
  // Each name's steps from the home folder, as the ends of its prefixes within its text below it
  // ("a/b/c": 1, 3, 5); none for a name elsewhere, or with a "." or ".." on the way.
  // Only the first kDeepest steps are looked at, so only theirs are kept (and a count no higher).
  struct Name {
    std::string_view below;
    std::array<std::size_t, kDeepest> ends{};
    std::size_t steps = 0;  // how many steps, kDeepest at most
  };
  std::vector<Name> names(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string_view text = paths[i].native();
    if (text.size() <= base.size() + 1 || !text.starts_with(base) || text[base.size()] != '/') continue;
    const std::string_view below = text.substr(base.size() + 1);
    Name n{below};
    bool plain = true;
    for (std::size_t from = 0; from <= below.size() && plain;) {
      const std::size_t slash = std::min(below.find('/', from), below.size());
      const std::string_view step = below.substr(from, slash - from);
      plain = step != "." && step != "..";
      if (!step.empty() && n.steps < kDeepest) n.ends[n.steps++] = slash;
      from = slash + 1;
    }
    if (plain && n.steps > 0) names[i] = n;
  }
  auto step_of = [](const Name& n, std::size_t depth) {
    const std::size_t from = depth == 0 ? 0 : n.ends[depth - 1] + 1;
    return n.below.substr(from, n.ends[depth] - from);
  };
  auto folder_of = [](const Name& n, std::size_t depth) {
    return depth == 0 ? std::string_view() : n.below.substr(0, n.ends[depth - 1]);
  };
  std::vector<bool> gone(paths.size(), false);
  for (std::size_t depth = 0; depth < kDeepest; ++depth) {
    // The folders `depth` steps below the home folder that the names still kept go through, with
    // how many of them do.
    std::vector<std::pair<std::string_view, std::size_t>> folders;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (gone[i] || names[i].steps <= depth) continue;
      const std::string_view folder = folder_of(names[i], depth);
      auto it = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == folder; });
      if (it == folders.end()) folders.emplace_back(folder, 1);
      else ++it->second;
    }
    for (const auto& [folder, count] : folders) {
      if (depth > 0 && count < kWorthListing) continue;
      const std::string at = depth == 0 ? std::string(base) : std::string(base) + "/" + std::string(folder);
      const Listing& l = listings.of(at);
      if (l.unread) {
        if (depth == 0) return paths;  // the home folder unreadable: every name kept, for the lookup to judge
        continue;                      // left to the lookup
      }
      const std::vector<std::string>& listed = l.names;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (gone[i] || names[i].steps <= depth || folder_of(names[i], depth) != folder) continue;
        const std::string_view step = step_of(names[i], depth);
        if (!std::binary_search(listed.begin(), listed.end(), step, std::less<>())) gone[i] = true;
      }
    }
  }
  std::vector<fs::path> present;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (!gone[i]) present.push_back(paths[i]);
  return present;
}

}  // namespace

std::vector<fs::path> sandbox_hidden_files_present(const std::vector<fs::path>& paths, const fs::path& home) {
  Listings listings;
  return hidden_files_present(paths, home, listings);
}

namespace {

// sandbox_hidden_files(home): the same for the same home folder and the same three variables, so
// made once for them, not at each judgement.
std::shared_ptr<const std::vector<fs::path>> hidden_list(const fs::path& home) {
  struct Made {
    std::string key;
    std::shared_ptr<const std::vector<fs::path>> list;
  };
  static std::mutex mutex;
  static Made last;
  std::string key = home.native();
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    const char* value = std::getenv(variable);
    key += value ? '\1' + std::string(value) : std::string(1, '\0');
  }
  std::lock_guard lock(mutex);
  if (!last.list || last.key != key) last = {key, std::make_shared<const std::vector<fs::path>>(sandbox_hidden_files(home))};
  return last.list;
}

}  // namespace

std::vector<fs::path> sandbox_hidden_files_present(const fs::path& home) {
  return sandbox_hidden_files_present(*hidden_list(home), home);
}

std::vector<fs::path> sandbox_settings_files() {
  try {
    const fs::path settings = config::user_settings_path();
    return {settings, settings.parent_path() / std::string(LOGIN_KEY_FILE)};
  } catch (const std::exception&) {
    return {};  // no home folder: no such file
  }
}

bwrap::Spec sandbox_bwrap_spec(const fs::path& root, const fs::path& temp, const std::vector<fs::path>& nested_git,
                               SecretsFound* found, const SandboxWritablePlaces* places) {
  bwrap::Spec spec;
  const SandboxWritablePlaces own = places ? SandboxWritablePlaces{} : sandbox_writable_places(root);
  if (!places) places = &own;
  const fs::path project = places->folders.front();  // the project, resolved
  spec.private_folders = {"/tmp", "/var/tmp", "/run"};
  spec.most_fresh_entries = bwrap::most_fresh_entries();
  spec.writable = sandbox_writable_folders(*places, temp);
  for (std::string_view name : {std::string_view(".git"), std::string_view(".zembra"), env::PROJECT_RC_FILE,
                                env::PROJECT_IGNORE_FILE})
    spec.read_only.push_back(project / std::string(name));
  for (const auto& rel : nested_git) spec.read_only.push_back(project / rel);
  // A linked worktree's or a submodule's metadata lies outside the project, read-only with the rest
  // of the file system; named again, so that it stays so wherever it lies.
  if (const auto layout = git::check_metadata(project).layout; layout && !layout->git_dir.empty()) {
    spec.read_only.push_back(layout->git_dir);
    if (layout->common_dir != layout->git_dir) spec.read_only.push_back(layout->common_dir);
  }
  // The queue mounts, then the secrets where they really lie; what lies in a hidden folder goes
  // with it (bwrap::arguments).
  spec.hidden = queue_mounts_in_view(spec);
  const fs::path home = user_home::home_folder();
  const auto listed = hidden_list(home);
  const fs::path real_home = sandbox_real_home();
  Listings listings;  // each folder listed once, for the names present and for the ways to them
  hide_where_they_lie(spec, hidden_files_present(*listed, home, listings), *mount_table::current(), found, real_home);
  // The settings files too: their own hiding comes later.
  leave_out_names(spec, *listed, sandbox_settings_files(), listings, found ? &found->unmade_in_root : nullptr,
                  real_home);
  spec.cwd = project;
  return spec;
}

}  // namespace zembra
