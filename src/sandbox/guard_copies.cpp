#include "sandbox/guard_copies.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/files/file_identity.hpp"
#include "sandbox/command_reach.hpp"
#include "sandbox/confined_run.hpp"

namespace zembra {

namespace fs = std::filesystem;

namespace {

namespace rooted = platform::rooted_fs;

std::atomic<std::size_t> g_made{0};
std::atomic<std::size_t> g_held{0};

using file_identity::ns;

// Copies the first `size` bytes of `from` to the start of `to`; false on an error, or where `from`
// holds fewer.
bool copy_bytes(int from, int to, off_t size) {
  std::vector<char> buffer(std::size_t{1} << 18);
  for (off_t done = 0; done < size;) {
    const ssize_t n = ::pread(from, buffer.data(), static_cast<std::size_t>(std::min<off_t>(buffer.size(), size - done)), done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t put = 0; put < n;) {
      const ssize_t m = ::pwrite(to, buffer.data() + put, static_cast<std::size_t>(n - put), done + put);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      put += m;
    }
    done += n;
  }
  return true;
}

// Whether the copy is still as it was written.
bool intact(const GuardCopy& copy) {
  struct stat st {};
  return ::fstat(copy.fd.get(), &st) == 0 && st.st_ino == copy.copy_inode && st.st_size == copy.size &&
         ns(st.st_ctim) == copy.copy_ctime_ns;
}

// Whether `folder` lies in what a sandboxed command of the project at `root` may write, judged
// against the one list where each lies in its own file system (CommandReach): a second route to
// the project or ~/.cache (a bind mount) still counts. The commands' private temporary folders lie
// inside the run's folder, never around it. Where that cannot be told, it counts as writable.
bool writable_by_commands(const fs::path& folder, const fs::path& root) {
  rooted::OwnedFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return !fd || !CommandReach::of(root).writes(fd.get()).empty();
}

// An unlinked file in the run's own folder, or none.
rooted::OwnedFd unnamed_file(const fs::path& root, std::string& why) {
  fs::path folder;
  for (int attempt = 0; attempt < 2; ++attempt) {
    folder = sandbox_run_folder(folder);
    if (folder.empty()) break;
    if (writable_by_commands(folder, root)) {
      why = "the run's folder lies where commands may write";
      return {};
    }
    rooted::OwnedFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != ENOENT) {
      // A file system without unnamed files: a named one, unlinked at once.
      std::string pattern = (folder / ".kept-XXXXXX").string();
      fd = rooted::OwnedFd(::mkostemp(pattern.data(), O_CLOEXEC));
      if (fd) ::unlink(pattern.c_str());
    }
    if (fd) return fd;
    if (errno != ENOENT) break;  // else the run's folder has gone missing: another one
  }
  why = std::string("no copy can be made in the run's folder: ") + std::strerror(errno);
  return {};
}

// A new copy of the regular file at `path`, which lstat just described as `st`; none, with why,
// where it cannot be made or the file changed meanwhile.
std::shared_ptr<const GuardCopy> make_copy(const fs::path& path, const struct stat& st, const fs::path& root,
                                          bool keeps_change_times, std::string& why) {
  rooted::OwnedFd from(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat before {};
  if (!from || ::fstat(from.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_dev != st.st_dev ||
      before.st_ino != st.st_ino) {
    why = "it cannot be read";
    return nullptr;
  }
  auto copy = std::make_shared<GuardCopy>();
  copy->fd = unnamed_file(root, why);
  if (!copy->fd) return nullptr;
  ++g_made;
  struct timespec clock {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &clock);
  struct stat after {}, written {};
  if (before.st_size != st.st_size || ns(before.st_ctim) != ns(st.st_ctim) ||
      !copy_bytes(from.get(), copy->fd.get(), before.st_size) || ::fstat(from.get(), &after) != 0 ||
      after.st_size != before.st_size || ns(after.st_ctim) != ns(before.st_ctim) ||
      ::fstat(copy->fd.get(), &written) != 0 || written.st_size != before.st_size) {
    why = "it changed while it was copied, or the copy failed";
    return nullptr;
  }
  copy->device = before.st_dev;
  copy->inode = before.st_ino;
  copy->size = before.st_size;
  copy->mtime_ns = ns(before.st_mtim);
  copy->ctime_ns = ns(before.st_ctim);
  copy->mode = before.st_mode & 07777;
  copy->settled = keeps_change_times && copy->ctime_ns < ns(clock);
  copy->copy_inode = written.st_ino;
  copy->copy_ctime_ns = ns(written.st_ctim);
  return copy;
}

// The copies kept for the run, by full path: a large file whose change time has stayed since its
// copy was made is not copied again for the next command. Never destroyed (no order at exit).
struct KeptCopies {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const GuardCopy>> by_path;
};
KeptCopies& kept_copies() {
  static auto* copies = new KeptCopies;
  return *copies;
}

}  // namespace

GuardCopy::GuardCopy() { ++g_held; }
GuardCopy::~GuardCopy() { --g_held; }

namespace guard_copies {

std::shared_ptr<const GuardCopy> copy_of(const fs::path& path, const struct stat& st, const fs::path& root,
                                         bool keeps_change_times, std::string& why) {
  auto& store = kept_copies();
  std::lock_guard lock(store.mutex);
  auto& slot = store.by_path[path.string()];
  if (slot && slot->settled && slot->device == st.st_dev && slot->inode == st.st_ino && slot->size == st.st_size &&
      slot->ctime_ns == ns(st.st_ctim) && slot->mtime_ns == ns(st.st_mtim) && slot->mode == (st.st_mode & 07777) &&
      intact(*slot))
    return slot;
  slot = make_copy(path, st, root, keeps_change_times, why);
  auto copy = slot;
  if (!copy) store.by_path.erase(path.string());
  return copy;
}

void let_go_others(const fs::path& folder, const std::vector<std::string>& kept) {
  auto& store = kept_copies();
  const std::string prefix = (folder / "").string();
  std::lock_guard lock(store.mutex);
  std::erase_if(store.by_path, [&](const auto& item) {
    return item.first.starts_with(prefix) && std::find(kept.begin(), kept.end(), item.first) == kept.end();
  });
}

bool same_as(const fs::path& path, const GuardCopy& copy, fs::perms perms) {
  rooted::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != copy.size ||
      static_cast<fs::perms>(st.st_mode & 07777) != perms || !intact(copy))
    return false;
  std::vector<char> a(std::size_t{1} << 18), b(a.size());
  auto read_at = [](int from, char* into, std::size_t n, off_t at) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(from, into + got, n - got, at + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  };
  for (off_t done = 0; done < copy.size;) {
    const auto n = static_cast<std::size_t>(std::min<off_t>(a.size(), copy.size - done));
    if (read_at(fd.get(), a.data(), n, done) != n || read_at(copy.fd.get(), b.data(), n, done) != n ||
        std::memcmp(a.data(), b.data(), n) != 0)
      return false;
    done += static_cast<off_t>(n);
  }
  char more = 0;
  return read_at(fd.get(), &more, 1, copy.size) == 0;
}

bool put_back(const fs::path& path, const GuardCopy& copy, fs::perms perms) {
  if (!intact(copy)) return false;
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  rooted::OwnedFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return false;
  if (::fchmod(fd.get(), static_cast<mode_t>(perms)) != 0 || !copy_bytes(copy.fd.get(), fd.get(), copy.size) ||
      ::fsync(fd.get()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}


std::size_t made() { return g_made.load(); }

std::size_t held() { return g_held.load(); }

}  // namespace guard_copies
}  // namespace zembra
