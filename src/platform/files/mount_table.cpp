#include "platform/files/mount_table.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>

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


// Whether `text` holds no empty, "." or ".." name and ends in no separator (but for "/"): a path
// whose text is already what making it normal would give, and whose names are the texts between
// its separators.
bool plain(std::string_view text) {
  if (text.size() > 1 && text.back() == '/') return false;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(at, end - at);
    if ((name.empty() && at != 0 && end != text.size()) || name == "." || name == "..") return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> route_of(int fd) {
  char link[48];
  std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  const std::string_view text(target, static_cast<std::size_t>(n));
  if (text.front() != '/') {
    errno = ENOENT;  // not in this process's view of the tree
    return std::nullopt;
  }
  // The kernel's path has no empty, "." or ".." name; one that had would be made normal.
  std::filesystem::path route(text);
  return plain(text) ? route : route.lexically_normal();
}

namespace {

// Whether `path` may be `folder` or lie in it, by a comparison of their texts alone: where it may
// not, names_below() finds nothing either. Cheap enough to pass over a large mount table.
bool text_may_lie_in(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::string_view f = folder.native();
  while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
  return std::string_view(path.native()).starts_with(f);
}

// `base` with `below` after it; `base` itself, without a trailing separator, for no names.
std::filesystem::path joined(const std::filesystem::path& base, const std::filesystem::path& below) {
  // Both plain, by their texts (the usual case: each comes from the kernel or from a path made so).
  const std::string& b = base.native();
  const std::string& r = below.native();
  if (!b.empty() && b.front() == '/' && plain(b) && (r.empty() || (r.front() != '/' && plain(r)))) {
    if (r.empty()) return base;
    std::string text;
    text.reserve(b.size() + 1 + r.size());
    text += b;
    if (b.size() > 1) text += '/';
    text += r;
    return std::filesystem::path(std::move(text));
  }
  return (below.empty() ? base : base / below).lexically_normal();
}

// What is worked out once for a table that current() keeps, for as long as it keeps it (the
// table's mounts change: a new table, new facts; forget_current(): none): the mounts by id, by
// device and by mount point, so that a lookup costs the same however many mounts the machine has;
// and what each mount is kept on (kept_on()), which only a change of the table can change for a
// command run without approval (a loop device's file, the devices a mapped device is made of:
// changed by root alone, which such a command never is, and after any command run unconfined the
// caller forgets the table).
struct Backing {
  std::vector<std::filesystem::path> files;  // the loop devices' files it shows
  std::string why;                           // why that cannot be told; empty where it can
};
struct Facts {
  std::unordered_map<unsigned long, std::size_t> by_id;
  std::unordered_map<std::string, std::vector<std::size_t>> by_device;  // in the table's order
  std::unordered_map<std::string, std::vector<std::size_t>> by_type;    // in the table's order
  std::vector<std::size_t> by_point;                                    // by mount point's text
  std::mutex mutex;
  std::unordered_map<std::size_t, Backing> backing;  // by the mount's index
};

// The facts of `mounts` where it is a table current() keeps; null for any other (a table a caller
// read or made itself, one no longer kept), which is then looked through mount by mount.
std::shared_ptr<Facts> facts_of(const std::vector<Mount>& mounts);

// The indices of the mounts whose point's text begins with that of `folder` (its trailing
// separators aside), in the table's order: those text_may_lie_in() lets through.
std::vector<std::size_t> points_from(const Facts& facts, const std::vector<Mount>& mounts,
                                     const std::filesystem::path& folder) {
  std::string_view f = folder.native();
  while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
  auto it = std::lower_bound(facts.by_point.begin(), facts.by_point.end(), f, [&](std::size_t i, std::string_view t) {
    return std::string_view(mounts[i].mount_point.native()) < t;
  });
  std::vector<std::size_t> out;
  for (; it != facts.by_point.end() && std::string_view(mounts[*it].mount_point.native()).starts_with(f); ++it)
    out.push_back(*it);
  std::sort(out.begin(), out.end());
  return out;
}

// The indices of the mounts `facts` lists for `device`; null for none.
const std::vector<std::size_t>* of_device(const Facts& facts, const std::string& device) {
  const auto it = facts.by_device.find(device);
  return it == facts.by_device.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<unsigned long> mount_id_of(int fd) {
#ifdef STATX_MNT_ID
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID))
    return static_cast<unsigned long>(stx.stx_mnt_id);
#endif
  // Older kernels name it in the descriptor's information instead.
  std::ifstream in("/proc/thread-self/fdinfo/" + std::to_string(fd));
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

std::optional<std::filesystem::path> names_below(const std::filesystem::path& path,
                                                 const std::filesystem::path& folder) {
  // Both absolute and plain (the usual case), by their texts: their names are what lies between
  // their separators.
  const std::string& pt = path.native();
  const std::string& ft = folder.native();
  if (!pt.empty() && pt.front() == '/' && !ft.empty() && ft.front() == '/' && plain(pt) && plain(ft)) {
    if (ft.size() == 1) return std::filesystem::path(pt.substr(1));
    if (!std::string_view(pt).starts_with(ft)) return std::nullopt;
    if (pt.size() == ft.size()) return std::filesystem::path();
    if (pt[ft.size()] != '/') return std::nullopt;
    return std::filesystem::path(pt.substr(ft.size() + 1));
  }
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

namespace {

// The mount of `mounts` whose id is `id`; null where none.
const Mount* of_id(unsigned long id, const std::vector<Mount>& mounts) {
  if (const auto facts = facts_of(mounts)) {
    const auto it = facts->by_id.find(id);
    return it == facts->by_id.end() ? nullptr : &mounts[it->second];
  }
  const auto it = std::find_if(mounts.begin(), mounts.end(), [&](const Mount& each) { return each.id == id; });
  return it == mounts.end() ? nullptr : &*it;
}

}  // namespace

const Mount* mount_of(int fd, const std::vector<Mount>& mounts) {
  const auto id = mount_id_of(fd);
  return id ? of_id(*id, mounts) : nullptr;
}

bool has_mounts_below(const std::filesystem::path& folder, const std::vector<Mount>& mounts) {
  std::string_view f = folder.native();
  while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
  auto below = [&](const Mount& m) {
    const std::string_view point = m.mount_point.native();
    return point.size() > f.size() && point.starts_with(f) && (f == "/" || point[f.size()] == '/');
  };
  if (const auto facts = facts_of(mounts)) {
    for (const std::size_t i : points_from(*facts, mounts, folder))
      if (below(mounts[i])) return true;
    return false;
  }
  return std::any_of(mounts.begin(), mounts.end(), below);
}

Look look_at(int fd, const std::vector<Mount>& mounts) {
  // Its identity, its links and its mount in one look where the kernel tells them at once.
  Look look;
  std::optional<unsigned long> id;
#ifdef STATX_MNT_ID
  struct statx stx {};
  constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK | STATX_MNT_ID;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kWanted, &stx) == 0 && (stx.stx_mask & kWanted) == kWanted) {
    look.known = true;
    look.removed = stx.stx_nlink == 0;
    look.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    look.inode = static_cast<ino_t>(stx.stx_ino);
    look.mode = stx.stx_mode;
    look.links = stx.stx_nlink;
    id = static_cast<unsigned long>(stx.stx_mnt_id);
  }
#endif
  if (!look.known) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return look;
    look.known = true;
    look.removed = st.st_nlink == 0;
    look.device = st.st_dev;
    look.inode = st.st_ino;
    look.mode = st.st_mode;
    look.links = st.st_nlink;
    if (!look.removed) id = mount_id_of(fd);
    if (!look.removed && !id) return look;
  }
  if (look.removed) {  // removed: the path the kernel gives names what is no longer there
    errno = ENOENT;
    return look;
  }
  look.mount_id = *id;
  auto route = route_of(fd);
  if (!route) return look;
  look.route = std::move(*route);
  if (const Mount* m = of_id(*id, mounts)) {
    const auto below = names_below(look.route, m->mount_point);
    if (below && m->root.is_absolute()) {
      look.place = Place{m->device, joined(m->root, *below)};
      return look;
    }
  }
  errno = ENOENT;
  return look;
}

std::optional<Place> place_of(int fd, const std::vector<Mount>& mounts) { return look_at(fd, mounts).place; }

std::optional<std::vector<std::filesystem::path>> overlay_folders(const Mount& overlay) {
  // Each option's value is escaped as the table escapes fields (a comma in it too); the overlay
  // itself then takes a backslash to keep the next character as it is (a ':' in a lower folder's
  // name), and ':' parts its lower folders ("::" before data-only ones).
  auto names = [](std::string_view value, bool parted) {
    std::vector<std::filesystem::path> out;
    std::string name;
    bool any = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) {
        name += value[++i];
        any = true;
      } else if (parted && value[i] == ':') {
        if (any) out.emplace_back(name);
        name.clear();
        any = false;
      } else {
        name += value[i];
        any = true;
      }
    }
    if (any) out.emplace_back(name);
    return out;
  };
  std::vector<std::filesystem::path> upper, lower;
  std::string_view rest(overlay.options);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string option = unescaped(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    const auto equals = option.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = option.substr(0, equals);
    const std::string_view value = std::string_view(option).substr(equals + 1);
    if (key == "upperdir" || key == "workdir") {
      for (auto& name : names(value, false)) upper.push_back(std::move(name));
    } else if (key == "lowerdir" || key == "lowerdir+" || key == "datadir+") {
      for (auto& name : names(value, key == "lowerdir")) lower.push_back(std::move(name));
    }
  }
  upper.insert(upper.end(), lower.begin(), lower.end());
  if (upper.empty()) return std::nullopt;
  for (const auto& folder : upper)
    if (!folder.is_absolute()) return std::nullopt;
  return upper;
}

namespace {

// Block devices are stacked at most this deep, and overlays and loop files within each other.
constexpr int kStackCap = 8;

std::string first_line(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The files the block device "major:minor" shows, where it is a loop device or is made of one (a
// partition of one, a mapped device over one). False (`why` set) where that cannot be told.
bool loop_files(const std::string& device, std::vector<std::filesystem::path>& files, std::string& why, int depth) {
  if (depth > kStackCap) {
    why = "its block devices are stacked too deep to tell what they show";
    return false;
  }
  const std::string sys = "/sys/dev/block/" + device;
  const bool loop_major = device.starts_with("7:");
  struct stat st {};
  if (::stat(sys.c_str(), &st) != 0) {
    // Not in the kernel's list of block devices (no sysfs in view, a device gone): a partition or a
    // mapped device, whose number is not the loop driver's, may be made of a loop device too.
    why = loop_major ? "the kernel does not say which file the loop device " + device + " shows"
                     : "the kernel does not say what the block device " + device + " is made of";
    return false;
  }
  if (loop_major || ::stat((sys + "/loop").c_str(), &st) == 0) {
    std::ifstream in(sys + "/loop/backing_file");
    std::string file;
    if (!std::getline(in, file) || file.empty() || file.front() != '/') {
      why = "the kernel does not say which file the loop device " + device + " shows";
      return false;
    }
    files.emplace_back(file);
    return true;
  }
  if (::stat((sys + "/partition").c_str(), &st) == 0) {
    const std::string whole = first_line(sys + "/../dev");
    if (!whole.empty()) return loop_files(whole, files, why, depth + 1);
    why = "the kernel does not say which device the partition " + device + " is part of";
    return false;
  }
  DIR* dir = ::opendir((sys + "/slaves").c_str());
  if (dir == nullptr && errno == ENOENT) return true;  // made of no other device
  if (dir == nullptr) {
    why = "what the block device " + device + " is made of cannot be read (" + std::strerror(errno) + ")";
    return false;
  }
  bool told = true;
  for (const dirent* e = ::readdir(dir); e != nullptr && told; e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string under = first_line(sys + "/slaves/" + name + "/dev");
    if (under.empty()) {
      why = "the kernel does not say what the block device " + device + " is made of";
      told = false;
    } else {
      told = loop_files(under, files, why, depth + 1);
    }
  }
  ::closedir(dir);
  return told;
}

// The block device a mount's source names, as "major:minor"; empty where it names none.
std::string source_device(const Mount& m) {
  struct stat st {};
  if (!m.source.starts_with('/') || ::stat(m.source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// The error a lookup of `path` ends in (0 where something, a link included, stands there).
int errno_of_lookup(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  return errno;
}

std::optional<Place> placed(const std::filesystem::path& path, bool folder, std::string& why, const char* what,
                            const std::vector<Mount>& mounts) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  auto place = fd >= 0 ? place_of(fd, mounts) : std::nullopt;
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!place) why = std::string(what) + " '" + path.string() + "' cannot be placed (" + std::strerror(error) + ")";
  return place;
}

// What the mount `m` of `mounts` is kept on: the loop devices' files its device and its source
// show (see Facts).
Backing backing_of(const Mount& m) {
  Backing b;
  for (const std::string& device : {m.device.starts_with("0:") ? std::string() : m.device, source_device(m)}) {
    if (device.empty()) continue;
    if (!loop_files(device, b.files, b.why, 0)) break;
  }
  return b;
}

void look_through(const Place& p, const std::vector<Mount>& mounts, std::vector<KeptAt>& out, std::string& why,
                  int depth) {
  const auto facts = facts_of(mounts);
  const Mount* m = nullptr;
  if (facts) {
    if (const auto* each = of_device(*facts, p.device)) m = &mounts[each->front()];
  } else {
    const auto it = std::find_if(mounts.begin(), mounts.end(), [&](const Mount& each) { return each.device == p.device; });
    if (it != mounts.end()) m = &*it;
  }
  if (m == nullptr) return;
  if (depth > kStackCap) {
    why = "what it lies on is stacked too deep to tell";
    return;
  }
  auto keep = [&](Place q, std::string how) {
    out.push_back({q, how});
    look_through(q, mounts, out, why, depth + 1);
  };
  if (m->type == "overlay") {
    const auto folders = overlay_folders(*m);
    if (!folders) {
      why = "the folders of the overlay at '" + m->mount_point.string() + "' cannot be told from its options";
      return;
    }
    for (const auto& folder : *folders) {
      // A container's root is an overlay made outside its view: where a folder it names is not
      // there at all, no route of this process, nor of a command it starts, leads to it. Any other
      // overlay's folder that cannot be found (renamed since, say) may still be reached.
      if (m->mount_point == "/" && errno_of_lookup(folder) == ENOENT) continue;
      const auto component = placed(folder, true, why, "the overlay's folder", mounts);
      if (!component) return;
      keep(Place{component->device, joined(component->path, p.path.relative_path())},
           "the overlay's folder '" + folder.string() + "'");
      if (!why.empty()) return;
    }
    return;
  }
  if (is_fuse(m->type)) {
    why = "it lies on a FUSE file system ('" + m->type + "'), where what keeps it cannot be told";
    return;
  }
  Backing backing;
  if (facts) {
    const std::size_t index = static_cast<std::size_t>(m - mounts.data());
    std::lock_guard lock(facts->mutex);
    if (const auto it = facts->backing.find(index); it != facts->backing.end()) {
      backing = it->second;
    } else {
      backing = backing_of(*m);
      // What could not be told is looked at again next time: it may have been for want of a
      // descriptor, say.
      if (backing.why.empty()) facts->backing.emplace(index, backing);
    }
  } else {
    backing = backing_of(*m);
  }
  if (!backing.why.empty()) {
    why = backing.why;
    return;
  }
  for (const auto& file : backing.files) {
    const auto shown = placed(file, false, why, "the loop device's file", mounts);
    if (!shown) return;
    keep(*shown, "the loop device's file '" + file.string() + "'");
    if (!why.empty()) return;
  }
}

}  // namespace

std::vector<KeptAt> kept_at(const Place& p, const std::vector<Mount>& mounts, std::string& why) {
  std::vector<KeptAt> out;
  why.clear();
  look_through(p, mounts, out, why, 0);
  return out;
}

namespace {

std::vector<Shown> shown_below(unsigned long id, const std::filesystem::path& route, const std::vector<Mount>& mounts) {
  std::vector<Shown> out;
  auto take = [&](const Mount& m) {
    if (m.id == id || !m.root.is_absolute() || !text_may_lie_in(m.mount_point, route) ||
        !names_below(m.mount_point, route))
      return;
    out.push_back({Place{m.device, m.root.lexically_normal()}, m.mount_point});
  };
  if (const auto facts = facts_of(mounts)) {
    for (const std::size_t i : points_from(*facts, mounts, route)) take(mounts[i]);
  } else {
    for (const Mount& m : mounts) take(m);
  }
  return out;
}

}  // namespace

std::optional<std::vector<Shown>> shown_below(int fd, const std::vector<Mount>& mounts) {
  const auto id = mount_id_of(fd);
  const auto route = id ? route_of(fd) : std::nullopt;
  if (!route) return std::nullopt;
  return shown_below(*id, *route, mounts);
}

std::optional<std::vector<Shown>> shown_below(const Look& folder, const std::vector<Mount>& mounts) {
  if (!folder.known || folder.removed || folder.route.empty()) {
    errno = ENOENT;
    return std::nullopt;
  }
  return shown_below(folder.mount_id, folder.route, mounts);
}

bool Regions::add(int fd, std::size_t folder, bool contents_only, const std::vector<Mount>& mounts) {
  Look look = look_at(fd, mounts);
  if (!look.place) return false;
  const std::filesystem::path* route = &look.route;
  regions_.push_back({std::move(*look.place), folder, {}, contents_only, {}});
  auto take = [&](const Mount& m) {
    if (!text_may_lie_in(m.mount_point, *route)) return;
    const auto below = names_below(m.mount_point, *route);
    if (!below || !m.root.is_absolute()) return;
    // At the route itself, a mount stacked there shows its part in the place's stead.
    regions_.push_back(
        {Place{m.device, m.root.lexically_normal()}, folder, *below, contents_only && below->empty(), m.type});
  };
  if (const auto facts = facts_of(mounts)) {
    for (const std::size_t i : points_from(*facts, mounts, *route)) take(mounts[i]);
  } else {
    for (const Mount& m : mounts) take(m);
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

std::vector<Mount> parse(std::istream& in) {
  std::vector<Mount> mounts;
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
      std::string_view after = rest.substr(dash + 3);
      std::string_view tail[3];
      for (auto& field : tail) {
        const auto blank = after.find(' ');
        field = after.substr(0, blank);
        after.remove_prefix(blank == std::string_view::npos ? after.size() : blank + 1);
      }
      m.type = std::string(tail[0]);
      m.source = unescaped(tail[1]);
      m.options = std::string(tail[2]);  // escaped: commas inside a value are escaped too
    }
    mounts.push_back(std::move(m));
  }
  return mounts;
}

std::vector<Mount> read() {
  // The calling thread's: another thread of this process may be in another mount namespace, and
  // mount ids and descriptor routes are the calling thread's too.
  std::ifstream in("/proc/thread-self/mountinfo");
  return parse(in);
}

namespace {

// A table kept for one mount namespace, with the mountinfo file it was read from still open: the
// kernel marks that file when the namespace's mounts change.
struct KeptTable {
  dev_t ns_device = 0;
  ino_t ns_inode = 0;
  int fd = -1;
  std::shared_ptr<const std::vector<Mount>> mounts;
  std::shared_ptr<Facts> facts;
};

std::shared_ptr<Facts> facts_made(const std::vector<Mount>& mounts) {
  auto facts = std::make_shared<Facts>();
  facts->by_point.reserve(mounts.size());
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    facts->by_id.emplace(mounts[i].id, i);
    facts->by_device[mounts[i].device].push_back(i);
    facts->by_type[mounts[i].type].push_back(i);
    facts->by_point.push_back(i);
  }
  std::stable_sort(facts->by_point.begin(), facts->by_point.end(), [&](std::size_t a, std::size_t b) {
    return mounts[a].mount_point.native() < mounts[b].mount_point.native();
  });
  return facts;
}

// Mount namespaces whose tables are kept; the one used last first. A few: a test or a thread of
// the program may work in a namespace of its own beside the usual one.
constexpr std::size_t kKeptNamespaces = 4;

struct KeptTables {
  std::mutex mutex;
  std::vector<KeptTable> tables;
  void drop(std::size_t i) {
    if (tables[i].fd >= 0) ::close(tables[i].fd);
    tables.erase(tables.begin() + static_cast<std::ptrdiff_t>(i));
  }
};

KeptTables& kept_tables() {
  static KeptTables* kept = new KeptTables;  // never destroyed: callers may run while the program ends
  return *kept;
}

// The whole of the open mountinfo file `fd`, parsed; none where it cannot be read.
std::optional<std::vector<Mount>> parsed_from(int fd) {
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream in(std::move(text));
  return parse(in);
}

}  // namespace

std::shared_ptr<const std::vector<Mount>> current() {
  // Only the calling thread itself moves it to another namespace: the namespace looked up here is
  // the one the mountinfo file opened below shows.
  struct stat ns {};
  const bool known = ::stat("/proc/thread-self/ns/mnt", &ns) == 0;
  KeptTables& kept = kept_tables();
  std::lock_guard lock(kept.mutex);
  for (std::size_t i = 0; known && i < kept.tables.size(); ++i) {
    KeptTable& t = kept.tables[i];
    if (t.ns_device != ns.st_dev || t.ns_inode != ns.st_ino) continue;
    // Looked at now, just before the table is used: a change since it was read marks the file
    // (and this look clears the mark: the table is read again below, from a file opened after it).
    pollfd p{t.fd, POLLPRI, 0};
    int polled;
    while ((polled = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    if (polled == 0 || (polled > 0 && !(p.revents & (POLLPRI | POLLERR | POLLNVAL)))) {
      auto mounts = t.mounts;
      std::rotate(kept.tables.begin(), kept.tables.begin() + static_cast<std::ptrdiff_t>(i),
                  kept.tables.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return mounts;
    }
    // A number no longer open (POLLNVAL) may since name another file of the program's: not closed.
    if (polled > 0 && (p.revents & POLLNVAL)) t.fd = -1;
    kept.drop(i);
    break;
  }
  // Opened before it is read: whatever changes after the reading has begun marks this file.
  const int fd = ::open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC);
  auto mounts = fd >= 0 ? parsed_from(fd) : std::nullopt;
  if (!mounts) {
    if (fd >= 0) ::close(fd);
    return std::make_shared<const std::vector<Mount>>();  // an empty table: cannot be read
  }
  auto table = std::make_shared<const std::vector<Mount>>(std::move(*mounts));
  if (!known || table->empty()) {
    ::close(fd);
    return table;
  }
  if (kept.tables.size() >= kKeptNamespaces) kept.drop(kept.tables.size() - 1);
  kept.tables.insert(kept.tables.begin(), KeptTable{ns.st_dev, ns.st_ino, fd, table, facts_made(*table)});
  return table;
}

namespace {

std::shared_ptr<Facts> facts_of(const std::vector<Mount>& mounts) {
  KeptTables& kept = kept_tables();
  std::lock_guard lock(kept.mutex);
  for (const KeptTable& t : kept.tables)
    if (t.mounts.get() == &mounts) return t.facts;
  return nullptr;
}

}  // namespace

void forget_current() {
  KeptTables& kept = kept_tables();
  std::lock_guard lock(kept.mutex);
  while (!kept.tables.empty()) kept.drop(kept.tables.size() - 1);
}

std::vector<const Mount*> of_type(const std::vector<Mount>& mounts, const std::string& type) {
  std::vector<const Mount*> out;
  if (const auto facts = facts_of(mounts)) {
    if (const auto it = facts->by_type.find(type); it != facts->by_type.end())
      for (const std::size_t i : it->second) out.push_back(&mounts[i]);
    return out;
  }
  for (const Mount& m : mounts)
    if (m.type == type) out.push_back(&m);
  return out;
}

bool is_fuse(const std::string& type) { return type == "fuse" || type == "fuseblk" || type.starts_with("fuse."); }

bool is_network(const std::string& type) {
  static const char* const kNetwork[] = {"nfs",  "nfs4",      "cifs", "smb3", "smbfs", "9p",     "ceph",
                                         "afs",  "glusterfs", "ncpfs", "coda", "lustre", "gpfs", "virtiofs"};
  return std::any_of(std::begin(kNetwork), std::end(kNetwork), [&](const char* n) { return type == n; });
}

std::vector<std::filesystem::path> routes_to(const Place& place, int fd, const std::vector<Mount>& mounts) {
  struct stat self {};
  if (::fstat(fd, &self) != 0) return {};
  return routes_to(place, self.st_dev, self.st_ino, mounts);
}

std::vector<std::filesystem::path> routes_to(const Place& place, dev_t device, ino_t inode,
                                             const std::vector<Mount>& mounts,
                                             std::vector<std::filesystem::path>* whole) {
  std::vector<std::filesystem::path> routes;
  std::vector<std::filesystem::path> itself;  // the routes found to show the very file
  const auto facts = facts_of(mounts);
  const std::vector<std::size_t>* same_device = facts ? of_device(*facts, place.device) : nullptr;
  if (facts && same_device == nullptr) return routes;
  for (std::size_t k = 0, n = facts ? same_device->size() : mounts.size(); k < n; ++k) {
    const Mount& m = mounts[facts ? (*same_device)[k] : k];
    if (m.device != place.device || !m.root.is_absolute() || !m.mount_point.is_absolute()) continue;
    std::filesystem::path route;
    struct stat there {};
    if (const auto below = names_below(place.path, m.root)) {
      route = joined(m.mount_point, *below);
      // Hidden by a later mount, or not this very file: not a route to it.
      if (::stat(route.c_str(), &there) != 0 || there.st_dev != device || there.st_ino != inode) continue;
      if (whole != nullptr) itself.push_back(route);
    } else if (names_below(m.root, place.path)) {
      route = m.mount_point.lexically_normal();
      if (::stat(route.c_str(), &there) != 0 || there.st_dev != device) continue;
    } else {
      continue;
    }
    if (std::find(routes.begin(), routes.end(), route) == routes.end()) routes.push_back(std::move(route));
  }
  if (whole != nullptr)  // in the order of the routes
    for (const auto& route : routes)
      if (std::find(itself.begin(), itself.end(), route) != itself.end()) whole->push_back(route);
  return routes;
}

}  // namespace mount_table
