#include "platform/confine/bwrap.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <spawn.h>
#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <cstdlib>

extern char** environ;

namespace bwrap {

namespace fs = std::filesystem;

namespace {

// The namespace flags every sandbox gets; the probe uses the same ones, so a kernel that refuses
// any of them makes the probe fail.
const char* const kNamespaceFlags[] = {"--die-with-parent", "--new-session", "--unshare-ipc", "--cap-drop",
                                       "ALL"};

enum class BwrapKind { Missing, Folder, Other };

// `regular`, where given, tells whether it is a regular file (from the same look).
BwrapKind kind_of(const char* p, bool* regular = nullptr) {
  struct stat st {};
  if (::stat(p, &st) != 0) return BwrapKind::Missing;
  if (regular) *regular = S_ISREG(st.st_mode);
  return S_ISDIR(st.st_mode) ? BwrapKind::Folder : BwrapKind::Other;
}

// Hides `p`: a folder as an empty read-only folder, any other file as the null device on a mount
// that allows no device, which cannot be opened.
void hide(std::vector<std::string>& a, const std::string& p, BwrapKind kind) {
  if (kind == BwrapKind::Folder) a.insert(a.end(), {"--tmpfs", p, "--remount-ro", p});
  if (kind == BwrapKind::Other) a.insert(a.end(), {"--ro-bind", "/dev/null", p});
}

// The fresh /proc is the command's own for its processes, but the command runs as the user, and
// a user who is root stays uid 0 there, without capabilities. For uid 0 the kernel checks a write
// to these by the file's mode alone, and they reach the whole machine: sysctls (core_pattern and
// modprobe name programs the kernel runs as full root outside the sandbox), the SysRq trigger,
// interrupt affinities, devices' and file systems' settings. They are shown read-only, bound from
// the host's /proc (a sysctl shows the opener's namespaces, whichever /proc it is opened through).
// Bubblewrap's --proc binds sysrq-trigger, irq and bus read-only itself wherever the command could
// write them, so only the rest is bound here: each bind costs a read of the whole mount table. (It
// leaves sys: the kernel calls the top of /proc/sys unwritable even for root, whatever lies below.)
const char* const kProcReadOnly[] = {"/proc/sys", "/proc/fs"};

// What bubblewrap's --proc binds read-only where the command could write it (and sys, bound above).
// Where the view is composed before bubblewrap, which then makes no /proc, these are bound
// read-only wherever they are.
const char* const kBubblewrapProcReadOnly[] = {"/proc/sysrq-trigger", "/proc/irq", "/proc/bus"};

// What tells of the whole machine's kernel rather than of the command's processes: its memory, the
// keys and timers of every process, scheduler and interrupt counts, devices. Hidden.
const char* const kProcHidden[] = {"/proc/kcore",         "/proc/keys",        "/proc/key-users", "/proc/timer_list",
                                   "/proc/timer_stats",   "/proc/sched_debug", "/proc/latency_stats",
                                   "/proc/interrupts",    "/proc/acpi",        "/proc/scsi",      "/proc/asound"};


// Whether `a` is the folder `b` or lies in it, by their texts (both absolute, normal and without links).
bool inside(std::string_view a, std::string_view b) {
  return !b.empty() && a.starts_with(b) && (a.size() == b.size() || b.back() == '/' || a[b.size()] == '/');
}

// `p` made normal, as lexically_normal() makes it; taken as it is, without splitting it into its
// parts, where its text is normal already (absolute, no "." or ".." step, no doubled or trailing
// slash: as the layout's paths mostly come). Its text: the layout compares texts only, and a path
// object copied costs a copy of each of its names.
std::string normal(const fs::path& p) {
  const std::string_view t = p.native();
  bool plain = t.size() > 1 && t.front() == '/' && t.back() != '/';
  for (std::size_t at = 0; plain && at < t.size(); ++at) {
    if (t[at] != '/') continue;
    const std::string_view rest = t.substr(at + 1);
    plain = !rest.starts_with('/') && rest != "." && rest != ".." && !rest.starts_with("./") && !rest.starts_with("../");
  }
  return plain ? p.native() : p.lexically_normal().native();
}

bool inside_any(std::string_view p, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return inside(p, f); });
}

// Whether `entry`, a name in the folder of the hidden name `hidden`, is that name or a file a saver
// makes beside it to rename over it: the name followed by anything that does not go on with a letter
// or digit (bash's `.bash_history-PID.tmp`, git's `.git-credentials.lock`, `.zsh_history.new`, an
// editor's `name~`), with or without a dot before it (`..zembra.json.tmp-XXXXXX`, `.name.swp`). A
// bound file shows, under its own name, whatever its inode holds, and after a rename over the
// secret that is the secret.
bool saved_as(std::string_view entry, std::string_view hidden) {
  for (std::string_view lead : {std::string_view(), std::string_view(".")}) {
    if (!entry.starts_with(lead) || !entry.substr(lead.size()).starts_with(hidden)) continue;
    const std::string_view rest = entry.substr(lead.size() + hidden.size());
    if (rest.empty() || !std::isalnum(static_cast<unsigned char>(rest.front()))) return true;
  }
  return false;
}

// An entry of a fresh folder as it was listed: the link it was, made again, or its inode, open.
struct Entry {
  std::string path;     // the folder's text, a slash, the name: no path object per entry
  int fd = -1;          // O_PATH, the entry itself (never a link followed)
  std::string target;   // of a link
};

// Closes each of `fds` (this sorts them): a run of consecutive numbers, as the listing opens them,
// in one call. Only numbers of `fds` are in a run, so nothing else is closed.
void close_each(std::vector<int>& fds) {
  std::sort(fds.begin(), fds.end());
  for (std::size_t i = 0; i < fds.size();) {
    std::size_t end = i + 1;
    while (end < fds.size() && fds[end] == fds[end - 1] + 1) ++end;
    if (end - i == 1 ||
        ::syscall(SYS_close_range, static_cast<unsigned>(fds[i]), static_cast<unsigned>(fds[end - 1]), 0U) != 0)
      for (std::size_t k = i; k < end; ++k) ::close(fds[k]);
    i = end;
  }
}

void close_all(std::vector<Entry>& entries) {
  for (Entry& e : entries)
    if (e.fd >= 0) ::close(e.fd);
  entries.clear();
}

// Lists the folder `folder` (open by `dir_fd`, which this takes) and opens each of its entries but
// those left out by name, at most `budget` of them. Nullopt with `why` where it holds more, or
// where it or an entry cannot be read (out of descriptors, say). Read by getdents64 on the
// descriptor itself: the folder was opened as one, and a directory stream would only look again.
std::optional<std::vector<Entry>> list_entries(const std::string& folder, int dir_fd,
                                               const std::vector<std::string>& left_out, std::size_t budget,
                                               Layout::Covered::Why& why) {
  if (dir_fd < 0) {
    why = Layout::Covered::Why::Unread;
    return std::nullopt;
  }
  std::vector<Entry> entries;
  bool fine = true;
  alignas(dirent64) char buffer[32768];
  ssize_t filled = 0;
  for (ssize_t at = 0;; ) {
    if (at >= filled) {
      filled = ::getdents64(dir_fd, buffer, sizeof buffer);
      if (filled <= 0) {
        if (filled < 0) {
          why = Layout::Covered::Why::Unread;
          fine = false;
        }
        break;
      }
      at = 0;
    }
    const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
    at += e->d_reclen;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (std::any_of(left_out.begin(), left_out.end(), [&](const std::string& h) { return saved_as(name, h); }))
      continue;
    if (entries.size() == budget) {
      why = Layout::Covered::Why::Crowded;
      fine = false;
      break;
    }
    const int fd = ::openat(dir_fd, e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      why = Layout::Covered::Why::Unread;
      fine = false;
      break;
    }
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path.append(folder);
    if (path.empty() || path.back() != '/') path += '/';
    path.append(name);
    Entry entry{std::move(path), fd, {}};
    // The listing's type is enough to tell a link: should the entry have become one since, bubblewrap
    // finds that what it mounted is not the descriptor's inode, and fails the start.
    bool link = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        ::close(fd);
        why = Layout::Covered::Why::Unread;
        fine = false;
        break;
      }
      link = S_ISLNK(st.st_mode);
    }
    if (link) {
      char target[PATH_MAX + 1];
      const ssize_t n = ::readlinkat(fd, "", target, PATH_MAX);
      ::close(fd);
      entry.fd = -1;
      if (n <= 0) {
        why = Layout::Covered::Why::Unread;
        fine = false;
        break;
      }
      entry.target.assign(target, static_cast<std::size_t>(n));
    }
    entries.push_back(std::move(entry));
  }
  ::close(dir_fd);
  if (!fine) {
    close_all(entries);
    return std::nullopt;
  }
  return entries;
}

// Whether the listed `e` is a folder on the way to hidden names that was missing when they were judged
// (Spec::missing_on_the_way, as `missing`: its texts, sorted), or a link that now leads to one: made
// since, with what it holds.
bool made_since_judged(const std::vector<std::string>& missing, const Entry& e) {
  if (!std::binary_search(missing.begin(), missing.end(), e.path)) return false;
  struct stat st {};
  return (e.fd >= 0 ? ::fstat(e.fd, &st) : ::stat(e.path.c_str(), &st)) == 0 && S_ISDIR(st.st_mode);
}

// The fresh folders of `spec` as the command gets them: `build` makes each (parents first) with its
// entries bound in, `seal` makes each read-only once everything has been mounted in it, and
// `left_out` are the hidden names that are not there at all; `not_made` the folders left as they
// are, and why.
struct FreshLayout {
  std::vector<std::string> build;
  std::vector<std::size_t> fd_slots;
  std::vector<int> fds;
  std::size_t entries = 0;
  std::vector<std::string> seal;
  std::vector<std::string> left_out;
  std::string overtaken;
  struct NotMade {
    std::string folder;
    Layout::Covered::Why why;
    std::string cause;  // the folder itself, or the one it lies in that was left as it is
  };
  std::vector<NotMade> not_made;
};

FreshLayout fresh_layout(const Spec& spec, const std::vector<std::string>& hidden) {
  FreshLayout layout;
  // By their texts, normal and absolute, throughout: a folder sorts before what lies in it, as by
  // their names, without splitting each into its names at every comparison or copy.
  std::vector<std::string> shown;  // what the layout binds again over a fresh folder
  shown.reserve(spec.writable.size() + spec.held_in_place.size() + spec.read_only.size());
  for (const auto* list : {&spec.writable, &spec.held_in_place, &spec.read_only})
    for (const fs::path& p : *list) shown.push_back(normal(p));
  // Replaced after the fresh folders are made: a fresh one there would be sealed over what replaces it.
  std::vector<std::string> replaced = {"/dev", "/proc"};
  for (const fs::path& p : spec.private_folders) replaced.push_back(normal(p));
  auto usable = [&](const std::string& p) {
    const fs::path as_path(p);
    return as_path != as_path.root_path() && as_path.is_absolute() && !inside_any(p, shown) &&
           !inside_any(p, hidden) && !inside_any(p, replaced);
  };
  auto by_text = [](const std::string& a, const std::string& b) { return a < b; };
  std::vector<std::string> folders;
  for (const fs::path& f : spec.fresh)
    if (std::string p = normal(f); usable(p)) folders.push_back(std::move(p));
  std::sort(folders.begin(), folders.end());  // a folder before what lies in it
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  // Those made only where there is room, listed after all the others with what they leave. One left
  // as it is leaves those in it so, but for those above: they were made, or left so, before it (a
  // secret's own folder outside the home is made as before, whatever the folder that holds it).
  std::vector<std::string> if_room;
  for (const fs::path& f : spec.fresh_if_room)
    if (std::string p = normal(f); usable(p) && !std::binary_search(folders.begin(), folders.end(), p))
      if_room.push_back(std::move(p));
  std::sort(if_room.begin(), if_room.end());
  if_room.erase(std::unique(if_room.begin(), if_room.end()), if_room.end());
  folders.insert(folders.end(), if_room.begin(), if_room.end());
  // A hidden name is left out of its folder where that folder is made fresh and nothing the layout
  // shows again lies in it (a project kept in a hidden folder is covered, as before).
  auto leaves_out = [&](std::string_view h) {
    return std::none_of(shown.begin(), shown.end(), [&](const std::string& s) { return inside(s, h); });
  };
  std::vector<std::string> missing;
  for (const fs::path& m : spec.missing_on_the_way) missing.push_back(normal(m));
  std::sort(missing.begin(), missing.end());
  std::vector<std::string> kept;
  std::vector<std::vector<Entry>> entries;
  std::size_t budget = spec.most_fresh_entries;  // left for the folders still to come
  for (const std::string& folder : folders) {
    // A folder in one left as it is stays so too: the host could rename it there, which lifts the
    // command's mount on it.
    const auto above = std::find_if(layout.not_made.begin(), layout.not_made.end(),
                                    [&](const auto& n) { return inside(folder, n.folder); });
    if (above != layout.not_made.end()) {
      layout.not_made.push_back({folder, above->why, above->cause});
      continue;
    }
    std::vector<std::string> left_out;
    for (const std::string& h : hidden)
      if (inside(h, folder) && h.size() > folder.size() + 1 && h.find('/', folder.size() + 1) == std::string::npos &&
          leaves_out(h))
        left_out.push_back(h.substr(h.rfind('/') + 1));
    Layout::Covered::Why why{};
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::optional<std::vector<Entry>> listed;
    if (dir_fd < 0 && errno == ENOENT) continue;  // nothing there to hide anything in
    listed = list_entries(folder, dir_fd, left_out, budget, why);
    if (!listed) {
      // (One made only where there is room holds no hidden entry now: nothing of it is covered.)
      layout.not_made.push_back({folder, why, folder});
      continue;
    }
    for (const Entry& e : *listed)
      if (layout.overtaken.empty() && made_since_judged(missing, e)) layout.overtaken = e.path;
    budget -= listed->size();
    layout.entries += listed->size();
    kept.push_back(folder);
    entries.push_back(std::move(*listed));
  }
  // Parents first, whichever list they came from: a folder's --tmpfs before those in it.
  std::vector<std::size_t> order(kept.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return by_text(kept[a], kept[b]); });
  {
    std::vector<std::string> sorted_kept;
    std::vector<std::vector<Entry>> sorted_entries;
    for (std::size_t i : order) {
      sorted_kept.push_back(std::move(kept[i]));
      sorted_entries.push_back(std::move(entries[i]));
    }
    kept = std::move(sorted_kept);
    entries = std::move(sorted_entries);
  }
  // The fresh folders by their texts, for the lookups below (of each hidden name's folder, of each
  // entry): comparing texts, not paths split into their parts.
  std::vector<std::string_view> kept_texts;
  for (const std::string& k : kept) kept_texts.push_back(k);
  std::sort(kept_texts.begin(), kept_texts.end());
  auto is_kept = [&](std::string_view p) { return std::binary_search(kept_texts.begin(), kept_texts.end(), p); };
  for (const std::string& h : hidden) {
    const std::string_view text = h;
    const std::size_t slash = text.rfind('/');
    if (slash != std::string_view::npos && slash > 0 && is_kept(text.substr(0, slash)) && leaves_out(h))
      layout.left_out.push_back(h);
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    layout.build.insert(layout.build.end(), {"--tmpfs", kept[i]});
    for (Entry& e : entries[i]) {
      // A fresh folder in it is made by its own --tmpfs, which comes later.
      if (is_kept(e.path)) {
        if (e.fd >= 0) ::close(e.fd);
        continue;
      }
      if (e.fd < 0) {
        layout.build.insert(layout.build.end(), {"--symlink", std::move(e.target), std::move(e.path)});
        continue;
      }
      // The inode listed, by its descriptor: whatever the host puts at the name meanwhile (a link
      // to a secret) is not what is bound.
      layout.build.emplace_back("--ro-bind-fd");
      layout.build.emplace_back();
      layout.build.push_back(std::move(e.path));
      layout.fd_slots.push_back(layout.build.size() - 2);
      layout.fds.push_back(e.fd);
    }
    layout.seal.insert(layout.seal.end(), {"--remount-ro", kept[i]});
  }
  return layout;
}

}  // namespace

fs::path program() {
  // Only the system's own folders, not PATH: a folder of PATH may lie in the project (an activated
  // virtual environment, direnv), where an unapproved command could plant a "bwrap" that runs the
  // next one unconfined.
  static const fs::path found = [] {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      fs::path candidate = fs::path(dir) / "bwrap";
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    return fs::path();
  }();
  return found;
}

namespace {

std::mutex g_before_listing_mutex;
std::function<void()> g_before_listing;

}  // namespace

void before_next_listing_for_tests(std::function<void()> run) {
  std::lock_guard lock(g_before_listing_mutex);
  g_before_listing = std::move(run);
}

Layout layout(const Spec& spec) {
  Layout out;
  if (!spec.fresh.empty() || !spec.fresh_if_room.empty()) {
    std::function<void()> run;
    {
      std::lock_guard lock(g_before_listing_mutex);
      run = std::exchange(g_before_listing, nullptr);
    }
    if (run) run();
  }
  // Every hidden name, there or not: one missing now may be made before bubblewrap binds its folder,
  // or while the command runs, and is left out all the same.
  std::vector<std::string> hidden_names;
  hidden_names.reserve(spec.hidden.size());
  for (const auto& p : spec.hidden) hidden_names.push_back(normal(p));
  FreshLayout fresh = fresh_layout(spec, hidden_names);
  out.build = std::move(fresh.build);
  out.seal = std::move(fresh.seal);
  out.overtaken = std::move(fresh.overtaken);
  out.fd_slots = std::move(fresh.fd_slots);
  out.fresh_entries = fresh.entries;
  out.most_fresh_entries = spec.most_fresh_entries;
  out.entry_fds = std::shared_ptr<const std::vector<int>>(new std::vector<int>(std::move(fresh.fds)),
                                                          [](std::vector<int>* fds) {
                                                            close_each(*fds);
                                                            delete fds;
                                                          });
  std::vector<std::string_view> left_out_texts(fresh.left_out.begin(), fresh.left_out.end());
  std::sort(left_out_texts.begin(), left_out_texts.end());
  auto left_out = [&](std::string_view p) {
    return std::binary_search(left_out_texts.begin(), left_out_texts.end(), p);
  };
  // The others, as they are now: covered where they exist (and whether a file is a regular one, from
  // the same look).
  struct Hidden {
    const std::string& path;
    BwrapKind kind;
    bool regular;
  };
  std::vector<Hidden> hidden;
  for (const std::string& p : hidden_names) {
    if (left_out(p)) continue;
    bool regular = false;
    if (const BwrapKind kind = kind_of(p.c_str(), &regular); kind != BwrapKind::Missing)
      hidden.push_back({p, kind, regular});
  }
  // What lies in a hidden folder is hidden with it (one left out is not there at all); nothing more
  // can be mounted in the empty read-only folder that replaces it (bubblewrap would fail to make the
  // mount point there).
  for (const auto& [p, kind, regular] : hidden) {
    const bool covered =
        std::any_of(hidden.begin(), hidden.end(),
                    [&](const Hidden& other) {
                      return other.kind == BwrapKind::Folder && other.path != p && inside(p, other.path);
                    }) ||
        std::any_of(fresh.left_out.begin(), fresh.left_out.end(),
                    [&](const std::string& gone) { return gone != p && inside(p, gone); });
    if (covered) continue;
    hide(out.hide, p, kind);
    if (kind == BwrapKind::Other && regular) {
      Layout::Covered::Why why = Layout::Covered::Why::Shown;
      std::string folder;
      std::string deepest;
      const std::string_view parent = std::string_view(p).substr(0, p.rfind('/'));
      for (const auto& n : fresh.not_made)
        if (inside(parent, n.folder) && (deepest.empty() || inside(n.folder, deepest))) {
          deepest = n.folder;
          folder = n.cause;
          why = n.why;
        }
      out.covered_files.push_back({p, why, folder});
    }
  }
  return out;
}

std::vector<std::string> arguments(const fs::path& program, const Spec& spec, const Layout& layout,
                                   const std::vector<std::string>& command, bool composed) {
  std::vector<std::string> a = {program.string()};
  for (const char* f : kNamespaceFlags) a.emplace_back(f);
  // Composed, bubblewrap is already PID 1 of a PID namespace of its own, which the command shares:
  // the command runs in a user namespace below bubblewrap's (bubblewrap makes one anyway but for
  // root), so that nothing of PID 1 (a trace, its root, its descriptors, its namespaces) is within its
  // reach: for root, without one, PID 1 would be a process of the same user with no capability the
  // command lacks.
  a.emplace_back(composed ? "--unshare-user" : "--unshare-pid");
  // Composed, the network namespace is PID 1's too, made before bubblewrap with its loopback up: the
  // command shares it, so that /proc/1/net, which anyone may read, tells of no network but its own.
  if (!composed) a.emplace_back("--unshare-net");
  // The fresh folders first, right on the root: what the layout mounts next (/dev, /proc, the
  // private and writable folders) goes on top of them.
  // Composed, the root is already read-only but for what the command may write, without
  // set-user-ID programs or devices but in its own /dev, and bubblewrap binds it as it is.
  a.insert(a.end(), {composed ? "--dev-bind" : "--ro-bind", "/", "/"});
  const std::size_t build_at = a.size();
  if (!composed) a.insert(a.end(), layout.build.begin(), layout.build.end());
  for (std::size_t i = 0; !composed && i < layout.fd_slots.size(); ++i)
    a[build_at + layout.fd_slots[i]] =
        std::to_string(spec.entry_fds_from >= 0 ? spec.entry_fds_from + static_cast<int>(i) : (*layout.entry_fds)[i]);
  if (!composed) a.insert(a.end(), {"--dev", "/dev"});
  if (!composed) {
    a.insert(a.end(), {"--proc", "/proc"});
    const auto& proc = proc_covers(false);
    a.insert(a.end(), proc.begin(), proc.end());
    for (const auto& p : spec.private_folders)
      if (kind_of(p.c_str()) == BwrapKind::Folder) a.insert(a.end(), {"--tmpfs", p.string()});
    for (const auto& p : spec.writable)
      if (kind_of(p.c_str()) != BwrapKind::Missing) a.insert(a.end(), {"--bind", p.string(), p.string()});
    for (const auto& p : spec.held_in_place)
      if (kind_of(p.c_str()) == BwrapKind::Folder) a.insert(a.end(), {"--bind", p.string(), p.string()});
    for (const auto& p : spec.read_only)
      if (kind_of(p.c_str()) != BwrapKind::Missing) a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
    a.insert(a.end(), layout.hide.begin(), layout.hide.end());
    a.insert(a.end(), layout.seal.begin(), layout.seal.end());
  }
  if (spec.seccomp_fd >= 0) a.insert(a.end(), {"--seccomp", std::to_string(spec.seccomp_fd)});
  if (!spec.cwd.empty()) a.insert(a.end(), {"--chdir", spec.cwd.string()});
  a.emplace_back("--");
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

// The same for every command, worked out once per run (which of those this kernel has, and of what
// kind) rather than looked up for each command.
const std::vector<std::string>& proc_covers(bool bubblewraps_own) {
  static const std::vector<std::string> ours = [] {
    std::vector<std::string> a;
    for (const char* p : kProcReadOnly)
      if (kind_of(p) != BwrapKind::Missing) a.insert(a.end(), {"--ro-bind", p, p});
    for (const char* p : kProcHidden) hide(a, p, kind_of(p));
    return a;
  }();
  static const std::vector<std::string> all = [] {
    std::vector<std::string> a;
    for (const char* p : kBubblewrapProcReadOnly)
      if (kind_of(p) != BwrapKind::Missing) a.insert(a.end(), {"--ro-bind", p, p});
    a.insert(a.end(), ours.begin(), ours.end());
    return a;
  }();
  return bubblewraps_own ? all : ours;
}

bool usable() {
  static const bool answer = [] {
    const fs::path bin = program();
    if (bin.empty()) return false;
    const Spec none;
    std::vector<std::string> args = arguments(bin, none, layout(none), {"/bin/true"});
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return false;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return answer;
}

}  // namespace bwrap
