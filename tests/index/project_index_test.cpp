// The codebase overview and the files manifest, over a real summary database.

#include "index/project_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "index/digest_loader.hpp"
#include "index/file_manifest.hpp"
#include "support/core_fixtures.hpp"
#include "support/summaries_fixture.hpp"

namespace zembra::project_index {
namespace {

using ::testing::HasSubstr;
using zembra::testkit::SummariesDb;

template <class T>
T run_loop(rt::awaitable<T> op) {
  return rt::run_until_complete(std::move(op));
}

// Adds nothing to the base; it names the suite. GoogleTest builds a new fixture object for each
// test.
class ProjectIndex : public zembra::testkit::LoggingSessionFixture {};

// Tree connectors: L marks the last entry of a folder, B an entry with others after it.
const std::string L = "\u2514\u2500\u2500 ";
const std::string B = "\u251c\u2500\u2500 ";

TEST_F(ProjectIndex, StructureAloneWithoutTargets) {
  // The paths go in as b.py, a.py and come out sorted, so b.py is last and takes the L connector.
  EXPECT_EQ(run_loop(project_index({"b.py", "a.py"})), "# Codebase File Structure\n./\n" + B + "a.py\n" + L + "b.py");
  EXPECT_EQ(run_loop(project_index({"b.py", "a.py"}, Paths{})), run_loop(project_index({"b.py", "a.py"})));
  // An empty focus or ignore list is no filter; a non-empty one is.
  EXPECT_EQ(run_loop(project_index({"a.py", "b.md"}, std::nullopt, Paths{}, Paths{})),
            run_loop(project_index({"a.py", "b.md"})));
  // The third argument keeps what matches and the fourth drops it. With one file left, that file
  // becomes the last entry and its connector is L.
  EXPECT_EQ(run_loop(project_index({"a.py", "b.md"}, std::nullopt, Paths{"*.py"}, Paths{})),
            "# Codebase File Structure\n./\n" + L + "a.py");
  EXPECT_EQ(run_loop(project_index({"a.py", "b.md"}, std::nullopt, std::nullopt, Paths{"*.py"})),
            "# Codebase File Structure\n./\n" + L + "b.md");
}

TEST_F(ProjectIndex, FoldersOnlyAboveFiveThousandFilteredPaths) {
  // The limit is inclusive: 5000 paths still list file names, and the 5001st turns the folder into
  // a count.
  Paths files;
  for (int i = 0; i < 5000; ++i) files.push_back("d/f" + std::to_string(i) + ".c");
  auto text = run_loop(project_index(files));
  EXPECT_THAT(text, HasSubstr("f0.c"));
  files.push_back("d/extra.c");
  EXPECT_THAT(run_loop(project_index(files)), HasSubstr("5001 files"));
  files.push_back("skip.md");  // filtered out before counting
  // Of 5002 paths the ignore list removes d/extra.c and skip.md, leaving exactly 5000, so the
  // names are back.
  EXPECT_THAT(run_loop(project_index(files, std::nullopt, std::nullopt, Paths{"d/extra.c", "*.md"})),
              HasSubstr("f0.c"));
}

TEST_F(ProjectIndex, DetailedSectionLayout) {
  SummariesDb db(root());
  db.add_file("a.py", "short a",
              {{"summary", "Does A."}, {"dependencies", {"os"}},
               {"functions", {{{"name", "main"}, {"summary", "Runs it."}}}}, {"num_lines", 12}});
  // b.py is neither in the file list nor in the database, yet as a target it still gets a section.
  // Sections are sorted by path, not kept in the order asked for.
  auto text = run_loop(project_index({"a.py"}, Paths{"b.py", "a.py"}));
  std::string expected_tail =
      "\n\n# Detailed File Summaries\n\n## a.py\n\n**File Summary**:\nDoes A.\n\n**Dependencies**:\n  - os\n\n"
      "**Functions:**\n  - **main**: Runs it.\n\n**Num Lines**: 12\n\n\n## b.py\nNo summary data available.";
  // The short summary follows the name in the tree, while the section below is built from the full
  // record.
  EXPECT_EQ(text, "# Codebase File Structure\n./\n" + L + "a.py: short a" + expected_tail);
}

TEST(ProjectIndexBody, FallbackTexts) {
  using Json = nlohmann::ordered_json;
  // z.c has an empty record and gets the single no-data line. m.c has fields that are present but
  // blank or unnamed, n.c has missing or null ones, and the wording differs: blank dependencies
  // read "None specified.", absent ones "None listed.". A line count of 0 is printed, but null
  // drops the line. The input order z, m, n comes out as m, n, z.
  std::vector<std::pair<std::string, Json>> subset{
      {"z.c", Json::object()},
      {"m.c",
       {{"summary", "   "}, {"dependencies", {" ", ""}}, {"functions", {{{"summary", "x"}}}}, {"num_lines", 0}}},
      {"n.c", {{"summary", "S"}, {"functions", {{{"name", "f"}, {"summary", " "}}}}, {"num_lines", nullptr}}},
  };
  EXPECT_EQ(detail::build_summaries_string(subset),
            "## m.c\n\n**File Summary**: Not provided.\n\n**Dependencies**:\n  None specified.\n\n**Functions:**\n"
            "  None listed or all unnamed.\n\n**Num Lines**: 0\n\n\n## n.c\n\n**File Summary**:\nS\n\n"
            "**Dependencies**: None listed.\n\n**Functions:**\n  - **f**: No summary provided.\n\n\n## z.c\n"
            "No summary data available.");
}

TEST_F(ProjectIndex, WithoutADatabaseEveryTargetHasNoData) {
  auto text = run_loop(project_index({"a.py"}, Paths{"a.py", "a.py"}));
  // The match runs from the section heading to the end of the text, so a second section for the
  // repeated a.py would fail it.
  EXPECT_THAT(text, ::testing::EndsWith("# Detailed File Summaries\n\n## a.py\nNo summary data available."));
  EXPECT_THAT(log_text(), HasSubstr("not found. Returning empty summaries."));
}

TEST_F(ProjectIndex, BadStoredRecordsAreLeftOut) {
  SummariesDb db(root());
  // The raw variant stores text that is not JSON at all. The next row parses but is an array, and
  // missing.py has no row; none of the three gets an entry in the result.
  db.add_file_raw("bad.py", "s", "{not json");
  db.add_file_raw("list.py", "s", "[1, 2]");
  auto records = run_loop(digest_loader::digest_loader(Paths{"bad.py", "list.py", "missing.py"}));
  EXPECT_TRUE(records.empty());
  EXPECT_THAT(log_text(), HasSubstr("Invalid JSON for entry bad.py"));
}

// ---- Files manifest ----------------------------------------------------------------------------

TEST_F(ProjectIndex, ManifestLines) {
  using file_manifest::file_manifest;
  EXPECT_EQ(run_loop(file_manifest({})), "");
  EXPECT_EQ(run_loop(file_manifest({"a.py"})), "- a.py : Unable to retrieve summary");
  // The short-summary read creates the database (with empty tables) when it is missing.
  EXPECT_TRUE(std::filesystem::exists(root() / ".zembra" / "codebase_index.sqlite"));
  SummariesDb db(root());
  db.add_file("a.py", "Alpha");
  db.add_file("e.py", "");
  // The manifest keeps the caller's order and repeats, unlike the detailed sections. An empty
  // stored summary (e.py) leaves nothing after the colon and space, while a path without a row
  // (x.py) gets the fallback text.
  EXPECT_EQ(run_loop(file_manifest({"a.py", "x.py", "a.py", "e.py"})),
            "- a.py : Alpha\n- x.py : Unable to retrieve summary\n- a.py : Alpha\n- e.py : ");
  {
    std::ofstream(db.path(), std::ios::trunc) << std::string(4096, 'x');  // no longer a database
  }
  // An unreadable database raises instead of falling back to the "Unable to retrieve summary"
  // text.
  EXPECT_ANY_THROW(run_loop(file_manifest({"a.py"})));
}

}  // namespace
}  // namespace zembra::project_index
