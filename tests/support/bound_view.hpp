#pragma once

// A second route to a folder, as a bind mount gives one, for tests of code that must know a folder
// by what it is rather than by its path. The mounts live in a forked child's own mount namespace
// (with a user namespace of its own where the test is not root), so nothing outside sees them.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zembra::testkit {

// What the child reported: why it could not make the view (the test then skips with it), or the
// exit status of the body and the text it wrote.
struct ViewRun {
  std::string skip;
  int status = -1;
  std::string said;
};

// Runs `body` in a forked child in which each source folder is also bound at its target (an
// existing folder). The body writes what it found to the descriptor it is given and returns the
// child's exit code. Forked, because a user namespace needs a process of one thread and the test
// program has several; the mounts end with the child.
ViewRun run_in_bound_view(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& binds,
                          const std::function<int(int)>& body);

}  // namespace zembra::testkit
