// The summary lookup tool over a real summary database, called through the tool registry.

#include "ai/tools/digest_lookup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/tools/tool_mapping.hpp"
#include "index/db.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::ai::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Fixture that writes summary rows into the project's SQLite index and asks for them through the
// registered tool. store() finishes its write before it returns, so a lookup() after it sees the
// row.
class DigestLookup : public zembra::testkit::LoggingSessionFixture {
 protected:
  std::string lookup(const Json& filepaths) {
    const ToolFunction* tool = find_tool("digest_lookup");
    // A marker text stands in for a missing registration, so the test fails on a readable
    // comparison instead of calling through a null pointer.
    if (tool == nullptr || !tool->async) return "<not registered>";
    Json args = Json::object();
    args["filepaths"] = filepaths;
    return rt::run_until_complete(tool->async(ToolCallContext{}, args));
  }
  void store(const std::string& rel, const std::string& data_json) {
    fs::path path = root() / ".zembra" / "codebase_index.sqlite";
    fs::create_directories(path.parent_path());
    // The lambda captures nothing and takes its inputs by value: coroutine parameters are copied
    // into the coroutine frame, while captures would stay in the temporary closure object.
    rt::run_until_complete([](fs::path path, std::string rel, std::string data) -> rt::awaitable<bool> {
      DB db(path.string());
      co_await db.start_writer();
      Params params{rel, data};
      co_await db.enqueue(
          "INSERT INTO file_summaries (rel_path, data_json, short_summary, checksum) VALUES (?, ?, '', 'c')",
          std::move(params));
      // Flushing and closing inside the coroutine means the queued insert has been carried out
      // before any lookup opens the database.
      co_await db.flush_and_close();
      co_return true;
    }(path, rel, data_json));
  }
};

TEST_F(DigestLookup, AnswersEachRequestedPathInOrder) {
  // Before any summary exists.
  EXPECT_EQ(lookup(Json::array({"a.py"})), R"({"a.py": "No summary found for this file."})");
  store("a.py", R"({"summary": "Zeichensätze", "functions": [{"name": "f", "summary": "g"}], "num_lines": 2})");
  EXPECT_EQ(lookup(Json::array()), "{}");
  // Keys follow the order of first request and a repeated path is answered once, so four paths
  // give three entries. Paths are matched as written: "./a.py" does not find the row stored for
  // "a.py".
  EXPECT_EQ(lookup(Json::array({"b.py", "a.py", "./a.py", "b.py"})),
            R"({"b.py": "No summary found for this file.", )"
            R"("a.py": {"summary": "Zeichensätze", "functions": [{"name": "f", "summary": "g"}], "num_lines": 2}, )"
            R"("./a.py": "No summary found for this file."})");
  // An absolute path to the same file is not made relative to the root either, so it finds no
  // summary.
  const std::string absolute = (root() / "a.py").string();
  EXPECT_EQ(lookup(Json::array({absolute})), "{\"" + absolute + "\": \"No summary found for this file.\"}");
}

TEST_F(DigestLookup, BadArgumentsGiveTheErrorText) {
  EXPECT_EQ(lookup(nullptr), "Error getting file summaries.");
  EXPECT_THAT(log_text(), HasSubstr("[TOOL]: digest_lookup : Error getting file summaries."));
  // An array is not enough: an element that is not text fails the whole call, with no partial
  // answer.
  EXPECT_EQ(lookup(Json::array({Json::array({"x"})})), "Error getting file summaries.");
}

}  // namespace
}  // namespace zembra::ai::tools
