/*
 * Checks Fernet tokens in three ways: against published vectors, by round trips and tampering
 * under generated keys, and against a peer script run as a separate process. The vector tests pass
 * the clock and the IV in, so tokens and ages come out the same on every run. Malformed tokens are
 * built by decoding a good one, changing its bytes and signing or encoding it again, so the
 * URL-safe base64 helpers are both tools here and tested on their own. The peer test needs an
 * openssl program and skips itself without one.
 */
#include "platform/crypto/fernet.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/build_info.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"

namespace {

using crypto::fernet::Fernet;
using crypto::fernet::InvalidKey;
using crypto::fernet::InvalidToken;

// The published test vectors of the format (generate.json, verify.json, invalid.json). All use
// this secret; "now" 1985-10-26T01:20:00-07:00 is 499162800.
constexpr const char* SECRET = "cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=";
constexpr std::int64_t NOW = 499162800;
constexpr const char* VECTOR_TOKEN =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";

// The IV starts with a zero byte, so it is built one char at a time; a C string literal without a
// length would end there.
std::string iv_0_to_15() {
  std::string iv;
  for (int i = 0; i < 16; ++i) iv += static_cast<char>(i);
  return iv;
}

TEST(FernetVectors, GenerateMakesThePublishedToken) {
  Fernet f(SECRET);
  // Time and IV are the only inputs that vary between encryptions, so with both fixed the whole
  // token can be compared.
  EXPECT_EQ(f.encrypt_at_time("hello", NOW, iv_0_to_15()), VECTOR_TOKEN);
}

TEST(FernetVectors, VerifyReadsThePublishedToken) {
  Fernet f(SECRET);
  EXPECT_EQ(f.decrypt_at_time(VECTOR_TOKEN, 60, NOW + 1), "hello");
  EXPECT_EQ(f.decrypt(VECTOR_TOKEN), "hello");  // no age limit without a ttl
}

// Signs arbitrary token bytes with the vector secret, to build tokens whose MAC is right but whose
// content is not.
std::string signed_token(std::string bytes) {
  // The decoded key is 32 bytes: the first 16 sign, the last 16 encrypt.
  std::string key = crypto::fernet::urlsafe_b64decode(SECRET).substr(0, 16);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), 16, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), mac, &len);
  bytes.append(reinterpret_cast<const char*>(mac), len);
  return crypto::fernet::urlsafe_b64encode(bytes);
}

TEST(FernetVectors, InvalidTokensAreRefused) {
  std::string vector_body = crypto::fernet::urlsafe_b64decode(VECTOR_TOKEN);
  // Drops the 32-byte MAC so that signed_token can add a new one. The 73-byte token (1 version, 8
  // time, 16 IV, 16 ciphertext, 32 MAC) leaves 41; adding "12345" below then makes a 21-byte
  // ciphertext, not a multiple of 16.
  vector_body.resize(vector_body.size() - 32);
  struct Case {
    const char* desc;
    std::string token;
  };
  const Case cases[] = {
      {"incorrect mac",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykQUFBQUFBQUFBQQ=="},
      {"too short", "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPA=="},
      {"invalid base64", std::string(112, '%')},
      {"payload size not multiple of block size", signed_token(vector_body + "12345")},
      {"payload padding error",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0ODz4LEpdELGQAad7aNEHbf-JkLPIpuiYRLQ3RtXatOYREu2FWke6CnJNYIbkuKNqOhw=="},
      {"far-future TS (unacceptable clock skew)",
       "gAAAAAAdwStRAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAnja1xKYyhd-Y6mSkTOyTGJmw2Xc2a6kBd-iX9b_qXQcw=="},
      {"expired TTL", VECTOR_TOKEN},  // 61 s old below, with a ttl of 60
      {"incorrect IV (causes padding error)",
       "gAAAAAAdwJ6xBQECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAkLhFLHpGtDBRLRTZeUfWgHSv49TF2AUEZ1TIvcZjK1zQ=="},
      {"wrong version byte", signed_token(std::string(1, '\x81') + vector_body.substr(1))},
      {"empty", ""},
  };
  Fernet f(SECRET);
  for (const auto& c : cases) {
    // Only the expiry case is read 61 s on; the rest are read at 1 s, so an intact token of that
    // time would pass the ttl.
    std::int64_t now = std::string(c.desc) == "expired TTL" ? NOW + 61 : NOW + 1;
    EXPECT_THROW(f.decrypt_at_time(c.token, 60, now), InvalidToken) << c.desc;
  }
}

TEST(FernetVectors, ClockSkewAndAgeMatterOnlyWithATtl) {
  Fernet f(SECRET);
  const char* far_future =
      "gAAAAAAdwStRAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAnja1xKYyhd-Y6mSkTOyTGJmw2Xc2a6kBd-iX9b_qXQcw==";
  // The same token is refused above with a ttl. Decrypting here shows that its MAC and padding are
  // good and only its time was at fault.
  EXPECT_NO_THROW(f.decrypt(far_future));
  EXPECT_NO_THROW(f.decrypt(VECTOR_TOKEN));  // decades old
}

TEST(Fernet, RoundTripsAnyBytesWithFreshTokens) {
  Fernet f(crypto::fernet::generate_key());
  std::set<std::string> tokens;
  // The lengths cover padding: empty and 16 bytes each gain a full block. The binary text needs
  // its explicit length of 11 because it begins with a zero byte.
  for (std::string plain : {std::string(), std::string("x"), std::string(16, 'a'), std::string("\0\xff\x80 utf8 \xc3\xa9", 11),
                            std::string(1000, 'z')}) {
    std::string token = f.encrypt(plain);
    EXPECT_EQ(f.decrypt(token), plain);
    tokens.insert(token);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos);
  }
  // Two calls may fall in the same second, so the difference must come from the IV.
  EXPECT_NE(f.encrypt("same"), f.encrypt("same"));
}

TEST(Fernet, TamperingAndOtherKeysAreRefused) {
  Fernet f(crypto::fernet::generate_key());
  Fernet other(crypto::fernet::generate_key());
  std::string token = f.encrypt("refresh-token");
  EXPECT_THROW(other.decrypt(token), InvalidToken);
  std::string raw = crypto::fernet::urlsafe_b64decode(token);
  // The 13-byte text gives a 73-byte token, so steps of 7 reach every field: version (0), time
  // (7), IV (14, 21), ciphertext (28, 35) and MAC (42 to 70).
  for (std::size_t i = 0; i < raw.size(); i += 7) {
    std::string altered = raw;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_THROW(f.decrypt(crypto::fernet::urlsafe_b64encode(altered)), InvalidToken) << "byte " << i;
  }
  // Four characters fewer is still well-formed base64, 72 bytes for 73, so decoding alone does not
  // refuse it.
  EXPECT_THROW(f.decrypt(token.substr(0, token.size() - 4)), InvalidToken);
  // 73 bytes encode with a final "==", so the added text leaves padding in the middle.
  EXPECT_THROW(f.decrypt(token + "AAAA"), InvalidToken);
}

TEST(Fernet, KeysMustBe32BytesOfUrlSafeBase64) {
  EXPECT_EQ(crypto::fernet::generate_key().size(), 44u);
  // In turn: empty, too short, the standard alphabet's + and /, the missing "=", and a run without
  // padding, which can only decode to a multiple of three bytes and so never to 32.
  for (const char* bad : {"", "short", "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=",
                          "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    EXPECT_THROW(Fernet{bad}, InvalidKey) << bad;
  }
}

TEST(UrlSafeBase64, MatchesTheStandardTable) {
  struct Case {
    std::string plain, text;
  };
  // The last pair yields the sextets 62, 63 and 60, covering both characters that differ from
  // standard base64.
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::fernet::urlsafe_b64encode(c.plain), c.text);
    EXPECT_EQ(crypto::fernet::urlsafe_b64decode(c.text), c.plain);
  }
  // "Zh==" has the right shape, but h is 100001 and its low four bits belong to no byte; only
  // "Zg==" is accepted for "f".
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "+/8=", "Zm 9v"})
    EXPECT_THROW(crypto::fernet::urlsafe_b64decode(bad), std::invalid_argument) << bad;
}

// Our tokens against an independent implementation (Python's hmac with the openssl tool's AES).
TEST(FernetPeer, ReadsAndIsReadByAnIndependentImplementation) {
  std::filesystem::path script = std::filesystem::path(ZEMBRA_SOURCE_DIR) / "tests/support/signin_fernet_peer.py";
  proc::RunResult probe;
  try {
    probe = rt::run_until_complete(proc::run({"openssl", "version"}));
  } catch (const proc::SpawnError&) {
    GTEST_SKIP() << "no openssl tool";
  }
  // A missing program throws at the start, while one that starts and fails shows only in its exit
  // code.
  if (probe.exit_code != 0) GTEST_SKIP() << "no openssl tool";

  const std::string key = crypto::fernet::generate_key();
  Fernet f(key);
  const std::vector<std::string> plains = {"refresh-token-AOk1x", "a", "sixteen bytes!!!", "caf\xc3\xa9 \xf0\x9f\xa4\x98"};
  // One run of the peer for every request: it decrypts our token of each text and makes its own.
  std::vector<std::string> argv = {"python3", script.string(), key};
  for (const auto& plain : plains) {
    // Each text adds four arguments, two requests with their operands, and the peer answers with
    // two lines: the decrypted bytes in hex, then its own token.
    for (const std::string& request : {std::string("decrypt"), f.encrypt(plain), std::string("encrypt"), plain})
      argv.push_back(request);
  }
  const auto peer = rt::run_until_complete(proc::run(std::move(argv)));
  ASSERT_EQ(peer.exit_code, 0) << peer.err;
  std::istringstream lines(peer.out);
  for (const auto& plain : plains) {
    SCOPED_TRACE(plain);
    std::string ours_hex, theirs;
    ASSERT_TRUE(std::getline(lines, ours_hex) && std::getline(lines, theirs)) << peer.out;
    std::string ours;
    for (std::size_t i = 0; i + 1 < ours_hex.size(); i += 2)
      ours.push_back(static_cast<char>(std::stoi(ours_hex.substr(i, 2), nullptr, 16)));
    // The loop drops an odd last digit: three digits give one byte, and 3 is not 2, so this
    // catches it.
    EXPECT_EQ(ours_hex.size(), 2 * ours.size());
    EXPECT_EQ(ours, plain);
    EXPECT_EQ(f.decrypt(theirs), plain);
  }
  // Anything after the last pair would mean that answers and requests are out of step.
  std::string rest;
  EXPECT_FALSE(std::getline(lines, rest)) << rest;
}

}  // namespace
