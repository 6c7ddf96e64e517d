/*
 * Builds and opens Fernet tokens on top of OpenSSL. Encrypting lays out version, time stamp, IV
 * and cipher text in one byte string, appends an HMAC over all of it, then writes the whole as
 * base64; decrypting walks the same layout backwards and checks the HMAC before any byte is
 * decrypted. Both public ways to decrypt meet in decrypt_checked, which differs for them only in
 * the clock and time-to-live it is given. A Fernet object changes nothing after its constructor
 * has split the key.
 */
#include "platform/crypto/fernet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <memory>

namespace crypto::fernet {
namespace {

constexpr unsigned char VERSION = 0x80;
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t IV_BYTES = 16;
constexpr std::size_t MAC_BYTES = 32;
constexpr std::size_t BLOCK_BYTES = 16;
// 25 bytes: the version at offset 0, the time stamp at 1 to 8, the IV at 9 to 24. The literal
// offsets in decrypt_checked follow this layout and must change with it.
constexpr std::size_t HEADER_BYTES = 1 + 8 + IV_BYTES;

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Used for keys and IVs, so a failing generator throws instead of handing back the zero-filled
// string.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("Random bytes are not available");
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, MAC_BYTES> mac{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &len) ||
      len != MAC_BYTES)
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

// Owns the OpenSSL context, so it is freed on each early return and throw of the two AES
// functions; copying is off because two owners would free it twice.
struct CipherCtx {
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {
    if (!ctx) throw std::runtime_error("Cipher context not available");
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

// AES-128-CBC with PKCS7 padding. Decryption returns nullopt on a bad padding or length.
std::string aes_cbc_encrypt(std::string_view key, std::string_view iv, std::string_view plain) {
  CipherCtx c;
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, k, v) != 1) throw std::runtime_error("AES init failed");
  // Padding adds 1 to 16 bytes, so one extra block is enough: 5 bytes become 16, and 16 become 32,
  // since a full last block is followed by a whole block of padding.
  std::string out(plain.size() + BLOCK_BYTES, '\0');
  int n1 = 0;
  int n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptUpdate(c.ctx, o, &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, o + n1, &n2) != 1)
    throw std::runtime_error("AES encryption failed");
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

std::optional<std::string> aes_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view cipher) {
  // Padded cipher text is at least one block long and made of whole blocks, so 0 or 17 bytes are
  // refused before OpenSSL sees them.
  if (cipher.empty() || cipher.size() % BLOCK_BYTES != 0) return std::nullopt;
  CipherCtx c;
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, k, v) != 1) throw std::runtime_error("AES init failed");
  std::string out(cipher.size() + BLOCK_BYTES, '\0');
  int n1 = 0;
  int n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptUpdate(c.ctx, o, &n1, reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1)
    return std::nullopt;
  if (EVP_DecryptFinal_ex(c.ctx, o + n1, &n2) != 1) return std::nullopt;  // bad padding
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string urlsafe_b64encode(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes gives four characters: 1 byte takes 4, 32 bytes take 44.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string urlsafe_b64decode(std::string_view text) {
  if (text.size() % 4 != 0) throw std::invalid_argument("Invalid base64 text");
  std::size_t pad = 0;
  // Counts at most two "=" and only at the very end; one found anywhere else goes through
  // alphabet_index as data, gets -1 and is refused.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Only the last group may be short. Its missing characters count as zero bits, so v always
    // holds 24 bits and the byte positions below stay the same.
    std::size_t chars = last ? 4 - pad : 4;
    unsigned v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int d = 0;
      if (j < chars) {
        d = alphabet_index(text[i + j]);
        if (d < 0) throw std::invalid_argument("Invalid base64 text");
      }
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (chars > 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (chars > 3) out += static_cast<char>(v & 0xFF);
    // Bits that the padding drops must be zero (canonical form).
    if (chars == 2 && (v & 0xFFFF) != 0) throw std::invalid_argument("Invalid base64 text");
    // "QUI=" gives v = 0x414200 and decodes to "AB"; "QUJ=" gives 0x414240, whose low byte is not
    // zero, and is refused. Without this, several texts would decode to the same bytes.
    if (chars == 3 && (v & 0xFF) != 0) throw std::invalid_argument("Invalid base64 text");
  }
  return out;
}

std::string generate_key() { return urlsafe_b64encode(random_bytes(KEY_BYTES)); }

Fernet::Fernet(std::string_view key) {
  std::string raw;
  try {
    raw = urlsafe_b64decode(key);
  } catch (const std::invalid_argument&) {
    // Callers see one type for a bad key, whether its text or its length is wrong.
    throw InvalidKey();
  }
  if (raw.size() != KEY_BYTES) throw InvalidKey();
  signing_key_ = raw.substr(0, 16);
  encryption_key_ = raw.substr(16);
  // Must stay after the two substr calls, which copy the halves out of the buffer that is wiped
  // here.
  OPENSSL_cleanse(raw.data(), raw.size());
}

std::string Fernet::encrypt(std::string_view data) const {
  return encrypt_at_time(data, static_cast<std::uint64_t>(unix_now()), random_bytes(IV_BYTES));
}

// Throws std::invalid_argument unless the IV is 16 bytes. Empty data is fine: it still yields one
// block of padding, so the raw token is 25 + 16 + 32 = 73 bytes.
std::string Fernet::encrypt_at_time(std::string_view data, std::uint64_t current_time, std::string_view iv) const {
  if (iv.size() != IV_BYTES) throw std::invalid_argument("Fernet IV must be 16 bytes");
  std::string token;
  token += static_cast<char>(VERSION);
  // Most significant byte first: time 258 is written as six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((current_time >> shift) & 0xFF);
  token += iv;
  token += aes_cbc_encrypt(encryption_key_, iv, data);
  // The MAC covers everything appended so far, so it has to come last; decrypt_checked recomputes
  // it over all but the final 32 bytes.
  token += hmac_sha256(signing_key_, token);
  return urlsafe_b64encode(token);
}

std::string Fernet::decrypt(std::string_view token, std::optional<std::int64_t> ttl_seconds) const {
  return decrypt_checked(token, ttl_seconds, unix_now());
}

std::string Fernet::decrypt_at_time(std::string_view token, std::int64_t ttl_seconds, std::int64_t current_time) const {
  return decrypt_checked(token, ttl_seconds, current_time);
}

// Malformed text, a wrong version, age, a wrong MAC and bad padding all end in the same
// InvalidToken, so a caller cannot tell them apart.
std::string Fernet::decrypt_checked(std::string_view token, std::optional<std::int64_t> ttl_seconds,
                                    std::int64_t current_time) const {
  std::string data;
  try {
    data = urlsafe_b64decode(token);
  } catch (const std::invalid_argument&) {
    throw InvalidToken();
  }
  // The length check comes first, since every fixed offset below relies on at least 25 + 32 = 57
  // bytes.
  if (data.size() < HEADER_BYTES + MAC_BYTES || static_cast<unsigned char>(data[0]) != VERSION) throw InvalidToken();
  std::uint64_t stamp = 0;
  for (std::size_t i = 1; i <= 8; ++i) stamp = (stamp << 8) | static_cast<unsigned char>(data[i]);
  if (ttl_seconds) {
    auto ts = static_cast<std::int64_t>(stamp);
    // A stamp above INT64_MAX would turn negative in ts, so it is refused before ts is compared.
    if (stamp > static_cast<std::uint64_t>(INT64_MAX)) throw InvalidToken();
    // The last second still counts: a token stamped 1000 with a time-to-live of 60 passes at 1060
    // and fails at 1061.
    if (ts + *ttl_seconds < current_time) throw InvalidToken();
    // With the clock at 1000, a stamp of 1060 passes and 1061 is refused.
    if (current_time + MAX_CLOCK_SKEW_SECONDS < ts) throw InvalidToken();
  }
  std::string_view body(data.data(), data.size() - MAC_BYTES);
  std::string expected = hmac_sha256(signing_key_, body);
  // Compares in constant time, so the duration does not show how many leading bytes matched. It
  // must stay ahead of the decryption, so that altered cipher text never reaches the padding
  // check.
  if (CRYPTO_memcmp(expected.data(), data.data() + body.size(), MAC_BYTES) != 0) throw InvalidToken();
  std::string_view iv(data.data() + 9, IV_BYTES);
  std::string_view cipher(data.data() + HEADER_BYTES, body.size() - HEADER_BYTES);
  auto plain = aes_cbc_decrypt(encryption_key_, iv, cipher);
  if (!plain) throw InvalidToken();
  return std::move(*plain);
}

}  // namespace crypto::fernet
