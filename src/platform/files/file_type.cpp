#include "platform/files/file_type.hpp"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "platform/files/rooted_fs.hpp"

namespace platform::file_type {
namespace {

// libmagic handles are not thread-safe: one per thread, loaded on first use.
struct MagicHandle {
  magic_t cookie = nullptr;
  std::size_t read_size = 0;  // libmagic's own: how much of a file it reads at most
  MagicHandle() {
    cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR | MAGIC_NO_CHECK_COMPRESS);
    if (cookie != nullptr && (magic_load(cookie, nullptr) != 0 ||
                              magic_getparam(cookie, MAGIC_PARAM_BYTES_MAX, &read_size) != 0)) {
      magic_close(cookie);
      cookie = nullptr;
    }
  }
  ~MagicHandle() {
    if (cookie != nullptr) magic_close(cookie);
  }
  MagicHandle(const MagicHandle&) = delete;
  MagicHandle& operator=(const MagicHandle&) = delete;
};

MagicHandle& thread_magic() {
  thread_local MagicHandle handle;
  if (handle.cookie == nullptr) throw std::runtime_error("file type detection is unavailable (magic database not loaded)");
  return handle;
}

// libmagic allocates a buffer of its whole read size (7 MiB) for every file it looks at. That is
// past the allocator's mmap threshold, so each file would cost a fresh memory map and its unmap:
// page faults, page-table work and TLB flushes on every core, more than the check itself. A read
// size just past the file's own size reads the same bytes, the whole file, so the verdict is the
// same, and the buffer of a file below the threshold comes from the heap. Larger files keep
// libmagic's own size, since a verdict may depend on all of it (a JSON text is JSON only when its
// end is read). A file the system gives no size yet has content (those of /proc and /sys) is read as
// libmagic reads it.
void fit_read_size(const MagicHandle& handle, int fd, const struct stat& st) {
  std::size_t size = handle.read_size;
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) < handle.read_size) {
    size = static_cast<std::size_t>(st.st_size) + 1;
  } else if (st.st_size == 0) {
    char byte = 0;
    if (::pread(fd, &byte, 1, 0) == 0) size = 1;
  }
  if (magic_setparam(handle.cookie, MAGIC_PARAM_BYTES_MAX, &size) != 0)
    throw std::runtime_error("file type detection is unavailable (read size not set)");
}

// Answers of libmagic that say "nothing recognised" rather than naming a format.
bool no_signature(std::string_view mime) {
  return mime == "inode/x-empty" || mime == "application/x-empty" || mime == "application/octet-stream";
}

using NameTable = std::unordered_map<std::string, std::string>;

NameTable load_name_table() {
  NameTable table;
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    // Later lines win, as in the platform's own reader.
    while (words >> ext) table[ext] = type;
  }
  return table;
}

const NameTable& name_table() {
  static const NameTable table = load_name_table();
  return table;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

std::optional<std::string> mime_from_content(const std::filesystem::path& path) {
  const rooted_fs::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), path.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), path.string());
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), path.string() + " is not a regular file");
  MagicHandle& handle = thread_magic();
  fit_read_size(handle, fd.get(), st);
  magic_t cookie = handle.cookie;
  const char* answer = magic_descriptor(cookie, fd.get());
  if (answer == nullptr) {
    const char* err = magic_error(cookie);
    int code = magic_errno(cookie);
    if (code != 0) throw std::system_error(code, std::generic_category(), err != nullptr ? err : path.string());
    throw std::runtime_error(err != nullptr ? err : "file type detection failed");
  }
  std::string mime(answer);
  if (mime.empty() || no_signature(mime)) return std::nullopt;
  return mime;
}

std::optional<std::string> mime_from_name(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2) return std::nullopt;
  ext.erase(0, 1);
  const NameTable& table = name_table();
  if (auto it = table.find(ext); it != table.end()) return it->second;
  std::string lower = ext;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (auto it = table.find(lower); it != table.end()) return it->second;
  return std::nullopt;
}

bool is_text_mime(std::string_view mime) {
  if (auto semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
  if (starts_with(mime, "text/")) return true;
  if (ends_with(mime, "+xml") || ends_with(mime, "+json") || mime.find("yaml") != std::string_view::npos) return true;
  static constexpr std::array<std::string_view, 26> kTextual = {
      "application/json",         "application/xml",         "application/javascript",
      "application/x-javascript", "application/ecmascript",  "application/sql",
      "application/x-sh",         "application/x-shellscript", "application/x-csh",
      "application/x-perl",       "application/x-python",    "application/x-ruby",
      "application/x-php",        "application/x-httpd-php", "application/toml",
      "application/x-toml",       "application/x-tex",       "application/x-latex",
      "application/x-ndjson",     "application/graphql",     "application/x-awk",
      "application/x-wine-extension-ini", "application/x-tcl", "application/x-setupscript", "message/rfc822",          "message/news"};
  return std::find(kTextual.begin(), kTextual.end(), mime) != kTextual.end();
}

}  // namespace platform::file_type
