// Write confinement through the kernel's Landlock security module, by its three system calls (no
// library). A confinement lets a thread, and every process it starts afterwards, read and execute
// anywhere but create, change, rename or remove files only beneath a few folders. Landlock
// restricts the calling thread alone, so a short-lived thread that restricts itself and then
// starts a child confines that child without touching the rest of the program. Where the kernel
// has them, the confinement also bars ioctl on devices outside the writable paths (no typing into
// a terminal with TIOCSTI), connecting to abstract unix sockets made outside it, and signalling
// processes outside it.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace landlock {

// The kernel's Landlock ABI version: 0 when the kernel has none or it is switched off.
int abi_version();

class WriteConfinement {
 public:
  // Rules allowing every kind of write beneath each of `writable` (folders, or single files such
  // as /dev/null). Entries that do not exist are skipped. nullopt when the kernel offers no
  // Landlock. Throws std::system_error when the kernel refuses the rules.
  static std::optional<WriteConfinement> create(const std::vector<std::filesystem::path>& writable);

  WriteConfinement(WriteConfinement&& other) noexcept;
  WriteConfinement& operator=(WriteConfinement&& other) noexcept;
  WriteConfinement(const WriteConfinement&) = delete;
  WriteConfinement& operator=(const WriteConfinement&) = delete;
  ~WriteConfinement();

  // Restricts the calling thread for good (no new privileges, then the rules). False, with errno
  // set, when the kernel refuses; the thread is then unchanged or only barred from new privileges.
  bool restrict_calling_thread() const;

 private:
  explicit WriteConfinement(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace landlock
