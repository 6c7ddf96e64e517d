#include "checkpoints/kept_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "checkpoints/checkpoint_internal.hpp"
#include "checkpoints/checkpoint_owner.hpp"
#include "checkpoints/checkpoint_seal.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/git/git_locks.hpp"

namespace zembra::kept_index {

namespace fs = std::filesystem;
using ::platform::rooted_fs::OwnedFd;
using checkpoint_detail::log;

namespace {

constexpr std::string_view kKeptSuffix = ".index-kept";
constexpr std::string_view kRecordSuffix = ".index-record";
// The copy git stages into, beside the index: "<index><suffix><token>".
constexpr std::string_view kStagingInfix = ".zembra-";
// Beside the staging copy's name, made before that copy takes the index's place and removed when
// the attempt ends: a later start knows from it that the index may hold this instance's staging
// even where no record of it can be read. It only ever makes a start say so.
constexpr std::string_view kTakenSuffix = ".taken";
// An index this big is not kept: copying it before every commit would cost more than the commit.
constexpr std::size_t kIndexCap = std::size_t{1} << 30;
// A record holds a line per staging step.
constexpr std::size_t kRecordCap = std::size_t{16} << 20;

std::runtime_error os_failure(const std::string& what, const fs::path& path, int error) {
  return std::runtime_error(what + " '" + path.string() + "': " + std::strerror(error));
}

// The regular file at `path` (never through a link), at most `cap` bytes; none when nothing is
// there. Its modification time goes to `modified` when given. Throws std::runtime_error otherwise.
std::optional<std::string> read_capped(int dir, const fs::path& path, std::size_t cap, timespec* modified = nullptr) {
  OwnedFd fd(::openat(dir, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw os_failure("Cannot read", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_failure("Cannot read", path, errno);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("'" + path.string() + "' is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > cap) throw std::runtime_error("'" + path.string() + "' is too big");
  if (modified != nullptr) *modified = st.st_mtim;
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw os_failure("Cannot read", path, errno);
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > cap) throw std::runtime_error("'" + path.string() + "' is too big");
  }
  return bytes;
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw os_failure("Cannot write", path, errno);
    data.remove_prefix(static_cast<std::size_t>(put));
  }
}

void sync_folder(int folder, const fs::path& shown) {
  if (::fsync(folder) != 0) throw os_failure("Cannot sync", shown, errno);
}

void sync_folder(const fs::path& folder) {
  OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw os_failure("Cannot sync", folder, errno);
}

// Replaces the file `name` in the folder open as `dir` (shown as `shown`) with `bytes`: a new file
// synced, renamed into place, the folder synced. Never through a link.
void write_durably(int dir, const fs::path& shown, const std::string& name, std::string_view bytes) {
  const std::string temporary = name + ".tmp";
  ::unlinkat(dir, temporary.c_str(), 0);
  OwnedFd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw os_failure("Cannot write", shown / temporary, errno);
  write_all(fd.get(), bytes, shown / temporary);
  if (::fsync(fd.get()) != 0) throw os_failure("Cannot sync", shown / temporary, errno);
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) throw os_failure("Cannot write", shown / name, errno);
  sync_folder(dir, shown);
}

void append_durably(int dir, const fs::path& shown, const std::string& name, const nlohmann::json& record) {
  OwnedFd fd(::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) throw os_failure("Cannot write", shown / name, errno);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("'" + (shown / name).string() + "' is not a regular file");
  write_all(fd.get(), record.dump() + "\n", shown / name);
  if (::fsync(fd.get()) != 0) throw os_failure("Cannot sync", shown / name, errno);
}

// How one state of the index is told from another, without hashing the whole index each time.
// git ends every index file with a checksum of all that comes before it (SHA-1's 20 bytes, or
// SHA-256's 32 by the repository's object format), and writes an index only whole, into a new file
// renamed into place. So the size and the last 32 bytes (the checksum, in either format, with a
// few bytes of content before it for SHA-1) tell two index files apart as surely as a digest of
// the whole would: two contents with the same checksum would be a collision of git's own hash.
// Where git writes no checksum (index.skipHash, as feature.manyFiles sets, leaves zeros) or the
// file is too small to hold one, the whole content is hashed. A record left by an older version
// holds a bare SHA-256 of the whole file; it is still understood (legacy_mark).
constexpr std::size_t kTrailerSize = 32;
constexpr std::size_t kShortestTrailer = 20;
constexpr std::string_view kTrailerMark = "git-trailer:";
constexpr std::string_view kDigestMark = "sha256:";

std::string hex_of(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

// The mark of an index whose size is `size` and whose last bytes are `tail` (at most 32); none
// when the tail holds no checksum and the whole must be hashed.
std::optional<std::string> trailer_mark(std::uint64_t size, std::string_view tail) {
  if (size < kTrailerSize + 12 || tail.size() != kTrailerSize) return std::nullopt;
  const std::string_view checksum = tail.substr(kTrailerSize - kShortestTrailer);
  if (checksum.find_first_not_of('\0') == std::string_view::npos) return std::nullopt;
  return std::string(kTrailerMark) + std::to_string(size) + ":" + hex_of(tail);
}

// A record's mark written by an older version: the SHA-256 of the whole file, bare.
bool legacy_mark(const std::string& mark) { return mark.find(':') == std::string::npos; }

std::string mark_of_bytes(std::string_view bytes, bool legacy = false) {
  if (legacy) return checkpoint_seal::digest(bytes);
  const std::string_view tail = bytes.size() >= kTrailerSize ? bytes.substr(bytes.size() - kTrailerSize) : bytes;
  if (auto mark = trailer_mark(bytes.size(), tail)) return *mark;
  return std::string(kDigestMark) + checkpoint_seal::digest(bytes);
}

ssize_t pread_all(int fd, char* buffer, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// The mark of the open regular file `fd` of `size` bytes (see above); reads it whole only where
// it carries no checksum, or to match a record of an older version (`legacy`).
std::string mark_of_file(int fd, std::uint64_t size, const fs::path& path, bool legacy = false) {
  if (!legacy && size >= kTrailerSize) {
    char tail[kTrailerSize];
    if (pread_all(fd, tail, kTrailerSize, static_cast<off_t>(size - kTrailerSize)) != static_cast<ssize_t>(kTrailerSize))
      throw os_failure("Cannot read", path, errno == 0 ? EIO : errno);
    if (auto mark = trailer_mark(size, std::string_view(tail, kTrailerSize))) return *mark;
  }
  checkpoint_seal::Hasher hasher;
  char buffer[65536];
  std::uint64_t read = 0;
  while (true) {
    const ssize_t got = pread_all(fd, buffer, sizeof buffer, static_cast<off_t>(read));
    if (got < 0) throw os_failure("Cannot read", path, errno);
    if (got == 0) break;
    hasher.update(buffer, static_cast<std::size_t>(got));
    read += static_cast<std::uint64_t>(got);
    if (read > size) throw std::runtime_error("'" + path.string() + "' grew while it was read");
  }
  return legacy ? hasher.hex() : std::string(kDigestMark) + hasher.hex();
}

// The regular file at `path`, opened for reading (never through a link) and at most `cap` bytes;
// none when nothing is there. Throws std::runtime_error otherwise.
std::optional<OwnedFd> open_regular(const fs::path& path, std::size_t cap, struct stat& st) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw os_failure("Cannot read", path, errno);
  }
  if (::fstat(fd.get(), &st) != 0) throw os_failure("Cannot read", path, errno);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("'" + path.string() + "' is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > cap) throw std::runtime_error("'" + path.string() + "' is too big");
  return fd;
}

// The mark of the index file at `path` now; none when there is no index.
std::optional<std::string> mark_of_path(const fs::path& path, bool legacy = false) {
  struct stat st {};
  const auto fd = open_regular(path, kIndexCap, st);
  if (!fd) return std::nullopt;
  return mark_of_file(fd->get(), static_cast<std::uint64_t>(st.st_size), path, legacy);
}

// Copies `size` bytes of `from` into the new file `to_fd` by the kernel: a shared extent where the
// file system has reflinks, else copy_file_range, else (another file system's quirk) read and write.
void copy_contents(int from, int to_fd, std::uint64_t size, const fs::path& to) {
  if (::ioctl(to_fd, FICLONE, from) == 0) return;
  off_t in = 0;
  off_t out = 0;
  bool by_kernel = true;
  while (static_cast<std::uint64_t>(in) < size) {
    const auto left = static_cast<std::size_t>(size - static_cast<std::uint64_t>(in));
    if (by_kernel) {
      const ssize_t put = ::copy_file_range(from, &in, to_fd, &out, left, 0);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) && in == 0) {
        by_kernel = false;
        continue;
      }
      if (put < 0) throw os_failure("Cannot write", to, errno);
      if (put == 0) throw std::runtime_error("'" + to.string() + "': its source ended early");
      continue;
    }
    char buffer[65536];
    const ssize_t got = pread_all(from, buffer, std::min(left, sizeof buffer), in);
    if (got < 0) throw os_failure("Cannot read", to, errno);
    if (got == 0) throw std::runtime_error("'" + to.string() + "': its source ended early");
    write_all(to_fd, std::string_view(buffer, static_cast<std::size_t>(got)), to);
    in += got;
  }
}

// A new file at `path` (none there before) holding the `size` bytes of `from`; its mark must be
// `mark`: a source changed in place meanwhile is not taken for the one marked.
OwnedFd copy_new(int from, std::uint64_t size, const std::string& mark, const fs::path& path, mode_t mode,
                 int dir = AT_FDCWD) {
  OwnedFd fd(::openat(dir, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) throw os_failure("Cannot write", path, errno);
  copy_contents(from, fd.get(), size, path);
  if (mark_of_file(fd.get(), size, path) != mark)
    throw std::runtime_error("the index changed while it was being copied to '" + path.string() + "'");
  return fd;
}

// The `size` bytes of `from`, whose mark must be `mark` (as copy_new's).
std::string read_whole(int from, std::uint64_t size, const std::string& mark, const fs::path& path) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (pread_all(from, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    throw os_failure("Cannot read", path, errno == 0 ? EIO : errno);
  if (mark_of_bytes(bytes, legacy_mark(mark)) != mark)
    throw std::runtime_error("the index changed while it was being read from '" + path.string() + "'");
  return bytes;
}

// Whether the kept `bytes` are what `mark` (new or older form) names.
bool bytes_match(const std::string& mark, std::string_view bytes) {
  return mark_of_bytes(bytes, legacy_mark(mark)) == mark;
}

// Puts `user_bytes` (none: no index at all) back at `index` when the index's mark is one of
// `staged`, under git's index lock. The index gets back its modification time `user_modified`
// (when known) too: git judges which entries it must look at again by comparing their files'
// times with the index's own, and a newer index would vouch for files changed since it was written.
Outcome put_back_index(const fs::path& index, const std::optional<std::string>& user_digest,
                       const std::string& user_bytes, const std::set<std::string>& staged,
                       const std::optional<timespec>& user_modified) {
  // Marks of an older version's record are the whole file's SHA-256: the index is marked alike.
  const bool legacy = (user_digest && legacy_mark(*user_digest)) ||
                      std::any_of(staged.begin(), staged.end(), [](const std::string& m) { return legacy_mark(m); });
  std::optional<std::string> now;
  try {
    now = mark_of_path(index, legacy);
  } catch (const std::exception& e) {
    return {PutBack::FAILED, e.what()};
  }
  if (now == user_digest) return {PutBack::UNCHANGED, ""};
  if (!now || !staged.contains(*now))
    return {PutBack::CHANGED, "the index holds what no staging of Zembra's left (changed since)"};
  const fs::path lock = index.string() + ".lock";
  struct stat st {};
  const bool known = ::lstat(index.c_str(), &st) == 0;
  git::locks::OwnLockNote note(lock);
  OwnedFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == EEXIST) {
      note.not_made();
      return {PutBack::LOCKED, lock.string()};
    }
    return {PutBack::FAILED, os_failure("Cannot make", lock, err).what()};
  }
  try {
    if (user_digest) {
      if (known) {
        [[maybe_unused]] const int owner = ::fchown(fd.get(), st.st_uid, st.st_gid);
        ::fchmod(fd.get(), st.st_mode & 07777);
      }
      write_all(fd.get(), user_bytes, lock);
      if (user_modified) {
        const timespec times[2] = {{0, UTIME_OMIT}, *user_modified};
        if (::futimens(fd.get(), times) != 0) throw os_failure("Cannot set the time of", lock, errno);
      }
      if (::fsync(fd.get()) != 0) throw os_failure("Cannot sync", lock, errno);
    }
    fd = OwnedFd();
    // Under the lock no git changes the index; a writer that ignores the lock may have.
    if (mark_of_path(index, legacy) != now) {
      ::unlink(lock.c_str());
      return {PutBack::CHANGED, "the index changed while it was being put back"};
    }
    if (user_digest) {
      if (::rename(lock.c_str(), index.c_str()) != 0) throw os_failure("Cannot replace", index, errno);
    } else {
      if (::unlink(index.c_str()) != 0 && errno != ENOENT) throw os_failure("Cannot remove", index, errno);
      ::unlink(lock.c_str());
    }
    sync_folder(index.parent_path());
  } catch (const std::exception& e) {
    ::unlink(lock.c_str());
    return {PutBack::FAILED, e.what()};
  }
  return {PutBack::DONE, ""};
}

void remove_records(int folder, const std::string& token) {
  for (const std::string& name : {token + std::string(kRecordSuffix), token + std::string(kRecordSuffix) + ".tmp",
                                  token + std::string(kKeptSuffix), token + std::string(kKeptSuffix) + ".tmp"})
    ::unlinkat(folder, name.c_str(), 0);
}

// Removes the copies of the index that git staged into for instances that no longer run. One that
// kept the index in memory only left no record naming its copy; the copy is of no use to anyone.
// Returns the tokens of the instances whose staging copy had taken the index's place.
std::set<std::string> remove_left_staging_copies(const fs::path& index_file, const fs::path& store) {
  std::set<std::string> found;
  const std::string prefix = index_file.filename().string() + std::string(kStagingInfix);
  constexpr int kEntriesLooked = 100000;  // a metadata folder a command filled is not read to its end
  int looked = 0;
  std::error_code ec;
  for (fs::directory_iterator it(index_file.parent_path(), ec), end; !ec && it != end && looked < kEntriesLooked;
       it.increment(ec), ++looked) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string token = name.substr(prefix.size());
    const bool taken = token.ends_with(kTakenSuffix);
    if (taken) token.resize(token.size() - kTakenSuffix.size());
    if (!checkpoint_detail::is_owner_token(token) || token == checkpoint_owner_token() ||
        checkpoint_owner_alive(store, token))
      continue;
    if (taken) found.insert(token);
    if (::unlink(it->path().c_str()) == 0) log().info("Removed '{}', left by an instance that no longer runs", name);
  }
  return found;
}

}  // namespace

Keeping::Keeping(const fs::path& root, const fs::path& index, std::optional<std::string> head)
    : token_(checkpoint_owner_token()), index_(index), staging_(index.string() + std::string(kStagingInfix) + token_) {
  try {
    const fs::path resolved = checkpoint_detail::resolve_path(root);
    folder_ = checkpoint_seal::open_folder(resolved, true);
    folder_shown_ = checkpoint_seal::folder_for(resolved);
    // A later start takes the records for a dead instance's only while this lock is not held.
    hold_instance_lock(resolved);
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
  // With no safe state folder (state_folder has logged why) the index is kept in memory only: a
  // reset or a quit still puts it back, an end without warning leaves the staging to the user.
  if (!folder_shown_.empty() && !folder_)
    throw std::runtime_error("Cannot make '" + folder_shown_.string() + "': " + std::strerror(errno));
  // What an earlier goal of this process left is of no use any more.
  if (folder_) remove_records(folder_.get(), token_);
  // The index is read through one descriptor: git replaces the index whole, never in place, so
  // what this file holds stays what was marked, and its copies are checked against the mark.
  struct stat st {};
  const std::optional<OwnedFd> index_fd = open_regular(index_, kIndexCap, st);
  if (index_fd) {
    user_modified_ = st.st_mtim;
    user_digest_ = mark_of_file(index_fd->get(), static_cast<std::uint64_t>(st.st_size), index_);
    if (!folder_) {
      in_memory_ = read_whole(index_fd->get(), static_cast<std::uint64_t>(st.st_size), *user_digest_, index_);
    } else {
      // The copy first, then the record that vouches for it: a record always has its copy.
      const std::string kept = token_ + std::string(kKeptSuffix);
      const std::string temporary = kept + ".tmp";
      ::unlinkat(folder_.get(), temporary.c_str(), 0);
      {
        const OwnedFd copy = copy_new(index_fd->get(), static_cast<std::uint64_t>(st.st_size), *user_digest_,
                                      temporary, 0600, folder_.get());
        if (::fsync(copy.get()) != 0) throw os_failure("Cannot sync", folder_shown_ / temporary, errno);
      }
      if (::renameat(folder_.get(), temporary.c_str(), folder_.get(), kept.c_str()) != 0)
        throw os_failure("Cannot write", folder_shown_ / kept, errno);
      sync_folder(folder_.get(), folder_shown_);
    }
  }
  if (folder_) {
    nlohmann::json record = {{"index", index_.string()},
                             {"user", user_digest_ ? nlohmann::json(*user_digest_) : nlohmann::json(nullptr)},
                             {"head", head ? nlohmann::json(*head) : nlohmann::json(nullptr)}};
    if (user_modified_) record["modified"] = {user_modified_->tv_sec, user_modified_->tv_nsec};
    write_durably(folder_.get(), folder_shown_, token_ + std::string(kRecordSuffix), record.dump() + "\n");
  }
  // The copy git stages into; none when the user has no index (git then makes one). It is synced
  // only once it holds what is staged, before it takes the index's place (take_staged).
  ::unlink(staging_.c_str());
  if (index_fd) {
    const OwnedFd copy = copy_new(index_fd->get(), static_cast<std::uint64_t>(st.st_size), *user_digest_, staging_, 0666);
    // As old as the index: git trusts no more of the copy than of the index (put_back_index).
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (::futimens(copy.get(), times) != 0) throw os_failure("Cannot set the time of", staging_, errno);
  }
}

Keeping::~Keeping() {
  ::unlink(staging_.c_str());
  ::unlink((staging_.string() + std::string(kTakenSuffix)).c_str());
  if (folder_) remove_records(folder_.get(), token_);
}

Outcome Keeping::take_staged() noexcept {
  const fs::path lock = index_.string() + ".lock";
  bool locked = false;
  git::locks::OwnLockNote note(lock);
  try {
    struct stat st {};
    const std::optional<OwnedFd> copy = open_regular(staging_, kIndexCap, st);
    const std::optional<std::string> staged =
        copy ? std::optional<std::string>(mark_of_file(copy->get(), static_cast<std::uint64_t>(st.st_size), staging_))
             : std::nullopt;
    if (staged == user_digest_) {
      ::unlink(staging_.c_str());
      return {PutBack::UNCHANGED, ""};
    }
    if (!staged) return {PutBack::FAILED, "the staged copy of the index '" + staging_.string() + "' is missing"};
    // On disk before it is renamed over the index: an end of the program after the rename never
    // leaves an index that lost what was staged into it.
    if (::fsync(copy->get()) != 0) throw os_failure("Cannot sync", staging_, errno);
    // Noted before the index holds it: the next start then knows it for Zembra's.
    if (std::find(staged_.begin(), staged_.end(), *staged) == staged_.end()) {
      if (folder_) append_durably(folder_.get(), folder_shown_, token_ + std::string(kRecordSuffix), {{"staged", *staged}});
      staged_.push_back(*staged);
    }
    OwnedFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      const int err = errno;
      if (err == EEXIST) {
        note.not_made();
        return {PutBack::LOCKED, lock.string()};
      }
      return {PutBack::FAILED, os_failure("Cannot make", lock, err).what()};
    }
    locked = true;
    // The user's git may have written the index while the goal staged (it takes no lock of
    // Zembra's staging copy); under the lock no git can any more.
    if (mark_of_path(index_) != user_digest_) {
      ::unlink(lock.c_str());
      return {PutBack::CHANGED, "the index changed while the goal's changes were being staged"};
    }
    if (const OwnedFd taken(::open((staging_.string() + std::string(kTakenSuffix)).c_str(),
                                   O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        !taken)
      log().warn("Cannot mark '{}' as staged into: {}", index_.string(), std::strerror(errno));
    if (::rename(staging_.c_str(), index_.c_str()) != 0) throw os_failure("Cannot replace", index_, errno);
    ::unlink(lock.c_str());
    locked = false;
    sync_folder(index_.parent_path());
  } catch (const std::exception& e) {
    if (locked) ::unlink(lock.c_str());
    return {PutBack::FAILED, e.what()};
  }
  return {PutBack::DONE, ""};
}

Outcome Keeping::put_back() const {
  // The kept copy is read back only here, on the way out of a failed or empty commit.
  std::string user_bytes;
  if (user_digest_ && !folder_) {
    user_bytes = in_memory_;
  } else if (user_digest_) {
    try {
      const auto kept = read_capped(folder_.get(), token_ + std::string(kKeptSuffix), kIndexCap);
      if (!kept || !bytes_match(*user_digest_, *kept))
        return {PutBack::FAILED, "the kept copy of the index is missing or differs from what was kept"};
      user_bytes = *kept;
    } catch (const std::exception& e) {
      return {PutBack::FAILED, e.what()};
    }
  }
  return put_back_index(index_, user_digest_, user_bytes, std::set<std::string>(staged_.begin(), staged_.end()),
                        user_modified_);
}

bool Keeping::index_as_user_left() const {
  try {
    return mark_of_path(index_) == user_digest_;
  } catch (const std::exception&) {
    return false;
  }
}

AfterCrash restore_after_crash(const fs::path& root, const fs::path& store, const std::optional<std::string>& head_now,
                               const fs::path& index_file) {
  AfterCrash found;
  // Instances that were staging when they ended: each needs a record that settles its index.
  std::set<std::string> unsettled;
  if (!index_file.empty()) unsettled = remove_left_staging_copies(index_file, store);
  const OwnedFd folder = checkpoint_seal::open_folder(root, false);
  found.untold = !unsettled.empty();
  if (!folder) return found;
  std::vector<std::string> tokens;
  {
    OwnedFd listing(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (dir == nullptr) return found;
    listing.release();
    // What an instance leaves: its record and kept copy, and, killed while it wrote them, their
    // temporary files.
    const std::string suffixes[] = {std::string(kRecordSuffix), std::string(kKeptSuffix),
                                    std::string(kRecordSuffix) + ".tmp", std::string(kKeptSuffix) + ".tmp"};
    for (const dirent* entry = ::readdir(dir); entry != nullptr; entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      for (const std::string& suffix : suffixes) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
          const std::string token = name.substr(0, name.size() - suffix.size());
          if (checkpoint_detail::is_owner_token(token) &&
              std::find(tokens.begin(), tokens.end(), token) == tokens.end())
            tokens.push_back(token);
        }
      }
    }
    ::closedir(dir);
  }
  for (const auto& token : tokens) {
    if (token == checkpoint_owner_token() || checkpoint_owner_alive(store, token)) continue;
    if (index_file.empty()) {
      log().warn("Left an interrupted goal's kept index for the next start: the index of the project's "
                 "repository cannot be found");
      continue;
    }
    bool keep_records = false;
    bool staged_then = unsettled.contains(token);  // its staging took the index's place
    bool settled = false;  // its index is put back, or left for a reason the log gives
    try {
      const auto text = read_capped(folder.get(), token + std::string(kRecordSuffix), kRecordCap);
      if (!text) {
        // Killed before its record was whole: what it half-made is of no use.
        remove_records(folder.get(), token);
        continue;
      }
      nlohmann::json first;
      std::set<std::string> staged;
      std::size_t start = 0;
      while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        const auto record = nlohmann::json::parse(text->begin() + static_cast<std::ptrdiff_t>(start),
                                                  text->begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        start = end + 1;
        if (!record.is_object()) continue;
        if (first.is_null()) first = record;
        if (const auto it = record.find("staged"); it != record.end() && it->is_string())
          staged.insert(it->get<std::string>());
      }
      staged_then = staged_then || !staged.empty();
      const auto index = first.find("index");
      const auto user = first.find("user");
      const auto head = first.find("head");
      if (!first.is_object() || index == first.end() || !index->is_string() || user == first.end() ||
          !(user->is_string() || user->is_null()) || head == first.end() || !(head->is_string() || head->is_null()))
        throw std::runtime_error("its record cannot be read");
      // The record only vouches for the index it was made for; it never says what to write.
      if (index->get<std::string>() != index_file.native())
        throw std::runtime_error("its record names '" + index->get<std::string>() +
                                 "', not the index of the project's repository '" + index_file.string() + "'");
      // The copy that instance staged into is of no use any more.
      ::unlink((index_file.string() + std::string(kStagingInfix) + token).c_str());
      const std::optional<std::string> user_digest =
          user->is_string() ? std::optional<std::string>(user->get<std::string>()) : std::nullopt;
      const std::optional<std::string> head_then =
          head->is_string() ? std::optional<std::string>(head->get<std::string>()) : std::nullopt;
      settled = true;
      if (staged.empty()) {
        log().info("The index '{}' was never staged to by the interrupted goal: nothing to put back",
                   index_file.string());
      } else if (head_then != head_now) {
        found.left = true;
        log().warn("Left the index '{}' as it is: HEAD moved since the interrupted goal staged its changes "
                   "(a commit was made)",
                   index_file.string());
      } else {
        std::string user_bytes;
        if (user_digest) {
          const auto kept = read_capped(folder.get(), token + std::string(kKeptSuffix), kIndexCap);
          if (!kept || !bytes_match(*user_digest, *kept))
            throw std::runtime_error("the kept copy of the index is missing or differs from its record");
          user_bytes = *kept;
        }
        std::optional<timespec> user_modified;
        if (const auto it = first.find("modified"); it != first.end() && it->is_array() && it->size() == 2 &&
                                                    (*it)[0].is_number_integer() && (*it)[1].is_number_integer()) {
          const auto sec = (*it)[0].get<std::int64_t>();
          const auto nsec = (*it)[1].get<std::int64_t>();
          if (nsec >= 0 && nsec < 1000000000) user_modified = timespec{static_cast<time_t>(sec), static_cast<long>(nsec)};
        }
        const Outcome outcome = put_back_index(index_file, user_digest, user_bytes, staged, user_modified);
        switch (outcome.result) {
          case PutBack::DONE:
            log().info("Put the index '{}' back as it was before the interrupted goal staged its changes",
                       index_file.string());
            break;
          case PutBack::UNCHANGED:
            log().info("The index '{}' is as it was before the interrupted goal staged its changes",
                       index_file.string());
            break;
          case PutBack::LOCKED:
            keep_records = true;
            log().warn("Left the index '{}' as it is for now: '{}' exists (another git is running, or one that "
                       "ended left it); the next start tries again",
                       index_file.string(), outcome.detail);
            break;
          case PutBack::CHANGED:
          case PutBack::FAILED:
            settled = outcome.result == PutBack::CHANGED;  // changed since: by the user's own git
            found.left = found.left || settled;
            log().warn("Left the index '{}' as it is: {}", index_file.string(), outcome.detail);
            break;
        }
      }
    } catch (const std::exception& e) {
      settled = false;
      log().warn("Left the index as it is: the interrupted goal's kept index cannot be used: {}", e.what());
    }
    if (settled || !staged_then)
      unsettled.erase(token);
    else
      unsettled.insert(token);
    if (!keep_records) remove_records(folder.get(), token);
  }
  found.untold = !unsettled.empty();
  return found;
}

}  // namespace zembra::kept_index
