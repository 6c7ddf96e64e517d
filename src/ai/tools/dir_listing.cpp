/*
 * Lists one page of a project folder as text. The page range is checked before any file access;
 * then the path is resolved, confirmed to be a directory, scanned, filtered through the ignore
 * rules and sorted. Paging comes after filtering and sorting, so positions count only visible
 * entries, and summaries are read just for the page. Trouble the model can act on returns as an
 * "Error: ..." text, while malformed arguments and unexpected read failures throw.
 */
#include "ai/tools/dir_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "ai/tools/project_paths.hpp"
#include "foundation/logger.hpp"
#include "index/codebase.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/text/pytext.hpp"

namespace fs = std::filesystem;

namespace zembra::ai::tools {
namespace {

struct Entry {
  std::string name;
  bool is_dir = false;
  // Normalised path relative to the project, ending in a slash for folders. The same string is
  // matched against the ignore rules and later used as the key for the summary.
  std::string rel_path;
};

std::string quoted(std::string_view p) { return "'" + std::string(p) + "'"; }

std::string refusal_text(PathRefusal r, std::string_view folder_path) {
  switch (r) {
    case PathRefusal::Absolute:
      return "Error: Directory " + quoted(folder_path) + " is an absolute path; give a path relative to the project root.";
    case PathRefusal::Escapes:
    case PathRefusal::LinkOutside:
      return "Error: Directory " + quoted(folder_path) + " is outside the project.";
    default:  // a NUL byte: nothing can exist under such a name
      return "Error: Directory " + quoted(folder_path) + " does not exist.";
  }
}

// Joins the lines of all ignore files in the configured order, so they compile into one rule set.
// A file for which the reader returns no value adds nothing.
std::vector<std::string> ignore_patterns(const fs::path& root, const std::vector<std::string>& ignore_files) {
  std::vector<std::string> lines;
  for (const auto& name : ignore_files) {
    fs::path path(name);
    // Relative names are taken from the project root, not from the process's working directory.
    if (path.is_relative()) path = root / path;
    if (auto file_lines = codebase::read_ignore_file(path))
      for (auto& l : *file_lines) lines.push_back(std::move(l));
  }
  return lines;
}

// The folder is listed through the root's descriptor at its resolved path, so a folder swapped for
// a link to elsewhere fails the listing instead of showing what lies outside. A link among the
// entries shows as a folder when it leads to one (only its type is looked at, never its content).
std::vector<Entry> scan(const fs::path& project_root, const std::string& real, const std::string& folder_rel,
                        const codebase::PatternSpec& rules) {
  const auto root = ::platform::rooted_fs::Root(project_root);
  // Used only to look behind links below. An empty `real` stands for the root itself; with root /p
  // and real "src" the prefix is "/p/src/".
  const std::string prefix = (real.empty() ? project_root : project_root / real).string() + "/";
  std::vector<Entry> entries;
  for (auto& ent : root.list(real)) {
    std::string name = std::move(ent.name);
    // Entries of the root folder get no leading slash: "a.txt" at the root, "src/a.txt" below src.
    std::string rel = folder_rel.empty() ? name : folder_rel + "/" + name;
    // A skipped name is left out before sorting, so it takes up no position in the paging.
    if (!pytext::is_valid_utf8(name)) {
      logger::root()->warn("dir_listing skipped {}: its name is not valid UTF-8", pytext::py_repr(rel));
      continue;
    }
    bool is_dir = ent.kind == ::platform::rooted_fs::EntryKind::Folder;
    if (ent.kind == ::platform::rooted_fs::EntryKind::Link) {
      struct stat st {};
      // stat follows the link, unlike lstat, so a link to a folder counts as one. For a dangling
      // link stat fails and the entry is listed like a file.
      is_dir = ::stat((prefix + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    std::string normalised = codebase::normalize_pattern_path(rel);
    // The slash has to be there before matching, so that the rules see a folder as "build/" and
    // not as "build".
    if (is_dir && normalised.back() != '/') normalised += '/';
    if (codebase::matches_compiled_pattern(normalised, rules)) continue;
    entries.push_back(Entry{std::move(name), is_dir, std::move(normalised)});
  }
  // Names are compared byte by byte, so "B" sorts before "a". Names within a folder are unique,
  // which makes the order complete and keeps pages consistent between calls while the folder is
  // unchanged.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  return entries;
}

// Strict about the type: 3 passes, while 3.0, "3" and true throw.
long long integer_arg(const nlohmann::ordered_json& v, const char* name) {
  if (!v.is_number_integer()) throw std::invalid_argument(std::string("dir_listing(): '") + name + "' must be an integer");
  return v.get<long long>();
}

}  // namespace

std::string dir_listing(const fs::path& project_root, const std::vector<std::string>& ignore_files,
                        std::string_view folder_path, long long start, long long end) {
  logger::root()->info("[TOOL] dir_listing({}, {}, {})", folder_path, start, end);
  if (end < start)
    return "Error: 'end' (" + std::to_string(end) + ") cannot be less than 'start' (" + std::to_string(start) + ").";
  // Positions are 1-based; a smaller start has no page to show.
  if (start < 1) return "Error: 'start' (" + std::to_string(start) + ") must be at least 1.";

  auto resolved = resolve_project_path(project_root, folder_path, PathOptions{PathAccess::Read, true});
  if (!resolved.ok()) return refusal_text(resolved.refusal, folder_path);
  // Stays empty when the lookup throws, so that case shares the "does not exist" answer below.
  std::optional<struct stat> status;
  try {
    status = ::platform::rooted_fs::Root(project_root).stat(resolved.real);
  } catch (const std::system_error&) {
    // A link appeared on the way since the path was resolved: nothing there to list.
  }
  if (!status) return "Error: Directory " + quoted(folder_path) + " does not exist.";
  if (!S_ISDIR(status->st_mode)) return "Error: " + quoted(folder_path) + " is not a directory.";

  auto rules = codebase::compile_file_patterns(ignore_patterns(project_root, ignore_files));
  std::vector<Entry> entries;
  try {
    // The folder can change between the check above and this scan, so its errors need handling of
    // their own.
    entries = scan(project_root, resolved.real, resolved.relative, rules);
  } catch (const std::system_error& e) {
    const int err = e.code().value();
    // The folder went away, or a link took its place, since it was looked at.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV)
      return "Error: Directory " + quoted(folder_path) + " does not exist.";
    // Other errors, such as a denied permission, are thrown on with the folder's path added.
    throw fs::filesystem_error("Cannot list folder", project_root / resolved.relative, e.code());
  }
  const auto total = static_cast<long long>(entries.size());
  // An empty folder has no position 1, yet start 1 is let through there, so the default call
  // returns a bare heading instead of an error.
  if (start > total && !(total == 0 && start == 1))
    return "Error: 'start' (" + std::to_string(start) + ") exceeds total entries (" + std::to_string(total) + ").";
  // An end past the last entry is cut back. With 7 entries, 1 to 500 becomes 1 to 7 and counts as
  // the full listing; 5 to 6 gets the heading that names the range.
  const long long actual_end = std::min(end, total);
  const bool is_full = start == 1 && actual_end == total;

  // Turns 1-based inclusive positions into a half-open range: start 3 and end 5 take offsets 2 up
  // to but not including 5, which is three entries. In an empty folder both offsets are 0.
  std::vector<Entry> page(entries.begin() + (start - 1), entries.begin() + std::max(actual_end, start - 1));
  codebase::Paths all_paths;
  for (const auto& e : page) all_paths.push_back(e.rel_path);
  auto sums = codebase::read_summary_maps(project_root, all_paths);

  // The heading shows the path as the model wrote it, with its trailing slashes reduced to one:
  // "src//" becomes "src/".
  std::string display(folder_path);
  while (!display.empty() && display.back() == '/') display.pop_back();
  display += '/';
  std::string text = is_full ? "Listing of " + display + ": \n"
                             : "Listing entries " + std::to_string(start) + " to " + std::to_string(actual_end) + " of " +
                                   display + ": \n";
  for (std::size_t i = 0; i < page.size(); ++i) {
    const Entry& e = page[i];
    // The line break goes before every item but the first, so the text does not end in one.
    if (i) text += '\n';
    text += "- " + e.name;
    if (e.is_dir) text += '/';
    // Folders and files have separate summary maps, so the map must be picked by the entry's type.
    const std::string* summary = (e.is_dir ? sums.folders : sums.files).find(e.rel_path);
    if (summary != nullptr && !summary->empty()) text += " - " + *summary;
  }
  return text;
}

ToolResult dir_listing_tool(const ToolCallContext& ctx, const nlohmann::ordered_json& args) {
  if (!args.is_object()) throw std::invalid_argument("dir_listing(): arguments must be an object");
  std::optional<std::string> folder_path;
  long long start = 1;
  // Both defaults are also given in the declaration of dir_listing. This function passes them
  // explicitly, so a change has to be made in both places.
  long long end = 500;
  for (const auto& [key, value] : args.items()) {
    if (key == "folder_path") {
      if (!value.is_string()) throw std::invalid_argument("dir_listing(): 'folder_path' must be a string");
      folder_path = value.get<std::string>();
    } else if (key == "start") {
      start = integer_arg(value, "start");
    } else if (key == "end") {
      end = integer_arg(value, "end");
    } else {
      throw std::invalid_argument("dir_listing() got an unexpected keyword argument '" + key + "'");
    }
  }
  // Checked after the loop, so an unknown argument or a wrong type is reported before a missing
  // folder_path.
  if (!folder_path) throw std::invalid_argument("dir_listing() missing 1 required argument: 'folder_path'");
  return ToolResult{dir_listing(ctx.project_root, ctx.ignore_files, *folder_path, start, end), {}};
}

}  // namespace zembra::ai::tools
