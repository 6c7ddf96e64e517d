// Project initialisation and its file review, on temp projects: the .gitignore entry, the
// permission report, the counts by extension, the pattern entry and the whole set-up run.
#include "summary_refresh/project_setup.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "support/billing_fixtures.hpp"
#include "support/core_fixtures.hpp"
#include "support/model_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra::project_setup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;

// A Ui whose text prompt is ended by the reset key.
class ResetAtTextPromptUi : public testkit::StyledUi {
 public:
  // Takes the place of the scripted text input. The call is still recorded in events before the
  // reset is thrown.
  asio::awaitable<std::string> wait_for_input() override {
    events.push_back("wait_for_input");
    throw rt::Cancelled{};
    // Never reached, but the co_return is what makes this function a coroutine. The exception then
    // leaves through the awaitable when it is awaited, and not from the plain call.
    co_return std::string();
  }
};

class ProjectSetupTest : public testkit::SessionFixture {
 protected:
  // The writable check is set through a free function, so it outlives the fixture object. Clearing
  // it here keeps one test's stub, whose lambda may have captured that test's `this`, out of the
  // next test, even when an ASSERT ended the body early.
  void TearDown() override {
    detail::set_writable_check(nullptr);
    SessionFixture::TearDown();
  }
  // Drives a coroutine to its end from the synchronous test body and hands back its result. An
  // exception that leaves the coroutine comes out of this call, which the reset test relies on for
  // EXPECT_THROW.
  template <class T>
  T run(asio::awaitable<T> op) {
    return rt::run_until_complete(std::move(op));
  }
  // Written by the coroutine of the reset test. The starting value tells a task that never got
  // past its co_await from one that ended with "none" or "list".
  std::string review_result = "unset";
};

TEST_F(ProjectSetupTest, GitignoreGetsTheEntryOnlyWhenItLacksIt) {
  struct Case {
    // No value means there is no file at all, which is not the same as an empty file: a missing
    // .gitignore is not created, while an empty one gets the entry.
    std::optional<std::string> before;
    std::optional<std::string> after;
    bool announced;
  };
  // The last two rows fix how an existing entry is recognised: ".zembra/" inside a comment line
  // counts as present, but ".zembra" without the slash does not. The "node_modules" row has no
  // final line break, so one must be added first or the two entries would run together.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {"", ".zembra/\n", true},
      {"node_modules", "node_modules\n.zembra/\n", true},
      {"# .zembra/ is old\n", "# .zembra/ is old\n", false},
      {".zembra\n", ".zembra\n.zembra/\n", true},
  };
  for (const auto& c : cases) {
    const fs::path path = root() / ".gitignore";
    // Clears the file of the previous row, so that a row without a `before` value starts with
    // none. Removing a missing file is not an error.
    fs::remove(path);
    if (c.before) root_.write(".gitignore", *c.before);
    ui.clear();
    detail::update_gitignore();
    EXPECT_EQ(fs::exists(path), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(root_.read(".gitignore"), *c.after);
    }
    // The whole output is compared, so an announced row must print this line and nothing else.
    EXPECT_EQ(ui.all_text() == "\nAdded .zembra/ to .gitignore", c.announced) << ui.all_text();
  }
  // A file that cannot be written is only warned about.
  root_.write(".gitignore", "x\n");
  // Only the check refuses the file, which stays writable on disk. The unchanged content below
  // therefore shows that the check is asked before writing.
  detail::set_writable_check([](const fs::path& p) { return p.filename() != ".gitignore"; });
  ui.clear();
  detail::update_gitignore();
  EXPECT_EQ(root_.read(".gitignore"), "x\n");
  EXPECT_THAT(ui.texts_in("yellow"),
              ElementsAre("\nWarning: " + (root() / ".gitignore").string() + " is not writable. Skipping update."));
  // Text that is not UTF-8 fails the set-up.
  detail::set_writable_check(nullptr);
  // Neither of these bytes can occur in UTF-8 text.
  root_.write(".gitignore", "\xff\xfe");
  EXPECT_ANY_THROW(detail::update_gitignore());
}

TEST_F(ProjectSetupTest, PermissionProblemsAreReportedTogether) {
  EXPECT_TRUE(detail::check_permissions());  // nothing of ours exists yet: no problem
  EXPECT_THAT(ui.printed, IsEmpty());

  root_.write(".zembrarc", "{}");
  // Refuses two paths at once, so that one call has to collect both problems under a single
  // heading, the root folder before the file, and not stop at the first.
  detail::set_writable_check([this](const fs::path& p) { return p != root() && p.filename() != ".zembrarc"; });
  EXPECT_FALSE(detail::check_permissions());
  EXPECT_THAT(ui.texts_in("red"),
              ElementsAre("\nPermission errors detected:", "  - Project root directory is not writable: " + root().string(),
                          "  - The .zembrarc file is not writable: " + (root() / ".zembrarc").string()));
}

TEST_F(ProjectSetupTest, KeysAndPatterns) {
  // The key starts at the first dot that follows any leading dots of the file name: "a.b.tar.gz"
  // gives "*.b.tar.gz", ".env.local" skips its leading dot and gives "*.local", and "..x" has no
  // dot left. Dots in folder names do not count, and upper and lower case are kept apart.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"archive.tar.gz", "*.tar.gz"}, {"a.b.tar.gz", "*.b.tar.gz"}, {"jquery.min.js", "*.min.js"},
      {"README.MD", "*.MD"},          {"readme.md", "*.md"},         {"tools.d/Makefile", "(no ext.)"},
      {".gitignore", "(no ext.)"},    {"..x", "(no ext.)"},          {".env.local", "*.local"},
      {"notes.", "*."},               {"libz.so.1", "*.so.1"},
  };
  for (const auto& [path, key] : keys) EXPECT_EQ(detail::extension_key(path), key) << path;

  EXPECT_THAT(detail::split_patterns("*.md, *.json\n*.lock"), ElementsAre("*.md", "*.json", "*.lock"));
  // Parts that are empty once trimmed are dropped, so an entry of separators alone gives no
  // patterns.
  EXPECT_THAT(detail::split_patterns(" , ,"), IsEmpty());
  // Repeats pass through the split. Leaving out patterns the ignore file already has is a later
  // step, seen in the review test with "*.tmp".
  EXPECT_THAT(detail::split_patterns("*.md, *.md"), ElementsAre("*.md", "*.md"));
}

TEST_F(ProjectSetupTest, CountBlockShowsTwoColumnsByFrequency) {
  // Eight paths that fall into five keys: three "*.py", two without extension (Makefile and
  // tools.d/Makefile), and one each of the others.
  print_file_counts({"a.py", "b.py", "src/c.py", "README.md", "Makefile", "x.tar.gz", "tools.d/Makefile", ".env.local"});
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(ui.printed.size(), 4u);
  EXPECT_EQ(ui.printed[0].text, "\n8 files found in `" + root().string() + "`");
  EXPECT_EQ(ui.printed[0].style, "green");
  EXPECT_EQ(ui.printed[1].text, "\nFile counts by extension:\n");
  EXPECT_EQ(ui.printed[1].style, "bold");
  // Entries run left to right, then down, with the highest count first. The three keys with a
  // count of 1 stand in the order in which the input first shows them, not alphabetically. The
  // fifth entry leaves the last cell empty, and that cell is still padded with blanks.
  EXPECT_EQ(ui.printed[2].text,
            "  *.py          3        (no ext.)     2\n"
            "  *.md          1        *.tar.gz      1\n"
            "  *.local       1                       ");
  EXPECT_EQ(ui.printed[3].style, "yellow");

  ui.clear();
  print_file_counts({"only.txt"});
  EXPECT_EQ(ui.printed[0].text, "\n1 files found in `" + root().string() + "`");
  ui.clear();
  // An empty list prints nothing, not even a line with a zero count.
  print_file_counts({});
  EXPECT_THAT(ui.printed, IsEmpty());
}

TEST_F(ProjectSetupTest, ReviewAppendsPatternsRegistersTheFileAndCountsAgain) {
  root_.write("a.py", "x");
  root_.write("doc.md", "x");
  // ignore_files holds only .gitignore, so the review has to register .zembraignore itself for the
  // new patterns to count.
  root_.write(".zembrarc", R"({"ignore_files": [".gitignore"]})");
  root_.write(".zembraignore", "*.tmp");  // no final line break
  // The "n" turns down the first list and leads to the pattern prompt; the "y" accepts the list
  // made by the recount.
  ui.choice_script = {"n", "y"};
  // Mixes both separators and repeats "*.tmp", which the file already has, so only "*.md" and
  // "*.lock" are appended and announced.
  ui.input_script = {"*.md, *.tmp,\n*.lock"};
  const auto files = run(prompt_file_analysis());
  ASSERT_TRUE(files.has_value());
  // The second pass already leaves doc.md out.
  EXPECT_THAT(*files, ::testing::UnorderedElementsAre("a.py", ".zembrarc", ".zembraignore"));
  EXPECT_EQ(root_.read(".zembraignore"), "*.tmp\n*.md\n*.lock\n");
  const std::string text = ui.all_text();
  EXPECT_THAT(text, HasSubstr("\nAdded ignore patterns to .zembraignore: *.md, *.lock"));
  EXPECT_THAT(text, HasSubstr("\nAdded .zembraignore to ignore_files in config."));
  EXPECT_THAT(root_.read(".zembrarc"), HasSubstr(".zembraignore"));
  EXPECT_THAT(ui.events, ::testing::Contains("enable_input:Enter ignore patterns, separated by commas, e.g. "
                                             "'*.md, *.json' (Ctrl+S/Ctrl+Enter to submit)"));
  EXPECT_THAT(ui.events, ::testing::Contains("disable_input:Recounting"));
  // Input is still disabled when the review returns; in the runs of project_setup() below it is
  // enabled again at the end.
  EXPECT_EQ(ui.events.back(), "disable_input:Analysing codebase");
}

TEST_F(ProjectSetupTest, ReviewInFullAutoAsksNothing) {
  get_issue()["full_auto"] = true;
  const auto files = run(prompt_file_analysis());
  ASSERT_TRUE(files.has_value());
  // The folder is empty, so the list is too, but it has a value: an empty list means go on, while
  // no value means the review was ended.
  EXPECT_THAT(*files, IsEmpty());
  EXPECT_THAT(ui.texts_in("green"), ElementsAre("\nProceeding with initialisation"));
  EXPECT_THAT(ui.choice_requests, IsEmpty());
}

TEST_F(ProjectSetupTest, ResetAtThePatternPromptEndsTheReview) {
  ResetAtTextPromptUi reset_ui;
  session().tui = &reset_ui;
  root_.write("a.py", "x");
  reset_ui.choice_script = {"n"};
  // Outside the initialisation task (a goal that runs the set-up) the reset goes on as a reset.
  EXPECT_THROW(run(prompt_file_analysis()), rt::Cancelled);

  // As the /init task it ends the set-up with the abort line, and the prompt comes back.
  reset_ui.choice_script = {"n"};
  reset_ui.clear();
  session().auth.user_id = "u";
  session().auth.firebase_id_token = "t";
  // The lambda stores its result in a member, since the task can only be waited for here and
  // returns nothing.
  rt::Task task = rt::spawn(
      [this]() -> rt::awaitable<void> {
        auto files = co_await prompt_file_analysis();
        review_result = files ? "list" : "none";
      },
      "init");
  // Marks the running task as the session's initialisation task before it is waited for. With this
  // set, the same reset ends in an empty optional instead of rt::Cancelled.
  session().tasks.current_init_task = task;
  run(rt::wait_done(task, testkit::kConditionLimit));
  // Had the reset passed through the co_await, the assignment would have been skipped and the
  // value would still be "unset".
  EXPECT_EQ(review_result, "none");
  // reset_ui dies with this body, before TearDown runs, so the session must not keep pointing at
  // it.
  session().tui = &ui;
}

TEST_F(ProjectSetupTest, ASignedOutUserIsToldSoAndGetsThePromptBack) {
  run(project_setup());
  // The exact event list shows that no question is asked between disabling the input and giving
  // the prompt back.
  EXPECT_THAT(ui.events, ElementsAre("disable_input:Initialising codebase", "enable_input:Enter a command (/help for help)"));
  EXPECT_THAT(ui.texts_in("red"), ElementsAre("\nYou must be logged in to execute /init command."));
  EXPECT_FALSE(fs::exists(root() / ".zembrarc"));
}

class ProjectSetupRunTest : public testkit::ModelCallFixture {};

TEST_F(ProjectSetupRunTest, SetUpWritesTheSeedsAndBuildsTheIndex) {
  set_billing(billing_fields(5'000'000, false));
  root_.write("src/a.py", "print(1)\n");
  root_.write(".gitignore", "build/\n");
  // One reply carries the summaries of both files, and the second entry answers the request for
  // the folder src/.
  set_model_script(Json::parse(R"([
    {"relay": "openai_relay", "expect": {"last_message_contains": "FILE CONTENTS"}, "times": -1,
     "final_reply": {"summaries": [
       {"filepath": ".gitignore", "summary": "Ignores.", "short_summary": "Ignores.", "dependencies": [], "functions": []},
       {"filepath": "src/a.py", "summary": "Prints.", "short_summary": "Prints.", "dependencies": [], "functions": []}]}},
    {"relay": "openai_relay", "expect": {"last_message_contains": "request for src/."}, "text": "Source.", "times": -1}
  ])"));
  styled_ui.choice_script = {"y"};
  run(project_setup());
  const std::string text = styled_ui.all_text();
  EXPECT_THAT(text, HasSubstr("\nCreated " + (root() / ".zembrarc").string()));
  EXPECT_THAT(text, HasSubstr("\nCreated " + (root() / ".zembraignore").string()));
  EXPECT_THAT(text, HasSubstr("\nAdded .zembra/ to .gitignore"));
  EXPECT_THAT(text, HasSubstr("\n2 files found in `"));
  EXPECT_THAT(text, HasSubstr("Indexed: src/"));
  EXPECT_THAT(styled_ui.texts_in("green"), ::testing::Contains("\nCodebase initialised successfully!"));
  EXPECT_EQ(root_.read(".gitignore"), "build/\n.zembra/\n");
  EXPECT_TRUE(fs::exists(root() / ".zembra" / "codebase_index.sqlite"));
  // The two files the set-up created are on disk as well, but are not part of the project's files.
  EXPECT_THAT(session().project.project_files, ::testing::UnorderedElementsAre(".gitignore", "src/a.py"));
  EXPECT_EQ(styled_ui.events.back(), "enable_input:Enter a command (/help for help)");

  // Again with --no-index: the steps leave what is there alone and the index is skipped.
  styled_ui.clear();
  session().cli_options["no_index"] = true;
  styled_ui.choice_script = {"y"};
  run(project_setup());
  EXPECT_THAT(styled_ui.texts_in("yellow"), ::testing::Contains("\nSkipping codebase indexing due to --no-index flag."));
  // Both seed files exist from the first run, so neither may be announced as created again.
  EXPECT_THAT(styled_ui.all_text(), Not(HasSubstr("Created")));
  EXPECT_THAT(styled_ui.texts_in("green"), ::testing::Contains("\nCodebase initialised successfully!"));
}

// The index is what the set-up is for: when no file summary could be made it ends as a failure, in
// red and with the failure event; when some could, it says how many were not and goes on.
TEST_F(ProjectSetupRunTest, TheSetUpFailsWhenNoFileSummaryCouldBeMade) {
  set_billing(billing_fields(5'000'000, false));
  for (const char* name : {"a.py", "b.py", "c.py", "d.py", "e.py"}) root_.write(name, std::string("v = '") + name + "'\n");
  struct Case {
    std::string name;
    Json script;
    std::string shortfall;  // the start of the shortfall line
    std::string style;
    bool succeeded;
  };
  const Json every_call_fails = Json::parse(R"([{"relay": "openai_relay", "fault": {"status": 500}, "times": -1}])");
  // The entry for a.py stands before the catch-all failure, so one of the five files is summarised
  // and the other four fail, which gives "4 of 5".
  const Json one_file_summarised = Json::parse(R"([
    {"relay": "openai_relay", "expect": {"last_message_contains": "Filepath: a.py\n"}, "times": -1,
     "final_reply": {"summary": "Sets v.", "short_summary": "Sets v.", "dependencies": [], "functions": []}},
    {"relay": "openai_relay", "fault": {"status": 500}, "times": -1}
  ])");
  const std::vector<Case> cases = {
      {"none made", every_call_fails, "\nNo file summaries could be made (5 files): ", "red", false},
      {"one made", one_file_summarised, "\n4 of 5 file summaries could not be made: ", "yellow", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would start from the index folder left by the first.
    fs::remove_all(root() / ".zembra");
    // The first case ends with zc_init_fail and the second expects none, so what the server
    // recorded must not carry over.
    server().clear_requests();
    styled_ui.clear();
    set_model_script(c.script);
    styled_ui.choice_script = {"y"};
    run(project_setup());
    // Only the start is compared, as the rest of the line goes on after the colon.
    EXPECT_THAT(styled_ui.texts_in(c.style), ::testing::Contains(::testing::StartsWith(c.shortfall)))
        << styled_ui.all_text();
    const auto green = styled_ui.texts_in("green");
    // Counts exact matches, so a failed set-up must not print the success line and a successful
    // one prints it just once.
    EXPECT_EQ(std::count(green.begin(), green.end(), "\nCodebase initialised successfully!"), c.succeeded ? 1 : 0);
    const std::string outcome = c.succeeded ? "zc_init_success" : "zc_init_fail";
    const std::string other = c.succeeded ? "zc_init_fail" : "zc_init_success";
    EXPECT_EQ(events_named(outcome).size(), 1u);
    EXPECT_TRUE(events_named(other, 0).empty());
    EXPECT_EQ(styled_ui.events.back(), "enable_input:Enter a command (/help for help)");
  }
}

}  // namespace
}  // namespace zembra::project_setup
