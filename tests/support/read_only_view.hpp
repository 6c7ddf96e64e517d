#pragma once

// Folders that refuse every write, root or not: for tests of what happens on a read-only home or
// project. The view is a private mount namespace in which the folders are bound read-only over
// themselves, so nothing outside the thread that runs the body is affected.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zembra::testkit {

// Runs `body` on a thread of its own that sees each of `folders` read-only, and waits for it.
// Returns an empty text, or why the view could not be made (the body then did not run).
std::string run_with_read_only(const std::vector<std::filesystem::path>& folders, const std::function<void()>& body);

// The argument vector that runs `argv` with `folders` read-only, for a program started by a test:
// as root, unshare and mount in a shell; as an ordinary user, who may not make a mount namespace
// alone, bubblewrap, which makes one inside a user namespace where the program keeps its user.
std::vector<std::string> read_only_command(const std::vector<std::filesystem::path>& folders,
                                           const std::vector<std::string>& argv);

// Why read_only_command's view cannot be made here (tried once); empty when it can.
std::string read_only_command_unavailable();

}  // namespace zembra::testkit
