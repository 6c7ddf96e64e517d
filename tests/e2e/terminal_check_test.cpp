// The real zembra binary on terminals it cannot draw on: one line naming TERM, a non-zero exit,
// and no full screen. A command-line goal run draws the full screen too, so it is refused alike.
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_tmux.hpp"

namespace zembra::test {
namespace {

struct DumbTerminalCase {
  const char* name;
  // TERM as the program sees it; nullptr: unset.
  const char* term;
  bool goal_run;
  const char* expected_line;
};

class TerminalWithoutCursorAddressing : public ::testing::TestWithParam<DumbTerminalCase> {
 protected:
  TempDir home_;
  TempDir project_;
};

TEST_P(TerminalWithoutCursorAddressing, SaysSoInOneLineAndExitsNonZero) {
  const DumbTerminalCase& c = GetParam();
  // A terminal the database knows, with a screen size and clearing but no cursor addressing:
  // compiled into a private terminfo folder, as a user's own entry would be.
  const auto terminfo = home_.path() / "terminfo";
  {
    std::ofstream src(home_.path() / "nocup.src");
    src << "nocup|a glass terminal without cursor addressing,\n\tam, cols#80, lines#24,\n"
           "\tbel=^G, clear=\\E[H\\E[2J, cr=\\r, cud1=\\n, ind=\\n,\n";
  }
  auto tic = run_command({"tic", "-x", "-o", terminfo.string(), (home_.path() / "nocup.src").string()});
  ASSERT_EQ(tic.status, 0) << tic.output;
  {
    std::ofstream goal(project_.path() / "goal.txt");
    goal << "Add a greet(name) function to app.py\n";
  }

  // The pane's shell runs `env <assignments> <argv>`; a second `env -u TERM` unsets it.
  std::vector<std::string> argv;
  std::map<std::string, std::string> env{{"HOME", home_.path().string()},
                                         {"ZEMBRA_LOG_DIR", (home_.path() / "logs").string()},
                                         {"ZEMBRA_README_URL", ""},
                                         {"TERMINFO", terminfo.string()}};
  if (c.term) env["TERM"] = c.term;
  else argv = {"env", "-u", "TERM"};
  argv.push_back(zembra_binary().string());
  if (c.goal_run) argv.insert(argv.end(), {"--goal", "goal.txt", "--exit"});

  TmuxSession app(argv, project_.path(), env);
  ASSERT_TRUE(app.wait_for_exit()) << app.capture();
  EXPECT_EQ(app.exit_status(), 1);
  const std::string screen = app.capture();
  EXPECT_NE(screen.find(c.expected_line), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Enter a command"), std::string::npos) << screen;
  // Nothing ran: no settings file, no goal work in the project.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".zembra.json"));
  EXPECT_FALSE(std::filesystem::exists(project_.path() / ".zembra"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalWithoutCursorAddressing,
    ::testing::Values(
        DumbTerminalCase{"Dumb", "dumb", false,
                         "zembra needs a terminal with cursor addressing; TERM=dumb has none."},
        DumbTerminalCase{"Unset", nullptr, false,
                         "zembra needs a terminal with cursor addressing, and TERM is not set."},
        DumbTerminalCase{"Empty", "", false,
                         "zembra needs a terminal with cursor addressing, and TERM is not set."},
        DumbTerminalCase{"KnownWithoutCup", "nocup", false,
                         "zembra needs a terminal with cursor addressing; TERM=nocup has none."},
        DumbTerminalCase{"GoalRunOnDumb", "dumb", true,
                         "zembra needs a terminal with cursor addressing; TERM=dumb has none."}),
    [](const ::testing::TestParamInfo<DumbTerminalCase>& info) { return std::string(info.param.name); });

// A terminal the database does not know is given the benefit of the doubt: it starts as before.
TEST(TerminalUnknownToTerminfo, StartsAsBefore) {
  TempDir home;
  TempDir project;
  TmuxSession app({zembra_binary().string()}, project.path(),
                  {{"HOME", home.path().string()},
                   {"ZEMBRA_LOG_DIR", (home.path() / "logs").string()},
                   {"ZEMBRA_README_URL", ""},
                   {"TERM", "no-such-terminal-here"}});
  EXPECT_TRUE(app.wait_for_text("Enter a command")) << app.last_screen();
  app.send_keys({"C-q"});
  EXPECT_TRUE(app.wait_for_exit()) << app.capture();
}

}  // namespace
}  // namespace zembra::test
