// What one end watch costs: the time to start one and have it in place (this program's file
// started anew, up to its word that it waits) and to dismiss it, and the memory it holds while it
// waits. Every sandboxed command of the fallback starts one (the domain way two: the watch and the
// sentinel that proves the domain's scope).
//
// And what its end costs: the time from the end of the program it watches to its end note written
// whole, for a project of 10, 1,000 and 10,000 followed paths (files of 100 per folder), each
// looked at by the watch as it notes what the run's commands left, and with none looked at (the
// time alone, as the watch noted before).
//
// Usage: end_watch_bench [repetitions=200] [--own-file]
// Prints the median and 90th percentile of start and dismissal, and the watch's resident size,
// with this program's own beside it (the watch shares none of it), then the median and 90th
// percentile of the end at each size (a tenth of the repetitions, at least 5). With --own-file,
// watches start as this program's own file, as they do where the kernel will not run a program
// from memory.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_measure.hpp"
#include "platform/process/end_watch.hpp"

namespace {

double ms_since(bench::Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(bench::Clock::now() - t0).count();
}

double percentile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
}

// VmRSS of another process, in kB.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

namespace fs = std::filesystem;

// A project of `count` files, 100 to a folder, and their paths relative to it, in order.
std::vector<std::string> make_project(const fs::path& project, int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const std::string folder = "d" + std::to_string(i / 100);
    fs::create_directories(project / folder);
    const std::string path = folder + "/f" + std::to_string(i % 100) + ".txt";
    std::ofstream(project / path) << "line " << i << "\n";
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// One end: a child starts the watch and is killed; the time from its kill until the note holds its
// last line. Without `listed`, the watch is given no paths to look at (only the time, as before it
// looked at any). Milliseconds, or a negative number where no watch could be started.
double one_end(const fs::path& project, const fs::path& note_path, const fs::path& list_path, bool listed) {
  const int note = ::open(note_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  const int probe = ::open(project.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  const int list = ::open(list_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int root = ::open(project.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (note < 0 || probe < 0 || list < 0 || root < 0) return -1;
  end_watch::Parting parting;
  parting.write_one_to = note;
  parting.stamp_from = probe;
  parting.paths_in = listed ? list : -1;
  parting.paths_below = listed ? root : -1;
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    auto watch = end_watch::Watch::start(parting);
    const char word = watch ? '1' : '0';
    (void)!::write(ready[1], &word, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char word = '0';
  (void)!::read(ready[0], &word, 1);
  ::close(ready[0]);
  for (const int fd : {note, probe, list, root}) ::close(fd);
  const auto t0 = bench::Clock::now();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (word != '1') return -1;
  // Its last byte, the time's line's end: read alone, so that the wait costs the same at any size.
  const int seen = ::open(note_path.c_str(), O_RDONLY | O_CLOEXEC);
  for (;;) {
    struct stat st {};
    char last = 0;
    if (::fstat(seen, &st) == 0 && st.st_size > 0 && ::pread(seen, &last, 1, st.st_size - 1) == 1 && last == '\n')
      break;
    ::usleep(50);
  }
  ::close(seen);
  const double ms = ms_since(t0);
  while (::waitpid(-1, nullptr, 0) > 0) {  // the watch, ours as the subreaper, once it has ended
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--own-file")
      end_watch::start_as_own_file_for_tests(true);
    else
      repetitions = std::max(1, std::atoi(argv[i]));
  }
  std::printf("machine load: %s", bench::machine_load().c_str());
  std::vector<double> starts, dismissals;
  long watch_rss = 0;
  for (int i = 0; i < repetitions + 3; ++i) {
    const auto t0 = bench::Clock::now();
    auto watch = end_watch::Watch::start({});
    const double started = ms_since(t0);
    if (!watch) {
      std::perror("Watch::start");
      return 1;
    }
    if (i == 0) watch_rss = rss_kb(watch->pid());
    const auto t1 = bench::Clock::now();
    watch->dismiss();
    const double dismissed = ms_since(t1);
    if (i >= 3) {  // warm-up left out
      starts.push_back(started);
      dismissals.push_back(dismissed);
    }
  }
  std::printf("start, until in place: median %.2f ms, p90 %.2f ms\n", percentile(starts, 0.5), percentile(starts, 0.9));
  std::printf("dismissal: median %.2f ms, p90 %.2f ms\n", percentile(dismissals, 0.5), percentile(dismissals, 0.9));
  std::printf("a waiting watch's resident size: %ld kB (this program's: %.0f kB)\n", watch_rss,
              bench::status_mb("VmRSS:") * 1024);

  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const fs::path base = fs::temp_directory_path() / ("end_watch_bench." + std::to_string(::getpid()));
  for (const int count : {10, 1000, 10000}) {
    fs::remove_all(base);
    fs::create_directories(base / "state");
    const auto paths = make_project(base / "project", count);
    {
      std::ofstream list(base / "state" / "commands.paths", std::ios::binary);
      for (const auto& path : paths) list << path << '\0';
    }
    for (const bool listed : {false, true}) {
      std::vector<double> ends;
      for (int i = 0; i < std::max(5, repetitions / 10) + 1; ++i) {
        const double ms =
            one_end(base / "project", base / "state" / "commands.end", base / "state" / "commands.paths", listed);
        if (ms < 0) {
          std::fprintf(stderr, "no watch could be started\n");
          fs::remove_all(base);
          return 1;
        }
        if (i > 0) ends.push_back(ms);
      }
      std::printf("end, %d followed paths, %s: median %.2f ms, p90 %.2f ms\n", count,
                  listed ? "each looked at" : "none looked at", percentile(ends, 0.5), percentile(ends, 0.9));
    }
  }
  fs::remove_all(base);
  return 0;
}
