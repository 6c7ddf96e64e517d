/*
 * Checks the process-wide session slot and the defaults of a new SessionStore. A store enters the
 * slot through init_state, which takes ownership, and the getters then hand out references into
 * it; before that they throw. Because the slot is shared by the whole process, the fixture empties
 * it around each test. Tests about defaults build SessionStore objects directly and leave the slot
 * alone.
 */
#include "foundation/state.hpp"

#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/core_fixtures.hpp"

namespace {

using namespace zembra;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_state_for_tests(); }
  void TearDown() override { reset_state_for_tests(); }
};

// Runs each getter on the empty slot and expects the same message from all of them, so callers can
// rely on one error whichever part they ask for first.
void expect_not_initialised() {
  const std::vector<std::pair<const char*, std::function<void()>>> getters{
      {"get_state", [] { get_state(); }},
      {"get_project_state", [] { get_project_state(); }},
      {"get_chat_state", [] { get_chat_state(); }},
      {"get_workflow_state", [] { get_workflow_state(); }},
      {"get_issue", [] { get_issue(); }},
  };
  for (const auto& [name, call] : getters) {
    try {
      call();
      ADD_FAILURE() << name << " did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Session state has not been initialized.") << name;
    }
  }
}

TEST_F(StateTest, GettersFailBeforeInitAndNullLeavesTheSlotEmpty) {
  expect_not_initialised();
  // A null store is taken without an error and does not count as initialisation: the init_state
  // call with a real store further down still succeeds.
  init_state(nullptr);
  expect_not_initialised();
  EXPECT_EQ(try_get_state(), nullptr);
  auto store = std::make_unique<SessionStore>();
  // The address is kept before the move, to show that the slot adopts this very object.
  SessionStore* raw = store.get();
  init_state(std::move(store));
  EXPECT_EQ(&get_state(), raw);
}

TEST_F(StateTest, SecondInitFailsAndKeepsTheFirst) {
  auto first = std::make_unique<SessionStore>();
  SessionStore* raw = first.get();
  init_state(std::move(first));
  try {
    init_state(std::make_unique<SessionStore>());
    FAIL() << "second init_state did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Session state has already been initialized.");
  }
  EXPECT_EQ(&get_state(), raw);
}

TEST_F(StateTest, GettersFollowReassignedFields) {
  init_state(std::make_unique<SessionStore>());
  EXPECT_EQ(&get_project_state(), &get_state().project);
  EXPECT_EQ(&get_chat_state(), &get_state().chat);
  EXPECT_EQ(&get_workflow_state(), &get_state().workflow);
  // The whole issue value is replaced, so get_issue() must read the current field and not a value
  // remembered at init.
  get_workflow_state().issue = Json{{"goal", "new"}};
  EXPECT_EQ(get_issue()["goal"], "new");
}

TEST_F(StateTest, NewSessionDefaults) {
  SessionStore s;
  EXPECT_EQ(s.workflow.input_mode, InputMode::COMMAND);
  EXPECT_EQ(s.workflow.workflow_mode, "goal");
  EXPECT_EQ(s.chat.thinking_level, ThinkingLevel::DEFAULT);
  EXPECT_EQ(s.usage.input_tokens, 0);
  EXPECT_EQ(s.usage.session_cost, 0.0);
  EXPECT_FALSE(s.is_eol || s.mcp_settings_loaded || s.workflow.epic_input_restoration_owned);
  EXPECT_FALSE(s.workflow.current_goal_task || s.tasks.auto_login_task || s.chat.current_chat_task);
  EXPECT_FALSE(s.project.project_config.has_value());
  EXPECT_TRUE(s.workflow.issue.is_object() && s.workflow.issue.empty());
  EXPECT_TRUE(s.cli_options.is_object() && s.user_settings.is_object());
  EXPECT_EQ(s.tui, nullptr);
  // ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(s.mcp_link_manager, nullptr);
  EXPECT_EQ(s.mcp_link_manager->get_server_status("x"), "not connected");
}

TEST_F(StateTest, TwoSessionsShareNothing) {
  SessionStore a, b;
  a.cli_options["goal"] = "g.md";
  a.project.project_files.push_back("x.py");
  a.workflow.approved_shell_commands.insert("ls");
  EXPECT_TRUE(b.cli_options.empty());
  EXPECT_TRUE(b.project.project_files.empty());
  EXPECT_TRUE(b.workflow.approved_shell_commands.empty());
  EXPECT_NE(a.mcp_link_manager, b.mcp_link_manager);
}

TEST_F(StateTest, ProjectRootIsTheWorkingFolderAtCreation) {
  zembra::testkit::TempDir dir;
  const auto old = std::filesystem::current_path();
  // The working folder belongs to the process, so it is put back as soon as the store has read it
  // in its constructor.
  std::filesystem::current_path(dir.path());
  SessionStore s;
  std::filesystem::current_path(old);
  EXPECT_EQ(s.project.project_root, dir.path());
}

TEST_F(StateTest, InstalledManagerFactoryIsUsedForNewSessions) {
  struct CountingManager : McpLinkManager {
    std::string get_server_status(const std::string&) override { return "connected"; }
  };
  set_mcp_link_manager_factory([] { return std::make_shared<CountingManager>(); });
  SessionStore s;
  // The factory is asked when a store is built: s keeps its CountingManager after the reset, while
  // the store made afterwards gets the default manager again.
  set_mcp_link_manager_factory(nullptr);
  EXPECT_EQ(s.mcp_link_manager->get_server_status("a"), "connected");
  EXPECT_EQ(SessionStore{}.mcp_link_manager->get_server_status("a"), "not connected");
}

}  // namespace
