#include "checkpoints/checkpoints_fixture.hpp"

namespace zembra::checkpoints_testing {
namespace {

// An interrupted goal's changes are offered back at start-up: R puts the project back to where the
// goal began (through every checkpoint it took), K keeps the changes; either way the checkpoints
// are then gone.
TEST_F(CheckpointsTest, StartupOffersAnInterruptedGoalsChangesBack) {
  for (const std::string answer : {"r", "k"}) {
    SCOPED_TRACE(answer);
    fs::remove_all(store());
    write_file(root_ / "a.txt", "original\n");
    fs::remove(root_ / "new.txt");
    const std::string first = create({"a.txt"});
    goal_write("a.txt", "half\n");
    const std::string second = create({"a.txt"});
    goal_write("new.txt", "new\n");
    goal_write("a.txt", "more\n");
    orphan(folder(first));
    orphan(folder(second));

    testkit::RecordingUi ui;
    ui.choice_script = {answer};
    start_up_with(ui);
    EXPECT_EQ(ui.texts_in("yellow"),
              std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt, new.txt; R to revert them, K to keep"});
    EXPECT_EQ(ui.choice_requests, (std::vector<std::vector<std::string>>{{"r", "k"}}));
    if (answer == "r") {
      EXPECT_EQ(read_file(root_ / "a.txt"), "original\n");
      EXPECT_FALSE(fs::exists(root_ / "new.txt"));
    } else {
      EXPECT_EQ(read_file(root_ / "a.txt"), "more\n");
      EXPECT_EQ(read_file(root_ / "new.txt"), "new\n");
    }
    EXPECT_FALSE(fs::exists(folder(first)));
    EXPECT_FALSE(fs::exists(folder(second)));
  }
  // Without a terminal to ask, nothing is decided: the leftover stays for the next start.
  const std::string id = create({"a.txt"});
  orphan(folder(id));
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_TRUE(fs::exists(folder(id)));
}


// A checkpoint R kept (for a path a command may have changed) is offered again at the next start,
// with the older ones it stays with: a path the first R put back holds what stood there before the
// goal, so the offer names only the path still undecided, and R puts nothing back.
TEST_F(CheckpointsTest, AReofferedCheckpointNamesOnlyWhatIsStillUndecided) {
  write_file(root_ / "a.txt", "a before\n");
  write_file(root_ / "f.txt", "f before\n");
  const std::string first = create({"a.txt"});
  goal_write("a.txt", "a by the goal\n");
  const std::string second = create({"a.txt"});
  goal_write("a.txt", "a by the goal again\n");
  goal_write("f.txt", "f by the goal\n");
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  write_file(root_ / "f.txt", "f by a command\n");
  orphan(folder(first));
  orphan(folder(second));

  const std::string undecided = "changed as a command of the goal ended, by it or since (which cannot be told), so R "
                                "keeps, with its copy from before the goal: f.txt; R to revert them, K to keep";
  const std::string kept = "kept f.txt, changed as a command of the goal ended (by it or since: that cannot be "
                           "told): its copy from before the goal is .zembra/checkpoints/" + second + "/files/f.txt.";
  {
    const auto ui = start_up_answering("r");
    EXPECT_EQ(ui->texts_in("yellow"),
              std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt, f.txt; " + undecided});
    EXPECT_EQ(ui->texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes to a.txt; " + kept});
  }
  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE(start);
    const auto ui = start_up_answering("r");
    EXPECT_EQ(ui->texts_in("yellow"),
              (std::vector<std::string>{"\nAn interrupted goal left changes in: f.txt; " + undecided,
                                        "Reverted nothing of the interrupted goal's changes; " + kept}));
    EXPECT_EQ(read_file(root_ / "a.txt"), "a before\n");
    EXPECT_EQ(read_file(root_ / "f.txt"), "f by a command\n");
    EXPECT_TRUE(fs::exists(folder(first)));
    EXPECT_TRUE(fs::exists(folder(second)));
  }
  const auto ui = start_up_answering("k");
  EXPECT_EQ(ui->texts_in("yellow"), std::vector<std::string>{"\nAn interrupted goal left changes in: f.txt; " + undecided});
  EXPECT_FALSE(fs::exists(folder(first)));
  EXPECT_FALSE(fs::exists(folder(second)));
}


// An R cut short (the program killed while it reverted) is finished by the next: a path the newest
// checkpoint already put back holds what that checkpoint recorded, which is no one's change.
TEST_F(CheckpointsTest, AnRCutShortIsFinishedByTheNext) {
  write_file(root_ / "a.txt", "a0\n");
  const std::string first = create({"a.txt"});
  goal_write("a.txt", "goal a\n");
  const std::string second = create({"a.txt"});
  goal_write("a.txt", "goal a again\n");
  goal_write("new.txt", "goal new\n");
  orphan(folder(first));
  orphan(folder(second));
  ASSERT_TRUE(revert_checkpoint_folder(root_, second, checkpoint_seal::stored(fs::canonical(root_), second)).failures.empty());
  ASSERT_EQ(read_file(root_ / "a.txt"), "goal a\n");
  ASSERT_FALSE(fs::exists(root_ / "new.txt"));

  const auto ui = start_up_answering("r");
  EXPECT_EQ(ui->texts_in("yellow"),
            std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt, new.txt; R to revert them, K to keep"});
  EXPECT_EQ(ui->texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
}


// Calls `act` with each message logged, in the thread that logs it.
class WatchingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WatchingSink(std::function<void(const std::string&)> act) : act_(std::move(act)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { act_(std::string(msg.payload.data(), msg.payload.size())); }
  void flush_() override {}

 private:
  std::function<void(const std::string&)> act_;
};


// R judges each path right before it puts it back, not all of them first: a save made while R puts
// back the paths before it is kept and named.
TEST_F(CheckpointsTest, RJudgesEachPathRightBeforeItIsPutBack) {
  write_file(root_ / "a.txt", "a0\n");
  write_file(root_ / "b.txt", "b0\n");
  const std::string id = create({"a.txt", "b.txt"});
  goal_write("a.txt", "goal a\n");
  goal_write("b.txt", "goal b\n");
  orphan(folder(id));
  // The user saves b.txt just as R has put a.txt back.
  auto save = std::make_shared<WatchingSink>([&](const std::string& message) {
    if (message == "Restored 'a.txt' from checkpoint.") write_file(root_ / "b.txt", "user b\n");
  });
  logger::add_sink(save);

  const auto ui = start_up_answering("r");
  logger::remove_sink(save);
  EXPECT_EQ(ui->texts_in("green"),
            std::vector<std::string>{
                "Reverted the interrupted goal's changes to a.txt; kept, as changed since the goal last changed them: b.txt."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "user b\n");
}


// While a git works in the repository (its index's lock stands), the offer neither comes nor acts:
// it waits, saying so, and comes once the lock has gone; a lock that stays past the bound is named,
// and the interrupted goal's changes stay for the next start.
TEST_F(CheckpointsTest, StartupOfferWaitsWhileAGitWorksInTheRepository) {
  write_file(root_ / ".gitignore", ".zembra/\n");
  ASSERT_EQ(test::run_command({"git", "-C", root_.string(), "init", "-q", "-b", "main"}).status, 0);
  for (const bool lock_goes : {true, false}) {
    SCOPED_TRACE(lock_goes ? "the lock goes" : "the lock stays");
    fs::remove_all(store());
    write_file(root_ / "a.txt", "original\n");
    const std::string id = create({"a.txt"});
    goal_write("a.txt", "changed\n");
    orphan(folder(id));
    const fs::path lock = root_ / ".git/index.lock";
    write_file(lock, "");

    testkit::RecordingUi ui;
    ui.choice_script = {"r"};
    get_state().tui = &ui;
    rt::run_until_complete([&]() -> rt::awaitable<void> {
      rt::Task offer = rt::spawn(cleanup_checkpoints_on_startup(), "startup offer");
      // The other git ends once the offer has said it waits for it, however long that took.
      if (lock_goes && co_await testkit::co_wait_until([&] { return offer.done() || !ui.texts_in("yellow").empty(); }))
        fs::remove(lock);
      co_await rt::join(offer);
    }());
    get_state().tui = nullptr;
    const auto yellow = ui.texts_in("yellow");
    ASSERT_FALSE(yellow.empty());
    EXPECT_NE(yellow.front().find("A git is at work in this repository ("), std::string::npos) << yellow.front();
    EXPECT_NE(yellow.front().find("index.lock' exists); waiting for it"), std::string::npos) << yellow.front();
    if (lock_goes) {
      EXPECT_EQ(ui.choice_requests.size(), 1u);
      EXPECT_EQ(read_file(root_ / "a.txt"), "original\n");
      EXPECT_FALSE(fs::exists(folder(id)));
    } else {
      ASSERT_EQ(yellow.size(), 2u);
      EXPECT_NE(yellow.back().find("A git is still at work in this repository ("), std::string::npos) << yellow.back();
      EXPECT_TRUE(ui.choice_requests.empty());
      EXPECT_EQ(read_file(root_ / "a.txt"), "changed\n");
      EXPECT_TRUE(fs::exists(folder(id)));
      fs::remove(lock);
      orphan(folder(id));
    }
  }
}


// A git at work in the repository that holds no lock (the user's `git tag -a` in its editor) holds
// the offer back too: it comes once that git has ended.
TEST_F(CheckpointsTest, StartupOfferWaitsForAGitAtWorkThatHoldsNoLock) {
  write_file(root_ / ".gitignore", ".zembra/\n");
  const std::vector<std::string> git{"git", "-C", root_.string(), "-c", "user.name=u", "-c", "user.email=u@example.com"};
  auto run_git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = git;
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_command(argv).status;
  };
  ASSERT_EQ(run_git({"init", "-q", "-b", "main"}), 0);
  ASSERT_EQ(run_git({"commit", "-q", "--allow-empty", "-m", "one"}), 0);
  write_file(root_ / "a.txt", "original\n");
  const std::string id = create({"a.txt"});
  goal_write("a.txt", "changed\n");
  orphan(folder(id));
  const fs::path editor = base_ / "editor.sh";
  write_file(editor, "#!/bin/sh\ntouch \"$0.editing\"\nread line < \"$0.release\"\necho tag > \"$1\"\n");
  fs::permissions(editor, fs::perms::owner_all);
  ASSERT_EQ(::mkfifo((editor.string() + ".release").c_str(), 0600), 0);
  proc::Options o;
  o.argv = git;
  for (const char* arg : {"tag", "-a", "v1"}) o.argv.push_back(arg);
  o.env_overrides = {{"GIT_EDITOR", editor.string()}};
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto tagging = proc::Process::start(o);
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(editor.string() + ".editing"); }));

  testkit::RecordingUi ui;
  ui.choice_script = {"r"};
  get_state().tui = &ui;
  rt::run_until_complete([&]() -> rt::awaitable<void> {
    rt::Task offer = rt::spawn(cleanup_checkpoints_on_startup(), "startup offer");
    // The user's git ends once the offer has said it waits for it.
    if (co_await testkit::co_wait_until([&] { return offer.done() || !ui.texts_in("yellow").empty(); }))
      std::ofstream(editor.string() + ".release") << "go\n";
    co_await rt::join(offer);
  }());
  get_state().tui = nullptr;
  EXPECT_EQ(rt::run_until_complete(tagging.wait()), 0);
  const auto yellow = ui.texts_in("yellow");
  ASSERT_FALSE(yellow.empty());
  EXPECT_NE(yellow.front().find("A git is at work in this repository (git (process " + std::to_string(tagging.pid()) +
                                ") runs in it); waiting for it"),
            std::string::npos)
      << yellow.front();
  EXPECT_EQ(ui.choice_requests.size(), 1u);
  EXPECT_EQ(read_file(root_ / "a.txt"), "original\n");
}


// An interrupted goal's checkpoint is checked against the seal its process left in the user's state
// folder: a forged record is refused by name and nothing is written from it; without any seal,
// nothing at all is written.
TEST_F(CheckpointsTest, TheInterruptedGoalOfferWritesNothingForged) {
  write_file(root_ / "a.txt", "original\n");
  const std::string id = create({"a.txt"});
  goal_write("a.txt", "changed\n");
  orphan(folder(id));
  std::ofstream(folder(id) / "checkpoint_manifest.jsonl", std::ios::app)
      << "{\"filepath\": \".zembrarc\", \"is_new\": false, \"type\": \"file\", \"mode\": 420}\n";
  write_file(folder(id) / "files/.zembrarc", R"({"testing": {"enabled": true, "command": "touch OUTSIDE"}})");
  // The seal lies outside the project, in the user's state folder.
  const fs::path seals = checkpoint_seal::folder_for(root_);
  ASSERT_FALSE(seals.empty());
  EXPECT_TRUE(fs::exists(seals / (id + ".jsonl")));
  EXPECT_NE(seals.string().find((base_ / "home/.local/state/zembra/checkpoint-seals").string()), std::string::npos);

  testkit::RecordingUi ui;
  ui.choice_script = {"r"};
  get_state().tui = &ui;
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_FALSE(fs::exists(root_ / ".zembrarc"));
  EXPECT_EQ(read_file(root_ / "a.txt"), "original\n");
  ASSERT_EQ(ui.texts_in("red").size(), 1u);
  EXPECT_THAT(ui.texts_in("red")[0], HasSubstr(".zembrarc (the checkpoint's record of it was not written by Zembra; refused)"));
  EXPECT_TRUE(fs::exists(folder(id))) << "kept: not everything was reverted";

  // A checkpoint whose seal is gone: R could revert nothing, so nothing is asked and nothing is
  // written; the screen says why, and the offer is not made again at the next start.
  fs::remove(seals / (id + ".jsonl"));
  write_file(root_ / "a.txt", "changed again\n");
  ui.printed.clear();
  ui.choice_script = {"r"};
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_EQ(read_file(root_ / "a.txt"), "changed again\n");
  EXPECT_FALSE(fs::exists(root_ / ".zembrarc"));
  EXPECT_TRUE(ui.texts_in("red").empty());
  EXPECT_EQ(ui.choice_script.size(), 1u) << "no question was asked";
  EXPECT_THAT(ui.all_text(), HasSubstr("They cannot be reverted: the run that was interrupted kept no seal of them"));
  EXPECT_THAT(ui.all_text(), ::testing::Not(HasSubstr("not written by Zembra")));
  ui.printed.clear();
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  get_state().tui = nullptr;
  EXPECT_THAT(ui.all_text(), ::testing::Not(HasSubstr("interrupted goal")));
}


// The start-up offer covers every path that no commit made since the checkpoint changed, whatever
// the goal did to it: a file the user had not committed (untracked, ignored, or a change the goal
// wrote back to what HEAD holds) comes back with R even after the user committed other work. A
// path a commit since changed (the goal's own commit) is neither offered nor written by R, so a
// change the user made after that commit stays; a record holding nothing else is cleared without a
// question. The same holds for a project in a folder below the repository's top.
TEST_F(CheckpointsTest, StartupOffersEveryPathNoCommitSinceChanged) {
  enum class Since { NOTHING, THE_GOALS_COMMIT, ANOTHER_COMMIT };
  struct Case {
    const char* name;
    Since since;
    std::string b_after;                // b.txt when the next start runs
    std::vector<std::string> recorded;  // the paths the goal changed
    std::vector<std::string> offered;   // none: no question at all
    bool below_top = false;
  };
  const std::vector<std::string> all{"a.txt", "b.txt", "c.txt", "u.txt", "x.log"};
  const std::vector<std::string> uncommitted{"a.txt", "u.txt", "x.log"};
  const std::vector<Case> cases{
      {"no_commit_since", Since::NOTHING, "goal b\n", all, all},
      {"another_commit_since", Since::ANOTHER_COMMIT, "goal b\n", all, all},
      {"the_goals_commit", Since::THE_GOALS_COMMIT, "goal b\n", all, uncommitted},
      {"the_goals_commit_then_the_users_edit", Since::THE_GOALS_COMMIT, "later b\n", all, uncommitted},
      {"every_path_committed", Since::THE_GOALS_COMMIT, "later b\n", {"b.txt", "c.txt"}, {}},
      {"another_commit_below_the_top", Since::ANOTHER_COMMIT, "goal b\n", all, all, true},
      {"the_goals_commit_below_the_top", Since::THE_GOALS_COMMIT, "later b\n", all, uncommitted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::remove_all(base_ / ".git");
    fs::create_directories(root_);
    const OfferRepo repo{c.below_top ? base_ : root_, root_};
    write_file(repo.top / ".gitignore", ".zembra/\n*.log\nhome/\n");
    write_file(root_ / "a.txt", "original\n");
    write_file(root_ / "b.txt", "b0\n");
    write_file(root_ / "c.txt", "c0\n");
    ASSERT_EQ(test::run_command({"git", "-C", repo.top.string(), "init", "-q", "-b", "main"}).status, 0);
    repo.git({"add", "-A", "--", repo.top.string()});
    repo.commit("init");
    // The user's own work, none of it committed: a change to a.txt, an untracked and an ignored
    // file.
    write_file(root_ / "a.txt", "user's\n");
    write_file(root_ / "u.txt", "mine\n");
    write_file(root_ / "x.log", "log\n");
    const std::map<std::string, std::optional<std::string>> before{
        {"a.txt", "user's\n"}, {"b.txt", "b0\n"}, {"c.txt", "c0\n"}, {"u.txt", "mine\n"}, {"x.log", "log\n"}};
    const std::string id = create(c.recorded);
    // The goal writes a.txt back to what HEAD holds, changes b.txt and deletes the rest.
    std::map<std::string, std::optional<std::string>> after{
        {"a.txt", "original\n"}, {"b.txt", "goal b\n"}, {"c.txt", std::nullopt}, {"u.txt", std::nullopt},
        {"x.log", std::nullopt}};
    for (const auto& [path, content] : after) {
      if (std::find(c.recorded.begin(), c.recorded.end(), path) == c.recorded.end()) continue;
      if (content)
        goal_write(path, *content);
      else
        goal_remove(path);
    }
    if (c.since == Since::THE_GOALS_COMMIT) {
      // As the auto-commit does: only the goal's paths that git takes.
      repo.git({"add", "-A", "--", "b.txt", "c.txt"});
      repo.commit("goal");
    } else if (c.since == Since::ANOTHER_COMMIT) {
      write_file(root_ / "other.txt", "other\n");
      repo.git({"add", "other.txt"});
      repo.commit("other work");
    }
    write_file(root_ / "b.txt", c.b_after);
    after["b.txt"] = c.b_after;
    orphan(folder(id));

    testkit::RecordingUi ui;
    ui.choice_script = {"r"};
    start_up_with(ui);
    if (c.offered.empty()) {
      EXPECT_TRUE(ui.printed.empty());
      EXPECT_TRUE(ui.choice_requests.empty());
    } else {
      std::string listed;
      for (const auto& path : c.offered) listed += (listed.empty() ? "" : ", ") + path;
      EXPECT_EQ(ui.texts_in("yellow"), std::vector<std::string>{"\nAn interrupted goal left changes in: " + listed +
                                                                 "; R to revert them, K to keep"});
      EXPECT_EQ(ui.texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes."});
    }
    // Only what was offered is put back; the rest stays as it stands.
    for (const auto& path : all) {
      SCOPED_TRACE(path);
      const bool offered = std::find(c.offered.begin(), c.offered.end(), path) != c.offered.end();
      const bool recorded = std::find(c.recorded.begin(), c.recorded.end(), path) != c.recorded.end();
      const std::optional<std::string> expected = offered || !recorded ? before.at(path) : after.at(path);
      EXPECT_EQ(fs::exists(root_ / path), expected.has_value());
      if (expected) EXPECT_EQ(read_file(root_ / path), *expected);
    }
    // HEAD's change is never undone by R.
    if (c.since == Since::THE_GOALS_COMMIT) EXPECT_EQ(repo.git({"show", "HEAD:./b.txt"}).output, "goal b\n");
    EXPECT_FALSE(fs::exists(folder(id)));
    EXPECT_FALSE(fs::exists(checkpoint_seal::folder_for(root_) / (id + ".jsonl")));
  }
}


// Each path is judged against the HEAD noted with the oldest leftover checkpoint that recorded it:
// one a later checkpoint recorded after the user's commit is still offered; on a branch without a
// commit when the checkpoint was made, the first commit changes exactly what it holds. Where the
// noted commit is gone from the repository, nothing can be told, and every path is offered as
// before, so that nothing is dropped unasked.
TEST_F(CheckpointsTest, StartupJudgesEachPathAgainstTheHeadNotedWithItsCheckpoint) {
  const OfferRepo repo{root_, root_};
  auto fresh_repository = [&](bool with_commit) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    write_file(root_ / ".gitignore", ".zembra/\n");
    ASSERT_EQ(repo.git({"init", "-q", "-b", "main"}).status, 0);
    if (!with_commit) return;
    write_file(root_ / "a.txt", "a0\n");
    write_file(root_ / "b.txt", "b0\n");
    repo.git({"add", "-A"});
    repo.commit("init");
  };
  auto start_up = [&](testkit::RecordingUi& ui) {
    ui.choice_script = {"r"};
    start_up_with(ui);
  };
  auto offer_of = [](const std::string& listed) {
    return std::vector<std::string>{"\nAn interrupted goal left changes in: " + listed + "; R to revert them, K to keep"};
  };
  {
    SCOPED_TRACE("a_later_checkpoint_after_the_users_commit");
    fresh_repository(true);
    const std::string first = create({"a.txt"});
    goal_write("a.txt", "goal a\n");
    write_file(root_ / "b.txt", "user's b\n");
    repo.git({"add", "b.txt"});
    repo.commit("the user's");
    const std::string second = create({"b.txt"});
    goal_write("b.txt", "goal b\n");
    orphan(folder(first));
    orphan(folder(second));
    testkit::RecordingUi ui;
    start_up(ui);
    EXPECT_EQ(ui.texts_in("yellow"), offer_of("a.txt, b.txt"));
    EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
    EXPECT_EQ(read_file(root_ / "b.txt"), "user's b\n");
    EXPECT_TRUE(sweep_checkpoint_store(root_).ids.empty());
  }
  {
    // Judged by the newest checkpoint instead, a.txt would look untouched since and R would write
    // the first checkpoint's copy over the user's commit.
    SCOPED_TRACE("one_path_in_two_checkpoints_with_the_users_commit_between");
    fresh_repository(true);
    const std::string first = create({"a.txt", "b.txt"});
    goal_write("a.txt", "goal a\n");
    repo.git({"add", "a.txt"});
    repo.commit("the user's");
    const std::string second = create({"a.txt"});
    ASSERT_NE(first, second);
    goal_write("a.txt", "goal a again\n");
    goal_write("b.txt", "goal b\n");
    orphan(folder(first));
    orphan(folder(second));
    testkit::RecordingUi ui;
    start_up(ui);
    EXPECT_EQ(ui.texts_in("yellow"), offer_of("b.txt"));
    EXPECT_EQ(read_file(root_ / "a.txt"), "goal a again\n");
    EXPECT_EQ(repo.git({"show", "HEAD:a.txt"}).output, "goal a\n");
    EXPECT_EQ(read_file(root_ / "b.txt"), "b0\n");
  }
  {
    SCOPED_TRACE("a_branch_without_a_commit_then");
    fresh_repository(false);
    write_file(root_ / "notes.txt", "mine\n");
    const std::string id = create({"notes.txt", "new.py"});
    goal_remove("notes.txt");
    goal_write("new.py", "goal\n");
    repo.git({"add", "new.py"});
    repo.commit("goal");
    orphan(folder(id));
    testkit::RecordingUi ui;
    start_up(ui);
    EXPECT_EQ(ui.texts_in("yellow"), offer_of("notes.txt"));
    EXPECT_EQ(read_file(root_ / "notes.txt"), "mine\n");
    EXPECT_EQ(read_file(root_ / "new.py"), "goal\n");
  }
  {
    SCOPED_TRACE("the_noted_commit_gone");
    fresh_repository(true);
    const std::string id = create({"a.txt", "b.txt"});
    goal_write("a.txt", "goal a\n");
    goal_write("b.txt", "goal b\n");
    // History rewritten and the old commits pruned: the noted commit is no more.
    repo.git({"checkout", "-q", "--orphan", "rewritten"});
    repo.git({"add", "-A"});
    repo.commit("rewritten");
    repo.git({"branch", "-q", "-D", "main"});
    repo.git({"reflog", "expire", "--expire=now", "--all"});
    ASSERT_EQ(repo.git({"gc", "-q", "--prune=now"}).status, 0);
    orphan(folder(id));
    testkit::RecordingUi ui;
    start_up(ui);
    EXPECT_EQ(ui.texts_in("yellow"), offer_of("a.txt, b.txt"));
    EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
    EXPECT_TRUE(any_logged(spdlog::level::warn, "Cannot tell which of the interrupted goal's changes"));
  }
}


// A goal that ended marks its checkpoints closed: they are not offered after the instance ends.
TEST_F(CheckpointsTest, AClosedGoalsCheckpointsAreNotOfferedBack) {
  write_file(root_ / "a.txt", "a\n");
  const std::string id = create({"a.txt"});
  close_goal_checkpoints();
  orphan(folder(id));
  EXPECT_TRUE(fs::exists(folder(id) / CHECKPOINT_CLOSED_FILE));
  EXPECT_TRUE(sweep_checkpoint_store(root_).ids.empty());
  EXPECT_FALSE(fs::exists(folder(id)));
}


// After a failed attempt's revert, the next attempt records into the first checkpoint of the chain:
// killed then, R puts back what the second attempt's file tools changed, not only the first's, for
// the newer checkpoints of the first attempt are gone with its revert.
TEST_F(CheckpointsTest, AnInterruptedAttemptAfterARevertIsPutBackWhole) {
  write_file(root_ / "a.txt", "a\n");
  const std::string base = create({"a.txt"});
  std::string big;
  for (int i = 0; i < 150; ++i) big += "line " + std::to_string(i) + "\n";
  goal_write("big.txt", big);
  record("big.txt", "", big);
  const std::string newer = issue()[CHECKPOINT_ID_KEY].get<std::string>();
  ASSERT_NE(newer, base) << "the write crossed the threshold";
  goal_write("a.txt", "first attempt\n");
  revert();
  ASSERT_EQ(read_file(root_ / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(folder(newer))) << "what the reverted attempt cut is done with";

  goal_write("a.txt", "second attempt\n");
  goal_write("c.txt", "made by the second attempt\n");
  goal_command("echo by a command > a.txt");
  orphan(folder(base));
  const auto ui = start_up_answering("r");
  EXPECT_EQ(read_file(root_ / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(root_ / "c.txt"));
  EXPECT_FALSE(fs::exists(root_ / "big.txt"));
}


// The user saves a.txt after the goal's last change to it, while the goal still runs (a command of
// the goal then starts and ends); the goal is killed. R keeps the save and names it as the revert
// of a failed attempt does: nothing says when the goal ended.
TEST_F(CheckpointsTest, RNamesASaveMadeWhileTheGoalRanInTheFailedAttemptsWords) {
  const std::string id = goal_wrote({"a", "b"});
  write_file(root_ / "a.txt", "a saved by the user\n");
  {
    const GoalCommandNote command = rt::run_until_complete(GoalCommandNote::opened());
    command.closed();
  }
  orphan(folder(id));

  const auto ui = start_up_answering("r");
  EXPECT_EQ(ui->texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes to b.txt; kept, as "
                                                            "changed since the goal last changed them: a.txt."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a saved by the user\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b before\n");
}

}  // namespace
}  // namespace zembra::checkpoints_testing
