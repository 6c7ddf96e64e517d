// The directory listing tool on real folders, ignore files and a real summary database.

#include "ai/tools/dir_listing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/core_fixtures.hpp"
#include "support/summaries_fixture.hpp"

namespace zembra::ai::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zembra::testkit::SummariesDb;
using zembra::testkit::TempDir;

// Fixture around dir_listing on a temporary project. list() passes the current ignore_files with
// each call, so a test changes the rules simply by assigning the member; the default range 1 to
// 500 matches the one seen in the log when no range is given.
class DirListing : public zembra::testkit::LoggingSessionFixture {
 protected:
  std::string list(std::string_view folder, long long start = 1, long long end = 500) {
    return dir_listing(root(), ignore_files, folder, start, end);
  }
  std::vector<std::string> ignore_files;
};

// Folders come before files, and entries are numbered from 1 after sorting, with both ends of the
// range included. Here util/ is 1, b.txt is 2 and main.c is 3.
TEST_F(DirListing, EntriesOrderAndPaging) {
  root_.write("src/util/io.c", "x");
  root_.write("src/main.c", "x");
  root_.write("src/b.txt", "x");
  SummariesDb db(root());
  db.add_folder("src/util/", "Helpers");
  // An empty summary must print as a bare name, without the " - " separator.
  db.add_file("src/b.txt", "");
  EXPECT_EQ(list("src"), "Listing of src/: \n- util/ - Helpers\n- b.txt\n- main.c");
  EXPECT_EQ(list("src/", 1, 1), "Listing entries 1 to 1 of src/: \n- util/ - Helpers");
  // The default end of 500 is cut to the three entries that exist, and the heading states the cut
  // range. Repeated trailing slashes shrink to one.
  EXPECT_EQ(list("src//", 2), "Listing entries 2 to 3 of src/: \n- b.txt\n- main.c");
  EXPECT_EQ(list("src", 3, 3), "Listing entries 3 to 3 of src/: \n- main.c");
  EXPECT_EQ(list("src", 4), "Error: 'start' (4) exceeds total entries (3).");
  // The range is checked before the folder is looked up: "nope" does not exist, yet the answer is
  // about the range.
  EXPECT_EQ(list("nope", 5, 4), "Error: 'end' (4) cannot be less than 'start' (5).");
  EXPECT_EQ(list("src", 0), "Error: 'start' (0) must be at least 1.");
  EXPECT_THAT(log_text(), HasSubstr("[TOOL] dir_listing(src, 1, 500)"));
}

TEST_F(DirListing, RootEmptyFoldersAndErrors) {
  root_.write("f.txt", "x");
  fs::create_directories(root() / "empty");
  EXPECT_EQ(list(""), "Listing of /: \n- empty/\n- f.txt");
  EXPECT_EQ(list("."), "Listing of ./: \n- empty/\n- f.txt");
  // Starting at 1 is accepted even with no entries, so an empty folder lists as a bare heading;
  // starting at 2 is already past the end.
  EXPECT_EQ(list("empty"), "Listing of empty/: \n");
  EXPECT_EQ(list("empty", 2), "Error: 'start' (2) exceeds total entries (0).");
  EXPECT_EQ(list("f.txt"), "Error: 'f.txt' is not a directory.");
  EXPECT_EQ(list("missing/"), "Error: Directory 'missing/' does not exist.");
}

TEST_F(DirListing, NothingOutsideTheProject) {
  TempDir outside;
  outside.write("secret/x", "s");
  fs::create_symlink(outside.path(), root() / "out");
  fs::create_symlink(outside.path() / "secret/x", root() / "out_file");
  root_.write("src/a", "x");
  // These escape by climbing with ".." or through the link "out"; "src/../out" shows that the link
  // is still caught after the dots are resolved.
  for (std::string p : {std::string(".."), std::string("../"), std::string("src/../.."), std::string("out"),
                        std::string("out/secret"), std::string("src/../out")})
    EXPECT_EQ(list(p), "Error: Directory '" + p + "' is outside the project.") << p;
  // Absolute paths are refused for their form alone, even the project root itself.
  for (std::string p : {outside.path().string(), root().string(), std::string("/")})
    EXPECT_EQ(list(p), "Error: Directory '" + p + "' is an absolute path; give a path relative to the project root.");
  // A link out of the project still shows as an entry of its folder, but cannot be opened.
  EXPECT_THAT(list(""), HasSubstr("- out/"));
}

TEST_F(DirListing, IgnoreFilesAndSorting) {
  for (const char* f : {"Zeta/x", "alpha/x", "B.txt", "a.txt", "build/x", "src/build/x", "a.log", "keep.log",
                        "out", "src/out/x", "src/k"})
    root_.write(f, "x");
  fs::create_symlink(root() / "alpha", root() / "link_dir");
  fs::create_symlink(root() / "nothing", root() / "dangling");
  // The leading slash ties /build to the root, so src/build stays. The trailing slash in out/
  // matches folders only: the root file "out" stays while the folder src/out goes.
  root_.write("first", "/build\n*.log\nout/\n# comment\n\n   \n");
  root_.write("second", "!keep.log\n");
  // The order matters: "second" brings back keep.log, which "first" had excluded with *.log. A
  // name with no file behind it is skipped.
  ignore_files = {"first", "second", "missing"};
  // Names sort by byte value, so capitals come before small letters. A link to a folder is grouped
  // with the folders, and a dangling link with the files.
  EXPECT_EQ(list(""), "Listing of /: \n- Zeta/\n- alpha/\n- link_dir/\n- src/\n- B.txt\n- a.txt\n- dangling\n- first\n"
                      "- keep.log\n- out\n- second");
  EXPECT_EQ(list("src"), "Listing of src/: \n- build/\n- k");
  ignore_files = {};
  EXPECT_THAT(list(""), HasSubstr("- build/"));
  // A lone 0xff byte is not valid UTF-8; such an ignore file makes the listing throw instead of
  // being skipped like a missing one.
  root_.write("third", "\xff\n");
  ignore_files = {"third"};
  EXPECT_ANY_THROW(list(""));
}

TEST_F(DirListing, ToolArguments) {
  root_.write("a/b", "x");
  ToolCallContext ctx;
  ctx.project_root = root();
  using Json = nlohmann::ordered_json;
  EXPECT_EQ(dir_listing_tool(ctx, Json{{"folder_path", "a"}}).text, "Listing of a/: \n- b");
  // The heading depends on what is shown, not on whether a range was given: 1 to 1 covers the only
  // entry, so no range is named.
  EXPECT_EQ(dir_listing_tool(ctx, Json{{"folder_path", "a"}, {"start", 1}, {"end", 1}}).text,
            "Listing of a/: \n- b");
  EXPECT_THROW(dir_listing_tool(ctx, Json{{"start", 1}}), std::invalid_argument);
  EXPECT_THROW(dir_listing_tool(ctx, Json{{"folder_path", "a"}, {"depth", 1}}), std::invalid_argument);
  EXPECT_THROW(dir_listing_tool(ctx, Json{{"folder_path", "a"}, {"start", "1"}}), std::invalid_argument);
  EXPECT_NE(find_tool("dir_listing"), nullptr);
}

}  // namespace
}  // namespace zembra::ai::tools
