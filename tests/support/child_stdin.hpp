#pragma once

// Children a test starts read /dev/null unless the test feeds them: a child that reads its input
// would otherwise wait for the keys of the terminal the suite was started from (and steal them).

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zembra::testkit {

// A shell command line whose commands all read /dev/null.
inline std::string with_null_stdin(const std::string& shell_command) {
  return "exec </dev/null; " + shell_command;
}

// std::system and popen(..., "r") with the command's input from /dev/null.
inline int system_null_stdin(const std::string& shell_command) {
  return std::system(with_null_stdin(shell_command).c_str());
}
inline FILE* popen_null_stdin(const std::string& shell_command) {
  return ::popen(with_null_stdin(shell_command).c_str(), "r");
}

// What a shell command line prints on its standard output (empty when it cannot start).
inline std::string output_of(const std::string& shell_command) {
  std::string out;
  FILE* pipe = popen_null_stdin(shell_command);
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// For a spawn's file actions.
inline int add_null_stdin(posix_spawn_file_actions_t* actions) {
  return ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
}

// In a forked child, before it runs anything: only async-signal-safe calls.
inline void null_stdin_in_child() {
  const int fd = ::open("/dev/null", O_RDONLY);
  if (fd < 0) return;
  if (fd != STDIN_FILENO) {
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
}

}  // namespace zembra::testkit
