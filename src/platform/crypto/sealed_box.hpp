// Anonymous public-key encryption with libsodium's sealed boxes (crypto_box_seal: an ephemeral
// X25519 key agreement with XSalsa20-Poly1305), plus the standard base64 the boxes travel in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crypto::sealed_box {

inline constexpr std::size_t PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t SECRET_KEY_BYTES = 32;
// A box is this much longer than its message (ephemeral public key + authentication tag).
inline constexpr std::size_t OVERHEAD_BYTES = 48;

struct KeyPair {
  std::string public_key;  // raw bytes
  std::string secret_key;  // raw bytes
};

KeyPair generate_key_pair();

// Seals `message` for `public_key` (raw bytes). A fresh ephemeral key pair is made for each call.
// Throws std::invalid_argument when the key is not PUBLIC_KEY_BYTES long, std::runtime_error when
// sealing fails.
std::string seal(std::string_view message, std::string_view public_key);
// to_base64(seal(message, public_key)), faster for large messages: a box holds nothing secret, so
// its encoding need not run in constant time as the general encoder does.
std::string seal_to_base64(std::string_view message, std::string_view public_key);

// Opens a box made for this key pair; nullopt when it was not made for it or was altered.
std::optional<std::string> open(std::string_view box, std::string_view public_key, std::string_view secret_key);

// Standard base64 with padding.
std::string to_base64(std::string_view bytes);
// Strict standard base64 with padding; throws std::invalid_argument "Invalid base64 text" otherwise.
std::string from_base64(std::string_view text);
// The URL-safe alphabet ("-" and "_") without padding, as JSON Web Tokens carry their parts.
std::string to_base64url(std::string_view bytes);
// Strict URL-safe base64 with padding; throws std::invalid_argument "Invalid base64 text" otherwise.
std::string from_base64url(std::string_view text);

}  // namespace crypto::sealed_box
