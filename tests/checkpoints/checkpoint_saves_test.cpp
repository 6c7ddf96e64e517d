#include "checkpoints/checkpoint_saves.hpp"

#include "checkpoints/checkpoints_fixture.hpp"

namespace zembra::checkpoints_testing {
namespace {

TEST_F(CheckpointsTest, CopyWhosePlaceIsTakenIsStoredAsideAndStillRestored) {
  // A command of the goal turns a folder into a file between two first copies: the second copy
  // cannot lie at files/<path>.
  write_file(root_ / "a/b", "inner\n");
  const std::string id = create({"a/b"});
  goal_command("rm -r a && printf 'now a file\\n' > a");
  add("a");
  const auto entries = read_manifest_entries(folder(id) / "checkpoint_manifest.jsonl");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["copy"], "copies/0");
  EXPECT_EQ(read_file(folder(id) / "copies/0"), "now a file\n");

  goal_write("a", "changed\n");
  try {
    revert();
    FAIL() << "expected a CheckpointRevertError";
  } catch (const CheckpointRevertError& e) {
    ASSERT_EQ(e.failures().size(), 1u);
    EXPECT_EQ(e.failures()[0].path, "a/b");
    EXPECT_EQ(e.failures()[0].reason, "'a' is not a folder");
  }
  EXPECT_EQ(read_file(root_ / "a"), "now a file\n");
}


// A save the user makes in a goal's file while no command of the goal runs is the user's, whenever
// it was made: before a command that changes nothing, between two commands, or before the command
// that was running when the program was killed. What the goal's own commands changed is still put
// back, noted as each ended (through the commands' own runner, as the shell tools and stages run them).
TEST_F(CheckpointsTest, ASaveMadeWhileNoCommandOfTheGoalRanIsTheUsers) {
  for (const char* name : {"a", "b", "c"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + " before\n");
  const std::string id = create({"a.txt", "b.txt", "c.txt"});
  for (const char* name : {"a", "b", "c"}) goal_write(std::string(name) + ".txt", std::string(name) + " by the goal\n");
  goal_command("true");
  write_file(root_ / "a.txt", "a by the user\n");
  goal_command("true");
  goal_command("echo c by a command > c.txt");
  write_file(root_ / "b.txt", "b by the user\n");
  // Running, changing nothing, when the program is killed.
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  orphan(folder(id));

  const auto ui = start_up_answering("r");
  EXPECT_EQ(ui->texts_in("yellow"),
            std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt, b.txt, c.txt; changed since, so R "
                                     "keeps: a.txt, b.txt; R to revert them, K to keep"});
  EXPECT_EQ(ui->texts_in("green"),
            std::vector<std::string>{"Reverted the interrupted goal's changes to c.txt; kept, as changed since the goal "
                                     "last changed them: a.txt, b.txt."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a by the user\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b by the user\n");
  EXPECT_EQ(read_file(root_ / "c.txt"), "c before\n");
}


// A save of the user's in a goal's file, made while the goal ran, that a later change of the goal's
// wrote over: a revert gives the save back, not what stood there before the goal, whether R after a
// kill or the revert of a failed attempt, and the older checkpoints of a chain leave it so. Where the
// save's bytes were not kept (a folder, a file too large to copy), the path keeps what the goal left,
// named, and nothing older is put back over it.
TEST_F(CheckpointsTest, ASaveTheGoalWroteOverIsWhatARevertGivesBack) {
  const std::string save = "the user's save\n";
  const std::string by_command = "by a command\n";
  const std::string overwrite = "printf 'by a command\\n' > f.txt";
  std::string big;
  for (int i = 0; i < 150; ++i) big += "line " + std::to_string(i) + "\n";
  // After the goal's first write of f.txt, as its first checkpoint follows it.
  auto user_saves = [&] { write_file(root_ / "f.txt", save); };
  // An automatic checkpoint cut by a long write of another file, following f.txt too.
  auto cut = [&] {
    record("f.txt", "before\n", "by the goal\n");
    const std::string before = issue()[CHECKPOINT_ID_KEY].get<std::string>();
    goal_write("big.txt", big);
    record("big.txt", "", big);
    ASSERT_NE(issue()[CHECKPOINT_ID_KEY], before) << "the write crossed the threshold";
  };
  enum class Ends { Saved, Before, Nothing, Link, KeptAsTheGoalLeftIt };
  struct Case {
    const char* name;
    std::function<void()> goal;
    Ends ends;
  };
  const Case cases[] = {
      {"a save between two commands, the later one writing over it",
       [&] {
         goal_command("true");
         user_saves();
         goal_command(overwrite);
       },
       Ends::Saved},
      {"no save", [&] { goal_command(overwrite); }, Ends::Before},
      {"a save, then a file tool's write, then a command",
       [&] {
         user_saves();
         goal_write("f.txt", "by the goal again\n");
         goal_command(overwrite);
       },
       Ends::Saved},
      {"a save written over twice, by two commands",
       [&] {
         user_saves();
         goal_command(overwrite);
         goal_command("printf 'by another command\\n' > f.txt");
       },
       Ends::Saved},
      {"a removal, the file made again by a command",
       [&] {
         fs::remove(root_ / "f.txt");
         goal_command(overwrite);
       },
       Ends::Nothing},
      {"a link in its place, replaced by a command",
       [&] {
         fs::remove(root_ / "f.txt");
         fs::create_symlink("elsewhere.txt", root_ / "f.txt");
         goal_command("rm f.txt; " + overwrite);
       },
       Ends::Link},
      {"a folder in its place, replaced by a command",
       [&] {
         fs::remove(root_ / "f.txt");
         write_file(root_ / "f.txt/inner.txt", "inner\n");
         goal_command("rm -r f.txt; " + overwrite);
       },
       Ends::KeptAsTheGoalLeftIt},
      {"a save too large to copy",
       [&] {
         write_file(root_ / "f.txt", std::string((std::size_t{32} << 20) + 1, 'u'));
         goal_command(overwrite);
       },
       Ends::KeptAsTheGoalLeftIt},
      {"two checkpoints, the save found as the newer one follows f.txt",
       [&] {
         cut();
         user_saves();
         goal_command(overwrite);
       },
       Ends::Saved},
      {"two checkpoints, the newer one cut over the save",
       [&] {
         record("f.txt", "before\n", "by the goal\n");
         user_saves();
         const std::string before = issue()[CHECKPOINT_ID_KEY].get<std::string>();
         goal_write("big.txt", big);
         record("big.txt", "", big);
         ASSERT_NE(issue()[CHECKPOINT_ID_KEY], before) << "the write crossed the threshold";
         goal_command(overwrite);
       },
       Ends::Saved},
      {"two checkpoints, no save",
       [&] {
         cut();
         goal_command(overwrite);
       },
       Ends::Before},
  };
  const fs::path projects = base_ / "projects";
  int n = 0;
  for (const Case& c : cases) {
    for (const bool after_a_kill : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (after_a_kill ? ", R after a kill" : ", a failed attempt's revert"));
      root_ = projects / std::to_string(n++);
      get_project_state().project_root = root_;
      issue() = Json{{"goal", "test"}, {"modified_files", Json::array()}};
      write_file(root_ / "f.txt", "before\n");
      const std::string first = create({"f.txt"});
      goal_write("f.txt", "by the goal\n");
      c.goal();
      if (HasFatalFailure()) return;
      std::string said;
      if (after_a_kill) {
        for (const auto& entry : fs::directory_iterator(store()))
          if (entry.is_directory()) orphan(entry.path());
        const auto ui = start_up_answering("r");
        said = ui->all_text();
        EXPECT_EQ(fs::exists(folder(first)), c.ends == Ends::KeptAsTheGoalLeftIt) << said;
      } else {
        issue()[LINE_CHANGE_COUNT_KEY] = 0;
        try {
          revert();
        } catch (const CheckpointRevertError& e) {
          said = e.what();
        }
        EXPECT_EQ(issue()[CHECKPOINT_ID_KEY], first);
      }
      close_goal_checkpoints();
      const fs::path f = root_ / "f.txt";
      EXPECT_FALSE(fs::exists(root_ / "big.txt"));
      switch (c.ends) {
        case Ends::Saved:
          EXPECT_EQ(read_file(f), save) << said;
          break;
        case Ends::Before:
          EXPECT_EQ(read_file(f), "before\n") << said;
          break;
        case Ends::Nothing:
          EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << said;
          break;
        case Ends::Link:
          EXPECT_TRUE(fs::is_symlink(f)) << said;
          if (fs::is_symlink(f)) EXPECT_EQ(fs::read_symlink(f), "elsewhere.txt");
          break;
        case Ends::KeptAsTheGoalLeftIt:
          EXPECT_EQ(read_file(f), by_command);
          EXPECT_THAT(said, ::testing::HasSubstr(after_a_kill ? "kept f.txt" : "f.txt")) << said;
          break;
      }
    }
  }
}


// A failed attempt's revert judges each path as R does: one that holds something other than what
// the goal's own writers (its file tools, its commands) last left there is the user's, kept as it
// stands by every checkpoint of the chain, and named on the screen; what the goal's writers left is
// put back. g.txt, which the goal wrote too, is put back in every case.
TEST_F(CheckpointsTest, AFailedAttemptsRevertKeepsWhatTheUserChangedAfterTheGoalsLastChange) {
  const std::string save = "the user's save\n";
  const std::string kept_line = "Kept, as changed since the goal last changed them: f.txt.";
  std::string big;
  for (int i = 0; i < 150; ++i) big += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::function<void()> after_the_goals_writes;
    std::optional<std::string> f_ends;  // none: no f.txt
    std::string named;                  // what the log says of it, as a warning; empty: nothing
  };
  const Case cases[] = {
      {"a save after the goal's last write by a file tool", [&] { write_file(root_ / "f.txt", save); }, save, kept_line},
      {"a save after a command of the goal wrote it",
       [&] {
         goal_command("printf 'by a command\\n' > f.txt");
         write_file(root_ / "f.txt", save);
       },
       save, kept_line},
      {"a removal by the user", [&] { fs::remove(root_ / "f.txt"); }, std::nullopt, kept_line},
      {"a save after the goal's last write, in a chain of two checkpoints",
       [&] {
         const std::string first = issue()[CHECKPOINT_ID_KEY].get<std::string>();
         goal_write("big.txt", big);
         record("big.txt", "", big);
         ASSERT_NE(issue()[CHECKPOINT_ID_KEY], first) << "the write crossed the threshold";
         goal_write("f.txt", "by the goal again\n");
         write_file(root_ / "f.txt", save);
       },
       save, kept_line},
      {"a save after a command wrote over an earlier save",
       [&] {
         write_file(root_ / "f.txt", "an earlier save\n");
         goal_command("printf 'by a command\\n' > f.txt");
         write_file(root_ / "f.txt", save);
       },
       save, kept_line},
      {"a command whose end could not be noted",
       [&] {
         const fs::path seal = checkpoint_seal::folder_for(fs::canonical(root_)) /
                               (issue()[CHECKPOINT_ID_KEY].get<std::string>() + ".jsonl");
         const GoalCommandNote ran = rt::run_until_complete(GoalCommandNote::opened());
         write_file(root_ / "f.txt", "by a command\n");
         const testkit::FileSizeLimit limit(fs::file_size(seal) + 10);
         ran.closed();
       },
       "by a command\n",
       "Kept f.txt, changed as a command of the goal ended (by it or since: that cannot be told)."},
      {"only the goal's own changes: a command's write, a command's removal, a new file",
       [&] {
         goal_command("printf 'by a command\\n' > f.txt; rm g.txt");
         goal_write("h.txt", "made by the goal\n");
       },
       "before\n", ""},
  };
  const fs::path projects = base_ / "projects";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = projects / std::to_string(n++);
    get_project_state().project_root = root_;
    issue() = Json{{"goal", "test"}, {"modified_files", Json::array()}};
    write_file(root_ / "f.txt", "before\n");
    write_file(root_ / "g.txt", "g before\n");
    const std::string first = create({"f.txt", "g.txt"});
    goal_write("f.txt", "by the goal\n");
    goal_write("g.txt", "g by the goal\n");
    c.after_the_goals_writes();
    if (HasFatalFailure()) return;
    sink_->clear();  // only this case's revert is judged by what it logs
    testkit::RecordingUi ui;
    get_state().tui = &ui;
    EXPECT_NO_THROW(revert());
    get_state().tui = nullptr;
    close_goal_checkpoints();
    if (c.f_ends)
      EXPECT_EQ(read_file(root_ / "f.txt"), *c.f_ends) << ui.all_text();
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "f.txt"))) << ui.all_text();
    EXPECT_EQ(read_file(root_ / "g.txt"), "g before\n");
    EXPECT_FALSE(fs::exists(root_ / "big.txt"));
    EXPECT_FALSE(fs::exists(root_ / "h.txt"));
    EXPECT_EQ(ui.all_text(), "");
    const std::vector<std::string> warned = logged(spdlog::level::warn);
    EXPECT_EQ(std::count(warned.begin(), warned.end(), c.named), c.named.empty() ? 0 : 1)
        << testing::PrintToString(warned);
    EXPECT_EQ(std::count_if(warned.begin(), warned.end(), [](const std::string& w) { return w.starts_with("Kept"); }),
              c.named.empty() ? 0 : 1)
        << testing::PrintToString(warned);
  }
}

}  // namespace
}  // namespace zembra::checkpoints_testing
