/*
 * Checks the folder home_folder() gives for four values of HOME: an absolute path is returned as
 * it stands, while an unset, empty or relative one yields the password database's folder for the
 * real user ID.
 */
#include "platform/files/user_home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Sets or unsets HOME for one case and puts it back afterwards.
class HomeVariable {
 public:
  explicit HomeVariable(const std::optional<std::string>& value) {
    // Copied before HOME changes, since setenv may invalidate getenv's pointer; old_ stays empty
    // only if HOME was unset, not if it was "".
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeVariable() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeVariable(const HomeVariable&) = delete;
  HomeVariable& operator=(const HomeVariable&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(UserHome, AnAbsoluteHomeVariableWinsElseTheAccountsFolder) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(pw->pw_dir[0], '/');
  // A copy, because a later getpwuid call may overwrite the static storage behind pw.
  const std::string account = pw->pw_dir;
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{"/srv/someone", "/srv/someone"},
                                         {std::nullopt, account},
                                         {"", account},
                                         {"relative/home", account}}) {
    HomeVariable scoped(c.home);
    EXPECT_EQ(user_home::home_folder(), c.expected) << (c.home ? *c.home : "(unset)");
  }
}

}  // namespace
