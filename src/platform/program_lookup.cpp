/*
 * Finds programs by bare name, and builds PATH values, using only folders outside a set of
 * untrusted ones. Folders are first resolved through their links, then compared element by element
 * as paths. PATH values are filtered in one place, which both the name search and the PATH builder
 * use with whatever folders they are handed. The process-wide calls add the environment's PATH and
 * a mutex-guarded registry that keeps each first result until the folders are set or reset.
 */
#include "platform/program_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/user_home.hpp"

namespace program_lookup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSystemPath = "/usr/local/bin:/usr/bin:/bin";

// The mutex guards every other field. The answers and the PATH are derived from `untrusted`, so a
// change to it must drop both under the same lock.
struct Registry {
  std::mutex mutex;
  std::optional<std::vector<fs::path>> untrusted;  // nullopt: the defaults, fixed at the first lookup
  // A failed lookup is stored as nullopt and is not retried. std::less<> lets find() take a
  // string_view without building a string.
  std::map<std::string, std::optional<fs::path>, std::less<>> answers;
  std::optional<std::string> clean_path;  // made at the first call, like the answers
};

Registry& registry() {
  static Registry r;
  return r;
}

std::vector<fs::path> default_untrusted() {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (!ec) folders.push_back(std::move(here));
  // An empty home is left out, as it would turn the entry into the relative path ".cache".
  if (const fs::path home = user_home::home_folder(); !home.empty()) folders.push_back(home / ".cache");
  return folders;
}

// The folder with its links resolved where it exists, else as written (made absolute and normal).
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) real = p.lexically_normal();
  return real;
}

// Compares whole elements, not text: "/w/app2" is not beneath "/w/app", since "app2" differs from
// "app". A folder counts as beneath itself, and an empty `folder` would match every path, so
// resolved_folders() drops empty ones.
bool beneath(const fs::path& path, const fs::path& folder) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing empty element of "a/b/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool untrusted_place(const fs::path& real, const std::vector<fs::path>& untrusted_real) {
  for (const auto& folder : untrusted_real)
    if (beneath(real, folder)) return true;
  return false;
}

std::vector<fs::path> resolved_folders(const std::vector<fs::path>& folders) {
  std::vector<fs::path> real;
  for (const auto& folder : folders)
    if (!folder.empty()) real.push_back(resolved(folder));
  return real;
}

// The entries of a PATH value (the system folders when it is empty) that can be trusted, resolved:
// absolute, an existing folder, outside every untrusted one; each once, in order. An empty entry
// means the current folder and a relative one a folder beneath it: never.
std::vector<fs::path> trusted_entries(std::string_view path_value, const std::vector<fs::path>& untrusted_real) {
  if (path_value.empty()) path_value = kSystemPath;
  std::vector<fs::path> entries;
  std::size_t start = 0;
  // With `<=` an empty last entry is still visited: for "/bin:" (size 5) start becomes 5, the
  // entry is empty and skipped, and start 6 ends the loop.
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view entry = path_value.substr(start, end - start);
    start = end + 1;
    if (entry.empty() || entry.front() != '/') continue;
    std::error_code ec;
    fs::path folder = fs::canonical(fs::path(entry), ec);
    if (ec || !fs::is_directory(folder, ec) || untrusted_place(folder, untrusted_real)) continue;
    // Compared after resolving, so where /bin links to /usr/bin the two give one entry, at the
    // place of the first.
    if (std::find(entries.begin(), entries.end(), folder) == entries.end()) entries.push_back(std::move(folder));
  }
  return entries;
}

}  // namespace

void set_untrusted_folders(std::vector<fs::path> folders) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.untrusted = std::move(folders);
  r.answers.clear();
  r.clean_path.reset();
}

void reset_for_tests() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.untrusted.reset();
  r.answers.clear();
  r.clean_path.reset();
}

std::vector<fs::path> untrusted_folders() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.untrusted) r.untrusted = default_untrusted();
  return *r.untrusted;
}

std::string trusted_path(std::string_view path_value, const std::vector<fs::path>& untrusted) {
  const std::vector<fs::path> untrusted_real = resolved_folders(untrusted);
  std::vector<fs::path> entries = trusted_entries(path_value, untrusted_real);
  if (entries.empty()) entries = trusted_entries(kSystemPath, untrusted_real);
  // Not a folder, so no name is found through it, while the value still isn't empty.
  if (entries.empty()) return "/dev/null";
  std::string value;
  for (const auto& entry : entries) value += (value.empty() ? "" : ":") + entry.string();
  return value;
}

std::optional<fs::path> search(std::string_view name, std::string_view path_value,
                               const std::vector<fs::path>& untrusted) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  const std::vector<fs::path> untrusted_real = resolved_folders(untrusted);
  for (const auto& folder : trusted_entries(path_value, untrusted_real)) {
    const fs::path candidate = folder / std::string(name);
    struct stat st {};
    // stat() follows links, so a link to a regular file passes here and its target is judged
    // below.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0)
      continue;
    // A link in a trusted folder may still lead into an untrusted one.
    std::error_code ec;
    const fs::path real = fs::canonical(candidate, ec);
    if (ec || untrusted_place(real, untrusted_real)) continue;
    // The path in the trusted folder is returned, not the link's target, so the file name stays
    // the one asked for.
    return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> locate(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.answers.find(name); it != r.answers.end()) return it->second;
  // Filled in directly because untrusted_folders() would lock the mutex already held here. The
  // lock stays held through the search, so threads asking for the same name share one result.
  if (!r.untrusted) r.untrusted = default_untrusted();
  const char* path = std::getenv("PATH");
  auto answer = search(name, path != nullptr ? std::string_view(path) : std::string_view(), *r.untrusted);
  r.answers.emplace(std::string(name), answer);
  return answer;
}

std::string clean_path() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.clean_path) return *r.clean_path;
  if (!r.untrusted) r.untrusted = default_untrusted();
  const char* path = std::getenv("PATH");
  r.clean_path = trusted_path(path != nullptr ? std::string_view(path) : std::string_view(), *r.untrusted);
  return *r.clean_path;
}

}  // namespace program_lookup
