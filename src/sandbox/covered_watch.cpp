#include "sandbox/covered_watch.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <string_view>
#include <utility>
#include <system_error>

namespace zembra {

namespace fs = std::filesystem;
using ::platform::rooted_fs::OwnedFd;

namespace {

// What changes which file a name leads to: a file or folder made, moved in or out, or removed under
// it; and the folder itself moved or removed.
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr int kMostLinks = 40;  // as the kernel follows them

std::string proc_fd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

std::unique_ptr<CoveredWatch> CoveredWatch::arm(const std::vector<fs::path>& covers, std::string& why) {
  std::unique_ptr<CoveredWatch> w(new CoveredWatch());
  w->covers_ = covers;
  w->inotify_ = OwnedFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  w->stop_ = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w->inotify_ || !w->stop_) {
    why = std::string("no watch of its folder can be had: ") + std::strerror(errno);
    return nullptr;
  }
  // Each name on the way, in the folder it is reached through now, links followed as the bind that
  // covers it follows them when the command starts.
  for (std::size_t i = 0; i < covers.size(); ++i) {
    const fs::path& cover = covers[i];
    auto fail = [&](const std::string& what) {
      why = "the way to the secret '" + cover.string() + "' cannot be watched: " + what;
      return nullptr;
    };
    std::deque<std::string> rest;
    for (const fs::path& part : cover.relative_path()) rest.push_back(part.string());
    OwnedFd here(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!here) return fail(std::strerror(errno));
    int links = 0;
    while (!rest.empty()) {
      const std::string name = std::move(rest.front());
      rest.pop_front();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        OwnedFd up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!up) return fail(std::strerror(errno));
        here = std::move(up);
        continue;
      }
      const int wd = ::inotify_add_watch(w->inotify_.get(), proc_fd(here.get()).c_str(), kFolderEvents);
      if (wd < 0) return fail(std::strerror(errno));
      // The folder held, so that what its names hold can be looked at again.
      OwnedFd held(::fcntl(here.get(), F_DUPFD_CLOEXEC, 0));
      if (!held) return fail(std::strerror(errno));
      w->folders_.push_back(std::move(held));
      Step step{wd, name, i, w->folders_.size() - 1};
      struct stat st {};
      const bool there = ::fstatat(here.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (there) {
        step.dev = st.st_dev;
        step.ino = st.st_ino;
      }
      w->steps_.push_back(std::move(step));
      // Gone already: the watch on its folder tells should it come back.
      if (!there) break;
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMostLinks) return fail(std::strerror(ELOOP));
        char target[PATH_MAX + 1];
        const ssize_t n = ::readlinkat(here.get(), name.c_str(), target, PATH_MAX);
        if (n <= 0) return fail(std::strerror(n < 0 ? errno : ENOENT));
        const fs::path to(std::string(target, static_cast<std::size_t>(n)));
        std::vector<std::string> parts;
        for (const fs::path& part : to.relative_path()) parts.push_back(part.string());
        rest.insert(rest.begin(), parts.begin(), parts.end());
        if (to.is_absolute()) {
          here = OwnedFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
          if (!here) return fail(std::strerror(errno));
        }
        continue;
      }
      if (rest.empty() || !S_ISDIR(st.st_mode)) break;
      OwnedFd next(::openat(here.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return fail(std::strerror(errno));
      here = std::move(next);
    }
  }
  return w;
}

bool CoveredWatch::guard(int pid) {
  pid_ = pid;
  pidfd_ = OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd_) return false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return false;
  }
  return true;
}

CoveredWatch::~CoveredWatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
}

std::string CoveredWatch::ended_why() const {
  std::lock_guard lock(mutex_);
  return ended_why_;
}

void CoveredWatch::changed(std::string why) {
  {
    std::lock_guard lock(mutex_);
    ended_why_ = std::move(why);
  }
  // Bubblewrap, PID 1 of the command's PID namespace or its parent (whose end ends that PID 1):
  // the kernel kills everything in the namespace with it. But only once bubblewrap has been given a
  // processor to end on, and then each of the others in turn: so each process below it is killed
  // here too, at once, as it is found. (What one forks meanwhile ends with the namespace.)
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  kill_below(pid_, pidfd_.get());
}

namespace {

// The parent's process ID of the process /proc shows as `pid`; -1 where it cannot be told.
pid_t parent_of(pid_t pid) {
  char text[512];
  const OwnedFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return -1;
  const std::string_view stat(text, static_cast<std::size_t>(n));
  const std::size_t close = stat.rfind(')');  // after the name, whatever it holds
  if (close == std::string_view::npos || close + 4 >= stat.size()) return -1;
  return static_cast<pid_t>(std::strtol(text + close + 4, nullptr, 10));  // ") S ppid"
}

}  // namespace

void CoveredWatch::kill_below(pid_t root, int root_fd) {
  constexpr std::size_t kMost = 4096;
  auto alive = [](int fd) { return ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0; };
  std::vector<OwnedFd> held;  // each process found, so that its number is checked against it
  std::vector<std::pair<pid_t, int>> queue = {{root, root_fd}};
  while (!queue.empty() && held.size() < kMost) {
    const auto [parent, parent_fd] = queue.back();
    queue.pop_back();
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) continue;
    while (const dirent* t = ::readdir(dir)) {
      if (t->d_name[0] == '.') continue;
      const OwnedFd list(::open((tasks + "/" + t->d_name + "/children").c_str(), O_RDONLY | O_CLOEXEC));
      if (!list) continue;
      char text[4096];
      const ssize_t n = ::read(list.get(), text, sizeof text - 1);
      if (n <= 0) continue;
      text[n] = 0;
      for (char* at = text; *at && held.size() < kMost;) {
        char* end = nullptr;
        const long child = std::strtol(at, &end, 10);
        if (end == at) break;
        at = end;
        // That very process, by a descriptor: a child of the parent as the look at it said, the
        // parent not reaped since (so its number named it), and the child alive after that look
        // (so the look was at it).
        OwnedFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(child), 0)));
        if (!fd || parent_of(static_cast<pid_t>(child)) != parent || !alive(parent_fd) || !alive(fd.get())) continue;
        ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
        queue.emplace_back(static_cast<pid_t>(child), fd.get());
        held.push_back(std::move(fd));
      }
    }
    ::closedir(dir);
  }
}

// Whether the name of `s` holds something else than as the watch began. Any change in its folder
// is looked at so: a rename tells of the name it leaves first, and the one it takes only after, by
// when the new file has long had the name (and the cover is gone).
bool CoveredWatch::moved(const Step& s) const {
  struct stat st {};
  if (::fstatat(folders_[s.folder].get(), s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return s.ino != 0;
  return st.st_dev != s.dev || st.st_ino != s.ino;
}

void CoveredWatch::run() {
  alignas(inotify_event) char buffer[16384];
  auto ended = [&](std::size_t cover) {
    return "The command was ended: the secret '" + covers_[cover].string() +
           "' changed while it ran, which would have let the command read it.";
  };
  for (;;) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      changed("The command was ended: whether the secret '" + covers_.front().string() +
              "' changed while it ran could no longer be watched.");
      return;
    }
    if (fds[1].revents) return;
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        changed("The command was ended: too many files changed while it ran to tell whether the secret '" +
                covers_.front().string() + "' did, which would have let the command read it.");
        return;
      }
      const std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
      for (const Step& s : steps_)
        if (s.wd == e->wd && ((e->mask & kFolderGone) || (!name.empty() && s.name == name) || moved(s))) {
          changed(ended(s.cover));
          return;
        }
    }
  }
}

}  // namespace zembra
