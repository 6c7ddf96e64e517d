#include "platform/process/group_end.hpp"

#include "platform/process/end_watch.hpp"
#include "platform/process/end_watch_program.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <spdlog/spdlog.h>

namespace group_end {

namespace {

using Slot = end_watch::program::GroupSlot;
constexpr int kSlots = end_watch::program::kGroupSlots;

struct Table {
  std::mutex mutex;
  bool tried = false;
  Slot* slots = nullptr;  // shared with the watch's memory file
  std::vector<bool> used;
  bool full_said = false;
  // Never dismissed: at this program's end, however it comes, the watch kills what is left.
  end_watch::Watch* watch = nullptr;
  int end_note = -1;  // written by the watch once it has killed the groups
  int end_stamp = -1;  // the file whose time that note takes, or -1
  int end_paths = -1;  // the list of paths whose state it holds, and their folder, or -1
  int end_paths_below = -1;
  int table_fd = -1;  // the table's memory file, for the watches that write later end notes
  // The watches that write the end notes given once the table's watch was in place: never
  // dismissed either, and held here so that they stay reachable until the program ends.
  std::vector<end_watch::Watch> note_watches;
};

Table& table() {
  static Table* t = new Table;  // outlives every static destructor: a child may end after them
  return *t;
}

// Platform code writes through spdlog's default logger once the program has made that its own.
void log_warning(const std::string& text) {
  const auto current = spdlog::default_logger();
  if (!current || current->name().empty()) return;
  current->clone("process")->warn("{}", text);
}

bool start(Table& t) {
  t.tried = true;
  const int fd = static_cast<int>(::syscall(SYS_memfd_create, "zembra-groups", MFD_CLOEXEC));
  if (fd < 0) {
    log_warning(std::string("Cannot make the table of process groups to end with Zembra: ") + std::strerror(errno) +
                "; git's processes may outlive a Zembra that is killed.");
    return false;
  }
  constexpr std::size_t size = sizeof(Slot) * kSlots;
  void* map = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(size)) == 0)
    map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    const int err = errno;
    ::close(fd);
    log_warning(std::string("Cannot map the table of process groups to end with Zembra: ") + std::strerror(err) +
                "; git's processes may outlive a Zembra that is killed.");
    return false;
  }
  end_watch::Parting parting;
  parting.kill_groups_in = fd;
  parting.write_one_to = t.end_note;
  parting.stamp_from = t.end_stamp;
  parting.paths_in = t.end_paths;
  parting.paths_below = t.end_paths_below;
  auto watch = end_watch::Watch::start(parting);
  const int err = errno;
  if (!watch) {
    ::close(fd);
    ::munmap(map, size);
    log_warning(std::string("Cannot start the watch that ends git's processes with Zembra: ") + std::strerror(err) +
                "; git's processes may outlive a Zembra that is killed.");
    return false;
  }
  t.table_fd = fd;  // the watch keeps its own copy; this one is for the later note watches
  t.slots = static_cast<Slot*>(map);
  t.used.assign(kSlots, false);
  t.watch = new end_watch::Watch(std::move(*watch));
  return true;
}

// A free slot, marked used (the caller holds the mutex); -1 when none is left.
int take_slot(Table& t) {
  if (!t.tried) start(t);
  if (t.slots == nullptr) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (t.used[static_cast<std::size_t>(i)]) continue;
    t.used[static_cast<std::size_t>(i)] = true;
    return i;
  }
  if (!t.full_said) {
    t.full_said = true;
    log_warning("The table of process groups to end with Zembra is full; a git started now may outlive a Zembra "
                "that is killed.");
  }
  return -1;
}

}  // namespace

int enrol(pid_t group, unsigned long long start_ticks) {
  if (group <= 1) return -1;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  const int i = take_slot(t);
  if (i < 0) return -1;
  // The start time first, the group last: a slot the watch reads names a group only once it
  // names the time that tells it apart.
  std::atomic_ref<unsigned long long>(t.slots[i].start_ticks).store(start_ticks, std::memory_order_release);
  std::atomic_ref<long long>(t.slots[i].group).store(group, std::memory_order_release);
  return i;
}

int enrol_watch(pid_t watch, unsigned long long start_ticks) {
  if (watch <= 1) return -1;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (t.slots == nullptr) return -1;
  const int i = take_slot(t);
  if (i < 0) return -1;
  std::atomic_ref<unsigned long long>(t.slots[i].start_ticks).store(start_ticks, std::memory_order_release);
  std::atomic_ref<long long>(t.slots[i].group).store(-static_cast<long long>(watch), std::memory_order_release);
  return i;
}

Reserved reserve() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  Reserved r;
  r.slot = take_slot(t);
  if (r.slot < 0) return r;
  r.group = &t.slots[r.slot].group;
  r.start_ticks = &t.slots[r.slot].start_ticks;
  return r;
}

void prepare() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (!t.tried) start(t);
}

void note_end_in(int fd, int stamp_from, int paths_in, int paths_below) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return;
  auto copy_of = [](int given) { return given >= 0 ? ::fcntl(given, F_DUPFD_CLOEXEC, 3) : -1; };
  const int stamp = copy_of(stamp_from);
  const int paths = copy_of(paths_in);
  const int below = copy_of(paths_below);
  auto close_copies = [&] {
    ::close(copy);
    for (const int given : {stamp, paths, below})
      if (given >= 0) ::close(given);
  };
  if (!t.tried) {
    t.end_note = copy;
    t.end_stamp = stamp;
    t.end_paths = paths;
    t.end_paths_below = below;
    if (!start(t)) {
      close_copies();
      t.end_note = t.end_stamp = t.end_paths = t.end_paths_below = -1;
    }
    return;
  }
  // It kills the groups the table names as well before it writes, so the note, as the first one,
  // comes only after every group enrolled was killed.
  end_watch::Parting parting;
  parting.kill_groups_in = t.table_fd;
  parting.write_one_to = copy;
  parting.stamp_from = stamp;
  parting.paths_in = paths;
  parting.paths_below = below;
  auto watch = end_watch::Watch::start(parting);
  close_copies();
  if (watch) t.note_watches.push_back(std::move(*watch));
}

void release(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (t.slots == nullptr || !t.used[static_cast<std::size_t>(slot)]) return;
  std::atomic_ref<long long>(t.slots[slot].group).store(0, std::memory_order_release);
  t.used[static_cast<std::size_t>(slot)] = false;
}

pid_t watch_pid() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.watch != nullptr ? t.watch->pid() : -1;
}

}  // namespace group_end
