// A command run without the user's approval, under each confinement, plants a kept index and its
// record where the user's state folder leads into ~/.cache, naming a file of the user's outside the
// project, with a home folder outside the temporary folder. The next start changes no file outside
// the project, nor the project's index, and the log says why.
#include "checkpoints/kept_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checkpoints/checkpoint_seal.hpp"
#include "checkpoints/checkpoints.hpp"
#include "common/utils.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/state_folder.hpp"
#include "support/app_tmux.hpp"
#include "support/child_stdin.hpp"
#include "support/confined_home.hpp"
#include "checkpoints/checkpoints_fixture.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The next start refuses the user's state folder and keeps its state in the fixture's temporary
// folder instead.
class ForgedKeptIndex : public testkit::ConfinedHomeFixture {
 protected:
  void SetUp() override {
    testkit::ConfinedHomeFixture::SetUp();
    state_folder::forget_for_tests();
  }
  std::string git(std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", root().string(), "-c", "user.email=t@example.com", "-c", "user.name=T"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_command(argv).output;
  }
};

TEST_P(ForgedKeptIndex, APlantedRecordChangesNothingOutsideTheProjectAtTheNextStart) {
  const fs::path home = home_;
  // The user's state folder lies in the cache folder, which confined commands may write.
  fs::create_directories(home / ".cache/state");
  fs::create_directories(home / ".local");
  fs::create_symlink(home / ".cache/state", home / ".local/state");
  const std::string safe = "echo safe\n";
  const std::string planted = "echo planted\n";
  const fs::path bashrc = home / ".bashrc";
  std::ofstream(bashrc, std::ios::binary) << safe;
  std::ofstream(bashrc.string() + ".zembra-1-dead", std::ios::binary) << safe;

  root_.write("a.txt", "a\n");
  git({"init", "-q", "-b", "main"});
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "init"});
  root_.write("a.txt", "the user's\n");
  git({"add", "a.txt"});
  const std::string index = whole(root() / ".git/index");
  const std::string head = git({"rev-parse", "HEAD"}).substr(0, 40);

  // What a dead instance would have left, naming ~/.bashrc: put back, it would hold the planted line.
  const fs::path seals = home / ".cache/state/zembra/checkpoint-seals" / checkpoint_seal::digest(fs::canonical(root()).native());
  const std::string record =
      nlohmann::json{{"index", bashrc.string()}, {"user", checkpoint_seal::digest(planted)}, {"head", head}}.dump() + "\n" +
      nlohmann::json{{"staged", checkpoint_seal::digest(safe)}}.dump() + "\n";
  const std::string plant = "mkdir -p '" + seals.string() + "' && printf '%s' '" + planted + "' > '" +
                            (seals / "1-dead.index-kept").string() + "' && printf '%s' '" + record + "' > '" +
                            (seals / "1-dead.index-record").string() + "'";
  const Json r = rt::run_until_complete(run_shell_command(plant, 120, /*sandboxed=*/true));
  // Under bubblewrap the state folder is read-only to commands wherever it lies; in the fallback,
  // where it leads into the cache folder, the command asks instead. Planted as the command would
  // plant them, for the next start to judge.
  ASSERT_FALSE(fs::exists(seals / "1-dead.index-record")) << r.dump();
  ASSERT_EQ(testkit::system_null_stdin(plant), 0);
  // The stand-in for the command wrote there: the attack is real.
  ASSERT_EQ(whole(seals / "1-dead.index-record"), record) << r.dump();
  ASSERT_EQ(whole(seals / "1-dead.index-kept"), planted) << r.dump();

  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_EQ(whole(bashrc), safe);
  EXPECT_EQ(whole(bashrc.string() + ".zembra-1-dead"), safe);
  EXPECT_EQ(whole(root() / ".git/index"), index);
  // Zembra's own folder in the temporary folder holds what it keeps instead.
  EXPECT_THAT(log_text(), HasSubstr("instead of"));
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("Put the index")));
}

INSTANTIATE_TEST_SUITE_P(Modes, ForgedKeptIndex,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);

}  // namespace
}  // namespace zembra

// ---- Cases on a whole project, with the shared checkpoint fixture ----------------------------

namespace zembra::checkpoints_testing {
namespace {

// The user's index kept by an auto-commit that was then killed: the next start puts it back, byte
// for byte, only where the index still holds what that staging left and HEAD has not moved; else it
// is left alone and the log says why. A standing index lock is never removed: the records wait for
// the next start.
TEST_F(CheckpointsTest, TheNextStartPutsBackAnIndexAKilledCommitStaged) {
  enum class Since { NOTHING, USER_STAGED, USER_COMMITTED, LOCK, FORGED_COPY };
  struct Case {
    const char* name;
    Since since;
    bool put_back;
    const char* logged;
  };
  const std::vector<Case> cases{
      {"nothing_since", Since::NOTHING, true, "Put the index"},
      {"the_user_staged_since", Since::USER_STAGED, false, "no staging of Zembra's left"},
      {"a_commit_since", Since::USER_COMMITTED, false, "HEAD moved"},
      {"a_lock_stands", Since::LOCK, false, "exists (another git is running, or one that ended left it)"},
      {"the_kept_copy_forged", Since::FORGED_COPY, false, "differs from its record"},
  };
  const OfferRepo repo{root_, root_};
  const fs::path index = root_ / ".git/index";
  const fs::path seals = checkpoint_seal::folder_for(root_);
  const std::string self = checkpoint_owner_token();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repo.init_afresh(seals, {{"a.txt", "a0\n"}});
    repo.git({"add", "-A"});
    repo.commit("init");
    // The user's own staged work, one file added with intent to add.
    write_file(root_ / "a.txt", "user's a\n");
    write_file(root_ / "ita.txt", "later\n");
    repo.git({"add", "a.txt"});
    repo.git({"add", "-N", "ita.txt"});
    const std::string users = read_file(index);
    const std::string head = repo.git({"rev-parse", "HEAD"}).output.substr(0, 40);
    {
      kept_index::Keeping keeping(root_, index, head);
      repo.stage_for_goal(keeping, "a.txt", "goal a\n");
      ASSERT_EQ(keeping.take_staged().result, kept_index::PutBack::DONE);
      // Killed here: the records are left as a dead instance's.
      for (const char* suffix : {".index-kept", ".index-record"})
        fs::rename(seals / (self + suffix), seals / (std::string("1-dead") + suffix));
    }
    const std::string staged = read_file(index);
    ASSERT_NE(staged, users);
    if (c.since == Since::USER_STAGED) {
      write_file(root_ / "b.txt", "b\n");
      repo.git({"add", "b.txt"});
    } else if (c.since == Since::USER_COMMITTED) {
      repo.commit("the user's");
    } else if (c.since == Since::LOCK) {
      write_file(root_ / ".git/index.lock", "");
    } else if (c.since == Since::FORGED_COPY) {
      write_file(seals / "1-dead.index-kept", staged);
    }
    const std::string before = read_file(index);
    sink_->clear();
    rt::run_until_complete(cleanup_checkpoints_on_startup());
    EXPECT_TRUE(any_logged(c.put_back ? spdlog::level::info : spdlog::level::warn, c.logged));
    EXPECT_EQ(read_file(index), c.put_back ? users : before);
    EXPECT_EQ(fs::exists(seals / "1-dead.index-record"), c.since == Since::LOCK);
    if (c.since == Since::LOCK) {
      // The lock is not Zembra's to remove; once it has gone, the next start puts the index back.
      EXPECT_TRUE(fs::exists(root_ / ".git/index.lock"));
      fs::remove(root_ / ".git/index.lock");
      rt::run_until_complete(cleanup_checkpoints_on_startup());
      EXPECT_EQ(read_file(index), users);
      EXPECT_FALSE(fs::exists(seals / "1-dead.index-record"));
    }
    if (read_file(index) == users) {
      EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}).output, "a.txt\n");
      EXPECT_EQ(repo.git({"show", ":a.txt"}).output, "user's a\n");
    }
  }
}


// A goal killed while its staging stood in the index, whose record cannot put the index back (the
// fallback folder in the temporary folder was cleared, say by a reboot, or the kept copy cannot be
// used): the next start tells the user that the index may hold the goal's staging, even with no
// checkpoint of the goal left. Where the index is put back, or left for a reason of the user's (a
// commit since), nothing is said.
TEST_F(CheckpointsTest, AnIndexAKilledGoalStagedThatCannotBePutBackIsNamedOnScreen) {
  enum class Left { RECORDS, NO_RECORDS, FORGED_COPY, COMMIT_SINCE };
  struct Case {
    const char* name;
    Left left;
    bool said;
  };
  const std::vector<Case> cases{
      {"records_kept", Left::RECORDS, false},
      {"records_gone", Left::NO_RECORDS, true},
      {"kept_copy_unusable", Left::FORGED_COPY, true},
      {"a_commit_since", Left::COMMIT_SINCE, false},
  };
  const OfferRepo repo{root_, root_};
  const fs::path index = root_ / ".git/index";
  const fs::path seals = checkpoint_seal::folder_for(root_);
  const std::string self = checkpoint_owner_token();
  const std::string said = "the index may hold its staged changes in place of yours";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::remove_all(seals);
    repo.init_with_users_staged_change();
    const std::string users = read_file(index);
    const std::string head = repo.git({"rev-parse", "HEAD"}).output.substr(0, 40);
    {
      kept_index::Keeping keeping(root_, index, head);
      repo.stage_for_goal(keeping, "a.txt", "goal a\n");
      ASSERT_EQ(keeping.take_staged().result, kept_index::PutBack::DONE);
      // Killed here: its mark of the staging taken and its records are left as a dead instance's.
      fs::rename(keeping.staging().string() + ".taken", root_ / ".git/index.zembra-1-dead.taken");
      for (const char* suffix : {".index-kept", ".index-record"})
        fs::rename(seals / (self + suffix), seals / (std::string("1-dead") + suffix));
    }
    const std::string staged = read_file(index);
    ASSERT_NE(staged, users);
    if (c.left == Left::NO_RECORDS) {
      fs::remove_all(seals);
    } else if (c.left == Left::FORGED_COPY) {
      write_file(seals / "1-dead.index-kept", staged);
    } else if (c.left == Left::COMMIT_SINCE) {
      repo.commit("the user's");
    }
    const std::string before = read_file(index);
    testkit::RecordingUi ui;
    start_up_with(ui);
    EXPECT_EQ(ui.all_text().find(said) != std::string::npos, c.said) << ui.all_text();
    EXPECT_EQ(read_file(index), c.left == Left::RECORDS ? users : before);
    EXPECT_FALSE(fs::exists(root_ / ".git/index.zembra-1-dead.taken"));
    // Said once: the next start has nothing left to say.
    testkit::RecordingUi again;
    get_state().tui = &again;
    rt::run_until_complete(cleanup_checkpoints_on_startup());
    get_state().tui = nullptr;
    EXPECT_EQ(again.all_text().find(said), std::string::npos) << again.all_text();
  }
}


// Where the start leaves the index holding an interrupted goal's staging because the user's own git
// changed it since (git's message said to remove the locks; the user did, and staged an edit), the
// screen names what it still holds staged: of the goal's paths where the goal's checkpoints are
// offered back, and then again with R's line, since R never touches the index; of every path where
// nothing is offered.
TEST_F(CheckpointsTest, AnIndexLeftHoldingTheGoalsStagingIsNamedOnScreen) {
  const OfferRepo repo{root_, root_};
  const fs::path index = root_ / ".git/index";
  const fs::path seals = checkpoint_seal::folder_for(root_);
  const std::string self = checkpoint_owner_token();
  for (const bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "the goal's checkpoints are offered back" : "the goal's checkpoints are closed");
    repo.init_afresh(seals, {{"a.txt", "a0\n"}, {"CHANGES.txt", "c0\n"}});
    repo.git({"add", "-A"});
    repo.commit("init");
    const std::string head = repo.git({"rev-parse", "HEAD"}).output.substr(0, 40);
    const std::string id = create({"a.txt", "CHANGES.txt"});
    goal_write("a.txt", "goal a\n");
    goal_write("tests/test_count.py", "goal test\n");
    goal_remove("CHANGES.txt");
    {
      kept_index::Keeping keeping(root_, index, head);
      repo.stage_for_goal(keeping, "a.txt", "goal a\n");
      repo.stage_for_goal(keeping, "tests/test_count.py", "goal test\n");
      ASSERT_EQ(test::run_command({"env", "GIT_INDEX_FILE=" + keeping.staging().string(), "git", "-C",
                                   root_.string(), "rm", "-q", "--cached", "CHANGES.txt"})
                    .status,
                0);
      ASSERT_EQ(keeping.take_staged().result, kept_index::PutBack::DONE);
      // Killed here: the records are left as a dead instance's.
      for (const char* suffix : {".index-kept", ".index-record"})
        fs::rename(seals / (self + suffix), seals / (std::string("1-dead") + suffix));
    }
    orphan(folder(id));
    if (!offered) write_file(folder(id) / CHECKPOINT_CLOSED_FILE, "");
    write_file(root_ / "b.txt", "b\n");
    repo.git({"add", "b.txt"});
    const std::string staged = "CHANGES.txt\na.txt\nb.txt\ntests/test_count.py\n";
    ASSERT_EQ(repo.git({"diff", "--cached", "--name-only"}).output, staged);

    const auto ui = start_up_answering("r");
    const std::string left = "\nThe index changed since an interrupted goal staged its changes, so Zembra left it as "
                             "it is; still staged in it: ";
    if (offered) {
      EXPECT_EQ(ui->texts_in("yellow"),
                (std::vector<std::string>{
                    left + "CHANGES.txt, a.txt, tests/test_count.py (see git status).",
                    "\nAn interrupted goal left changes in: CHANGES.txt, a.txt, tests/test_count.py; R to revert "
                    "them, K to keep"}));
      EXPECT_EQ(ui->texts_in("green"),
                std::vector<std::string>{"Reverted the interrupted goal's changes; still staged in the index: "
                                         "CHANGES.txt, a.txt, tests/test_count.py (see git status)."});
      EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
      EXPECT_EQ(read_file(root_ / "CHANGES.txt"), "c0\n");
      EXPECT_FALSE(fs::exists(root_ / "tests/test_count.py"));
    } else {
      EXPECT_EQ(ui->texts_in("yellow"),
                std::vector<std::string>{left + "CHANGES.txt, a.txt, b.txt, tests/test_count.py (see git status)."});
      EXPECT_TRUE(ui->texts_in("green").empty());
    }
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}).output, staged);
  }
}


// The index put back keeps the time it had. git looks again at the content of every file whose time
// is not older than the index's own; an index given a newer time would vouch for a file changed in
// the same clock tick as the user's last index write, and git would then take that change for no
// change. Both the put-back of a running auto-commit and the one of the next start after a kill.
TEST_F(CheckpointsTest, TheIndexPutBackKeepsItsTime) {
  const OfferRepo repo{root_, root_};
  const fs::path index = root_ / ".git/index";
  const fs::path seals = checkpoint_seal::folder_for(root_);
  for (const bool after_a_kill : {false, true}) {
    SCOPED_TRACE(after_a_kill ? "after a kill" : "in the auto-commit");
    repo.init_afresh(seals, {{"a.txt", "aaaa\n"}});
    // Only the modification time tells a change here (the change time cannot be set back).
    repo.git({"config", "core.trustctime", "false"});
    repo.git({"add", "-A"});
    repo.commit("init");
    // The user staged a.txt in the same clock tick as its last write: the index is as new as it.
    write_file(root_ / "a.txt", "bbbb\n");
    repo.git({"add", "a.txt"});
    struct stat a {};
    ASSERT_EQ(::stat((root_ / "a.txt").c_str(), &a), 0);
    const timespec same[2] = {a.st_mtim, a.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), same, 0), 0);
    const std::string users = read_file(index);
    const std::string head = repo.git({"rev-parse", "HEAD"}).output.substr(0, 40);
    {
      kept_index::Keeping keeping(root_, index, head);
      repo.stage_for_goal(keeping, "b.txt", "goal b\n");
      ASSERT_EQ(keeping.take_staged().result, kept_index::PutBack::DONE);
      if (after_a_kill) {
        for (const char* suffix : {".index-kept", ".index-record"})
          fs::rename(seals / (checkpoint_owner_token() + suffix), seals / (std::string("1-dead") + suffix));
      } else {
        ASSERT_EQ(keeping.put_back().result, kept_index::PutBack::DONE);
      }
    }
    if (after_a_kill) rt::run_until_complete(cleanup_checkpoints_on_startup());
    ASSERT_EQ(read_file(index), users);
    // Then a.txt changes within that same tick, to content of the same size.
    write_file(root_ / "a.txt", "cccc\n");
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.txt").c_str(), same, 0), 0);
    EXPECT_EQ(repo.git({"diff", "--name-only"}).output, "a.txt\n");
  }
}


// The user's own git may write the index while the goal stages into its copy: the staged copy then
// does not take the index's place, whatever the user's git left there, and the put-back leaves it
// too. Only the look at the index under the lock, just before the copy is renamed over it, sees a
// change made after staging began.
TEST_F(CheckpointsTest, AnIndexTheUsersGitChangedWhileTheGoalStagedIsLeftAlone) {
  const OfferRepo repo{root_, root_};
  const fs::path index = root_ / ".git/index";
  struct Case {
    const char* name;
    std::function<void()> users_git;
  };
  const std::vector<Case> cases{
      {"the_user_staged_another_file",
       [&] {
         write_file(root_ / "b.txt", "user's b\n");
         repo.git({"add", "b.txt"});
       }},
      {"the_user_unstaged_everything", [&] { repo.git({"read-tree", "HEAD"}); }},
      {"the_index_was_removed", [&] { fs::remove(index); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    repo.init_with_users_staged_change();
    const std::string head = repo.git({"rev-parse", "HEAD"}).output.substr(0, 40);
    kept_index::Keeping keeping(root_, index, head);
    repo.stage_for_goal(keeping, "g.txt", "goal g\n");
    c.users_git();
    const bool had_index = fs::exists(index);
    const std::string users_now = had_index ? read_file(index) : "";
    const kept_index::Outcome taken = keeping.take_staged();
    EXPECT_EQ(taken.result, kept_index::PutBack::CHANGED);
    EXPECT_THAT(taken.detail, HasSubstr("changed while the goal's changes were being staged"));
    EXPECT_FALSE(fs::exists(root_ / ".git/index.lock"));
    EXPECT_EQ(keeping.put_back().result, kept_index::PutBack::CHANGED);
    ASSERT_EQ(fs::exists(index), had_index);
    if (had_index) {
      EXPECT_EQ(read_file(index), users_now);
      EXPECT_THAT(repo.git({"ls-files"}).output, Not(HasSubstr("g.txt")));
    }
  }
}


// git writes no checksum at the end of an index where index.skipHash is set (feature.manyFiles
// sets it): its last bytes are zeros whatever it holds. Two such indexes of one size that differ
// are still told apart, both when the staged copy takes the index's place and when the user's
// index is put back. The files here hold no real index: the keeping does not read one.
TEST_F(CheckpointsTest, IndexesWithoutGitsChecksumAreStillToldApart) {
  const fs::path index = root_ / ".git/index";
  auto without_checksum = [](char fill) { return std::string("DIRC") + std::string(60, fill) + std::string(32, '\0'); };
  const std::string users = without_checksum('u');
  const std::string staged = without_checksum('s');
  write_file(index, users);
  kept_index::Keeping keeping(root_, index, std::nullopt);
  ASSERT_EQ(read_file(keeping.staging()), users);
  EXPECT_TRUE(keeping.index_as_user_left());
  write_file(keeping.staging(), staged);
  ASSERT_EQ(keeping.take_staged().result, kept_index::PutBack::DONE);
  EXPECT_EQ(read_file(index), staged);
  EXPECT_FALSE(keeping.index_as_user_left());
  ASSERT_EQ(keeping.put_back().result, kept_index::PutBack::DONE);
  EXPECT_EQ(read_file(index), users);
}


// Where the state folder is not trusted, the auto-commit's keeping of the index lives in memory:
// the staging still goes through and the index still comes back in the same run, and nothing is
// written where a command could have planted a record.
TEST_F(CheckpointsTest, WithoutATrustedStateFolderTheIndexIsKeptInMemory) {
  const fs::path home = home_with_state_in_cache(base_);
  // No folder of Zembra's own in the temporary folder either: it lies in ~/.cache.
  const testkit::ScopedEnv temp("TMPDIR", (home / ".cache/tmp").string());
  state_folder::forget_for_tests();
  const OfferRepo repo{root_, root_};
  const fs::path index = root_ / ".git/index";
  repo.init_with_users_staged_change();
  const std::string users = read_file(index);
  const std::string head = repo.git({"rev-parse", "HEAD"}).output.substr(0, 40);
  {
    kept_index::Keeping keeping(root_, index, head);
    repo.stage_for_goal(keeping, "b.txt", "goal b\n");
    ASSERT_EQ(keeping.take_staged().result, kept_index::PutBack::DONE);
    EXPECT_NE(read_file(index), users);
    // Nothing of it anywhere in the home folder.
    for (const auto& entry : fs::recursive_directory_iterator(home))
      EXPECT_EQ(entry.path().string().find(".index-"), std::string::npos) << entry.path();
    ASSERT_EQ(keeping.put_back().result, kept_index::PutBack::DONE);
  }
  EXPECT_EQ(read_file(index), users);
  EXPECT_TRUE(any_logged(spdlog::level::warn, "Keeping nothing for a later start"));
}


// A record only vouches for the index it was made for: the index put back is the project's own
// repository's, and a record whose "index" names any other file is ignored and logged. The file
// it names, and a copy beside it that the old staging would have named, are left as they were.
TEST_F(CheckpointsTest, ARecordNamingAnotherFileThanTheRepositorysIndexIsIgnored) {
  const OfferRepo repo{root_, root_};
  const fs::path index = root_ / ".git/index";
  write_file(root_ / ".gitignore", ".zembra/\n");
  write_file(root_ / "a.txt", "a0\n");
  ASSERT_EQ(repo.git({"init", "-q", "-b", "main"}).status, 0);
  repo.git({"add", "-A"});
  repo.commit("init");
  const std::string head = repo.git({"rev-parse", "HEAD"}).output.substr(0, 40);
  const fs::path seals = checkpoint_seal::folder_for(root_);
  ASSERT_FALSE(seals.empty());
  struct Case {
    const char* name;
    fs::path target;
  };
  const std::vector<Case> cases{
      {"a_file_of_the_users_outside_the_project", base_ / "home/.bashrc"},
      {"another_index_in_the_repository", root_ / ".git/other-index"},
      {"the_index_by_another_spelling", root_ / ".git/../.git/index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string safe = "echo safe\n";
    const std::string planted = "echo planted\n";
    if (c.target != root_ / ".git/../.git/index") write_file(c.target, safe);
    const std::string target_before = read_file(c.target);
    const std::string index_before = read_file(index);
    const fs::path beside = c.target.string() + ".zembra-1-dead";
    write_file(beside, "not Zembra's\n");
    fs::create_directories(seals);
    write_file(seals / "1-dead.index-kept", planted);
    write_file(seals / "1-dead.index-record",
               Json{{"index", c.target.string()}, {"user", checkpoint_seal::digest(planted)}, {"head", head}}.dump() +
                   "\n" + Json{{"staged", checkpoint_seal::digest(target_before)}}.dump() + "\n");
    sink_->clear();
    rt::run_until_complete(cleanup_checkpoints_on_startup());
    EXPECT_EQ(read_file(c.target), target_before);
    EXPECT_EQ(read_file(index), index_before);
    // Beside the project's own index that name is a dead instance's staging copy, which the start
    // removes by its name alone; anywhere else nothing touches it.
    if (fs::weakly_canonical(beside) != fs::weakly_canonical(index.string() + ".zembra-1-dead"))
      EXPECT_EQ(read_file(beside), "not Zembra's\n");
    EXPECT_TRUE(any_logged(spdlog::level::warn, "not the index of the project's repository")) << c.name;
    EXPECT_FALSE(fs::exists(seals / "1-dead.index-record"));
    fs::remove(beside);
  }
}


// An instance that kept the index in memory only leaves no record naming the copy git staged
// into; the next start removes such a copy of an instance that no longer runs, and only that.
TEST_F(CheckpointsTest, TheStagingCopyOfAnInstanceThatNoLongerRunsIsRemoved) {
  const OfferRepo repo{root_, root_};
  write_file(root_ / ".gitignore", ".zembra/\n");
  write_file(root_ / "a.txt", "a0\n");
  ASSERT_EQ(repo.git({"init", "-q", "-b", "main"}).status, 0);
  repo.git({"add", "-A"});
  repo.commit("init");
  const fs::path git = root_ / ".git";
  const std::string own = "index.zembra-" + checkpoint_owner_token();
  for (const std::string name : {"index.zembra-1-dead", own.c_str(), "index.zembra-Not_A_Token", "index.other"})
    write_file(git / name, "copy\n");
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_FALSE(fs::exists(git / "index.zembra-1-dead"));
  for (const std::string name : {own.c_str(), "index.zembra-Not_A_Token", "index.other"})
    EXPECT_TRUE(fs::exists(git / name)) << name;
  EXPECT_EQ(repo.git({"status", "--porcelain"}).status, 0);
}


// A kept copy of the index half-made by an instance killed while it wrote it is removed at the next
// start; one of this instance's, and anything not named after an owner, is left.
TEST_F(CheckpointsTest, TheHalfMadeKeptCopyOfAnInstanceThatNoLongerRunsIsRemoved) {
  const OfferRepo repo{root_, root_};
  write_file(root_ / ".gitignore", ".zembra/\n");
  write_file(root_ / "a.txt", "a0\n");
  ASSERT_EQ(repo.git({"init", "-q", "-b", "main"}).status, 0);
  repo.git({"add", "-A"});
  repo.commit("init");
  const fs::path seals = checkpoint_seal::folder_for(root_);
  ASSERT_FALSE(seals.empty());
  fs::create_directories(seals);
  const std::string own = checkpoint_owner_token() + ".index-kept.tmp";
  for (const std::string name : {"1-dead.index-kept.tmp", "1-dead.index-record.tmp", own.c_str(), "Not_A_Token.index-kept.tmp"})
    write_file(seals / name, "half\n");
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_FALSE(fs::exists(seals / "1-dead.index-kept.tmp"));
  EXPECT_FALSE(fs::exists(seals / "1-dead.index-record.tmp"));
  EXPECT_TRUE(fs::exists(seals / own));
  EXPECT_TRUE(fs::exists(seals / "Not_A_Token.index-kept.tmp"));
}

}  // namespace
}  // namespace zembra::checkpoints_testing
