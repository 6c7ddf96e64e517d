/*
 * Turns a project's file list into completion candidates for a typed fragment. The paths are first
 * normalised and gathered in a set, so two spellings of one file count once. The enclosing
 * directories are then derived from that set, and files and directories are filtered and sorted
 * separately, with the files placed first. Matching looks for the fragment anywhere in the
 * lower-cased path, while the result keeps the original letter case.
 */
#include "app/completions.hpp"

#include <algorithm>
#include <set>

#include "common/utils_editor.hpp"

namespace zembra::completions {
namespace {

// Backslashes must become slashes first, or a leading ".\" would not be recognised as "./".
std::string _normalize_path(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // Leading "./" pieces go first, leading slashes second: ".//a" -> "a", "/./a" -> "./a".
  std::size_t start = 0;
  while (p.compare(start, 2, "./") == 0) start += 2;
  while (start < p.size() && p[start] == '/') ++start;
  return p.substr(start);
}

// A path that normalises to nothing, such as "./" or "/", is dropped; as an empty candidate it
// would match an empty prefix.
std::set<std::string> _collect_normalized_files(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& path : paths) {
    std::string n = _normalize_path(path);
    if (!n.empty()) out.insert(std::move(n));
  }
  return out;
}

// "src/app/main.cpp" gives "src/" and "src/app/"; a path without a slash gives nothing. The kept
// trailing slash tells a directory from a file of the same name.
std::vector<std::string> _derive_directory_candidates(const std::string& path) {
  std::vector<std::string> out;
  // Every "/" ends one enclosing directory; empty segments count like any other.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/') out.push_back(path.substr(0, i + 1));
  }
  return out;
}

std::set<std::string> _collect_directory_candidates(const std::set<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& path : paths) {
    for (auto& dir : _derive_directory_candidates(path)) out.insert(std::move(dir));
  }
  return out;
}

// Expects `prefix_lower` already lower-cased, since only the candidates are lowered here.
// Candidates that differ only in case keep their set order, because the sort is stable and
// compares the lower-cased form alone.
std::vector<std::string> _filter_and_sort_candidates(const std::set<std::string>& candidates,
                                                     const std::string& prefix_lower) {
  std::vector<std::pair<std::string, std::string>> kept;  // (lower-cased, original)
  for (const auto& c : candidates) {
    std::string low = editor_text::lower(c);
    // Both sides are valid UTF-8, so a byte substring is a code-point substring, and byte order
    // is code-point order.
    if (prefix_lower.empty() || low.find(prefix_lower) != std::string::npos) kept.emplace_back(low, c);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

std::vector<std::string> _match_from_normalized(const std::set<std::string>& normalized_files,
                                                const std::string& prefix_lower) {
  if (normalized_files.empty()) return {};
  std::vector<std::string> out = _filter_and_sort_candidates(normalized_files, prefix_lower);
  std::vector<std::string> dirs =
      _filter_and_sort_candidates(_collect_directory_candidates(normalized_files), prefix_lower);
  // Appended after sorting, not merged, so directories follow the last matching file.
  out.insert(out.end(), dirs.begin(), dirs.end());
  return out;
}

std::vector<std::string> _match_files_from_project(const std::vector<std::string>& project_files,
                                                   const std::string& prefix_lower) {
  if (project_files.empty()) return {};
  return _match_from_normalized(_collect_normalized_files(project_files), prefix_lower);
}

}  // namespace

std::vector<std::string> get_repo_path_candidates(const std::vector<std::string>& project_files,
                                                  std::string_view prefix) {
  return _match_files_from_project(project_files, editor_text::lower(prefix));
}

std::string format_path_for_insertion(std::string_view path) {
  // Widened to code points so that white space outside ASCII is recognised too.
  std::u32string text = editor_text::to_u32(path);
  bool has_space = std::any_of(text.begin(), text.end(), [](char32_t c) { return editor_text::is_space(c); });
  if (!has_space) return std::string(path);
  return "`" + std::string(path) + "`";
}

}  // namespace zembra::completions
