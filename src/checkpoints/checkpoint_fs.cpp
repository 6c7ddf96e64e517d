// The file work the checkpoint modules share: path resolution that follows links component by
// component without touching the file at the end, and reads, writes and copies on descriptors.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "checkpoints/checkpoint_internal.hpp"
#include "platform/files/rooted_fs.hpp"

namespace zembra::checkpoint_detail {

namespace fs = std::filesystem;

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = logger::get("checkpoints");
  return *logger;
}

// ---- Path resolution --------------------------------------------------------------------------

namespace {

void push_components(std::vector<std::string>& stack, const std::string& path) {
  // The stack is popped from the back, so components go on in reverse.
  const std::vector<std::string_view> parts = ::platform::rooted_fs::path_components(path);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.emplace_back(*it);
}

std::string parent_of(const std::string& path) {
  if (path == "/") return path;
  const auto slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// `result` is a resolved folder and `stack` what remains to resolve below it (popped from the back).
fs::path resolve_from(std::string result, std::vector<std::string> stack) {
  int links_followed = 0;
  while (!stack.empty()) {
    std::string part = std::move(stack.back());
    stack.pop_back();
    if (part == "..") {
      result = parent_of(result);
      continue;
    }
    std::string next = result == "/" ? "/" + part : result + "/" + part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      result = std::move(next);
      continue;
    }
    if (++links_followed > 40) throw SymlinkLoopError("Symlink loop from '" + next + "'");
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t len = 0;
    while (true) {
      len = ::readlink(next.c_str(), target.data(), target.size());
      if (len < 0 || static_cast<std::size_t>(len) < target.size()) break;
      target.resize(target.size() * 2);
    }
    if (len < 0) {
      result = std::move(next);
      continue;
    }
    target.resize(static_cast<std::size_t>(len));
    if (!target.empty() && target[0] == '/') result = "/";
    push_components(stack, target);
  }
  return fs::path(result);
}

}  // namespace

// An absolute path with "." and ".." removed and every existing symbolic link on it replaced by its
// target, component by component (so "missing/../link" still resolves the link). Parts that do not
// exist stay as written.
fs::path resolve_path(const fs::path& path) {
  const std::string& raw = path.native();
  if (raw.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  std::vector<std::string> stack;
  push_components(stack, path.is_absolute() ? raw : fs::current_path().native() + "/" + raw);
  return resolve_from("/", std::move(stack));
}

// resolve_path(root / relative) for a root that is resolved already: the root is not walked again.
fs::path resolve_below(const fs::path& resolved_root, const std::string& relative) {
  if (relative.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  std::vector<std::string> stack;
  push_components(stack, relative);
  return resolve_from(resolved_root.native(), std::move(stack));
}

// `target` relative to `root` (both resolved), as text with forward slashes; empty for the root
// itself. Throws ValueError when the target lies outside the root.
std::string relative_inside(const fs::path& target, const fs::path& root) {
  const std::string& t = target.native();
  const std::string& r = root.native();
  if (t == r) return {};
  if (r == "/") return t.substr(1);
  if (t.size() > r.size() && t.compare(0, r.size(), r) == 0 && t[r.size()] == '/')
    return t.substr(r.size() + 1);
  throw ValueError("'" + t + "' is not in the subpath of '" + r + "'");
}

bool is_directory_noexcept(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The components of a relative path, without empty ones and ".".
std::vector<std::string> split_components(std::string_view path) {
  const std::vector<std::string_view> parts = ::platform::rooted_fs::path_components(path);
  return {parts.begin(), parts.end()};
}

std::string join_components(const std::vector<std::string>& parts, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  return joined;
}

// The folders above a relative path, outermost first: "a/b/c" gives "a" and "a/b".
std::vector<std::string> ancestors_of(const std::string& relative) {
  std::vector<std::string> ancestors;
  for (std::size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    ancestors.push_back(relative.substr(0, slash));
  }
  return ancestors;
}

std::size_t depth_of(std::string_view relative) {
  return static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/'));
}

// "a/b/c" as ("a/b", "c"); a single component has the root ("") for its folder.
std::pair<std::string, std::string> split_parent(const std::string& relative) {
  const auto slash = relative.rfind('/');
  if (slash == std::string::npos) return {"", relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// ---- Files ------------------------------------------------------------------------------------

// lstat that tells "nothing there" (nullopt) from a failure (OsError).
std::optional<struct stat> lstat_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw OsError(errno, path);
}

std::string read_link(const fs::path& path) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t len = ::readlink(path.c_str(), target.data(), target.size());
    if (len < 0) throw OsError(errno, path);
    if (static_cast<std::size_t>(len) < target.size()) {
      target.resize(static_cast<std::size_t>(len));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t put = ::write(fd, data.data() + written, data.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, path);
    }
    written += static_cast<std::size_t>(put);
  }
}

// Reads up to `size` bytes; fewer only at the end of the file.
std::size_t read_some(int fd, char* buffer, std::size_t size, const fs::path& path) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Copies the rest of `in` (at most `limit` bytes) to `out` (with `out` negative: only reads),
// feeding `hasher` when given; returns the number of bytes copied.
std::uint64_t copy_content(int in, int out, const fs::path& source, const fs::path& destination,
                           checkpoint_seal::Hasher* hasher, std::uint64_t limit) {
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  while (total < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
    const std::size_t got = read_some(in, buffer.data(), want, source);
    if (got == 0) return total;
    if (hasher != nullptr) hasher->update(buffer.data(), got);
    if (out >= 0) write_all(out, std::string_view(buffer.data(), got), destination);
    total += got;
  }
  return total;
}

// Whether the two open files hold the same bytes from their current offsets on.
bool same_content(int a, int b, const fs::path& a_path, const fs::path& b_path) {
  std::vector<char> left(1 << 16), right(1 << 16);
  while (true) {
    const std::size_t got_a = read_some(a, left.data(), left.size(), a_path);
    const std::size_t got_b = read_some(b, right.data(), right.size(), b_path);
    if (got_a != got_b || std::memcmp(left.data(), right.data(), got_a) != 0) return false;
    if (got_a == 0) return true;
  }
}

// Nanoseconds since the epoch; nullopt for times too far out to count so (beyond the year 2262).
std::optional<std::int64_t> to_ns(const struct timespec& t) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), 1'000'000'000, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(t.tv_nsec), &ns))
    return std::nullopt;
  return ns;
}

struct timespec from_ns(std::int64_t ns) {
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>(rest);
  return t;
}

// Sets the mode of the folder open as `fd` (an O_PATH descriptor will do): the folder itself,
// never what a link put in its place meanwhile would lead to.
void chmod_open_folder(int fd, mode_t mode, const fs::path& path) {
  // An O_PATH descriptor takes no fchmod; its entry in /proc leads to the very folder it holds.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(self.c_str(), mode) == 0) return;
  if (errno != ENOENT) throw OsError(errno, path);
  // No /proc: the folder opened again through the descriptor (this needs its read permission).
  const int folder = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) throw OsError(errno, path);
  const int result = ::fchmod(folder, mode);
  const int error = errno;
  ::close(folder);
  if (result != 0) throw OsError(error, path);
}

// rmtree with every error ignored: what can be removed is removed, the rest stays. Links are
// removed, never followed.
void remove_tree_ignoring_errors(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      children.push_back(it->path());
    for (const auto& child : children) remove_tree_ignoring_errors(child);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace zembra::checkpoint_detail
