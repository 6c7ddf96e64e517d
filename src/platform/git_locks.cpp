#include "platform/git_locks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace git {
namespace locks {
namespace {

// A lock noted before it could be made: what stood at its path then, if anything.
struct PossibleLock {
  std::string path;
  std::optional<LockId> before;
};

struct RecordedGit {
  std::string git_dir;
  long long pid = 0;  // 0: the process never got as far as its exec
  unsigned long long start = 0;
  // When the note was made (the coarse real-time clock, which file times are taken from).
  std::int64_t at_sec = 0;
  std::uint32_t at_nsec = 0;
  std::vector<std::pair<std::string, LockId>> locks;  // seen held, with their identity
  std::vector<PossibleLock> possible;
};

struct LockRecords {
  std::mutex mutex;
  std::filesystem::path folder;
  int fd = -1;  // this process's record, held locked while it runs
  int next_id = 0;
  std::map<int, RecordedGit> gits;
};

LockRecords& lock_records() {
  static LockRecords* records = new LockRecords;  // used by gits that may end after static destructors
  return *records;
}

constexpr std::size_t kMostRecordBytes = 256 * 1024;
// Stand-ins for the PID and start time that a starting git's process writes itself: numbers no
// process has, found in the text by their key (a quoted string never holds an unescaped quote).
constexpr long long kPidStandIn = 9007199254740993LL;
constexpr unsigned long long kStartStandIn = 9007199254740995ULL;

nlohmann::json id_json(const LockId& lock) {
  return {{"device", lock.device}, {"inode", lock.inode}, {"born", lock.born_known}, {"sec", lock.sec},
          {"nsec", lock.nsec}};
}

nlohmann::json record_json(const std::map<int, RecordedGit>& gits) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, git] : gits) {
    nlohmann::json locks = nlohmann::json::array();
    for (const auto& [path, lock] : git.locks) {
      auto entry = id_json(lock);
      entry["path"] = path;
      locks.push_back(std::move(entry));
    }
    nlohmann::json possible = nlohmann::json::array();
    for (const auto& p : git.possible)
      possible.push_back({{"path", p.path}, {"before", p.before ? id_json(*p.before) : nlohmann::json()}});
    list.push_back({{"git_dir", git.git_dir},
                    {"pid", git.pid},
                    {"start", git.start},
                    {"at_sec", git.at_sec},
                    {"at_nsec", git.at_nsec},
                    {"locks", std::move(locks)},
                    {"possible", std::move(possible)}});
  }
  return {{"zembra_git_locks", 2}, {"gits", std::move(list)}};
}

// A path that is not UTF-8 is written changed (and so never matches at a later start): the record
// of the others stands all the same.
std::string record_text(const std::map<int, RecordedGit>& gits) {
  return record_json(gits).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Opens this process's record on first need (the caller holds the mutex); false without one.
bool open_record(LockRecords& r) {
  if (r.fd >= 0) return true;
  if (r.folder.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(r.folder, ec);
  std::random_device device;
  const std::uint64_t random = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  const std::filesystem::path file =
      r.folder / (std::to_string(::getpid()) + "-" + std::to_string(random & 0xffffffffffffULL) + ".json");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  r.fd = fd;
  return true;
}

void write_text(LockRecords& r, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::pwrite(r.fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (::ftruncate(r.fd, static_cast<off_t>(written)) != 0) {
    // A record longer than it should be fails to parse, and a later start then removes nothing.
  }
}

// Writes the record as it now stands (the caller holds the mutex). Made on first need.
void write_record(LockRecords& r) {
  if (!open_record(r)) return;
  write_text(r, r.gits.empty() ? std::string() : record_text(r.gits));
}

std::pair<std::int64_t, std::uint32_t> coarse_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return {now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec)};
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

// Whether any process this one can look at holds `path` open. Only asked at a start, of a lock
// that a process which ended may have left.
bool held_open_anywhere(const std::string& path) {
  DIR* proc_folder = ::opendir("/proc");
  if (proc_folder == nullptr) return true;  // cannot tell: leave it
  bool held = false;
  while (!held) {
    const dirent* process = ::readdir(proc_folder);
    if (process == nullptr) break;
    const std::string_view name(process->d_name);
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string fd_folder = "/proc/" + std::string(name) + "/fd";
    DIR* fds = ::opendir(fd_folder.c_str());
    if (fds == nullptr) continue;
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      std::array<char, 4096> target{};
      const std::string link = fd_folder + "/" + entry->d_name;
      const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
      if (length > 0 && std::string_view(target.data(), static_cast<std::size_t>(length)) == path) {
        held = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc_folder);
  return held;
}

// Whether process `pid` runs (a zombie has ended) and started at `start`.
bool process_runs(pid_t pid, unsigned long long start) {
  return proc::start_ticks(pid) == start && not_ended(pid);
}

std::optional<LockId> parse_id(const nlohmann::json& l) {
  if (!l.is_object() || !l.contains("device") || !l["device"].is_number_unsigned() || !l.contains("inode") ||
      !l["inode"].is_number_unsigned() || !l.contains("born") || !l["born"].is_boolean() || !l.contains("sec") ||
      !l["sec"].is_number_integer() || !l.contains("nsec") || !l["nsec"].is_number_unsigned())
    return std::nullopt;
  LockId id;
  id.device = l["device"].get<std::uint64_t>();
  id.inode = l["inode"].get<std::uint64_t>();
  id.born_known = l["born"].get<bool>();
  id.sec = l["sec"].get<std::int64_t>();
  id.nsec = l["nsec"].get<std::uint32_t>();
  return id;
}

std::optional<RecordedGit> parse_recorded_git(const nlohmann::json& git) {
  if (!git.is_object() || !git.contains("git_dir") || !git["git_dir"].is_string() || !git.contains("pid") ||
      !git["pid"].is_number_integer() || !git.contains("start") || !git["start"].is_number_unsigned() ||
      !git.contains("locks") || !git["locks"].is_array())
    return std::nullopt;
  RecordedGit out;
  out.git_dir = git["git_dir"].get<std::string>();
  out.pid = git["pid"].get<long long>();
  out.start = git["start"].get<unsigned long long>();
  // Only a lock file in the metadata folder the record names, by an absolute path.
  auto in_metadata = [&out](const std::string& path) {
    return std::filesystem::path(path).is_absolute() && path.ends_with(".lock") &&
           path.starts_with(out.git_dir + "/") && path.find("/../") == std::string::npos;
  };
  for (const auto& l : git["locks"]) {
    const auto id = parse_id(l);
    if (!id || !l.contains("path") || !l["path"].is_string()) return std::nullopt;
    const std::string path = l["path"].get<std::string>();
    if (!in_metadata(path)) return std::nullopt;
    out.locks.emplace_back(path, *id);
  }
  if (git.contains("possible")) {
    if (!git["possible"].is_array() || !git.contains("at_sec") || !git["at_sec"].is_number_integer() ||
        !git.contains("at_nsec") || !git["at_nsec"].is_number_unsigned())
      return std::nullopt;
    out.at_sec = git["at_sec"].get<std::int64_t>();
    out.at_nsec = git["at_nsec"].get<std::uint32_t>();
    for (const auto& p : git["possible"]) {
      if (!p.is_object() || !p.contains("path") || !p["path"].is_string() || !p.contains("before")) return std::nullopt;
      PossibleLock possible{p["path"].get<std::string>(), std::nullopt};
      if (!in_metadata(possible.path)) return std::nullopt;
      if (!p["before"].is_null() && !(possible.before = parse_id(p["before"]))) return std::nullopt;
      out.possible.push_back(std::move(possible));
    }
  }
  return out;
}

// What becomes of one lock noted before it was made, its process `git` having ended.
enum class Settled { Gone, NotOurs, Held, Removed };
Settled settle_possible(const RecordedGit& git, const PossibleLock& lock) {
  const auto there = lock_id(lock.path);
  if (!there) return Settled::Gone;
  // What stood there before the note, or was made before it, is another's.
  if (lock.before && *there == *lock.before) return Settled::NotOurs;
  if (there->sec + 1 < git.at_sec) return Settled::NotOurs;
  // A git started since (the user's) holds its lock open while it works with it.
  if (held_open_anywhere(lock.path)) return Settled::Held;
  if (lock_id(lock.path) != there) return Settled::NotOurs;
  return ::unlink(lock.path.c_str()) == 0 ? Settled::Removed : Settled::Held;
}

}  // namespace

std::optional<LockId> lock_id(const std::filesystem::path& path, bool follow) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    return std::nullopt;
  if (!S_ISREG(st.stx_mode)) return std::nullopt;
  LockId id;
  id.device = ::makedev(st.stx_dev_major, st.stx_dev_minor);
  id.inode = st.stx_ino;
  id.born_known = (st.stx_mask & STATX_BTIME) != 0;
  const auto& time = id.born_known ? st.stx_btime : st.stx_ctime;
  id.sec = time.tv_sec;
  id.nsec = time.tv_nsec;
  return id;
}

bool not_ended(pid_t pid) {
  std::array<char, 512> stat{};
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::read(fd, stat.data(), stat.size() - 1);
  ::close(fd);
  const std::string_view fields(stat.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  const std::size_t paren = fields.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= fields.size()) return false;
  return fields[paren + 2] != 'Z' && fields[paren + 2] != 'X';
}

GitStart::GitStart(int& id, const std::string& git_dir, const std::string& lock, std::optional<LockId> before)
    : hold_(lock_records().mutex), id_(id) {
  LockRecords& r = lock_records();
  if (r.folder.empty() || !open_record(r)) return;
  if (id_ < 0) id_ = r.next_id++;
  RecordedGit& git = r.gits[id_];
  git.git_dir = git_dir;
  git.pid = kPidStandIn;
  git.start = kStartStandIn;
  std::tie(git.at_sec, git.at_nsec) = coarse_now();
  git.possible = {PossibleLock{lock, before}};
  std::string text = record_text(r.gits);
  git.pid = 0;
  git.start = 0;
  const std::size_t pid_at = make_field(text, "pid", std::to_string(kPidStandIn));
  const std::size_t start_at = make_field(text, "start", std::to_string(kStartStandIn));
  // The note stands before the git's process exists: until it writes its PID, the record says
  // that no git of this note ran.
  write_text(r, text);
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
                       std::vector<std::pair<std::string, LockId>> locks) {
  LockRecords& r = lock_records();
  std::lock_guard lock(r.mutex);
  if (r.folder.empty()) return;
  if (id < 0) id = r.next_id++;
  RecordedGit& git = r.gits[id];
  git.git_dir = git_dir;
  git.pid = pid;
  git.start = start;
  for (auto& held : locks)
    if (std::find(git.locks.begin(), git.locks.end(), held) == git.locks.end()) git.locks.push_back(std::move(held));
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
  if (r.folder.empty()) return -1;
  const bool made = r.fd < 0;
  if (!open_record(r)) return -1;
  const int id = r.next_id++;
  RecordedGit& own = r.gits[id];
  own.git_dir = git_dir;
  own.pid = ::getpid();
  own.start = proc::start_ticks(::getpid());
  std::tie(own.at_sec, own.at_nsec) = coarse_now();
  own.possible = {PossibleLock{lock, std::nullopt}};
  write_record(r);
  // On disk before the lock is: a lock that outlived a power cut is known too.
  ::fdatasync(r.fd);
  if (made) {
    const int folder = ::open(r.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
  }
  return id;
}

}  // namespace locks

void keep_lock_records_in(std::filesystem::path folder) {
  locks::LockRecords& r = locks::lock_records();
  std::lock_guard lock(r.mutex);
  r.folder = std::move(folder);
}

LeftLocks settle_left_locks(const std::filesystem::path& folder) {
  using namespace locks;
  LeftLocks left;
  if (folder.empty()) return left;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json" && files.size() < 10000) files.push_back(it->path());
  for (const auto& file : files) {
    const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A record of a process still running (this one's own included) is held locked.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    std::string text;
    if (static_cast<std::size_t>(st.st_size) <= kMostRecordBytes) {
      text.resize(static_cast<std::size_t>(st.st_size));
      const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
      text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    std::vector<RecordedGit> gits;
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_object() && json.contains("gits") && json["gits"].is_array())
      for (const auto& g : json["gits"])
        if (auto parsed = parse_recorded_git(g)) gits.push_back(std::move(*parsed));
    bool pending = false;
    for (const auto& git : gits) {
      const bool running = git.pid > 0 && git.start != 0 && process_runs(static_cast<pid_t>(git.pid), git.start);
      for (const auto& [path, id] : git.locks) {
        const auto there = lock_id(path);
        if (!there) continue;  // gone already
        if (!(*there == id)) {
          left.not_ours.emplace_back(path);
        } else if (running) {
          left.held.emplace_back(path);
          pending = true;
        } else if (::unlink(path.c_str()) == 0) {
          left.removed.emplace_back(path);
        }
      }
      // A note whose process never wrote its PID ran no git: nothing of it can stand.
      if (git.pid <= 0) continue;
      for (const auto& possible : git.possible) {
        if (std::any_of(git.locks.begin(), git.locks.end(), [&](const auto& l) { return l.first == possible.path; }))
          continue;  // settled above, by its identity
        if (running) {
          if (lock_id(possible.path)) {
            left.held.emplace_back(possible.path);
            pending = true;
          }
          continue;
        }
        switch (settle_possible(git, possible)) {
          case Settled::Gone:
            break;
          case Settled::NotOurs:
            left.not_ours.emplace_back(possible.path);
            break;
          case Settled::Held:
            left.held.emplace_back(possible.path);
            pending = true;
            break;
          case Settled::Removed:
            left.removed.emplace_back(possible.path);
            break;
        }
      }
    }
    if (!pending) ::unlink(file.c_str());
    ::close(fd);
  }
  return left;
}

}  // namespace git
