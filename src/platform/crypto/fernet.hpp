// Fernet tokens: the published symmetric token format (version byte 0x80, big-endian time stamp,
// random IV, AES-128-CBC with PKCS7 padding, HMAC-SHA256 over all of that), in URL-safe base64
// with padding. Keys are 32 bytes written as 44 characters of URL-safe base64: the first 16
// bytes sign, the last 16 encrypt.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace crypto::fernet {

// A token that is malformed, altered, made with another key or (with a time-to-live) too old or
// from too far in the future. Carries no detail on purpose, like the format's reference.
class InvalidToken : public std::runtime_error {
 public:
  InvalidToken() : std::runtime_error("Invalid Fernet token") {}
};

// A key text that is not 32 bytes of URL-safe base64.
class InvalidKey : public std::invalid_argument {
 public:
  InvalidKey() : std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.") {}
};

// A tolerance for clocks that differ, applied only when a time-to-live is checked.
inline constexpr std::int64_t MAX_CLOCK_SKEW_SECONDS = 60;

// URL-safe base64 ("-" and "_"), with "=" padding.
std::string urlsafe_b64encode(std::string_view bytes);
// Strict: only the URL-safe alphabet, length a multiple of 4, correct padding. Throws
// std::invalid_argument otherwise.
std::string urlsafe_b64decode(std::string_view text);

// A new random key in its text form.
std::string generate_key();

class Fernet {
 public:
  // Throws InvalidKey.
  explicit Fernet(std::string_view key);

  // A token for `data` with the current time and a random IV.
  std::string encrypt(std::string_view data) const;
  // The same with a given time stamp (seconds since the epoch) and IV (16 bytes); for tests.
  std::string encrypt_at_time(std::string_view data, std::uint64_t current_time, std::string_view iv) const;

  // The data of `token`. Without `ttl_seconds` the token's age is not checked. Throws InvalidToken.
  std::string decrypt(std::string_view token, std::optional<std::int64_t> ttl_seconds = std::nullopt) const;
  std::string decrypt_at_time(std::string_view token, std::int64_t ttl_seconds, std::int64_t current_time) const;

 private:
  std::string decrypt_checked(std::string_view token, std::optional<std::int64_t> ttl_seconds,
                              std::int64_t current_time) const;
  std::string signing_key_;
  std::string encryption_key_;
};

}  // namespace crypto::fernet
