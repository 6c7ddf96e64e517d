/*
 * Wraps libsodium's sealed boxes and base64 in functions on strings of raw bytes. Each path into
 * libsodium makes sure it is initialised first. Lengths are checked before the library is called,
 * because it takes bare pointers for keys and would read past a short one. Sealing reports bad
 * input by throwing, while opening answers nullopt; seal_to_base64 goes its own way through
 * OpenSSL's encoder.
 */
#include "platform/crypto/sealed_box.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace crypto::sealed_box {

namespace {

void ensure_sodium() {
  // Runs once, even when several threads arrive together. The result is kept, so after a failure
  // each later call throws too.
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium could not be initialised");
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

KeyPair generate_key_pair() {
  ensure_sodium();
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  unsigned char sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(pk, sk);
  KeyPair pair{std::string(reinterpret_cast<char*>(pk), sizeof pk), std::string(reinterpret_cast<char*>(sk), sizeof sk)};
  // Wipes the stack copy only; the secret key now lives in the returned pair, which is the
  // caller's to protect.
  sodium_memzero(sk, sizeof sk);
  return pair;
}

std::string seal(std::string_view message, std::string_view public_key) {
  ensure_sodium();
  if (public_key.size() != crypto_box_PUBLICKEYBYTES) {
    throw std::invalid_argument("Invalid public key length; expected 32 bytes");
  }
  // A message of 10 bytes gives a box of 58.
  std::string box(message.size() + crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal(reinterpret_cast<unsigned char*>(box.data()), bytes_of(message), message.size(),
                      bytes_of(public_key)) != 0) {
    throw std::runtime_error("Sealing the message failed");
  }
  return box;
}

std::optional<std::string> open(std::string_view box, std::string_view public_key, std::string_view secret_key) {
  ensure_sodium();
  // The lower bound keeps the subtraction below from wrapping around; a box of exactly 48 bytes
  // passes and holds an empty message.
  if (public_key.size() != crypto_box_PUBLICKEYBYTES || secret_key.size() != crypto_box_SECRETKEYBYTES ||
      box.size() < crypto_box_SEALBYTES) {
    return std::nullopt;
  }
  std::string message(box.size() - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(message.data()), bytes_of(box), box.size(),
                           bytes_of(public_key), bytes_of(secret_key)) != 0) {
    return std::nullopt;
  }
  return message;
}

namespace {

std::string encode(std::string_view bytes, int variant) {
  ensure_sodium();
  // The macro counts the terminating NUL: one byte needs 5 with padding (4 characters) and 3
  // without (2 characters).
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string decode(std::string_view text, int variant) {
  ensure_sodium();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // No characters are given to ignore, so blanks and line breaks are refused. Because an end
  // pointer is passed, the decoder reports where it stopped instead of failing on leftover text,
  // and comparing it with the end of the input is what makes the decoding strict.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    throw std::invalid_argument("Invalid base64 text");
  }
  out.resize(length);
  return out;
}

}  // namespace

std::string seal_to_base64(std::string_view message, std::string_view public_key) {
  ensure_sodium();
  if (public_key.size() != crypto_box_PUBLICKEYBYTES) {
    throw std::invalid_argument("Invalid public key length; expected 32 bytes");
  }
  // The box is only a step on the way to its text: one buffer per thread, kept between calls, spares
  // a fresh allocation (and its page faults) of the request's size on every request.
  thread_local std::string box;
  box.resize(message.size() + crypto_box_SEALBYTES);
  if (crypto_box_seal(reinterpret_cast<unsigned char*>(box.data()), bytes_of(message), message.size(),
                      bytes_of(public_key)) != 0) {
    throw std::runtime_error("Sealing the message failed");
  }
  // Whole groups of three bytes per block, so the blocks' encodings join without padding between.
  constexpr std::size_t BLOCK = 3 * 1024 * 1024;
  // The last byte is for the NUL that EVP_EncodeBlock writes after its output. The returned count
  // leaves it out, so the next block overwrites it and the final resize drops the last one.
  std::string out((box.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t written = 0;
  // A box of 7 MiB is encoded as 3, 3 and 1 MiB; only the last piece can end in "=". The pieces
  // also keep each length within an int.
  for (std::size_t at = 0; at < box.size(); at += BLOCK) {
    const std::size_t n = std::min(BLOCK, box.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        bytes_of(box) + at, static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::string to_base64(std::string_view bytes) { return encode(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::string from_base64(std::string_view text) { return decode(text, sodium_base64_VARIANT_ORIGINAL); }

std::string to_base64url(std::string_view bytes) { return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }

// Padding is required here: "QQ==" decodes to one byte, while "QQ" throws.
std::string from_base64url(std::string_view text) { return decode(text, sodium_base64_VARIANT_URLSAFE); }

}  // namespace crypto::sealed_box
