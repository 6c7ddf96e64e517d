// The two summary loaders over a real summary database: what each returns, creates and raises.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "index/brief_digests.hpp"
#include "index/db.hpp"
#include "index/digest_loader.hpp"
#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
using Paths = std::vector<std::string>;

// Blocks until the coroutine is done and hands back its result. An exception thrown inside it
// surfaces at the call, which is what lets the last test wrap a call in EXPECT_ANY_THROW.
template <class T>
T run_loop(rt::awaitable<T> op) {
  return rt::run_until_complete(std::move(op));
}

class DigestLoaders : public zembra::testkit::LoggingSessionFixture {
 protected:
  fs::path db_path() { return root() / ".zembra" / "codebase_index.sqlite"; }

  // Stores rows through the database's own writer (so the schema is the real one).
  void put(const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
    fs::create_directories(db_path().parent_path());
    // Path and rows come in as by-value parameters rather than captures: a coroutine copies its
    // parameters into its own frame, so the body does not depend on the lambda object staying
    // alive.
    run_loop([](fs::path path, std::vector<std::tuple<std::string, std::string, std::string>> rows) -> rt::awaitable<bool> {
      DB db(path.string());
      co_await db.start_writer();
      for (const auto& [rel, data, brief] : rows) {
        Params params{rel, data, brief};
        co_await db.enqueue(
            "INSERT OR REPLACE INTO file_summaries (rel_path, data_json, short_summary, checksum) VALUES (?, ?, ?, 'c')",
            std::move(params));
      }
      // The inserts above are only queued, so the flush has to be awaited before a loader opens
      // the file.
      co_await db.flush_and_close();
      co_return true;
    }(db_path(), rows));
  }
  void damage() {
    // An SQLite file opens with a fixed header, which 4096 letters q lack. The temporary stream
    // closes at the end of the statement, so the bytes are written before the next read.
    std::ofstream(db_path(), std::ios::trunc) << std::string(4096, 'q');
  }
};

TEST_F(DigestLoaders, FullLoaderReturnsUsableRecords) {
  // No database: an empty map, an info line, and nothing created.
  EXPECT_TRUE(run_loop(digest_loader::digest_loader(Paths{"a.py"})).empty());
  EXPECT_THAT(log_text(), HasSubstr("Summaries DB " + db_path().string() + " not found. Returning empty summaries."));
  EXPECT_FALSE(fs::exists(root() / ".zembra"));

  // Only a.py and e.py are usable: b.py does not parse, c.py is an array, d.py is an empty object
  // and the last row has an empty path.
  put({{"a.py", R"({"summary": "A", "num_lines": 3})", "a"},
       {"b.py", "{not json", "b"},
       {"c.py", "[1, 2]", "c"},
       {"d.py", "{}", "d"},
       {"e.py", R"({"summary": "Grüße"})", "e"},
       {"", R"({"summary": "nameless"})", ""}});
  auto some = run_loop(digest_loader::digest_loader(Paths{"a.py", "b.py", "c.py", "d.py", "a.py", "missing.py"}));
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some["a.py"], Json::parse(R"({"summary": "A", "num_lines": 3})"));
  EXPECT_THAT(log_text(), HasSubstr("Invalid JSON for entry b.py: "));

  auto all = run_loop(digest_loader::digest_loader());
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all["e.py"]["summary"], "Grüße");
  // An empty list asks for nothing, whereas leaving the argument out, as above, reads the whole
  // table.
  EXPECT_TRUE(run_loop(digest_loader::digest_loader(Paths{})).empty());

  damage();
  EXPECT_TRUE(run_loop(digest_loader::digest_loader(Paths{"a.py"})).empty());
  EXPECT_THAT(log_text(), HasSubstr("Error reading summaries from " + db_path().string() + ": "));
}

TEST_F(DigestLoaders, ManyPathsAreReadInBatchesOfAHundred) {
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  Paths wanted;
  for (int i = 0; i < 250; ++i) {
    std::string rel = "f" + std::to_string(i) + ".py";
    // The raw string stops after the colon and the closing brace is added last, so i = 7 stores
    // {"n": 7} with the brief s7.
    rows.emplace_back(rel, R"({"n": )" + std::to_string(i) + "}", "s" + std::to_string(i));
    wanted.push_back(rel);
  }
  put(rows);
  // Makes 251 entries with f0.py twice. Without the removal of duplicates the last batch would
  // hold 51 paths and end in f0.py.
  wanted.push_back("f0.py");
  auto batches = digest_loader::chunk_filepaths(digest_loader::unique_in_order(wanted), digest_loader::BATCH_SIZE);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 100u);
  EXPECT_EQ(batches[2].size(), 50u);
  EXPECT_EQ(batches[2].back(), "f249.py");
  auto records = run_loop(digest_loader::digest_loader(wanted));
  EXPECT_EQ(records.size(), 250u);
  EXPECT_EQ(records["f249.py"]["n"], 249);
  auto briefs = run_loop(brief_digests::brief_digests(wanted));
  EXPECT_EQ(briefs.size(), 250u);
  // With batches of 100, f100.py is the first path of the second batch, so a slip at the boundary
  // would show here.
  EXPECT_EQ(briefs["f100.py"], "s100");
}

TEST_F(DigestLoaders, ShortLoaderCreatesTheDatabaseAndRaises) {
  // An empty request touches nothing; a real one creates the database with empty tables.
  EXPECT_TRUE(run_loop(brief_digests::brief_digests(Paths{})).empty());
  // Must be checked before the next call, which creates the directory.
  EXPECT_FALSE(fs::exists(root() / ".zembra"));
  EXPECT_TRUE(run_loop(brief_digests::brief_digests(Paths{"a.py"})).empty());
  EXPECT_TRUE(fs::is_regular_file(db_path()));

  put({{"a.py", "{}", "Alpha"}, {"e.py", "{}", ""}});
  auto some = run_loop(brief_digests::brief_digests(Paths{"a.py", "e.py", "x.py", "a.py"}));
  EXPECT_EQ(some.size(), 2u);
  EXPECT_EQ(some["a.py"], "Alpha");
  // Uses at() because operator[] would insert an empty string for an absent key and so hide the
  // difference between an empty brief and no row.
  EXPECT_EQ(some.at("e.py"), "");
  EXPECT_EQ(run_loop(brief_digests::brief_digests()).size(), 2u);

  damage();
  // The same damage that the full loader logs and answers with an empty map is an exception here.
  EXPECT_ANY_THROW(run_loop(brief_digests::brief_digests(Paths{"a.py"})));
}

}  // namespace
}  // namespace zembra
