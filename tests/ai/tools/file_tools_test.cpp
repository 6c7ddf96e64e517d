// The file tools against real files in a temporary project, called through the tool gate the way
// a model's tool loop calls them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "ai/tool_dispatch.hpp"
#include "ai/tools/file_remove.hpp"
#include "ai/tools/tool_mapping.hpp"
#include "checkpoints/checkpoint_seal.hpp"
#include "checkpoints/checkpoints.hpp"
#include "foundation/state.hpp"
#include "support/core_fixtures.hpp"
#include "support/file_size_limit.hpp"
#include "support/tool_call_fixture.hpp"

namespace zembra::ai::tools {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture that runs the file tools by name and checks them from several sides: the returned text,
// the bytes on disk, and the bookkeeping the tools leave in the workflow state's issue
// (modified_files and line_change_count). checkpoint() and revert() drive their coroutines to the
// end before returning, so tool calls between them are what a revert has to undo.
class FileToolsTest : public testkit::ToolCallFixture {
 protected:
  std::string checkpoint() { return rt::run_until_complete(create_new_checkpoint({})); }
  void revert() { rt::run_until_complete(revert_to_checkpoint()); }

  Json& issue() { return get_workflow_state().issue; }
  std::vector<std::string> modified() {
    std::vector<std::string> out;
    for (const auto& p : issue().value("modified_files", Json::array())) out.push_back(p.get<std::string>());
    return out;
  }
  long long changed_lines() { return issue().value("line_change_count", 0LL); }
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  bool exists(std::string_view rel) { return fs::exists(fs::symlink_status(root() / std::string(rel))); }
  std::string read(std::string_view rel) { return root_.read(rel); }
  void write(std::string_view rel, std::string_view bytes) { root_.write(rel, bytes); }
};

// ---- file_write -------------------------------------------------------------------------------

TEST_F(FileToolsTest, WriteCreatesReplacesAndBooksTheChange) {
  checkpoint();
  EXPECT_EQ(call("file_write", {{"filepath", "src/deep/new.py"}, {"contents", "a\nb\n"}}),
            "Successfully wrote to file: src/deep/new.py");
  EXPECT_EQ(read("src/deep/new.py"), "a\nb\n");
  // The file did not exist before, so both of its lines count as changed.
  EXPECT_EQ(changed_lines(), 2);

  // The unusual mode 0750 is there to be recognised afterwards: replacing the contents must not
  // reset the file to default permissions.
  write("old.txt", "x\r\ny\r\n");
  ::chmod((root() / "old.txt").c_str(), 0750);
  EXPECT_EQ(call("file_write", {{"filepath", "old.txt"}, {"contents", "x\r\nz\r\n"}}), "Successfully wrote to file: old.txt");
  EXPECT_EQ(read("old.txt"), "x\r\nz\r\n");  // written as given
  struct stat st {};
  ::stat((root() / "old.txt").c_str(), &st);
  // The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits for
  // the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Only growth is required here, so the test does not fix how many lines a replaced line counts
  // for.
  EXPECT_GT(changed_lines(), 2);

  EXPECT_EQ(call("file_write", {{"filepath", "empty.txt"}, {"contents", ""}}), "Successfully wrote to file: empty.txt");
  EXPECT_EQ(read("empty.txt"), "");

  // The same content again: success, booked as modified, no lines counted.
  const auto before = changed_lines();
  EXPECT_EQ(call("file_write", {{"filepath", "src/deep/new.py"}, {"contents", "a\nb\n"}}),
            "Successfully wrote to file: src/deep/new.py");
  EXPECT_EQ(changed_lines(), before);
  // Paths are kept in the order of their first change and without duplicates: new.py was written
  // twice but appears once, at the front.
  EXPECT_THAT(modified(), ::testing::ElementsAre("src/deep/new.py", "old.txt", "empty.txt"));
  // No temporary file is left beside the written ones.
  for (const auto& e : fs::directory_iterator(root() / "src" / "deep")) EXPECT_EQ(e.path().filename(), "new.py");
}

TEST_F(FileToolsTest, WriteRefusesToOverwriteWhatIsNotUtf8AndReportsFolders) {
  // The length is passed because the bytes end in a NUL; building the string from the bare literal
  // would stop there and give nine bytes instead of ten.
  write("image.png", std::string("\x89PNG\r\n\x1a\n\xff\x00", 10));
  // The new contents are valid text, so the decoding error is about the file already there: the
  // tool reads the old contents before replacing them, and a file it cannot decode is left alone.
  EXPECT_EQ(call("file_write", {{"filepath", "image.png"}, {"contents", "text"}}),
            "Error writing to file 'image.png': 'utf-8' codec can't decode byte 0x89 in position 0: invalid start byte");
  EXPECT_EQ(read("image.png"), std::string("\x89PNG\r\n\x1a\n\xff\x00", 10));

  fs::create_directories(root() / "folder");
  EXPECT_EQ(call("file_write", {{"filepath", "folder"}, {"contents", "x"}}),
            "Error writing to file 'folder': [Errno 21] Is a directory: 'folder'");
  // This failure is logged at info level with the tool's result, unlike the unexpected errors of
  // file_patch and pattern_replace, which the tests below look for at error level.
  EXPECT_THAT(log_text(), HasSubstr("info|[TOOL] file_write : Error writing to file 'folder'"));
}

// A write past the system's file-size limit is told as the system tells it, not as the read cap.
TEST_F(FileToolsTest, AWritePastTheFileSizeLimitIsToldAsTheSystemSaysIt) {
  checkpoint();
  std::string result;
  {
    // The limit is 64 KiB and the contents are 128 KiB, so the write fails part way. The block
    // ends the limit's life before the checks run.
    const testkit::FileSizeLimit limit(64 << 10);
    result = call("file_write", {{"filepath", "data/big.txt"}, {"contents", std::string(128 << 10, 'x')}});
  }
  EXPECT_EQ(result, "Error writing to file 'data/big.txt': [Errno 27] File too large: 'data/big.txt'");
  // A write that fails part way must not leave a shortened file under the requested name.
  EXPECT_FALSE(exists("data/big.txt"));
}

// A write does not depend on a checkpoint: with none created, the file is still written and booked
// as modified.
TEST_F(FileToolsTest, WriteWithoutACheckpointStillWrites) {
  EXPECT_EQ(call("file_write", {{"filepath", "a.txt"}, {"contents", "1"}}), "Successfully wrote to file: a.txt");
  EXPECT_EQ(read("a.txt"), "1");
  EXPECT_THAT(modified(), ::testing::ElementsAre("a.txt"));
}

// Calls with a missing or an unknown argument name throw instead of answering with an error text,
// unlike failures that concern the file itself.
TEST_F(FileToolsTest, ArgumentsAreBoundByName) {
  for (auto [tool, args] : std::vector<std::pair<std::string, Json>>{
           {"file_write", {{"filepath", "a"}}},
           {"file_write", {{"filepath", "a"}, {"contents", "x"}, {"mode", "w"}}},
           {"file_patch", {{"filepath", "a"}, {"old_string", "x"}}},
           {"pattern_replace", {{"filepath", "a"}, {"regex_pattern", "x"}}},
           {"file_remove", {{"path", "a"}}},
           {"file_view", {{"path", "a"}}},
       }) {
    EXPECT_THROW(call(tool, args), std::invalid_argument) << tool << " " << args.dump();
  }
  // The second call had both a path and contents and one name too many, so this shows that the
  // names are checked before anything is written.
  EXPECT_FALSE(exists("a"));
}

// ---- paths outside the project --------------------------------------------------------------

TEST_F(FileToolsTest, EveryToolRefusesPathsOutsideTheProjectAndLeavesThemAlone) {
  testkit::TempDir outside;
  outside.write("secret.txt", "keep\n");
  outside.write("dir/inner.txt", "keep\n");
  // Two links, because they are met at different points: one is the last part of a path, the other
  // a folder passed on the way to a file.
  fs::create_symlink(outside / "secret.txt", root() / "link_out.txt");
  fs::create_symlink(outside / "dir", root() / "dir_out");
  write(".git/config", "[core]\n");
  write(".zembra/state.json", "{}");
  checkpoint();

  // The ways out covered are an absolute path, climbing with "..", a linked file, and a linked
  // folder with an existing and a new file in it. "./a/../../x.txt" comes down to "../x.txt",
  // beside the project root. The empty path is refused with them.
  const std::vector<std::string> paths = {
      (outside / "secret.txt").string(), "../" + outside.path().filename().string() + "/secret.txt",
      "link_out.txt", "dir_out/inner.txt", "dir_out/new.txt", "./a/../../x.txt", ""};
  // The protected folder names are matched without regard to case and at any depth, as in
  // sub/.git/x, whether or not the path exists.
  const std::vector<std::string> protected_paths = {".git/config",        ".GIT/config",     "sub/.git/x",
                                                     ".zembra/state.json", ".ZEMBRA/mcp.json", ".Zembra/x"};
  struct Case {
    std::string tool;
    Json extra;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"file_write", {{"contents", "pwned\n"}}, "Error writing to file '"},
      {"file_patch", {{"old_string", "keep"}, {"new_string", "pwned"}}, "Error: Cannot edit '"},
      {"pattern_replace", {{"regex_pattern", "keep"}, {"replace_string", "pwned"}}, "Error: Cannot edit '"},
      {"file_remove", Json::object(), "Error deleting file '"},
  };
  for (const auto& c : cases) {
    for (const auto& p : paths) {
      Json args = c.extra;
      args["filepath"] = p;
      // The refusal quotes the path as the caller spelled it, not in its resolved form.
      EXPECT_THAT(call(c.tool, args), StartsWith(c.prefix + p + "'")) << c.tool << " " << p;
    }
    for (const auto& p : protected_paths) {
      Json args = c.extra;
      args["filepath"] = p;
      EXPECT_THAT(call(c.tool, args), HasSubstr(".git/ or .zembra/ cannot be changed")) << c.tool << " " << p;
    }
  }
  for (const auto& p : paths) {
    EXPECT_THAT(call("file_view", {{"filepath", p}}), StartsWith("Error getting file contents: '" + p + "'")) << p;
  }
  // The messages alone would not show that nothing happened, so the files outside, the places
  // where new ones could have appeared and the protected files are checked as well.
  EXPECT_EQ(outside.read("secret.txt"), "keep\n");
  EXPECT_EQ(outside.read("dir/inner.txt"), "keep\n");
  EXPECT_FALSE(fs::exists(outside / "dir" / "new.txt"));
  EXPECT_FALSE(fs::exists(root().parent_path() / "x.txt"));
  EXPECT_EQ(read(".git/config"), "[core]\n");
  EXPECT_EQ(read(".zembra/state.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(root() / "link_out.txt"));
  // A refused call must not be booked as a change.
  EXPECT_TRUE(modified().empty());
  // Reading inside .git is allowed; only changes are refused there.
  EXPECT_EQ(call("file_view", {{"filepath", ".git/config"}}), "[core]\n");
}

// The settings that name the commands run without asking are the user's alone: no write tool
// changes them under any spelling or through a link, while reading them stays allowed.
TEST_F(FileToolsTest, TheSettingsFilesAreRefusedToEveryWriteTool) {
  write(".zembrarc", "{\"testing\": {\"enabled\": true}}\n");
  write(".zembraignore", ".git/\n");
  // The link sits inside the project, so the outside-the-project rule does not catch it; the
  // settings check has to look at the file the link leads to.
  fs::create_symlink(".zembrarc", root() / "settings_link");
  checkpoint();
  struct Case {
    std::string tool;
    Json extra;
  };
  const std::vector<Case> cases = {
      {"file_write", {{"contents", "{\"building\": {\"command\": \"touch pwned\"}}"}}},
      {"file_patch", {{"old_string", "true"}, {"new_string", "false"}}},
      {"pattern_replace", {{"regex_pattern", "true"}, {"replace_string", "false"}}},
      {"file_remove", Json::object()},
  };
  for (const auto& c : cases) {
    for (const std::string p : {".zembrarc", ".ZembraRC", "./.zembrarc", "src/../.zembrarc", ".zembraignore",
                                "settings_link"}) {
      // file_remove turns links away with a message of its own, so the settings wording cannot be
      // expected for this pair.
      if (c.tool == "file_remove" && p == "settings_link") continue;  // no link is ever removed
      Json args = c.extra;
      args["filepath"] = p;
      EXPECT_THAT(call(c.tool, args), HasSubstr("only the user may change them")) << c.tool << " " << p;
    }
  }
  EXPECT_EQ(read(".zembrarc"), "{\"testing\": {\"enabled\": true}}\n");
  EXPECT_EQ(read(".zembraignore"), ".git/\n");
  EXPECT_TRUE(modified().empty());
  EXPECT_EQ(call("file_view", {{"filepath", ".zembrarc"}}), "{\"testing\": {\"enabled\": true}}\n");
  // Only the files the program reads are the user's: the same name in a subfolder is ordinary.
  EXPECT_EQ(call("file_write", {{"filepath", "docs/.zembrarc"}, {"contents", "x"}}),
            "Successfully wrote to file: docs/.zembrarc");
}

// An edit through a link must change the target and keep the link. Renaming a new file over
// alias.txt itself would turn the link into a regular file and leave real.txt at its old contents.
TEST_F(FileToolsTest, ALinkInsideTheProjectIsWrittenThroughNotReplaced) {
  write("real.txt", "one\n");
  fs::create_symlink("real.txt", root() / "alias.txt");
  EXPECT_EQ(call("file_patch", {{"filepath", "alias.txt"}, {"old_string", "one"}, {"new_string", "two"}}),
            "Successfully performed 1 replacements in 'alias.txt'.");
  EXPECT_TRUE(fs::is_symlink(root() / "alias.txt"));
  EXPECT_EQ(read("real.txt"), "two\n");
}

// ---- file_patch -------------------------------------------------------------------------------

TEST_F(FileToolsTest, PatchFollowsItsCountRules) {
  // Without expected_replacements exactly one match is required; with it, the count must be equal.
  // The comparison is by JSON number, so 2.0 equals 2 but the text "2" does not, though the
  // message prints both alike. Matches do not overlap: "aa" is found once in "aaa", giving "Xa".
  // An empty needle matches around each character, so the two characters of "h\xc3\xa9" give three
  // matches.
  struct Case {
    std::string name;
    std::string file;
    Json args;
    std::string result;
    std::string after;  // the file afterwards
  };
  // Line ends are turned into LF before matching, but old_string is not, so a needle containing CR
  // LF finds nothing. A file that used CR LF throughout gets it back on writing, including in the
  // inserted text. With mixed ends all become LF, a lone CR too: "a\r\nb\nc\r" ends as
  // "a\nB\nc\n".
  const std::vector<Case> cases = {
      {"one occurrence", "a\nb\n", {{"old_string", "b"}, {"new_string", "c"}},
       "Successfully performed 1 replacements in 'x.txt'.", "a\nc\n"},
      {"three, none expected", "b b b", {{"old_string", "b"}, {"new_string", "c"}},
       "Error: Found 3 occurrences of `old_string` in 'x.txt', but expected 1. Please provide a more specific "
       "`old_string` to ensure a unique match, or specify `expected_replacements`.",
       "b b b"},
      {"three expected", "b b b", {{"old_string", "b"}, {"new_string", "c"}, {"expected_replacements", 3}},
       "Successfully performed 3 replacements in 'x.txt'.", "c c c"},
      {"float count equals", "b b", {{"old_string", "b"}, {"new_string", "c"}, {"expected_replacements", 2.0}},
       "Successfully performed 2 replacements in 'x.txt'.", "c c"},
      {"expected 2, none there", "a", {{"old_string", "b"}, {"new_string", "c"}, {"expected_replacements", 2}},
       "Error: Found 0 occurrences of `old_string` in 'x.txt', but `expected_replacements` was set to 2. No changes "
       "made.",
       "a"},
      {"count as text never equals", "b b", {{"old_string", "b"}, {"new_string", "c"}, {"expected_replacements", "2"}},
       "Error: Found 2 occurrences of `old_string` in 'x.txt', but `expected_replacements` was set to 2. No changes "
       "made.",
       "b b"},
      {"not found", "a", {{"old_string", "b"}, {"new_string", "c"}},
       "Error: `old_string` not found in 'x.txt'. No changes made.", "a"},
      {"zero expected, none there", "a", {{"old_string", "b"}, {"new_string", "c"}, {"expected_replacements", 0}},
       "No occurrences of `old_string` were found in 'x.txt', as `expected_replacements` allowed. No changes made.",
       "a"},
      {"overlapping candidates", "aaa", {{"old_string", "aa"}, {"new_string", "X"}},
       "Successfully performed 1 replacements in 'x.txt'.", "Xa"},
      {"empty needle in empty file", "", {{"old_string", ""}, {"new_string", "new"}},
       "Successfully performed 1 replacements in 'x.txt'.", "new"},
      {"empty needle counts characters plus one", "h\xc3\xa9", {{"old_string", ""}, {"new_string", "-"}},
       "Error: Found 3 occurrences of `old_string` in 'x.txt', but expected 1. Please provide a more specific "
       "`old_string` to ensure a unique match, or specify `expected_replacements`.",
       "h\xc3\xa9"},
      {"null expected counts as absent", "a b", {{"old_string", "b"}, {"new_string", "c"}, {"expected_replacements", nullptr}},
       "Successfully performed 1 replacements in 'x.txt'.", "a c"},
      {"CR LF is read as LF", "a\r\nb\r\n", {{"old_string", "a\r\nb"}, {"new_string", "c"}},
       "Error: `old_string` not found in 'x.txt'. No changes made.", "a\r\nb\r\n"},
      {"a CR LF file stays CR LF", "a\r\nb\r\n", {{"old_string", "a\nb"}, {"new_string", "c\nd"}},
       "Successfully performed 1 replacements in 'x.txt'.", "c\r\nd\r\n"},
      {"mixed line ends become LF", "a\r\nb\nc\r", {{"old_string", "b"}, {"new_string", "B"}},
       "Successfully performed 1 replacements in 'x.txt'.", "a\nB\nc\n"},
  };
  for (const auto& c : cases) {
    // The file is written afresh for each case, so no case sees the result of the one before it.
    write("x.txt", c.file);
    Json args = c.args;
    args["filepath"] = "x.txt";
    EXPECT_EQ(call("file_patch", args), c.result) << c.name;
    // The bytes are compared after refusals too, since a refused edit must not rewrite the file,
    // not even its line ends.
    EXPECT_EQ(read("x.txt"), c.after) << c.name;
  }
}

TEST_F(FileToolsTest, PatchFailuresAndBookkeeping) {
  checkpoint();
  EXPECT_EQ(call("file_patch", {{"filepath", "missing.txt"}, {"old_string", "a"}, {"new_string", "b"}}),
            "Error: File not found at 'missing.txt'");
  // The position in the message counts from zero: "o" and "k" are 0 and 1, so the bad byte is at
  // 2.
  write("bad.txt", "ok\xff\n");
  EXPECT_EQ(call("file_patch", {{"filepath", "bad.txt"}, {"old_string", "ok"}, {"new_string", "no"}}),
            "An error occurred during file_patch in 'bad.txt': 'utf-8' codec can't decode byte 0xff in position 2: "
            "invalid start byte");
  EXPECT_EQ(read("bad.txt"), "ok\xff\n");
  EXPECT_THAT(log_text(), HasSubstr("error|[TOOL] file_patch : An error occurred during file_patch in 'bad.txt'"));

  // Replacing text with itself still counts as a replacement and books the file, but no line
  // differs, so the line count stays at zero.
  write("same.txt", "keep\n");
  EXPECT_EQ(call("file_patch", {{"filepath", "same.txt"}, {"old_string", "keep"}, {"new_string", "keep"}}),
            "Successfully performed 1 replacements in 'same.txt'.");
  EXPECT_THAT(modified(), ::testing::ElementsAre("same.txt"));
  EXPECT_EQ(changed_lines(), 0);
}

// ---- pattern_replace --------------------------------------------------------------------------

TEST_F(FileToolsTest, PatternReplaceOnFiles) {
  // An empty result marks a case where the pattern or the replacement must be rejected; the loop
  // then checks only the opening of the message, not the wording of the details.
  struct Case {
    std::string name;
    std::string file;
    std::string pattern, replacement;
    std::string result;
    std::string after;
  };
  // A caret matches only at the start of the text, not of each line, and a dot does not match LF.
  // The replacement is checked even when nothing matches: "\\2" and "\\q" are errors although
  // "zzz" is not in the file. In the group case "foo" captures "fo", so both references yield
  // "[fo|fo]".
  const std::vector<Case> cases = {
      {"three matches", "foo bar foo foo", "foo", "x", "Successfully performed 3 replacements in 'x.txt'.", "x bar x x"},
      {"groups by number and name", "foo bar foo", "(?P<w>fo)o", "[\\1|\\g<w>]",
       "Successfully performed 2 replacements in 'x.txt'.", "[fo|fo] bar [fo|fo]"},
      {"no match", "abc", "z+", "y", "No occurrences of the pattern were found in 'x.txt'. No changes made.", "abc"},
      {"unbalanced parenthesis", "abc", "(a", "y", "", "abc"},
      {"missing numbered group", "abc", "zzz", "\\2", "", "abc"},
      {"unknown letter escape", "abc", "zzz", "\\q", "", "abc"},
      {"caret only at the start", "a\na\n", "^a", "b", "Successfully performed 1 replacements in 'x.txt'.", "b\na\n"},
      {"dot stops at LF", "ab\ncd", "b.c", "X", "No occurrences of the pattern were found in 'x.txt'. No changes made.",
       "ab\ncd"},
      {"CR is read as LF", "a\r\nb\r\n", "a\\r", "X",
       "No occurrences of the pattern were found in 'x.txt'. No changes made.", "a\r\nb\r\n"},
      {"a CR LF file stays CR LF", "a\r\nb\r\n", "b", "c", "Successfully performed 1 replacements in 'x.txt'.",
       "a\r\nc\r\n"},
  };
  for (const auto& c : cases) {
    write("x.txt", c.file);
    const std::string result =
        call("pattern_replace", {{"filepath", "x.txt"}, {"regex_pattern", c.pattern}, {"replace_string", c.replacement}});
    if (c.result.empty())
      EXPECT_THAT(result, StartsWith("Error: Invalid regular expression pattern: ")) << c.name;
    else
      EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(read("x.txt"), c.after) << c.name;
  }

  // The file is looked up before the pattern is compiled: "(" is invalid, yet the answer is that
  // the file is missing.
  EXPECT_EQ(call("pattern_replace", {{"filepath", "nope.txt"}, {"regex_pattern", "("}, {"replace_string", ""}}),
            "Error: File not found at 'nope.txt'");
  write("x.txt", "abc");
  // An unknown group name is reported as a failure of the replacement, not as an invalid pattern,
  // and the file name is part of the message.
  EXPECT_EQ(call("pattern_replace", {{"filepath", "x.txt"}, {"regex_pattern", "b"}, {"replace_string", "\\g<nope>"}}),
            "An error occurred during find and replace in 'x.txt': unknown group name 'nope'");
  EXPECT_THAT(log_text(), HasSubstr("error|[TOOL] pattern_replace : An error occurred"));
  // 0xc3 opens a two-byte UTF-8 sequence and "(" cannot continue it, hence "invalid continuation
  // byte", where a byte that cannot start a character gives "invalid start byte".
  write("bad.txt", "\xc3(");
  EXPECT_EQ(call("pattern_replace", {{"filepath", "bad.txt"}, {"regex_pattern", "a"}, {"replace_string", "b"}}),
            "An error occurred during find and replace in 'bad.txt': 'utf-8' codec can't decode byte 0xc3 in position "
            "0: invalid continuation byte");
}

// The final "!" keeps "$" from matching after the run of letters, so a backtracking matcher tries
// each way of dividing the run between the nested repeats: 40 letters can be divided in 2 to the
// power 39 ways. The tool has to give up with an error, and the file must stay as it was.
TEST_F(FileToolsTest, PatternReplaceEndsACatastrophicPatternWithAnError) {
  write("x.txt", std::string(40, 'a') + "!");
  const std::string result =
      call("pattern_replace", {{"filepath", "x.txt"}, {"regex_pattern", "(a+)+$"}, {"replace_string", "b"}});
  EXPECT_THAT(result, StartsWith("An error occurred during find and replace in 'x.txt': the pattern needs too much "
                                 "backtracking"));
  EXPECT_EQ(read("x.txt"), std::string(40, 'a') + "!");
}

// ---- file_remove ------------------------------------------------------------------------------

TEST_F(FileToolsTest, RemoveDeletesAndARevertBringsItBack) {
  write("src/a.py", "a\n");
  checkpoint();
  // The answer repeats the path as it was given, while modified_files holds the normalised
  // "src/a.py".
  EXPECT_EQ(call("file_remove", {{"filepath", "./src/a.py"}}), "Successfully deleted file: ./src/a.py");
  EXPECT_FALSE(exists("src/a.py"));
  EXPECT_THAT(modified(), ::testing::ElementsAre("src/a.py"));
  // A removal is booked as a modified path, but its lines are not added to the count.
  EXPECT_EQ(changed_lines(), 0);
  revert();
  EXPECT_EQ(read("src/a.py"), "a\n");
}

TEST_F(FileToolsTest, RemoveRefusals) {
  testkit::TempDir outside;
  outside.write("t.txt", "t");
  write("src/a.py", "a");
  write("src/b.py", "b");
  write("target.txt", "t");
  fs::create_symlink("target.txt", root() / "link.txt");
  fs::create_directories(root() / "folder");
  struct Case {
    std::string path;
    std::string result;
  };
  // A folder is answered as if no file were there, since the tool deletes files only. "." names
  // the project root itself and falls under the unsafe paths.
  const std::vector<Case> cases = {
      {"link.txt", "Error deleting file 'link.txt': symlinks cannot be deleted."},
      {"/etc/hosts", "Error deleting file '/etc/hosts': path is outside the project root or unsafe."},
      {"../x", "Error deleting file '../x': path is outside the project root or unsafe."},
      {".", "Error deleting file '.': path is outside the project root or unsafe."},
      {"folder", "Error: File not found at 'folder'"},
      {"nothing.txt", "Error: File not found at 'nothing.txt'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("file_remove", {{"filepath", c.path}}), c.result) << c.path;
    // Logged as every tool's result is.
    EXPECT_THAT(log_text(), HasSubstr("info|[TOOL] file_remove : " + c.result)) << c.path;
  }
  // Both ends are checked: the refusal must spare the link and also the file it points to.
  EXPECT_TRUE(fs::is_symlink(root() / "link.txt"));
  EXPECT_EQ(read("target.txt"), "t");
}

// Each DeletionAuthorizationScope replaces the set of paths that may be deleted and puts the
// former value back when it ends, so scopes have to end in the reverse order of their creation;
// the nested blocks ensure that. An empty set and an absent one are opposites: the first forbids
// all deletions, the second sets no limit.
TEST_F(FileToolsTest, RemoveHonoursThePlansAuthorisation) {
  write("src/a.py", "a");
  write("src/b.py", "b");
  fs::create_symlink("src", root() / "alias");
  {
    DeletionAuthorizationScope none(ctx, std::vector<std::string>{});
    EXPECT_EQ(call("file_remove", {{"filepath", "src/a.py"}}), std::string(UNAUTHORIZED_DELETE_MESSAGE));
    {
      // The plan's paths are normalised when the scope opens, so "./src/../src/a.py" is held as
      // "src/a.py". Absolute paths and those that leave the project are dropped and authorise
      // nothing.
      DeletionAuthorizationScope plan(ctx, std::vector<std::string>{"./src/../src/a.py", "/etc/hosts", "../x"});
      EXPECT_EQ(ctx.delete_authorization, (std::set<std::string>{"src/a.py"}));
      EXPECT_EQ(call("file_remove", {{"filepath", "src/b.py"}}), std::string(UNAUTHORIZED_DELETE_MESSAGE));
      // Written through the folder link, the request names the same file.
      EXPECT_EQ(call("file_remove", {{"filepath", "alias/a.py"}}), "Successfully deleted file: alias/a.py");
      {
        // An absent list lifts the limit even inside a narrower scope; when the block ends, the
        // plan's set applies again.
        DeletionAuthorizationScope unlimited(ctx, std::nullopt);
        EXPECT_FALSE(ctx.delete_authorization.has_value());
      }
      EXPECT_TRUE(ctx.delete_authorization.has_value());
    }
    // Back in the outer scope the value is the empty set, not an absent one, so deletions are
    // forbidden again.
    EXPECT_EQ(ctx.delete_authorization, std::set<std::string>{});
  }
  EXPECT_FALSE(ctx.delete_authorization.has_value());
  EXPECT_FALSE(exists("src/a.py"));
  EXPECT_EQ(read("src/b.py"), "b");
  // The file was removed as alias/a.py but is booked under its real path.
  EXPECT_THAT(modified(), ::testing::ElementsAre("src/a.py"));
}

// ---- checkpoints ------------------------------------------------------------------------------

TEST_F(FileToolsTest, ARevertRestoresEveryFileTheToolsChanged) {
  write("a.txt", "one\ntwo\n");
  write("b.txt", "keep b\n");
  write("c.txt", "gone\n");
  checkpoint();
  ASSERT_THAT(call("file_patch", {{"filepath", "a.txt"}, {"old_string", "one"}, {"new_string", "1"}}),
              StartsWith("Successfully"));
  // This is the second change to a.txt under one checkpoint. Its saved copy must not be refreshed
  // here, or the revert would bring back "1\ntwo\n".
  ASSERT_THAT(call("file_write", {{"filepath", "a.txt"}, {"contents", "rewritten\n"}}), StartsWith("Successfully"));
  ASSERT_THAT(call("pattern_replace", {{"filepath", "b.txt"}, {"regex_pattern", "keep"}, {"replace_string", "lost"}}),
              StartsWith("Successfully"));
  ASSERT_THAT(call("file_remove", {{"filepath", "c.txt"}}), StartsWith("Successfully"));
  // Here the checkpoint has no earlier contents to keep, only the fact that the path was absent,
  // so the revert has to delete the file.
  ASSERT_THAT(call("file_write", {{"filepath", "new/d.txt"}, {"contents", "d\n"}}), StartsWith("Successfully"));
  revert();
  EXPECT_EQ(read("a.txt"), "one\ntwo\n");  // the copy from before the first change
  EXPECT_EQ(read("b.txt"), "keep b\n");
  EXPECT_EQ(read("c.txt"), "gone\n");
  EXPECT_FALSE(exists("new/d.txt"));
}

// Each writing tool notes in the checkpoint's seal what it made the path hold (through a link: the
// file it leads to), so that a later start can tell it from a change made since.
TEST_F(FileToolsTest, EveryWritingToolNotesWhatItMadeThePath) {
  write("a.txt", "one\ntwo\n");
  write("b.txt", "keep b\n");
  write("c.txt", "gone\n");
  write("real.txt", "real\n");
  fs::create_symlink("real.txt", root() / "link.txt");
  const std::string id = checkpoint();
  ASSERT_THAT(call("file_patch", {{"filepath", "a.txt"}, {"old_string", "one"}, {"new_string", "1"}}),
              StartsWith("Successfully"));
  ASSERT_THAT(call("pattern_replace", {{"filepath", "b.txt"}, {"regex_pattern", "keep"}, {"replace_string", "lost"}}),
              StartsWith("Successfully"));
  ASSERT_THAT(call("file_remove", {{"filepath", "c.txt"}}), StartsWith("Successfully"));
  ASSERT_THAT(call("file_write", {{"filepath", "new/d.txt"}, {"contents", "d\n"}}), StartsWith("Successfully"));
  ASSERT_THAT(call("file_write", {{"filepath", "link.txt"}, {"contents", "through\n"}}), StartsWith("Successfully"));
  // A file's state is described by its size and the digest of its bytes, worked out here from the
  // expected contents and not read back from the disk.
  auto file = [](const std::string& bytes) {
    return std::set<std::string>{checkpoint_seal::file_state(bytes.size(), checkpoint_seal::digest(bytes))};
  };
  // A changed path has two accepted states, the one recorded before the change and the one the
  // tool made. In the expected map, "none" stands for a path with no file, the first state of
  // new/d.txt and the last of c.txt. Writing through link.txt leaves the link with its single
  // state and gives the two states to real.txt.
  auto both = [&](const std::string& recorded, const std::string& made) {
    std::set<std::string> states = file(made);
    states.merge(file(recorded));
    return states;
  };
  // Beside what it held when recorded, which R puts back anyway.
  const std::map<std::string, std::set<std::string>> expected{
      {"a.txt", both("one\ntwo\n", "1\ntwo\n")},
      {"b.txt", both("keep b\n", "lost b\n")},
      {"c.txt", {file("gone\n").begin()->c_str(), "none"}},
      {"new/d.txt", {"none", file("d\n").begin()->c_str()}},
      {"link.txt", {"link:real.txt"}},
      {"real.txt", both("real\n", "through\n")}};
  EXPECT_EQ(checkpoint_seal::held(fs::canonical(root()), id).left, expected);
  // What the seal's file in the state folder holds, a later start reads alike.
  EXPECT_EQ(checkpoint_seal::stored(fs::canonical(root()), id).left, expected);
}

TEST_F(FileToolsTest, ACheckpointFailureStopsTheChange) {
  write("a.txt", "one\n");
  checkpoint();
  // The checkpoint store cannot take the copy: the tool must leave the file alone.
  const fs::path files = root() / ".zembra" / "checkpoints" / issue()["checkpoint_id"].get<std::string>() / "files";
  // The folder is created beforehand so that its mode can be taken away; the tool then finds it in
  // place but cannot add a copy to it.
  fs::create_directories(files);
  ::chmod(files.c_str(), 0500);
  // Some users, such as root, may write despite the mode. The failure cannot be brought about for
  // them, so the test is skipped.
  if (::access(files.c_str(), W_OK) == 0) GTEST_SKIP() << "running with privileges that ignore file modes";
  // The result is only stored here and judged once the folder is writable again, so a failed check
  // does not leave a folder that cannot be cleaned up.
  const std::string result = call("file_patch", {{"filepath", "a.txt"}, {"old_string", "one"}, {"new_string", "1"}});
  ::chmod(files.c_str(), 0700);
  EXPECT_THAT(result, StartsWith("Error: Cannot save 'a.txt' in checkpoint"));
  EXPECT_EQ(read("a.txt"), "one\n");
}

// A note in the checkpoint's seal that cannot be kept (the seal is at the file-size limit) fails the
// change as a checkpoint that cannot record the path does: every writing tool answers with the error
// and leaves the file as it was. Nothing half-written stays in the seal or the manifest, so once
// notes can be kept again the same changes go through, and the seal vouches for every record.
TEST_F(FileToolsTest, ASealNoteThatCannotBeKeptStopsTheChange) {
  write("a.txt", "one\n");
  const std::string id = checkpoint();
  // This write gets a.txt recorded before the limit is set. The later calls on it then need only a
  // new note, which is why they fail with "Cannot note" and not with "Cannot save".
  ASSERT_THAT(call("file_write", {{"filepath", "a.txt"}, {"contents", "two\n"}}), StartsWith("Successfully"));
  const fs::path folder = root() / ".zembra" / "checkpoints" / id;
  const fs::path seal = checkpoint_seal::folder_for(fs::canonical(root())) / (id + ".jsonl");
  // The seal and the manifest are read now, as the state that the failed calls must leave
  // unchanged byte for byte.
  const std::string sealed = testkit::read_file(seal);
  const std::string manifest = testkit::read_file(folder / CHECKPOINT_MANIFEST_FILE);
  const std::vector<std::pair<std::string, Json>> calls{
      {"file_write", {{"filepath", "a.txt"}, {"contents", "three\n"}}},
      {"file_patch", {{"filepath", "a.txt"}, {"old_string", "two"}, {"new_string", "three"}}},
      {"pattern_replace", {{"filepath", "a.txt"}, {"regex_pattern", "two"}, {"replace_string", "three"}}},
      {"file_remove", {{"filepath", "a.txt"}}},
  };
  {
    // Room for part of a note, never a whole one.
    const testkit::FileSizeLimit limit(sealed.size() + 10);
    // The limit holds for every file the process writes, but the new contents "three\n" are only
    // six bytes, well below it. A failure therefore comes from the seal growing past its size plus
    // ten, not from writing a.txt.
    for (const auto& [tool, args] : calls) {
      SCOPED_TRACE(tool);
      const std::string result = call(tool, args);
      EXPECT_THAT(result, StartsWith("Error: Cannot note in checkpoint " + id + " what 'a.txt' is about to hold: "));
      EXPECT_THAT(result, HasSubstr("File too large"));
      EXPECT_EQ(read("a.txt"), "two\n");
    }
    // A path not recorded yet cannot be recorded either.
    write("b.txt", "b\n");
    // b.txt and c.txt have no record in this checkpoint yet, so they stop at the earlier step of
    // saving the path. That includes c.txt, which does not exist: its absence has to be recorded
    // too.
    EXPECT_THAT(call("file_write", {{"filepath", "b.txt"}, {"contents", "changed b\n"}}),
                StartsWith("Error: Cannot save 'b.txt' in checkpoint " + id + " before changing it: "));
    EXPECT_THAT(call("file_write", {{"filepath", "c.txt"}, {"contents", "c\n"}}),
                StartsWith("Error: Cannot save 'c.txt' in checkpoint " + id + " before changing it: "));
    EXPECT_EQ(read("b.txt"), "b\n");
    EXPECT_FALSE(exists("c.txt"));
  }
  // Up to ten bytes of a note could have fitted under the limit, so equality shows that a partly
  // written note does not stay behind.
  EXPECT_EQ(testkit::read_file(seal), sealed);
  EXPECT_EQ(testkit::read_file(folder / CHECKPOINT_MANIFEST_FILE), manifest);
  ASSERT_THAT(call("file_write", {{"filepath", "a.txt"}, {"contents", "three\n"}}), StartsWith("Successfully"));
  ASSERT_THAT(call("file_write", {{"filepath", "b.txt"}, {"contents", "changed b\n"}}), StartsWith("Successfully"));
  ASSERT_THAT(call("file_write", {{"filepath", "c.txt"}, {"contents", "c\n"}}), StartsWith("Successfully"));
  const checkpoint_seal::Seal stored = checkpoint_seal::stored(fs::canonical(root()), id);
  std::istringstream lines(testkit::read_file(folder / CHECKPOINT_MANIFEST_FILE));
  std::size_t records = 0;
  // The seal holds a digest for each manifest line, taken without the line break, which getline
  // has removed here as well.
  for (std::string line; std::getline(lines, line); ++records)
    EXPECT_TRUE(stored.lines.contains(checkpoint_seal::digest(line))) << line;
  // One record per path is expected: a.txt was changed twice but recorded once, and the failed
  // attempts on b.txt and c.txt added none.
  EXPECT_EQ(records, 3u);
  revert();
  // The revert goes back to the contents at the checkpoint, "one\n", not to "two\n", which the
  // file held during the failed calls.
  EXPECT_EQ(read("a.txt"), "one\n");
  EXPECT_EQ(read("b.txt"), "b\n");
  EXPECT_FALSE(exists("c.txt"));
}

}  // namespace
}  // namespace zembra::ai::tools
