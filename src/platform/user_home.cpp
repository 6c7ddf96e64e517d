/*
 * Takes the home directory from HOME, else from the password entry, accepting only absolute paths;
 * otherwise returns an empty path.
 */
#include "platform/user_home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace user_home {

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
  return {};
}

}  // namespace user_home
