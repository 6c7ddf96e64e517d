// The real zembra binary in a tmux pane: /help, the setting commands and the files they write,
// /logging, /feedback at the stand-in backend, /clear, and /quit and /exit restoring the terminal.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/crypto/fernet.hpp"
#include "support/app_tmux.hpp"
#include "support/read_only_view.hpp"
#include "support/readme_server.hpp"
#include "support/standin_server.hpp"

namespace zembra::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

bool contains(const std::string& screen, const std::string& needle) {
  return screen.find(needle) != std::string::npos;
}

// The SGR sequences before the first visible character of the styled line whose visible text,
// trimmed, is exactly `visible`; "<missing>" when no line is.
std::string line_sgr(const std::string& styled, const std::string& visible) {
  std::size_t start = 0;
  while (start < styled.size()) {
    std::size_t end = styled.find('\n', start);
    if (end == std::string::npos) end = styled.size();
    const std::string line = styled.substr(start, end - start);
    std::string text, leading;
    for (std::size_t i = 0; i < line.size();) {
      if (line.compare(i, 2, "\x1b[") == 0) {
        const auto m = line.find('m', i);
        if (m == std::string::npos) break;
        if (text.find_first_not_of(' ') == std::string::npos) leading += line.substr(i, m + 1 - i);
        i = m + 1;
      } else {
        text += line[i++];
      }
    }
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    if (first != std::string::npos && text.substr(first, last - first + 1) == visible) return leading;
    start = end + 1;
  }
  return "<missing>";
}

Json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return Json::parse(in);
}

class SessionCommandsInTmux : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment() {
    return {{"HOME", home_.path().string()},
            {"ZEMBRA_LOG_DIR", (home_.path() / "logs").string()},
            {"ZEMBRA_README_URL", readme_.url()},
            {"ZEMBRA_DOCS_BASE_URL", "https://docs.example.test"},
            {"ZEMBRA_FUNCTIONS_BASE_URL", "http://127.0.0.1:9"},
            {"TERM", "xterm-256color"}};
  }
  std::unique_ptr<TmuxSession> start(std::map<std::string, std::string> env, int cols = 120, int rows = 40) {
    auto app = std::make_unique<TmuxSession>(std::vector<std::string>{zembra_binary().string()}, project_.path(),
                                             env, cols, rows);
    EXPECT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
    return app;
  }
  // Types a command line and submits it.
  static void command(TmuxSession& app, const std::string& line) {
    app.type(line);
    app.send_keys({"Enter"});
  }
  std::filesystem::path rc() { return project_.path() / ".zembrarc"; }

  TempDir home_;
  TempDir project_;
  testkit::ReadmeServer readme_;
};

TEST_F(SessionCommandsInTmux, HelpReferenceAndClear) {
  readme_.serve("# Zembra\n\n## Command Reference\n\n### /goal\n\nSet a **goal** for Zembra to work on.\n\n"
                "### /chat\n\nTalk it through first.\n\n## Licence\n");
  auto app = start(environment(), 130, 100);

  command(*app, "/help");
  ASSERT_TRUE(app->wait_for_text("T&Cs are available at https://docs.example.test/TandCs.html")) << app->last_screen();
  std::string screen = app->last_screen();
  for (const char* line : {"Commands:", "/goal [continue] to set a goal for Zembra;", "  #llm-family(<openai|gemini|anthropic|xai>) Specify preferred LLM family.",
                           "/building <on|off|set|clear|status> [\"build command\"] to manage building configuration for the project.",
                           "Ctrl+S or Ctrl+Enter to submit multi-line inputs.", "macOS users may use the Cmd key instead of Ctrl.",
                           "TIP: You can use /chat to ask Zembra for help.",
                           "Detailed instructions are available at https://docs.example.test/README.html"})
    EXPECT_TRUE(contains(screen, line)) << line << "\n" << screen;
  std::string styled = app->capture_styled();
  const std::string heading = sgr_before(styled, "HELP");
  EXPECT_TRUE(sgr_sets(heading, 1) && sgr_sets(heading, 4)) << heading;
  EXPECT_TRUE(sgr_sets(sgr_before(styled, "Commands:"), 1));
  EXPECT_TRUE(sgr_sets(sgr_before(styled, "/goal [continue]"), 32));
  EXPECT_TRUE(sgr_sets(sgr_before(styled, " to set a goal for Zembra"), 37));
  EXPECT_TRUE(sgr_sets(sgr_before(styled, "https://docs.example.test/README.html"), 34));

  command(*app, "/help //Goal");
  ASSERT_TRUE(app->wait_for_text("Set a goal for Zembra to work on.")) << app->last_screen();
  styled = app->capture_styled();
  EXPECT_TRUE(sgr_sets(line_sgr(styled, "/goal"), 32)) << styled;
  EXPECT_TRUE(sgr_sets(sgr_before(styled, "goal\x1b[0m"), 1)) << "the reference is rendered as Markdown";

  command(*app, "/help FOO");
  ASSERT_TRUE(app->wait_for_text("Command '/foo' not recognized.")) << app->last_screen();
  EXPECT_TRUE(sgr_sets(sgr_before(app->capture_styled(), "Command '/foo' not recognized."), 31));

  command(*app, "/clear everything");
  ASSERT_TRUE(app->wait_for([](const std::string& s) {
    return !contains(s, "HELP") && !contains(s, "Welcome to Zembra") && !contains(s, "not recognized") &&
           contains(s, "Enter a command");
  })) << app->last_screen();
  // The log takes new output after the clear.
  command(*app, "/help goal");
  ASSERT_TRUE(app->wait_for_text("Set a goal for Zembra to work on.")) << app->last_screen();
}

TEST_F(SessionCommandsInTmux, SettingCommandsWriteTheirFiles) {
  {
    std::ofstream(rc()) << R"({"mine": {"keep": [1, 2]}, "auto_commit": false})";
  }
  auto app = start(environment());

  command(*app, "/building set make all");
  ASSERT_TRUE(app->wait_for_text("Saved building command: make all")) << app->last_screen();
  EXPECT_TRUE(sgr_sets(sgr_before(app->capture_styled(), "Saved building command: make all"), 32));
  command(*app, "/testing on");
  ASSERT_TRUE(app->wait_for_text("Testing enabled.")) << app->last_screen();
  command(*app, "/linting set \"ruff check .\" \"ruff check --fix .\"");
  ASSERT_TRUE(app->wait_for_text("  Fix  : `ruff check --fix .`")) << app->last_screen();
  EXPECT_TRUE(contains(app->last_screen(), "  Check: `ruff check .`"));
  command(*app, "/auto-commit ON");
  ASSERT_TRUE(app->wait_for_text("Auto-commit setting updated to ON")) << app->last_screen();

  const Json file = read_json(rc());
  EXPECT_EQ(file.dump(),
            R"({"mine":{"keep":[1,2]},"auto_commit":true,"linting":{"enabled":true,"check":"ruff check .",)"
            R"("fix":"ruff check --fix ."},"testing":{"enabled":true,"command":""},)"
            R"("building":{"enabled":true,"command":"make all"},"dev_rate":null,)"
            R"("ignore_files":[".zembraignore",".gitignore"]})");

  command(*app, "/building Foo");
  ASSERT_TRUE(app->wait_for_text("Error: Unknown subcommand 'foo'.")) << app->last_screen();
  EXPECT_TRUE(sgr_sets(sgr_before(app->capture_styled(), "Error: Unknown subcommand 'foo'."), 31));
  command(*app, "/linting");
  ASSERT_TRUE(app->wait_for_text("  fix    : ruff check --fix .")) << app->last_screen();
  EXPECT_TRUE(sgr_sets(sgr_before(app->capture_styled(), "Linting status:"), 1));

  // A file the user broke is left alone.
  {
    std::ofstream(rc(), std::ios::trunc) << R"({"building": )";
  }
  command(*app, "/building off");
  ASSERT_TRUE(app->wait_for_text("Failed to save project configuration: the file could not be parsed"))
      << app->last_screen();
  EXPECT_TRUE(sgr_sets(sgr_before(app->capture_styled(), "Failed to save project configuration:"), 33));
  std::ifstream in(rc());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"building": )");

  // /logging keeps the user settings file, adds the key and starts the tool-call log.
  command(*app, "/logging on");
  ASSERT_TRUE(app->wait_for_text("Tool call logging enabled.")) << app->last_screen();
  const auto settings = home_.path() / ".zembra.json";
  EXPECT_EQ(read_json(settings)["logging"], true);
  struct stat st {};
  EXPECT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "logs" / "tool_call.log"));
  command(*app, "/logging");
  ASSERT_TRUE(app->wait_for_text("Tool call logging is currently enabled.")) << app->last_screen();
  EXPECT_TRUE(sgr_sets(sgr_before(app->capture_styled(), "Tool call logging is currently enabled."), 1));
  command(*app, "/logging off");
  ASSERT_TRUE(app->wait_for_text("Tool call logging disabled.")) << app->last_screen();
  EXPECT_EQ(read_json(settings)["logging"], false);
}

TEST_F(SessionCommandsInTmux, FeedbackIsStoredAtTheBackend) {
  testkit::StandinServer standin;
  Json user = standin.mint_tokens({{"uid", "e2e-feedback"}, {"email", "fb@example.com"}});
  const std::string key = crypto::fernet::generate_key();
  {
    Json settings = {{"login", {{"token", crypto::fernet::Fernet(key).encrypt(user["refresh_token"].get<std::string>())},
                                {"auto", true}}}};
    std::ofstream(home_.path() / ".zembra.json") << settings.dump(2);
  }
  auto env = environment();
  for (const auto& [name, value] : standin.environment()) env[name] = value;
  env["ZEMBRA_FERNET_KEY"] = key;
  auto app = start(env);
  ASSERT_TRUE(app->wait_for_text("successfully logged in as fb@example.com")) << app->last_screen();

  command(*app, "/feedback");
  ASSERT_TRUE(app->wait_for_text("Please enter your feedback (Ctrl+S or Ctrl+Enter to submit)")) << app->last_screen();
  app->type("Works well in tmux.");
  app->send_keys({"C-s"});
  ASSERT_TRUE(app->wait_for_text("Thank you! Your feedback has been recorded.")) << app->last_screen();
  EXPECT_TRUE(sgr_sets(sgr_before(app->capture_styled(), "Thank you! Your feedback has been recorded."), 32));
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << "the prompt is handed back\n" << app->last_screen();

  Json stored;
  const Json documents = standin.documents();
  for (const auto& [path, doc] : documents.items())
    if (path.rfind("feedback/", 0) == 0) stored = doc["fields"];
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["feedback"]["stringValue"], "Works well in tmux.");
  EXPECT_EQ(stored["email"]["stringValue"], "fb@example.com");
  EXPECT_EQ(stored["user_id"]["stringValue"], "e2e-feedback");

  // A blank submission sends nothing and hands the prompt back.
  command(*app, "/feedback");
  ASSERT_TRUE(app->wait_for([](const std::string& s) {
    const auto first = s.find("Please enter your feedback");
    return first != std::string::npos && s.find("Please enter your feedback", first + 1) != std::string::npos;
  })) << app->last_screen();
  app->type("   ");
  app->send_keys({"C-s"});
  ASSERT_TRUE(app->wait_for_text("Feedback submission cancelled or empty.")) << app->last_screen();
  EXPECT_TRUE(sgr_sets(sgr_before(app->capture_styled(), "Feedback submission cancelled or empty."), 33));
}

// The lines of the output log below the last line holding `needle`, up to the input box, trimmed
// of blank lines at their end: what the program printed after it.
std::vector<std::string> lines_after(const std::string& screen, const std::string& needle) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= screen.size()) {
    std::size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    lines.push_back(screen.substr(start, end - start));
    start = end + 1;
  }
  std::size_t last = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (contains(lines[i], needle)) last = i;
  std::vector<std::string> after;
  if (last == lines.size()) return {"<" + needle + " missing>"};
  for (std::size_t i = last + 1; i < lines.size() && !contains(lines[i], "Enter a command"); ++i)
    after.push_back(lines[i]);
  while (!after.empty() && after.back().find_first_not_of(" ") == std::string::npos) after.pop_back();
  return after;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A home and a project mounted read-only (the log folder in the home is unwritable too), signed in
// at the stand-in: a failed save of the user settings names the file and the cause in red and
// nothing follows it; a failed save of the project configuration says so in yellow. No save claims
// success, and the saved sign-in stays in the file.
TEST_F(SessionCommandsInTmux, OnAReadOnlyHomeAndProjectNoSaveClaimsSuccess) {
  if (const std::string why = testkit::read_only_command_unavailable(); !why.empty()) GTEST_SKIP() << why;
  testkit::StandinServer standin;
  const Json user = standin.mint_tokens({{"uid", "e2e-read-only"}, {"email", "ro@example.com"}});
  const std::string key = crypto::fernet::generate_key();
  const auto settings = home_.path() / ".zembra.json";
  const Json saved_settings = {
      {"login", {{"token", crypto::fernet::Fernet(key).encrypt(user["refresh_token"].get<std::string>())}, {"auto", true}}},
      {"logging", false}};
  const std::string saved = saved_settings.dump(2);
  {
    std::ofstream(settings) << saved;
    std::ofstream(rc()) << R"({"auto_commit": true})";
  }
  auto env = environment();
  for (const auto& [name, value] : standin.environment()) env[name] = value;
  env["ZEMBRA_FERNET_KEY"] = key;
  // With its home read-only the program keeps its state in the temporary folder: one of the
  // test's own, not the one every program of this user shares.
  TempDir temp;
  env["TMPDIR"] = temp.path().string();
  const auto argv = testkit::read_only_command({home_.path(), project_.path()}, {zembra_binary().string()});
  const std::string failed =
      "Could not save your settings to " + settings.string() + ": Read-only file system. The file keeps its former content.";
  // Wide enough for the line to stay one line, however long the temporary folder's path.
  TmuxSession app(argv, project_.path(), env, std::max<int>(160, static_cast<int>(failed.size()) + 8), 50);
  ASSERT_TRUE(app.wait_for_text("successfully logged in as ro@example.com")) << app.last_screen();
  ASSERT_TRUE(app.wait_for_text("Enter a command")) << app.last_screen();
  // The start-up save of the completed settings is the first to fail.
  ASSERT_TRUE(app.wait_for_text(failed)) << app.last_screen();

  for (const std::string line : {"/logging on", "/auto-charge on 20 5", "/logout"}) {
    SCOPED_TRACE(line);
    command(app, "/clear");
    ASSERT_TRUE(app.wait_for([&](const std::string& s) { return !contains(s, failed) && contains(s, "Enter a command"); }))
        << app.last_screen();
    command(app, line);
    ASSERT_TRUE(app.wait_for_text(failed)) << app.last_screen();
    EXPECT_EQ(count_of(app.last_screen(), failed), 1u) << app.last_screen();
    EXPECT_TRUE(sgr_sets(sgr_before(app.capture_styled(), "Could not save your settings to"), 31));
    // Whatever the command prints after the red line is on screen before the next command's line.
    command(app, "/auto-commit status");
    ASSERT_TRUE(app.wait_for_text("Auto-commit is currently ON")) << app.last_screen();
    std::vector<std::string> after = lines_after(app.last_screen(), failed);
    std::erase_if(after, [](const std::string& l) { return l.find_first_not_of(' ') == std::string::npos; });
    ASSERT_FALSE(after.empty()) << app.last_screen();
    EXPECT_TRUE(contains(after.front(), "Auto-commit is currently ON")) << "a line follows the red one\n"
                                                                          << app.last_screen();
  }
  command(app, "/auto-commit off");
  ASSERT_TRUE(app.wait_for_text("Failed to save project configuration.")) << app.last_screen();
  const std::string styled = app.capture_styled();
  EXPECT_TRUE(sgr_sets(sgr_before(styled, "Failed to save project configuration."), 33)) << styled;
  for (const char* success : {"Logout successful!", "Tool call logging enabled.", "Auto-charge settings updated",
                              "Auto-commit setting updated", "for this session only", "could not be removed"})
    EXPECT_FALSE(contains(app.last_screen(), success)) << success << "\n" << app.last_screen();

  command(app, "/quit");
  ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
  std::ifstream in(settings);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), saved);
  std::ifstream rc_in(rc());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(rc_in), {}), R"({"auto_commit": true})");
}

TEST_F(SessionCommandsInTmux, QuitAndExitRestoreTheTerminal) {
  for (const std::string word : {"/quit", "/exit now"}) {
    SCOPED_TRACE(word);
    auto app = start(environment());
    command(*app, word);
    ASSERT_TRUE(app->wait_for_exit()) << app->last_screen();
    EXPECT_EQ(app->exit_status(), 0);
    EXPECT_FALSE(contains(app->capture(), "Welcome to Zembra!")) << "the alternate screen was left up";
  }
}

}  // namespace
}  // namespace zembra::test
