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
#include <optional>
#include <vector>

#include "platform/files/rooted_fs.hpp"
#include "platform/files/user_home.hpp"
#include "sandbox/state_folder.hpp"

namespace zembra {

namespace fs = std::filesystem;
using ::platform::rooted_fs::OwnedFd;

namespace {

// Deeper than this no configured folder lies; more links than the kernel follows in one lookup
// lead nowhere.
constexpr int kDepthCap = 256;
constexpr int kMaxLinks = 40;

// Whether `path` is `folder` or lies in it, by their texts (both absolute and without links, as
// routes and the layout give them).
bool lies_in(const fs::path& path, const fs::path& folder) {
  const fs::path rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

bool in_any(const fs::path& path, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return lies_in(path, f); });
}

// The route the open folder `fd` has now in this mount namespace, checked to lead to that very
// folder. Nullopt where it cannot be told; an empty route where the folder has been removed (no
// route leads to it, and nothing can be made in it any more).
std::optional<fs::path> route_of(int fd) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return std::nullopt;
  if (held.st_nlink == 0) return fs::path();
  char text[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), text, PATH_MAX);
  if (n <= 0 || n >= PATH_MAX) return std::nullopt;
  const fs::path route(std::string(text, static_cast<std::size_t>(n)));
  struct stat there {};
  if (!route.is_absolute() || ::stat(route.c_str(), &there) != 0 || there.st_dev != held.st_dev ||
      there.st_ino != held.st_ino)
    return std::nullopt;
  return route;
}

// The folder the configured `path` names, reached as the state folder's own lookup reaches it
// (links on the way followed), by its route now. Each link is read and followed here, one
// component at a time, so that a link a link leads to is seen too. Where the folder is missing in
// a place commands may write (`writable`), it is made (0700), so that it can be shown read-only
// instead of made by a command. Empty where it is missing elsewhere or cannot be reached (no
// command can make or reach it either); `refusal` set where a link on the way lies in a writable
// place, or the route cannot be told.
fs::path configured_route(const fs::path& path, const std::vector<fs::path>& writable, std::string& refusal) {
  if (!path.is_absolute()) return {};
  OwnedFd here(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!here) return {};
  std::deque<std::string> left;
  for (const fs::path& part : path.relative_path()) left.push_back(part.string());
  int steps = 0, links = 0;
  while (!left.empty()) {
    const std::string name = left.front();
    left.pop_front();
    if (name.empty() || name == ".") continue;
    if (++steps > kDepthCap) return {};
    struct stat st {};
    const bool present = ::fstatat(here.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (present ? S_ISLNK(st.st_mode) : errno == ENOENT) {
      // Only here does it matter where the folder reached so far lies.
      const std::optional<fs::path> at = route_of(here.get());
      if (!at || at->empty()) {
        refusal = "the place of '" + path.string() + "' cannot be told";
        return {};
      }
      if (present) {
        if (in_any(*at, writable)) {
          refusal = "'" + path.string() + "' leads through the link '" + (*at / name).string() +
                    "', which commands run without approval may change";
          return {};
        }
        char text[PATH_MAX + 1];
        const ssize_t n = ::readlinkat(here.get(), name.c_str(), text, PATH_MAX);
        if (n <= 0 || n >= PATH_MAX || ++links > kMaxLinks) return {};  // the kernel would not follow it either
        const fs::path target(std::string(text, static_cast<std::size_t>(n)));
        if (target.is_absolute()) {
          here = OwnedFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
          if (!here) return {};
        }
        std::vector<std::string> parts;
        for (const fs::path& part : target.relative_path()) parts.push_back(part.string());
        left.insert(left.begin(), parts.begin(), parts.end());
        continue;
      }
      if (!in_any(*at, writable)) return {};  // missing where no command may make it
      if (::mkdirat(here.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        refusal = "'" + (*at / name).string() + "' cannot be made (" + std::strerror(errno) + ")";
        return {};
      }
    }
    OwnedFd next(::openat(here.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOTDIR) {
      left.push_front(name);  // a link put there since it was looked at: looked at again
      continue;
    }
    if (!next) return {};  // out of reach: of a command's too
    here = std::move(next);
  }
  const std::optional<fs::path> route = route_of(here.get());
  if (!route) refusal = "the place of '" + path.string() + "' cannot be told";
  return route ? *route : fs::path();
}

// $XDG_STATE_HOME/zembra where that is absolute, else ~/.local/state/zembra: the state folder a
// start takes where it is safe for its project. And the log folder $ZEMBRA_LOG_DIR names.
std::vector<fs::path> configured_folders() {
  std::vector<fs::path> folders;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && *x == '/')
    folders.push_back(fs::path(x) / "zembra");
  else if (const fs::path home = user_home::home_folder(); !home.empty())
    folders.push_back(home / ".local" / "state" / "zembra");
  if (const char* d = std::getenv("ZEMBRA_LOG_DIR"); d != nullptr && *d == '/') folders.emplace_back(d);
  return folders;
}

}  // namespace

std::string sandbox_kept_folders_read_only(bwrap::Spec& spec, const fs::path& root) {
  std::vector<fs::path> targets;
  auto add = [&](const fs::path& route) {
    if (!route.empty() && std::find(targets.begin(), targets.end(), route) == targets.end()) targets.push_back(route);
  };
  for (const state_folder::Held* held : {&state_folder::for_project(root), &state_folder::log_folder(root)}) {
    if (held->fd < 0) continue;
    const std::optional<fs::path> route = route_of(held->fd);
    if (!route) return "the place of '" + held->shown.string() + "' cannot be told";
    add(*route);
  }
  for (const fs::path& folder : configured_folders()) {
    std::string refusal;
    const fs::path route = configured_route(folder, spec.writable, refusal);
    if (!refusal.empty()) return refusal;
    add(route);
  }
  const std::size_t binds = spec.writable.size();
  for (const fs::path& target : targets) {
    // A folder that holds a place commands may write is left as the layout has it: read-only but
    // for that place. One in a folder the layout replaces with a private one is not shown at all.
    const bool writable = in_any(target, spec.writable);
    if (std::any_of(spec.writable.begin(), spec.writable.begin() + static_cast<std::ptrdiff_t>(binds),
                    [&](const fs::path& w) { return lies_in(w, target); }))
      continue;
    if (!writable && in_any(target, spec.private_folders)) continue;
    spec.read_only.push_back(target);
    if (!writable) continue;
    // The folders between the outermost writable place it lies in and the folder itself, bound
    // onto themselves after the writable places (later binds lie on earlier ones).
    fs::path outer;
    for (std::size_t i = 0; i < binds; ++i)
      if (lies_in(target, spec.writable[i]) && (outer.empty() || lies_in(outer, spec.writable[i])))
        outer = spec.writable[i];
    fs::path on_the_way = outer;
    const fs::path rest = target.lexically_relative(outer);
    for (auto part = rest.begin(); part != rest.end(); ++part) {
      if (std::next(part) == rest.end()) break;  // the folder itself: read-only above
      on_the_way /= *part;
      if (std::find(spec.writable.begin(), spec.writable.end(), on_the_way) == spec.writable.end())
        spec.writable.push_back(on_the_way);
    }
  }
  return {};
}

}  // namespace zembra
