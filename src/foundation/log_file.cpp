#include "foundation/log_file.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zembra::logger {

namespace {

// Lines wait here until a flush or until this much has gathered (as a stdio buffer would).
constexpr std::size_t kBufferBytes = 8192;

}  // namespace

std::string LogFileSink::rotated_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + ".1";
  return name.substr(0, dot) + ".1" + name.substr(dot);
}

LogFileSink::LogFileSink(std::shared_ptr<const LogFolder> folder, std::string name,
                         std::size_t max_bytes, bool private_to_user, StopHandler stopped)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      max_bytes_(max_bytes),
      private_(private_to_user),
      stopped_(std::move(stopped)) {}

LogFileSink::~LogFileSink() {
  std::lock_guard lock(mutex_);
  write_out();
  close_file();
}

std::shared_ptr<LogFileSink> LogFileSink::open(std::shared_ptr<const LogFolder> folder,
                                               std::string name, std::size_t max_bytes,
                                               bool private_to_user, StopHandler stopped) {
  if (!folder || !folder->fd) return nullptr;
  std::shared_ptr<LogFileSink> sink(new LogFileSink(std::move(folder), std::move(name), max_bytes,
                                                    private_to_user, std::move(stopped)));
  if (sink->open_file(/*exclusive=*/false) != 0) return nullptr;
  return sink;
}

// Whatever stands at the name is opened only as a regular file: O_NOFOLLOW refuses a link (and a
// link to a file not there yet, which O_CREAT would otherwise make wherever it leads), a folder
// cannot be opened to write, O_NONBLOCK keeps a FIFO without a reader from holding us, and the
// checks after the open refuse a FIFO with a reader, a device, a file of another user's and a
// second name of another file. Nothing is written before they pass, and nothing is ever truncated.
int LogFileSink::open_file(bool exclusive) {
  const int dir = folder_->fd.get();
  struct stat st {};
  if (!exclusive && ::fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode))
    return EINVAL;  // not even opened: opening a device or a FIFO may itself do something
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                    (exclusive ? O_EXCL : 0);
  int fd;
  do fd = ::openat(dir, name_.c_str(), flags, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    return EINVAL;
  }
  if (private_ && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = static_cast<std::size_t>(st.st_size);
  return 0;
}

void LogFileSink::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

void LogFileSink::stop(const std::string& why) {
  close_file();
  if (stopped_) std::exchange(stopped_, {})(why);
}

// A write that fails (a full disk, a file grown past the process's limit, an I/O error) stops the
// file: what follows would be lines with a hole before them, and the user is told once instead.
void LogFileSink::write_out() {
  for (std::size_t at = 0; fd_ >= 0 && at < buffer_.size();) {
    const ssize_t n = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      stop("writing '" + (folder_->shown / name_).string() + "' failed: " + std::strerror(err));
      return;
    }
    at += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

// Moves the full file to the rotated name and starts a fresh one. The name is renamed only while
// it is still the very file held (a command may have put something else there since); the rotated
// name is replaced as rename(2) replaces an entry, so a link there is dropped, never followed, and
// a folder there makes the rename fail. Where the file held cannot be moved it is left as it is
// and no more is written: never emptied to make room.
void LogFileSink::rotate() {
  write_out();
  if (fd_ < 0) return;  // the write failed: stopped
  const int dir = folder_->fd.get();
  struct stat st {};
  const bool ours_at_name = ::fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
  close_file();
  if (ours_at_name) {
    const std::string rotated = rotated_name(name_);
    if (::renameat(dir, name_.c_str(), dir, rotated.c_str()) != 0) {
      const int err = errno;
      stop("moving the full '" + (folder_->shown / name_).string() + "' aside failed: " + std::strerror(err));
      return;
    }
    // The name was just freed: a fresh file, made here and now. Should something have been put
    // there meanwhile, it is taken only as any log file found at start-up is.
    int err = open_file(/*exclusive=*/true);
    if (err == EEXIST) err = open_file(/*exclusive=*/false);
    if (err != 0) stop_unopened(err);
    return;
  }
  // Another file stands at the name (another instance's rotation, or a command's doing): taken
  // only as a log file found at start-up would be; where the name is free, a fresh one.
  if (const int err = open_file(/*exclusive=*/false); err != 0) stop_unopened(err);
}

void LogFileSink::stop_unopened(int err) {
  stop("a fresh '" + (folder_->shown / name_).string() + "' could not be opened: " +
       (err == EINVAL ? std::string("something that is not a log file of this user's stands at its name")
                      : std::strerror(err)));
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (fd_ < 0) return;
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (max_bytes_ != 0 && size_ + line.size() > max_bytes_ && size_ > 0) {
    rotate();
    if (fd_ < 0) return;
  }
  buffer_.append(line.data(), line.size());
  size_ += line.size();
  if (buffer_.size() >= kBufferBytes) write_out();
}

void LogFileSink::flush_() {
  write_out();
}

}  // namespace zembra::logger
