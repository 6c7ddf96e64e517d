#include "checkpoints/checkpoint_seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "checkpoints/checkpoint_internal.hpp"
#include "foundation/logger.hpp"
#include "platform/file_hash.hpp"
#include "platform/user_home.hpp"
#include "sandbox/confined_run.hpp"
#include "sandbox/sandbox_confinement.hpp"

namespace zembra::checkpoint_seal {

namespace fs = std::filesystem;

namespace {

spdlog::logger& seal_log() {
  static const std::shared_ptr<spdlog::logger> logger = logger::get("checkpoints");
  return *logger;
}

// A seal file is a few lines per recorded path; anything far larger is not ours.
constexpr std::size_t kSealFileCap = 64u << 20;

struct Registry {
  std::mutex mutex;
  std::map<std::string, Seal> seals;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string key_of(const fs::path& root, std::string_view id) {
  return root.native() + std::string(1, '\0') + std::string(id);
}

// Only identifiers that can name a file of their own in the seal folder.
bool usable_id(std::string_view id) {
  return !id.empty() && id.front() != '.' && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

bool lies_inside(const fs::path& path, const fs::path& root) {
  const std::string& p = path.native();
  const std::string& r = root.native();
  return p == r || r == "/" || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

// Says once per run why nothing is kept in the folder (again only where it leads elsewhere since).
void say_untrusted_once(const fs::path& folder, const std::string& why) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mutex);
    if (!said.insert(folder.native() + std::string(1, '\0') + why).second) return;
  }
  seal_log().warn("Keeping nothing for a later start in '{}': {}. Checkpoint seals and the index kept while "
                  "committing stay in this run's memory only, and nothing kept there is read.",
                  folder.string(), why);
}

void append_line(const fs::path& root, std::string_view id, const nlohmann::json& record) {
  const fs::path folder = folder_for(root);
  if (folder.empty() || !usable_id(id)) return;
  const fs::path file = folder / (std::string(id) + ".jsonl");
  const std::string line = record.dump() + "\n";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    seal_log().warn("Cannot keep the checkpoint seal in '{}': {}", folder.string(), ec.message());
    return;
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    seal_log().warn("Cannot keep the checkpoint seal in '{}': {}", file.string(), std::strerror(errno));
    return;
  }
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t put = ::write(fd, line.data() + written, line.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      seal_log().warn("Cannot keep the checkpoint seal in '{}': {}", file.string(), std::strerror(errno));
      break;
    }
    written += static_cast<std::size_t>(put);
  }
  ::close(fd);
}

}  // namespace

struct Hasher::State {
  EVP_MD_CTX* context = nullptr;
};

Hasher::Hasher() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 could not be started");
}

Hasher::~Hasher() { EVP_MD_CTX_free(state_->context); }

void Hasher::update(const char* data, std::size_t size) { EVP_DigestUpdate(state_->context, data, size); }

std::string Hasher::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, out, &length) != 1) throw std::runtime_error("SHA-256 could not be finished");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[out[i] >> 4];
    text += kDigits[out[i] & 0xf];
  }
  return text;
}

std::string digest(std::string_view bytes) { return platform::file_hash::sha256_hex(bytes); }

std::string untrusted_because(const fs::path& folder, const fs::path& root) {
  fs::path resolved;
  try {
    resolved = checkpoint_detail::resolve_path(folder);
  } catch (const std::exception& e) {
    return "it cannot be resolved (" + std::string(e.what()) + ")";
  }
  if (lies_inside(resolved, root) || lies_inside(folder, root)) return "it lies inside the project";
  for (const fs::path& place : sandbox_writable_folders(root, sandbox_temp_folder())) {
    fs::path place_resolved = place;
    try {
      place_resolved = checkpoint_detail::resolve_path(place);
    } catch (const std::exception&) {
      // A loop there: judged by its name alone.
    }
    if (lies_inside(resolved, place_resolved) || lies_inside(folder, place))
      return "it resolves to '" + resolved.string() + "', inside '" + place_resolved.string() +
             "', which commands run without approval may write";
  }
  return {};
}

fs::path folder_for(const fs::path& root) {
  const fs::path home = user_home::home_folder();
  if (home.empty()) return {};
  return trusted_or_none(home / ".local" / "state" / "zembra" / "checkpoint-seals" / digest(root.native()), root);
}

fs::path trusted_or_none(const fs::path& folder, const fs::path& root) {
  if (const std::string why = untrusted_because(folder, root); !why.empty()) {
    say_untrusted_once(folder, why);
    return {};
  }
  return folder;
}

void note_line(const fs::path& root, std::string_view id, std::string_view line, std::string_view path) {
  const std::string line_digest = digest(line);
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.seals[key_of(root, id)].lines[line_digest] = std::string(path);
  }
  append_line(root, id, {{"line", line_digest}, {"path", std::string(path)}});
}

void note_copy(const fs::path& root, std::string_view id, std::string_view copy, std::string_view sha256) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.seals[key_of(root, id)].copies[std::string(copy)] = std::string(sha256);
  }
  append_line(root, id, {{"copy", std::string(copy)}, {"sha256", std::string(sha256)}});
}

void note_head(const fs::path& root, std::string_view id, std::optional<std::string_view> commit) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    Seal& seal = r.seals[key_of(root, id)];
    seal.head = commit ? std::optional<std::string>(*commit) : std::nullopt;
    seal.unborn = !commit;
  }
  append_line(root, id, {{"head", commit ? nlohmann::json(std::string(*commit)) : nlohmann::json(nullptr)}});
}

Seal held(const fs::path& root, std::string_view id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.seals.find(key_of(root, id));
  return it == r.seals.end() ? Seal{} : it->second;
}

Seal stored(const fs::path& root, std::string_view id) {
  Seal seal;
  const fs::path folder = folder_for(root);
  if (folder.empty() || !usable_id(id)) return seal;
  const fs::path file = folder / (std::string(id) + ".jsonl");
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return seal;
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kSealFileCap) {
    char buffer[65536];
    while (text.size() <= kSealFileCap) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const auto record = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                              text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    start = end + 1;
    if (!record.is_object()) continue;
    const auto line = record.find("line");
    const auto path = record.find("path");
    if (line != record.end() && line->is_string() && path != record.end() && path->is_string())
      seal.lines[line->get<std::string>()] = path->get<std::string>();
    const auto copy = record.find("copy");
    const auto sha = record.find("sha256");
    if (copy != record.end() && copy->is_string() && sha != record.end() && sha->is_string())
      seal.copies[copy->get<std::string>()] = sha->get<std::string>();
    const auto head = record.find("head");
    if (head != record.end() && (head->is_string() || head->is_null())) {
      seal.head = head->is_string() ? std::optional<std::string>(head->get<std::string>()) : std::nullopt;
      seal.unborn = head->is_null();
    }
  }
  return seal;
}

void forget(const fs::path& root, std::string_view id) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.seals.erase(key_of(root, id));
  }
  const fs::path folder = folder_for(root);
  if (folder.empty() || !usable_id(id)) return;
  ::unlink((folder / (std::string(id) + ".jsonl")).c_str());
}

void forget_all_but(const fs::path& root, const std::set<std::string>& keep) {
  const fs::path folder = folder_for(root);
  if (folder.empty()) return;
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view suffix = ".jsonl";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (!keep.contains(name.substr(0, name.size() - suffix.size()))) stale.push_back(it->path());
  }
  for (const auto& file : stale) ::unlink(file.c_str());
}

}  // namespace zembra::checkpoint_seal
