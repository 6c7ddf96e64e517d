// The SHA-256 of a text in memory, against the standard's test vectors.
#include "platform/crypto/file_hash.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Sha256Hex, MatchesTheStandardVectors) {
  EXPECT_EQ(platform::file_hash::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(platform::file_hash::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(platform::file_hash::sha256_hex(std::string("a\0b", 3)).size(), 64u);
}

}  // namespace
