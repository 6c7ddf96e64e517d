#include "ai/tools/project_paths.hpp"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include "platform/files/rooted_fs.hpp"
#include "platform/text/name_fold.hpp"
#include "sandbox/kept_places.hpp"

namespace fs = std::filesystem;

namespace zembra::ai::tools {
namespace {

// Matches the kernel's own limit on links followed in one lookup.
constexpr int MAX_LINK_HOPS = 40;

// Bounds of the walk that looks for links leading out: entries seen, and folder depth.
constexpr std::size_t MAX_WALK_ENTRIES = 500000;
constexpr std::size_t MAX_WALK_DEPTH = 256;

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t slash = s.find('/', start);
    std::size_t end = slash == std::string_view::npos ? s.size() : slash;
    if (end > start) parts.emplace_back(s.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string real_root(const fs::path& root) {
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) != nullptr) return buf;
  return root.lexically_normal().string();
}

bool inside(const std::string& real, const std::string& root) {
  if (root == "/") return true;
  return real == root ||
         (real.size() > root.size() && real.compare(0, root.size(), root) == 0 && real[root.size()] == '/');
}

bool is_git_name(std::string_view c) { return name_fold::same(c, ".git"); }

bool same_name_any_case(std::string_view a, std::string_view b) { return name_fold::same(a, b); }

// Any letter case: on a case-insensitive file system ".ZembraRC" is the same file.
bool names_settings_file(const std::vector<std::string>& parts) {
  return parts.size() == 1 && (same_name_any_case(parts.front(), ".zembrarc") ||
                               same_name_any_case(parts.front(), ".zembraignore"));
}

bool protected_components(const std::vector<std::string>& parts) {
  // Any letter case, like the settings files: ".ZEMBRA/mcp.json" is the same file on a
  // case-insensitive file system, and Zembra's own state must not be writable under another name.
  if (!parts.empty() && same_name_any_case(parts.front(), ".zembra")) return true;
  for (const auto& p : parts)
    if (is_git_name(p)) return true;
  return false;
}

// Follows the path like the kernel would (links included, a missing tail taken as written) and
// returns its real absolute location, or nothing when the links loop.
std::optional<std::string> real_location(const std::string& root_real, const std::vector<std::string>& parts) {
  std::deque<std::string> todo(parts.begin(), parts.end());
  std::string real = root_real;
  int hops = 0;
  bool missing = false;  // once a component is missing, the rest is taken lexically
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      auto slash = real.rfind('/');
      real = slash == 0 || slash == std::string::npos ? "/" : real.substr(0, slash);
      continue;
    }
    std::string next = real == "/" ? "/" + c : real + "/" + c;
    if (!missing) {
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        if (++hops > MAX_LINK_HOPS) return std::nullopt;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        target.resize(static_cast<std::size_t>(n));
        auto target_parts = split(target);
        todo.insert(todo.begin(), target_parts.begin(), target_parts.end());
        if (!target.empty() && target.front() == '/') real = "/";
        continue;
      }
    }
    real = std::move(next);
  }
  return real;
}

}  // namespace

ProjectPath resolve_project_path(const fs::path& project_root, std::string_view model_path, PathOptions options) {
  ProjectPath out;
  if (model_path.find('\0') != std::string_view::npos) {
    out.refusal = PathRefusal::Invalid;
    return out;
  }
  if (!model_path.empty() && model_path.front() == '/') {
    out.refusal = PathRefusal::Absolute;
    return out;
  }
  std::vector<std::string> parts;
  for (auto& c : split(model_path)) {
    if (c == ".") continue;
    if (c == "..") {
      if (parts.empty()) {
        out.refusal = PathRefusal::Escapes;
        return out;
      }
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(c));
  }
  if (parts.empty() && !options.allow_root) {
    out.refusal = model_path.empty() ? PathRefusal::Invalid : PathRefusal::IsRoot;
    return out;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.relative += '/';
    out.relative += parts[i];
  }
  out.absolute = out.relative.empty() ? project_root : project_root / out.relative;

  // ".." is applied as written (that is the path the tools open); links are then followed for real.
  const std::string root_real = real_root(project_root);
  auto real = real_location(root_real, parts);
  if (!real || !inside(*real, root_real)) {
    out.refusal = PathRefusal::LinkOutside;
    return out;
  }
  if (*real == root_real && !options.allow_root) {
    out.refusal = PathRefusal::IsRoot;
    return out;
  }
  std::vector<std::string> real_parts = split(std::string_view(*real).substr(std::min(real->size(), root_real.size())));
  for (std::size_t i = 0; i < real_parts.size(); ++i) {
    if (i) out.real += '/';
    out.real += real_parts[i];
  }
  if (options.access == PathAccess::Write) {
    if (protected_components(parts) || protected_components(real_parts)) {
      out.refusal = PathRefusal::Protected;
      return out;
    }
    if (names_settings_file(parts) || names_settings_file(real_parts)) {
      out.refusal = PathRefusal::Settings;
      return out;
    }
    if (const KeptVerdict kept = sandbox_kept_from_file_tools(root_real, out.real); !kept.why.empty()) {
      out.refusal = kept.untold ? PathRefusal::Untold : PathRefusal::Kept;
      return out;
    }
  }
  return out;
}

bool project_holds_outward_link(const fs::path& project_root) {
  std::optional<::platform::rooted_fs::Root> root;
  try {
    root.emplace(project_root);
  } catch (const std::system_error&) {
    return true;  // nothing can be judged
  }
  struct Pending {
    std::string rel;
    std::size_t depth;
  };
  std::vector<Pending> todo{{"", 0}};
  std::size_t seen = 0;
  while (!todo.empty()) {
    Pending folder = std::move(todo.back());
    todo.pop_back();
    std::vector<::platform::rooted_fs::Entry> entries;
    try {
      entries = root->list(folder.rel);
    } catch (const std::system_error& e) {
      const int err = e.code().value();
      // A folder we may not read is not read by the program either; one that went away is gone.
      if (err == EACCES || err == ENOENT) continue;
      return true;  // a link took its place, or something unexpected: cannot be judged
    }
    for (auto& entry : entries) {
      if (++seen > MAX_WALK_ENTRIES) return true;
      std::string rel = folder.rel.empty() ? entry.name : folder.rel + "/" + entry.name;
      if (entry.kind == ::platform::rooted_fs::EntryKind::Link) {
        const auto r = resolve_project_path(project_root, rel, PathOptions{PathAccess::Read, true});
        if (r.refusal == PathRefusal::LinkOutside || r.refusal == PathRefusal::Escapes) return true;
      } else if (entry.kind == ::platform::rooted_fs::EntryKind::Folder) {
        if (folder.depth + 1 > MAX_WALK_DEPTH) return true;
        todo.push_back({std::move(rel), folder.depth + 1});
      }
    }
  }
  return false;
}

}  // namespace zembra::ai::tools
