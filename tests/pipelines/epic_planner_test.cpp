/*
 * Tests the step that splits an epic into goals, lets the user review them and saves them as a
 * goal file. The first tests call the slug and formatting helpers directly and read the formatted
 * text back through the goal loader. The fixture swaps the breakdown, the directive parser and the
 * file picker for scripted fakes, so run() drives the whole step from queued goal sets and menu
 * answers. Results are checked in the epic record, the issue and the file under .zembra. A test
 * has to queue one goal set per expected breakdown before it calls run().
 */
#include "pipelines/epic_planner.hpp"

#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/goal_loader.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"

namespace {

using namespace zembra;
using epic_planner::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Only the last path component counts, so "a/b/Report_v2.0" gives "Report_v2.0" and "reports/"
// gives "reports". Each run of other characters becomes one hyphen, and hyphens and dots at the
// ends are trimmed: "--a  b.." gives "a-b". A backslash is such a character, not a separator.
// Whatever ends up empty falls back to "epic-goals".
TEST(EpicGoalFile, SafeSlug) {
  struct Case {
    Json slug;
    const char* safe;
  };
  const std::vector<Case> cases{
      {nullptr, "epic-goals"},
      {"", "epic-goals"},
      {"export-csv", "export-csv"},
      {"a/b/Report_v2.0", "Report_v2.0"},
      {"reports/", "reports"},
      {"a/.", "a"},
      {"/", "epic-goals"},
      {"..", "epic-goals"},
      {"...", "epic-goals"},
      {"!!!", "epic-goals"},
      {"Hello world!", "Hello-world"},
      {"caf\u00e9 menu", "caf-menu"},
      {"--a  b..", "a-b"},
      {"a\\b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(epic_planner::_safe_epic_slug(c.slug), c.safe) << c.slug.dump();
}

TEST(EpicGoalFile, Format) {
  // Whitespace around a goal's text is trimmed while the indent of its inner line stays. The slug,
  // short_desc and dev_time must not reach the file.
  Json two = Json::parse(R"({"slug": "s", "goals": [{"short_desc": "A", "text": "  First goal\n  body  ", "dev_time": 3},
                                                    {"text": "Second"}]})");
  EXPECT_EQ(epic_planner::_format_epic_goals(two, "  The epic \n", {"#commit"}, {}, true),
            "# ===EPIC===\n\nThe epic\n\n#commit\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nFirst goal\n  body\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nSecond\n");
  // With the last argument false the completion box is left out. Several directives go one per
  // line, in a paragraph of their own after each goal.
  EXPECT_EQ(epic_planner::_format_epic_goals(two, "E", {}, {"#commit", "#no-test"}, false),
            "# ===EPIC===\n\nE\n\n"
            "# ===GOAL===\n\nFirst goal\n  body\n\n#commit\n#no-test\n\n"
            "# ===GOAL===\n\nSecond\n\n#commit\n#no-test\n");
  // Empty epic, empty goal; no goals at all.
  EXPECT_EQ(epic_planner::_format_epic_goals(Json::parse(R"({"goals": [{"text": ""}]})"), "", {}, {}, true),
            "# ===EPIC===\n\n\n\n# ===GOAL===\n- [ ] **Complete**\n\n\n");
  EXPECT_EQ(epic_planner::_format_epic_goals(Json::object(), "E", {}, {}, true), "# ===EPIC===\n\nE\n");
  // A model-written #yolo is dropped; the user's own directives stay.
  Json yolo = Json::parse(R"({"goals": [{"text": "Deploy #YOLO now #yolo"}]})");
  // The match ignores case and removes just the word, so "Deploy #YOLO now" keeps two spaces where
  // it stood. The epic's own text is stripped too, and its #yolo returns only through the
  // directive list.
  EXPECT_EQ(epic_planner::_format_epic_goals(yolo, "Epic #yolo", {"#yolo"}, {"#yolo"}, true),
            "# ===EPIC===\n\nEpic\n\n#yolo\n\n# ===GOAL===\n- [ ] **Complete**\n\nDeploy  now\n\n#yolo\n");
}

TEST(EpicGoalFile, ReadBackGivesEachGoalWithItsDirectives) {
  Json set = Json::parse(R"({"goals": [{"text": "One"}, {"text": ""}, {"text": "Three"}]})");
  // A goal with no text of its own still reads back, with the directive as its text. It therefore
  // keeps ordinal 1, and "Three" stays at 2.
  Json read = goal_loader::parse_goal_text(epic_planner::_format_epic_goals(set, "Epic", {"#commit"}, {"#test"}, true));
  EXPECT_EQ(read, Json::parse(R"({"goals": [
      {"text": "One\n\n#test", "complete": false, "_source_ordinal": 0},
      {"text": "#test", "complete": false, "_source_ordinal": 1},
      {"text": "Three\n\n#test", "complete": false, "_source_ordinal": 2}],
    "epic": "Epic\n\n#commit"})"));
}

// The fakes are installed in a service table that outlives the test. They capture this, so
// TearDown has to clear the table before the fixture is destroyed.
class EpicPlannerTest : public zembra::testkit::LoggingSessionFixture {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    auto& services = epic_planner::epic_planner_services();
    services.goal_breakdown = [this](std::optional<Json> previous, std::optional<std::string> feedback)
        -> rt::awaitable<Json> { return breakdown(std::move(previous), std::move(feedback)); };
    // Takes each word from a '#' up to the next space or line break. A directive at the very end
    // has no such stop, so i moves to the text's size and the next find ends the loop.
    services.parse_directives = [](const std::string& text) {
      std::vector<std::string> out;
      std::size_t i = 0;
      while ((i = text.find('#', i)) != std::string::npos) {
        std::size_t end = text.find_first_of(" \n", i);
        out.push_back(text.substr(i, end == std::string::npos ? std::string::npos : end - i));
        i = end == std::string::npos ? text.size() : end;
      }
      return out;
    };
    services.run_file_picker = [this]() -> rt::awaitable<void> {
      ++file_picks;
      co_return;
    };
    get_workflow_state().epic = Json::object();
    // The #commit here is what the auto-accept tests expect to find after the epic and after every
    // goal.
    get_issue() = Json{{"goal", "Build exports"}, {"directives", Json::array({"#commit"})}, {"full_auto", false}};
  }
  void TearDown() override {
    epic_planner::epic_planner_services() = {};
    LoggingSessionFixture::TearDown();
  }

  // Records the arguments before handing out the next set. front() on an empty deque is undefined,
  // so a breakdown without a queued set breaks the test instead of failing it neatly.
  rt::awaitable<Json> breakdown(std::optional<Json> previous, std::optional<std::string> feedback) {
    requests.push_back({previous, feedback});
    Json set = sets.front();
    sets.pop_front();
    co_return set;
  }

  Json run(bool auto_accept) { return rt::run_until_complete(epic_planner::run_goal_breakdown(auto_accept)); }

  struct Request {
    std::optional<Json> previous;
    std::optional<std::string> feedback;
  };
  std::vector<Request> requests;
  std::deque<Json> sets;
  int file_picks = 0;
};

TEST_F(EpicPlannerTest, AutoAcceptSavesTheFirstSetWithTheEpicDirectivesOnEveryGoal) {
  // The second goal has no dev_time, which must be shown as "unknown hours" rather than as zero.
  sets.push_back(Json::parse(R"({"slug": "exports", "goals": [{"short_desc": "CSV", "text": "Write CSV", "dev_time": 4},
                                                               {"short_desc": "Menu", "text": "Add menu"}]})"));
  Json accepted = run(true);
  EXPECT_EQ(accepted["slug"], "exports");
  EXPECT_TRUE(ui.choice_requests.empty());
  EXPECT_EQ(ui.texts_in("yellow"), std::vector<std::string>{"\nEpic goals auto-accepted in #full-auto mode."});
  EXPECT_THAT(ui.texts_in("blue"), ElementsAre("Developer time estimate: 4 hours", "Developer time estimate: unknown hours",
                                               "\nSaved epic goals to " + (root_ / ".zembra/exports.md").string()));
  const Json& epic = *get_workflow_state().epic;
  // Comparing the serialised text also covers the order in which the keys come out.
  EXPECT_EQ(epic.dump(), Json({{"goals", accepted["goals"]},
                               {"slug", "exports"},
                               {"text", "Build exports"},
                               {"file", (root_ / ".zembra/exports.md").string()}})
                             .dump());
  EXPECT_EQ(root_.read(".zembra/exports.md"),
            "# ===EPIC===\n\nBuild exports\n\n#commit\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nWrite CSV\n\n#commit\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nAdd menu\n\n#commit\n");
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
}

TEST_F(EpicPlannerTest, FilesAreNeverOverwritten) {
  zembra::testkit::TempDir outside;
  outside.write("target", "keep");
  fs::create_directories(root_ / ".zembra");
  // The link takes the name the second run would use. It must count as taken, because writing
  // through it would change the file outside the project. The three runs thus give epic-goals.md,
  // _2 and _3.
  fs::create_symlink(outside / "target", root_ / ".zembra/epic-goals_1.md");
  for (int i = 0; i < 3; ++i) {
    get_workflow_state().epic = Json::object();
    sets.push_back(Json::parse(R"({"goals": [{"text": "G"}]})"));
    run(true);
  }
  EXPECT_TRUE(fs::exists(root_ / ".zembra/epic-goals.md"));
  EXPECT_TRUE(fs::exists(root_ / ".zembra/epic-goals_2.md"));
  EXPECT_TRUE(fs::exists(root_ / ".zembra/epic-goals_3.md"));
  EXPECT_EQ(outside.read("target"), "keep");
  // The record keeps the plain slug even though the last file got a number.
  EXPECT_EQ(get_workflow_state().epic->at("slug"), "epic-goals");
  EXPECT_THAT(ui.all_text(), HasSubstr("Generated epic goals (epic-goals):"));
}

TEST_F(EpicPlannerTest, AStateFolderLinkedOutOfTheProjectIsRefused) {
  zembra::testkit::TempDir outside;
  // Here the whole state folder is the link, so any file written below it would land outside the
  // project.
  fs::create_symlink(outside.path(), root_ / ".zembra");
  sets.push_back(Json::parse(R"({"slug": "x", "goals": [{"text": "G"}]})"));
  EXPECT_THROW(run(true), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // The record keeps what was written before the failure, but no file.
  EXPECT_TRUE(get_workflow_state().epic->contains("goals"));
  EXPECT_FALSE(get_workflow_state().epic->contains("file"));
}

TEST_F(EpicPlannerTest, ReviewLoopFeedbackEditAndDirectives) {
  sets.push_back(Json::parse(R"({"slug": "v1", "goals": [{"text": "Old one"}]})"));
  sets.push_back(Json::parse(R"({"slug": "v2", "goals": [{"text": "Revised"}]})"));
  sets.push_back(Json::parse(R"({"slug": "v3", "goals": [{"text": "After edit #yolo"}]})"));
  get_issue()["clarified_goal"] = "Clarified epic";
  get_issue()["clarification"] = Json::array({Json{{"question", "q"}, {"answer", "a"}}});
  // "x" is refused and the menu asks again without a new breakdown. "f" sends v1 back with
  // feedback and yields v2, "e" replaces the epic and yields v3, and "y" accepts v3. That makes
  // four choices but three requests.
  ui.choice_script = {"x", "f", "e", "y"};
  ui.input_script = {" more tests ", "Edited epic", "please #commit and #no-test thanks"};
  Json accepted = run(false);

  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].previous);
  // Feedback: the goals on display (not the whole set) and the text exactly as typed.
  EXPECT_EQ(requests[1].previous, Json::parse(R"([{"text": "Old one"}])"));
  EXPECT_EQ(requests[1].feedback, " more tests ");
  // An edited epic starts afresh: neither the old goals nor the earlier feedback go with the
  // request.
  EXPECT_FALSE(requests[2].previous);
  EXPECT_FALSE(requests[2].feedback);
  EXPECT_EQ(accepted["slug"], "v3");
  EXPECT_THAT(ui.texts_in("red"), ElementsAre("\nInvalid input. Please enter 'Y', 'E' or 'F'."));
  EXPECT_EQ(ui.choice_requests.size(), 4u);
  EXPECT_EQ(ui.choice_requests[0], (std::vector<std::string>{"y", "e", "f"}));
  EXPECT_EQ(file_picks, 1);

  const Json& issue = get_issue();
  EXPECT_EQ(issue["clarified_goal"], "Edited epic");
  // The answers belonged to the old epic text, so the edit has to drop them.
  EXPECT_EQ(issue["clarification"], Json::array());
  EXPECT_EQ(get_workflow_state().last_goal, "Edited epic");
  const Json& epic = *get_workflow_state().epic;
  EXPECT_EQ(epic["text"], "Edited epic");
  EXPECT_EQ(epic["slug"], "v3");
  // The typed line gives only its directives to the goals, the words around them are lost. The
  // epic keeps the issue's #commit alone, and the model's #yolo is gone.
  EXPECT_EQ(root_.read(".zembra/v3.md"),
            "# ===EPIC===\n\nEdited epic\n\n#commit\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nAfter edit\n\n#commit\n#no-test\n");
  EXPECT_THAT(ui.events, ::testing::Contains("disable_input:Updating the goals"));
  EXPECT_THAT(ui.events, ::testing::Contains("enable_input:Enter your feedback (Ctrl+S/Ctrl+Enter to submit)"));
  EXPECT_THAT(ui.events, ::testing::Contains("enable_input:Enter goal directives (Ctrl+S/Ctrl+Enter to submit)"));
}

TEST_F(EpicPlannerTest, EpicTextFallsBackThroughTheRecordAndTheIssue) {
  struct Case {
    Json epic_text;      // the record's text before the step (null: absent)
    Json clarified;      // the issue's clarified_goal (null: absent)
    const char* expected;
  };
  // The record's text wins, then clarified_goal, then the issue's goal. An empty string is passed
  // over just like an absent key.
  const std::vector<Case> cases{
      {"From record", "Clarified", "From record"},
      {"", "Clarified", "Clarified"},
      {nullptr, "", "Build exports"},
  };
  for (const auto& c : cases) {
    get_workflow_state().epic = Json::object();
    if (!c.epic_text.is_null()) (*get_workflow_state().epic)["text"] = c.epic_text;
    // Without the erase, a value from the row before would remain and an absent key could not be
    // tested.
    get_issue().erase("clarified_goal");
    if (!c.clarified.is_null()) get_issue()["clarified_goal"] = c.clarified;
    sets.push_back(Json::parse(R"({"goals": []})"));
    run(true);
    EXPECT_EQ(get_workflow_state().epic->at("text"), c.expected);
  }
}

TEST_F(EpicPlannerTest, AttachEpicContext) {
  struct Case {
    Json text;
    bool attached;
  };
  // Null, blank text and a number attach nothing. Real text is stored as given, with its outer
  // spaces.
  for (const auto& c : std::vector<Case>{{nullptr, false}, {"   \n", false}, {3, false}, {"  Epic  ", true}}) {
    get_issue() = Json::object();
    epic_planner::_attach_epic_context(c.text);
    EXPECT_EQ(get_issue().contains("epic_text"), c.attached) << c.text.dump();
    if (c.attached) EXPECT_EQ(get_issue()["epic_text"], c.text);
  }
}

}  // namespace
