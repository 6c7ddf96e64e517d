#include "command_handlers/login_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/login.hpp"
#include "app/prompt_editor.hpp"
#include "app/task_board.hpp"
#include "command_handlers/logout_cmd.hpp"
#include "command_handlers/registry.hpp"
#include "config/settings_store.hpp"
#include "foundation/state.hpp"
#include "platform/desktop/browser.hpp"
#include "support/signin_standin.hpp"
#include "support/waits.hpp"

namespace zembra::command_handlers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testkit::drive_loop_briefly;
using testkit::drive_loop_until;
using testkit::PlayOptions;
using testkit::RecordingUi;
using testkit::ScopedEnv;

// The address that the opener received follows this text directly, so the printed link and the
// opened page are compared as one string.
constexpr std::string_view LINK_INTRO = "\nIf the login page did not automatically open, visit: ";

class LoginCmdTest : public testkit::SignInStandinFixture {
 protected:
  void SetUp() override {
    SignInStandinFixture::SetUp();
    use_default_settings();
    user = standin().mint_tokens({{"uid", "e2e-user"}, {"email", "e2e@example.com"}});
  }

  // The browser: loads the page and posts `credentials` as the page would (with `options`).
  void browser_posts(Json credentials, PlayOptions options = {}) {
    // The opener runs after browser_posts has returned, so it keeps its own copies of the
    // credentials and options. The page's round trip blocks; through run_blocking the coroutine
    // can suspend until its status is there.
    browser::set_opener_for_tests([this, credentials, options](std::string url) -> rt::awaitable<bool> {
      opened_url = url;
      auto play = [url, credentials, options] { return testkit::play_browser(url, credentials, options).status; };
      callback_status = co_await rt::run_blocking(std::move(play));
      // A refused post still counts as an opened browser. The refusal is seen in callback_status,
      // not in the opener's result.
      co_return true;
    });
  }
  // The page's field names differ from the minted record's in one place: "uid" is posted as
  // "user_id".
  Json page_credentials() const {
    return {{"user_id", user["uid"]}, {"email", user["email"]}, {"id_token", user["id_token"]},
            {"refresh_token", user["refresh_token"]}};
  }
  // Returns once the command has finished, so the checks that follow see its final printed lines
  // and session.
  void run_login() { rt::run_until_complete(login_cmd(std::nullopt)); }
  // A new session, as the next start of the program has it: settings loaded from the file.
  void restart() {
    // The old session goes before the new one is built, and with it the signed-in user; what
    // remains of the sign-in is what the settings file holds. A missing file is read as an empty
    // object and completed with the defaults. The fixture's Ui is attached again and emptied, so
    // later checks see the new session's lines alone.
    reset_state_for_tests();
    auto store = std::make_unique<SessionStore>();
    store->project.project_root = root();
    store->tui = &ui;
    store->user_settings = config::ensure_default_user_settings(config::load_user_settings().value_or(Json::object()));
    init_state(std::move(store));
    ui.clear();
  }
  int prompts_handed_back() const {
    int n = 0;
    // rfind with position 0 can match at the very start only, so this is a prefix test:
    // "disable_input:" is not counted although it contains similar text. Each match adds 1.
    for (const auto& e : ui.events) n += e.rfind("enable_input:", 0) == 0;
    return n;
  }

  Json user;
  // Stays empty until the opener is called, which is how a test tells that no browser was started.
  std::string opened_url;
  // Stays 0 until a callback has been answered; after that it holds the HTTP status the page
  // received.
  int callback_status = 0;
};

// Follows one user through three sessions: a sign-in through the browser, a start that signs in
// with the saved token, and a start after /logout that finds no token to use.
TEST_F(LoginCmdTest, SignsInSavesTheTokenSignsInAgainAtTheNextStartAndLogsOut) {
  browser_posts(page_credentials());
  run_login();

  EXPECT_EQ(ui.events.front(), "disable_input:Logging you in");
  // One hand-back in total, and as the last event: the prompt stays disabled until the command has
  // nothing more to do.
  EXPECT_EQ(prompts_handed_back(), 1);
  EXPECT_EQ(ui.events.back().rfind("enable_input:", 0), 0u);
  ASSERT_FALSE(opened_url.empty());
  EXPECT_EQ(callback_status, 200);
  EXPECT_THAT(ui.printed, ElementsAre(RecordingUi::Printed{std::string(LINK_INTRO) + opened_url, "default"},
                                      RecordingUi::Printed{"\nYou've been successfully logged in as e2e@example.com. "
                                                           "Zem on! \U0001F918",
                                                           "green"}));
  EXPECT_TRUE(is_logged_in());
  EXPECT_EQ(session().auth.user_email, "e2e@example.com");
  auto disk = settings_on_disk();
  ASSERT_TRUE(disk);
  EXPECT_EQ((*disk)["login"]["auto"], true);
  // The token is stored encrypted. Decrypting must give back the exact refresh token, while the
  // raw text of the file must not contain it.
  EXPECT_EQ(decrypt_saved_refresh_token((*disk)["login"]["token"]), user["refresh_token"].get<std::string>());
  EXPECT_EQ(testkit::file_mode(settings_file()), 0600u);
  EXPECT_THAT(testkit::read_file(settings_file()), Not(HasSubstr(user["refresh_token"].get<std::string>())));
  EXPECT_TRUE(drive_loop_until([&] { return !event_names().empty(); }));
  EXPECT_THAT(event_names(), ElementsAre("zc_login_success"));

  // The next start signs in with the saved token through the token service.
  restart();
  // Loading the settings alone signs nobody in; that takes the call to attempt_auto_login().
  EXPECT_FALSE(is_logged_in());
  rt::run_until_complete(attempt_auto_login());
  EXPECT_TRUE(is_logged_in());
  EXPECT_EQ(session().auth.user_id, "e2e-user");
  EXPECT_EQ(session().auth.user_email, "e2e@example.com");
  // The count runs on across the sessions of this test. It is still 1 after the last start, so
  // that start sent no token request.
  EXPECT_EQ(token_requests(), 1);
  EXPECT_THAT(ui.texts_in("green"), ElementsAre(HasSubstr("successfully logged in as e2e@example.com")));

  // /logout forgets the token; the start after that signs nobody in.
  ui.clear();
  logout_cmd();
  EXPECT_FALSE(is_logged_in());
  EXPECT_THAT(ui.printed, ElementsAre(RecordingUi::Printed{"\nLogout successful!", "green"}));
  // Logging out removes the token and leaves "auto" at true. The next start therefore stays signed
  // out for want of a token, not because automatic sign-in was turned off.
  EXPECT_EQ(settings_on_disk()->at("login"), (Json{{"auto", true}}));
  restart();
  rt::run_until_complete(attempt_auto_login());
  EXPECT_FALSE(is_logged_in());
  EXPECT_EQ(token_requests(), 1);
  EXPECT_THAT(logs_->all(), Not(HasSubstr(user["refresh_token"].get<std::string>())));
  EXPECT_THAT(logs_->all(), Not(HasSubstr(user["id_token"].get<std::string>())));
}

// One callback that the local server has to refuse. The options change how the request is sent,
// while oversized leaves the request alone and makes its body too large.
struct Forgery {
  std::string name;
  PlayOptions options;
  bool oversized = false;
};

class LoginCmdForgeryTest : public LoginCmdTest, public ::testing::WithParamInterface<Forgery> {};

TEST_P(LoginCmdForgeryTest, IsRefusedAndSavesNothing) {
  const Forgery& f = GetParam();
  Json forged = page_credentials();
  // Adds 70 * 1024 = 71680 characters to credentials that are otherwise complete, so size is the
  // one thing wrong with this body.
  if (f.oversized) forged["padding"] = std::string(70 * 1024, 'x');
  browser_posts(forged, f.options);
  // An earlier sign-in is put in place so that the test can see it cleared: a refused callback
  // leaves the session signed out, not signed in as before.
  session().auth.user_id = "signed-in-before";
  session().auth.firebase_id_token = "old";
  run_login();
  // The exact refusal code is left open, as it may differ from case to case.
  EXPECT_NE(callback_status, 200);
  EXPECT_FALSE(is_logged_in());
  EXPECT_FALSE(session().auth.user_id);
  EXPECT_FALSE(settings_on_disk());
  EXPECT_THAT(ui.texts_in("red"), ElementsAre("\nUnable to login, please try again later."));
  EXPECT_THAT(ui.texts_in("green"), IsEmpty());
  EXPECT_EQ(prompts_handed_back(), 1);
  EXPECT_TRUE(drive_loop_until([&] { return !login_failure_reasons().empty(); }));
  EXPECT_THAT(login_failure_reasons(), ElementsAre("Unable to login"));
}

// Each case departs from a valid post in one respect, so a failing case points at one check. The
// names become part of the test names, where GoogleTest allows letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LoginCmdForgeryTest,
                         ::testing::Values(Forgery{"wrong_state", testkit::with_state(std::string(64, 'a'))},
                                           Forgery{"plain_text", testkit::with_content_type("text/plain;charset=UTF-8")},
                                           Forgery{"other_origin", testkit::with_origin("https://evil.example")},
                                           Forgery{"oversized", {}, true}),
                         [](const auto& info) { return info.param.name; });

// The callback is answered with 200 because the post itself is acceptable; the missing token is
// noticed later, when the sign-in is completed. A 200 in the browser is thus no proof that the
// user is signed in.
TEST_F(LoginCmdTest, ARecordWithoutRefreshTokenFailsTheCompletionAndKeepsTheSavedToken) {
  save_login_details("earlier-refresh");
  Json saved = *settings_on_disk();
  Json creds = page_credentials();
  creds["refresh_token"] = nullptr;
  browser_posts(creds);
  run_login();
  EXPECT_EQ(callback_status, 200);
  EXPECT_FALSE(is_logged_in());
  // The whole settings object is compared, so neither the earlier token nor a key beside it may
  // change.
  EXPECT_EQ(*settings_on_disk(), saved);
  EXPECT_THAT(ui.texts_in("red"), ElementsAre("\nUnable to complete login. Please try logging in again."));
  EXPECT_THAT(ui.texts_in("green"), IsEmpty());
  EXPECT_TRUE(logs_->contains("error: Login failed before completion."));
  EXPECT_EQ(prompts_handed_back(), 1);
  EXPECT_TRUE(drive_loop_until([&] { return !event_names().empty(); }));
  // The first event has arrived by now. The loop runs a little longer so that a second one, such
  // as a late success, would show up in the exact comparison below.
  drive_loop_briefly();
  EXPECT_THAT(event_names(), ElementsAre("zc_login_fail"));
  EXPECT_THAT(login_failure_reasons(), ElementsAre("Unable to initialize user account"));
}

// The repository's placeholder deployment: no server, no browser, the fixed red line and the four
// log entries of the configuration check.
TEST_F(LoginCmdTest, APlaceholderApiKeyStartsNoSignIn) {
  ScopedEnv placeholder{"ZEMBRA_FIREBASE_API_KEY", "YOUR_API_KEY"};
  // A working opener is installed so that the empty opened_url below means the command never asked
  // for a browser.
  browser_posts(page_credentials());
  session().auth.user_id = "signed-in-before";
  session().auth.firebase_id_token = "old";
  run_login();
  EXPECT_TRUE(opened_url.empty());
  EXPECT_THAT(ui.printed, ElementsAre(RecordingUi::Printed{
                              "\nUnable to login: failed to start local authentication server. Please try again later.",
                              "red"}));
  EXPECT_FALSE(session().auth.user_id);
  const std::string logs = logs_->all();
  std::size_t at = 0;
  // Each search starts where the previous entry was found, so the four entries must appear in this
  // order, though other log text may stand between them.
  for (const char* entry : {"error: \n--- Firebase Configuration Error ---",
                            "error: ERROR: Firebase configuration is not set correctly.",
                            "error: Ensure cloud_settings exists and has valid values, or that CLOUD_SETTINGS is "
                            "properly loaded.",
                            "error: ------------------------------------\n"}) {
    at = logs.find(entry, at);
    ASSERT_NE(at, std::string::npos) << entry << "\n" << logs;
  }
  EXPECT_EQ(prompts_handed_back(), 1);
  EXPECT_TRUE(drive_loop_until([&] { return !login_failure_reasons().empty(); }));
  EXPECT_THAT(login_failure_reasons(), ElementsAre("Unable to login"));
}

// The check looks at the web API key alone: service addresses still holding placeholders do not
// stop a sign-in, which needs none of them to complete.
TEST_F(LoginCmdTest, PlaceholderServiceAddressesDoNotStopTheSignIn) {
  // Names under .invalid are reserved and do not resolve, so a sign-in that depended on an answer
  // from either service could not succeed here.
  ScopedEnv token_service{"ZEMBRA_TOKEN_SERVICE_URL", "https://securetoken.invalid"};
  ScopedEnv identity_service{"ZEMBRA_IDENTITY_SERVICE_URL", "https://identitytoolkit.invalid/v1"};
  browser_posts(page_credentials());
  run_login();
  EXPECT_FALSE(opened_url.empty());
  EXPECT_THAT(ui.texts_in("red"), IsEmpty());
  EXPECT_TRUE(is_logged_in());
}

// The sign-in ends a cancellation that reaches it while it waits for the browser: the command
// goes on as after a sign-in without credentials, and the earlier sign-in is cleared.
TEST_F(LoginCmdTest, CancellingWhileWaitingForTheBrowserEndsLikeATimeOut) {
  // Reports an opened browser but posts nothing, which leaves the command waiting for a callback.
  browser::set_opener_for_tests([](std::string) -> rt::awaitable<bool> { co_return true; });
  session().auth.user_id = "signed-in-before";
  session().auth.firebase_id_token = "old";
  // Spawned as a task instead of going through run_login(), since the test needs a handle to
  // cancel while the command is still running.
  rt::Task task = rt::spawn(login_cmd(std::nullopt), "login");
  // The cancellation must land during the wait, so the test goes on only when the log shows that
  // the wait has begun.
  ASSERT_TRUE(drive_loop_until([&] { return logs_->contains("Waiting for user login"); }));
  task.cancel();
  rt::run_until_complete(rt::wait_done(task, testkit::kConditionLimit));
  // The command caught the cancellation and ran to its normal end, so the task counts as done and
  // not as cancelled.
  EXPECT_FALSE(task.cancelled());
  EXPECT_TRUE(logs_->contains("Authentication task was cancelled."));
  EXPECT_THAT(ui.texts_in("red"), ElementsAre("\nUnable to login, please try again later."));
  EXPECT_EQ(prompts_handed_back(), 1);
  EXPECT_FALSE(session().auth.user_id);
  EXPECT_TRUE(drive_loop_until([&] { return !login_failure_reasons().empty(); }));
  EXPECT_THAT(login_failure_reasons(), ElementsAre("Unable to login"));
}

TEST_F(LoginCmdTest, TheResetEndsTheSignInAndClosesItsServer) {
  // dispatch_command() finds the command by name, so it has to be registered first.
  register_login_cmd();
  browser::set_opener_for_tests([this](std::string url) -> rt::awaitable<bool> {
    opened_url = url;
    co_return true;
  });
  ASSERT_TRUE(dispatch_command("/login"));
  ASSERT_TRUE(drive_loop_until([&] { return logs_->contains("Waiting for user login"); }));
  // The handle is copied before the reset, so the check on done() does not depend on what the
  // session keeps in this field afterwards.
  rt::Task task = session().tasks.current_login_task;
  ASSERT_TRUE(task);
  rt::run_until_complete(abort_process());
  EXPECT_TRUE(task.done());
  // The reset line, then the sign-in's end without credentials.
  EXPECT_THAT(ui.printed, ElementsAre(RecordingUi::Printed{std::string(LINK_INTRO) + opened_url, "default"},
                                      RecordingUi::Printed{"\nZembra has been reset, enter a command to continue.",
                                                           "yellow"},
                                      RecordingUi::Printed{"\nUnable to login, please try again later.", "red"}));
  EXPECT_TRUE(drive_loop_until([&] { return !login_failure_reasons().empty(); }));
  EXPECT_THAT(login_failure_reasons(), ElementsAre("Unable to login"));
  // The local server stops listening: a late callback from the browser reaches nothing.
  const int port = testkit::port_of(opened_url);
  // The port may close a little after the task is done, so the test keeps trying: an answered
  // request means still open, a runtime_error means nobody is listening any more.
  EXPECT_TRUE(drive_loop_until([&] {
    try {
      testkit::send_raw_http(port, testkit::RawRequest{});
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }));
  EXPECT_THROW(testkit::play_browser(opened_url, page_credentials()), std::runtime_error);
  drive_loop_briefly();
  EXPECT_FALSE(is_logged_in());
  auto disk = settings_on_disk();
  // A settings file may or may not exist at this point. What counts is that it holds no login
  // token.
  EXPECT_FALSE(disk && disk->contains("login") && disk->at("login").contains("token"));
}

TEST_F(LoginCmdTest, LogoutWithNobodySignedInWritesNothing) {
  register_logout_cmd();
  // Looks the handler up in the registry by name and type, so the registration is tested along
  // with the command.
  handler<PlainHandler>("/logout")();
  EXPECT_THAT(ui.printed, ElementsAre(RecordingUi::Printed{"\nLogout successful!", "green"}));
  EXPECT_FALSE(settings_on_disk());
  // Logging out prints its line and leaves the prompt alone: no disabling, no enabling.
  EXPECT_TRUE(ui.events.empty());
  reset_handlers();
}

}  // namespace
}  // namespace zembra::command_handlers
