/*
 * Builds a Markdown text in two parts: a tree of the filtered project paths and, on request, the
 * full records of chosen files. The path list is filtered and sorted before it goes to the tree
 * builder. The chosen files are loaded through digest_loader and rendered field by field, with a
 * fixed phrase wherever a summary, dependency or function list is absent. Sections are collected
 * as separate pieces and joined by newlines at the end, so a piece that starts with a newline
 * leaves a blank line before it.
 */
#include "index/project_index.hpp"

#include <algorithm>
#include <filesystem>

#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "index/codebase.hpp"
#include "index/digest_loader.hpp"
#include "platform/text/pytext.hpp"

namespace fs = std::filesystem;

namespace zembra::project_index {
namespace {

// Values inside a stored record are texts; anything else is shown as its JSON form.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool blank(const std::string& s) { return pytext::py_strip(s).empty(); }

// Puts newlines between pieces only, with none at the end. An empty piece still takes up a line.
std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  return out;
}

}  // namespace

namespace detail {

rt::awaitable<std::string> build_structure_string(Paths sorted_paths) {
  std::vector<std::string> lines{"# Codebase File Structure"};
  // The size has to be read before sorted_paths is moved into build_tree. Exactly MAX_FILES paths
  // still show files.
  bool folders_only = sorted_paths.size() > MAX_FILES;
  auto tree = co_await codebase::build_tree(std::move(sorted_paths), folders_only, true);
  for (auto& l : tree) lines.push_back(std::move(l));
  co_return join(lines);
}

std::string build_summaries_string(const std::vector<std::pair<std::string, Json>>& summaries_subset) {
  // Sorting pointers puts the entries in path order without copying the JSON records or changing
  // the caller's list.
  std::vector<const std::pair<std::string, Json>*> ordered;
  for (const auto& e : summaries_subset) ordered.push_back(&e);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::vector<std::string> pieces;
  for (const auto* entry : ordered) {
    const std::string& path = entry->first;
    const Json& r = entry->second;
    if (!r.is_object() || r.empty()) {
      pieces.push_back("\n## " + path + "\nNo summary data available.");
      continue;
    }
    pieces.push_back("\n## " + path);

    // contains must come first: on a const JSON object, operator[] with a missing key is undefined
    // behaviour. A null counts as absent.
    std::string summary = r.contains("summary") && !r["summary"].is_null() ? text_of(r["summary"]) : "";
    if (!summary.empty() && !blank(summary)) {
      pieces.push_back("\n**File Summary**:");
      pieces.push_back(summary);
    } else {
      pieces.push_back("\n**File Summary**: Not provided.");
    }

    // A value that is not an array is treated as an empty list, so a malformed field does not
    // throw.
    const Json deps = r.contains("dependencies") && r["dependencies"].is_array() ? r["dependencies"] : Json::array();
    if (!deps.empty()) {
      pieces.push_back("\n**Dependencies**:");
      std::vector<std::string> kept;
      // Null and blank entries are dropped: null, "" and "a.py" leave one line. If nothing is
      // left, the heading stays with "None specified.", unlike an empty list, which gets "None
      // listed."
      for (const auto& d : deps)
        if (auto t = d.is_null() ? std::string() : text_of(d); !t.empty() && !blank(t)) kept.push_back(t);
      if (kept.empty()) pieces.push_back("  None specified.");
      for (const auto& d : kept) pieces.push_back("  - " + d);
    } else {
      pieces.push_back("\n**Dependencies**: None listed.");
    }

    const Json funcs = r.contains("functions") && r["functions"].is_array() ? r["functions"] : Json::array();
    if (!funcs.empty()) {
      pieces.push_back("\n**Functions:**");
      std::size_t named = 0;
      for (const auto& f : funcs) {
        // A function without a name is skipped, and named counts those shown. A list with only
        // unnamed entries therefore still gets a line of text under its heading.
        if (!f.is_object() || !f.contains("name") || f["name"].is_null()) continue;
        std::string name = text_of(f["name"]);
        if (name.empty()) continue;
        ++named;
        std::string fs_text = f.contains("summary") && !f["summary"].is_null() ? text_of(f["summary"]) : "";
        if (fs_text.empty() || blank(fs_text)) fs_text = "No summary provided.";
        pieces.push_back("  - **" + name + "**: " + fs_text);
      }
      if (named == 0) pieces.push_back("  None listed or all unnamed.");
    } else {
      pieces.push_back("\n**Functions:** None listed.");
    }

    if (r.contains("num_lines") && !r["num_lines"].is_null()) pieces.push_back("\n**Num Lines**: " + text_of(r["num_lines"]));
    // The empty piece widens the gap before the next file's heading, which brings a newline of its
    // own.
    pieces.emplace_back();
  }
  std::string body = join(pieces);
  // The first piece starts with a newline, which would put a blank line at the top of the body. If
  // no other character is found, the whole body is erased, so the caller's empty check works.
  body.erase(0, body.find_first_not_of('\n') == std::string::npos ? body.size() : body.find_first_not_of('\n'));
  return body;
}

}  // namespace detail

rt::awaitable<std::string> project_index(Paths file_list, std::optional<Paths> target_files, std::optional<Paths> focus,
                                         std::optional<Paths> ignore) {
  std::optional<Paths> include_patterns, ignore_patterns;
  // An empty pattern list is passed on as none, so an empty focus does not act as a filter that
  // matches nothing.
  if (focus && !focus->empty()) include_patterns = focus;
  if (ignore && !ignore->empty()) ignore_patterns = ignore;
  Paths filtered = codebase::filter_file_patterns(file_list, include_patterns, ignore_patterns);
  std::sort(filtered.begin(), filtered.end());
  std::vector<std::string> pieces;
  pieces.push_back(co_await detail::build_structure_string(std::move(filtered)));
  if (target_files && !target_files->empty()) {
    pieces.push_back("\n# Detailed File Summaries\n");
    auto records = co_await digest_loader::digest_loader(*target_files);
    std::vector<std::pair<std::string, Json>> subset;
    // Target files are not put through focus and ignore, so a file hidden from the tree can still
    // have details. One without a record gets an empty object, which is rendered as "No summary
    // data available."
    for (const auto& path : codebase::detail::dedupe_preserve_order(*target_files)) {
      auto it = records.find(path);
      subset.emplace_back(path, it == records.end() ? Json::object() : it->second);
    }
    if (auto body = detail::build_summaries_string(subset); !body.empty()) pieces.push_back(std::move(body));
  }
  co_return join(pieces);
}

}  // namespace zembra::project_index
