#include "checkpoints/checkpoint_owner.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "checkpoints/checkpoint_internal.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "platform/files/rooted_fs.hpp"

namespace zembra {

namespace fs = std::filesystem;

namespace {

using ::platform::rooted_fs::OwnedFd;

}  // namespace

namespace checkpoint_detail {

namespace {

struct HeldLock {
  fs::path store;  // resolved
  int fd = -1;
};

std::mutex& lock_table_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Locks stay held until the process ends; the descriptors are never closed.
std::vector<HeldLock>& held_locks() {
  static std::vector<HeldLock> locks;
  return locks;
}

}  // namespace

// Tokens come from files another process wrote: only the form we make is used in a file name.
bool is_owner_token(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

}  // namespace checkpoint_detail

const std::string& checkpoint_owner_token() {
  static const std::string token = [] {
    std::random_device device;
    const std::uint64_t random = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return fmt::format("{}-{:012x}", static_cast<long>(::getpid()), random & 0xffffffffffffULL);
  }();
  return token;
}

void hold_instance_lock(const fs::path& project_root_in) {
  using namespace checkpoint_detail;
  const fs::path project_root = project_root_in.empty() ? fs::current_path() : project_root_in;
  const fs::path zembra = project_root / env::ZEMBRA_DIR;
  struct stat st {};
  if (::lstat(zembra.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    throw ZembraError("'" + zembra.string() + "' is not a folder");
  const fs::path store = store_path(project_root);
  fs::create_directories(store);
  if (::lstat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw ZembraError("'" + store.string() + "' is not a folder");
  const fs::path resolved = resolved_store(project_root);
  std::lock_guard guard(lock_table_mutex());
  auto& locks = held_locks();
  for (auto it = locks.begin(); it != locks.end(); ++it) {
    if (it->store != resolved) continue;
    // A lock file removed under us (the store deleted) no longer tells others we are alive.
    struct stat held {};
    if (::fstat(it->fd, &held) == 0 && held.st_nlink > 0) return;
    ::close(it->fd);
    locks.erase(it);
    break;
  }
  const fs::path file = store / (checkpoint_owner_token() + std::string(LOCK_SUFFIX));
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw OsError(errno, file);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    throw OsError(error, file);
  }
  locks.push_back({resolved, fd});
}

bool checkpoint_owner_alive(const fs::path& store, std::string_view token) {
  using namespace checkpoint_detail;
  if (!is_owner_token(token)) return false;
  const fs::path file = store / (std::string(token) + std::string(LOCK_SUFFIX));
  OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return false;
  // A new open file description conflicts with every other holder, this process included.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

}  // namespace zembra
