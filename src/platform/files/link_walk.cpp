#include "platform/files/link_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>
#include <vector>

#include "platform/files/mount_table.hpp"

namespace link_walk {

namespace fs = std::filesystem;
using platform::rooted_fs::OwnedFd;

namespace {

// The walk of `path` where the kernel's own lookup of it lands at the very name it was given: no
// ".." in it, and the route the kernel gives for what it opened is the path's own text, so no link
// was followed on the way or at the end (a link leads to where its target lies, and the kernel
// names that). Such a walk meets no step (each is a link, a "..", or a name where it cannot go on),
// so the one lookup is the walk, its end the same file. Empty where it is not such a path (then
// walked name by name).
OwnedFd at_its_own_name(const fs::path& path, bool folders_only) {
  int names = 0;
  for (const fs::path& part : path.relative_path()) {
    if (part == "..") return {};
    if (!part.empty() && part != "." && ++names > kDepthCap) return {};
  }
  OwnedFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | (folders_only ? O_DIRECTORY : 0)));
  if (!fd) return {};
  const auto route = mount_table::route_of(fd.get());
  if (!route || route->native() != path.lexically_normal().native()) return {};
  return fd;
}

}  // namespace

Walked walk_expecting_no_link(const fs::path& path, const Steps& steps, bool folders_only, Reached* reached) {
  if (!path.is_absolute()) return {};
  OwnedFd direct = at_its_own_name(path, folders_only);
  if (!direct) return walk(path, steps, folders_only, reached);
  if (reached && folders_only)
    if (OwnedFd kept(::fcntl(direct.get(), F_DUPFD_CLOEXEC, 0)); kept)
      reached->folders.emplace_back(path.lexically_normal().native(), std::move(kept));
  Walked out;
  out.fd = std::move(direct);
  return out;
}

void reach_directly(const fs::path& folder, Reached& reached) {
  if (!folder.is_absolute()) return;
  if (OwnedFd direct = at_its_own_name(folder, /*folders_only=*/true); direct)
    reached.folders.emplace_back(folder.lexically_normal().native(), std::move(direct));
}

Walked walk(const fs::path& path, const Steps& steps, bool folders_only, Reached* reached) {
  Walked out;
  if (!path.is_absolute()) return out;
  std::deque<std::string> left;
  for (const fs::path& part : path.relative_path()) left.push_back(part.string());
  int count = 0, links = 0;
  // The names taken so far while nothing but plain names was: the text an earlier walk's folder is
  // kept by (Reached). Empty once a link or a ".." was met.
  std::string plain = "/";
  // Goes on from the longest way an earlier walk reached from "/", as whole names of what is left:
  // `out.fd` and `plain` from there, those names taken. False where none was (or it cannot be held).
  auto resume = [&]() -> bool {
    if (!reached) return false;
    std::size_t best = reached->folders.size(), names = 0;
    std::string text;
    std::size_t taken = 0;
    for (const std::string& name : left) {
      if (name.empty() || name == "." || name == "..") break;
      text += '/';
      text += name;
      ++taken;
      for (std::size_t i = 0; i < reached->folders.size(); ++i)
        if (reached->folders[i].first == text) {
          best = i;
          names = taken;
        }
    }
    if (best == reached->folders.size()) return false;
    OwnedFd from(::fcntl(reached->folders[best].second.get(), F_DUPFD_CLOEXEC, 0));
    if (!from) return false;
    out.fd = std::move(from);
    plain = reached->folders[best].first;
    left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(names));
    count += static_cast<int>(names);
    return true;
  };
  resume();
  if (!out.fd) out.fd = OwnedFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd) return out;
  // The walk ends short at `name`, `refusal` given (or not) by the caller's step.
  auto end_at = [&](const std::string& name, std::string refusal) {
    left.push_front(name);
    for (const std::string& n : left)
      if (!n.empty()) out.rest /= n;
    out.refusal = std::move(refusal);
    return std::move(out);
  };
  auto stop = [&](const std::string& name, bool missing, bool& made) {
    return steps.at_stop ? steps.at_stop(out.fd.get(), name, missing, made) : std::string();
  };
  while (!left.empty()) {
    const std::string name = std::move(left.front());
    left.pop_front();
    if (name.empty() || name == ".") continue;
    bool made = false;
    if (name == "..") plain.clear();
    if (++count > kDepthCap) return end_at(name, stop(name, false, made));
    if (name == "..") {
      OwnedFd above(::openat(out.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!above) return end_at(name, stop(name, false, made));
      if (steps.at_up)
        if (std::string why = steps.at_up(out.fd.get(), above.get()); !why.empty()) return end_at(name, std::move(why));
      out.fd = std::move(above);
      continue;
    }
    struct stat st {};
    const bool present = ::fstatat(out.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool missing = !present && errno == ENOENT;
    if (present && S_ISLNK(st.st_mode)) {
      plain.clear();
      if (steps.at_link)
        if (std::string why = steps.at_link(out.fd.get(), name); !why.empty()) return end_at(name, std::move(why));
      char text[PATH_MAX + 1];
      const ssize_t n = ::readlinkat(out.fd.get(), name.c_str(), text, PATH_MAX);
      if (n <= 0 || n >= PATH_MAX || ++links > kMaxLinks)  // the kernel would not follow it either
        return end_at(name, stop(name, false, made));
      const fs::path target(std::string(text, static_cast<std::size_t>(n)));
      std::vector<std::string> parts;
      for (const fs::path& part : target.relative_path()) parts.push_back(part.string());
      left.insert(left.begin(), parts.begin(), parts.end());
      if (target.is_absolute()) {
        // From "/" again: its names are plain names from there, as an earlier walk may have taken.
        plain = "/";
        if (!resume()) {
          OwnedFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
          if (!top) return end_at(name, stop(name, false, made));
          out.fd = std::move(top);
        }
      }
      continue;
    }
    if (missing) {
      std::string why = stop(name, true, made);
      if (!why.empty() || !made) return end_at(name, std::move(why));
    } else if (!present || (!S_ISDIR(st.st_mode) && (folders_only || !left.empty()))) {
      return end_at(name, stop(name, false, made));
    }
    const bool folder = made || S_ISDIR(st.st_mode);
    OwnedFd next(::openat(out.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
    bool again = !next && errno == ENOTDIR;
    if (struct stat now {}; next && !folder && (::fstat(next.get(), &now) != 0 || S_ISLNK(now.st_mode))) {
      again = S_ISLNK(now.st_mode);
      next = OwnedFd();
    }
    if (again) {
      left.push_front(name);  // a link put there since it was looked at: looked at again
      continue;
    }
    if (!next) return end_at(name, stop(name, false, made));  // out of reach
    out.fd = std::move(next);
    if (reached && folder && !plain.empty()) {
      if (plain.size() > 1) plain += '/';
      plain += name;
      if (OwnedFd kept(::fcntl(out.fd.get(), F_DUPFD_CLOEXEC, 0)); kept) reached->folders.emplace_back(plain, std::move(kept));
    }
  }
  return out;
}

}  // namespace link_walk
