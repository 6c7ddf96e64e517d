// The user's home folder, for the files this program keeps there and the places it guards there.
#pragma once

#include <filesystem>

namespace user_home {

// $HOME when it is an absolute path; otherwise the account's home folder from the password
// database when that is absolute; otherwise empty (no home folder known).
std::filesystem::path home_folder();

}  // namespace user_home
