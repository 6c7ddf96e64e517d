#include "platform/mount_table.hpp"

#include <fstream>
#include <string_view>

namespace mount_table {

namespace {

// Blanks, tabs, newlines and backslashes in a field are written as a backslash and three octal
// digits.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const bool octal = field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
                       field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7';
    if (!octal) {
      out += field[i];
      continue;
    }
    out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
    i += 3;
  }
  return out;
}

}  // namespace

std::vector<Mount> read() {
  std::vector<Mount> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mount-point options [optional fields] - type source super-options".
    std::string_view rest(line);
    std::string_view fields[5];
    bool whole = true;
    for (auto& field : fields) {
      const auto blank = rest.find(' ');
      if (blank == std::string_view::npos) {
        whole = false;
        break;
      }
      field = rest.substr(0, blank);
      rest.remove_prefix(blank + 1);
    }
    if (!whole) continue;
    Mount m;
    try {
      m.id = std::stoul(std::string(fields[0]));
    } catch (const std::exception&) {
      continue;
    }
    m.device = std::string(fields[2]);
    m.root = unescaped(fields[3]);
    m.mount_point = unescaped(fields[4]);
    if (const auto dash = rest.find(" - "); dash != std::string_view::npos) {
      const std::string_view after = rest.substr(dash + 3);
      m.type = std::string(after.substr(0, after.find(' ')));
    }
    mounts.push_back(std::move(m));
  }
  return mounts;
}

}  // namespace mount_table
