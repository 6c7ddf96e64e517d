// The real zembra binary in a tmux pane against the stand-in's scripted model: /init in a fresh
// project writes the seeds and the index, /reindex indexes a new folder, Ctrl+R during a refresh
// leaves the database consistent and the next run finishes the work, and a run with nothing new
// asks no model. A project whose folder links lead into each other fails its listing at start-up,
// at /init and at /reindex the way any listing failure does: no count, no partial list.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/crypto/fernet.hpp"
#include "support/app_tmux.hpp"
#include "support/core_fixtures.hpp"
#include "support/readme_server.hpp"
#include "support/standin_server.hpp"
#include "support/summaries_fixture.hpp"

namespace zembra::test {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// "rel_path|summary" rows of the project's folder summaries, in key order.
std::vector<std::string> folder_rows(const fs::path& project) {
  return testkit::summary_rows(project, "SELECT rel_path, summary FROM folder_summaries ORDER BY rel_path");
}

std::size_t count(const std::string& screen, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = screen.find(needle); at != std::string::npos; at = screen.find(needle, at + 1)) ++n;
  return n;
}

class InitReindexInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = standin_.mint_tokens({{"uid", "e2e-init"}, {"email", "init@example.com"}});
    standin_.seed(Json{{"documents", {{"billing/e2e-init", {{"balance_musd", {{"integerValue", "5000000"}}}}}}}});
    key_ = crypto::fernet::generate_key();
    Json settings = {
        {"login",
         {{"token", crypto::fernet::Fernet(key_).encrypt(user_["refresh_token"].get<std::string>())}, {"auto", true}}}};
    std::ofstream(home_.path() / ".zembra.json") << settings.dump(2);
    write(project_.path() / "README.md", "# Demo\n");
    write(project_.path() / "src" / "a.py", "print('a')\n");
    write(project_.path() / "src" / "util" / "b.py", "def b():\n    return 1\n");
  }
  std::unique_ptr<TmuxSession> start() {
    std::map<std::string, std::string> env = {{"HOME", home_.path().string()},
                                              {"ZEMBRA_LOG_DIR", (home_.path() / "logs").string()},
                                              {"ZEMBRA_README_URL", readme_.url()},
                                              {"TERM", "xterm-256color"},
                                              {"ZEMBRA_FERNET_KEY", key_}};
    for (const auto& [name, value] : standin_.environment()) env[name] = value;
    auto app = std::make_unique<TmuxSession>(std::vector<std::string>{zembra_binary().string()}, project_.path(), env,
                                             120, 40);
    EXPECT_TRUE(app->wait_for_text("successfully logged in as init@example.com")) << app->last_screen();
    return app;
  }
  void script(const std::string& docs_turn) {
    standin_.control("POST", "/_standin/model-script", Json::parse(R"([
      {"relay": "openai_relay", "expect": {"last_message_contains": "FILE CONTENTS"}, "final_reply": {"summaries": []}, "times": -1},
      {"relay": "openai_relay", "expect": {"last_message_contains": "Filepath: "}, "times": -1,
       "final_reply": {"summary": "A file.", "short_summary": "A file.", "dependencies": [], "functions": []}},
      {"relay": "openai_relay", "expect": {"last_message_contains": "request for src/util/."}, "text": "Utility helpers.", "times": -1},
      {"relay": "openai_relay", "expect": {"last_message_contains": "request for src/."}, "text": "Source code.", "times": -1},
      )" + docs_turn + R"(
    ])"));
  }
  std::size_t relay_requests() {
    std::size_t n = 0;
    for (const auto& r : standin_.requests())
      if (r["path"].get<std::string>().find("_relay") != std::string::npos) ++n;
    return n;
  }
  static void command(TmuxSession& app, const std::string& line) {
    app.type(line);
    app.send_keys({"Enter"});
  }

  testkit::StandinServer standin_;
  Json user_;
  std::string key_;
  TempDir home_;
  TempDir project_;
  testkit::ReadmeServer readme_;
};

TEST_F(InitReindexInTmux, InitIndexesThenReindexResumesAfterAReset) {
  script(R"({"relay": "openai_relay", "expect": {"last_message_contains": "request for pkg/."}, "text": "Docs.", "fault": {"delay_ms": 60000}, "times": -1})");
  auto app = start();

  command(*app, "/init");
  ASSERT_TRUE(app->wait_for_text("Do you want to proceed?")) << app->last_screen();
  const std::string review = app->last_screen();
  EXPECT_NE(review.find("Zembra will now analyse your codebase"), std::string::npos) << review;
  EXPECT_NE(review.find("File counts by extension:"), std::string::npos) << review;
  EXPECT_NE(review.find("(Y) Proceed"), std::string::npos) << review;
  EXPECT_NE(review.find("Ctrl+R to reset (stop initialisation)"), std::string::npos) << review;
  app->send_keys({"y"});
  ASSERT_TRUE(app->wait_for_text("Codebase initialised successfully!", std::chrono::seconds(60))) << app->last_screen();
  const std::string done = app->last_screen();
  EXPECT_NE(done.find("Folders to (re)index:"), std::string::npos) << done;
  EXPECT_NE(done.find("Indexed: src/util/"), std::string::npos) << done;
  EXPECT_NE(done.find("Indexed: src/"), std::string::npos) << done;
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  EXPECT_TRUE(fs::exists(project_.path() / ".zembrarc"));
  EXPECT_TRUE(fs::exists(project_.path() / ".zembraignore"));
  EXPECT_EQ(folder_rows(project_.path()), (std::vector<std::string>{"src/|Source code.", "src/util/|Utility helpers."}));

  // A new folder; its summary call hangs, and Ctrl+R stops the refresh.
  write(project_.path() / "pkg" / "x.py", "X = 1\n");
  command(*app, "/reindex");
  ASSERT_TRUE(app->wait_for([&](const std::string&) {
    for (const auto& r : standin_.requests())
      if (r.contains("sealed_json") && r["sealed_json"].dump().find("request for pkg/.") != std::string::npos) return true;
    return false;
  }, std::chrono::seconds(60))) << app->last_screen();
  app->send_keys({"C-r"});
  ASSERT_TRUE(app->wait_for_text("Zembra has been reset, enter a command to continue.")) << app->last_screen();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  EXPECT_EQ(app->last_screen().find("An error occurred"), std::string::npos) << app->last_screen();
  EXPECT_EQ(folder_rows(project_.path()), (std::vector<std::string>{"src/|Source code.", "src/util/|Utility helpers."}));

  // The next run finishes the work.
  script(R"({"relay": "openai_relay", "expect": {"last_message_contains": "request for pkg/."}, "text": "Documentation.", "times": -1})");
  command(*app, "/reindex");
  ASSERT_TRUE(app->wait_for_text("Indexed: pkg/", std::chrono::seconds(60))) << app->last_screen();
  ASSERT_TRUE(app->wait_for([](const std::string& s) { return count(s, "Codebase index is up-to-date.") == 1; },
                            std::chrono::seconds(60)))
      << app->last_screen();
  EXPECT_EQ(folder_rows(project_.path()),
            (std::vector<std::string>{"pkg/|Documentation.", "src/|Source code.", "src/util/|Utility helpers."}));

  // Nothing new: no model call.
  const std::size_t before = relay_requests();
  command(*app, "/reindex");
  ASSERT_TRUE(app->wait_for([](const std::string& s) { return count(s, "Codebase index is up-to-date.") == 2; },
                            std::chrono::seconds(60)))
      << app->last_screen();
  EXPECT_EQ(relay_requests(), before);
}

TEST_F(InitReindexInTmux, FolderLinksThatNeverEndFailTheListingLikeAnyListingFailure) {
  // Three walks of two million routes take minutes unoptimised; the bound's logic is checked under
  // the sanitizers by the list's own tests, with a small bound.
  if (testkit::kSanitizedBuild) GTEST_SKIP() << "the release suite runs this one";
  // links/d0 ... d21, each with a file and two links to the next: 2^21 routes lead to the last
  // folder. Its link back to the root ends every route there, and is logged when the walk stops.
  constexpr int kDepth = 22;
  for (int i = 0; i < kDepth; ++i) {
    const fs::path dir = project_.path() / "links" / ("d" + std::to_string(i));
    write(dir / ("f" + std::to_string(i) + ".py"), "X = 1\n");
    if (i + 1 < kDepth) {
      fs::create_symlink("../d" + std::to_string(i + 1), dir / "x");
      fs::create_symlink("../d" + std::to_string(i + 1), dir / "y");
    } else {
      fs::create_symlink("../..", dir / "up");
    }
  }
  auto log_text = [&] {
    std::ifstream in(home_.path() / "logs" / "zembra.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto logged = [&](const std::string& text) { return log_text().find(text) != std::string::npos; };
  auto app = start();

  // Start-up: the listing fails in the background, as any listing failure there does, silently.
  ASSERT_TRUE(app->wait_for([&](const std::string&) { return logged("routes back into a folder on their own path"); },
                            std::chrono::seconds(120)))
      << log_text();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  std::string screen = app->capture();
  EXPECT_EQ(screen.find("files found"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("rror"), std::string::npos) << screen;

  // /init's file review: the failure of initialisation, no file counts.
  command(*app, "/init");
  ASSERT_TRUE(app->wait_for_text("Error initialising codebase.", std::chrono::seconds(120))) << app->last_screen();
  screen = app->last_screen();
  EXPECT_EQ(screen.find("File counts by extension:"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Do you want to proceed?"), std::string::npos) << screen;
  EXPECT_TRUE(logged("Error during codebase initialisation: The project file list passed its bound of 2000000 entries"))
      << log_text();

  // /reindex: its own failure line.
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  command(*app, "/reindex");
  ASSERT_TRUE(app->wait_for_text("An error occurred while updating the codebase index.", std::chrono::seconds(120)))
      << app->last_screen();
  EXPECT_TRUE(logged("Error during /reindex command")) << log_text();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  EXPECT_TRUE(app->program_running());
}

}  // namespace
}  // namespace zembra::test
