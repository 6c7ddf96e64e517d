#include "checkpoints/checkpoint_seal.hpp"

#include "checkpoints/checkpoints_fixture.hpp"

namespace zembra::checkpoints_testing {
namespace {

// Which files the goal changed is judged by the copies this process stored: a planted copy equal
// to the changed file hides nothing.
TEST_F(CheckpointsTest, ChangedPathsAreJudgedBySealedCopiesOnly) {
  write_file(root_ / "a.txt", "original\n");
  write_file(root_ / "b.txt", "same\n");
  create({"a.txt", "b.txt"});
  write_file(root_ / "a.txt", "changed\n");
  auto changed = [&] { return rt::run_until_complete(paths_changed_during_goal({"a.txt", "b.txt"})); };
  EXPECT_EQ(changed(), std::vector<std::string>{"a.txt"});
  write_file(folder(issue()["checkpoint_id"].get<std::string>()) / "files/a.txt", "changed\n");
  EXPECT_EQ(changed(), std::vector<std::string>{"a.txt"});
}


// A seal written before what the goal made was noted (an earlier version's, left by a goal it ran)
// follows no path: R puts every path back as it did then, and the offer names nothing as kept.
TEST_F(CheckpointsTest, ASealOfAnEarlierVersionIsRevertedAsBefore) {
  write_file(root_ / "a.txt", "a0\n");
  const std::string id = create({"a.txt"});
  goal_write("a.txt", "goal a\n");
  orphan(folder(id));
  const fs::path seal = checkpoint_seal::folder_for(fs::canonical(root_)) / (id + ".jsonl");
  std::string earlier;
  {
    std::ifstream in(seal);
    for (std::string line; std::getline(in, line);) {
      auto record = nlohmann::json::parse(line);
      if (record.contains("making") || record.contains("made") || record.contains("sequence")) continue;
      record.erase("holds");
      earlier += record.dump() + "\n";
    }
  }
  ASSERT_NE(earlier.find("\"line\""), std::string::npos);
  write_file(seal, earlier);
  write_file(root_ / "a.txt", "user a\n");

  testkit::RecordingUi ui;
  ui.choice_script = {"r"};
  start_up_with(ui);
  EXPECT_EQ(ui.texts_in("yellow"),
            std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt; R to revert them, K to keep"});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
}


// Checkpoints are ordered by the sequence their seals record, never by the local time in their
// names: across the end of summer time (here two time zones an hour apart) the later checkpoint's
// name sorts first, and R still puts the file back as the first checkpoint recorded it, not in a
// middle state of the goal. A seal of an earlier version, which records no sequence, is older than
// any that does.
TEST_F(CheckpointsTest, CheckpointsAreOrderedByTheirSequenceNeverByTheClock) {
  for (const bool earlier_version : {false, true}) {
    SCOPED_TRACE(earlier_version ? "the first seal is an earlier version's" : "both seals record their sequence");
    fs::remove_all(store());
    write_file(root_ / "a.txt", "a0\n");
    auto create_in = [&](const char* zone, std::vector<std::string> files) {
      const testkit::ScopedEnv tz("TZ", zone);
      ::tzset();
      std::string id = create(std::move(files));
      return id;
    };
    const std::string first = create_in("UTC0", {"a.txt"});
    goal_write("a.txt", "goal a\n");
    const std::string second = create_in("UTC+1", {"a.txt"});  // an hour behind
    ::tzset();
    goal_write("a.txt", "goal a again\n");
    ASSERT_LT(second, first);
    if (earlier_version) {
      const fs::path seal = checkpoint_seal::folder_for(fs::canonical(root_)) / (first + ".jsonl");
      std::string kept;
      std::ifstream in(seal);
      for (std::string line; std::getline(in, line);)
        if (line.find("\"sequence\"") == std::string::npos) kept += line + "\n";
      write_file(seal, kept);
    }
    orphan(folder(first));
    orphan(folder(second));
    EXPECT_EQ(sweep_checkpoint_store(root_).ids, (std::vector<std::string>{first, second}));

    const auto ui = start_up_answering("r");
    EXPECT_EQ(ui->texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes."});
    EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
  }
}


// A change whose note that it was made cannot be kept (the seal is at the file-size limit) stands,
// and a later start still takes what the path holds for the goal's: the note before the change named
// it. What could be written of the note is taken back, so no later note runs into it.
TEST_F(CheckpointsTest, AChangeWhoseMadeNoteCannotBeKeptIsStillTheGoals) {
  write_file(root_ / "a.txt", "a0\n");
  const std::string id = create({"a.txt"});
  const fs::path seal = checkpoint_seal::folder_for(fs::canonical(root_)) / (id + ".jsonl");
  ChangeNote note = rt::run_until_complete(add_file_to_checkpoint("a.txt"));
  note.before_write("goal a\n");
  const std::string noted = read_file(seal);
  {
    const testkit::FileSizeLimit limit(noted.size() + 10);
    write_file(root_ / "a.txt", "goal a\n");
    EXPECT_NO_THROW(note.made());
  }
  EXPECT_EQ(read_file(seal), noted);
  EXPECT_TRUE(any_logged(spdlog::level::warn, "'a.txt' was changed, but its note in checkpoint " + id));
  orphan(folder(id));

  const auto ui = start_up_answering("r");
  EXPECT_EQ(ui->texts_in("yellow"),
            std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt; R to revert them, K to keep"});
  EXPECT_EQ(ui->texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
}


// What is kept for a later start (checkpoint seals, the kept index) is kept only in a folder no
// command run without approval can write, judged by identity: where ~/.local/state (or a folder
// below it) leads into the project, ~/.cache or a command's run folder in the temporary folder,
// Zembra's own folder in the temporary folder is used instead, nothing planted in the usual one is
// read, and the log says why once. The temporary folder itself is no such place.
TEST_F(CheckpointsTest, TheStateFolderIsTrustedOnlyWhereNoUnapprovedCommandCanWrite) {
  const fs::path home = base_ / "home";
  const fs::path state = home / ".local/state";
  const fs::path fallback = base_ / "tmp" / ("zembra-state-" + std::to_string(::geteuid()));
  struct Case {
    const char* name;
    std::function<void()> arrange;  // makes ~/.local/state (or a link below it)
    std::string why;                // what the log names; empty: the usual folder is used
  };
  // ~/.local/state as a link to the folder `target`, made first.
  const auto link_to = [&](fs::path target) {
    return [&state, target] {
      fs::create_directories(target);
      fs::create_symlink(target, state);
    };
  };
  const std::vector<Case> cases{
      {"a_folder", [&] { fs::create_directories(state); }, ""},
      {"a_link_to_a_folder_elsewhere", link_to(base_ / "elsewhere"), ""},
      {"a_link_into_the_temporary_folder", link_to(base_ / "tmp/state"), ""},
      {"a_link_into_the_cache", link_to(home / ".cache/state"), ".cache"},
      {"a_link_into_the_project", link_to(root_ / "state"), "inside the project"},
      {"a_link_into_a_commands_run_folder", link_to(base_ / "tmp/zembra-sandbox-0123456789abcdef/Ab12Cd/state"),
       "zembra-sandbox-0123456789abcdef"},
      {"a_chain_of_relative_links_into_the_cache",
       [&] {
         fs::create_directories(home / ".cache/deep");
         fs::create_symlink("hop", state);
         fs::create_symlink("../.cache/deep", home / ".local/hop");
       },
       ".cache"},
      {"a_dangling_link_into_the_cache",
       [&] {
         fs::create_directories(home / ".cache");
         fs::create_symlink(home / ".cache/not-yet", state);
       },
       "cannot be opened"},
      {"a_link_below_the_state_folder",
       [&] {
         fs::create_directories(state);
         fs::create_directories(home / ".cache/z");
         fs::create_symlink(home / ".cache/z", state / "zembra");
       },
       ".cache"},
      {"the_cache_itself_a_link",
       [&] {
         fs::create_directories(base_ / "cachebox/state");
         fs::create_symlink(base_ / "cachebox", home / ".cache");
         fs::create_symlink(base_ / "cachebox/state", state);
       },
       "cachebox"},
      {"the_project_inside_the_state_folder",
       [&] {
         fs::create_directories(state);
         fs::create_directories(root_);
         fs::create_symlink(root_, state / "zembra");
       },
       "inside the project"},
  };
  const std::string key = checkpoint_seal::digest(root_.native());
  const std::string planted = Json{{"line", "d"}, {"path", "planted.txt"}}.dump() + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove_all(base_ / "elsewhere");
    fs::remove_all(base_ / "cachebox");
    fs::remove_all(base_ / "tmp");
    fs::create_directories(base_ / "tmp");
    fs::remove_all(root_ / "state");
    fs::create_directories(home / ".local");
    c.arrange();
    state_folder::forget_for_tests();
    const bool usual = c.why.empty();
    // A seal planted where the folder leads (a dangling link leads nowhere yet): only a safe
    // folder's is read.
    const fs::path seals = home / ".local/state/zembra/checkpoint-seals" / key;
    const bool dangling = fs::is_symlink(state) && !fs::exists(state);
    if (!dangling) write_file(seals / "20240101-000000-planted.jsonl", planted);
    sink_->clear();
    EXPECT_EQ(checkpoint_seal::folder_for(root_),
              (usual ? home / ".local/state/zembra" : fallback) / "checkpoint-seals" / key);
    EXPECT_EQ(checkpoint_seal::stored(root_, "20240101-000000-planted").lines.size(), usual ? 1u : 0u);
    checkpoint_seal::note_line(root_, "20240101-000000-mine", "{}", "mine.txt");
    EXPECT_EQ(fs::exists(seals / "20240101-000000-mine.jsonl"), usual);
    EXPECT_EQ(fs::exists(fallback / "checkpoint-seals" / key / "20240101-000000-mine.jsonl"), !usual);
    if (dangling) EXPECT_FALSE(fs::exists(home / ".cache/not-yet"));
    EXPECT_EQ(checkpoint_seal::held(root_, "20240101-000000-mine").lines.size(), 1u);  // this run's memory
    EXPECT_EQ(checkpoint_seal::stored(root_, "20240101-000000-mine").lines.size(), 1u);
    checkpoint_seal::forget(root_, "20240101-000000-mine");
    std::size_t said = 0;
    for (const auto& line : logged(spdlog::level::warn))
      if (line.find("instead of") != std::string::npos) {
        ++said;
        EXPECT_THAT(line, HasSubstr(c.why));
      }
    EXPECT_EQ(said, usual ? 0u : 1u);  // once, however often the folder is asked for
  }
}


// Runs `body` in a child of this test with a mount namespace of its own (nothing of its mounts
// outlives it or reaches the rest of the machine), after `mounts` (source, target) are bound there
// in order. The child's exit status: 2 where no such namespace can be had.
int in_own_mounts(const std::vector<std::pair<fs::path, fs::path>>& mounts, const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return 3;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    for (const auto& [source, target] : mounts)
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(3);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 4;
  return WEXITSTATUS(status);
}


// A bind mount shows a folder of ~/.cache or of the project under another name, at any depth, on
// the way to the state or log folder or as the folder itself: judged where each lies in its own
// file system, none is taken. Run as root only, each in a child's own mount namespace.
TEST_F(CheckpointsTest, AStateOrLogFolderBoundFromAPlaceCommandsWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  const fs::path home = base_ / "home";
  const fs::path project = fs::canonical(root_);
  struct Case {
    const char* name;
    std::vector<fs::path> folders;                      // made first
    std::vector<std::pair<fs::path, fs::path>> binds;  // source, target
    std::function<void()> arrange;                      // in the child, after the binds
    bool log = false;                                   // the log folder judged, else the state folder
  };
  const std::vector<Case> cases{
      {"the_cache_itself_on_the_state_folder", {home / ".local/state", home / ".cache"},
       {{home / ".cache", home / ".local/state"}}, [] {}},
      {"the_project_on_the_state_folder", {home / ".local/state"}, {{root_, home / ".local/state"}}, [] {}},
      {"a_cache_subfolder_on_the_state_folder", {home / ".local/state", home / ".cache/lstate"},
       {{home / ".cache/lstate", home / ".local/state"}}, [] {}},
      {"a_link_to_a_bind_of_a_cache_subfolder", {home / ".local", home / ".cache/lstate", base_ / "bound"},
       {{home / ".cache/lstate", base_ / "bound"}},
       [&] { fs::create_symlink(base_ / "bound", home / ".local/state"); }},
      {"a_deep_cache_subfolder_bound_on_the_way", {home / ".local", home / ".cache/a/b/c"},
       {{home / ".cache/a/b", home / ".local"}}, [] {}},
      {"xdg_state_home_on_a_project_subfolder", {root_ / "sub", base_ / "xdg"}, {{root_ / "sub", base_ / "xdg"}},
       [&] { ::setenv("XDG_STATE_HOME", (base_ / "xdg").c_str(), 1); }},
      {"the_home_bound_inside_the_cache", {home / ".local/state", home / ".cache/h"}, {{home, home / ".cache/h"}},
       [] {}},
      {"a_log_folder_bound_from_the_cache", {home / ".local/state", home / ".cache/logs", base_ / "logs"},
       {{home / ".cache/logs", base_ / "logs"}}, [&] { logger::set_log_dir(base_ / "logs"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove_all(base_ / "bound");
    fs::remove_all(base_ / "xdg");
    fs::remove_all(base_ / "logs");
    fs::remove_all(root_ / "sub");
    fs::remove_all(root_ / "zembra");
    for (const fs::path& folder : c.folders) fs::create_directories(folder);
    const int status = in_own_mounts(c.binds, [&] {
      c.arrange();
      state_folder::forget_for_tests();
      const state_folder::Held& held = c.log ? state_folder::log_folder(project) : state_folder::for_project(project);
      if (held.fallback && held.why_not_usual.find("lies inside") != std::string::npos) return true;
      std::fprintf(stderr, "taken: '%s' (%s)\n", held.shown.c_str(), held.why_not_usual.c_str());
      return false;
    });
    if (status == 2) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(status, 0) << "the bound folder was judged safe";
  }
  logger::set_log_dir({});
}


// The usual folder, and Zembra's own in the temporary folder, must be the user's own: another
// user's, or one others may write, is refused with the reason (another user's only as root, who
// can give it away).
TEST_F(CheckpointsTest, AStateFolderOfAnotherUserOrWritableByOthersIsRefused) {
  const fs::path xdg = base_ / "xdg";
  const testkit::ScopedEnv state_home("XDG_STATE_HOME", xdg.string());
  const fs::path fallback = base_ / "tmp" / ("zembra-state-" + std::to_string(::geteuid()));
  struct Case {
    const char* name;
    bool others_user;
    bool fallback_too;
    std::string why;
  };
  for (const Case& c : {Case{"writable_by_all", false, false, "others than its owner may write it (rights 0777)"},
                       Case{"another_users", true, false, "it belongs to another user (uid 65534)"},
                       Case{"another_users_and_the_fallback_too", true, true, "belongs to another user"}}) {
    SCOPED_TRACE(c.name);
    if (c.others_user && ::geteuid() != 0) {
      std::printf("[  SKIPPED ] %s: giving a folder away needs root\n", c.name);
      continue;
    }
    fs::remove_all(xdg);
    fs::remove_all(fallback);
    fs::create_directories(xdg / "zembra");
    ASSERT_EQ(::chmod((xdg / "zembra").c_str(), 0777), 0);
    if (c.others_user) ASSERT_EQ(::chown((xdg / "zembra").c_str(), 65534, 65534), 0);
    if (c.fallback_too) {
      fs::create_directories(fallback);
      ASSERT_EQ(::chmod(fallback.c_str(), 0777), 0);
      ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
    }
    state_folder::forget_for_tests();
    const state_folder::Held& held = state_folder::for_project(root_);
    EXPECT_THAT(held.why_not_usual, HasSubstr(c.why));
    EXPECT_EQ(held.fd >= 0, !c.fallback_too);
    if (c.fallback_too) {
      EXPECT_THAT(held.why_none, HasSubstr(fallback.string()));
      EXPECT_THAT(held.why_none, HasSubstr("belongs to another user"));
    } else {
      EXPECT_TRUE(held.fallback);
      EXPECT_EQ(held.shown, fallback);
    }
    EXPECT_TRUE(fs::is_empty(xdg / "zembra"));  // nothing kept in it
  }
}


// A link below the state folder is never followed: what is opened there is the folder's own.
TEST_F(CheckpointsTest, ALinkBelowTheStateFolderIsNotFollowed) {
  const fs::path home = base_ / "home";
  fs::create_directories(home / ".local/state/zembra");
  fs::permissions(home / ".local/state/zembra", fs::perms::owner_all);
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", home / ".local/state/zembra/checkpoint-seals");
  fs::create_directory_symlink(base_ / "elsewhere", home / ".local/state/zembra/git-locks");
  state_folder::forget_for_tests();
  const state_folder::Held& held = state_folder::for_project(root_);
  ASSERT_GE(held.fd, 0) << held.why_not_usual;
  EXPECT_EQ(state_folder::open_subfolder(held.fd, "git-locks", true), -1);
  // A note that cannot be kept there is refused, never written where the link leads.
  EXPECT_THROW(checkpoint_seal::note_line(root_, "20240101-000000-mine", "{}", "mine.txt"), checkpoint_seal::NoteError);
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
}


// A relative XDG_STATE_HOME is ignored for the state and the log alike.
TEST_F(CheckpointsTest, ARelativeStateHomeIsIgnoredForTheStateAndTheLog) {
  const testkit::ScopedEnv state_home("XDG_STATE_HOME", "relative/state");
  const testkit::ScopedEnv no_log_dir("ZEMBRA_LOG_DIR", std::nullopt);
  state_folder::forget_for_tests();
  const fs::path usual = base_ / "home/.local/state/zembra";
  EXPECT_EQ(state_folder::usual_folder(), usual);
  EXPECT_EQ(logger::log_dir(), usual);
  EXPECT_EQ(state_folder::for_project(root_).shown, usual);
  EXPECT_EQ(&state_folder::log_folder(root_), &state_folder::for_project(root_));
}


// Why the state and the log are kept elsewhere is said before logging is set up: it still reaches
// the log file once that is open.
TEST_F(CheckpointsTest, TheLogSaysWhyTheStateMoved) {
  const fs::path home = base_ / "home";
  fs::create_directories(home / ".cache/state");
  fs::create_directories(home / ".local");
  fs::create_symlink(home / ".cache/state", home / ".local/state");
  const testkit::ScopedEnv no_log_dir("ZEMBRA_LOG_DIR", std::nullopt);
  logger::reset_for_tests();
  state_folder::forget_for_tests();
  const state_folder::Held& log = state_folder::log_folder(root_);
  ASSERT_TRUE(log.fallback) << log.why_not_usual;
  logger::use_log_folder(log.fd, log.shown);
  logger::setup_logging(spdlog::level::info);
  logger::root()->warn("logging set up");
  const std::string text = testkit::read_file(log.shown / "zembra.log");
  logger::reset_for_tests();
  EXPECT_THAT(text, HasSubstr("instead of '" + (home / ".local/state/zembra").string() + "'"));
  EXPECT_THAT(text, HasSubstr(".cache"));
  EXPECT_LT(text.find("instead of"), text.find("logging set up"));
}


// A folder on the way to the state folder may grant search alone (as /root does to the user a
// checkout under it was opened to): the state folder below it is still the one used.
TEST_F(CheckpointsTest, AStateFolderBelowAFolderThatGrantsSearchAloneIsUsed) {
  const fs::path home = base_ / "home";
  fs::create_directories(home / ".local/state");
  fs::permissions(home / ".local", fs::perms::owner_write | fs::perms::owner_exec);
  state_folder::forget_for_tests();
  const state_folder::Held& held = state_folder::for_project(root_);
  fs::permissions(home / ".local", fs::perms::owner_all);
  EXPECT_GE(held.fd, 0);
  EXPECT_FALSE(held.fallback) << held.why_not_usual;
  EXPECT_EQ(held.shown, home / ".local/state/zembra");
}


// Where neither the usual folder nor Zembra's own in the temporary folder is safe (the temporary
// folder itself lies in ~/.cache), nothing is kept on disk; the start says so on screen once, and
// why.
TEST_F(CheckpointsTest, WithoutAnySafeFolderTheStartSaysSo) {
  const fs::path home = home_with_state_in_cache(base_);
  const testkit::ScopedEnv temp("TMPDIR", (home / ".cache/tmp").string());
  state_folder::forget_for_tests();
  EXPECT_TRUE(checkpoint_seal::folder_for(root_).empty());
  EXPECT_THAT(checkpoint_seal::kept_in_memory_because(root_), HasSubstr(".cache"));
  checkpoint_seal::note_line(root_, "20240101-000000-mine", "{}", "mine.txt");
  for (const auto& entry : fs::recursive_directory_iterator(home))
    EXPECT_EQ(entry.path().filename().string().find(".jsonl"), std::string::npos) << entry.path();
  testkit::RecordingUi ui;
  start_up_with(ui);
  EXPECT_THAT(ui.all_text(), HasSubstr("a goal interrupted by a crash cannot be put back after it"));
  EXPECT_TRUE(any_logged(spdlog::level::warn, "Keeping nothing for a later start"));
  // Nothing made and left where it was refused.
  EXPECT_FALSE(fs::exists(home / ".cache/tmp" / ("zembra-state-" + std::to_string(::geteuid()))));
  EXPECT_FALSE(fs::exists(home / ".cache/state/zembra"));
}


// Where the log can be written nowhere, the start says so on screen.
TEST_F(CheckpointsTest, WithoutAnySafeLogFolderTheStartSaysSo) {
  const fs::path home = home_with_state_in_cache(base_);
  const testkit::ScopedEnv temp("TMPDIR", (home / ".cache/tmp").string());
  const testkit::ScopedEnv no_log_dir("ZEMBRA_LOG_DIR", std::nullopt);
  state_folder::forget_for_tests();
  EXPECT_LT(state_folder::log_folder(root_).fd, 0);
  testkit::RecordingUi ui;
  start_up_with(ui);
  EXPECT_THAT(ui.all_text(), HasSubstr("Zembra writes no log in this run (not in '"));
}

}  // namespace
}  // namespace zembra::checkpoints_testing
