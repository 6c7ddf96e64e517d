#include "platform/git/git_locks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string_view>
#include <system_error>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/files/rooted_fs.hpp"
#include "platform/git/git_metadata.hpp"
#include "platform/process/group_end.hpp"

namespace rooted = platform::rooted_fs;

namespace git {
namespace locks {
namespace {

using file_identity::look_at;
using rooted::OwnedFd;
using git::GitsAtWork;
using git::ProcessStamp;

// A lock noted before it could be made, by its place in the metadata folder: what stood there
// just after the note was written, if anything.
struct PossibleLock {
  std::string name;
  std::optional<FileId> before;
};

struct RecordedGit {
  std::string git_dir;  // in this process only: the folder the names are relative to
  FileId metadata;      // that folder's identity, which the record names
  long long pid = 0;    // 0: the process never got as far as its exec
  unsigned long long start = 0;
  long long at_ns = 0;  // when the note was written (the coarse clock, which file times come from)
  bool temporary_index = false;                        // git's next-index-<pid>.lock
  std::vector<std::pair<std::string, FileId>> locks;  // seen held, with their identity
  std::vector<PossibleLock> possible;
};

struct LockRecords {
  std::mutex mutex;
  int folder = -1;  // the records folder, held for the run
  int fd = -1;      // this process's record, held locked while it runs
  int end_fd = -1;  // its end note
  int next_id = 0;
  std::map<int, RecordedGit> gits;
};

LockRecords& lock_records() {
  static LockRecords* records = new LockRecords;  // used by gits that may end after static destructors
  return *records;
}

constexpr std::size_t kMostRecordBytes = 256 * 1024;
constexpr std::size_t kMostRecords = 10000;
constexpr int kRecordVersion = 3;
// Stand-ins for the PID and start time that a starting git's process writes itself: numbers no
// process has, found in the text by their key (a quoted string never holds an unescaped quote).
constexpr long long kPidStandIn = 9007199254740993LL;
constexpr unsigned long long kStartStandIn = 9007199254740995ULL;

long long coarse_now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return file_identity::ns(now);
}

// The place of `path` in the metadata folder `git_dir`: a relative name of plain components
// ending in ".lock"; none for anything else.
std::optional<std::string> place_in(const std::string& git_dir, const std::string& path) {
  if (git_dir.empty() || !path.starts_with(git_dir + "/")) return std::nullopt;
  std::string name = path.substr(git_dir.size() + 1);
  if (!name.ends_with(".lock")) return std::nullopt;
  for (const auto part : rooted::path_components(name))
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  return name;
}

// Whether a name read from a record is a place in a metadata folder (as place_in makes them).
bool good_place(const std::string& name) {
  if (name.empty() || name.size() > 1024 || name.front() == '/' || !name.ends_with(".lock") ||
      name.find('\0') != std::string::npos)
    return false;
  const auto parts = rooted::path_components(name);
  if (parts.size() > 16) return false;
  return std::none_of(parts.begin(), parts.end(),
                      [](std::string_view p) { return p.empty() || p == "." || p == ".."; });
}

nlohmann::json id_json(const FileId& id) {
  return {{"device", id.device},
          {"inode", id.inode},
          {"born", id.born ? nlohmann::json::array({id.born->first, id.born->second}) : nlohmann::json()}};
}

std::optional<FileId> parse_id(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("device") || !j["device"].is_number_unsigned() || !j.contains("inode") ||
      !j["inode"].is_number_unsigned() || !j.contains("born"))
    return std::nullopt;
  FileId id;
  id.device = j["device"].get<std::uint64_t>();
  id.inode = j["inode"].get<std::uint64_t>();
  const auto& born = j["born"];
  if (born.is_array()) {
    if (born.size() != 2 || !born[0].is_number_integer() || !born[1].is_number_unsigned()) return std::nullopt;
    id.born = std::make_pair(born[0].get<std::int64_t>(), born[1].get<std::uint32_t>());
  } else if (!born.is_null()) {
    return std::nullopt;
  }
  return id;
}

std::string record_text(const std::map<int, RecordedGit>& gits) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, git] : gits) {
    nlohmann::json held = nlohmann::json::array();
    for (const auto& [name, lock] : git.locks) held.push_back({{"name", name}, {"id", id_json(lock)}});
    nlohmann::json possible = nlohmann::json::array();
    for (const auto& p : git.possible)
      possible.push_back({{"name", p.name}, {"before", p.before ? id_json(*p.before) : nlohmann::json()}});
    list.push_back({{"metadata", id_json(git.metadata)},
                    {"pid", git.pid},
                    {"start", git.start},
                    {"at_ns", git.at_ns},
                    {"temporary_index", git.temporary_index},
                    {"locks", std::move(held)},
                    {"possible", std::move(possible)}});
  }
  // A name that is not UTF-8 is written changed (and so never matches at a later start): the
  // record of the others stands all the same.
  return nlohmann::json{{"zembra_git_locks", kRecordVersion}, {"gits", std::move(list)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_text(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(written)) != 0) {
    // A record longer than it should be fails to parse, and a later start then removes nothing.
  }
}

// Writes the record as it now stands (the caller holds the mutex).
void write_record(LockRecords& r) {
  if (r.fd < 0) return;
  write_text(r.fd, r.gits.empty() ? std::string() : record_text(r.gits));
}

// Replaces `"key":<stand-in>` in `text` with the key and a field of OwnRecord::kFieldWidth
// characters holding 0; returns where the field begins, or npos.
std::size_t make_field(std::string& text, const std::string& key, const std::string& stand_in) {
  const std::string pattern = "\"" + key + "\":" + stand_in;
  const std::size_t at = text.find(pattern);
  if (at == std::string::npos) return at;
  const std::size_t field = at + key.size() + 3;
  text.replace(field, stand_in.size(), std::string(proc::OwnRecord::kFieldWidth - 1, ' ') + "0");
  return field;
}

std::optional<RecordedGit> parse_recorded_git(const nlohmann::json& git) {
  if (!git.is_object() || !git.contains("metadata") || !git.contains("pid") || !git["pid"].is_number_integer() ||
      !git.contains("start") || !git["start"].is_number_unsigned() || !git.contains("at_ns") ||
      !git["at_ns"].is_number_integer() || !git.contains("locks") || !git["locks"].is_array() ||
      !git.contains("possible") || !git["possible"].is_array())
    return std::nullopt;
  RecordedGit out;
  const auto metadata = parse_id(git["metadata"]);
  if (!metadata) return std::nullopt;
  out.metadata = *metadata;
  out.pid = git["pid"].get<long long>();
  out.start = git["start"].get<unsigned long long>();
  out.at_ns = git["at_ns"].get<long long>();
  out.temporary_index = git.contains("temporary_index") && git["temporary_index"].is_boolean() &&
                        git["temporary_index"].get<bool>();
  for (const auto& l : git["locks"]) {
    if (!l.is_object() || !l.contains("name") || !l["name"].is_string() || !l.contains("id")) return std::nullopt;
    const auto id = parse_id(l["id"]);
    std::string name = l["name"].get<std::string>();
    if (!id || !good_place(name)) return std::nullopt;
    out.locks.emplace_back(std::move(name), *id);
  }
  for (const auto& p : git["possible"]) {
    if (!p.is_object() || !p.contains("name") || !p["name"].is_string() || !p.contains("before")) return std::nullopt;
    PossibleLock possible{p["name"].get<std::string>(), std::nullopt};
    if (!good_place(possible.name)) return std::nullopt;
    if (!p["before"].is_null() && !(possible.before = parse_id(p["before"]))) return std::nullopt;
    out.possible.push_back(std::move(possible));
  }
  return out;
}

// The folder holding the place `name` in the metadata folder `at`, each folder on the way opened
// without following a link; the last component is left in `leaf`.
OwnedFd parent_of(int at, const std::string& name, std::string& leaf) {
  const auto parts = rooted::path_components(name);
  if (parts.empty()) return OwnedFd();
  OwnedFd current(::dup(at));
  for (std::size_t i = 0; i + 1 < parts.size() && current; ++i)
    current = OwnedFd(::openat(current.get(), std::string(parts[i]).c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  leaf = std::string(parts.back());
  return current;
}

enum class Settled { Gone, NotOurs, AnotherUsers, Unproven, AtWork, Removed };

// Whether anything stands at the place `name` in the metadata folder `at`.
bool stands(int at, const std::string& name) {
  std::string leaf;
  const OwnedFd parent = parent_of(at, name, leaf);
  return parent && look_at(parent.get(), leaf.c_str()).has_value();
}

// The lock at `name` in the metadata folder `at` goes where it is the regular file `own(look)` says
// is the ended git's and `nobody_else()` finds nothing else that may be using it; else what became of it.
template <class Own, class NobodyElse>
Settled remove_if_own(int at, const std::string& name, Own own, NobodyElse nobody_else) {
  std::string leaf;
  const OwnedFd parent = parent_of(at, name, leaf);
  if (!parent) return Settled::Gone;
  const auto look = look_at(parent.get(), leaf.c_str());
  if (!look) return Settled::Gone;
  if (!S_ISREG(look->mode)) return Settled::NotOurs;
  // Made by a process running as its owner: a lock this user's processes cannot have made is
  // never the work of a git of Zembra's, whatever a record says.
  struct stat owner {};
  if (::fstatat(parent.get(), leaf.c_str(), &owner, AT_SYMLINK_NOFOLLOW) != 0) return Settled::Gone;
  if (owner.st_dev != look->id.device || owner.st_ino != look->id.inode) return Settled::NotOurs;
  if (owner.st_uid != ::geteuid()) return Settled::AnotherUsers;
  const Settled verdict = own(*look);
  if (verdict != Settled::Removed) return verdict;
  if (!nobody_else()) return Settled::AtWork;
  const auto again = look_at(parent.get(), leaf.c_str());
  if (!again || again->id != look->id) return Settled::NotOurs;
  return ::unlinkat(parent.get(), leaf.c_str(), 0) == 0 ? Settled::Removed : Settled::NotOurs;
}

// Reads a regular file beneath the records folder, within the cap, without following a link.
OwnedFd open_record_file(int folder, const char* name, int flags) {
  return OwnedFd(::openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// The version-3 record read from `text`: its gits, none where it is not one.
std::optional<std::vector<RecordedGit>> parse_record(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("zembra_git_locks") || json["zembra_git_locks"] != kRecordVersion ||
      !json.contains("gits") || !json["gits"].is_array())
    return std::nullopt;
  std::vector<RecordedGit> gits;
  for (const auto& g : json["gits"])
    if (auto parsed = parse_recorded_git(g)) gits.push_back(std::move(*parsed));
  return gits;
}

// The whole of the record file `fd` within the cap; empty beyond it.
std::string record_bytes(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMostRecordBytes)
    return "";
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

// What the other records say for a settling start. The gits that are Zembra's own for the look for
// another git at work: this process's, and those the records of Zembras that have ended name
// (`settling`, the record the caller holds locked, is one). A Zembra still runs while its record is
// held locked: the kernel lets that lock go when the last of its descriptors closes, whatever
// becomes of its PID, and nothing else takes it but a start settling it. The gits of a Zembra that
// still runs are another's at work, as a user's are; and every lock its record names (its own,
// which Zembra itself holds and no look for gits finds, or its gits') may be in its use. A record
// that cannot be read whole, or whose lock cannot be told, names no git of Zembra's: its gits are
// then taken for anyone's. Each git is known by its PID and start time, so a process given its PID
// since is not taken for it.
struct OtherRecords {
  std::vector<ProcessStamp> ended_gits;
  // Of Zembras that still run: the places their records name (the metadata folder and the name
  // there), with what holds each, as the log says it.
  std::vector<std::tuple<FileId, std::string, std::string>> in_use;
  // A record of a Zembra that still runs that could not be read (caught while it was rewritten,
  // past the cap, or of another version): any lock may be its own.
  std::string unread;

  // Why the lock at `name` in the metadata folder `metadata` may be in a running Zembra's use;
  // empty where it is not.
  std::string using_it(const FileId& metadata, const std::string& name) const {
    if (!unread.empty()) return unread;
    for (const auto& [folder, place, by] : in_use)
      if (folder == metadata && place == name) return by;
    return "";
  }
};

OtherRecords other_records(int folder, const std::string& settling) {
  OtherRecords found;
  {
    LockRecords& r = lock_records();
    std::lock_guard lock(r.mutex);
    for (const auto& [id, git] : r.gits)
      if (git.pid > 0 && git.start != 0) found.ended_gits.push_back({static_cast<pid_t>(git.pid), git.start});
  }
  DIR* dir = folder < 0 ? nullptr : ::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 3));
  if (dir == nullptr) return found;
  ::rewinddir(dir);
  std::size_t seen = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (!name.ends_with(".json") || ++seen > kMostRecords) continue;
    const OwnedFd fd = open_record_file(folder, d->d_name, O_RDONLY);
    if (!fd) continue;
    const bool ended = name == settling || ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0;
    const std::string text = record_bytes(fd.get());
    const auto gits = parse_record(text);
    if (ended) {
      if (gits)
        for (const auto& git : *gits)
          if (git.pid > 0 && git.start != 0) found.ended_gits.push_back({static_cast<pid_t>(git.pid), git.start});
      continue;
    }
    // Named "<PID>-<random>.json" by the Zembra it is of.
    const std::string zembra = "Zembra (process " + std::string(name.substr(0, name.find('-'))) + ")";
    // Empty: made a moment ago, or its Zembra holds nothing (past the cap it is not empty).
    struct stat st {};
    if (text.empty() && ::fstat(fd.get(), &st) == 0 && st.st_size == 0) continue;
    if (!gits) {
      if (found.unread.empty()) found.unread = zembra + " still runs and its record of locks cannot be read now";
      continue;
    }
    for (const auto& git : *gits) {
      std::vector<std::string> places;
      for (const auto& [place, id] : git.locks) places.push_back(place);
      for (const auto& p : git.possible) places.push_back(p.name);
      if (git.temporary_index && git.pid > 0) places.push_back("next-index-" + std::to_string(git.pid) + ".lock");
      for (auto& place : places)
        found.in_use.emplace_back(git.metadata, std::move(place), zembra + " still runs and may hold it");
    }
  }
  ::closedir(dir);
  return found;
}

// When the end note of a process says its program ended: the note's change time once the end
// watch wrote it; none where it never did (the time is then not known).
std::optional<long long> ended_at(int folder, const std::string& note) {
  const OwnedFd fd = open_record_file(folder, note.c_str(), O_RDONLY);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) return std::nullopt;
  return file_identity::ns(st.st_ctim);
}

}  // namespace

GitStart::GitStart(int& id, const std::string& git_dir, const std::string& lock, bool temporary_index)
    : hold_(lock_records().mutex), id_(id) {
  LockRecords& r = lock_records();
  const auto name = place_in(git_dir, lock);
  if (r.fd < 0 || (!name && !temporary_index)) return;
  const auto metadata = look_at(AT_FDCWD, git_dir.c_str(), true);
  if (!metadata || !S_ISDIR(metadata->mode)) return;
  if (id_ < 0) id_ = r.next_id++;
  RecordedGit& git = r.gits[id_];
  git.git_dir = git_dir;
  git.metadata = metadata->id;
  git.at_ns = coarse_now_ns();
  git.temporary_index = temporary_index;
  git.possible.clear();
  if (name) git.possible.push_back(PossibleLock{*name, std::nullopt});
  // First the note that no git of it ran; only then what stands at the lock's place is looked at:
  // whatever stands there later and is not that file was made after the note was written.
  write_record(r);
  if (name)
    if (const auto there = file_identity::regular_file_id(lock)) git.possible.back().before = *there;
  git.pid = kPidStandIn;
  git.start = kStartStandIn;
  std::string text = record_text(r.gits);
  git.pid = 0;
  git.start = 0;
  const std::size_t pid_at = make_field(text, "pid", std::to_string(kPidStandIn));
  const std::size_t start_at = make_field(text, "start", std::to_string(kStartStandIn));
  if (pid_at == std::string::npos || start_at == std::string::npos) return;
  own_ = proc::OwnRecord{r.fd, std::move(text), pid_at, start_at};
}

void GitStart::started(pid_t pid) {
  started_ = true;
  LockRecords& r = lock_records();
  if (const auto it = r.gits.find(id_); id_ >= 0 && it != r.gits.end()) {
    it->second.pid = pid;
    it->second.start = proc::start_ticks(pid);
  }
  hold_.unlock();
}

GitStart::~GitStart() {
  if (started_ || id_ < 0) return;
  LockRecords& r = lock_records();
  if (r.gits.erase(id_) != 0) write_record(r);
  id_ = -1;
}

void record_held_locks(int& id, const std::string& git_dir, pid_t pid, unsigned long long start,
                       std::vector<std::pair<std::string, FileId>> locks) {
  LockRecords& r = lock_records();
  std::lock_guard lock(r.mutex);
  if (r.fd < 0) return;
  if (id < 0) {
    const auto metadata = look_at(AT_FDCWD, git_dir.c_str(), true);
    if (!metadata) return;
    id = r.next_id++;
    r.gits[id].metadata = metadata->id;
    r.gits[id].git_dir = git_dir;
    r.gits[id].at_ns = coarse_now_ns();
  }
  RecordedGit& git = r.gits[id];
  git.pid = pid;
  git.start = start;
  for (auto& [path, held] : locks) {
    const auto name = place_in(git.git_dir, path);
    if (!name) continue;
    std::pair<std::string, FileId> entry(*name, held);
    if (std::find(git.locks.begin(), git.locks.end(), entry) == git.locks.end()) git.locks.push_back(std::move(entry));
  }
  write_record(r);
}

void forget_held_locks(int id) {
  if (id < 0) return;
  LockRecords& r = lock_records();
  std::lock_guard lock(r.mutex);
  if (r.gits.erase(id) != 0) write_record(r);
}

int record_own_lock(const std::string& git_dir, const std::string& lock) {
  LockRecords& r = lock_records();
  std::lock_guard hold(r.mutex);
  const auto name = place_in(git_dir, lock);
  if (r.fd < 0 || !name) return -1;
  const auto metadata = look_at(AT_FDCWD, git_dir.c_str(), true);
  if (!metadata || !S_ISDIR(metadata->mode)) return -1;
  const int id = r.next_id++;
  RecordedGit& own = r.gits[id];
  own.git_dir = git_dir;
  own.metadata = metadata->id;
  own.pid = ::getpid();
  own.start = proc::start_ticks(::getpid());
  own.at_ns = coarse_now_ns();
  own.possible = {PossibleLock{*name, std::nullopt}};
  write_record(r);
  // On disk before the lock is: a lock that outlived a power cut is known too. It is made with
  // O_EXCL: nothing stands there now that it could be taken for.
  ::fdatasync(r.fd);
  if (const auto there = file_identity::regular_file_id(lock)) {
    own.possible.back().before = *there;
    write_record(r);
    ::fdatasync(r.fd);
  }
  return id;
}

}  // namespace locks

void keep_lock_records_in(int folder_fd) {
  using namespace locks;
  LockRecords& r = lock_records();
  std::lock_guard lock(r.mutex);
  for (int* fd : {&r.folder, &r.fd, &r.end_fd})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
  r.gits.clear();
  if (folder_fd < 0) return;
  r.folder = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 3);
  if (r.folder < 0) return;
  std::random_device device;
  const std::uint64_t random = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  const std::string base = std::to_string(::getpid()) + "-" + std::to_string(random & 0xffffffffffffULL);
  // The record first, then its end note: a note is never found without its record.
  OwnedFd record(::openat(r.folder, (base + ".json").c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!record || ::flock(record.get(), LOCK_EX | LOCK_NB) != 0) return;
  OwnedFd note(::openat(r.folder, (base + ".end").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (note) {
    // Held locked by the end watch's copy too, until it has written it.
    ::flock(note.get(), LOCK_EX | LOCK_NB);
    group_end::note_end_in(note.get());
  }
  r.fd = record.release();
  r.end_fd = note.release();
  ::fsync(r.folder);
}

LeftLocks settle_left_locks(int folder_fd, const std::filesystem::path& repository) {
  using namespace locks;
  LeftLocks left;
  if (folder_fd < 0) return left;
  std::vector<std::string> names;
  {
    DIR* dir = ::fdopendir(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 3));
    if (dir == nullptr) return left;
    ::rewinddir(dir);
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      if ((name.ends_with(".json") || name.ends_with(".end")) && names.size() < kMostRecords) names.emplace_back(name);
    }
    ::closedir(dir);
  }
  std::optional<RepositoryFolders> repo;
  // Read and looked for once, and only when a lock is about to be removed.
  std::optional<OtherRecords> records;
  std::optional<GitsAtWork> others;
  std::string settling;  // the record held locked while it is settled
  auto nobody_else = [&](const FileId& metadata, const std::string& place) {
    if (!records) records = other_records(folder_fd, settling);
    if (!others) others = gits_at_work(*repo, records->ended_gits);
    const std::string by = others->any() ? others->named() : records->using_it(metadata, place);
    if (left.at_work_by.empty()) left.at_work_by = by;
    return by.empty();
  };
  for (const auto& name : names) {
    if (name.ends_with(".end")) {
      // A note whose record is gone (a start that ended between the two) and that nobody holds.
      const std::string record = name.substr(0, name.size() - 4) + ".json";
      if (std::find(names.begin(), names.end(), record) != names.end()) continue;
      const OwnedFd note = open_record_file(folder_fd, name.c_str(), O_RDONLY);
      struct stat st {};
      if (note && ::fstat(note.get(), &st) == 0 && S_ISREG(st.st_mode) && ::flock(note.get(), LOCK_EX | LOCK_NB) == 0)
        ::unlinkat(folder_fd, name.c_str(), 0);
      continue;
    }
    const OwnedFd fd = open_record_file(folder_fd, name.c_str(), O_RDWR);
    struct stat st {};
    // A record of a process still running (this one's own included) is held locked.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
      continue;
    settling = name;
    const std::string note = name.substr(0, name.size() - 5) + ".end";
    const std::string text = record_bytes(fd.get());
    // A record of an earlier version names locks by a path it holds itself: never acted on.
    std::vector<RecordedGit> gits;
    if (!text.empty()) {
      if (auto parsed = parse_record(text))
        gits = std::move(*parsed);
      else if (nlohmann::json::parse(text, nullptr, false).is_discarded())
        continue;  // what could not be parsed is not removed either
    }
    if (!gits.empty() && !repo) repo = repository_folders(repository);
    const std::optional<long long> end = ended_at(folder_fd, note);
    bool pending = false;
    for (const auto& git : gits) {
      const auto& folders = repo->metadata;
      const auto folder = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.id == git.metadata; });
      if (folder == folders.end()) {
        pending = true;  // another repository's: left for its own project's start
        continue;
      }
      const bool ran = git.pid > 0 && git.start != 0;
      // A git that still runs may make or hold its locks yet: nothing of it is touched, and its
      // record stays.
      const bool running = ran && still_runs({static_cast<pid_t>(git.pid), git.start});
      if (running) pending = true;
      auto tell = [&](Settled s, const std::string& name) {
        const std::filesystem::path path = folder->path / name;
        switch (s) {
          case Settled::Gone:
            break;
          case Settled::NotOurs:
            left.not_ours.push_back(path);
            break;
          case Settled::AnotherUsers:
            left.another_users.push_back(path);
            break;
          case Settled::Unproven:
            left.unproven.push_back(path);
            break;
          case Settled::AtWork:
            // Settled at a start when no other git runs: the record stays for it.
            pending = true;
            left.at_work.push_back(path);
            break;
          case Settled::Removed:
            left.removed.push_back(path);
            break;
        }
      };
      std::vector<std::string> settled;
      for (const auto& [name, id] : git.locks) {
        settled.push_back(name);
        if (running) {
          if (stands(folder->fd.get(), name)) left.held.push_back(folder->path / name);
          continue;
        }
        // The very file git was seen holding: made by it (a lock is made only where none stands).
        // Without a birth time its inode may have been given to a file made since: then it must
        // also have changed last before git ended.
        tell(remove_if_own(
                 folder->fd.get(), name,
                 [&](const file_identity::FileLook& look) {
                   if (look.id != id) return Settled::NotOurs;
                   if (look.id.born) return Settled::Removed;
                   if (!end) return Settled::Unproven;
                   return look.made_by_ns() <= *end ? Settled::Removed : Settled::NotOurs;
                 },
                 [&] { return nobody_else(git.metadata, name); }),
             name);
      }
      // A note whose process never wrote its PID ran no git: nothing of it can stand.
      if (!ran) continue;
      std::vector<PossibleLock> possible = git.possible;
      if (git.temporary_index) possible.push_back({"next-index-" + std::to_string(git.pid) + ".lock", std::nullopt});
      for (const auto& p : possible) {
        if (std::find(settled.begin(), settled.end(), p.name) != settled.end()) continue;
        if (running) {
          if (stands(folder->fd.get(), p.name)) left.held.push_back(folder->path / p.name);
          continue;
        }
        // Made after the note was written (not what stood there then, and no older than the note)
        // and before that git ended (the end watch's note). That tells when it was made, not by
        // whom: a git of Zembra's does not hold its lock for its whole run, and a user's git, or
        // a Zembra that still runs, may have made it in between, hence nobody_else.
        tell(remove_if_own(
                 folder->fd.get(), p.name,
                 [&](const file_identity::FileLook& look) {
                   if (p.before && look.id == *p.before) return Settled::NotOurs;
                   if (look.made_by_ns() < git.at_ns) return Settled::NotOurs;
                   if (!end) return Settled::Unproven;
                   return look.made_by_ns() <= *end ? Settled::Removed : Settled::NotOurs;
                 },
                 [&] { return nobody_else(git.metadata, p.name); }),
             p.name);
      }
    }
    if (!pending) {
      ::unlinkat(folder_fd, name.c_str(), 0);
      ::unlinkat(folder_fd, note.c_str(), 0);
    }
  }
  return left;
}

GitsAtWork others_at_work(int folder_fd, const std::filesystem::path& repository) {
  return gits_at_work(repository_folders(repository), locks::other_records(folder_fd, "").ended_gits, Whose::Anyone);
}

std::string stale_lock_advice() {
  return "Another git process seems to be running in this repository, e.g. an editor opened by 'git commit'. "
         "Please make sure all processes are terminated then try again. If it still fails, a git process may have "
         "crashed in this repository earlier: remove the file manually to continue";
}

std::string stale_lock_text(const std::filesystem::path& lock) {
  return "Unable to create '" + lock.string() + "': File exists. " + stale_lock_advice();
}

}  // namespace git
