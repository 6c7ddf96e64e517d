// The one reader of a process's stat line: the fields after the command name's last ')', whatever
// the name holds; a process that is gone told apart from a line that does not parse.
#include "platform/process/proc_stat.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// A stat line as the kernel writes it: pid, (name), then fields 3 to 52, the ones read here set.
std::string stat_line(const std::string& name, const std::string& state, const std::string& parent,
                      const std::string& group, const std::string& start) {
  std::string line = "4242 (" + name + ") " + state + " " + parent + " " + group;
  for (int field = 6; field <= 52; ++field) line += " " + (field == 22 ? start : std::to_string(field * 3));
  return line + "\n";
}

TEST(ProcStat, ParsesTheFieldsAfterTheNamesLastParenthesis) {
  struct Case {
    const char* what;
    std::string line;
    bool parses;
    char state;
    long long parent, group;
    unsigned long long start;
  };
  const Case cases[] = {
      {"a plain name", stat_line("bash", "S", "1", "4242", "98765"), true, 'S', 1, 4242, 98765},
      // A name that reads like fields: parsed from its first ')' it would say a zombie of init.
      {"a name of parentheses and fields", stat_line("a) Z 1 1 (b", "R", "77", "78", "5"), true, 'R', 77, 78, 5},
      {"a name with a newline", stat_line("x\ny)", "D", "3", "4", "18446744073709551615"), true, 'D', 3, 4,
       18446744073709551615ull},
      {"an empty name", stat_line("", "Z", "0", "0", "0"), true, 'Z', 0, 0, 0},
      // Field n holds n - 2 here.
      {"the start time last, nothing after it", "1 (sh) S 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", true, 'S',
       2, 3, 20},
      {"cut before the start time", "1 (sh) S 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19", false, 0, 0, 0, 0},
      {"a parent that is no number", stat_line("sh", "S", "-1", "3", "4"), false, 0, 0, 0, 0},
      {"a start time that is no number", stat_line("sh", "S", "2", "3", "4x"), false, 0, 0, 0, 0},
      {"no parenthesis", "1 sh S 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22", false, 0, 0, 0, 0},
      {"nothing", "", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proc_stat::Fields fields;
    ASSERT_EQ(proc_stat::parse(c.line.data(), static_cast<long>(c.line.size()), fields), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(fields.state, c.state);
    EXPECT_EQ(fields.parent, c.parent);
    EXPECT_EQ(fields.group, c.group);
    EXPECT_EQ(fields.start, c.start);
  }
}

// A child of this test named like stat fields, held until `release` closes; it ends once released.
struct NamedChild {
  pid_t pid = -1;
  int release = -1;
};

NamedChild start_named_child(const char* name) {
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    ::close(ready[0]);
    ::close(hold[1]);
    ::close(ready[1]);  // named: the test may look
    char byte;
    while (::read(hold[0], &byte, 1) < 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char byte;
  while (::read(ready[0], &byte, 1) < 0) {
  }
  ::close(ready[0]);
  return {pid, hold[1]};
}

TEST(ProcStat, ReadsARunningProcessAZombieAndNothingOnceItIsGone) {
  const NamedChild child = start_named_child("a) Z 1 1 (b");
  ASSERT_GT(child.pid, 0);

  proc_stat::Fields by_pid, by_folder;
  ASSERT_EQ(proc_stat::read(child.pid, by_pid), 1);
  EXPECT_EQ(by_pid.parent, ::getpid());
  EXPECT_EQ(by_pid.group, child.pid);
  EXPECT_NE(by_pid.state, 'Z');
  proc_stat::Fields own;
  ASSERT_EQ(proc_stat::read(::getpid(), own), 1);
  EXPECT_GE(by_pid.start, own.start);

  const int folder = ::open(("/proc/" + std::to_string(child.pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(proc_stat::read_at(folder, by_folder), 1);
  EXPECT_EQ(by_folder.parent, by_pid.parent);
  EXPECT_EQ(by_folder.start, by_pid.start);

  // Ended but not yet reaped: a zombie.
  ::close(child.release);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT), 0);
  proc_stat::Fields zombie;
  ASSERT_EQ(proc_stat::read(child.pid, zombie), 1);
  EXPECT_EQ(zombie.state, 'Z');

  // Reaped: gone, also through the folder opened while it ran (whatever takes its number next).
  ASSERT_EQ(::waitpid(child.pid, nullptr, 0), child.pid);
  proc_stat::Fields gone;
  EXPECT_EQ(proc_stat::read_at(folder, gone), 0);
  ::close(folder);
  EXPECT_EQ(proc_stat::read(0, gone), 0);
  EXPECT_EQ(proc_stat::read(-1, gone), 0);
}

}  // namespace
