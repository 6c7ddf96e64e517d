/*
 * Checks that the build defines ZEMBRA_VERSION as a non-empty string.
 */
#include <gtest/gtest.h>

#include <string>

TEST(Build, VersionIsDefined) { EXPECT_FALSE(std::string(ZEMBRA_VERSION).empty()); }
