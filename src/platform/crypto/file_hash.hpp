// Digests of a file's bytes, streamed in 64 KiB blocks: BLAKE2b with a 16-byte digest length set
// in its parameter block (libsodium), or any digest the crypto library knows by name (SHA-256 ...);
// and the SHA-256 of a text in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::file_hash {

inline constexpr std::size_t BLOCK_SIZE = 65536;

// The digest name is not known to the crypto library.
class UnsupportedAlgorithm : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Lowercase hexadecimal digest of the file's bytes. "blake2b" (any letter case) is the 16-byte
// BLAKE2b; any other name is looked up as given. Throws UnsupportedAlgorithm for an unknown name
// (checked before the file is opened), std::system_error for operating-system failures (ENOENT for
// a missing file, EISDIR for a folder; what is not a regular file is refused, never read).
// A file larger than `max_bytes` is not read past that many bytes: std::system_error EFBIG.
std::string file_digest(const std::filesystem::path& path, std::string_view algorithm = "blake2b",
                        std::uint64_t max_bytes = UINT64_MAX);

// Lowercase hexadecimal SHA-256 of a text held in memory.
std::string sha256_hex(std::string_view data);

}  // namespace platform::file_hash
