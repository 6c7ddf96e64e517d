#include "platform/landlock.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace landlock {

namespace {

// The kernel's interface, spelled out here so that an older header does not limit what a newer
// kernel is asked for.
#ifndef SYS_landlock_create_ruleset
constexpr long SYS_landlock_create_ruleset = 444;
constexpr long SYS_landlock_add_rule = 445;
constexpr long SYS_landlock_restrict_self = 446;
#endif

constexpr std::uint32_t CREATE_RULESET_VERSION = 1U << 0;
constexpr int RULE_PATH_BENEATH = 1;

constexpr std::uint64_t WRITE_FILE = 1ULL << 1;
constexpr std::uint64_t REMOVE_DIR = 1ULL << 4;
constexpr std::uint64_t REMOVE_FILE = 1ULL << 5;
constexpr std::uint64_t MAKE_CHAR = 1ULL << 6;
constexpr std::uint64_t MAKE_DIR = 1ULL << 7;
constexpr std::uint64_t MAKE_REG = 1ULL << 8;
constexpr std::uint64_t MAKE_SOCK = 1ULL << 9;
constexpr std::uint64_t MAKE_FIFO = 1ULL << 10;
constexpr std::uint64_t MAKE_BLOCK = 1ULL << 11;
constexpr std::uint64_t MAKE_SYM = 1ULL << 12;
constexpr std::uint64_t REFER = 1ULL << 13;     // ABI 2: links and renames across folders
constexpr std::uint64_t TRUNCATE = 1ULL << 14;  // ABI 3
constexpr std::uint64_t IOCTL_DEV = 1ULL << 15; // ABI 5: ioctl on devices (a terminal's TIOCSTI)

// ABI 6: no connecting to abstract unix sockets, no signals, outside the confined processes.
constexpr std::uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;
constexpr std::uint64_t SCOPE_SIGNAL = 1ULL << 1;

// Rights that only make sense on a file (the kernel refuses the others on one).
constexpr std::uint64_t FILE_RIGHTS = WRITE_FILE | TRUNCATE | IOCTL_DEV;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};

// The part of the attribute structure the running kernel knows.
std::size_t ruleset_attr_size(int abi) {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return 2 * sizeof(std::uint64_t);
  return sizeof(std::uint64_t);
}

struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

// Every write the given ABI can tell apart; reading and executing stay unhandled, so allowed.
std::uint64_t write_rights(int abi) {
  std::uint64_t rights = WRITE_FILE | REMOVE_DIR | REMOVE_FILE | MAKE_CHAR | MAKE_DIR | MAKE_REG | MAKE_SOCK |
                         MAKE_FIFO | MAKE_BLOCK | MAKE_SYM;
  if (abi >= 2) rights |= REFER;
  if (abi >= 3) rights |= TRUNCATE;
  if (abi >= 5) rights |= IOCTL_DEV;
  return rights;
}

}  // namespace

int abi_version() {
  static const int version = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return version;
}

std::optional<WriteConfinement> WriteConfinement::create(const std::vector<std::filesystem::path>& writable) {
  const int abi = abi_version();
  if (abi < 1) return std::nullopt;
  const std::uint64_t rights = write_rights(abi);
  RulesetAttr attr{rights, 0, abi >= 6 ? (SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL) : 0};
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, ruleset_attr_size(abi), 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create a Landlock ruleset");
  WriteConfinement confinement(static_cast<int>(fd));
  for (const auto& path : writable) {
    const int parent = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (parent < 0) continue;  // nothing there to write to
    struct stat st {};
    PathBeneathAttr rule{};
    rule.parent_fd = parent;
    rule.allowed_access = ::fstat(parent, &st) == 0 && S_ISDIR(st.st_mode) ? rights : (rights & FILE_RIGHTS);
    const long rc = ::syscall(SYS_landlock_add_rule, confinement.fd_, RULE_PATH_BENEATH, &rule, 0);
    const int err = errno;
    ::close(parent);
    if (rc != 0)
      throw std::system_error(err, std::generic_category(), "Cannot add a Landlock rule for " + path.string());
  }
  return confinement;
}

WriteConfinement::WriteConfinement(WriteConfinement&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

WriteConfinement& WriteConfinement::operator=(WriteConfinement&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

WriteConfinement::~WriteConfinement() {
  if (fd_ >= 0) ::close(fd_);
}

bool WriteConfinement::restrict_calling_thread() const {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  // Without it an unprivileged thread may not take on a Landlock domain.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_landlock_restrict_self, fd_, 0) == 0;
}

}  // namespace landlock
