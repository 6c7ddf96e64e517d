#include "platform/process/program_lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/files/mount_table.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/files/user_home.hpp"

namespace program_lookup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSystemPath = "/usr/local/bin:/usr/bin:/bin";

struct Registry {
  std::mutex mutex;
  std::optional<std::vector<fs::path>> untrusted;  // nullopt: the defaults, fixed at the first lookup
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
  if (const fs::path home = user_home::home_folder(); !home.empty()) folders.push_back(home / ".cache");
  return folders;
}

using mount_table::names_below;

Placement unknown() {
  Placement p;
  p.where = Placement::Where::unknown;
  return p;
}

using Identity = ::platform::rooted_fs::FileId;

// Answers place() for one set of folders, their identities taken once.
class Finder {
 public:
  explicit Finder(const std::vector<fs::path>& folders) : folders_(folders) {
    for (const auto& folder : folders) {
      struct stat st {};
      if (!folder.empty() && ::stat(folder.c_str(), &st) == 0) {
        ids_.push_back(Identity::of(st));
        continue;
      }
      // Missing, it holds nothing; otherwise nothing can be said to lie outside it.
      if (!folder.empty() && errno != ENOENT && errno != ENOTDIR) blind_ = true;
      ids_.push_back(std::nullopt);
    }
  }

  Placement place(const fs::path& path) {
    if (blind_) return unknown();
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return unknown();
    Placement found = along(real);
    if (found.where != Placement::Where::outside) return found;
    // Every other route: where it lies in its own file system, against where each folder, and
    // whatever a mount below one shows, lies in theirs.
    if (!regions_ && !gather_regions()) {
      blind_ = true;
      return unknown();
    }
    ::platform::rooted_fs::OwnedFd fd(::open(real.c_str(), O_PATH | O_CLOEXEC));
    const auto in_filesystem = fd ? mount_table::place_of(fd.get(), *mounts_) : std::nullopt;
    if (!in_filesystem) return unknown();
    fs::path rest;
    if (const auto* region = regions_->holding(*in_filesystem, &rest))
      return {Placement::Where::inside, region->folder, rest};
    return found;
  }

 private:
  // `real` and each folder above it, compared with the folders.
  Placement along(const fs::path& real) const {
    fs::path here = real, rest;
    for (;;) {
      struct stat st {};
      if (::stat(here.c_str(), &st) != 0) return unknown();
      for (std::size_t i = 0; i < ids_.size(); ++i)
        if (ids_[i] && *ids_[i] == Identity::of(st)) return {Placement::Where::inside, i, rest};
      if (!here.has_relative_path()) return {};
      rest = rest.empty() ? here.filename() : here.filename() / rest;
      here = here.parent_path();
    }
  }

  // The folders in their file systems' terms, with the mount table read once. False where one
  // that is there cannot be placed.
  bool gather_regions() {
    mounts_ = mount_table::read();
    if (mounts_->empty()) return false;
    regions_.emplace();
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      if (!ids_[i]) continue;  // missing: holds nothing
      ::platform::rooted_fs::OwnedFd fd(::open(folders_[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!fd && (errno == ENOENT || errno == ENOTDIR)) continue;
      if (!fd || !regions_->add(fd.get(), i, false, *mounts_)) return false;
    }
    return true;
  }

  std::vector<fs::path> folders_;
  std::vector<std::optional<Identity>> ids_;
  bool blind_ = false;
  std::optional<std::vector<mount_table::Mount>> mounts_;
  std::optional<mount_table::Regions> regions_;
};

// The entries of a PATH value (the system folders when it is empty) that can be trusted, resolved:
// absolute, an existing folder, outside every untrusted one; each once, in order. An empty entry
// means the current folder and a relative one a folder beneath it: never.
std::vector<fs::path> trusted_entries(std::string_view path_value, Finder& untrusted) {
  if (path_value.empty()) path_value = kSystemPath;
  std::vector<fs::path> entries;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view entry = path_value.substr(start, end - start);
    start = end + 1;
    if (entry.empty() || entry.front() != '/') continue;
    std::error_code ec;
    fs::path folder = fs::canonical(fs::path(entry), ec);
    if (ec || !fs::is_directory(folder, ec) || untrusted.place(folder).where != Placement::Where::outside) continue;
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

Placement place(const fs::path& path, const std::vector<fs::path>& folders) { return Finder(folders).place(path); }

std::string trusted_path(std::string_view path_value, const std::vector<fs::path>& untrusted) {
  Finder finder(untrusted);
  std::vector<fs::path> entries = trusted_entries(path_value, finder);
  if (entries.empty()) entries = trusted_entries(kSystemPath, finder);
  if (entries.empty()) return "/dev/null";
  std::string value;
  for (const auto& entry : entries) value += (value.empty() ? "" : ":") + entry.string();
  return value;
}

std::optional<fs::path> search(std::string_view name, std::string_view path_value,
                               const std::vector<fs::path>& untrusted) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  Finder finder(untrusted);
  for (const auto& folder : trusted_entries(path_value, finder)) {
    const fs::path candidate = folder / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0)
      continue;
    // A link in a trusted folder may still lead into an untrusted one.
    if (finder.place(candidate).where != Placement::Where::outside) continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> locate(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.answers.find(name); it != r.answers.end()) return it->second;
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
