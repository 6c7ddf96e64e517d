// The stand-in used as its README shows: started in the background from a shell line that
// evaluates its exports, and its example model scripts posted as they are written.
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <httplib.h>

#include <gtest/gtest.h>

#include "foundation/build_info.hpp"
#include "support/app_tmux.hpp"
#include "support/standin_server.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using testkit::StandinServer;
using Json = StandinServer::Json;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StandinBackground, ReturnsOnceReadyWithExportsThatReachTheServerStillRunning) {
  // The README's line with the variables printed instead of set; `timeout` only guards the suite
  // against the old behaviour, where the command never returned.
  const std::string line = "timeout 120 '" + testkit::standin_binary().string() +
                           "' --port 0 --background | grep ^export | sed -e 's/^export //' -e \"s/'//g\"";
  const auto result = test::run_command({"sh", "-c", line});
  ASSERT_EQ(result.status, 0) << result.output;
  std::map<std::string, std::string> vars;
  std::istringstream lines(result.output);
  for (std::string l; std::getline(lines, l);) {
    const auto eq = l.find('=');
    if (eq != std::string::npos) vars[l.substr(0, eq)] = l.substr(eq + 1);
  }
  ASSERT_TRUE(vars.count("ZEMBRA_STANDIN_PID")) << result.output;
  ASSERT_TRUE(vars.count("ZEMBRA_FUNCTIONS_BASE_URL")) << result.output;
  const pid_t pid = std::stoi(vars["ZEMBRA_STANDIN_PID"]);
  struct Stop {
    pid_t pid;
    ~Stop() { ::kill(pid, SIGTERM); }
  } stop{pid};

  httplib::Client client(vars["ZEMBRA_FUNCTIONS_BASE_URL"]);
  client.set_read_timeout(30);
  auto info = client.Get("/_standin/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(Json::parse(info->body)["client_key"], vars["ZEMBRA_ENCRYPTED_AUTH_KEY"]);
}

TEST(StandinExamples, EveryExampleScriptLoadsWhenPostedAsWritten) {
  StandinServer server;
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(30);
  int examples = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(ZEMBRA_SOURCE_DIR) / "tools/standin/examples")) {
    if (entry.path().extension() != ".json") continue;
    ++examples;
    const std::string text = file_text(entry.path());
    auto r = client.Post("/_standin/model-script", text, "application/json");
    ASSERT_TRUE(r) << entry.path();
    EXPECT_EQ(r->status, 200) << entry.path().filename() << ": " << r->body;
    if (r->status == 200) EXPECT_TRUE(Json::parse(r->body)["loaded"].get<bool>()) << entry.path();
  }
  EXPECT_GT(examples, 0);

  // What is not JSON is refused with the reason.
  auto bad = client.Post("/_standin/model-script", "[{\"relay\": ", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(Json::parse(bad->body)["error"].get<std::string>().find("invalid JSON: "), std::string::npos) << bad->body;
}

}  // namespace
}  // namespace zembra
