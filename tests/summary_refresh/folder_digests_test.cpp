// Folder summaries: the folder tree and its keys as tables, the prompts as exact texts, and whole
// refresh runs on a real SQLite file in a temp project, with the stand-in's scripted model.
#include "summary_refresh/folder_digests.hpp"

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "index/db.hpp"
#include "platform/rt.hpp"
#include "summary_refresh/project_digests.hpp"
#include "support/model_fixtures.hpp"
#include "support/summaries_fixture.hpp"

namespace zembra::folder_digests {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Json = nlohmann::ordered_json;
namespace d = detail;

// ---- Tree and keys ------------------------------------------------------------------------------

TEST(FolderKeys, EverySpellingOfAFolderGivesOneKeyAndDisplayPath) {
  // An absent key stands for the root folder, while its display path is still "./", so the two
  // columns differ for the root rows.
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> key;
    std::string display;  // of the folder path built from the input
  };
  // Single dots, doubled slashes and leading slashes vanish and one trailing slash is added, so
  // "src//utils/" and "src/./utils" meet in "src/utils/". A ".." is kept as it stands: "a/../b"
  // does not become "b/".
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "./"},
      {"", std::nullopt, "./"},
      {".", std::nullopt, "./"},
      {"./", std::nullopt, "./"},
      {"src", "src/", "src/"},
      {"src/", "src/", "src/"},
      {"./src", "src/", "src/"},
      {"./src/", "src/", "src/"},
      {"src//utils/", "src/utils/", "src/utils/"},
      {"src/./utils", "src/utils/", "src/utils/"},
      {"/src/", "src/", "src/"},
      {"/", std::nullopt, "./"},
      {"a/../b", "a/../b/", "a/../b/"},
  };
  for (const auto& c : cases) {
    // The view points into the table entry, which outlives the loop body, so nothing dangles.
    const auto input = c.input ? std::optional<std::string_view>(*c.input) : std::nullopt;
    EXPECT_EQ(d::normalize_rel_path_for_db(input), c.key) << c.input.value_or("<none>");
    // folder_path gets a plain string here, so an absent input goes in as "" and has to give the
    // same display path as an empty one.
    EXPECT_EQ(d::format_folder_path(d::folder_path(c.input.value_or(""))), c.display) << c.input.value_or("<none>");
  }
  EXPECT_EQ(d::folder_depth("."), 0);
  EXPECT_EQ(d::folder_depth("src"), 1);
  EXPECT_EQ(d::folder_depth("src/utils"), 2);
}

TEST(FolderTree, IsBuiltFromTheFileListAlone) {
  // These paths exist nowhere on disk. "src" holds no file of its own and enters the tree as the
  // parent of "src/utils"; "." comes in the same way.
  const auto tree = d::collect_folder_data({"README.md", "src/utils/a.txt", "src/utils/b.txt", "docs/x.md"});
  EXPECT_THAT(tree.folder_paths, UnorderedElementsAre(".", "src", "src/utils", "docs"));
  EXPECT_THAT(tree.folder_to_files.at("."), ElementsAre("README.md"));
  EXPECT_THAT(tree.folder_to_files.at("src/utils"), ElementsAre("src/utils/a.txt", "src/utils/b.txt"));
  // A folder without direct files has no entry in folder_to_files, so at("src") would throw; look
  // the key up first, or ask folder_is_empty.
  EXPECT_FALSE(tree.folder_to_files.count("src"));  // files only further down: not empty all the same
  EXPECT_FALSE(d::folder_is_empty("src", tree));
  EXPECT_THAT(tree.folder_children.at("."), UnorderedElementsAre("src", "docs"));
  // Children are stored as full paths from the root, not as bare names.
  EXPECT_THAT(tree.folder_children.at("src"), ElementsAre("src/utils"));

  // The root is present even when no file is tracked, and it is then the one folder that counts as
  // empty here.
  const auto empty = d::collect_folder_data({});
  EXPECT_THAT(empty.folder_paths, ElementsAre("."));
  EXPECT_TRUE(d::folder_is_empty(".", empty));
}

TEST(FolderTree, AffectedFoldersAreThoseAboveTheChangedFilesThatAreStillTracked) {
  const auto tree = d::collect_folder_data({"a/b/one.py", "a/two.py", "top.py"});
  // Two absent lists mean that the changes are unknown, so every folder is affected. Two empty
  // lists mean that nothing changed, so none is. Mixing these up turns an idle run into a full
  // one, or the reverse.
  EXPECT_EQ(d::affected_ancestor_folders(std::nullopt, std::nullopt, tree.folder_paths), tree.folder_paths);
  EXPECT_THAT(d::affected_ancestor_folders(Paths{}, Paths{}, tree.folder_paths), IsEmpty());
  // With one list given, an absent other list adds nothing; it does not bring back the full set.
  EXPECT_THAT(d::affected_ancestor_folders(Paths{"a/b/one.py"}, std::nullopt, tree.folder_paths),
              UnorderedElementsAre("a/b", "a", "."));
  // A deleted file whose folder holds nothing else any more marks only what is still tracked.
  EXPECT_THAT(d::affected_ancestor_folders(Paths{}, Paths{"gone/sub/x.py"}, tree.folder_paths), ElementsAre("."));
}

TEST(FolderTree, OnlyAFolderThatIsItselfALinkCountsAsSymlinked) {
  testkit::TempDir root;
  root.write("real/inner/f.txt", "x");
  // "link" points at a real directory, so "link/inner" exists but is reached through the link. The
  // check looks at the last path component alone, and a missing path gives false, not an error.
  std::filesystem::create_directory_symlink(root / "real", root / "link");
  EXPECT_TRUE(d::is_symlink_folder(root.path(), "link"));
  EXPECT_FALSE(d::is_symlink_folder(root.path(), "link/inner"));
  EXPECT_FALSE(d::is_symlink_folder(root.path(), "real"));
  EXPECT_FALSE(d::is_symlink_folder(root.path(), "missing"));
}

TEST(FolderChanges, ListTheDirectChangesOfOneFolder) {
  // "src/kept" still holds k.py, so deleting src/kept/z.py must not report that folder as deleted.
  // "src/gone" is absent from the tree, which is what makes it a deleted subfolder.
  const auto tree = d::collect_folder_data({"src/a.py", "src/kept/k.py"});
  const auto changes =
      d::stage1_folder_changes("src", tree, {"src/a.py", "src/kept/k.py", "other.py"},
                               Paths{"src/old.py", "src/gone/x.py", "src/gone/deep/y.py", "src/kept/z.py"},
                               {"src/kept/"});
  // src/kept/k.py belongs to a subfolder and other.py to the root, so of the three modified files
  // only src/a.py is a direct change of "src".
  EXPECT_THAT(changes.modified_in_folder, ElementsAre("src/a.py"));
  EXPECT_THAT(changes.deleted_in_folder, ElementsAre("src/old.py"));
  // Updated subfolders go in and come out as keys with a trailing slash, whereas the tree names
  // the same folder "src/kept" without one.
  EXPECT_THAT(changes.updated_subfolders_in_folder, ElementsAre("src/kept/"));
  // Found only through a file that lay directly in the vanished folder.
  EXPECT_THAT(changes.deleted_subfolders_in_folder, ElementsAre("src/gone/"));
}

// ---- Texts --------------------------------------------------------------------------------------

TEST(FolderTexts, ConstantsAndBudget) {
  EXPECT_EQ(CONTEXT_TOKEN_LIMIT, 7000);
  // The budget stops at 1: a second argument of 1.0 or more gives neither zero nor a negative
  // limit.
  EXPECT_EQ(context_token_limit(10000, 1.0), 1);
  EXPECT_EQ(context_token_limit(10000, 1.5), 1);
}

TEST(FolderTexts, SummaryPromptIsExact) {
  const std::string prompt = d::build_summary_prompt("src/", "File src/a.py: Parses input.", 250, "final");
  // Other tests here depend on this wording. The model scripts match on the "Stage:" words and on
  // "request for <folder>.", and the grouping test cuts the context out between "individual
  // files." and "Return a **single line**". Change the text and those must follow.
  EXPECT_EQ(prompt,
            "\nYou are summarizing codebase folders.\nStage: final summary request for src/.\nSummarize the overall "
            "purpose of this folder and its listed contents without listing individual files.\nFile src/a.py: "
            "Parses input.\nReturn a **single line** of text without newline characters and keep the response "
            "under 250 characters.\n");
  // The fixed pieces: 274 characters.
  EXPECT_EQ(d::build_summary_prompt("", "X", 0, "final").size(), 274u + 5 + 1 + 1);
  // The stage word is compared with its case: "Final" is not "final" and falls back to the
  // intermediate wording.
  EXPECT_THAT(d::build_summary_prompt("./", "", 250, "Final"),
              HasSubstr("Stage: intermediate summary request for ./.\n"));
  EXPECT_THAT(d::build_summary_prompt("./", "", 250, "final"), HasSubstr("\nContext: [none provided]\n"));
}

TEST(FolderTexts, RenewalPromptIsExact) {
  const std::string prompt = d::build_regeneration_prompt("src/", "Old", "Modified files:\n- src/b.py: New parser");
  EXPECT_THAT(prompt, ::testing::StartsWith("Current summary for folder 'src/':\nOld\n\nChanges in this folder:\n"
                                            "Modified files:\n- src/b.py: New parser\n\nDetermine if"));
  // The checks on the start and the end leave the middle of the text open. This length, taken with
  // all three arguments empty, catches an edit there that makes it longer or shorter.
  EXPECT_EQ(d::build_regeneration_prompt("", "", "").size(), 524u);
  EXPECT_THAT(prompt, ::testing::EndsWith("Respond with only 'yes' or 'no'."));
}

TEST(FolderTexts, SanitiseCleanAndExtract) {
  // Any run of blanks, tabs and line breaks becomes one space, and both ends are trimmed, so each
  // context entry stays on one line.
  EXPECT_EQ(d::clean_context_text("  Parses\t input.\n\n  Twice  "), "Parses input. Twice");
  EXPECT_EQ(d::sanitize_summary(std::string(600, 'a')), std::string(500, 'a'));
  // The input has 501 characters: 499 letters, a blank and "b". The cut at 500 would leave the
  // blank last, so it is trimmed as well and 499 remain.
  EXPECT_EQ(d::sanitize_summary(std::string(499, 'a') + " b"), std::string(499, 'a'));  // no blank left at the cut
  EXPECT_EQ(d::sanitize_summary("one\ntwo"), "one two");
  EXPECT_EQ(d::sanitize_summary(" \n "), "");
  // Cut in characters, not bytes.
  EXPECT_EQ(d::sanitize_summary(std::string(3, 'x') + "\xc3\xa9\xc3\xa9", 2), "xxx\xc3\xa9");

  // A plain string reply passes through with its blanks; trimming is not this function's job.
  EXPECT_EQ(d::extract_llm_text("  text  "), "  text  ");
  // An empty "summary" does not count as an answer, so the search goes on to "content".
  EXPECT_EQ(d::extract_llm_text(Json{{"summary", ""}, {"content", "from content"}}), "from content");
  // With no usable key the whole object becomes the text. The blanks after ":" and "," differ from
  // the compact form of nlohmann's dump(), and the key order holds because Json is the ordered
  // type.
  EXPECT_EQ(d::extract_llm_text(Json{{"other", "x"}, {"n", 1}}), R"({"other": "x", "n": 1})");
}

// ---- Generation with the stand-in model ---------------------------------------------------------

class ScriptedLines : public d::LineSource {
 public:
  explicit ScriptedLines(std::vector<d::ContextLine> lines) : lines_(std::move(lines)) {}
  // An empty optional marks the end of the stream, and further calls keep returning it.
  rt::awaitable<std::optional<d::ContextLine>> next() override {
    if (i_ >= lines_.size()) co_return std::nullopt;
    co_return lines_[i_++];
  }

 private:
  std::vector<d::ContextLine> lines_;
  // Index of the next line to hand out. It is not reset, so one source serves one pass.
  std::size_t i_ = 0;
};

// Tests first set a model script, then run the code, then read back through prompts() what the
// model was asked. The server's record builds up between runs, so a test with several runs clears
// it before counting calls again.
class FolderModelTest : public testkit::ModelCallFixture {
 protected:
  // Every summary request is answered with its stage word, so the final block shows what fed it.
  void answer_every_summary() {
    // A count of -1 lets an entry answer repeatedly, which cases with several intermediate blocks
    // need. The blanks around the final text are there to show whether generation trims it.
    set_model_script(Json::parse(R"([
      {"relay": "openai_relay", "expect": {"last_message_contains": "Stage: intermediate"}, "text": "inter", "times": -1},
      {"relay": "openai_relay", "expect": {"last_message_contains": "Stage: final"}, "text": "  Final words.  ", "times": -1}
    ])"));
  }
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    for (const auto& body : relay_bodies("openai_relay"))
      out.push_back(body["call_params"]["input"][0]["content"].get<std::string>());
    return out;
  }
  // The token counts are supplied with the lines, so "A" can weigh 3000 tokens without a long
  // text. The source and the semaphore are locals; that works because run() finishes the coroutine
  // before returning its result.
  std::string generate(std::vector<std::pair<std::string, std::int64_t>> lines) {
    std::vector<d::ContextLine> items;
    for (auto& [text, tokens] : lines) items.push_back({text, tokens});
    ScriptedLines source(std::move(items));
    rt::Semaphore semaphore(10);
    return run(d::generate_folder_summary("src/", source, semaphore));
  }
};

TEST_F(FolderModelTest, LinesAreGroupedUnderTheTokenBudget) {
  struct Case {
    std::vector<std::pair<std::string, std::int64_t>> lines;
    std::vector<std::string> stages;  // "i:<block>" or "f:<block>" per call, in order
  };
  // The limit of 7000 is inclusive: 3000 + 3000 + 1000 fits and goes straight to one final call.
  // With 1001 the sum is 7001, so A and B are sent as an intermediate block, C as another, and the
  // final call gets the two replies. A line over the limit is neither split nor dropped but forms
  // its own block. FULL would fit alone, but 10 + 7000 does not, so A is sent first.
  const std::vector<Case> cases = {
      {{{"A", 3000}, {"B", 3000}, {"C", 1000}}, {"f:A\nB\nC"}},
      {{{"A", 3000}, {"B", 3000}, {"C", 1001}}, {"i:A\nB", "i:C", "f:inter\ninter"}},
      {{{"BIG", 8000}}, {"i:BIG", "f:inter"}},
      {{{"A", 100}, {"BIG", 8000}, {"C", 100}}, {"i:A", "i:BIG", "i:C", "f:inter\ninter\ninter"}},
      {{{"A", 10}, {"FULL", 7000}}, {"i:A", "i:FULL", "f:inter\ninter"}},
  };
  for (const auto& c : cases) {
    answer_every_summary();
    // Without this, prompts() would also return the calls of the earlier cases.
    server().clear_requests();
    EXPECT_EQ(generate(c.lines), "  Final words.  ");  // returned as the model wrote it
    std::vector<std::string> seen;
    for (const auto& prompt : prompts()) {
      const bool final_call = prompt.find("Stage: final") != std::string::npos;
      // Skips past the marker itself, so that the cut starts at the first character of the context
      // block.
      const auto begin = prompt.find("individual files.\n") + std::string("individual files.\n").size();
      const auto end = prompt.find("\nReturn a **single line**");
      seen.push_back((final_call ? "f:" : "i:") + prompt.substr(begin, end - begin));
    }
    EXPECT_EQ(seen, c.stages);
  }
}

TEST_F(FolderModelTest, AnEmptyStreamMakesNoCallAndEmptyRepliesFail) {
  // With no "expect" the entry answers any request. Its text is blanks only, which must count as
  // empty although generation otherwise hands back padded text unchanged.
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "text": "   ", "times": -1}])"));
  EXPECT_EQ(generate({}), DEFAULT_EMPTY_SUMMARY);
  EXPECT_THAT(prompts(), IsEmpty());
  // Caught by hand, not with EXPECT_THROW, because the message is checked too.
  try {
    generate({{"A", 1}});
    ADD_FAILURE() << "a blank reply must fail";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "LLM returned an empty folder summary response");
  }
}

// ---- Whole refresh runs -------------------------------------------------------------------------

// Reads a query's rows from the file, as "a|b" lines.
std::vector<std::string> query(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  // A read-only connection of its own, so that the rows are seen as they stand in the file and the
  // check cannot alter them.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    throw std::runtime_error("open failed");
  sqlite3_stmt* st = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        const auto* text = sqlite3_column_text(st, i);
        // SQLite returns a null pointer for an SQL NULL, and appending that to a string would be
        // undefined behaviour.
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
  }
  // The statement has to go first: sqlite3_close refuses to close a connection that still has open
  // statements. Finalizing a null statement does nothing.
  sqlite3_finalize(st);
  sqlite3_close(handle);
  return rows;
}

// Gives each test a project of four tracked files in three folders, "./", "src/" and "src/util/",
// with a summary stored for each file and no folder rows yet. Tests add folder rows when they need
// a folder that is already summarised.
class FolderRefreshTest : public FolderModelTest {
 protected:
  void SetUp() override {
    FolderModelTest::SetUp();
    db = std::make_unique<testkit::SummariesDb>(root());
    session().project.project_files = {"README.md", "src/a.py", "src/util/b.py", "src/util/c.py"};
    db->add_file("README.md", "Read me.");
    // The double blank and the line break are deliberate: the full run expects them cleaned to
    // "Parses input." in the prompt.
    db->add_file("src/a.py", "Parses  input.\n");
    db->add_file("src/util/b.py", "Helper B.");
    db->add_file("src/util/c.py", "Helper C.");
  }
  std::vector<std::string> folder_rows() {
    return query(db->path(), "SELECT rel_path, summary FROM folder_summaries ORDER BY rel_path");
  }
  // The returned paths are the folders affected by the change lists, not those written. A folder
  // may be listed though its summary was kept, and the result may be empty though missing rows
  // were filled in.
  Paths refresh(std::optional<Paths> new_files, std::optional<Paths> deleted_files) {
    return run(folder_digests(std::move(new_files), std::move(deleted_files)));
  }
  // Summaries named after their folder, so the rows show which call wrote them.
  void script_summaries(const std::string& suffix = "") {
    // Each raw string ends right after the words, so the suffix lands before the full stop: " 2"
    // would give "Utility helpers 2.". It goes into the JSON unescaped. The dot in "request for
    // src/." keeps that entry from matching the prompt for "src/util/".
    set_model_script(Json::parse(R"([
      {"relay": "openai_relay", "expect": {"last_message_contains": "request for src/util/."}, "text": "Utility helpers)" +
                                 suffix + R"(.", "times": -1},
      {"relay": "openai_relay", "expect": {"last_message_contains": "request for src/."}, "text": "Source code)" +
                                 suffix + R"(.", "times": -1}
    ])"));
  }

  std::unique_ptr<testkit::SummariesDb> db;
};

TEST_F(FolderRefreshTest, AFullRunSummarisesEveryFolderChildrenFirstAndNeverTheRoot) {
  script_summaries();
  EXPECT_THAT(refresh(std::nullopt, std::nullopt), ElementsAre("./", "src/", "src/util/"));
  EXPECT_THAT(folder_rows(), ElementsAre("src/|Source code.", "src/util/|Utility helpers."));

  const auto p = prompts();
  // An assertion that ends the test, since the prompts are indexed below.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0],
            "\nYou are summarizing codebase folders.\nStage: final summary request for src/util/.\nSummarize the "
            "overall purpose of this folder and its listed contents without listing individual files.\nFile "
            "src/util/b.py: Helper B.\nFile src/util/c.py: Helper C.\nReturn a **single line** of text without "
            "newline characters and keep the response under 250 characters.\n");
  // The parent is written after its child and reads the child's new summary.
  EXPECT_THAT(p[1], HasSubstr("\nFile src/a.py: Parses input.\nSubfolder src/util/: Utility helpers.\nReturn"));

  EXPECT_THAT(styled_ui.texts_in("bold"), ElementsAre("\nFolders to (re)index:\n"));
  // These lines show the order of writing, deepest folder first, while the returned paths are
  // sorted by name.
  EXPECT_THAT(styled_ui.texts_in("white"), ElementsAre("Indexed: src/util/", "Indexed: src/"));
}

TEST_F(FolderRefreshTest, NoChangeMakesNoModelCallAndRemovedFoldersLoseTheirRows) {
  // Both tracked folders have a row, so there is nothing to fill in. "old/" is no longer in the
  // tree, and "./src/util/" names a tracked folder under a key that is not in normal form; both
  // rows have to go.
  db->add_folder("src/", "Source code.");
  db->add_folder("src/util/", "Utility helpers.");
  db->add_folder("old/", "Gone.");
  db->add_folder("./src/util/", "Other spelling.");
  set_model_script(Json::parse(R"([])"));
  EXPECT_THAT(refresh(Paths{}, Paths{}), IsEmpty());
  EXPECT_THAT(prompts(), IsEmpty());
  EXPECT_THAT(folder_rows(), ElementsAre("src/|Source code.", "src/util/|Utility helpers."));
  EXPECT_THAT(styled_ui.texts_in("bold"), IsEmpty());
  EXPECT_THAT(sink->text(), HasSubstr("Stage 1 bottom-up summary run starting for 0 folders."));
  EXPECT_THAT(sink->text(), HasSubstr("Scheduled deletion of folder summary for old/."));
}

TEST_F(FolderRefreshTest, AChangedFileAsksWhetherItsFolderChangedPurpose) {
  db->add_folder("src/", "Source code.");
  db->add_folder("src/util/", "Old summary");
  // Replaces the text stored by SetUp, so the prompt must show "New parser" and not "Helper B.".
  db->add_file("src/util/b.py", "New parser");
  set_model_script(Json::parse(R"([
    {"relay": "openai_relay", "expect": {"last_message_contains": "Current summary for folder 'src/util/'"}, "text": "no"}
  ])"));
  EXPECT_THAT(refresh(Paths{"src/util/b.py"}, Paths{}), ElementsAre("src/", "src/util/"));
  auto p = prompts();
  ASSERT_EQ(p.size(), 1u) << "src/ has no direct change: no call for it";
  EXPECT_THAT(p[0], ::testing::StartsWith("Current summary for folder 'src/util/':\nOld summary\n\nChanges in this "
                                          "folder:\nModified files:\n- src/util/b.py: New parser\n\nDetermine if"));
  EXPECT_THAT(folder_rows(), ElementsAre("src/|Source code.", "src/util/|Old summary"));
  const std::string log = sink->text();
  EXPECT_THAT(log, HasSubstr("Folder update decision: no"));
  EXPECT_THAT(log, HasSubstr("Stage 1 skipping src/util/: LLM decided update is not necessary"));
  EXPECT_THAT(log, HasSubstr("Stage 1 skipping src/: no direct changes and no updated subfolders"));

  // "Yes." renews the folder, and then its parent is asked with the child listed as updated.
  server().clear_requests();
  // One renewal takes two calls, the question and then the new summary. "Yes." must count as yes
  // despite the capital and the full stop. There is no summary entry for "src/", because its own
  // answer is "no".
  set_model_script(Json::parse(R"([
    {"relay": "openai_relay", "expect": {"last_message_contains": "Current summary for folder 'src/util/'"}, "text": "Yes."},
    {"relay": "openai_relay", "expect": {"last_message_contains": "request for src/util/."}, "text": "Parsers now."},
    {"relay": "openai_relay", "expect": {"last_message_contains": "Current summary for folder 'src/'"}, "text": "no"}
  ])"));
  EXPECT_THAT(refresh(Paths{"src/util/b.py"}, Paths{}), ElementsAre("src/", "src/util/"));
  p = prompts();
  ASSERT_EQ(p.size(), 3u);
  // No file lies changed directly in "src/", so the list opens with the subfolders and has no
  // "Modified files:" part.
  EXPECT_THAT(p[2], HasSubstr("Changes in this folder:\nUpdated subfolders:\n- src/util/: Parsers now.\n\n"));
  EXPECT_THAT(folder_rows(), ElementsAre("src/|Source code.", "src/util/|Parsers now."));
}

TEST_F(FolderRefreshTest, AFolderWhoseAttemptsAllFailKeepsNoRowAndItsParentIsStillWritten) {
  // Nothing here answers for "src/util/", so each of its attempts fails.
  set_model_script(Json::parse(R"([
    {"relay": "openai_relay", "expect": {"last_message_contains": "request for src/."}, "text": "Source code.", "times": -1}
  ])"));
  const auto started = std::chrono::steady_clock::now();
  // Both change lists are empty, so no folder is affected. The work comes from the missing rows,
  // which the log shows as stage 2.
  EXPECT_THAT(refresh(Paths{}, Paths{}), IsEmpty());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));  // pauses of 1 s and 2 s
  EXPECT_THAT(folder_rows(), ElementsAre("src/|Source code."));
  const std::string log = sink->text();
  EXPECT_THAT(log, HasSubstr("Attempt 1 for src/util/ failed: "));
  EXPECT_THAT(log, HasSubstr("Retrying src/util/ after 1 seconds"));
  EXPECT_THAT(log, HasSubstr("Retrying src/util/ after 2 seconds"));
  EXPECT_THAT(log, HasSubstr("Giving up on src/util/ after 3 attempts"));
  EXPECT_THAT(log, HasSubstr("Stage 2 failed to summarise src/util/"));
}

TEST_F(FolderRefreshTest, ACancelledRunLeavesConsistentRowsAndTheNextRunFinishes) {
  // The long delay keeps the first request open, so that the cancellation arrives in the middle of
  // a model call.
  set_model_script(Json::parse(R"([
    {"relay": "openai_relay", "text": "Slow.", "fault": {"delay_ms": 20000}, "times": -1}
  ])"));
  // The lambda captures nothing, and the lists live in the coroutine's own frame. Captures would
  // belong to the temporary lambda object and could be gone when the coroutine resumes.
  rt::Task task = rt::spawn(
      []() -> rt::awaitable<void> {
        std::optional<Paths> changed = Paths{};
        std::optional<Paths> deleted = Paths{};
        co_await folder_digests(std::move(changed), std::move(deleted));
      },
      "refresh");
  // Cancelling before a request has arrived would test a run that had not yet reached the model.
  const bool asked = settle([&] { return !relay_bodies("openai_relay").empty(); });
  ASSERT_TRUE(asked);
  task.cancel();
  // cancel() only asks for the stop. The rows may be read once the task has unwound.
  settle([&] { return task.done(); });
  ASSERT_TRUE(task.done());
  EXPECT_TRUE(task.cancelled());
  EXPECT_THAT(folder_rows(), IsEmpty());
  EXPECT_THAT(sink->text(), ::testing::Not(HasSubstr("Problem generating folder summaries.")));

  script_summaries();
  // Empty change lists are enough to finish the work, because the folders left without a row are
  // picked up again.
  EXPECT_THAT(refresh(Paths{}, Paths{}), IsEmpty());
  EXPECT_THAT(folder_rows(), ElementsAre("src/|Source code.", "src/util/|Utility helpers."));
}

TEST_F(FolderRefreshTest, AClosedHandleFailsTheRunAndIsReported) {
  DB handle(db->path());
  run(handle.close());
  // The run uses the handle it is given. The error is both logged and passed on to the caller,
  // unlike a cancellation, which leaves no such log line.
  EXPECT_THROW(run(folder_digests(Paths{}, Paths{}, &handle)), DBClosedError);
  EXPECT_THAT(sink->text(), HasSubstr("Problem generating folder summaries."));
}

TEST_F(FolderRefreshTest, TheIndexRefreshRunsTheFolderStageAfterTheFileStage) {
  // With no tracked files left, the four file rows from SetUp become the "4 files deleted" in the
  // log, and no model script is needed.
  session().project.project_files.clear();
  db->add_folder("src/", "Source code.");
  run(project_digests::project_digests());
  EXPECT_THAT(folder_rows(), IsEmpty());  // no tracked folder is left
  const std::string log = sink->text();
  const auto started = log.find("Starting file-level summaries.");
  const auto files_done = log.find("Completed file-level summaries: 0 files processed, 4 files deleted.");
  const auto folders_done = log.find("Completed folder-level summaries.");
  // The positions must be known to exist before they are compared: npos is the largest value, so a
  // missing last message would otherwise pass as coming last.
  ASSERT_NE(started, std::string::npos);
  ASSERT_NE(files_done, std::string::npos) << log;
  ASSERT_NE(folders_done, std::string::npos);
  EXPECT_LT(started, files_done);
  EXPECT_LT(files_done, folders_done);
}

}  // namespace
}  // namespace zembra::folder_digests
