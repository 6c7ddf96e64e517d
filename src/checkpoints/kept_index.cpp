#include "checkpoints/kept_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "platform/git_locks.hpp"
#include "platform/rooted_fs.hpp"

namespace zembra::kept_index {

namespace fs = std::filesystem;
using ::platform::rooted_fs::OwnedFd;
using checkpoint_detail::log;

namespace {

constexpr std::string_view kKeptSuffix = ".index-kept";
constexpr std::string_view kRecordSuffix = ".index-record";
// The copy git stages into, beside the index: "<index><suffix><token>".
constexpr std::string_view kStagingInfix = ".zembra-";
// An index this big is not kept: copying it before every commit would cost more than the commit.
constexpr std::size_t kIndexCap = std::size_t{1} << 30;
// A record holds a line per staging step.
constexpr std::size_t kRecordCap = std::size_t{16} << 20;

std::runtime_error os_failure(const std::string& what, const fs::path& path, int error) {
  return std::runtime_error(what + " '" + path.string() + "': " + std::strerror(error));
}

// The regular file at `path` (never through a link), at most `cap` bytes; none when nothing is
// there. Its modification time goes to `modified` when given. Throws std::runtime_error otherwise.
std::optional<std::string> read_capped(const fs::path& path, std::size_t cap, timespec* modified = nullptr) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

void sync_folder(const fs::path& folder) {
  OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw os_failure("Cannot sync", folder, errno);
}

// Replaces `path` with `bytes`: a new file synced, renamed into place, the folder synced.
void write_durably(const fs::path& path, std::string_view bytes) {
  const fs::path temporary = path.string() + ".tmp";
  ::unlink(temporary.c_str());
  OwnedFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw os_failure("Cannot write", temporary, errno);
  write_all(fd.get(), bytes, temporary);
  if (::fsync(fd.get()) != 0) throw os_failure("Cannot sync", temporary, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) throw os_failure("Cannot write", path, errno);
  sync_folder(path.parent_path());
}

void append_durably(const fs::path& path, const nlohmann::json& record) {
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw os_failure("Cannot write", path, errno);
  write_all(fd.get(), record.dump() + "\n", path);
  if (::fsync(fd.get()) != 0) throw os_failure("Cannot sync", path, errno);
}

std::optional<std::string> digest_of(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return checkpoint_seal::digest(*bytes);
}

// Puts `user_bytes` (none: no index at all) back at `index` when the index's digest is one of
// `staged`, under git's index lock. The index gets back its modification time `user_modified`
// (when known) too: git judges which entries it must look at again by comparing their files'
// times with the index's own, and a newer index would vouch for files changed since it was written.
Outcome put_back_index(const fs::path& index, const std::optional<std::string>& user_digest,
                       const std::string& user_bytes, const std::set<std::string>& staged,
                       const std::optional<timespec>& user_modified) {
  std::optional<std::string> now;
  try {
    now = digest_of(read_capped(index, kIndexCap));
  } catch (const std::exception& e) {
    return {PutBack::FAILED, e.what()};
  }
  if (now == user_digest) return {PutBack::UNCHANGED, ""};
  if (!now || !staged.contains(*now))
    return {PutBack::CHANGED, "the index holds what no staging of Zembra's left (changed since)"};
  const fs::path lock = index.string() + ".lock";
  struct stat st {};
  const bool known = ::lstat(index.c_str(), &st) == 0;
  const git::locks::OwnLockNote note(lock);
  OwnedFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) return {PutBack::LOCKED, lock.string()};
    return {PutBack::FAILED, os_failure("Cannot make", lock, errno).what()};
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
    if (digest_of(read_capped(index, kIndexCap)) != now) {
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

void remove_records(const fs::path& folder, const std::string& token) {
  ::unlink((folder / (token + std::string(kRecordSuffix))).c_str());
  ::unlink((folder / (token + std::string(kKeptSuffix))).c_str());
  ::unlink((folder / (token + std::string(kKeptSuffix) + ".tmp")).c_str());
}

}  // namespace

Keeping::Keeping(const fs::path& root, const fs::path& index, std::optional<std::string> head)
    : token_(checkpoint_owner_token()), index_(index), staging_(index.string() + std::string(kStagingInfix) + token_) {
  try {
    const fs::path resolved = checkpoint_detail::resolve_path(root);
    folder_ = checkpoint_seal::folder_for(resolved);
    // A later start takes the records for a dead instance's only while this lock is not held.
    hold_instance_lock(resolved);
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
  if (folder_.empty())
    throw std::runtime_error("there is no place outside the project to keep the index in while staging");
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) throw std::runtime_error("Cannot make '" + folder_.string() + "': " + ec.message());
  // What an earlier goal of this process left is of no use any more.
  remove_records(folder_, token_);
  timespec modified{};
  const std::optional<std::string> bytes = read_capped(index_, kIndexCap, &modified);
  if (bytes) user_modified_ = modified;
  user_digest_ = digest_of(bytes);
  user_bytes_ = bytes.value_or("");
  // The copy first, then the record that vouches for it: a record always has its copy.
  if (bytes) write_durably(folder_ / (token_ + std::string(kKeptSuffix)), user_bytes_);
  nlohmann::json record = {{"index", index_.string()},
                                 {"user", user_digest_ ? nlohmann::json(*user_digest_) : nlohmann::json(nullptr)},
                                 {"head", head ? nlohmann::json(*head) : nlohmann::json(nullptr)}};
  if (user_modified_) record["modified"] = {user_modified_->tv_sec, user_modified_->tv_nsec};
  write_durably(folder_ / (token_ + std::string(kRecordSuffix)), record.dump() + "\n");
  // The copy git stages into; none when the user has no index (git then makes one).
  ::unlink(staging_.c_str());
  if (bytes) {
    OwnedFd copy(::open(staging_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (copy.get() < 0) throw os_failure("Cannot write", staging_, errno);
    write_all(copy.get(), user_bytes_, staging_);
    // As old as the index: git trusts no more of the copy than of the index (put_back_index).
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    if (::futimens(copy.get(), times) != 0) throw os_failure("Cannot set the time of", staging_, errno);
  }
}

Keeping::~Keeping() {
  ::unlink(staging_.c_str());
  remove_records(folder_, token_);
}

Outcome Keeping::take_staged() noexcept {
  const fs::path lock = index_.string() + ".lock";
  bool locked = false;
  const git::locks::OwnLockNote note(lock);
  try {
    const std::optional<std::string> bytes = read_capped(staging_, kIndexCap);
    const std::optional<std::string> staged = digest_of(bytes);
    if (staged == user_digest_) {
      ::unlink(staging_.c_str());
      return {PutBack::UNCHANGED, ""};
    }
    if (!staged) return {PutBack::FAILED, "the staged copy of the index '" + staging_.string() + "' is missing"};
    // Noted before the index holds it: the next start then knows it for Zembra's.
    if (std::find(staged_.begin(), staged_.end(), *staged) == staged_.end()) {
      append_durably(folder_ / (token_ + std::string(kRecordSuffix)), {{"staged", *staged}});
      staged_.push_back(*staged);
    }
    OwnedFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      if (errno == EEXIST) return {PutBack::LOCKED, lock.string()};
      return {PutBack::FAILED, os_failure("Cannot make", lock, errno).what()};
    }
    locked = true;
    if (digest_of(read_capped(index_, kIndexCap)) != user_digest_) {
      ::unlink(lock.c_str());
      return {PutBack::CHANGED, "the index changed while the goal's changes were being staged"};
    }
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
  return put_back_index(index_, user_digest_, user_bytes_, std::set<std::string>(staged_.begin(), staged_.end()),
                        user_modified_);
}

bool Keeping::index_as_user_left() const {
  try {
    return digest_of(read_capped(index_, kIndexCap)) == user_digest_;
  } catch (const std::exception&) {
    return false;
  }
}

void restore_after_crash(const fs::path& root, const fs::path& store, const std::optional<std::string>& head_now) {
  const fs::path folder = checkpoint_seal::folder_for(root);
  if (folder.empty()) return;
  std::error_code ec;
  std::vector<std::string> tokens;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string_view suffix : {kRecordSuffix, kKeptSuffix}) {
      if (name.size() > suffix.size() && name.ends_with(suffix)) {
        const std::string token = name.substr(0, name.size() - suffix.size());
        if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(token);
      }
    }
  }
  for (const auto& token : tokens) {
    if (token == checkpoint_owner_token() || checkpoint_owner_alive(store, token)) continue;
    bool keep_records = false;
    try {
      const auto text = read_capped(folder / (token + std::string(kRecordSuffix)), kRecordCap);
      if (!text) {
        remove_records(folder, token);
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
      const auto index = first.find("index");
      const auto user = first.find("user");
      const auto head = first.find("head");
      if (!first.is_object() || index == first.end() || !index->is_string() || user == first.end() ||
          !(user->is_string() || user->is_null()) || head == first.end() || !(head->is_string() || head->is_null()))
        throw std::runtime_error("its record cannot be read");
      const fs::path index_file = index->get<std::string>();
      // The copy that instance staged into is of no use any more.
      ::unlink((index_file.string() + std::string(kStagingInfix) + token).c_str());
      const std::optional<std::string> user_digest =
          user->is_string() ? std::optional<std::string>(user->get<std::string>()) : std::nullopt;
      const std::optional<std::string> head_then =
          head->is_string() ? std::optional<std::string>(head->get<std::string>()) : std::nullopt;
      if (staged.empty()) {
        log().info("The index '{}' was never staged to by the interrupted goal: nothing to put back",
                   index_file.string());
      } else if (head_then != head_now) {
        log().warn("Left the index '{}' as it is: HEAD moved since the interrupted goal staged its changes "
                   "(a commit was made)",
                   index_file.string());
      } else {
        std::string user_bytes;
        if (user_digest) {
          const auto kept = read_capped(folder / (token + std::string(kKeptSuffix)), kIndexCap);
          if (!kept || checkpoint_seal::digest(*kept) != *user_digest)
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
            log().warn("Left the index '{}' as it is: {}", index_file.string(), outcome.detail);
            break;
        }
      }
    } catch (const std::exception& e) {
      log().warn("Left the index as it is: the interrupted goal's kept index cannot be used: {}", e.what());
    }
    if (!keep_records) remove_records(folder, token);
  }
}

}  // namespace zembra::kept_index
