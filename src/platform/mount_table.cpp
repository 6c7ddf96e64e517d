#include "platform/mount_table.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>

namespace mount_table {

namespace {

// Blanks, tabs, newlines and backslashes in a field are written as a backslash and three octal
// digits.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const bool octal = field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
                       field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7';
    if (!octal) {
      out += field[i];
      continue;
    }
    out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
    i += 3;
  }
  return out;
}

// The id of the mount the descriptor was reached through, as the mount table numbers mounts.
std::optional<unsigned long> mount_id_of(int fd) {
#ifdef STATX_MNT_ID
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID))
    return static_cast<unsigned long>(stx.stx_mnt_id);
#endif
  // Older kernels name it in the descriptor's information instead.
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("mnt_id:")) continue;
    try {
      return std::stoul(line.substr(7));
    } catch (const std::exception&) {
      break;
    }
  }
  errno = ENOTSUP;
  return std::nullopt;
}

// The path the kernel gives for the descriptor, as this process sees the tree.
std::optional<std::filesystem::path> route_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  if (target.front() != '/') {
    errno = ENOENT;  // not in this process's view of the tree
    return std::nullopt;
  }
  return std::filesystem::path(target).lexically_normal();
}

// `base` with `below` after it; `base` itself, without a trailing separator, for no names.
std::filesystem::path joined(const std::filesystem::path& base, const std::filesystem::path& below) {
  return (below.empty() ? base : base / below).lexically_normal();
}

}  // namespace

std::optional<std::filesystem::path> names_below(const std::filesystem::path& path,
                                                 const std::filesystem::path& folder) {
  auto p = path.begin();
  for (const std::filesystem::path& f : folder) {
    if (f.empty()) continue;  // the trailing empty element of "a/b/"
    if (p == path.end() || *p != f) return std::nullopt;
    ++p;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest;
}

bool within(const Place& inner, const Place& outer) {
  return inner.device == outer.device && names_below(inner.path, outer.path).has_value();
}

std::optional<Place> place_of(int fd, const std::vector<Mount>& mounts) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (st.st_nlink == 0) {  // removed: the path the kernel gives names what is no longer there
    errno = ENOENT;
    return std::nullopt;
  }
  const auto id = mount_id_of(fd);
  if (!id) return std::nullopt;
  const auto route = route_of(fd);
  if (!route) return std::nullopt;
  for (const Mount& m : mounts) {
    if (m.id != *id) continue;
    const auto below = names_below(*route, m.mount_point);
    if (!below || !m.root.is_absolute()) break;
    return Place{m.device, joined(m.root, *below)};
  }
  errno = ENOENT;
  return std::nullopt;
}

bool Regions::add(int fd, std::size_t folder, bool contents_only, const std::vector<Mount>& mounts) {
  auto place = place_of(fd, mounts);
  const auto route = place ? route_of(fd) : std::nullopt;
  if (!place || !route) return false;
  regions_.push_back({std::move(*place), folder, {}, contents_only});
  for (const Mount& m : mounts) {
    const auto below = names_below(m.mount_point, *route);
    if (!below || !m.root.is_absolute()) continue;
    // At the route itself, a mount stacked there shows its part in the place's stead.
    regions_.push_back({Place{m.device, m.root.lexically_normal()}, folder, *below, contents_only && below->empty()});
  }
  return true;
}

const Regions::Region* Regions::holding(const Place& p, std::filesystem::path* rest) const {
  for (const Region& r : regions_) {
    if (r.place.device != p.device) continue;
    const auto below = names_below(p.path, r.place.path);
    if (!below || (r.contents_only && below->empty())) continue;
    if (rest != nullptr) *rest = r.route_below.empty() ? *below : joined(r.route_below, *below);
    return &r;
  }
  return nullptr;
}

const Regions::Region* Regions::lying_in(const Place& p) const {
  for (const Region& r : regions_)
    if (within(r.place, p)) return &r;
  return nullptr;
}

std::vector<Mount> read() {
  std::vector<Mount> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mount-point options [optional fields] - type source super-options".
    std::string_view rest(line);
    std::string_view fields[5];
    bool whole = true;
    for (auto& field : fields) {
      const auto blank = rest.find(' ');
      if (blank == std::string_view::npos) {
        whole = false;
        break;
      }
      field = rest.substr(0, blank);
      rest.remove_prefix(blank + 1);
    }
    if (!whole) continue;
    Mount m;
    try {
      m.id = std::stoul(std::string(fields[0]));
    } catch (const std::exception&) {
      continue;
    }
    m.device = std::string(fields[2]);
    m.root = unescaped(fields[3]);
    m.mount_point = unescaped(fields[4]);
    if (const auto dash = rest.find(" - "); dash != std::string_view::npos) {
      const std::string_view after = rest.substr(dash + 3);
      m.type = std::string(after.substr(0, after.find(' ')));
    }
    mounts.push_back(std::move(m));
  }
  return mounts;
}

}  // namespace mount_table

namespace mount_table {

std::vector<std::filesystem::path> routes_to(const Place& place, int fd, const std::vector<Mount>& mounts) {
  std::vector<std::filesystem::path> routes;
  struct stat self {};
  if (::fstat(fd, &self) != 0) return routes;
  for (const Mount& m : mounts) {
    if (m.device != place.device || !m.root.is_absolute() || !m.mount_point.is_absolute()) continue;
    std::filesystem::path route;
    struct stat there {};
    if (const auto below = names_below(place.path, m.root)) {
      route = joined(m.mount_point, *below);
      // Hidden by a later mount, or not this very file: not a route to it.
      if (::stat(route.c_str(), &there) != 0 || there.st_dev != self.st_dev || there.st_ino != self.st_ino) continue;
    } else if (names_below(m.root, place.path)) {
      route = m.mount_point.lexically_normal();
      if (::stat(route.c_str(), &there) != 0 || there.st_dev != self.st_dev) continue;
    } else {
      continue;
    }
    if (std::find(routes.begin(), routes.end(), route) == routes.end()) routes.push_back(std::move(route));
  }
  return routes;
}

}  // namespace mount_table
