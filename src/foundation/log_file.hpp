#pragma once

// A log file written through the descriptor of the folder it lives in: never through a link, a
// FIFO, a device, a folder or a second name of another file that may have been put at its name,
// never truncated. A capped file moves to one rotated name beside it ("<name>.1.<ext>") when full;
// only the very file this sink holds is moved, and the fresh one is made where the name is free.
// Where none of that can be done safely the sink writes nothing more: losing log lines is better
// than touching a file that is not ours. Where a write fails (a full disk, any write error) it
// writes nothing more either, and says why once, to the handler it was given.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "platform/files/rooted_fs.hpp"

namespace zembra::logger {

// The folder the logs live in, open for as long as a sink uses it.
struct LogFolder {
  ::platform::rooted_fs::OwnedFd fd;
  std::filesystem::path shown;  // for messages and log_dir(); never opened again
};

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Told, once, why the file is written no more once a write to it has failed; called with the
  // sink's lock held, from whichever thread logged: it must not log.
  using StopHandler = std::function<void(const std::string& why)>;

  // Opens (or creates, for the user alone) `name` in `folder`, to append; null where that is not a
  // regular file of this user's with one name. `max_bytes` 0: no cap. With `private_to_user` an
  // existing file's rights are narrowed to the user's own.
  static std::shared_ptr<LogFileSink> open(std::shared_ptr<const LogFolder> folder,
                                           std::string name, std::size_t max_bytes,
                                           bool private_to_user, StopHandler stopped = {});
  ~LogFileSink() override;

  // "<stem>.1.<ext>" ("<name>.1" without an extension).
  static std::string rotated_name(const std::string& name);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  LogFileSink(std::shared_ptr<const LogFolder> folder, std::string name, std::size_t max_bytes,
              bool private_to_user, StopHandler stopped);
  // 0 once the file is held; else why not (an errno value; EINVAL: not a file of ours to write).
  int open_file(bool exclusive);
  void close_file();
  void write_out();
  void rotate();
  // Writes nothing more, and says why.
  void stop(const std::string& why);
  // The same where the file could not be opened again after a rotation (open_file's answer).
  void stop_unopened(int err);

  std::shared_ptr<const LogFolder> folder_;
  const std::string name_;
  const std::size_t max_bytes_;
  const bool private_;
  StopHandler stopped_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::size_t size_ = 0;  // the file's size with what waits in buffer_
  std::string buffer_;
};

}  // namespace zembra::logger
