/*
 * Lists a project's files and draws them as a text tree. set_project_files hands
 * gen_project_files_list to rt::run_blocking; it compiles the ignore files into rules, walks the
 * folders and returns the paths, which are then stored in the project state, where
 * filter_selections checks selections against them. build_tree drops repeated paths, may look up
 * summaries through a read-only SQLite handle, and renders the lines. A root folder that cannot be
 * listed or an unusable ignore file raises an error, while a failed summary read only leaves the
 * tree without summaries.
 */
#include "index/codebase.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/text/pytext.hpp"

namespace fs = std::filesystem;

namespace zembra::codebase {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger::get("codebase"); }

// Ignore files are short text files; anything bigger is not one.
constexpr std::uintmax_t MAX_IGNORE_FILE_BYTES = 4u << 20;

// Joins the lines of the ignore files in the order of their names, so later files add their
// patterns after earlier ones. A missing file is skipped, but one that exists and cannot be used
// throws out of read_ignore_file. With a null base the names are used as given.
std::vector<std::string> read_ignore_lines(const std::vector<std::string>& names, const fs::path* base) {
  std::vector<std::string> lines;
  for (const auto& name : names) {
    fs::path path(name);
    if (base != nullptr && path.is_relative()) path = *base / path;
    auto file_lines = read_ignore_file(path);
    if (!file_lines) continue;
    for (auto& l : *file_lines) lines.push_back(std::move(l));
  }
  return lines;
}

// ---- The walk ----------------------------------------------------------------------------------

// A folder by its identity. A route that reaches a folder already on its own path from the root (a
// link to a folder above it, a bind mount of one) is a cycle: followed, it would descend without end.
using FolderId = ::platform::rooted_fs::FileId;
using FolderIdHash = ::platform::rooted_fs::FileIdHash;

// The names of one walk, each stored once, as a length byte and the name's bytes. Folder links
// that lead into each other list the same few names under very many routes; stored per route,
// long names would make memory grow with every route.
class NameTable {
 public:
  // The index holds only offsets, so its hash and equality need a pointer to the bytes to turn an
  // offset back into a name. The pointer is to the string object, which stays put while its buffer
  // grows.
  NameTable() : index_(0, Hash{&bytes_}, Equal{&bytes_}) {}
  // A copy's index would still point into the bytes of the table it was copied from.
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  // Returns the offset of the name's length byte, and the same offset for each later call with the
  // same name. In an empty table "src" is stored at 0 and takes four bytes, so the next new name
  // starts at 4.
  std::uint32_t intern(std::string_view name) {
    if (auto it = index_.find(name); it != index_.end()) return *it;
    // A name from a folder listing holds at most 255 bytes.
    if (name.size() > UCHAR_MAX || bytes_.size() + 1 + name.size() > UINT32_MAX)
      throw std::length_error("The project file list's names do not fit its table");
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_ += static_cast<char>(name.size());
    bytes_ += name;
    // The bytes must already be in place: inserting hashes the offset by reading the name back
    // from the table.
    index_.insert(at);
    return at;
  }
  // The view points into the table's buffer, so the next intern of a new name may invalidate it.
  // An offset stays good, which is why the routes store offsets.
  std::string_view view(std::uint32_t at) const { return view_in(bytes_, at); }
  // Once no more names come: the names stay readable, the index is freed.
  void drop_index() { Index(0, index_.hash_function(), index_.key_eq()).swap(index_); }

 private:
  // The length byte is read as unsigned; as a plain char, a length above 127 could turn negative.
  static std::string_view view_in(const std::string& bytes, std::uint32_t at) {
    return std::string_view(bytes).substr(at + 1, static_cast<unsigned char>(bytes[at]));
  }
  struct Hash {
    using is_transparent = void;
    const std::string* bytes;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    // An offset hashes as the name it stands for, so looking up a text and looking up a stored
    // offset reach the same bucket.
    std::size_t operator()(std::uint32_t at) const noexcept { return (*this)(view_in(*bytes, at)); }
  };
  struct Equal {
    using is_transparent = void;
    const std::string* bytes;
    // Two offsets can be compared as numbers because intern stores each name just once.
    bool operator()(std::uint32_t a, std::uint32_t b) const noexcept { return a == b; }
    bool operator()(std::string_view name, std::uint32_t at) const noexcept { return name == view_in(*bytes, at); }
    bool operator()(std::uint32_t at, std::string_view name) const noexcept { return name == view_in(*bytes, at); }
  };
  using Index = std::unordered_set<std::uint32_t, Hash, Equal>;

  std::string bytes_;
  Index index_;
};

// The listed files in walk order, each as (the folder route it was found on, its name), and the
// folder routes the same way. The path texts are built only once the walk has ended within its
// bound: a walk that fails never holds them, however long its routes grew.
class RouteList {
 public:
  static constexpr std::uint32_t kRoot = 0;

  // Folder 0 is the root, its own parent with an empty name. Walking up a route stops on reaching
  // it, so its name never enters a path.
  RouteList() { folders_.push_back(Node{kRoot, names_.intern("")}); }

  // The returned number is the folder's position, which its files and subfolders then name as
  // their parent. The check keeps UINT32_MAX from ever being a folder number, and paths() relies
  // on that.
  std::uint32_t add_folder(std::uint32_t parent, std::string_view name) {
    if (folders_.size() >= UINT32_MAX) throw std::length_error("The project file list has too many folders");
    folders_.push_back(Node{parent, names_.intern(name)});
    return static_cast<std::uint32_t>(folders_.size() - 1);
  }
  void add_file(std::uint32_t folder, std::string_view name) { files_.push_back(Node{folder, names_.intern(name)}); }

  // The "/"-joined paths. A folder's files lie together, so each folder's path is built once.
  Paths paths() {
    // The index is no longer needed and its memory is given back before the path texts are built.
    // Names interned after this would not be found again, so the walk must be over.
    names_.drop_index();
    Paths out;
    out.reserve(files_.size());
    // No folder has this number, so the first file always builds its prefix.
    std::uint32_t current = UINT32_MAX;
    std::string prefix;
    std::vector<std::uint32_t> up;
    for (const Node& file : files_) {
      if (file.parent != current) {
        current = file.parent;
        up.clear();
        // Collects the route from the folder upwards, so it must be read backwards. For a file in
        // a/b, with a as folder 1 and b as folder 2, this gives 2, 1, and the loop below turns it
        // into "a/b/".
        for (std::uint32_t at = current; at != kRoot; at = folders_[at].parent) up.push_back(at);
        prefix.clear();
        for (auto it = up.rbegin(); it != up.rend(); ++it) {
          prefix += names_.view(folders_[*it].name);
          prefix += '/';
        }
      }
      const std::string_view name = names_.view(file.name);
      std::string& path = out.emplace_back();
      path.reserve(prefix.size() + name.size());
      path += prefix;
      path += name;
    }
    return out;
  }

 private:
  struct Node {
    std::uint32_t parent;
    std::uint32_t name;
  };
  NameTable names_;
  std::vector<Node> folders_;
  std::vector<Node> files_;
};

// What a link inside the project leads to.
struct LinkTarget {
  // Skip is the starting value, so a link that cannot be resolved is remembered as one to leave
  // out without further work.
  enum Kind : std::uint8_t { Skip, Out, File, Folder } kind = Skip;
  std::string real;  // File, Folder: the target's link-free path below the root
};

// A folder waiting to be listed. The two paths differ once a route has gone through a link: real
// is for opening folders and keying links, while rel is for ignore rules and log lines.
struct Frame {
  std::string real;  // link-free path below the root ("" for the root): what is opened
  std::string rel;   // root-relative path as listed (may run through links)
  std::uint32_t route = RouteList::kRoot;
  // Also the length the current route must be cut back to before this folder is listed.
  std::size_t depth = 0;  // folders above it on its route
  platform::IgnoreRules::Scope scope;
  bool odd = false;  // a name above holds a backslash: test entries the slow way
};

// Entries of one kind the walk left out: how many, and the first for the log.
struct Tally {
  std::size_t count = 0;
  std::string first;
  void add(std::string_view what) {
    if (count++ == 0) first = what;
  }
};

// What one walk left out, logged once it ends: one line per kind, never one line per entry (a
// walk of a big tree may meet hundreds of thousands of links).
struct WalkReport {
  Tally links_out;  // links leading out of the project
  Tally cycles;     // routes back into a folder on their own path
  Tally unlisted;   // folders below the root that could not be listed ("rel: error")
  Tally bad_names;  // names that are not UTF-8

  void log_all() const {
    if (links_out.count != 0 || cycles.count != 0) {
      std::string line = "Skipped in the project file list:";
      if (links_out.count != 0)
        line += fmt::format(" {} {} leading out of the project (the first: {});", links_out.count,
                            links_out.count == 1 ? "link" : "links", links_out.first);
      if (cycles.count != 0)
        line += fmt::format(" {} {}, {} back into a folder on {} own path (the first: {});", cycles.count,
                            cycles.count == 1 ? "cycle" : "cycles", cycles.count == 1 ? "a route" : "routes",
                            cycles.count == 1 ? "its" : "their", cycles.first);
      // Drops the semicolon that ends the last part; at least one part was added, since the outer
      // condition holds.
      line.pop_back();
      log()->info("{}", line);
    }
    if (unlisted.count != 0)
      log()->warn("Skipped {} {} of the project file list that could not be listed (the first: {})", unlisted.count,
                  unlisted.count == 1 ? "folder" : "folders", unlisted.first);
    if (bad_names.count != 0)
      log()->warn("Skipped {} {} in the project file list whose name is not valid UTF-8 (the first: {})",
                  bad_names.count, bad_names.count == 1 ? "entry" : "entries", bad_names.first);
  }
};

// An entry counts once towards the bound, and once more for every this many bytes of its path: the
// bound then caps the text of the list as well as its length.
constexpr std::size_t kPathBytesPerEntry = 256;

// Both paths must be link-free. The test for "/" after the prefix keeps a sibling out: with the
// root /srv/app, /srv/app/src is inside but /srv/app2 is not.
bool inside(const std::string& real, const std::string& root_real) {
  if (root_real == "/") return true;
  return real == root_real || (real.size() > root_real.size() && real.compare(0, root_real.size(), root_real) == 0 &&
                               real[root_real.size()] == '/');
}

// `real` (inside the root) relative to the root: "" for the root itself.
std::string below_root(const std::string& real, const std::string& root_real) {
  // The added 1 skips the slash after the root, which "/" already contains: /srv/app/src below
  // /srv/app gives "src", and /srv below "/" gives "srv".
  if (real.size() <= root_real.size()) return {};
  return real.substr(root_real == "/" ? 1 : root_real.size() + 1);
}

// On failure errno still holds the reason from realpath, and the walk reads it for its error when
// the root cannot be resolved.
std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string join_rel(const std::string& parent, std::string_view name) {
  std::string rel;
  rel.reserve(parent.size() + 1 + name.size());
  if (!parent.empty()) {
    rel = parent;
    rel += '/';
  }
  rel += name;
  return rel;
}

// Walks the folders with an explicit stack instead of recursion, so deep trees do not use up the
// call stack. Files are recorded while their folder is read and subfolders are pushed for later,
// which keeps each folder's files together for RouteList::paths(). Subfolders come off the stack
// in the reverse of the order they were read, and nothing is sorted here.
Paths walk(const fs::path& root, const platform::IgnoreRules& rules) {
  const std::size_t bound = listing_entry_bound();
  const std::string root_abs = root.string();
  auto root_real = real_path(root_abs);
  if (!root_real) throw fs::filesystem_error("Cannot open project folder", root, std::error_code(errno, std::generic_category()));
  // Every folder is opened below this descriptor by its link-free path, never following a link:
  // a folder swapped for a link while the walk runs cannot lead it out of the project.
  std::optional<::platform::rooted_fs::Root> base;
  try {
    base.emplace(root);
  } catch (const std::system_error& e) {
    throw fs::filesystem_error("Cannot list project folder", root, e.code());
  }
  const std::string abs_prefix = *root_real == "/" ? "/" : *root_real + "/";

  WalkReport report;
  RouteList listed;
  // The folders of the current route, root first, to end a route that comes back into one of them.
  std::vector<FolderId> route_ids;
  std::unordered_set<FolderId, FolderIdHash> on_route;
  // Where each link leads, by its own link-free path: folder links that lead into each other meet
  // the same link under very many routes, and resolving it again each time would cost most of the
  // walk. Only what a link leads to is kept; every folder is still opened by its link-free path.
  std::unordered_map<std::string, LinkTarget> links;
  std::size_t counted = 0;
  std::vector<Frame> stack;
  stack.push_back(Frame{"", "", RouteList::kRoot, 0, rules.root_scope(), false});
  // True until the root itself has been opened for reading. Up to then a failure ends the walk
  // with an error; afterwards it costs only the one folder, which is counted in the report.
  bool first = true;
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    // Depth first: everything walked since this folder's parent lies below that parent.
    while (route_ids.size() > frame.depth) {
      // Leaves just the ancestors of the folder at hand. After the root, a and a/b have been
      // listed, the route holds three ids; if c below the root comes next, with depth 1, only the
      // root's id stays.
      on_route.erase(route_ids.back());
      route_ids.pop_back();
    }
    ::platform::rooted_fs::OwnedFd fd;
    try {
      fd = base->open(frame.real, O_RDONLY | O_DIRECTORY);
    } catch (const std::system_error& e) {
      if (first) throw fs::filesystem_error("Cannot list project folder", root, e.code());
      report.unlisted.add(frame.rel + ": " + e.code().message());
      continue;
    }
    struct stat folder_st {};
    if (::fstat(fd.get(), &folder_st) != 0) {
      std::error_code ec(errno, std::generic_category());
      if (first) throw fs::filesystem_error("Cannot list project folder", root, ec);
      report.unlisted.add(frame.rel + ": " + ec.message());
      continue;
    }
    const FolderId id = FolderId::of(folder_st);
    // Only folders on the current route count, so one folder may be listed several times under
    // separate routes. A link to the project root has the empty real path, opens like any other
    // folder and is stopped here.
    if (on_route.contains(id)) {
      report.cycles.add(frame.rel);
      continue;
    }
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
      std::error_code ec(errno, std::generic_category());
      if (first) throw fs::filesystem_error("Cannot list project folder", root, ec);
      report.unlisted.add(frame.rel + ": " + ec.message());
      continue;
    }
    // The directory stream owns the descriptor once fdopendir has succeeded, and closedir will
    // close it. It must not be given up earlier, because on failure fdopendir leaves it with the
    // caller.
    fd.release();
    first = false;
    // Recorded only once the folder can be read. A folder skipped above has no children on the
    // stack, so no later frame expects its id in the route.
    route_ids.push_back(id);
    on_route.insert(id);
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    const int dir_fd = ::dirfd(dir);
    while (true) {
      // readdir returns null both at the end and on an error; only an errno that was cleared
      // beforehand tells them apart. After an error the entries already read are kept.
      errno = 0;
      dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        if (errno != 0)
          log()->warn("Stopped listing folder {} of the project file list: {}", frame.rel,
                      std::error_code(errno, std::generic_category()).message());
        break;
      }
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      std::string rel = join_rel(frame.rel, name);
      // Counted before names, types and ignore rules are checked, so entries that are left out use
      // up the bound too. A path of 600 bytes counts 1 + 600 / 256 = 3.
      counted += 1 + rel.size() / kPathBytesPerEntry;
      if (counted > bound) {
        // The throw skips the report at the end of the walk, so what was left out so far is logged
        // here.
        report.log_all();
        throw ListingBoundError(fmt::format(
            "The project file list passed its bound of {} entries (folder links that lead into each other?)", bound));
      }
      if (!pytext::is_valid_utf8(name)) {
        report.bad_names.add(pytext::py_repr(rel));
        continue;
      }
      bool is_dir = false;
      bool is_file = false;
      bool is_link = false;
      unsigned char type = ent->d_type;
      // Some file systems do not report the type in the listing. The link itself is examined, not
      // its target, so links still take the path for links below.
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) type = DT_REG;
        else if (S_ISDIR(st.st_mode)) type = DT_DIR;
        else if (S_ISLNK(st.st_mode)) type = DT_LNK;
      }
      std::string link_real;
      if (type == DT_REG) {
        is_file = true;
      } else if (type == DT_DIR) {
        is_dir = true;
      } else if (type == DT_LNK) {
        // Keyed by the link-free path of the containing folder, so one link met under many routes
        // has a single key.
        std::string link_path = join_rel(frame.real, name);
        auto known = links.find(link_path);
        if (known == links.end()) {
          LinkTarget target;
          struct stat st{};
          // Dangling, or leading to something that is neither a file nor a folder: skipped.
          if (::fstatat(dir_fd, ent->d_name, &st, 0) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            // Resolving the whole path follows every further link on the way, so the check against
            // the root sees the final place and not just the next hop.
            if (auto real = real_path(abs_prefix + link_path)) {
              target.kind = !inside(*real, *root_real) ? LinkTarget::Out
                            : S_ISREG(st.st_mode)       ? LinkTarget::File
                                                        : LinkTarget::Folder;
              if (target.kind != LinkTarget::Out) target.real = below_root(*real, *root_real);
            }
          }
          known = links.emplace(std::move(link_path), std::move(target)).first;
        }
        const LinkTarget& target = known->second;
        if (target.kind == LinkTarget::Skip) continue;
        if (target.kind == LinkTarget::Out) {
          report.links_out.add(rel);
          continue;
        }
        is_link = true;
        is_file = target.kind == LinkTarget::File;
        is_dir = !is_file;
        // Copied, not moved: the entry in links must stay whole for the next route that meets this
        // link.
        link_real = target.real;
      } else {
        continue;  // sockets, devices, pipes
      }

      // Normalizing turns a backslash into a slash, so such a name changes the shape of the path
      // that the rules see. The mark passes on to everything below the folder.
      bool odd = frame.odd || name.find('\\') != std::string_view::npos;
      bool matched = false;
      if (!rules.empty()) {
        if (odd) {
          std::string test = normalize_pattern_path(rel);
          // The slash at the end marks the path as a folder, and normalize_pattern_path drops none
          // that is there; it is added afterwards because rel has none.
          if (is_dir) test += '/';
          matched = rules.matches(test);
        } else {
          matched = rules.matches_entry(frame.scope, rel, name, is_dir);
        }
      }
      // A folder that matches is never pushed, so nothing below it is read and no pattern can
      // bring back a file inside it.
      if (matched) continue;
      if (is_file) {
        listed.add_file(frame.route, name);
        continue;
      }
      // No one could open a path this long: the folder cannot be listed under it.
      if (rel.size() >= PATH_MAX) {
        report.unlisted.add(rel + ": " + std::make_error_code(std::errc::filename_too_long).message());
        continue;
      }
      Frame child;
      // The scope is read only by matches_entry. With no rules, or once a route is odd, that call
      // is never made further down, so the parent's scope is merely passed along.
      child.scope = (rules.empty() || odd) ? frame.scope : rules.enter(frame.scope, rel, name);
      // For a link the child continues at the target's own place, so the folders below it are
      // again opened without passing through a link.
      child.real = is_link ? std::move(link_real) : join_rel(frame.real, name);
      child.route = listed.add_folder(frame.route, name);
      child.depth = frame.depth + 1;
      // Moved only after the scope has been computed from it.
      child.rel = std::move(rel);
      child.odd = odd;
      stack.push_back(std::move(child));
    }
  }
  report.log_all();
  return listed.paths();
}

// ---- Tree --------------------------------------------------------------------------------------

struct TreeNode {
  // The map keeps names in byte order, which fixes the order of the drawn lines whatever order the
  // paths came in. std::less<> allows a lookup by string_view without building a string.
  std::map<std::string, std::unique_ptr<TreeNode>, std::less<>> children;
  // Set on the node where a path ends. Given both "a" and "a/b", the node a is a file and has
  // children as well.
  bool is_file = false;
};

constexpr std::string_view ROOT_LINE = "./";
constexpr std::string_view BRANCH = "\u251c\u2500\u2500 ";
constexpr std::string_view LAST = "\u2514\u2500\u2500 ";
constexpr std::string_view CONTINUATION = "\u2502   ";
constexpr std::string_view BLANK = "    ";

// Adds one node per segment and reuses those that exist, so inserting a path twice changes
// nothing. For "src/a.cpp" the first round takes "src" and moves start to 4; the second finds no
// further slash, takes "a.cpp" and marks it as a file.
void insert_file_path(TreeNode& root, std::string_view path) {
  TreeNode* node = &root;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto it = node->children.find(seg);
    if (it == node->children.end())
      it = node->children.emplace(std::string(seg), std::make_unique<TreeNode>()).first;
    node = it->second.get();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  node->is_file = true;
}

// Holds a reference to the output and a pointer to the summaries, so both must outlive it. The
// methods append lines depth first, and each level passes its children a prefix that draws the
// bars to their left.
struct Renderer {
  std::vector<std::string>& lines;
  const SummaryMaps* sums;  // null: no summaries

  void full(const TreeNode& node, const std::string& prefix, const std::string& path) {
    std::size_t i = 0;
    const std::size_t n = node.children.size();
    std::string child_prefix;
    for (const auto& [seg, child] : node.children) {
      bool last = ++i == n;
      const bool folder = !child->children.empty();
      // The recursive call below appends to the same vector and may move its strings, so this
      // reference must not be used after it.
      std::string& line = lines.emplace_back();
      line.reserve(prefix.size() + LAST.size() + seg.size() + 1);
      line += prefix;
      line += last ? LAST : BRANCH;
      line += seg;
      if (folder) line += '/';
      // Paths are only needed for summaries; without them no path text is built.
      std::string child_path;
      if (sums != nullptr) {
        child_path = path + seg;
        if (folder) child_path += '/';
        if (child->is_file) {
          if (const std::string* s = sums->files.find(child_path); s != nullptr && !s->empty()) {
            line += ": ";
            line += detail::normalize_summary_text(*s);
          }
        }
      }
      if (folder) {
        // Below the last entry the column stays blank; below the others a bar runs on to the next
        // sibling.
        child_prefix = prefix;
        child_prefix += last ? BLANK : CONTINUATION;
        full(*child, child_prefix, child_path);
      }
    }
  }

  // Draws a count of the direct files first, then the subfolders. A folder with two files and one
  // subfolder sub gives "├── 2 files", then "└── sub/" with the contents of sub under it. The
  // count line appears for zero files too.
  void folders_only(const TreeNode& node, const std::string& prefix, const std::string& path) {
    // Points at keys and nodes of the tree instead of copying them; the tree does not change while
    // it is drawn.
    std::vector<std::pair<const std::string*, const TreeNode*>> dirs;
    std::size_t files = 0;
    for (const auto& [seg, child] : node.children) {
      if (child->is_file) ++files;
      if (!child->children.empty()) dirs.emplace_back(&seg, child.get());
    }
    // The count is the last branch only when no subfolder follows it.
    lines.push_back(prefix + std::string(dirs.empty() ? LAST : BRANCH) + detail::format_file_count_text(files));
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      bool last = i + 1 == dirs.size();
      const std::string& seg = *dirs[i].first;
      // The slash at the end is part of the key: directory_prefixes forms the folder keys for the
      // query the same way.
      std::string folder_path = path + seg + "/";
      std::string line = prefix;
      line += last ? LAST : BRANCH;
      line += seg;
      line += '/';
      if (sums != nullptr) {
        if (const std::string* s = sums->folders.find(folder_path); s != nullptr && !s->empty()) {
          line += " (";
          line += detail::normalize_summary_text(*s);
          line += ')';
        }
      }
      lines.push_back(std::move(line));
      folders_only(*dirs[i].second, prefix + std::string(last ? BLANK : CONTINUATION), folder_path);
    }
  }
};

// ---- Summary database --------------------------------------------------------------------------

constexpr std::string_view FILE_SUMMARY_QUERY = "SELECT rel_path, short_summary FROM file_summaries WHERE rel_path IN ({})";
constexpr std::string_view FOLDER_SUMMARY_QUERY = "SELECT rel_path, summary FROM folder_summaries WHERE rel_path IN ({})";

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// The message belongs to the latest failed call on the connection, so this must run before another
// call replaces it. A null handle means SQLite could not even allocate the connection.
[[noreturn]] void throw_sqlite(sqlite3* db, const char* what) {
  throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Runs a query of two columns, a path and a text, batch by batch. The template must contain "{}",
// which is replaced by the parameter marks; the values themselves are bound and never become part
// of the SQL text.
std::vector<detail::SummaryRow> fetch_rows(sqlite3* db, std::string_view query_template, const Paths& values) {
  std::vector<detail::SummaryRow> out;
  if (values.empty()) return out;
  std::unordered_map<std::string, detail::SummaryRow> collected;
  for (const auto& batch : detail::chunk_values(values, static_cast<long>(SUMMARY_BATCH_SIZE))) {
    std::string marks;
    for (std::size_t i = 0; i < batch.size(); ++i) marks += i == 0 ? "?" : ",?";
    std::string sql(query_template);
    sql.replace(sql.find("{}"), 2, marks);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) throw_sqlite(db, "Summary query failed");
    // Takes over the statement at once, so it is finalized at the end of each batch and also when
    // a step throws.
    std::unique_ptr<sqlite3_stmt, StmtCloser> stmt(raw);
    // SQLite numbers parameters from 1. SQLITE_TRANSIENT makes it take its own copy of the text.
    for (std::size_t i = 0; i < batch.size(); ++i)
      sqlite3_bind_text(raw, static_cast<int>(i + 1), batch[i].data(), static_cast<int>(batch[i].size()), SQLITE_TRANSIENT);
    while (true) {
      int rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) throw_sqlite(db, "Summary query failed");
      detail::SummaryRow row;
      if (sqlite3_column_type(raw, 0) != SQLITE_NULL) {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        // The byte count is asked for after the text, so it gives the length of the text as
        // converted. An explicit length also keeps text after a zero byte.
        row.rel_path.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
      }
      // Any other column type leaves the summary unset, and rows_to_summary_map skips such a row.
      if (sqlite3_column_type(raw, 1) == SQLITE_TEXT) {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
        row.summary = std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)));
      }
      // The first row for a path wins, and rows with a null or empty path are dropped.
      if (!row.rel_path.empty() && !collected.contains(row.rel_path)) collected.emplace(row.rel_path, std::move(row));
    }
  }
  // Puts the rows into the order of the requested values, since SQL promises none here. Erasing
  // what was used gives a repeated value one row: for b, a, b the result is b, a.
  for (const auto& v : values)
    if (auto it = collected.find(v); it != collected.end()) out.push_back(std::move(it->second)), collected.erase(it);
  return out;
}

}  // namespace

// ---- Path patterns -----------------------------------------------------------------------------

std::string normalize_pattern_path(std::string_view filepath) {
  // Rewrites a path into the form that patterns are tested against: forward slashes, no empty or
  // "." segments, and the slash at either end kept. ".\src//a/" becomes "src/a/". A ".." segment
  // stays, because nothing is resolved.
  bool trailing = !filepath.empty() && (filepath.back() == '/' || filepath.back() == '\\');
  std::string s(filepath);
  for (auto& c : s)
    if (c == '\\') c = '/';
  // Remembered separately because splitting at slashes yields only an empty first part, which is
  // dropped.
  bool leading = !s.empty() && s.front() == '/';
  std::string out;
  out.reserve(s.size() + 1);
  if (leading) out += '/';
  std::size_t start = 0;
  bool any = false;
  while (start <= s.size()) {
    std::size_t slash = s.find('/', start);
    std::size_t end = slash == std::string::npos ? s.size() : slash;
    std::string_view part(s.data() + start, end - start);
    if (!part.empty() && part != ".") {
      // Separators go between kept segments only, so a dropped one leaves no doubled slash.
      if (any) out += '/';
      out += part;
      any = true;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Both "" and "." end up as ".", while "./" becomes "./" through the next step. The root "/"
  // already ends in a slash and gets no second one.
  if (out.empty()) out = ".";
  if (trailing && out.back() != '/') out += '/';
  return out;
}

// Patterns reported as problems are logged as warnings, and the compiled spec is returned all the
// same.
PatternSpec compile_file_patterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> problems;
  auto spec = PatternSpec::compile(patterns, &problems);
  for (const auto& p : problems) log()->warn("Ignore rules: {}", p);
  return spec;
}

bool matches_compiled_pattern(std::string_view filepath, const PatternSpec& spec) {
  return spec.matches(normalize_pattern_path(filepath));
}

// Compiles the patterns on each call; for many paths, compile once and use
// matches_compiled_pattern, as filter_file_patterns does.
bool match_file_pattern(std::string_view filepath, const std::vector<std::string>& patterns) {
  return matches_compiled_pattern(filepath, compile_file_patterns(patterns));
}

bool should_include(std::string_view filepath, const std::vector<std::string>& include_patterns) {
  return match_file_pattern(filepath, include_patterns);
}

bool should_ignore(std::string_view filepath, const std::vector<std::string>& ignore_patterns) {
  return match_file_pattern(filepath, ignore_patterns);
}

// An absent list applies no test at all. Ignoring wins: a path that matches both lists is dropped.
// Order and repeats of the input are kept.
Paths filter_file_patterns(const Paths& paths, const std::optional<std::vector<std::string>>& include_patterns,
                           const std::optional<std::vector<std::string>>& ignore_patterns) {
  std::optional<PatternSpec> include, ignore;
  if (include_patterns) include = compile_file_patterns(*include_patterns);
  if (ignore_patterns) ignore = compile_file_patterns(*ignore_patterns);
  Paths kept;
  for (const auto& p : paths) {
    if (include && !matches_compiled_pattern(p, *include)) continue;
    if (ignore && matches_compiled_pattern(p, *ignore)) continue;
    kept.push_back(p);
  }
  return kept;
}

// Only an absent focus is replaced by "**"; an empty list that was given is passed on as an empty
// list.
Paths focus_selections(const Paths& selections, const std::optional<std::vector<std::string>>& focus,
                       const std::optional<std::vector<std::string>>& ignore) {
  return filter_file_patterns(selections, focus ? *focus : std::vector<std::string>{"**"},
                              ignore ? *ignore : std::vector<std::string>{});
}

Paths remove_invalid_files(const Paths& files, const Paths& project_files) {
  // Holds views into project_files, so the list must not change while the set is in use.
  std::unordered_set<std::string_view> known(project_files.begin(), project_files.end());
  Paths kept;
  for (const auto& f : files)
    if (known.contains(f)) kept.push_back(f);
  return kept;
}

Paths filter_selections(const Paths& selections) {
  Paths valid = remove_invalid_files(selections, get_project_state().project_files);
  // Removes repeats but also loses the order, so callers cannot count on the order of the
  // selections they passed in.
  std::unordered_set<std::string> unique(valid.begin(), valid.end());
  Paths once(unique.begin(), unique.end());
  // at() throws if the workflow's issue lacks user_lists or either of its two lists.
  const Json& lists = get_workflow_state().issue.at("user_lists");
  auto focus = lists.at("focus").get<std::vector<std::string>>();
  auto ignore = lists.at("ignore").get<std::vector<std::string>>();
  return focus_selections(once, focus, ignore);
}

// ---- Project file list -------------------------------------------------------------------------

std::optional<std::vector<std::string>> read_ignore_file(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  // Tested before ec, because a missing file also sets the error code. Only a missing file gives
  // no value; other failures throw.
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) throw fs::filesystem_error("Cannot read ignore file", path, ec);
  // Checked before any read, since opening a pipe could block.
  if (status.type() != fs::file_type::regular)
    throw fs::filesystem_error("Ignore file is not a regular file", path, std::make_error_code(std::errc::invalid_argument));
  if (fs::file_size(path) > MAX_IGNORE_FILE_BYTES)
    throw fs::filesystem_error("Ignore file is too large", path, std::make_error_code(std::errc::file_too_large));
  std::string bytes = pytext::read_file(path);
  if (auto bad = pytext::utf8_error_offset(bytes))
    throw std::runtime_error("Ignore file " + path.string() + " is not valid UTF-8 (byte " + std::to_string(*bad) + ")");
  // git skips a leading byte-order mark; kept, it would become part of the first pattern.
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (bytes.compare(0, bom.size(), bom) == 0) bytes.erase(0, bom.size());
  return pytext::read_lines(bytes);
}

std::size_t& listing_entry_bound() {
  // The function returns a reference to this one value, so a caller can change the bound. A walk
  // copies it when it starts and keeps that copy to its end.
  static std::size_t bound = kListingEntryBound;
  return bound;
}

Paths gen_project_files_list(const fs::path& root_folder, const std::optional<std::vector<std::string>>& ignore_files) {
  fs::path root = root_folder.is_absolute() ? root_folder : fs::current_path() / root_folder;
  root = root.lexically_normal();
  // Normalizing leaves "/srv/app/" with its slash and thus without a file name; its parent path is
  // "/srv/app". The root "/" has no relative part and is left alone.
  if (root.has_relative_path() && !root.has_filename()) root = root.parent_path();  // no trailing "/"
  std::vector<std::string> lines;
  if (ignore_files && !ignore_files->empty()) lines = read_ignore_lines(*ignore_files, nullptr);
  PatternSpec rules = compile_file_patterns(lines);
  return walk(root, rules);
}

// A missing configuration, a missing key and a null all mean that there are no ignore files. A
// value of the wrong type throws, so a mistake in the configuration does not quietly list
// everything.
std::vector<std::string> configured_ignore_files() {
  const auto& config = get_project_state().project_config;
  if (!config || !config->is_object()) return {};
  auto it = config->find("ignore_files");
  if (it == config->end() || it->is_null()) return {};
  if (!it->is_array()) throw std::invalid_argument("The configuration's ignore_files is not a list");
  std::vector<std::string> names;
  for (const auto& v : *it) {
    if (!v.is_string()) throw std::invalid_argument("The configuration's ignore_files holds a value that is not a text");
    names.push_back(v.get<std::string>());
  }
  return names;
}

rt::awaitable<void> set_project_files() {
  fs::path root = get_project_state().project_root;
  std::optional<std::vector<std::string>> names = configured_ignore_files();
  // The root and the names are copied in, so the blocking work never touches the project state.
  auto work = [root, names] { return gen_project_files_list(root, names); };
  Paths files = co_await rt::run_blocking(std::move(work));
  // Reached only when the listing succeeded; if it throws, the previous list stays in place.
  get_project_state().project_files = std::move(files);
}

// ---- Summary lookup ----------------------------------------------------------------------------

const std::string* SummaryMap::find(std::string_view key) const {
  // index_ maps a key to its position in entries_. The returned pointer leads into the stored
  // entries, so do not hold it across a set, which may append.
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// Setting a key again replaces its text but keeps its position, so entries stay in the order in
// which their keys first came.
void SummaryMap::set(std::string key, std::string value) {
  if (auto it = index_.find(key); it != index_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  // The size is taken before the append and is therefore the position of the new entry. The key is
  // copied here and moved only in the next step.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

namespace detail {

// The first of each repeated path stays in its place. The set holds views into the input, not into
// the growing output, whose strings may move.
Paths dedupe_preserve_order(const Paths& paths) {
  std::unordered_set<std::string_view> seen;
  Paths out;
  for (const auto& p : paths)
    if (seen.insert(p).second) out.push_back(p);
  return out;
}

// Gives the key of every folder above a path, outermost first: "a/b/c.txt" yields "a/" and "a/b/".
// A path without a slash yields none, so the project root has no key.
Paths directory_prefixes(std::string_view path) {
  Paths keys;
  std::string running;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    running.append(path.substr(start, slash - start));
    running += '/';
    keys.push_back(running);
    start = slash + 1;
  }
  return keys;
}

std::pair<Paths, Paths> gather_summary_targets(const Paths& paths) {
  Paths files = dedupe_preserve_order(paths);
  Paths folders;
  // Owns its strings, since the keys come from temporary lists. Each key is copied in here before
  // it is moved into folders.
  std::unordered_set<std::string> seen;
  for (const auto& f : files)
    for (auto& key : directory_prefixes(f))
      if (seen.insert(key).second) folders.push_back(std::move(key));
  return {std::move(files), std::move(folders)};
}

// Each newline becomes one space, so a summary cannot break its line of the tree.
std::string normalize_summary_text(std::string_view summary) {
  std::string s(summary);
  for (auto& c : s)
    if (c == '\n') c = ' ';
  return s;
}

std::vector<Paths> chunk_values(const Paths& values, long batch_size) {
  // With a size of zero the loop below would never advance.
  if (batch_size <= 0) throw std::invalid_argument("Batch size must be positive");
  std::vector<Paths> out;
  const auto size = static_cast<std::size_t>(batch_size);
  // The last chunk takes what is left: five values in batches of two give two, two and one.
  for (std::size_t start = 0; start < values.size(); start += size)
    out.emplace_back(values.begin() + static_cast<long>(start),
                     values.begin() + static_cast<long>(std::min(values.size(), start + size)));
  return out;
}

std::string format_file_count_text(std::size_t count) {
  return count == 1 ? "1 file" : std::to_string(count) + " files";
}

SummaryMap rows_to_summary_map(const std::vector<SummaryRow>& rows) {
  SummaryMap map;
  for (const auto& row : rows) {
    if (row.rel_path.empty() || !row.summary || row.summary->empty()) continue;
    // Stripping only tests for a blank text; the summary is stored with its surrounding spaces.
    if (pytext::py_strip(*row.summary).empty()) continue;
    map.set(row.rel_path, *row.summary);
  }
  return map;
}

fs::path summaries_db_path(const fs::path& project_root) { return project_root / std::string(env::SUMMARIES_DB); }

// If the check itself fails, the database counts as absent and no error is thrown.
bool summaries_db_present(const fs::path& db_path) {
  std::error_code ec;
  return fs::exists(db_path, ec);
}

namespace {

// Opens without the create flag, so a missing database is never made here. SQLITE_OPEN_NOMUTEX
// means that one connection must not be used by two threads at once; each fetch opens its own.
std::unique_ptr<sqlite3, SqliteCloser> open_summaries_read_only(const fs::path& db_path) {
  // A FIFO or device here would block the open or feed us garbage: only a regular file is read.
  std::error_code ec;
  if (!fs::is_regular_file(db_path, ec)) throw std::runtime_error("The summary database is not a regular file");
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // Taken over before the result is checked, because a failed open can still return a handle that
  // must be closed.
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  if (rc != SQLITE_OK) throw_sqlite(raw, "Cannot open the summary database");
  // Waits up to five seconds for another connection's lock before a query fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

}  // namespace

std::pair<std::vector<SummaryRow>, std::vector<SummaryRow>> fetch_summary_rows(const fs::path& db_path,
                                                                              const Paths& file_paths,
                                                                              const Paths& folder_paths) {
  // One connection serves both queries and closes on return or on a throw.
  auto db = open_summaries_read_only(db_path);
  auto files = fetch_rows(db.get(), FILE_SUMMARY_QUERY, file_paths);
  auto folders = fetch_rows(db.get(), FOLDER_SUMMARY_QUERY, folder_paths);
  return {std::move(files), std::move(folders)};
}

std::vector<SummaryRow> fetch_text_pairs(const fs::path& db_path, std::string_view query_template, const Paths& values) {
  // Returns before opening, so an empty request does not even need the database to exist.
  if (values.empty()) return {};
  auto db = open_summaries_read_only(db_path);
  return fetch_rows(db.get(), query_template, values);
}

}  // namespace detail

SummaryMaps read_summary_maps(const fs::path& project_root, const Paths& paths) {
  fs::path db_path = detail::summaries_db_path(project_root);
  if (!detail::summaries_db_present(db_path)) return {};
  auto [files, folders] = detail::gather_summary_targets(paths);
  if (files.empty() && folders.empty()) return {};
  // Opening and both queries are covered together: if the folder query fails, the file summaries
  // already read are dropped too.
  try {
    auto [file_rows, folder_rows] = detail::fetch_summary_rows(db_path, files, folders);
    return SummaryMaps{detail::rows_to_summary_map(file_rows), detail::rows_to_summary_map(folder_rows)};
  } catch (const std::exception&) {
    // Summaries only decorate the tree: a damaged, locked or foreign file means none.
    return {};
  }
}

// Reads the project root before the work is handed over, so the blocking part uses only its own
// copies.
rt::awaitable<SummaryMaps> load_summary_maps(Paths paths) {
  fs::path root = get_project_state().project_root;
  auto work = [root, paths = std::move(paths)] { return read_summary_maps(root, paths); };
  co_return co_await rt::run_blocking(std::move(work));
}

// ---- Tree diagram ------------------------------------------------------------------------------

std::vector<std::string> render_tree(const Paths& unique_paths, bool folders_only, const SummaryMaps* summaries) {
  std::vector<std::string> lines;
  // No paths means no lines at all, not even the "./" line.
  if (unique_paths.empty()) return lines;
  TreeNode root;
  for (const auto& p : unique_paths) insert_file_path(root, p);
  lines.emplace_back(ROOT_LINE);
  Renderer r{lines, summaries};
  if (folders_only)
    r.folders_only(root, "", "");
  else
    r.full(root, "", "");
  return lines;
}

rt::awaitable<std::vector<std::string>> build_tree(Paths paths, bool folders_only, bool include_summaries) {
  Paths unique = detail::dedupe_preserve_order(paths);
  if (unique.empty()) co_return std::vector<std::string>{};
  // Lives in the coroutine until the lines are rendered, because render_tree receives only a
  // pointer to it. Without summaries that pointer is null, and the renderer makes no lookups.
  SummaryMaps sums;
  if (include_summaries) sums = co_await load_summary_maps(unique);
  co_return render_tree(unique, folders_only, include_summaries ? &sums : nullptr);
}

}  // namespace zembra::codebase
