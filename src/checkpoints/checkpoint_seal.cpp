#include "checkpoints/checkpoint_seal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "checkpoints/checkpoint_internal.hpp"
#include "foundation/logger.hpp"
#include "platform/crypto/file_hash.hpp"
#include "platform/files/user_home.hpp"
#include "platform/process/end_watch_program.hpp"
#include "platform/process/group_end.hpp"
#include "platform/text/pytext.hpp"
#include "sandbox/state_folder.hpp"

namespace zembra::checkpoint_seal {

namespace fs = std::filesystem;
using ::platform::rooted_fs::OwnedFd;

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

std::string file_name(std::string_view id) { return std::string(id) + ".jsonl"; }

// Appends records to the checkpoint's seal file, one line each, in one write, or throws NoteError
// saying why it cannot. Lines cut short (the disk filled, or the file reached the size limit,
// midway) are taken back, all of them, so that a record appended later never runs into them and is
// lost with them. Where no safe state folder exists the seal is kept in memory only (the start says
// so once): nothing is written and nothing raised. `sync`: on disk before this returns (as far as
// the file system can say).
void append_lines(const fs::path& root, std::string_view id, const std::vector<nlohmann::json>& records,
                  bool sync = false) {
  if (!usable_id(id) || records.empty()) return;
  if (state_folder::for_project(root).fd < 0) return;
  // One append at a time in this process, so that a line taken back is the one just written.
  static std::mutex appending;
  std::lock_guard lock(appending);
  const std::string name = file_name(id);
  auto failure = [&](const std::string& why) {
    seal_log().warn("Cannot keep the checkpoint seal '{}' in '{}': {}", name, folder_for(root).string(), why);
    return NoteError("Cannot keep the checkpoint seal '" + name + "' in '" + folder_for(root).string() + "': " + why);
  };
  const OwnedFd folder = open_folder(root, true);
  if (!folder) throw failure(std::strerror(errno));
  std::string line;
  for (const auto& record : records) line += record.dump() + "\n";
  const OwnedFd fd(::openat(folder.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw failure(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw failure(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw failure("not a regular file");
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t put = ::write(fd.get(), line.data() + written, line.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      const int error = put < 0 ? errno : ENOSPC;
      if (written > 0 && ::ftruncate(fd.get(), st.st_size) != 0)
        seal_log().error("Cannot take back the part of the records written to the checkpoint seal '{}': {}", name,
                         std::strerror(errno));
      throw failure(std::strerror(error));
    }
    written += static_cast<std::size_t>(put);
  }
  if (sync && written == line.size() && ::fdatasync(fd.get()) != 0) {
    const int error = errno;
    // A file system that cannot sync at all is only logged; one that failed to (an I/O
    // error, a full disk) may lose the note in a crash, so it counts as not written.
    if (error != EINVAL && error != ENOSYS) throw failure(std::strerror(error));
    seal_log().warn("Cannot sync the checkpoint seal '{}' in '{}': {}", name, folder_for(root).string(),
                    std::strerror(error));
  }
}

void append_line(const fs::path& root, std::string_view id, const nlohmann::json& record, bool sync = false) {
  append_lines(root, id, {record}, sync);
}

constexpr std::string_view kEndNoteSuffix = ".end";

constexpr std::string_view kPathsSuffix = ".paths";

// A file of the project's file system that no one can name: a write to it takes the file system's
// time of the moment. Only where the file system makes such files (O_TMPFILE): a named one would be
// left in the project by a kill between its making and its removal.
OwnedFd time_probe(const fs::path& root) { return OwnedFd(::open(root.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)); }

// This run's end note in the project's seal folder, with the list of paths whose state it is to
// hold, made (and handed to the end watch) the first time a command of a goal runs there. Both are
// held locked for the run (the watch's copies hold them until it has written the note), so a later
// start tells a note still to be written from one that never will be.
struct RunNote {
  std::string name;  // empty: tried, none
  OwnedFd paths;     // the list, or none
  std::string listed;  // what it holds
};

struct RunNotes {
  std::mutex mutex;
  std::map<std::string, RunNote> by_root;
};

RunNotes& run_notes() {
  static RunNotes* notes = new RunNotes;  // held to the end: the watch's copies stand for them
  return *notes;
}

// The caller holds run_notes().mutex.
RunNote& run_note(const fs::path& root) {
  const auto known = run_notes().by_root.find(root.native());
  if (known != run_notes().by_root.end()) return known->second;
  RunNote& run = run_notes().by_root[root.native()];
  const OwnedFd folder = open_folder(root, true);
  if (!folder) return run;
  std::random_device device;
  const std::uint64_t random = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  const std::string stem = "commands-" + std::to_string(::getpid()) + "-" + std::to_string(random & 0xffffffffffffULL);
  const std::string made = stem + std::string(kEndNoteSuffix);
  OwnedFd note(::openat(folder.get(), made.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
  if (!note || ::flock(note.get(), LOCK_EX | LOCK_NB) != 0) {
    seal_log().warn("Cannot make the note of when this run's commands end in '{}': {}", folder_for(root).string(),
                    std::strerror(errno));
    return run;
  }
  // The end is stamped by the project's own file system: its clock, not the state folder's (another
  // file system, maybe another machine's clock), is the one a later start holds the project's change
  // times against. Without such a file, the note says the end came, not when.
  const OwnedFd probe = time_probe(root);
  if (!probe)
    seal_log().warn("Cannot make the file that stamps when this run's commands end in '{}': {}", root.string(),
                    std::strerror(errno));
  // The paths whose state the note is to hold, looked up below the project's root as it is now.
  OwnedFd paths(::openat(folder.get(), (stem + std::string(kPathsSuffix)).c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const OwnedFd below(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (paths && ::flock(paths.get(), LOCK_EX | LOCK_NB) != 0) paths = OwnedFd();
  if (!paths || !below)
    seal_log().warn("Cannot make the list of paths whose state the note of this run's end is to hold in '{}': {}",
                    folder_for(root).string(), std::strerror(errno));
  if (probe && paths && below)
    group_end::note_end_in(note.get(), probe.get(), paths.get(), below.get());
  else
    group_end::note_end_in(note.get(), probe.get());
  ::fsync(folder.get());
  run.name = made;
  if (probe && below) run.paths = std::move(paths);
  (void)note.release();  // held, and locked, for the run
  return run;
}

std::string end_note_name(const fs::path& root) {
  std::lock_guard lock(run_notes().mutex);
  return run_note(root).name;
}

// Takes one record of a seal file into the seal, as stored() and the notes of this process alike.
void take_record(Seal& seal, const nlohmann::json& record) {
  auto text = [&](const char* key) -> const std::string* {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* holds = text("holds");
  if (const std::string* line = text("line"); line != nullptr) {
    if (const std::string* path = text("path"); path != nullptr) {
      seal.lines[*line] = *path;
      // A path is recorded once in a checkpoint; what a later change noted stays.
      if (holds != nullptr && seal.recorded.try_emplace(*path, *holds).second) seal.left[*path] = {*holds};
    }
  }
  if (const std::string* path = text("making"); path != nullptr && holds != nullptr) {
    if (const auto it = seal.left.find(*path); it != seal.left.end()) it->second.insert(*holds);
  }
  if (const std::string* path = text("made"); path != nullptr && holds != nullptr) {
    if (const auto it = seal.left.find(*path); it != seal.left.end()) it->second = {seal.recorded[*path], *holds};
  }
  if (const auto it = record.find("sequence"); it != record.end() && it->is_number_unsigned())
    seal.sequence = it->get<std::uint64_t>();
  if (const std::string* path = text("at_start"); path != nullptr && holds != nullptr) seal.starting[*path] = *holds;
  if (const std::string* path = text("kept"); path != nullptr) seal.kept.insert(*path);
  if (const std::string* path = text("saved"); path != nullptr && holds != nullptr) {
    Saved saved;
    saved.holds = *holds;
    if (const std::string* copy = text("copy"); copy != nullptr) saved.copy = *copy;
    const auto as_recorded = record.find("as_recorded");
    saved.as_recorded = as_recorded != record.end() && as_recorded->is_boolean() && as_recorded->get<bool>();
    for (auto [key, field] : {std::pair{"mode", &saved.mode}, std::pair{"mtime_ns", &saved.mtime_ns}})
      if (const auto it = record.find(key); it != record.end() && it->is_number_integer()) *field = it->get<std::int64_t>();
    seal.saved[*path] = std::move(saved);
  }
  if (const std::string* command = text("command"); command != nullptr) {
    if (*command == "open") {
      const std::string* note = text("end_note");
      seal.command_open = true;
      seal.command_end_note = note != nullptr ? *note : std::string();
      seal.at_start = std::move(seal.starting);
      seal.starting.clear();
    } else if (*command == "closed") {
      seal.command_open = false;
      seal.at_start.clear();
    }
  }
  const std::string* copy = text("copy");
  if (const std::string* sha = text("sha256"); copy != nullptr && sha != nullptr) seal.copies[*copy] = *sha;
  const auto head = record.find("head");
  if (head != record.end() && (head->is_string() || head->is_null())) {
    seal.head = head->is_string() ? std::optional<std::string>(head->get<std::string>()) : std::nullopt;
    seal.unborn = head->is_null();
  }
}

}  // namespace

std::string file_state(std::uint64_t size, std::string_view sha256) {
  return "file:" + std::to_string(size) + ":" + std::string(sha256);
}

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

bool holds_one_of(const fs::path& root, std::string_view relative, const std::set<std::string>& states) {
  try {
    const ::platform::rooted_fs::Root rooted(root);
    const auto st = rooted.stat(relative);
    if (!st) return states.contains(std::string(NO_ENTRY));
    if (S_ISDIR(st->st_mode)) return states.contains("folder");
    if (S_ISLNK(st->st_mode)) return states.contains(link_state(rooted.read_link(relative)));
    if (!S_ISREG(st->st_mode)) return false;
    const auto size = static_cast<std::uint64_t>(st->st_size);
    const std::string sized = "file:" + std::to_string(size) + ":";
    const auto candidate = states.lower_bound(sized);
    if (candidate == states.end() || !candidate->starts_with(sized)) return false;
    const OwnedFd fd = rooted.open(relative, O_RDONLY | O_NONBLOCK);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    // Never more than that size: a file that grows meanwhile is not what was noted.
    Hasher hasher;
    std::uint64_t left = size;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd.get(), buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, left + 1)));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 || static_cast<std::uint64_t>(got) > left) return false;
      if (got == 0) break;
      hasher.update(buffer, static_cast<std::size_t>(got));
      left -= static_cast<std::uint64_t>(got);
    }
    return left == 0 && states.contains(file_state(size, hasher.hex()));
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> state_now(const fs::path& root, std::string_view relative) {
  try {
    const ::platform::rooted_fs::Root rooted(root);
    const auto st = rooted.stat(relative);
    if (!st) return std::string(NO_ENTRY);
    if (S_ISDIR(st->st_mode)) return std::string("folder");
    if (S_ISLNK(st->st_mode)) return link_state(rooted.read_link(relative));
    if (!S_ISREG(st->st_mode)) return std::nullopt;
    const OwnedFd fd = rooted.open(relative, O_RDONLY | O_NONBLOCK);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
    Hasher hasher;
    std::uint64_t size = 0;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      hasher.update(buffer, static_cast<std::size_t>(got));
      size += static_cast<std::uint64_t>(got);
    }
    return file_state(size, hasher.hex());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// The decimal number at the start of `text`, taken off it with the space after it (none at its end
// with `last`); a minus sign where `is_signed`.
bool take_number(std::string_view& text, std::uint64_t& value, bool& negative, bool is_signed, bool last) {
  negative = is_signed && text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const std::size_t end = std::min(text.find(' '), text.size());
  if (end == 0 || end > 19) return false;
  value = 0;
  for (const char c : text.substr(0, end)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  text.remove_prefix(end);
  if (last) return text.empty();
  if (text.empty()) return false;
  text.remove_prefix(1);
  return true;
}

bool take_time(std::string_view& text, struct timespec& at) {
  std::uint64_t seconds = 0, nanoseconds = 0;
  bool negative = false, unused = false;
  if (!take_number(text, seconds, negative, true, false) || !take_number(text, nanoseconds, unused, false, false) ||
      nanoseconds >= 1'000'000'000 || seconds > static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000))
    return false;
  at.tv_sec = negative ? -static_cast<time_t>(seconds) : static_cast<time_t>(seconds);
  at.tv_nsec = static_cast<long>(nanoseconds);
  return true;
}

// One record of the end note, as note_paths in the watch writes it.
bool take_left_record(std::string_view record, std::map<std::string, LeftAtEnd>& left) {
  if (record.size() < 3) return false;
  LeftAtEnd seen;
  seen.kind = record.front();
  if (seen.kind != '-' && seen.kind != 'f' && seen.kind != 'd' && seen.kind != 'l' && seen.kind != 'o') return false;
  if (record[1] != ' ') return false;
  record.remove_prefix(2);
  if (seen.kind != '-') {
    std::uint64_t major_number = 0, minor_number = 0;
    bool negative = false;
    if (!take_number(record, major_number, negative, false, false) ||
        !take_number(record, minor_number, negative, false, false) || major_number > 0xffffffffU ||
        minor_number > 0xffffffffU || !take_number(record, seen.inode, negative, false, false) ||
        !take_number(record, seen.size, negative, false, false) || !take_time(record, seen.modified) ||
        !take_time(record, seen.changed))
      return false;
    seen.device = makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number));
  }
  if (record.empty()) return false;
  left[std::string(record)] = seen;
  return true;
}

}  // namespace

std::optional<CommandsEnded> parse_end_note(std::string_view text) {
  // The records, then the time's line: written last, so a note without it was cut short.
  const std::size_t last_record = text.rfind('\0');
  std::string_view line = last_record == std::string_view::npos ? text : text.substr(last_record + 1);
  constexpr std::string_view head = "ended ";
  if (!line.starts_with(head) || !line.ends_with('\n')) return std::nullopt;
  line.remove_prefix(head.size());
  line.remove_suffix(1);
  CommandsEnded ended;
  std::uint64_t major_number = 0, minor_number = 0;
  bool negative = false;
  if (!take_time(line, ended.at) || ended.at.tv_sec < 0 || !take_number(line, major_number, negative, false, false) ||
      !take_number(line, minor_number, negative, false, true) || major_number > 0xffffffffU ||
      minor_number > 0xffffffffU)
    return std::nullopt;
  ended.device = makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number));
  if (last_record != std::string_view::npos) {
    for (std::size_t at = 0; at <= last_record;) {
      const std::size_t end = text.find('\0', at);
      if (!take_left_record(text.substr(at, end - at), ended.left)) return std::nullopt;
      at = end + 1;
    }
  }
  return ended;
}

namespace {

std::atomic<std::chrono::milliseconds::rep> g_end_note_wait{
    std::chrono::duration_cast<std::chrono::milliseconds>(kEndNoteWait).count()};

// Whether `name` is an end note this run made: its lock is this run's own (and its watch's) hold,
// let go only once the run has ended.
bool this_runs_note(std::string_view name) {
  std::lock_guard lock(run_notes().mutex);
  return std::any_of(run_notes().by_root.begin(), run_notes().by_root.end(),
                     [&](const auto& run) { return !run.second.name.empty() && run.second.name == name; });
}

// Waits, within a bound, until no one holds the note `fd` locked: the run that made it and its end
// watch hold it until the watch has written it whole (at a quick restart it may be writing still).
bool let_go(int fd, std::string_view name) {
  const auto wait = std::chrono::milliseconds(g_end_note_wait.load());
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      ::flock(fd, LOCK_UN);
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      seal_log().warn("Cannot tell whether the end note '{}' is written whole: {}; what its run's commands left is "
                      "kept, undecided",
                      name, std::strerror(errno));
      return false;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  seal_log().warn("The end note '{}' is still held by the end watch of the run that made it after {} ms: what its "
                  "commands left is kept, undecided",
                  name, wait.count());
  return false;
}

}  // namespace

void end_note_wait_for_tests(std::chrono::milliseconds wait) { g_end_note_wait = wait.count(); }

std::optional<CommandsEnded> commands_ended(const fs::path& root, std::string_view name) {
  if (!name.ends_with(kEndNoteSuffix) || !usable_id(name)) return std::nullopt;
  const OwnedFd folder = open_folder(root, false);
  if (!folder) return std::nullopt;
  const OwnedFd fd(::openat(folder.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // What the watch writes stays within its list's bounds: a record of each path, a line of time.
  constexpr std::size_t cap = static_cast<std::size_t>(end_watch::program::kMostListBytes) +
                              static_cast<std::size_t>(end_watch::program::kMostPaths) * 200 + 128;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!this_runs_note(name) && !let_go(fd.get(), name)) return std::nullopt;
  // Its size once written whole.
  if (::fstat(fd.get(), &st) != 0 || static_cast<std::size_t>(st.st_size) > cap) return std::nullopt;
  std::string text;
  char buffer[65536];
  while (text.size() <= cap) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (text.empty() || text.size() > cap) return std::nullopt;
  return parse_end_note(text);
}

void note_paths_for_end(const fs::path& root, const std::vector<std::string_view>& paths) {
  std::string listed;
  std::size_t count = 0;
  for (const std::string_view path : paths) {
    if (count == static_cast<std::size_t>(end_watch::program::kMostPaths)) break;
    if (path.empty() || path.size() > static_cast<std::size_t>(end_watch::program::kLongestPath) ||
        path.find('\0') != std::string_view::npos)
      continue;
    if (listed.size() + path.size() + 1 > static_cast<std::size_t>(end_watch::program::kMostListBytes)) break;
    listed.append(path);
    listed.push_back('\0');
    ++count;
  }
  std::lock_guard lock(run_notes().mutex);
  RunNote& run = run_note(root);
  if (!run.paths || run.listed == listed) return;
  // Written over in place: the watch holds this file open and reads it only once this program has
  // ended. Cut short by that end, it names the paths written so far and some listed before, each
  // still a path to look at.
  std::size_t written = 0;
  errno = 0;
  while (written < listed.size()) {
    const ssize_t put = ::pwrite(run.paths.get(), listed.data() + written, listed.size() - written,
                                 static_cast<off_t>(written));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    written += static_cast<std::size_t>(put);
  }
  if (written != listed.size() || ::ftruncate(run.paths.get(), static_cast<off_t>(listed.size())) != 0) {
    seal_log().warn("Cannot list the paths whose state the note of this run's end is to hold in '{}': {}",
                    folder_for(root).string(), std::strerror(errno == 0 ? ENOSPC : errno));
    run.listed.clear();
    return;
  }
  run.listed = std::move(listed);
}

std::string digest(std::string_view bytes) { return platform::file_hash::sha256_hex(bytes); }

std::string link_state(std::string_view target) {
  if (pytext::is_valid_utf8(target)) return "link:" + std::string(target);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string state = "link-bytes:";
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    state += kDigits[byte >> 4];
    state += kDigits[byte & 0xf];
  }
  return state;
}

OwnedFd open_folder(const fs::path& root, bool make) {
  const state_folder::Held& state = state_folder::for_project(root);
  if (state.fd < 0) return OwnedFd();
  const OwnedFd seals(state_folder::open_subfolder(state.fd, "checkpoint-seals", make));
  if (!seals) return OwnedFd();
  return OwnedFd(state_folder::open_subfolder(seals.get(), digest(root.native()), make));
}

fs::path folder_for(const fs::path& root) {
  const state_folder::Held& state = state_folder::for_project(root);
  return state.fd < 0 ? fs::path() : state.shown / "checkpoint-seals" / digest(root.native());
}

std::string kept_in_memory_because(const fs::path& root) {
  const state_folder::Held& state = state_folder::for_project(root);
  return state.fd < 0 ? state.why_not_usual : std::string();
}

void note_line(const fs::path& root, std::string_view id, std::string_view line, std::string_view path,
               std::optional<std::string_view> holds) {
  nlohmann::json record = {{"line", digest(line)}, {"path", std::string(path)}};
  if (holds) record["holds"] = std::string(*holds);
  // Kept on disk first: this process counts a record as its own only once a later start would too.
  append_line(root, id, record);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  take_record(r.seals[key_of(root, id)], record);
}

void note_made(const fs::path& root, std::string_view id, std::string_view path, std::string_view state,
               bool done) {
  const nlohmann::json record = {{done ? "made" : "making", std::string(path)}, {"holds", std::string(state)}};
  append_line(root, id, record);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  take_record(r.seals[key_of(root, id)], record);
}

namespace {

nlohmann::json saved_record(std::string_view path, const Saved& saved) {
  nlohmann::json record = {{"saved", std::string(path)}, {"holds", saved.holds}};
  if (saved.copy) record["copy"] = *saved.copy;
  if (saved.as_recorded) record["as_recorded"] = true;
  if (saved.mode) record["mode"] = *saved.mode;
  if (saved.mtime_ns) record["mtime_ns"] = *saved.mtime_ns;
  return record;
}

}  // namespace

bool Saved::restorable() const {
  return as_recorded || copy.has_value() || holds == NO_ENTRY || holds.starts_with("link:") ||
         holds.starts_with("link-bytes:");
}

void note_saved(const fs::path& root, std::string_view id, std::string_view path, const Saved& saved) {
  const nlohmann::json record = saved_record(path, saved);
  append_line(root, id, record, true);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  take_record(r.seals[key_of(root, id)], record);
}

void note_command(const fs::path& root, std::string_view id, const CommandNote& note) {
  std::vector<nlohmann::json> records;
  records.reserve(note.saved.size() + note.at_start.size() + note.made.size() + note.kept.size() + 1);
  if (note.open) {
    for (const auto& [path, saved] : note.saved) records.push_back(saved_record(path, saved));
    for (const auto& [path, state] : note.at_start) records.push_back({{"at_start", path}, {"holds", state}});
    records.push_back({{"command", "open"}, {"end_note", end_note_name(root)}});
  } else {
    for (const auto& [path, state] : note.made) records.push_back({{"made", path}, {"holds", state}});
    for (const auto& path : note.kept) records.push_back({{"kept", path}});
    records.push_back({{"command", "closed"}});
  }
  // Written before the command starts, so that whatever ends this program (a kill, the
  // out-of-memory killer, a crash) finds it. Not synced: that would cost each command a sync per
  // checkpoint, and where the machine itself goes down no end note is stamped, nor a change since
  // noted, so what a command left is judged kept (undecided) or someone else's: never put back. A
  // path kept is synced, as an R's is, and so is a save found (its copy is synced before): R puts
  // the path back to it, so a crash must not leave the command's change without it.
  append_lines(root, id, records, note.open ? !note.saved.empty() : !note.kept.empty());
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  Seal& seal = r.seals[key_of(root, id)];
  for (const auto& record : records) take_record(seal, record);
}

void note_kept(const fs::path& root, std::string_view id, std::string_view path) {
  const nlohmann::json record = {{"kept", std::string(path)}};
  append_line(root, id, record, true);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  take_record(r.seals[key_of(root, id)], record);
}

void visit_seals(const fs::path& root, const std::vector<std::string>& ids,
                 const std::function<void(const std::vector<const Seal*>& seals)>& visit) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<const Seal*> seals;
  seals.reserve(ids.size());
  for (const auto& id : ids) {
    const auto it = r.seals.find(key_of(root, id));
    seals.push_back(it == r.seals.end() ? nullptr : &it->second);
  }
  visit(seals);
}

void note_copy(const fs::path& root, std::string_view id, std::string_view copy, std::string_view sha256) {
  append_line(root, id, {{"copy", std::string(copy)}, {"sha256", std::string(sha256)}});
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.seals[key_of(root, id)].copies[std::string(copy)] = std::string(sha256);
}

void note_head(const fs::path& root, std::string_view id, std::optional<std::string_view> commit) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    Seal& seal = r.seals[key_of(root, id)];
    seal.head = commit ? std::optional<std::string>(*commit) : std::nullopt;
    seal.unborn = !commit;
  }
  try {
    append_line(root, id, {{"head", commit ? nlohmann::json(std::string(*commit)) : nlohmann::json(nullptr)}});
  } catch (const NoteError&) {
    // Logged: without it a later start cannot tell which paths a commit changed since, and offers them all.
  }
}

void note_sequence(const fs::path& root, std::string_view id) {
  std::uint64_t number = 0;
  if (state_folder::for_project(root).fd < 0) {
    // Kept in memory only: no later start reads it, so this process's order is enough.
    static std::atomic<std::uint64_t> in_memory{0};
    number = ++in_memory;
  } else {
    auto failure = [&](const std::string& why) {
      seal_log().warn("Cannot count the checkpoint '{}' in '{}': {}", id, folder_for(root).string(), why);
      return NoteError("Cannot count the checkpoint in '" + folder_for(root).string() + "': " + why);
    };
    const OwnedFd folder = open_folder(root, true);
    if (!folder) throw failure(std::strerror(errno));
    const OwnedFd fd(::openat(folder.get(), "sequence", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw failure(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw failure(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw failure("'sequence' is not a regular file");
    // Other instances in the project count with the same file.
    while (::flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) throw failure(std::strerror(errno));
    char text[32] = {};
    const ssize_t got = ::pread(fd.get(), text, sizeof text - 1, 0);
    if (got < 0) throw failure(std::strerror(errno));
    number = std::strtoull(text, nullptr, 10) + 1;
    const std::string next = std::to_string(number) + "\n";
    errno = 0;
    if (::pwrite(fd.get(), next.data(), next.size(), 0) != static_cast<ssize_t>(next.size()) ||
        ::ftruncate(fd.get(), static_cast<off_t>(next.size())) != 0)
      throw failure(std::strerror(errno == 0 ? ENOSPC : errno));
  }
  const nlohmann::json record = {{"sequence", number}};
  append_line(root, id, record);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  take_record(r.seals[key_of(root, id)], record);
}

bool made_before(const Seal& a, std::string_view a_id, const Seal& b, std::string_view b_id) {
  if (a.sequence.has_value() != b.sequence.has_value()) return !a.sequence.has_value();
  if (a.sequence && *a.sequence != *b.sequence) return *a.sequence < *b.sequence;
  return a_id < b_id;
}

Seal held(const fs::path& root, std::string_view id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.seals.find(key_of(root, id));
  return it == r.seals.end() ? Seal{} : it->second;
}

Seal stored(const fs::path& root, std::string_view id) {
  Seal seal;
  if (!usable_id(id)) return seal;
  const OwnedFd folder = open_folder(root, false);
  if (!folder) return seal;
  const OwnedFd fd(::openat(folder.get(), file_name(id).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return seal;
  std::string text;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kSealFileCap) {
    char buffer[65536];
    while (text.size() <= kSealFileCap) {
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const auto record = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                              text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    start = end + 1;
    if (!record.is_object()) continue;
    take_record(seal, record);
  }
  return seal;
}

void forget(const fs::path& root, std::string_view id) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.seals.erase(key_of(root, id));
  }
  if (!usable_id(id)) return;
  if (const OwnedFd folder = open_folder(root, false)) ::unlinkat(folder.get(), file_name(id).c_str(), 0);
}

void forget_all_but(const fs::path& root, const std::set<std::string>& keep) {
  const OwnedFd folder = open_folder(root, false);
  if (!folder) return;
  OwnedFd listing(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
  if (dir == nullptr) return;
  listing.release();
  std::vector<std::string> stale;
  std::vector<std::string> notes;
  constexpr std::string_view suffix = ".jsonl";
  for (const dirent* entry = ::readdir(dir); entry != nullptr; entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.starts_with("commands-") && (name.ends_with(kEndNoteSuffix) || name.ends_with(kPathsSuffix)))
      notes.push_back(name);
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    if (!keep.contains(name.substr(0, name.size() - suffix.size()))) stale.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale) ::unlinkat(folder.get(), name.c_str(), 0);
  // An end note goes once no run holds it (it has been written, or never will be) and no seal kept
  // names it; a run's list of paths once no run holds it (only its watch reads it).
  std::set<std::string> named;
  for (const auto& id : keep) named.insert(stored(root, id).command_end_note);
  for (const auto& name : notes) {
    if (named.contains(name)) continue;
    const OwnedFd note(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (note && ::fstat(note.get(), &st) == 0 && S_ISREG(st.st_mode) && ::flock(note.get(), LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(folder.get(), name.c_str(), 0);
  }
}

}  // namespace zembra::checkpoint_seal
