#include "platform/desktop/clipboard.hpp"

#include "platform/process/process.hpp"
#include "platform/process/program_lookup.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace clipboard {
namespace {

constexpr auto kTimeLimit = std::chrono::seconds(2);

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

std::vector<std::vector<std::string>> candidates() {
  std::vector<std::vector<std::string>> out;
  if (env_set("WAYLAND_DISPLAY")) out.push_back({"wl-paste", "--no-newline"});
  if (env_set("DISPLAY")) {
    out.push_back({"xclip", "-selection", "clipboard", "-o"});
    out.push_back({"xsel", "--clipboard", "--output"});
  }
#ifdef __APPLE__
  out.push_back({"pbpaste"});
#endif
  return out;
}

// What the clipboard programs say on stderr (exiting 1) when the clipboard is merely empty:
// wl-paste "Nothing is copied" / "No selection", xclip "Error: target STRING not available".
bool says_empty(std::string_view err) {
  for (std::string_view marker : {"Nothing is copied", "No selection", "No suitable type of content",
                                  "not available"}) {
    if (err.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// Runs the program with stdin on /dev/null, as every program of ours is started (platform/process/process):
// its standard descriptors only, default signal dispositions, a group of its own that ends with
// this program, and the trusted PATH, so that what it starts by name comes from there too. It runs
// in place, within the two seconds: the output, or Unavailable. An empty clipboard is an empty
// text, not a failure.
std::string run(const std::filesystem::path& program, const std::vector<std::string>& args) {
  proc::Options options;
  options.argv = args;
  options.argv[0] = program.string();
  options.env_overrides["PATH"] = program_lookup::clean_path();
  options.stdin_mode = proc::Stdio::Null;
  options.stdout_mode = proc::Stdio::Pipe;
  options.stderr_mode = proc::Stdio::Pipe;
  options.end_group_with_leader = true;
  options.end_with_program = true;
  std::optional<proc::Process> child;
  try {
    child.emplace(proc::Process::start(options));
  } catch (const proc::SpawnError&) {
    throw Unavailable("cannot start " + args[0]);
  }
  const int out_fd = child->stdout_pipe()->native_handle();
  const int err_fd = child->stderr_pipe()->native_handle();

  constexpr std::size_t kMaxErrorText = 4096;
  std::string out, err;
  bool out_open = true, err_open = true;
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  auto left = [&deadline] {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  char buf[4096];
  while (out_open || err_open) {
    if (left().count() <= 0) throw Unavailable(args[0] + " did not answer");  // the child is ended with its group
    pollfd p[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(left().count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw Unavailable(args[0] + " could not be read");
    for (int k = 0; k < 2; ++k) {
      if (p[k].fd < 0 || p[k].revents == 0) continue;
      const ssize_t n = ::read(p[k].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        (k == 0 ? out_open : err_open) = false;
        continue;
      }
      if (k == 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (err.size() < kMaxErrorText) {
        err.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  const std::optional<int> code = child->wait_here(std::max(left(), std::chrono::milliseconds(0)));
  if (!code) throw Unavailable(args[0] + " did not answer");
  if (*code == 1 && out.empty() && says_empty(err)) return {};
  if (*code != 0) throw Unavailable(args[0] + " failed");
  return out;
}

}  // namespace

std::string paste() {
  for (const auto& args : candidates()) {
    if (const auto program = program_lookup::locate(args[0])) return run(*program, args);
  }
  throw Unavailable("no clipboard program is available");
}

}  // namespace clipboard
