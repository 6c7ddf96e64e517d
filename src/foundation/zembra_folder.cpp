/*
 * Checks the project's own entries for links at start-up and sends later writes through the rooted
 * layer.
 */
#include "foundation/zembra_folder.hpp"

#include <sys/stat.h>

#include <system_error>

#include "foundation/env.hpp"
#include "platform/files/rooted_fs.hpp"

namespace zembra::zembra_folder {

namespace fs = std::filesystem;
namespace rooted = ::platform::rooted_fs;

std::optional<std::string> linked_entry_refusal(const fs::path& root) {
  for (std::string_view entry : {env::ZEMBRA_DIR, env::PROJECT_RC_FILE, env::PROJECT_IGNORE_FILE}) {
    const fs::path path = root / std::string(entry);
    struct stat st {};
    // lstat looks at the entry itself, where stat would follow the link and hide it. A missing
    // entry is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    // With an error code a failed read gives an empty target instead of an exception.
    std::error_code ec;
    std::string target = fs::read_symlink(path, ec).string();
    // The target may come from the project, so control bytes such as 0x1B must not reach the
    // terminal. Without the cast, UTF-8 bytes could be negative and count as control bytes.
    for (char& c : target)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return "Zembra will not work in this project: '" + path.string() + "' is a link (to '" + target +
           "'). Replace it with a real " + (entry == env::ZEMBRA_DIR ? "folder" : "file") + ", then start Zembra again.";
  }
  return std::nullopt;
}

void ensure_folder(const fs::path& root) { rooted::Root(root).make_folders(env::ZEMBRA_DIR); }

void write_file(const fs::path& root, std::string_view rel, std::string_view bytes) {
  const rooted::Root project(root);
  const std::size_t slash = rel.rfind('/');
  // For ".zembra/a/b.json" this creates ".zembra/a"; a name without a slash needs no folder.
  if (slash != std::string_view::npos) project.make_folders(rel.substr(0, slash));
  project.write(rel, bytes);
}

}  // namespace zembra::zembra_folder
