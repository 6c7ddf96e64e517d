/*
 * Computes hexadecimal digests of files and of text in memory. file_digest settles the algorithm
 * first, then opens the file through open_regular and feeds it block by block to either libsodium
 * or OpenSSL through stream_blocks. The size limit is applied twice, to the size at opening and to
 * the bytes really read. Failures of the operating system leave as std::system_error with the
 * errno value.
 */
#include "platform/crypto/file_hash.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace platform::file_hash {
namespace {

// Sole owner of a descriptor. A moved-from object holds -1, which the destructor skips, so the
// descriptor is closed once even when open_regular hands it to its caller.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  int get() const { return fd_; }

 private:
  int fd_;
};

// High half of each byte first: 0x3f becomes "3f".
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::system_error too_large(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return std::system_error(EFBIG, std::generic_category(),
                           path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
}

// Checks the descriptor after opening and not the path before it, so the file examined is the very
// one that is read later, even if the path is replaced meanwhile.
Fd open_regular(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait here and never reach the type
  // check.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), path.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), path.string());
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), path.string() + " is not a regular file");
  // The limit itself is allowed: with 100, a file of 100 bytes passes and one of 101 is refused
  // before any read.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw too_large(path, max_bytes);
  return fd;
}

// Feeds every block of the file to `update` until a read returns nothing.
template <class Update>
void stream_blocks(int fd, const std::filesystem::path& path, std::uint64_t max_bytes, Update update) {
  std::vector<unsigned char> block(BLOCK_SIZE);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), path.string());
    }
    if (n == 0) return;
    total += static_cast<std::uint64_t>(n);
    if (total > max_bytes) throw too_large(path, max_bytes);  // it grew while being read
    update(block.data(), static_cast<std::size_t>(n));
  }
}

bool is_blake2b(std::string_view name) {
  // The length is compared first because std::equal reads as many characters of the literal as the
  // name has.
  return name.size() == 7 && std::equal(name.begin(), name.end(), "blake2b", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string file_digest(const std::filesystem::path& path, std::string_view algorithm, std::uint64_t max_bytes) {
  if (is_blake2b(algorithm)) {
    // A negative result alone means failure; libsodium returns 1 when it was already initialised,
    // so repeated calls are fine.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    Fd fd = open_regular(path, max_bytes);
    crypto_generichash_state state;
    constexpr std::size_t kOut = 16;
    // No key is used, and the 16-byte length is part of the hash's parameters: the result is not a
    // longer BLAKE2b digest cut short.
    crypto_generichash_init(&state, nullptr, 0, kOut);
    stream_blocks(fd.get(), path, max_bytes, [&](const unsigned char* p, std::size_t n) { crypto_generichash_update(&state, p, n); });
    unsigned char out[kOut];
    crypto_generichash_final(&state, out, kOut);
    return hex(out, kOut);
  }
  // OpenSSL needs a NUL-terminated name, which a string_view does not promise.
  std::string name(algorithm);
  const EVP_MD* md = EVP_get_digestbyname(name.c_str());
  if (md == nullptr) throw UnsupportedAlgorithm("unsupported hash type " + name);
  Fd fd = open_regular(path, max_bytes);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("digest " + name + " could not be started");
  stream_blocks(fd.get(), path, max_bytes, [&](const unsigned char* p, std::size_t n) { EVP_DigestUpdate(ctx.get(), p, n); });
  // Room for the longest fixed-length digest; len then tells how much was filled, 32 bytes for
  // SHA-256, hence 64 characters.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Extendable-output digests (shake) have no fixed length; the crypto library refuses them here.
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) throw std::runtime_error("digest " + name + " could not be finished");
  return hex(out, len);
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace platform::file_hash
