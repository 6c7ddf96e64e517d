#include "platform/unix_sockets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>

namespace unix_sockets {

namespace {

// A listing holds one line per socket; a host with very many is read up to this much.
constexpr std::size_t kMaxListingBytes = std::size_t{64} << 20;

}  // namespace

std::vector<std::filesystem::path> paths_in_listing(std::string_view listing) {
  std::vector<std::filesystem::path> paths;
  std::set<std::string_view> seen;
  std::size_t start = 0;
  bool header = true;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    if (std::exchange(header, false)) continue;  // "Num RefCount Protocol Flags Type St Inode Path"
    // Seven fields, then the path (which may hold spaces), separated by single spaces.
    std::size_t at = 0;
    int fields = 0;
    while (fields < 7 && at < line.size()) {
      while (at < line.size() && line[at] == ' ') ++at;
      while (at < line.size() && line[at] != ' ') ++at;
      ++fields;
    }
    if (fields < 7 || at + 1 >= line.size()) continue;
    std::string_view path = line.substr(at + 1);
    if (path.empty() || path.front() != '/') continue;  // abstract ("@name") or relative
    if (seen.insert(path).second) paths.emplace_back(std::string(path));
  }
  return paths;
}

std::vector<std::filesystem::path> bound_paths() {
  const int fd = ::open("/proc/net/unix", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kMaxListingBytes) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return paths_in_listing(text);
}

}  // namespace unix_sockets
