#include "platform/git/git_metadata.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/process/program_lookup.hpp"
#include "platform/text/pytext.hpp"

namespace git {

namespace fs = std::filesystem;

namespace {

// A gitfile, commondir or gitdir holds one path.
constexpr std::size_t kPathFileCap = 4096;
// A repository's configuration file; larger ones are not read.
constexpr std::size_t kConfigCap = std::size_t{1} << 20;

// What a refusal shows of a path or of what a file names: one line, bounded.
std::string shown(std::string_view text) { return pytext::printable(text, 200); }

std::string quoted(const fs::path& p) { return "'" + shown(p.string()) + "'"; }

// The whole of the regular file at `path`, read without following a link (a FIFO does not hold
// the open); nullopt when it is anything else, cannot be read, or holds more than `cap` bytes.
std::optional<std::string> read_capped(const fs::path& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= cap) {
    std::string bytes(cap + 1, '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (!failed && got <= cap) {
      bytes.resize(got);
      text = std::move(bytes);
    }
  }
  ::close(fd);
  return text;
}

// A file holding one path, as git writes it: the line without its end.
std::optional<std::string> path_file(const fs::path& path) {
  auto text = read_capped(path, kPathFileCap);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  if (text->empty() || text->find('\n') != std::string::npos || text->find('\0') != std::string::npos)
    return std::nullopt;
  return text;
}

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

// The file `path` leads to (links followed, as git follows them).
std::optional<Identity> identity(const fs::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// `text` as git reads a path in a metadata file: relative ones from `base`. The real path, or
// none when it leads nowhere.
std::optional<fs::path> resolve(const fs::path& base, const std::string& text) {
  fs::path p(text);
  if (p.is_relative()) p = base / p;
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return real;
}

// Whether the real path `real` is `folder` or lies beneath it, judged by identity at each step.
bool lies_within(const fs::path& real, const Identity& folder) {
  for (fs::path at = real;; at = at.parent_path()) {
    if (identity(at) == folder) return true;
    if (at == at.parent_path()) return false;
  }
}

// A repository's metadata folder: HEAD and objects/ in it.
bool is_metadata_folder(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / "HEAD").c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_folder(folder / "objects");
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The value after "=" on one line of a configuration file, as git reads it; nullopt for a line
// continued on the next (not read here) or an unfinished quote.
std::optional<std::string> config_value_text(std::string_view rest) {
  std::string value;
  std::size_t kept = 0;  // the length without trailing unquoted spaces
  bool quoted_part = false;
  std::size_t i = 0;
  while (i < rest.size() && is_space(rest[i])) ++i;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') {
      quoted_part = !quoted_part;
      continue;
    }
    if (!quoted_part && (c == '#' || c == ';')) break;
    if (c == '\\') {
      if (++i >= rest.size()) return std::nullopt;  // continued on the next line
      switch (rest[i]) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'b': value += '\b'; break;
        case '\\': value += '\\'; break;
        case '"': value += '"'; break;
        default: return std::nullopt;  // git refuses the file
      }
      kept = value.size();
      continue;
    }
    value += c;
    if (quoted_part || !is_space(c)) kept = value.size();
  }
  if (quoted_part) return std::nullopt;
  value.resize(kept);
  return value;
}

}  // namespace

std::optional<std::string> config_file_value(std::string_view text, std::string_view section, std::string_view key) {
  const std::string want_section = lower(section), want_key = lower(key);
  std::optional<std::string> found;
  std::string current;  // the section a key line belongs to; empty inside one with a subsection
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    line.remove_prefix(i);
    if (!line.empty() && line[0] == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view header = line.substr(1, close - 1);
      // "[name "sub"]" and the older "[name.sub]" are other sections.
      current = header.find_first_of("\". \t") == std::string_view::npos ? lower(header) : "";
      line.remove_prefix(close + 1);
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    }
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    std::size_t k = 0;
    while (k < line.size() && (std::isalnum(static_cast<unsigned char>(line[k])) || line[k] == '-')) ++k;
    if (k == 0) return std::nullopt;
    const std::string name = lower(line.substr(0, k));
    std::size_t at = k;
    while (at < line.size() && is_space(line[at])) ++at;
    std::optional<std::string> value;
    if (at >= line.size() || line[at] == '#' || line[at] == ';')
      value = "true";  // a key alone is a boolean true
    else if (line[at] == '=')
      value = config_value_text(line.substr(at + 1));
    else
      return std::nullopt;
    if (!value) return std::nullopt;
    if (current == want_section && name == want_key) found = std::move(value);
    if (end == text.size()) break;
  }
  return found;
}

MetadataCheck check_metadata(const fs::path& work_tree) {
  const fs::path dot_git = work_tree / ".git";
  auto refuse = [](std::string why) { return MetadataCheck{std::nullopt, std::move(why)}; };
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) return {MetadataLayout{}, ""};
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    return refuse(quoted(dot_git) + " is a link to " + quoted(fs::read_symlink(dot_git, ec)));
  }
  if (S_ISDIR(st.st_mode)) {
    const fs::path commondir = dot_git / "commondir";
    if (entry_exists(commondir))
      return refuse(quoted(commondir) + " sends git to '" + shown(path_file(commondir).value_or("")) + "'");
    return {MetadataLayout{}, ""};
  }
  if (!S_ISREG(st.st_mode)) return refuse(quoted(dot_git) + " is not a folder");
  const Identity gitfile{st.st_dev, st.st_ino};

  const std::optional<std::string> text = path_file(dot_git);
  std::string named = text.value_or("");
  if (!text || !named.starts_with("gitdir: "))
    return refuse(quoted(dot_git) + " is a file that sends git to '" + shown(named) + "', which git cannot read");
  named.erase(0, 8);
  const std::string sends = quoted(dot_git) + " is a file that sends git to '" + shown(named) + "'";
  const auto tree = identity(work_tree);
  const auto git_dir = resolve(work_tree, named);
  if (!tree || !git_dir || !is_folder(*git_dir)) return refuse(sends + ", which is not a folder");
  // Git never puts a linked worktree's or a submodule's metadata in its own work tree; a command
  // run there could have made it.
  if (lies_within(*git_dir, *tree)) return refuse(sends + ", inside the work tree itself");

  // Nor anywhere a command run without approval may write (the project, the user's cache): such a
  // command could have made it, back-pointer and all.
  const std::vector<fs::path> writable = program_lookup::untrusted_folders();
  auto writable_place = [&](const fs::path& folder) -> std::optional<std::string> {
    const auto placed = program_lookup::place(folder, writable);
    if (placed.where == program_lookup::Placement::Where::outside) return std::nullopt;
    const std::string where = placed.where == program_lookup::Placement::Where::inside
                                  ? quoted(writable[placed.folder])
                                  : "a folder that cannot be looked at";
    return ", in " + where + ", where commands run without approval may write";
  };
  if (const auto place = writable_place(*git_dir)) return refuse(sends + *place);

  const fs::path commondir = *git_dir / "commondir";
  if (entry_exists(commondir)) {
    // A linked worktree: "<repository>/worktrees/<name>", naming that repository and this work tree.
    const auto common_text = path_file(commondir);
    const auto common = common_text ? resolve(*git_dir, *common_text) : std::nullopt;
    const fs::path parent = git_dir->parent_path();
    if (!common || parent.filename() != "worktrees" || identity(parent.parent_path()) != identity(*common) ||
        !is_folder(*common))
      return refuse(sends + ", whose " + quoted(commondir) + " sends git to '" +
                    shown(common_text.value_or("")) + "', not the repository that holds it");
    if (entry_exists(*common / "commondir") || !is_metadata_folder(*common))
      return refuse(sends + ", whose repository " + quoted(*common) + " is not a repository's own metadata folder");
    const fs::path back = *git_dir / "gitdir";
    const auto back_text = path_file(back);
    const auto back_path = back_text ? resolve(*git_dir, *back_text) : std::nullopt;
    if (!back_path || identity(*back_path) != gitfile)
      return refuse(sends + ", whose " + quoted(back) + " names '" + shown(back_text.value_or("")) +
                    "', not this work tree's .git");
    return {MetadataLayout{MetadataLayout::Kind::LinkedWorktree, *git_dir, *common}, ""};
  }

  // A submodule's checkout: a metadata folder under a repository's "modules/" (a submodule's name
  // may hold slashes, and a submodule's own submodules lie under its "modules/").
  bool under_modules = false;
  if (is_metadata_folder(*git_dir))
    for (fs::path at = git_dir->parent_path(); at != at.parent_path(); at = at.parent_path())
      if (at.filename() == "modules" && is_metadata_folder(at.parent_path())) {
        under_modules = true;
        break;
      }
  if (!under_modules)
    return refuse(sends + ", neither a linked worktree's metadata nor a submodule's under a repository's modules/");
  const fs::path config = *git_dir / "config";
  const auto config_text = read_capped(config, kConfigCap);
  const auto worktree = config_text ? config_file_value(*config_text, "core", "worktree") : std::nullopt;
  const auto worktree_path = worktree ? resolve(*git_dir, *worktree) : std::nullopt;
  if (!worktree_path || identity(*worktree_path) != tree)
    return refuse(sends + ", whose core.worktree in " + quoted(config) + " names '" + shown(worktree.value_or("")) +
                  "', not this work tree");
  return {MetadataLayout{MetadataLayout::Kind::Submodule, *git_dir, *git_dir}, ""};
}

fs::path work_tree_of(const fs::path& folder) {
  std::error_code ec;
  fs::path at = fs::absolute(folder, ec).lexically_normal();
  if (ec) at = folder;
  for (;;) {
    if (entry_exists(at / ".git")) return at;
    if (!at.has_relative_path()) return {};
    at = at.parent_path();
  }
}

std::optional<std::string> redirected_metadata(const fs::path& folder) {
  // The folder git finds the repository from: the nearest one holding a ".git" entry.
  const fs::path at = work_tree_of(folder);
  if (at.empty()) return std::nullopt;
  const MetadataCheck check = check_metadata(at);
  if (check.layout) return std::nullopt;
  return check.refusal;
}

namespace {

using platform::rooted_fs::OwnedFd;

constexpr std::size_t kMostWorktrees = 1024;

void add_folder(std::vector<MetadataFolder>& found, int at, const char* name, const fs::path& path) {
  OwnedFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  const auto look = file_identity::look_at(fd.get(), "");
  if (!look) return;
  for (const auto& f : found)
    if (f.id == look->id) return;
  found.push_back({path, look->id, std::move(fd)});
}

void add_work_tree(std::vector<fs::path>& trees, const fs::path& tree) {
  if (!tree.empty() && std::find(trees.begin(), trees.end(), tree) == trees.end()) trees.push_back(tree);
}

}  // namespace

RepositoryFolders repository_folders(const fs::path& folder) {
  RepositoryFolders repo;
  if (folder.empty()) return repo;
  repo.work_tree = work_tree_of(folder);
  if (repo.work_tree.empty()) return repo;
  auto& found = repo.metadata;
  const fs::path dot_git = repo.work_tree / ".git";
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      add_folder(found, AT_FDCWD, dot_git.c_str(), dot_git);
    } else if (S_ISREG(st.st_mode)) {
      const MetadataCheck check = check_metadata(repo.work_tree);
      if (check.layout && check.layout->kind != MetadataLayout::Kind::Own) {
        add_folder(found, AT_FDCWD, check.layout->git_dir.c_str(), check.layout->git_dir);
        add_folder(found, AT_FDCWD, check.layout->common_dir.c_str(), check.layout->common_dir);
      }
    }
  }
  // Each linked worktree's own folder (its index's and HEAD's locks) in the folders found.
  const std::size_t tops = found.size();
  for (std::size_t i = 0; i < tops; ++i) {
    OwnedFd worktrees(::openat(found[i].fd.get(), "worktrees", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!worktrees) continue;
    DIR* dir = ::fdopendir(::fcntl(worktrees.get(), F_DUPFD_CLOEXEC, 3));
    if (dir == nullptr) continue;
    std::size_t seen = 0;
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      if (name == "." || name == ".." || ++seen > kMostWorktrees) continue;
      add_folder(found, worktrees.get(), d->d_name, found[i].path / "worktrees" / std::string(name));
    }
    ::closedir(dir);
  }
  // The work trees they serve: git at work in any of them may make a lock in a folder they share.
  add_work_tree(repo.work_trees, repo.work_tree);
  for (const auto& m : found) {
    if (m.path.filename() == ".git") add_work_tree(repo.work_trees, m.path.parent_path());
    if (const auto back = path_file(m.path / "gitdir")) {
      if (const auto named = resolve(m.path, *back)) add_work_tree(repo.work_trees, named->parent_path());
    }
  }
  return repo;
}

}  // namespace git
