#include "mcp/server_code.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "mcp/stdio_transport.hpp"
#include "platform/file_hash.hpp"
#include "platform/rooted_fs.hpp"

namespace zembra::mcp {

namespace {

namespace fs = std::filesystem;

// The path relative to the root when it lies inside it: as written (a link inside the project is
// the project's), or else as resolved (a path that reaches the project through a link outside).
std::optional<std::string> project_relative(const fs::path& root, const fs::path& path) {
  auto relative_to = [](const fs::path& base, const fs::path& p) -> std::optional<std::string> {
    const fs::path rel = p.lexically_normal().lexically_relative(base.lexically_normal());
    if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
    return rel.generic_string();
  };
  if (auto rel = relative_to(root, path)) return rel;
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return relative_to(real_root, real);
}

std::string code_digest(const ::platform::rooted_fs::Root& root, const std::string& rel) {
  using ::platform::file_hash::sha256_hex;
  try {
    auto st = root.stat(rel);
    if (!st) return "missing";
    if (S_ISLNK(st->st_mode)) return "link:" + sha256_hex(root.read_link(rel));
    if (!S_ISREG(st->st_mode)) return "other";
    if (static_cast<std::uint64_t>(st->st_size) > MAX_CODE_FILE_BYTES)
      return "large:" + std::to_string(st->st_size) + ":" + std::to_string(st->st_mtim.tv_sec) + "." +
             std::to_string(st->st_mtim.tv_nsec);
    return "sha256:" + sha256_hex(root.read(rel, MAX_CODE_FILE_BYTES));
  } catch (const std::system_error&) {
    // A link on the way, a file swapped while read: not what was trusted.
    return "unreadable";
  }
}

// The file execvp would run for `command` with this PATH, as the path written (not resolved).
std::optional<fs::path> path_lookup(const std::string& command, const std::string& path_value,
                                      const fs::path& working_dir) {
  std::size_t start = 0;
  for (;;) {
    const auto end = path_value.find(':', start);
    std::string entry = path_value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const fs::path folder = entry.empty() ? working_dir : (fs::path(entry).is_absolute() ? fs::path(entry) : working_dir / entry);
    const fs::path candidate = folder / command;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace

std::map<std::string, std::string> project_code_digests(const fs::path& project_root, const fs::path& working_dir,
                                                        const nlohmann::ordered_json& definition) {
  std::map<std::string, std::string> digests;
  if (!definition.is_object() || definition.value("type", "stdio") != "stdio") return digests;
  const std::string command = definition.value("command", "");
  std::vector<fs::path> named;
  if (command.find('/') != std::string::npos) {
    named.push_back(fs::path(command).is_absolute() ? fs::path(command) : working_dir / command);
  } else if (!command.empty()) {
    const auto env = server_environment(definition.value("env", nlohmann::ordered_json::object()));
    auto path = env.find("PATH");
    // Without PATH, execvp searches its default folders, none of them in a project.
    if (path != env.end())
      if (auto found = path_lookup(command, path->second, working_dir)) named.push_back(*found);
  }
  if (definition.contains("args") && definition["args"].is_array()) {
    for (const auto& a : definition["args"]) {
      if (!a.is_string()) continue;
      const std::string arg = a.get<std::string>();
      // The argument itself, and the value of an "--option=value" form.
      std::vector<std::string> words = {arg};
      if (auto eq = arg.find('='); eq != std::string::npos) words.push_back(arg.substr(eq + 1));
      for (const auto& word : words) {
        if (word.empty()) continue;
        const fs::path p = fs::path(word).is_absolute() ? fs::path(word) : working_dir / word;
        std::error_code ec;
        const auto status = fs::symlink_status(p, ec);
        if (ec || !fs::exists(status) || fs::is_directory(status)) continue;
        named.push_back(p);
      }
    }
  }
  if (named.empty()) return digests;
  std::optional<::platform::rooted_fs::Root> root;
  for (const auto& p : named) {
    auto rel = project_relative(project_root, p);
    if (!rel) continue;
    try {
      if (!root) root.emplace(project_root);
    } catch (const std::system_error&) {
      digests[*rel] = "unreadable";
      continue;
    }
    digests[*rel] = code_digest(*root, *rel);
  }
  return digests;
}

}  // namespace zembra::mcp
