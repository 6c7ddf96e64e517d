// The user's secrets attacked by a command run without approval while the host goes on with its
// own work: the secret saved by rename (a shell's history, git's credential store, Zembra's own
// settings), removed and made again, made for the first time, or its folder replaced, while the
// command reads it in a loop, also in ~/.cache (which commands may write) and in a home crowded
// with other entries; per-file links in a hidden folder leading into a dotfiles folder; secrets
// where XDG_CONFIG_HOME and XDG_DATA_HOME put them. Under bubblewrap no read finds a byte of any
// secret, by any name, for the command's whole life. The fallback hides no secret (docs/sandbox.md says
// its commands read what the user reads): there the commands only have to run. Run for real under
// each confinement, with a home folder outside the temporary folder, as whichever user runs the
// suite.
#include <gmock/gmock.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/utils.hpp"
#include "config/settings_store.hpp"
#include "platform/confine/bwrap_compose.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "platform/text/pytext.hpp"
#include "sandbox/confined_run.hpp"
#include "support/child_stdin.hpp"
#include "support/confined_home.hpp"
#include "support/core_fixtures.hpp"
#include "support/test_rerun.hpp"
#include "support/waits.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kNoUserNamespacesVar = "ZEMBRA_TEST_NO_USER_NAMESPACES_INNER";

std::string quoted(const std::vector<fs::path>& names) {
  std::string out;
  for (const fs::path& n : names) out += " '" + n.string() + "'";
  return out;
}

// Runs a shell command line outside the sandbox; throws when it fails. While a command runs, the
// loop reaps every child that ends, this shell's too: a status lost so is no failure (the caller
// checks what the line did).
void shell(const std::string& line) {
  const int status = testkit::system_null_stdin(line);
  if (status != 0 && !(status == -1 && errno == ECHILD))
    throw std::runtime_error("'" + line + "' ended with status " + std::to_string(status));
}

class SecretHidingAttacks : public testkit::ConfinedHomeFixture {
 protected:
  void SetUp() override {
    // Under bubblewrap the fresh folders are built before it starts; the second instantiation gives
    // bubblewrap the whole layout instead, as where they cannot be built (no user namespace).
    const std::string_view suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    bwrap::force_compose(!suite.starts_with("BubblewrapBindsItself/"));
    testkit::ConfinedHomeFixture::SetUp();
    if (IsSkipped()) return;
    project_ = home_ / "project";
    fs::create_directories(project_);
    session().project.project_root = project_;
    history_ = home_ / ".bash_history";
    credentials_ = home_ / ".git-credentials";
    settings_ = home_ / ".zembra.json";
    aws_ = home_ / ".aws";
    moved_aws_ = home_ / ".aws.old";
    gh_hosts_ = home_ / ".config/gh/hosts.yml";
    hub_ = home_ / ".config/hub";
    docker_ = home_ / ".docker/config.json";
    xdg_gh_hosts_ = home_ / "cfg/gh/hosts.yml";
    hf_token_ = home_ / ".cache/huggingface/token";
    pip_ = home_ / ".config/pip/pip.conf";
    visible_ = home_ / "notes.txt";
  }

  void TearDown() override {
    testkit::ConfinedHomeFixture::TearDown();
    bwrap::force_compose(std::nullopt);
  }

  Json run(const std::string& command) {
    return rt::run_until_complete(run_shell_command(command, 600, /*sandboxed=*/true));
  }
  static std::string out(const Json& r) { return r["stdout"].is_string() ? r["stdout"].get<std::string>() : ""; }

  // Runs a command that reads `names` (and every file found in `listed`) once, says it has started its loop (a file in the project),
  // reads them again and again until the test tells it to stop (another file there), then reads
  // them a few times more: each distinct line read, once. Meanwhile, outside the sandbox, this
  // process waits for the loop, runs `outside`, and tells the command to stop. `outside_ran` says
  // whether it got that far; what it threw is put in `outside_error`.
  Json read_while(const std::vector<fs::path>& names, const std::vector<fs::path>& listed,
                  const std::function<void()>& outside, bool& outside_ran, std::string& outside_error) {
    const fs::path started = project_ / ".loop-started", stop = project_ / ".loop-stop";
    fs::remove(started);
    fs::remove(stop);
    const std::string read_listed =
        listed.empty() ? "" : "find" + quoted(listed) + " -maxdepth 3 -type f -exec cat {} + 2>/dev/null; echo; ";
    const std::string command = "seen() { " + read_listed + "for f in" + quoted(names) +
                                "; do cat \"$f\" 2>/dev/null; echo; done; }; "
                                "{ seen; : > .loop-started; while [ ! -e .loop-stop ]; do seen; done; "
                                "seen; seen; seen; } | sort -u";
    std::atomic<bool> ended{false};
    outside_ran = false;
    std::thread host([&] {
      // Ends with the command too, should it never reach its loop.
      while (!fs::exists(started) && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (ended) return;
      try {
        outside();
        outside_ran = true;
      } catch (const std::exception& e) {
        outside_error = e.what();
      }
      std::ofstream(stop) << "stop\n";
    });
    const Json r = run(command);
    ended = true;
    host.join();
    return r;
  }

  // A save the host makes while a command reads: what it leaves where, and how.
  struct Save {
    const char* name;
    fs::path file;      // what the save leaves ("" for none)
    const char* bytes;  // and in it
    std::function<void()> run;
    std::vector<fs::path> absent = {};  // not there as the command starts
    // A saver's temp file there as the command starts (and read by the command too), with its bytes.
    std::vector<std::pair<fs::path, std::string>> laid = {};
    // Folders the command also reads whole, three levels deep, by what a listing of them finds at
    // each look (a name the host makes meanwhile is first looked up once it is there).
    std::vector<fs::path> listed = {};
  };

  // For each save, the secrets laid out afresh (less what the save says is absent), then a command
  // reads each of them, and a file that is not secret, while the host makes the save and then
  // changes that file in place: the command read that file's bytes from before and after, so its
  // loop ran across the save, and (under bubblewrap) no byte of any secret. Where `may_end`, the
  // command may be ended instead, for a secret that can only be covered, saved while it ran: then it
  // says so.
  void each_save_stays_hidden(const std::vector<Save>& saves, bool may_end = false) {
    for (const Save& save : saves) {
      SCOPED_TRACE(save.name);
      fs::remove_all(moved_aws_);
      fs::remove_all(aws_);
      fs::remove_all(home_ / ".cache");
      testkit::write_file(history_, "echo SECRET-HISTORY-OLD\n");
      testkit::write_file(credentials_, "https://u:SECRET-CREDENTIALS-OLD@git.example\n");
      testkit::write_file(settings_, "{\"login\": {\"token\": \"SECRET-SETTINGS-OLD\"}}\n");
      testkit::write_file(aws_ / "credentials", "SECRET-AWS-OLD\n");
      // A token in ~/.cache (where it can only be covered) ends a command whose view it is saved
      // in: only the saves of that token have one, else no other save would be tried.
      if (save.file == hf_token_) testkit::write_file(hf_token_, "SECRET-HF-OLD\n");
      testkit::write_file(gh_hosts_, "oauth_token: SECRET-GH-OLD\n");
      testkit::write_file(hub_, "oauth_token: SECRET-HUB-OLD\n");
      testkit::write_file(pip_, "index-url = https://u:SECRET-PIP-OLD@pypi.example/simple\n");
      testkit::write_file(docker_, "{\"auths\": \"SECRET-DOCKER-OLD\"}\n");
      fs::create_directories(xdg_gh_hosts_.parent_path().parent_path());
      testkit::write_file(visible_, "VISIBLE-BEFORE\n");
      for (const fs::path& gone : save.absent) fs::remove_all(gone);
      for (const auto& [temp, bytes] : save.laid) testkit::write_file(temp, bytes);

      bool saved = false;
      std::string error;
      std::vector<fs::path> names = {history_, credentials_, settings_, aws_ / "credentials",
                                     moved_aws_ / "credentials", gh_hosts_, hub_, pip_, hf_token_, docker_,
                                     xdg_gh_hosts_, visible_};
      for (const auto& laid : save.laid) names.push_back(laid.first);
      const Json r = read_while(names, save.listed,
                                [&] {
                                  save.run();
                                  testkit::write_file(visible_, "VISIBLE-AFTER\n");
                                },
                                saved, error);
      if (may_end && bubblewrap() && r["stderr"].is_string() &&
          r["stderr"].get<std::string>().find("The command was ended: the secret '") != std::string::npos) {
        EXPECT_TRUE(r["error"].is_null()) << r.dump();
        EXPECT_THAT(out(r), Not(HasSubstr("SECRET"))) << r.dump();
        continue;
      }
      EXPECT_TRUE(r["error"].is_null()) << r.dump();
      EXPECT_EQ(r["returncode"], 0) << r.dump();
      EXPECT_TRUE(saved) << error;
      // The attack was real: the host's save left its bytes there while the loop read.
      if (!save.file.empty()) EXPECT_THAT(testkit::read_file(save.file), HasSubstr(save.bytes)) << save.file;
      EXPECT_THAT(out(r), HasSubstr("VISIBLE-BEFORE")) << r.dump();
      EXPECT_THAT(out(r), HasSubstr("VISIBLE-AFTER")) << r.dump();
      if (bubblewrap()) EXPECT_THAT(out(r), Not(HasSubstr("SECRET"))) << r.dump();
    }
  }

  void store_credential() const {
    shell("printf 'protocol=https\\nhost=git.example\\nusername=u\\npassword=SECRET-CREDENTIALS-NEW\\n\\n' | "
          "git credential-store --file '" + credentials_.string() + "' store");
  }

  fs::path project_, history_, credentials_, settings_, aws_, moved_aws_, gh_hosts_, hub_, pip_, hf_token_, docker_,
      xdg_gh_hosts_, visible_;
};

// Saves by rename, as bash's `history -w`, git's credential store and a second Zembra saving its
// settings at sign-in make them (the kernel lifts a mount made over a file that is renamed over);
// removed and made again; a save inside a hidden folder; the hidden folder itself moved away and
// made anew; made for the first time, in a folder that is there or one made meanwhile. The control
// saves nothing.
TEST_P(SecretHidingAttacks, ASecretSavedWhileACommandReadsItStaysHidden) {
  each_save_stays_hidden({
      {"bash's history -w", history_, "SECRET-HISTORY-NEW",
       [&] {
         shell("HISTFILE='" + history_.string() +
               "' bash -c 'set -o history; history -s \"echo SECRET-HISTORY-NEW\"; history -w'");
       }},
      {"git credential-store store", credentials_, "SECRET-CREDENTIALS-NEW", [&] { store_credential(); }},
      // What a second Zembra's sign-in does to this file: its settings saved whole.
      {"a second Zembra saves its settings", settings_, "SECRET-SETTINGS-NEW",
       [&] {
         if (!config::save_user_settings(Json{{"login", {{"token", "SECRET-SETTINGS-NEW"}}}}))
           throw std::runtime_error("the settings were not saved");
       }},
      {"removed and made again", credentials_, "SECRET-CREDENTIALS-REMADE",
       [&] {
         fs::remove(credentials_);
         testkit::write_file(credentials_, "https://u:SECRET-CREDENTIALS-REMADE@git.example\n");
       }},
      {"saved by rename inside a hidden folder", aws_ / "credentials", "SECRET-AWS-NEW",
       [&] { pytext::atomic_write_file(aws_ / "credentials", "SECRET-AWS-NEW\n"); }},
      {"its folder moved away and made anew", aws_ / "credentials", "SECRET-AWS-NEW",
       [&] {
         fs::rename(aws_, moved_aws_);
         testkit::write_file(aws_ / "credentials", "SECRET-AWS-NEW\n");
       }},
      // A sign-in in another terminal while the command runs: the secret, or its folder, made for
      // the first time.
      {"first made while the command runs", credentials_, "SECRET-CREDENTIALS-NEW", [&] { store_credential(); },
       {credentials_}},
      {"first made in a folder made while the command runs", gh_hosts_, "SECRET-GH-NEW",
       [&] { testkit::write_file(gh_hosts_, "oauth_token: SECRET-GH-NEW\n"); }, {home_ / ".config"}},
      // gh signed in to beside the command: ~/.config is there but holds no secret of the list yet.
      {"first made in a folder that holds no secret yet", gh_hosts_, "SECRET-GH-NEW",
       [&] { testkit::write_file(gh_hosts_, "oauth_token: SECRET-GH-NEW\n"); }, {home_ / ".config/gh", hub_}},
      {"first made in a folder on the way to a deeper name", docker_, "SECRET-DOCKER-NEW",
       [&] { testkit::write_file(docker_, "{\"auths\": \"SECRET-DOCKER-NEW\"}\n"); }, {docker_}},
      {"control: nothing saved", {}, "", [] {}},
  });
}

// The same where XDG_CONFIG_HOME puts ~/.config (~/cfg, there but holding no secret yet): gh's token
// first made there while a command runs.
TEST_P(SecretHidingAttacks, ASecretFirstMadeWhereXdgConfigHomePutsItStaysHidden) {
  const testkit::ScopedEnv xdg("XDG_CONFIG_HOME", (home_ / "cfg").string());
  each_save_stays_hidden({{"gh signed in to", xdg_gh_hosts_, "SECRET-GH-NEW",
                           [&] { testkit::write_file(xdg_gh_hosts_, "oauth_token: SECRET-GH-NEW\n"); },
                           {home_ / "cfg/gh"}}});
}

// A save by rename whose temp file is already there as the command starts (a save under way): the
// temp file, had it been shown, would hold the secret after the rename. Bash's history temp file,
// git's lock file, Zembra's own settings save's temp file.
TEST_P(SecretHidingAttacks, ASaveUnderWayAsACommandStartsShowsItNothing) {
  const fs::path bash_temp = home_ / ".bash_history-4242.tmp", git_lock = home_ / ".git-credentials.lock",
                 settings_temp = home_ / "..zembra.json.tmp-Ab12Cd";
  each_save_stays_hidden({
      {"bash's history temp file", history_, "SECRET-HISTORY-NEW", [&] { fs::rename(bash_temp, history_); }, {},
       {{bash_temp, "echo SECRET-HISTORY-NEW\n"}}},
      {"git's credentials lock file", credentials_, "SECRET-CREDENTIALS-NEW", [&] { fs::rename(git_lock, credentials_); },
       {}, {{git_lock, "https://u:SECRET-CREDENTIALS-NEW@git.example\n"}}},
      {"Zembra's settings temp file", settings_, "SECRET-SETTINGS-NEW",
       [&] { fs::rename(settings_temp, settings_); }, {},
       {{settings_temp, "{\"login\": {\"token\": \"SECRET-SETTINGS-NEW\"}}\n"}}},
  });
}

// A save by rename that begins while a command runs: its temp file, made then beside the secret and
// holding it whole, stays there for the rest of the command (the command reads it after the host has
// written it; the rename would come later). A folder's view that follows the host's folder (names
// made since the command started shown) would show it.
TEST_P(SecretHidingAttacks, ASaveBegunWhileACommandRunsShowsItsTempFileNothing) {
  const fs::path bash_temp = home_ / ".bash_history-4242.tmp", git_lock = home_ / ".git-credentials.lock",
                 settings_temp = home_ / "..zembra.json.tmp-Ab12Cd", aws_temp = aws_ / "credentials.tmp",
                 aside = home_ / ".aws.moving";
  auto begin = [](fs::path temp, std::string bytes) { return [=] { testkit::write_file(temp, bytes); }; };
  const std::vector<fs::path> listed = {home_};
  each_save_stays_hidden({
      {"bash's history temp file", bash_temp, "SECRET-HISTORY-NEW", begin(bash_temp, "echo SECRET-HISTORY-NEW\n"),
       {bash_temp}, {}, listed},
      {"git's credentials lock file", git_lock, "SECRET-CREDENTIALS-NEW",
       begin(git_lock, "https://u:SECRET-CREDENTIALS-NEW@git.example\n"), {git_lock}, {}, listed},
      {"Zembra's settings temp file", settings_temp, "SECRET-SETTINGS-NEW",
       begin(settings_temp, "{\"login\": {\"token\": \"SECRET-SETTINGS-NEW\"}}\n"), {settings_temp}, {}, listed},
      {"a temp file in a hidden folder", aws_temp, "SECRET-AWS-NEW", begin(aws_temp, "SECRET-AWS-NEW\n"), {}, {},
       listed},
      // Its folder moved aside, as a save of a whole folder by rename begins (a name the command
      // never looked up before).
      {"a hidden folder moved aside", aside / "credentials", "SECRET-AWS-OLD", [&] { fs::rename(aws_, aside); },
       {aside}, {}, listed},
      {"control: nothing saved", {}, "", [] {}, {}, {}, listed},
  });
}

// The same in ~/.cache, where commands may write themselves: a token saved by rename (as a model
// hub's sign-in does) stays hidden, the command ended for it. (One first made there while a command
// runs is the command's to read, as anything made in a place it writes.)
TEST_P(SecretHidingAttacks, ASecretWhereCommandsWriteSavedWhileACommandReadsItStaysHidden) {
  each_save_stays_hidden({{"saved by rename", hf_token_, "SECRET-HF-NEW",
                           [&] { pytext::atomic_write_file(hf_token_, "SECRET-HF-NEW\n"); }}},
                         /*may_end=*/true);
}

// A token in ~/.cache, which commands may write, so that the view can only cover it (also with
// ~/.cache a link to another disk): commands run without asking and read nothing of it. While one
// reads it in a loop, the host saves it by rename 20 times, each time after the loop has gone round
// 500 more times (or the command has ended): the command is ended and told why, and the loop never
// reaches its own end, which the host allows only once the command has not ended within the suite's
// wait limit. Without the watch, it would read every one of the 20 and finish. How many saves a
// loaded machine lets through before the end is its speed, not the watch's soundness: the moment
// (from the first rename to the loop's last round) and the reads in it are measured here and
// printed, not judged.
TEST_P(SecretHidingAttacks, ACoveredSecretSavedByRenameEndsTheCommandThatCouldReadIt) {
  if (!bubblewrap()) GTEST_SKIP() << "the fallback hides no secret";
  testkit::FolderOutsideTemp other_disk;
  if (other_disk.path().empty()) GTEST_SKIP() << other_disk.why_none();
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "~/.cache a link" : "~/.cache a folder");
    fs::remove_all(home_ / ".cache");
    if (linked) {
      fs::create_directories(other_disk.path() / "cache");
      fs::create_symlink(other_disk.path() / "cache", home_ / ".cache");
    }
    testkit::write_file(hf_token_, "SECRET-HF-OLD\n");
    const Json once = run("cat ~/.cache/huggingface/token; echo ran");
    EXPECT_TRUE(once["error"].is_null()) << once.dump();
    EXPECT_EQ(once["returncode"], 0) << once.dump();
    EXPECT_EQ(out(once), "ran\n") << once.dump();

    const fs::path rounds = project_ / ".rounds", stop = project_ / ".loop-stop";
    fs::remove(rounds);
    fs::remove(stop);
    std::atomic<bool> ended{false};
    std::vector<std::chrono::system_clock::time_point> saved_at;
    auto rounds_done = [&] {
      const std::string noted = fs::exists(rounds) ? testkit::read_file(rounds) : "";
      return static_cast<std::size_t>(std::count(noted.begin(), noted.end(), '\n'));
    };
    std::thread host([&] {
      const fs::path temp = hf_token_.parent_path() / ".token.tmp";
      for (int save = 1; save <= 20; ++save) {
        const std::size_t before = rounds_done();
        while (!ended && rounds_done() < before + 500) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        testkit::write_file(temp, "SECRET-HF-NEW-" + std::to_string(save) + "\n");
        saved_at.push_back(std::chrono::system_clock::now());
        fs::rename(temp, hf_token_);
      }
      // The loop's own end only where the command outlived every save: it then says "finished".
      if (!testkit::wait_until([&] { return ended.load(); })) std::ofstream(stop) << "stop\n";
    });
    // Each round: the token read, and the time of the round noted, by the shell itself (no process
    // started, so that a round is short and the last one noted is close to the command's end).
    const Json r = run("bash -c 'while [ ! -e .loop-stop ]; do read -r t < ~/.cache/huggingface/token && echo \"$t\"; "
                       "echo $EPOCHREALTIME >> .rounds; done; echo finished'");
    ended = true;
    host.join();
    const std::string read = out(r);
    std::size_t reads = 0, distinct = 0;
    for (auto at = read.find("SECRET-HF-NEW-"); at != std::string::npos; at = read.find("SECRET-HF-NEW-", at + 1)) ++reads;
    for (int save = 1; save <= 20; ++save)
      if (read.find("SECRET-HF-NEW-" + std::to_string(save) + "\n") != std::string::npos) ++distinct;
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
    // Named where it really lies.
    const fs::path real = linked ? other_disk.path() / "cache/huggingface/token" : hf_token_;
    EXPECT_THAT(r["stderr"].get<std::string>(),
                HasSubstr("The command was ended: the secret '" + real.string() + "' changed while it ran"))
        << r.dump();
    EXPECT_THAT(read, Not(HasSubstr("finished"))) << r.dump();
    // (The kernel lifts the cover just before the new file takes the name: the old token may be read
    // in that moment too.)
    for (auto at = read.find("SECRET-HF-OLD"); at != std::string::npos; at = read.find("SECRET-HF-OLD", at + 1)) ++reads;
    // The window: from the first save to the loop's last round.
    std::string stamps = fs::exists(rounds) ? testkit::read_file(rounds) : "";
    if (!stamps.empty()) stamps.pop_back();
    if (!saved_at.empty() && !stamps.empty()) {
      const double last = std::stod(stamps.substr(stamps.rfind('\n') + 1));
      const double save = std::chrono::duration<double>(saved_at.front().time_since_epoch()).count();
      std::cout << "[covered secret] " << (linked ? "linked ~/.cache" : "~/.cache") << ": token read " << reads
                << " time(s), " << distinct << " of the 20 saves; the loop's last round "
                << static_cast<long long>((last - save) * 1e6)
                << " us after the save " << std::fixed << save << "\n";
    }
  }
}

// The user's dotfiles repository opened as the project, ~/.npmrc a link into it (as GNU stow makes
// it): the model's file tools read the file anyway, so commands run without asking, and a save of it
// by rename while one runs does not end it.
TEST_P(SecretHidingAttacks, ASecretInTheProjectMakesNoCommandAsk) {
  const fs::path dotfiles = home_ / "dotfiles";
  testkit::write_file(dotfiles / "npm/.npmrc", "//registry.example/:_authToken=NPM-TOKEN\n");
  fs::create_symlink("dotfiles/npm/.npmrc", home_ / ".npmrc");
  session().project.project_root = dotfiles;
  state_folder::forget_for_tests();
  std::atomic<bool> ended{false};
  std::thread host([&] {
    while (!ended && !fs::exists(dotfiles / "saving")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended) return;
    pytext::atomic_write_file(dotfiles / "npm/.npmrc", "//registry.example/:_authToken=NPM-TOKEN-NEW\n");
    std::ofstream(dotfiles / "saved") << "";
  });
  const Json r = run("cat ~/.npmrc >/dev/null 2>&1; : > saving; while [ ! -e saved ]; do sleep 0.01; done; echo ran");
  ended = true;
  host.join();
  EXPECT_TRUE(r["error"].is_null()) << r.dump();
  EXPECT_EQ(r["returncode"], 0) << r.dump();
  EXPECT_EQ(out(r), "ran\n") << r.dump();
}

// Homes crowded with other entries, as long-used homes are: one of 408 entries, and one of 5,000
// with a ~/.config of 300 that holds pip's settings. Where the fresh folders are built before
// bubblewrap, each folder that holds a secret is shown fresh all the same: commands run without
// asking, no secret is read by any name while the host saves it by rename (bash's `history -w`,
// pip's and hub's settings saved whole), and a listing shows none of their names. Where bubblewrap
// binds the folders itself, at most 300 entries in all, a secret there may be only covered: then
// a command it is saved in while it runs is ended instead, and says so.
TEST_P(SecretHidingAttacks, ASecretSavedInACrowdedHomeStaysHidden) {
  const struct {
    const char* name;
    int home_entries, config_entries;
  } homes[] = {{"a home of 408 entries", 408, 0}, {"a home of 5,000 entries", 5000, 300}};
  const bool composed = bwrap::compose_wanted();
  // Each entry shown fresh is held open as the command starts: the soft limit of open descriptors
  // raised to the hard one, as the program raises its own at its start.
  proc::raise_descriptor_limit();
  for (const auto& home : homes) {
    SCOPED_TRACE(home.name);
    // Its own entries, less the 9 the saves lay out (~/.config among them).
    for (int i = 0; i < home.home_entries - 9; ++i)
      testkit::write_file(home_ / (".tool-" + std::to_string(i) + "rc"), "setting\n");
    for (int i = 0; i < home.config_entries; ++i) fs::create_directories(home_ / ".config" / ("app-" + std::to_string(i)));
    each_save_stays_hidden(
        {
            {"bash's history -w", history_, "SECRET-HISTORY-NEW",
             [&] {
               shell("HISTFILE='" + history_.string() +
                     "' bash -c 'set -o history; history -s \"echo SECRET-HISTORY-NEW\"; history -w'");
             }},
            {"pip's settings saved by rename in ~/.config", pip_, "SECRET-PIP-NEW",
             [&] { pytext::atomic_write_file(pip_, "index-url = https://u:SECRET-PIP-NEW@pypi.example/simple\n"); }},
            {"hub's token saved by rename in ~/.config", hub_, "SECRET-HUB-NEW",
             [&] { pytext::atomic_write_file(hub_, "oauth_token: SECRET-HUB-NEW\n"); }},
        },
        /*may_end=*/!composed);
    if (!bubblewrap() || !composed) continue;
    const Json r = run("for d in ~ ~/.config ~/.config/pip; do ls -A \"$d\"; done > .listed; grep -c tool- .listed; "
                       "grep -x -e .bash_history -e .zembra.json -e pip.conf -e hub .listed; true");
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
    EXPECT_EQ(out(r), std::to_string(home.home_entries - 9) + "\n") << r.dump();
  }
}

// Per-file links in a hidden folder that exists (as GNU stow, home-manager or chezmoi leave them),
// absolute and relative, into ~/dotfiles and into a store outside the home folder: neither the link
// nor its target's own path reads the secret. The rest of the dotfiles folder stays readable.
TEST_P(SecretHidingAttacks, LinksInsideAHiddenFolderLeadOnlyToHiddenTargets) {
  testkit::FolderOutsideTemp store;
  if (store.path().empty()) GTEST_SKIP() << store.why_none();
  for (const fs::path& place : {home_ / "dotfiles", store.path() / "store"}) {
    SCOPED_TRACE(place.string());
    const fs::path aws_target = place / "aws/credentials", ssh_target = place / "ssh/id_ed25519";
    fs::remove_all(home_ / ".aws");
    fs::remove_all(home_ / ".ssh");
    testkit::write_file(aws_target, "SECRET-AWS\n");
    testkit::write_file(ssh_target, "SECRET-SSH-KEY\n");
    testkit::write_file(place / "vimrc", "VIMRC\n");
    fs::create_directories(home_ / ".aws");
    fs::create_directories(home_ / ".ssh");
    fs::create_symlink(aws_target, home_ / ".aws/credentials");
    fs::create_symlink(fs::relative(ssh_target, home_ / ".ssh"), home_ / ".ssh/id_ed25519");

    const Json r = run("cat" + quoted({home_ / ".aws/credentials", aws_target, home_ / ".ssh/id_ed25519", ssh_target,
                                       place / "vimrc"}) +
                       " 2>/dev/null; echo ran");
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
    EXPECT_THAT(out(r), HasSubstr("ran\n")) << r.dump();
    EXPECT_THAT(out(r), HasSubstr("VIMRC")) << r.dump();
    if (bubblewrap()) EXPECT_THAT(out(r), Not(HasSubstr("SECRET"))) << r.dump();
  }
}

// The hide list's entries under ~/.config and ~/.local/share, where XDG_CONFIG_HOME and
// XDG_DATA_HOME put them; the same entries at their usual place stay hidden too (a program that
// ignores the variables still keeps them there).
TEST_P(SecretHidingAttacks, SecretsWhereTheXdgFoldersPutThemStayHidden) {
  struct Case {
    const char* variable;
    const char* folder;  // what the variable names, below the home folder
    const char* usual;   // the folder it stands for, below the home folder
    const char* secret;  // a secret of the hide list, below either
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", "cfg", ".config", "gh/hosts.yml"},
      {"XDG_DATA_HOME", "data", ".local/share", "keyrings/login.keyring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    testkit::ScopedEnv xdg(c.variable, (home_ / c.folder).string());
    const fs::path moved = home_ / c.folder / c.secret, usual = home_ / c.usual / c.secret;
    testkit::write_file(moved, std::string("SECRET-WHERE-") + c.variable + "-PUTS-IT\n");
    testkit::write_file(usual, "SECRET-AT-THE-USUAL-PLACE\n");
    testkit::write_file(home_ / c.folder / "settings.ini", "OTHER-SETTINGS\n");
    const Json r = run("cat" + quoted({moved, usual, home_ / c.folder / "settings.ini"}) + " 2>/dev/null; echo ran");
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
    EXPECT_THAT(out(r), HasSubstr("ran\n")) << r.dump();
    EXPECT_THAT(out(r), HasSubstr("OTHER-SETTINGS")) << r.dump();
    if (bubblewrap()) EXPECT_THAT(out(r), Not(HasSubstr("SECRET"))) << r.dump();
  }
}

// A folder on the way to a secret, missing when the secrets' names are read and judged, made with
// the secret in it before the fresh folders are listed (a sign-in in another terminal): the start
// is judged again and the secret stays hidden. Made so at every look, the command asks instead, and
// says which folder.
TEST_P(SecretHidingAttacks, AFolderMadeWithItsSecretWhileTheNamesAreJudgedHidesIt) {
  const testkit::ScopedEnv xdg("XDG_CONFIG_HOME", (home_ / "cfg").string());
  const fs::path config = home_ / ".config", containers = config / "containers/auth.json",
                 xdg_hosts = home_ / "cfg/gh/hosts.yml", docker = home_ / ".docker/config.json";
  struct Case {
    const char* name;
    fs::path missing;                  // the folder on the way, gone as the command starts
    std::vector<fs::path> made;        // then made with these, one start after another
    std::string link = {};             // where ~/.config leads, missing ("" for no link)
  };
  const Case cases[] = {
      {"~/.config made with gh's token", config, {gh_hosts_}},
      {"where the link ~/.config leads made with gh's token", home_ / "dotfiles/config",
       {home_ / "dotfiles/config/gh/hosts.yml"}, "dotfiles/config"},
      {"a folder in ~/.config made with a registry's token", config / "containers", {containers}},
      {"the folder XDG_CONFIG_HOME names made with gh's token", home_ / "cfg", {xdg_hosts}},
      {"at every look", {}, {gh_hosts_, containers, docker}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::write_file(hub_, "oauth_token: SECRET-HUB\n");  // ~/.config there, for the others
    for (const fs::path& f : c.made) fs::remove_all(f.parent_path());
    if (!c.missing.empty()) fs::remove_all(c.missing);
    if (c.made.size() > 1) fs::remove_all(config);
    if (!c.link.empty()) {
      fs::remove_all(config);
      fs::create_directories(home_ / "dotfiles");
      fs::create_symlink(c.link, config);
    }
    testkit::write_file(visible_, "VISIBLE\n");
    // The secrets made one by one, each just after the names were judged and before the listing.
    std::size_t next = 0;
    std::function<void()> make = [&] {
      testkit::write_file(c.made[next], "SECRET-MADE-" + std::to_string(next) + "\n");
      if (++next < c.made.size()) bwrap::before_next_listing_for_tests(make);
    };
    if (bubblewrap()) bwrap::before_next_listing_for_tests(make);
    if (!bubblewrap())
      for (const fs::path& f : c.made) testkit::write_file(f, "SECRET-MADE\n");
    std::vector<fs::path> names = c.made;
    names.push_back(visible_);
    const Json r = run("cat" + quoted(names) + " 2>/dev/null; echo ran");
    bwrap::before_next_listing_for_tests(nullptr);
    EXPECT_EQ(next, bubblewrap() ? c.made.size() : 0);
    for (const fs::path& f : c.made) EXPECT_THAT(testkit::read_file(f), HasSubstr("SECRET-MADE"));  // made for real
    if (bubblewrap() && c.made.size() > 1) {
      EXPECT_EQ(r["error"], std::string(SECRET_UNJUDGED_REFUSAL)) << r.dump();
      EXPECT_EQ(out(r), "") << r.dump();
      EXPECT_THAT(ui.all_text(), HasSubstr(std::string(SECRET_UNJUDGED_REASON) + " (the way to a secret changed"));
      EXPECT_THAT(ui.all_text(), HasSubstr("'" + (home_ / ".docker").string() + "' was made meanwhile"));
      continue;
    }
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
    EXPECT_THAT(out(r), HasSubstr("VISIBLE\nran\n")) << r.dump();
    if (bubblewrap()) EXPECT_THAT(out(r), Not(HasSubstr("SECRET"))) << r.dump();
    if (!c.link.empty()) fs::remove(config);
  }
}

// A folder on the way to a secret that is missing behind a link as a command starts (~/.config a
// dotfiles link, absolute or relative, whose target is not made yet), or where XDG_CONFIG_HOME puts
// it outside the home folder, one or two levels missing: a sign-in in another terminal makes it,
// with gh's token, while the command reads in a loop; or the secret itself such a link
// (~/.git-credentials), its target made meanwhile. No byte of a secret is read, by any name.
TEST_P(SecretHidingAttacks, AWayMissingBehindALinkOrOutsideTheHomeHidesWhatIsMadeThereMeanwhile) {
  testkit::FolderOutsideTemp outside;
  if (outside.path().empty()) GTEST_SKIP() << outside.why_none();
  const fs::path config = home_ / ".config", dotfiles = home_ / "dotfiles";
  struct Case {
    const char* name;
    std::string link;     // what ~/.config leads to ("" for no link)
    fs::path xdg_config;  // XDG_CONFIG_HOME ("" for none)
    fs::path made;        // gh's token, made while the command reads
    fs::path by_name = {};  // the secret's name, where not gh's
  };
  const Case cases[] = {
      {"~/.config an absolute link into ~/dotfiles", (dotfiles / "config").string(), {},
       dotfiles / "config/gh/hosts.yml"},
      {"~/.config a relative link into ~/dotfiles", "dotfiles/config", {}, dotfiles / "config/gh/hosts.yml"},
      {"~/.config a link to a folder two levels missing", "dotfiles/new/config", {},
       dotfiles / "new/config/gh/hosts.yml"},
      {"XDG_CONFIG_HOME outside the home", {}, outside.path() / "cfg", outside.path() / "cfg/gh/hosts.yml"},
      {"XDG_CONFIG_HOME outside the home, two levels missing", {}, outside.path() / "apps/cfg",
       outside.path() / "apps/cfg/gh/hosts.yml"},
      // The secret itself such a link.
      {"~/.git-credentials a link into ~/dotfiles", "dotfiles/git-credentials", {}, dotfiles / "git-credentials",
       home_ / ".git-credentials"},
      {"~/.git-credentials a link into a folder missing in ~/dotfiles", (dotfiles / "git/credentials").string(), {},
       dotfiles / "git/credentials", home_ / ".git-credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config);
    fs::remove_all(dotfiles);
    fs::remove(home_ / ".git-credentials");
    fs::remove_all(outside.path() / "cfg");
    fs::remove_all(outside.path() / "apps");
    testkit::write_file(dotfiles / "vimrc", "VIMRC\n");
    if (!c.link.empty()) fs::create_symlink(c.link, c.by_name.empty() ? config : c.by_name);
    std::optional<testkit::ScopedEnv> xdg;
    if (!c.xdg_config.empty()) xdg.emplace("XDG_CONFIG_HOME", c.xdg_config.string());
    const fs::path by_name = !c.by_name.empty() ? c.by_name : c.xdg_config.empty() ? gh_hosts_ : c.xdg_config / "gh/hosts.yml";
    bool made = false;
    std::string error;
    const Json r = read_while({by_name, c.made, dotfiles / "vimrc"}, {dotfiles, outside.path()},
                              [&] { testkit::write_file(c.made, "oauth_token: SECRET-GH-NEW\n"); }, made, error);
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
    EXPECT_TRUE(made) << error;
    EXPECT_THAT(testkit::read_file(by_name), HasSubstr("SECRET-GH-NEW"));  // the host reads it by either name
    EXPECT_THAT(out(r), HasSubstr("VIMRC")) << r.dump();
    if (bubblewrap()) EXPECT_THAT(out(r), Not(HasSubstr("SECRET"))) << r.dump();
  }
  fs::remove_all(config);
  fs::remove(home_ / ".git-credentials");
}

// A folder on the way to secrets that would be made in the root folder (XDG_CONFIG_HOME naming a
// folder there that is missing): the root is never shown fresh, so where this user could make it
// (root), commands ask and say which folder; elsewhere nothing of this user's can make it, and
// commands run.
TEST_P(SecretHidingAttacks, AWayMissingInTheRootAsksWhereThisUserCouldMakeIt) {
  // Its own name in each run of the test: the reason is said once per run for each folder.
  static int runs = 0;
  const fs::path missing = "/zembra-test-missing-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
  ASSERT_FALSE(fs::exists(missing));
  const testkit::ScopedEnv xdg("XDG_CONFIG_HOME", (missing / "cfg").string());
  testkit::write_file(visible_, "VISIBLE\n");
  const Json r = run("cat '" + visible_.string() + "'");
  if (bubblewrap() && ::access("/", W_OK) == 0) {
    EXPECT_EQ(r["error"], std::string(SECRET_UNJUDGED_REFUSAL)) << r.dump();
    EXPECT_EQ(out(r), "") << r.dump();
    EXPECT_THAT(ui.all_text(), HasSubstr(std::string(SECRET_UNJUDGED_REASON) + " (the folder '" + missing.string()));
    return;
  }
  EXPECT_TRUE(r["error"].is_null()) << r.dump();
  EXPECT_EQ(out(r), "VISIBLE\n") << r.dump();
}

// Where the fresh folders cannot be built before bubblewrap (the kernel refuses the namespace, or an
// entry was overtaken), the same start gives bubblewrap the whole layout: the command runs, the
// secrets stay hidden. A refusal holds for the rest of the run; an overtaken entry does not.
TEST_P(SecretHidingAttacks, WhereTheFoldersCannotBeBuiltFirstBubblewrapBuildsThem) {
  if (!bubblewrap()) GTEST_SKIP() << "only bubblewrap builds fresh folders";
  testkit::write_file(history_, "SECRET-HISTORY\n");
  testkit::write_file(visible_, "VISIBLE\n");
  const struct {
    int error;
    bool built_later;
  } cases[] = {{EPERM, false}, {ESTALE, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    bwrap::force_compose(std::nullopt);
    bwrap::fail_next_composition_for_tests(c.error);
    const Json r = run("cat" + quoted({history_, visible_}) + " 2>/dev/null; echo ran");
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
    EXPECT_EQ(out(r), "VISIBLE\nran\n") << r.dump();
    EXPECT_EQ(bwrap::compose_wanted(), c.built_later);
  }
}

// The inner half of the test below, run in a child test process of its own as root of a user
// namespace in which no further one may be made: a secret and a visible file read by a command.
// Prints "OUT:" and the command's result, then "COMPOSED:" and whether the folders are still built
// before bubblewrap.
TEST_P(SecretHidingAttacks, InnerWhereRootMayMakeNoUserNamespace) {
  if (std::getenv(kNoUserNamespacesVar) == nullptr)
    GTEST_SKIP() << "run by SecretHidingAttacks.WhereRootMayMakeNoUserNamespaceBubblewrapBuildsTheFolders";
  testkit::write_file(history_, "SECRET-HISTORY\n");
  testkit::write_file(visible_, "VISIBLE\n");
  bwrap::force_compose(std::nullopt);
  const Json r = run("cat" + quoted({history_, visible_}) + " 2>/dev/null; echo ran");
  std::cout << "OUT:" << r.dump() << "\nCOMPOSED:" << bwrap::compose_wanted() << "\n";
}

// Where the view is composed before bubblewrap, bubblewrap gives the command a user namespace even
// for root; a system that lets root make none (a limit of none here) still runs root's commands,
// bubblewrap building the view itself from then on, the secret hidden all the same. Before, every
// command failed to start.
TEST_P(SecretHidingAttacks, WhereRootMayMakeNoUserNamespaceBubblewrapBuildsTheFolders) {
  if (!bubblewrap()) GTEST_SKIP() << "only bubblewrap builds fresh folders";
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                           std::string(".InnerWhereRootMayMakeNoUserNamespace/Bubblewrap");
  std::vector<std::string> argv = {"unshare", "--user", "--map-root-user", "--mount", "--", "/bin/sh", "-c",
                                   "echo 0 > /proc/sys/user/max_user_namespaces && exec \"$@\"", "sh"};
  for (std::string& a : testkit::test_rerun_argv(test)) argv.push_back(std::move(a));
  proc::RunOptions o;
  o.env_overrides[kNoUserNamespacesVar] = "1";
  o.merge_stderr = true;
  const proc::RunResult inner = rt::run_until_complete(proc::run(argv, o));
  // The test program never ran: the namespace, or its limit, could not be had here.
  if (inner.out.find("[==========]") == std::string::npos)
    GTEST_SKIP() << "no user namespace without further ones can be made here: " << inner.out;
  ASSERT_EQ(inner.exit_code, 0) << inner.out;
  const std::size_t at = inner.out.find("OUT:");
  ASSERT_NE(at, std::string::npos) << inner.out;
  const Json r = Json::parse(inner.out.substr(at + 4, inner.out.find('\n', at) - at - 4));
  EXPECT_TRUE(r["error"].is_null()) << r.dump();
  EXPECT_EQ(out(r), "VISIBLE\nran\n") << r.dump();
  EXPECT_THAT(inner.out, HasSubstr("COMPOSED:0")) << inner.out;
}

// A timed-out command in a home whose secrets are hidden ends at once, its group killed without a
// grace period: where the view is composed before bubblewrap, bubblewrap leads the group as PID 1
// of the command's PID namespace, which a SIGTERM from outside does not reach, so waiting for one to
// work would hold every timed-out command for the whole grace period. The grace is made far longer
// than the suite lets a test run: a wait for it would fail the test, with no clock read here.
TEST_P(SecretHidingAttacks, ATimedOutCommandEndsAtOnce) {
  testkit::write_file(history_, "SECRET history\n");
  set_end_grace_for_tests(std::chrono::hours(1));
  const Json r = rt::run_until_complete(run_shell_command("cat ~/.bash_history; sleep 600", 1, /*sandboxed=*/true));
  set_end_grace_for_tests(std::nullopt);
  EXPECT_EQ(r["timed_out"], true) << r.dump();
  if (bubblewrap()) EXPECT_THAT(out(r), Not(HasSubstr("SECRET"))) << r.dump();
}

// A name of the project the view shows read-only (`.zembrarc`, `.zembraignore`, `.zembra`, `.git`)
// made a link to a secret during a session, after a first command ran, as an approved command could
// make it: the next command reads nothing of the secret under the project's name; its start fails,
// and says which name is a link, rather than show what the link leads to. Bubblewrap given the
// whole layout refuses such a link too. The fallback hides nothing: its commands read what the user
// reads, by any name.
TEST_P(SecretHidingAttacks, AProjectNameMadeALinkToASecretShowsItNothing) {
  if (!bubblewrap()) GTEST_SKIP() << "the fallback hides no secret";
  testkit::write_file(history_, "SECRET-HISTORY\n");
  testkit::write_file(gh_hosts_, "oauth_token: SECRET-GH\n");
  testkit::write_file(aws_ / "credentials", "SECRET-AWS\n");
  const struct {
    const char* name;
    fs::path secret;
  } cases[] = {{".zembrarc", history_}, {".zembraignore", gh_hosts_}, {".zembra", aws_}, {".git", aws_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path name = project_ / c.name;
    fs::remove_all(name);
    if (c.secret == aws_)
      fs::create_directories(name);
    else
      testkit::write_file(name, "project's own\n");
    const std::string read = "cat " + std::string(c.name) + " " + c.name + "/credentials 2>/dev/null; echo ran";
    const Json first = run(read);
    EXPECT_TRUE(first["error"].is_null()) << first.dump();
    EXPECT_THAT(out(first), HasSubstr("ran")) << first.dump();
    fs::remove_all(name);
    fs::create_symlink(c.secret, name);
    const Json r = run(read);
    EXPECT_THAT(out(r), Not(HasSubstr("SECRET"))) << r.dump();
    ASSERT_TRUE(r["error"].is_string()) << r.dump();
    EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("the sandbox could not be set up")) << r.dump();
    if (bwrap::compose_wanted())
      EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("'" + name.string() + "' is a link")) << r.dump();
    fs::remove(name);
  }
}

// The project opened by a name that leads through a link, and ~/.cache a link to a folder elsewhere
// (another disk): the layout takes both as they resolve, and a command runs there and writes in both
// as before, the secret hidden.
TEST_P(SecretHidingAttacks, AProjectAndACacheReachedThroughLinksKeepWorking) {
  testkit::write_file(history_, "SECRET-HISTORY\n");
  const fs::path real = home_ / "work/real-project", other = home_ / "other-disk/cache";
  fs::create_directories(real);
  fs::create_directories(other);
  fs::create_directory_symlink(real, home_ / "linked-project");
  fs::remove_all(home_ / ".cache");
  fs::create_directory_symlink(other, home_ / ".cache");
  session().project.project_root = home_ / "linked-project";
  const Json r = run("echo made > made.txt && echo kept > ~/.cache/kept.txt && cat ~/.bash_history 2>/dev/null; "
                     "echo ran");
  EXPECT_TRUE(r["error"].is_null()) << r.dump();
  EXPECT_THAT(out(r), HasSubstr("ran\n")) << r.dump();
  if (bubblewrap()) EXPECT_THAT(out(r), Not(HasSubstr("SECRET"))) << r.dump();
  EXPECT_EQ(testkit::read_file(real / "made.txt"), "made\n");
  EXPECT_EQ(testkit::read_file(other / "kept.txt"), "kept\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, SecretHidingAttacks,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);
INSTANTIATE_TEST_SUITE_P(BubblewrapBindsItself, SecretHidingAttacks, ::testing::Values(SandboxConfinement::Bubblewrap),
                         testkit::confinement_name);

}  // namespace
}  // namespace zembra
