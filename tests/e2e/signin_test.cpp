// Automatic sign-in as a person sees it: the real zembra binary in tmux, a saved encrypted token,
// and the stand-in backend answering the token service a little slowly.
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/crypto/fernet.hpp"
#include "support/app_tmux.hpp"
#include "support/standin_server.hpp"

namespace zembra::test {
namespace {

using Json = nlohmann::ordered_json;

bool contains(const std::string& screen, const std::string& needle) {
  return screen.find(needle) != std::string::npos;
}

TEST(SignInInTmux, ShowsLoggingYouInWhileTheSavedTokenSignsIn) {
  testkit::StandinServer standin;
  Json user = standin.mint_tokens({{"uid", "e2e-user"}, {"email", "e2e@example.com"}});
  // Slow enough for the busy look to be seen, and always the same answer.
  standin.script({{"method", "POST"},
                  {"path", "/v1/token"},
                  {"delay_ms", 1500},
                  {"json",
                   {{"id_token", user["id_token"]},
                    {"refresh_token", user["refresh_token"]},
                    {"user_id", "e2e-user"}}}});

  TempDir home;
  TempDir project;
  const std::string key = crypto::fernet::generate_key();
  {
    Json settings = {{"login", {{"token", crypto::fernet::Fernet(key).encrypt(user["refresh_token"].get<std::string>())},
                                {"auto", true}}}};
    std::ofstream(home.path() / ".zembra.json") << settings.dump(2);
  }

  std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                         {"ZEMBRA_LOG_DIR", (home.path() / "logs").string()},
                                         {"ZEMBRA_README_URL", ""},
                                         {"ZEMBRA_FERNET_KEY", key},
                                         {"TERM", "xterm-256color"}};
  for (const auto& [name, value] : standin.environment()) env[name] = value;

  TmuxSession app({zembra_binary().string()}, project.path(), env, 120, 40);
  ASSERT_TRUE(app.wait_for_text("Logging you in")) << app.last_screen();
  ASSERT_TRUE(app.wait_for([](const std::string& s) {
    return contains(s, "successfully logged in as e2e@example.com") && contains(s, "Enter a command");
  })) << app.last_screen();
  EXPECT_FALSE(contains(app.last_screen(), "Logging you in")) << app.last_screen();
}

}  // namespace
}  // namespace zembra::test
