// The file summaries: file facts checked against the system's own tools, the stored row, change
// detection over a real summary database, grouping and chunking, and whole refreshes of a real
// temporary project against the stand-in backend's scripted model.

#include "summary_refresh/file_digests.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>

#include "ai/llm.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/files/file_type.hpp"
#include "platform/web/http.hpp"
#include "summary_refresh/file_digest_calls.hpp"
#include "summary_refresh/file_digest_facts.hpp"
#include "summary_refresh/file_digest_prompts.hpp"
#include "summary_refresh/file_digest_rows.hpp"
#include "support/child_stdin.hpp"
#include "support/core_fixtures.hpp"
#include "support/model_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra::file_digests {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zembra::testkit::TempDir;

// Drives a coroutine to its end from plain test code and hands back its value, so tests and
// fixtures without a loop of their own can call awaitable functions. The operation is moved in and
// cannot be run a second time.
template <class T>
T run_loop(rt::awaitable<T> op) {
  return rt::run_until_complete(std::move(op));
}

// Standard output of a shell command (the system's reference tools).
std::string sh(const std::string& command) {
  // A command that cannot be started gives the empty text, so a comparison with it fails instead
  // of the test crashing. Trailing newlines and spaces are cut before returning, which is why
  // expected values in the tests are written without a final newline.
  std::string out;
  FILE* p = zembra::testkit::popen_null_stdin(command);
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Without a space, find returns npos and the whole text comes back. The digest tools print the
// digest, then spaces and the file name, so this leaves the digest alone.
std::string first_word(const std::string& s) { return s.substr(0, s.find(' ')); }

// Single quotes keep the shell from splitting or expanding the path. The path itself must hold no
// single quote, which would end the quoting early.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Sets a file's modification time exactly (seconds and nanoseconds).
void set_mtime(const fs::path& p, std::int64_t ns) {
  // Splits ns into whole seconds and the rest: 1500000000 becomes 1 second and 500000000
  // nanoseconds. utimensat takes the access time first and the modification time second, and both
  // are set to the same value here. ns must not be negative, or the remainder would be negative
  // too.
  struct timespec times[2];
  times[0].tv_sec = ns / 1000000000;
  times[0].tv_nsec = ns % 1000000000;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A text of exactly n tokens of the summaries' tokenizer.
std::string text_of_tokens(int n) {
  // Relies on "the" and " the" being one token apiece, so n = 3 gives "the the the" and n = 0 the
  // empty text. The grouping test checks this with a count of 7 before it builds on it.
  std::string text;
  for (int i = 0; i < n; ++i) text += i == 0 ? "the" : " the";
  return text;
}

// The length is passed because the bytes contain zeros: built from the literal alone, the string
// would end at the first zero, after 8 bytes.
const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

// ---- File facts --------------------------------------------------------------------------------

class FileFacts : public zembra::testkit::LoggingSessionFixture {};

// Compares the digests with those of b2sum and sha256sum, over an empty file, a short one, a large
// one and one with a CR LF ending, which must be hashed as it stands. Leaving the algorithm out
// must mean the same as naming BLAKE2b, here with 128 bits.
TEST_F(FileFacts, ChecksumsEqualTheSystemDigestTools) {
  std::string big;
  // The values run through 0 to 250 and repeat after 251 bytes. As 251 is odd, blocks whose size
  // is a power of two do not line up with the pattern, so a block lost, repeated or swapped would
  // change the digest.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>((i * 7919) % 251);
  for (auto [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"empty", ""}, {"hello", "hello\n"}, {"big.bin", big}, {"utf8.txt", "caf\xc3\xa9\r\n"}}) {
    fs::path p = root_.write(name, bytes);
    EXPECT_EQ(gen_checksum(p), first_word(sh("b2sum -l 128 " + quoted(p)))) << name;
    EXPECT_EQ(gen_checksum(p, "BLAKE2b"), gen_checksum(p)) << name;
    EXPECT_EQ(gen_checksum(p, "sha256"), first_word(sh("sha256sum " + quoted(p)))) << name;
  }
  // Fixed digests for the empty file and for "hello\n", which hold whatever tools the machine has.
  // The second one turns up again as the stored checksum in the upsert test, where the file has
  // the same content.
  EXPECT_EQ(gen_checksum(root() / "empty"), "cae66941d9efbd404e4d88758ea67670");
  EXPECT_EQ(gen_checksum(root() / "hello"), "ea41b4de6c03f13a95758b28dd75693e");
}

// Two kinds of failure are told apart. An unknown algorithm and a missing file answer nullopt and
// leave a log line, while something that exists but is no regular file throws std::system_error.
// Callers have to handle both.
TEST_F(FileFacts, ChecksumEdges) {
  fs::path p = root_.write("a.txt", "x");
  EXPECT_EQ(gen_checksum(p, "no-such-digest"), std::nullopt);
  EXPECT_THAT(log_text(), HasSubstr("Checksum generation: Unsupported algorithm \"no-such-digest\"."));
  EXPECT_EQ(gen_checksum(root() / "gone.txt"), std::nullopt);
  EXPECT_THAT(log_text(), HasSubstr("Checksum generation: File \"" + (root() / "gone.txt").string() + "\" not found."));
  fs::create_directories(root() / "dir");
  EXPECT_THROW(gen_checksum(root() / "dir"), std::system_error);
  // Nothing writes to this pipe, so an ordinary blocking open for reading would hang the test
  // rather than fail it.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  EXPECT_THROW(gen_checksum(root() / "pipe"), std::system_error);  // refused, never waited on
}

// Above the read limit neither the checksum nor the line count reads the file.
TEST_F(FileFacts, FilesAboveTheLimitAreNotRead) {
  const fs::path at_limit = root_.write("at_limit.txt", "a\n");
  // Growing the file fills it with zero bytes without writing them out. The limit itself still
  // counts as readable; one byte more, as in the second file, does not.
  fs::resize_file(at_limit, static_cast<std::uintmax_t>(MAX_SUMMARY_FILE_BYTES));
  EXPECT_TRUE(gen_checksum(at_limit).has_value());
  // The zero bytes after the newline form a last line without an ending, which counts: one line
  // for "a" and one for the zeros.
  EXPECT_EQ(get_num_lines(at_limit, "at_limit.txt"), 2);  // "a", then the zero bytes
  const fs::path above = root_.write("above.txt", "a\n");
  fs::resize_file(above, static_cast<std::uintmax_t>(MAX_SUMMARY_FILE_BYTES) + 1);
  // A try block instead of EXPECT_THROW, because the error code matters too: file_too_large must
  // be distinguishable from other read errors.
  try {
    (void)gen_checksum(above);
    ADD_FAILURE() << "a file above the limit was hashed";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_too_large);
  }
  // For the same file the line count does not throw: it answers nullopt and logs the reason.
  EXPECT_EQ(get_num_lines(above, "above.txt"), std::nullopt);
  EXPECT_THAT(log_text(), HasSubstr("Could not count lines for above.txt: "));
}

TEST_F(FileFacts, LineCountsWithUniversalNewlines) {
  struct Case {
    std::string bytes;
    std::int64_t lines;
  };
  // LF, CR and CR LF each end a line, and text after the last ending counts as one more. In
  // "\r\r\n" the first CR ends one line and the CR LF pair the second, giving 2. The counts for
  // invalid UTF-8 fit such bytes being dropped first: "a\n\xff\xfe" leaves nothing after the
  // newline and gives 1, and the cut-off "\xe2\x82" gives 0.
  const std::vector<Case> cases = {
      {"", 0},          {"a\nb", 2},        {"a\nb\n", 2},  {"\n", 1},           {"a\rb\r", 2},
      {"a\r\nb", 2},    {"\r\r\n", 2},      {"x", 1},       {"a\xff\nb\xfe", 2}, {"a\n\xff\xfe", 1},
      {"\xe2\x82", 0},  {"\xc3\xa9\n\xc3\xa9", 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fs::path p = root_.write("f" + std::to_string(i), cases[i].bytes);
    EXPECT_EQ(get_num_lines(p, "f"), cases[i].lines) << "case " << i;
  }
  std::string many;
  // Every third line ends in CR LF, which makes 33334 of them. Counting CR and LF separately would
  // give 133334 instead of 100000.
  for (int i = 0; i < 100000; ++i) many += (i % 3 == 0) ? "line\r\n" : "line\n";
  EXPECT_EQ(get_num_lines(root_.write("many", many), "many"), 100000);
  EXPECT_EQ(get_num_lines(root() / "missing", "missing"), std::nullopt);
  EXPECT_THAT(log_text(), HasSubstr("Could not count lines for missing: "));
}

// Content is looked at first, the name second, and text/plain is the last resort. The expected
// types come from the system's file command, so the two must agree on these samples.
TEST_F(FileFacts, MimeTypesFollowTheContentThenTheName) {
  // Files whose content carries a signature answer what `file --mime-type` answers.
  const std::vector<std::pair<std::string, std::string>> signed_files = {
      {"main.c", "#include <stdio.h>\nint main(void) { return 0; }\n"},
      {"run.sh", "#!/bin/sh\necho hi\n"},
      {"notes.txt", "Just some words.\n"},
      {"data.json", "{\"a\": [1, 2, 3]}\n"},
      {"page.html", "<!DOCTYPE html>\n<html><body>x</body></html>\n"},
      {"image.png", kPngBytes},
      {"picture.py", kPngBytes},  // the signature wins over a source-code name
      {"tool.py", "#!/usr/bin/env python3\nimport os\nprint(os.getcwd())\n"},
  };
  for (const auto& [name, bytes] : signed_files) {
    fs::path p = root_.write(name, bytes);
    EXPECT_EQ(get_mime_type(p), sh("file -b --mime-type " + quoted(p))) << name;
  }
  // Stated outright as well, so the case does not rest on what the file command says: a PNG
  // signature outweighs the .py ending.
  EXPECT_EQ(get_mime_type(root() / "picture.py"), "image/png");
  // No signature: the name decides, then text/plain.
  EXPECT_EQ(get_mime_type(root_.write("empty.json", "")), "application/json");
  // An empty file offers no content to judge and this name has no known type, so the fallback
  // applies and is logged. empty.json above shows an empty file whose name is enough.
  EXPECT_EQ(get_mime_type(root_.write("Makefile", "")), "text/plain");
  EXPECT_THAT(log_text(), HasSubstr("MIME type for " + (root() / "Makefile").string() +
                                    " could not be determined. Falling back to 'text/plain'."));
  // A file that cannot be opened is logged under another message but gets the same text/plain
  // answer, so the function does not throw for a missing file.
  EXPECT_EQ(get_mime_type(root() / "missing.bin"), "text/plain");
  EXPECT_THAT(log_text(), HasSubstr("Error accessing " + (root() / "missing.bin").string() + " for MIME type detection: "));
}

// The part before the slash does not settle the question: image/svg+xml counts as text and
// image/png does not, and application types fall on both sides. inode/x-empty is not text either,
// so an empty file has to be typed by its name to be kept.
TEST(TextMime, WhichTypesCountAsText) {
  using ::platform::file_type::is_text_mime;
  for (const char* t : {"text/plain", "text/x-c", "application/json", "application/javascript", "image/svg+xml",
                        "application/ld+json", "application/x-yaml", "text/x-script.python", "application/sql"})
    EXPECT_TRUE(is_text_mime(t)) << t;
  for (const char* t : {"image/png", "application/pdf", "application/octet-stream", "application/zip",
                        "application/x-executable", "inode/x-empty", "video/mp4"})
    EXPECT_FALSE(is_text_mime(t)) << t;
}

// ---- Stored row and change detection -----------------------------------------------------------

class StoredRows : public zembra::testkit::LoggingSessionFixture {
 protected:
  fs::path db_path() { return root() / ".zembra" / "codebase_index.sqlite"; }

  // Runs `body` with a started handle, then flushes and closes it.
  template <class R>
  R with_db(std::function<rt::awaitable<R>(DB&)> body) {
    // SQLite creates a missing database file but not the folder it lies in. R has to be spelled
    // out by the caller, since it cannot be deduced from a lambda passed as a std::function.
    fs::create_directories(db_path().parent_path());
    return run_loop(run_with_db<R>(db_path(), std::move(body)));
  }
  // The path and the body are taken by value, so both live in the coroutine's frame across its
  // suspensions, whatever becomes of the caller's copies.
  template <class R>
  static rt::awaitable<R> run_with_db(fs::path path, std::function<rt::awaitable<R>(DB&)> body) {
    DB db(path.string());
    co_await db.start_writer();
    // co_await is not allowed inside a catch block, yet the handle must be closed on failure too.
    // So the exception is kept here, the handle is flushed and closed, and only then is the
    // exception thrown again.
    std::exception_ptr error;
    // An optional, so that R needs no default constructor. It is filled whenever no error was
    // kept, which makes the dereference at the end valid.
    std::optional<R> result;
    try {
      result.emplace(co_await body(db));
    } catch (...) {
      error = std::current_exception();
    }
    co_await db.flush_and_close();
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }

  // Reads the database through the sqlite3 program, a reader independent of the code under test.
  // Columns come back joined by "|" and rows by newlines. The SQL stands inside double quotes for
  // the shell, so it may use single quotes but not double quotes, dollar signs or backticks.
  std::string query(const std::string& sql) { return sh("sqlite3 " + quoted(db_path()) + " \"" + sql + "\""); }

  // Plants a row with chosen facts, true or not, to set up what change detection will find. The
  // captures by reference hold because with_db does not return before the write has been waited
  // for and the handle closed.
  void store(const std::string& rel, const std::string& checksum, std::int64_t size, std::int64_t mtime_ns) {
    with_db<bool>([&](DB& db) -> rt::awaitable<bool> {
      Params params{rel, checksum, size, mtime_ns};
      co_return co_await db.enqueue_and_wait(
          "INSERT OR REPLACE INTO file_summaries (rel_path, data_json, short_summary, checksum, size, mtime_ns) "
          "VALUES (?, '{}', '', ?, ?, ?)",
          std::move(params));
    });
  }

  // Each call opens and closes its own handle, so the answer rests on what is stored in the file
  // and not on anything a previous call kept in memory.
  Paths changed(Paths files) {
    return with_db<Paths>([&](DB& db) -> rt::awaitable<Paths> {
      co_return co_await get_files_to_summarise(files, root(), db);
    });
  }

  FileStats stats(const std::string& rel) { return get_file_stats(root() / rel); }
};

TEST_F(StoredRows, TheUpsertWritesTheRecordAndTheFactsOfTheFile) {
  root_.write("a.py", "hello\n");
  Json record = Json::parse(R"({"summary": "Grüße – a file", "short_summary": "Short é", "dependencies": ["os"],
    "functions": [{"name": "f", "summary": "does f"}], "filepath": "a.py", "num_lines": 1})");
  // Size and time are read after the file is written and passed along, while the checksum is not
  // passed: the stored one below has to come from the file itself.
  FileStats st = stats("a.py");
  with_db<bool>([&](DB& db) -> rt::awaitable<bool> {
    co_await enqueue_summary_update(db, "a.py", record, st.size, st.mtime_ns);
    co_return true;
  });
  EXPECT_EQ(query("SELECT checksum, size, mtime_ns, short_summary FROM file_summaries"),
            "ea41b4de6c03f13a95758b28dd75693e|6|" + std::to_string(st.mtime_ns) + "|Short é");
  EXPECT_EQ(query("SELECT data_json FROM file_summaries"),
            R"({"summary": "Grüße – a file", "short_summary": "Short é", "dependencies": ["os"], )"
            R"("functions": [{"name": "f", "summary": "does f"}], "filepath": "a.py", "num_lines": 1})");
  // Parses the text with Python and writes it out again. Equality pins the format to that of
  // json.dumps with ensure_ascii off: key order kept, a space after each comma and colon, and é
  // left unescaped. The record must hold no single quote, as it travels as a shell argument.
  std::string python = sh("python3 -c \"import json,sys; print(json.dumps(json.loads(sys.argv[1]), ensure_ascii=False))\" " +
                          std::string("'") + data_json_text(record) + "'");
  EXPECT_EQ(python, data_json_text(record));

  // A second summary replaces the row; a record without a short summary stores the empty text.
  root_.write("a.py", "hello again\n");
  // The rewrite changed size and time, so the earlier facts no longer describe the file. "hello
  // again\n" is 12 bytes, the size expected below.
  st = stats("a.py");
  Json second = Json::parse(R"({"summary": "S", "num_lines": null})");
  with_db<bool>([&](DB& db) -> rt::awaitable<bool> {
    co_await enqueue_summary_update(db, "a.py", second, st.size, st.mtime_ns);
    co_return true;
  });
  // A count of 1 shows the first row was replaced and not joined by a second. The two bars in a
  // row enclose the empty short summary, and the JSON null is kept as null.
  EXPECT_EQ(query("SELECT count(*), short_summary, data_json, size FROM file_summaries"),
            R"(1||{"summary": "S", "num_lines": null}|12)");
  EXPECT_EQ(query("SELECT checksum FROM file_summaries"), first_word(sh("b2sum -l 128 " + quoted(root() / "a.py"))));
}

// Equal size and time settle the matter without hashing. Otherwise the stored checksum decides,
// and a missing or different one puts the file on the list. The rows are planted in one go and the
// files then examined in a single call, so the cases also must not disturb one another.
TEST_F(StoredRows, ChangeDetectionDecidesByStatsThenChecksum) {
  struct Case {
    const char* name;
    // Runs once the file exists, since most of these steps read its stats or checksum before
    // planting a row.
    std::function<void(StoredRows&, const std::string&)> arrange;
    bool returned;
  };
  // The dereference needs a file that exists and can be read; gen_checksum answers nullopt for a
  // missing one.
  auto b2 = [this](const std::string& rel) { return *gen_checksum(root() / rel); };
  const std::vector<Case> cases = {
      {"no_row.py", [](StoredRows&, const std::string&) {}, true},
      {"same_stats.py",
       [&](StoredRows&, const std::string& rel) {
         // The facts are taken before the rewrite, so the row describes the old content. "content
         // of same_stats.py\n" is 25 bytes, and the new content is 24 times X plus a newline,
         // again 25.
         FileStats s = stats(rel);
         store(rel, "", s.size, s.mtime_ns);  // even with an empty checksum: never hashed
         // Same size, other content, the time put back.
         root_.write(rel, std::string(static_cast<std::size_t>(s.size) - 1, 'X') + "\n");
         // Writing moves the modification time, so it has to be put back last. The file then goes
         // unnoticed although its content differs, which is the proof that equal stats skip the
         // checksum.
         set_mtime(root() / rel, s.mtime_ns);
       },
       false},
      {"touched.py",
       [&](StoredRows&, const std::string& rel) {
         FileStats s = stats(rel);
         // One microsecond of difference is enough to distrust the stats; the checksum is then
         // computed, matches, and keeps the file off the list.
         store(rel, b2(rel), s.size, s.mtime_ns - 1000);  // time differs, content does not
       },
       false},
      {"zero_size.py",
       [&](StoredRows&, const std::string& rel) {
         // A stored size of 0 does not match the real size, so the equal time alone is not enough
         // and the checksum has to confirm the file.
         FileStats s = stats(rel);
         store(rel, b2(rel), 0, s.mtime_ns);  // never recorded: verified, matches
       },
       false},
      {"edited.py",
       [&](StoredRows&, const std::string& rel) { store(rel, std::string(32, 'a'), 1, 1); },
       true},
      {"upper.py",
       [&](StoredRows&, const std::string& rel) {
         // Checksums are compared with regard to case: the same digest in capitals is a mismatch.
         // Size 1 and time 1 match no file here, so the comparison gets as far as the checksum.
         // The sha.py case below shows that a stored SHA-256 digest is still accepted as proof.
         std::string up = b2(rel);
         // The cast matters because toupper is undefined for negative values, which a plain char
         // can hold.
         for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         store(rel, up, 1, 1);
       },
       true},
      {"sha.py",
       [&](StoredRows&, const std::string& rel) { store(rel, *gen_checksum(root() / rel, "sha256"), 1, 1); },
       false},
      {"no_checksum.py", [&](StoredRows&, const std::string& rel) { store(rel, "", 0, 0); }, true},
  };
  Paths files;
  Paths expected;
  for (const auto& c : cases) {
    // Putting the name into the content gives the files different checksums, so a row compared
    // with the wrong file would show.
    root_.write(c.name, std::string("content of ") + c.name + "\n");
    c.arrange(*this, c.name);
    files.push_back(c.name);
    if (c.returned) expected.push_back(c.name);
  }
  // Files that are never returned, whatever is stored for them.
  root_.write("image.png", kPngBytes);
  // These facts do not match the file, so a text file with such a row would be returned. The image
  // is left out because of its type alone.
  store("image.png", "", 0, 0);
  fs::create_directories(root() / "folder");
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  // The target is a text file inside the project without a row, so the link is returned as well,
  // under its own name.
  fs::create_symlink(root() / "no_row.py", root() / "link.py");  // examined as its target
  // A second folder outside the project root. The link to its file must not be followed into the
  // summaries, although the target is readable text.
  TempDir outside;
  outside.write("secret.txt", "outside\n");
  fs::create_symlink(outside / "secret.txt", root() / "out.txt");
  fs::create_symlink(root() / "nowhere", root() / "dangling.py");
  // no_row.py enters the list a second time here but is expected once, so duplicates must be
  // folded together.
  for (const char* extra : {"image.png", "folder", "pipe", "link.py", "out.txt", "dangling.py", "gone.py", "no_row.py"})
    files.push_back(extra);
  expected.push_back("link.py");
  std::sort(expected.begin(), expected.end());
  // The input is in reverse order and the expectation is sorted, so the order of the result has to
  // come from the function and not from its caller.
  std::reverse(files.begin(), files.end());
  EXPECT_EQ(changed(files), expected);
  EXPECT_THAT(log_text(), HasSubstr("Checksum mismatch for upper.py"));
  EXPECT_THAT(log_text(), HasSubstr("Missing stored checksum for no_checksum.py"));
  EXPECT_EQ(changed({}), Paths{});
}

// Which files change detection keeps as text, by content and name together. The verdicts are the
// ones the content-then-name rule gave before the type checks ran in parallel; a faster check must
// keep every one of them.
TEST_F(StoredRows, TheTextVerdictOfEveryKindOfFile) {
  // The literal is split after \x7f because E is a hexadecimal digit and would otherwise become
  // part of the escape. The explicit lengths keep the zero bytes.
  const std::string elf = std::string("\x7f" "ELF\x02\x01\x01\0", 8) + std::string(8, '\0') +
                          std::string("\x02\0\x3e\0\x01\0\0\0", 8) + std::string(40, '\0');
  const std::string zip = std::string("PK\x03\x04\x14\0\0\0\0\0", 10) + std::string(20, '\0');
  const std::string gzip = std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + std::string(12, '\x01');
  const std::string jpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
  std::string noise;  // bytes no signature names
  // 73 is odd, so 256 steps reach 256 different values, and the 512 bytes hold each value exactly
  // twice: 11, then 84, 157 and so on.
  for (int i = 0; i < 512; ++i) noise += static_cast<char>((i * 73 + 11) % 256);
  struct Case {
    const char* name;
    std::string bytes;
    bool text;
  };
  // Two pairs show how the rule works. data.bin is kept because its content reads as text,
  // whatever its name says, while noise.bin has no telling content and falls to its name. Likewise
  // logo.py goes by its PNG signature, but noise.py, without a signature, is kept for its name.
  const std::vector<Case> cases = {
      // Source and text files, with and without a known name.
      {"app.py", "import os\n\n\ndef main():\n    print(os.getcwd())\n", true},
      {"lib.cpp", "#include <vector>\nint f() { return 1; }\n", true},
      {"web/app.js", "export const x = () => 1;\n", true},
      {"README.md", "# Title\n\nSome words.\n", true},
      {"conf.yaml", "a: 1\nb: [2, 3]\n", true},
      {"data.json", "{\"a\": [1, 2]}\n", true},
      {"page.html", "<!DOCTYPE html>\n<html><body>x</body></html>\n", true},
      {"notes", "plain words without a name that says so\n", true},
      {"Makefile", "all:\n\techo hi\n", true},
      {"run", "#!/bin/sh\necho hi\n", true},
      {"latin1.txt", "caf\xe9 cr\xe8me\n", true},
      {"utf16.txt", std::string("\xff\xfeh\0i\0\n\0", 8), true},
      {"data.bin", "a text file with a binary name\n", true},
      {"unknown.zzq", "text under a name nobody knows\n", true},
      // Text whose first bytes carry a signature of a non-text format.
      {"bitmap.py", "P1\n2 2\n0 1\n1 0\n", false},
      {"paper.txt", "%PDF-1.4\n1 0 obj\n<< >>\nendobj\n", false},
      // Binaries and images, named and unnamed.
      {"tool", elf, false},
      {"tool.py", elf, false},
      {"logo.png", kPngBytes, false},
      {"logo.py", kPngBytes, false},
      {"photo.jpg", jpeg, false},
      {"bundle.zip", zip, false},
      {"bundle.gz", gzip, false},
      {"noise.bin", noise, false},
      {"noise.py", noise, true},   // no signature: the source-code name decides
      {"noise.dat", noise, true},  // no signature and a name the table does not know: taken as text
      {"noise", noise, true},      // nor without a name
      // Empty files: the name decides.
      {"empty.py", "", true},
      {"empty", "", true},
      {"empty.png", "", false},
  };
  Paths files;
  Paths expected;
  for (const auto& c : cases) {
    root_.write(c.name, c.bytes);
    files.push_back(c.name);
    if (c.text) expected.push_back(c.name);
  }
  std::sort(expected.begin(), expected.end());
  // No rows were stored in this test, so nothing can be left out for being unchanged: what is
  // missing from the result was judged not to be text.
  const Paths kept = changed(files);
  // Checks the files one by one first, so a failure names the file and the type found for it. The
  // comparison of the whole lists afterwards also catches a wrong order or an extra entry.
  for (const auto& c : cases) {
    const bool is_kept = std::find(kept.begin(), kept.end(), c.name) != kept.end();
    EXPECT_EQ(is_kept, c.text) << c.name << ": " << get_mime_type(root() / c.name);
  }
  EXPECT_EQ(kept, expected);
}

TEST_F(StoredRows, AFailedReadQueuesEveryTextFile) {
  root_.write("a.py", "x\n");
  fs::create_directories(db_path().parent_path());
  {
    // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
    // before the database is opened.
    std::ofstream(db_path()) << std::string(4096, 'z');  // not a database
  }
  // Unlike run_with_db, this starts no writer and ends with close instead of flush_and_close, as
  // only reading is needed. The paths are passed as parameters because a coroutine keeps those in
  // its own frame, while captures live in the lambda object.
  Paths result = run_loop([](fs::path path, fs::path root) -> rt::awaitable<Paths> {
    DB db(path.string());
    std::exception_ptr e;
    Paths out;
    try {
      Paths files{"a.py"};
      out = co_await get_files_to_summarise(files, root, db);
    } catch (...) {
      e = std::current_exception();
    }
    co_await db.close();
    if (e) std::rethrow_exception(e);
    co_return out;
  }(db_path(), root()));
  // When the stored facts cannot be read, the file is treated as changed: a needless summary is
  // preferred to an overlooked edit, and the error goes to the log instead of to the caller.
  EXPECT_EQ(result, Paths{"a.py"});
  EXPECT_THAT(log_text(), HasSubstr("_get_files_to_summarise: Unexpected DB error for a.py: "));
}

// ---- Grouping and chunk plans ------------------------------------------------------------------

class Grouping : public zembra::testkit::LoggingSessionFixture {};

TEST_F(Grouping, GreedyGroupsWithinTheTokenLimit) {
  // Ends the test at once if the helper's token counts are off, since the expected groups below
  // would mean nothing then.
  ASSERT_EQ(ai::count_tokens(text_of_tokens(7)), 7);
  struct Case {
    std::vector<int> tokens;  // -1: the file vanished
    // Positions in tokens, not token counts: {{0, 1}, {2}} puts the first two files together and
    // the third on its own.
    std::vector<std::vector<int>> groups;
  };
  // The limit is 10. 4 + 5 + 1 fills it exactly and stays one group, while 4 + 5 + 2 makes 11 and
  // opens a second. A file of 20 stands alone and also closes the group before it, so the two
  // files of 3 around it are not joined. Files with 0 tokens and vanished ones are left out
  // without closing a group, so 4 and 5 in the last case still meet.
  const std::vector<Case> cases = {
      {{}, {}},
      {{4, 5, 1}, {{0, 1, 2}}},
      {{4, 5, 2}, {{0, 1}, {2}}},
      {{3, 20, 3}, {{0}, {1}, {2}}},
      {{20, 3, 3}, {{0}, {1, 2}}},
      {{3, 10, 2}, {{0}, {1}, {2}}},
      {{10, 3}, {{0}, {1}}},
      {{0, 4, -1, 5}, {{1, 3}}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    Paths files;
    for (std::size_t i = 0; i < cases[c].tokens.size(); ++i) {
      // A folder per case keeps the files of different cases apart and makes the log line below
      // traceable: c7/f2 is the third file of the last case.
      std::string rel = "c" + std::to_string(c) + "/f" + std::to_string(i);
      if (cases[c].tokens[i] >= 0) root_.write(rel, text_of_tokens(cases[c].tokens[i]));
      files.push_back(rel);
    }
    std::vector<Paths> expected;
    for (const auto& g : cases[c].groups) {
      Paths group;
      for (int i : g) group.push_back(files[static_cast<std::size_t>(i)]);
      expected.push_back(group);
    }
    EXPECT_EQ(run_loop(group_files(files, 10)), expected) << "case " << c;
  }
  EXPECT_THAT(log_text(), HasSubstr("File missing during grouping: c7/f2"));
}

TEST_F(Grouping, GroupContentsAreTrimmedBlocks) {
  root_.write("x.py", "  first\n");
  root_.write("y.py", "second\r\nline\xff\n\n");
  fs::create_directories(root() / "dir.py");
  // Shows the clean-up of both files: the leading spaces and trailing newlines go, CR LF becomes
  // LF, and the invalid byte is dropped. The folder named dir.py cannot be read, so it is logged
  // and leaves no block, and the files after it still follow.
  EXPECT_EQ(get_file_group_contents(root(), {"x.py", "dir.py", "y.py"}),
            "x.py\n```\nfirst\n```\n\ny.py\n```\nsecond\nline\n```\n\n");
  EXPECT_THAT(log_text(), HasSubstr("Error reading file " + (root() / "dir.py").string() + " in get_file_group_contents: "));
  EXPECT_EQ(get_file_group_contents(root(), {}), "");
}

// The values fit an overlap of size / 10 in whole numbers, a step of size minus overlap, and one
// chunk plus as many steps as the rest needs, rounded up. For 30 tokens in chunks of 15 the
// overlap is 1 and the step 14; the remaining 15 tokens need two steps, so the count is 3. One
// token beyond a full step, as in the fourth case, costs a whole further chunk.
TEST(ChunkPlans, OverlapStepAndCount) {
  struct Case {
    std::size_t total, size, overlap, step, count;
  };
  for (const Case& c : std::vector<Case>{{80000, 80000, 8000, 72000, 1},
                                         {80001, 80000, 8000, 72000, 2},
                                         {80000 + 3 * 72000, 80000, 8000, 72000, 4},
                                         {80000 + 3 * 72000 + 1, 80000, 8000, 72000, 5},
                                         {10, 15, 1, 14, 1},
                                         {30, 15, 1, 14, 3},
                                         {20, 9, 0, 9, 3}}) {
    ChunkPlan p = chunk_plan(c.total, c.size);
    EXPECT_EQ(p.overlap, c.overlap) << c.total << "/" << c.size;
    EXPECT_EQ(p.step, c.step) << c.total << "/" << c.size;
    EXPECT_EQ(p.count, c.count) << c.total << "/" << c.size;
  }
}

// Literal text, with its spaces before line ends and its blank lines, is compared only here. The
// refresh tests build their expected prompts with these same functions, so they would not notice a
// change of wording.
TEST(Prompts, TheExactTexts) {
  std::string file = file_prompt("a.py", "");
  EXPECT_THAT(file, ::testing::StartsWith("\nThe contents of a file from a codebase are provided below. Use the\n"
                                          "instructions below to provide a summary of the file:\n\n"
                                          "  - Provide a complete but succint summary of the overall purpose of the \n"));
  EXPECT_THAT(file, ::testing::EndsWith("its output as your final response.\n\nFilepath: a.py\n\n```\n\n```\n"));
  std::string group = group_prompt("a.py\n```\nx\n```\n\n");
  EXPECT_THAT(group, HasSubstr("    e.g. package.json, .bazelrc, etc. then just use a single line to state \n"));
  EXPECT_THAT(group, ::testing::EndsWith("=============\nFILE CONTENTS\n=============\n\na.py\n```\nx\n```\n\n\n"));
  std::string chunk = chunk_prompt(1, 2, "big.txt", "T");
  EXPECT_THAT(chunk, ::testing::StartsWith("\nThe following is chunk 1 of 2 from the file: big.txt.\nIf the file chunk "
                                           "contains code, use the instructions below to provide\n"));
  EXPECT_THAT(chunk, HasSubstr("DO NOT include code.\n  \n  - If there"));
  EXPECT_THAT(chunk, ::testing::EndsWith("File Chunk Contents:\n```\nT\n```\n"));
  // The caller joins the chunk summaries with a "---" line; the function inserts the text as it
  // gets it.
  std::string final_prompt = final_chunk_prompt("big.txt", "A\n---\nB");
  EXPECT_THAT(final_prompt, ::testing::StartsWith("\nThe following are summaries of sequential overlapping chunks of a\n"
                                                  "large file (big.txt). Combine the following"));
  EXPECT_THAT(final_prompt, ::testing::EndsWith("===============\nCHUNK SUMMARIES\n===============\n\nA\n---\nB\n\n"));
}

// ---- Against the stand-in ----------------------------------------------------------------------

class SummaryRefresh : public zembra::testkit::ModelCallFixture {
 protected:
  using Json = nlohmann::ordered_json;

  // Has to be the place where file_digests opens its database, because the tests read the rows
  // there after a refresh.
  fs::path db_path() { return root() / ".zembra" / "codebase_index.sqlite"; }
  std::string query(const std::string& sql) { return sh("sqlite3 " + quoted(db_path()) + " \"" + sql + "\""); }

  static Json record(const std::string& what) { return summary_record(what); }
  // Replies to a group prompt need the path to tie a summary to its file. Replies to a single-file
  // prompt come without one, and the stored record still carries it. The record is taken by value,
  // so the caller's stays as it was.
  static Json with_path(Json r, const std::string& path) {
    r["filepath"] = path;
    return r;
  }
  // A turn answering a group prompt that contains `marker`.
  static Json group_turn(const std::string& marker, Json summaries) {
    // The marker decides which request gets this answer, so tests can list turns without depending
    // on the order in which parallel calls arrive.
    Json final_reply = Json::object();
    final_reply["summaries"] = std::move(summaries);
    return Json{{"relay", "openai_relay"}, {"expect", {{"body_contains", marker}}}, {"final_reply", final_reply}};
  }
  // A turn answering the single-file prompt of `path`.
  static Json file_turn(const std::string& path, Json reply) {
    // The marker is matched against the raw JSON body, where a newline appears as a backslash and
    // an n, hence the doubled backslash. Including the line end keeps a path from matching a
    // longer one that begins the same way.
    return Json{{"relay", "openai_relay"}, {"expect", {{"body_contains", "Filepath: " + path + "\\n"}}},
                {"final_reply", std::move(reply)}};
  }
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    // The parsed body gives the prompt with real newlines, so it can be compared directly with
    // what the prompt functions return.
    for (const auto& b : relay_bodies("openai_relay")) out.push_back(b["call_params"]["input"][0]["content"].get<std::string>());
    return out;
  }
  // file_digests reads its file list from the project state, so a change on disk alone does not
  // add or remove a file; tests have to set the list as well.
  void set_files(Paths files) { get_project_state().project_files = std::move(files); }
  FileDigestsResult refresh() { return run(file_digests()); }
};

TEST_F(SummaryRefresh, StoresEveryTextFileThenOnlyWhatChanged) {
  root_.write("a.py", "import os\nprint('a')\n");
  root_.write("README.md", "# Project\n");
  root_.write("src/b.py", "def b():\n    return 1\n");
  // An empty file has 0 tokens and joins no group, so it is asked for with the single-file prompt.
  // That is why two turns are scripted further down.
  root_.write("empty.txt", "");
  root_.write("logo.png", kPngBytes);
  set_files({"src/b.py", "README.md", "a.py", "empty.txt", "logo.png"});
  // The root logger is shared beyond this test, so its level is remembered here and put back after
  // the log checks.
  auto root_logger = logger::root();
  const auto level = root_logger->level();
  root_logger->set_level(spdlog::level::debug);  // the skipped records are logged at debug level

  // The reply also holds a file nobody asked for and a second record for a.py. Both must be
  // dropped, and the first record for a.py must win: the row is later expected to read "Summary of
  // a".
  Json summaries = Json::array({with_path(record("a"), "a.py"), with_path(record("readme"), "README.md"),
                                with_path(record("b"), "src/b.py"), with_path(record("stranger"), "other.py"),
                                with_path(record("a again"), "a.py")});
  set_model_script(Json::array({group_turn("FILE CONTENTS", summaries), file_turn("empty.txt", record("empty"))}));
  FileDigestsResult first = refresh();
  EXPECT_EQ(first.changed, (Paths{"README.md", "a.py", "empty.txt", "src/b.py"}));
  EXPECT_EQ(first.deleted, Paths{});
  EXPECT_EQ(model_script_status()["pending"].size(), 0u);

  // The prompts as the stand-in received them.
  auto sent = prompts();
  ASSERT_EQ(sent.size(), 2u);
  // The files appear in sorted order, capitals first, although set_files listed them differently.
  // Sorting makes the prompt independent of the order of the list.
  EXPECT_EQ(sent[0], group_prompt("README.md\n```\n# Project\n```\n\na.py\n```\nimport os\nprint('a')\n```\n\n"
                                  "src/b.py\n```\ndef b():\n    return 1\n```\n\n"));
  EXPECT_EQ(sent[1], file_prompt("empty.txt", ""));

  // Rows: the reply's record, the file's facts, the checksum of the system tool.
  EXPECT_EQ(query("SELECT rel_path FROM file_summaries ORDER BY rel_path"), "README.md\na.py\nempty.txt\nsrc/b.py");
  // The last two fields: filepath as the reply gave it, and num_lines, which the scripted record
  // does not have and which comes from the file.
  EXPECT_EQ(query("SELECT data_json FROM file_summaries WHERE rel_path='a.py'"),
            R"({"summary": "Summary of a", "short_summary": "Short a", "dependencies": [], "functions": [], )"
            R"("filepath": "a.py", "num_lines": 2})");
  EXPECT_EQ(query("SELECT data_json FROM file_summaries WHERE rel_path='empty.txt'"),
            R"({"summary": "Summary of empty", "short_summary": "Short empty", "dependencies": [], "functions": [], )"
            R"("filepath": "empty.txt", "num_lines": 0})");
  // Calls stat directly instead of get_file_stats, so the stored size and time are checked against
  // an independent source.
  struct stat st {};
  ASSERT_EQ(::stat((root() / "src/b.py").c_str(), &st), 0);
  EXPECT_EQ(query("SELECT checksum, size, mtime_ns, short_summary FROM file_summaries WHERE rel_path='src/b.py'"),
            first_word(sh("b2sum -l 128 " + quoted(root() / "src/b.py"))) + "|" + std::to_string(st.st_size) + "|" +
                std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec) +
                "|Short b");

  // Headline and progress.
  EXPECT_THAT(styled_ui.texts_in("bold"), ::testing::Contains("\nNew/modified files to index and analyse: 4\n"));
  // Progress follows the order in which summaries are stored, here that of the reply, so a.py
  // comes first although README.md sorts before it. The dropped records do not count towards the
  // 4.
  auto progress = styled_ui.texts_in("white");
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[0], "[1/4] Analysed: a.py");
  EXPECT_EQ(progress[3], "[4/4] Analysed: empty.txt");
  EXPECT_THAT(sink->text(), HasSubstr("file_digests: Ignoring summary for non-target file: other.py"));
  EXPECT_THAT(sink->text(), HasSubstr("file_digests: Duplicate summary received for a.py, skipping."));
  root_logger->set_level(level);

  // Nothing changed: no model call, nothing printed.
  server().clear_requests();
  // The recorded requests and the printed lines would otherwise still hold those of the first
  // refresh, and the checks for emptiness below would fail.
  styled_ui.clear();
  set_model_script(Json::array());
  FileDigestsResult second = refresh();
  EXPECT_EQ(second.changed, Paths{});
  EXPECT_EQ(second.deleted, Paths{});
  EXPECT_TRUE(prompts().empty());
  EXPECT_TRUE(styled_ui.texts_in("bold").empty());

  // One file edited: only that file is summarised (alone, so with the single-file prompt).
  root_.write("src/b.py", "def b():\n    return 2 + 2\n");
  set_model_script(Json::array({file_turn("src/b.py", record("b2"))}));
  FileDigestsResult third = refresh();
  EXPECT_EQ(third.changed, Paths{"src/b.py"});
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(query("SELECT short_summary FROM file_summaries WHERE rel_path='src/b.py'"), "Short b2");
  EXPECT_EQ(query("SELECT checksum FROM file_summaries WHERE rel_path='src/b.py'"),
            first_word(sh("b2sum -l 128 " + quoted(root() / "src/b.py"))));

  // One file deleted: its row goes.
  fs::remove(root() / "README.md");
  // The file is gone from the disk and from the list. No script is needed, because removing a row
  // takes no model call.
  set_files({"src/b.py", "a.py", "empty.txt", "logo.png"});
  server().clear_requests();
  FileDigestsResult fourth = refresh();
  EXPECT_EQ(fourth.changed, Paths{});
  EXPECT_EQ(fourth.deleted, Paths{"README.md"});
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(query("SELECT rel_path FROM file_summaries ORDER BY rel_path"), "a.py\nempty.txt\nsrc/b.py");
  EXPECT_THAT(sink->text(), HasSubstr("Scheduled deletion of summary for README.md."));
}

TEST_F(SummaryRefresh, FailedGroupsAreRetriedFileByFile) {
  root_.write("x.py", "x = 1\n");
  root_.write("y.py", "y = 2\n");
  root_.write("z.py", "z = 3\n");
  set_files({"x.py", "y.py", "z.py"});
  // The group call fails whenever it is tried, which makes the refresh fall back to one call per
  // file. There y.py fails as well, and must not take x.py and z.py down with it.
  Json script = Json::array();
  script.push_back(Json{{"relay", "openai_relay"}, {"expect", {{"body_contains", "FILE CONTENTS"}}},
                        {"fault", {{"status", 500}}}, {"times", -1}});
  script.push_back(file_turn("x.py", record("x")));
  script.push_back(Json{{"relay", "openai_relay"}, {"expect", {{"body_contains", "Filepath: y.py\\n"}}},
                        {"fault", {{"status", 500}}}, {"times", -1}});
  script.push_back(file_turn("z.py", record("z")));
  set_model_script(script);
  FileDigestsResult result = refresh();
  // Only files that received a summary count as changed. y.py gets no row, so the next change
  // detection finds it without one and lists it again.
  EXPECT_EQ(result.changed, (Paths{"x.py", "z.py"}));
  EXPECT_THAT(sink->text(), HasSubstr("Exception processing group with files ['x.py', 'y.py', 'z.py']: "));
  EXPECT_THAT(sink->text(), HasSubstr("Exception summarising file y.py on retry: "));
  EXPECT_EQ(query("SELECT rel_path FROM file_summaries ORDER BY rel_path"), "x.py\nz.py");
}

// Every model call fails: the refresh gives up after MAX_FAILURES_IN_A_ROW files in a row with one
// red line, having started no more than the calls in flight besides.
TEST_F(SummaryRefresh, EveryCallFailingStopsTheRefreshAfterAFewFilesInARow) {
  const std::size_t workers = static_cast<std::size_t>(env::MAX_AI_WORKERS);
  // Far more files than the stop should let through, so that a refresh which went on to the end
  // would clearly exceed the bounds checked below.
  const std::size_t files = 4 * workers + MAX_FAILURES_IN_A_ROW;
  Paths paths;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i) + ".py";
    root_.write(name, "value_" + std::to_string(i) + " = " + std::to_string(i) + "\n");
    paths.push_back(name);
  }
  set_files(paths);
  // Without an expect entry the turn answers any relay request, group and single-file prompts
  // alike.
  set_model_script(Json::array({Json{{"relay", "openai_relay"}, {"fault", {{"status", 500}}}, {"times", -1}}}));
  FileDigestsResult result = refresh();

  // Giving up is reported through the result and not by an exception. Nothing was stored, so the
  // number not made equals the number to make.
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.to_make, files);
  EXPECT_EQ(result.not_made, files);
  EXPECT_FALSE(result.first_cause.empty());
  const auto red = styled_ui.texts_in("red");
  ASSERT_EQ(red.size(), 1u) << ::testing::PrintToString(red);
  EXPECT_THAT(red[0], ::testing::StartsWith("\nStopped summarising after " + std::to_string(MAX_FAILURES_IN_A_ROW) +
                                           " failures in a row: "));
  EXPECT_THAT(red[0], ::testing::EndsWith(std::to_string(files) + " of " + std::to_string(files) +
                                          " file summaries were not made."));

  // The files whose prompt was sent: the ones that failed in a row and those in flight, not all.
  std::set<std::string> prompted;
  std::size_t group_prompts = 0;
  for (const auto& prompt : prompts()) {
    if (prompt.find("FILE CONTENTS") != std::string::npos) ++group_prompts;
    // The paths are searched for in decoded prompts, so the newline is a real one, unlike the
    // escaped one in file_turn. It keeps f1.py and the like from being matched by part of a longer
    // line.
    for (const auto& path : paths)
      if (prompt.find("Filepath: " + path + "\n") != std::string::npos) prompted.insert(path);
  }
  // When the last failure in a row is counted, up to one call per worker may already be under way,
  // and those are allowed on top.
  EXPECT_LE(group_prompts + prompted.size(), MAX_FAILURES_IN_A_ROW + workers);
  EXPECT_LT(prompted.size(), files);
  EXPECT_EQ(query("SELECT count(*) FROM file_summaries"), "0");

  // Every failed attempt is reported as it happens (its fail_count counts the failures of its own
  // call), and every call that failed on every model once; the stop bounds how many there are.
  const std::size_t candidates = ai::get_model_catalog(LlmPurpose::SUMMARIES).size();
  const auto all_failed = events_named("zc_all_models_fail", MAX_FAILURES_IN_A_ROW);
  EXPECT_GE(all_failed.size(), MAX_FAILURES_IN_A_ROW);
  EXPECT_LE(all_failed.size(), MAX_FAILURES_IN_A_ROW + workers);
  const auto failovers = events_named("zc_model_failover", MAX_FAILURES_IN_A_ROW * candidates);
  EXPECT_GE(failovers.size(), MAX_FAILURES_IN_A_ROW * candidates);
  EXPECT_LE(failovers.size(), (MAX_FAILURES_IN_A_ROW + workers) * candidates);
  // A count kept across calls would soon exceed the number of candidates, since many calls fail in
  // this test.
  for (const auto& e : failovers) EXPECT_LE(e["fail_count"].get<std::size_t>(), candidates);
}

// A reset while summary calls are on their way stops the refresh and its calls at once: no new
// request reaches the backend after it.
TEST_F(SummaryRefresh, AResetStopsTheRefreshAndItsCalls) {
  Paths paths;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "g" + std::to_string(i) + ".py";
    root_.write(name, "g = " + std::to_string(i) + "\n");
    paths.push_back(name);
  }
  set_files(paths);
  // Groups fail, then every file call is slow.
  set_model_script(Json::array({Json{{"relay", "openai_relay"}, {"expect", {{"body_contains", "FILE CONTENTS"}}},
                                     {"fault", {{"status", 500}}}, {"times", -1}},
                                Json{{"relay", "openai_relay"}, {"fault", {{"delay_ms", 400}}},
                                     {"final_reply", record("slow")}, {"times", -1}}}));
  // Counted where requests leave, not where the stand-in records them: one sent just before the
  // reset may be recorded a moment after it. Usage events may go on; summary calls may not.
  auto relay_started = std::make_shared<std::atomic<std::size_t>>(0);
  http::set_transfer_observer([relay_started](const std::string& url) {
    if (url.find("_relay") != std::string::npos) relay_started->fetch_add(1);
  });
  std::size_t at_reset = 0;
  bool stopped = false;
  run([&]() -> rt::awaitable<bool> {
    // Spawned as a task of its own so that this coroutine can watch it and cancel it from outside.
    rt::Task task = rt::spawn([&]() -> rt::awaitable<void> { co_await file_digests(); });
    // The reset comes once calls are under way.
    for (int i = 0; i < 3000 && !task.done() && relay_entries("openai_relay").size() < 2; ++i)
      co_await rt::sleep(std::chrono::milliseconds(20));
    // Cancelling only asks the task to stop. The counter is therefore read after the wait, once
    // the refresh has really ended.
    task.cancel();
    stopped = co_await rt::wait_done(task, testkit::kConditionLimit);
    at_reset = relay_started->load();
    // Calls the reset left running would start in this window.
    co_await rt::sleep(std::chrono::milliseconds(1500));
    co_return true;
  }());
  EXPECT_TRUE(stopped);
  // Makes sure the reset hit a refresh that was already sending. Without calls before it, the
  // equality below would prove nothing.
  EXPECT_GT(at_reset, 1u);
  // The observer is installed globally, so it is taken out again before the test ends. The final
  // count is read from the shared counter, which outlives it.
  http::set_transfer_observer(nullptr);
  EXPECT_EQ(relay_started->load(), at_reset) << "requests went on after the reset";
  EXPECT_LE(relay_entries("openai_relay").size(), at_reset);
  EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
}

TEST_F(SummaryRefresh, ChunkedSummaryOfALargeText) {
  SemaphorePtr semaphore = std::make_shared<rt::Semaphore>(10);
  // 25 tokens in chunks of 10: overlap 1, step 9, three chunks; the second one fails.
  std::string contents = text_of_tokens(25);
  // The turns are told apart by the chunk number in the prompt, so it does not matter in which
  // order the chunk calls arrive.
  Json script = Json::array();
  script.push_back(Json{{"relay", "openai_relay"}, {"expect", {{"body_contains", "chunk 1 of 3"}}}, {"text", "first part"}});
  script.push_back(Json{{"relay", "openai_relay"}, {"expect", {{"body_contains", "chunk 2 of 3"}}},
                        {"fault", {{"status", 500}}}, {"times", -1}});
  script.push_back(Json{{"relay", "openai_relay"}, {"expect", {{"body_contains", "chunk 3 of 3"}}}, {"text", "third part"}});
  script.push_back(Json{{"relay", "openai_relay"}, {"expect", {{"body_contains", "CHUNK SUMMARIES"}}},
                        {"final_reply", record("big")}});
  set_model_script(script);
  // One chunk of three failing does not spoil the summary: the result is still a single record,
  // with the path filled in although the scripted reply has none.
  auto result = run(summarise_in_chunks("big.txt", contents, 10, semaphore));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["filepath"], "big.txt");
  EXPECT_EQ(result[0]["short_summary"], "Short big");
  auto sent = prompts();
  auto encoding = ai::get_encoding_for_model("gpt-4o-mini");
  // Cuts the text again with the tokenizer alone, to compare the chunks sent with boundaries
  // worked out here and not taken from the code under test.
  auto ids = encoding->encode(contents);
  ASSERT_EQ(ids.size(), 25u);
  std::vector<std::string> chunk_prompts;
  for (const auto& p : sent)
    if (p.find("File Chunk Contents") != std::string::npos) chunk_prompts.push_back(p);
  std::sort(chunk_prompts.begin(), chunk_prompts.end());
  for (std::size_t i = 0; i < 3; ++i) {
    // Gives tokens 0 to 10, 9 to 19 and 18 to 25, the end not included. Neighbours share one
    // token, and the last chunk is cut to the 7 that remain.
    std::size_t begin = i * 9, end = std::min<std::size_t>(begin + 10, 25);
    std::string text = encoding->decode(std::span<const std::uint32_t>(ids.data() + begin, end - begin));
    EXPECT_THAT(chunk_prompts, ::testing::Contains(chunk_prompt(i + 1, 3, "big.txt", text)));
  }
  // The final prompt comes last because it needs the chunk summaries. The failed second chunk is
  // simply left out, and the others keep their order in the file.
  EXPECT_EQ(sent.back(), final_chunk_prompt("big.txt", "first part\n---\nthird part"));
  EXPECT_THAT(sink->text(), HasSubstr("Failed to get summary for chunk 2/3 of file big.txt: "));

  // Every chunk failing: no final call, an empty result.
  server().clear_requests();
  set_model_script(Json::array({Json{{"relay", "openai_relay"}, {"fault", {{"status", 500}}}, {"times", -1}}}));
  EXPECT_TRUE(run(summarise_in_chunks("big.txt", contents, 10, semaphore)).empty());
  EXPECT_THAT(sink->text(), HasSubstr("No chunk summaries generated for large file: big.txt"));
  for (const auto& p : prompts()) EXPECT_THAT(p, ::testing::Not(HasSubstr("CHUNK SUMMARIES")));
  // Failed calls must give their permits back too, or later calls sharing the semaphore would find
  // fewer places than it started with.
  EXPECT_EQ(semaphore->available(), 10u);
}

// A file above the read limit gets a row saying so, with its size and time, without a model call
// and without being read (a sparse 2 GB file: reading it whole would take gigabytes); the next
// refresh leaves it alone, a change renews the row, and once small again it is summarised.
TEST_F(SummaryRefresh, AFileTooLargeToReadIsStoredOnceAndNotReadAgain) {
  root_.write("small.py", "x = 1\n");
  const fs::path huge = root_.write("huge.log", "log line\n");
  // Written with a wide type because 2 shifted by 30 is 2147483648, one more than a 32-bit int can
  // hold.
  const std::uintmax_t two_gb = std::uintmax_t{2} << 30;
  fs::resize_file(huge, two_gb);
  set_files({"huge.log", "small.py"});
  // Reads size and time afresh at each use, so the same helper gives the right values after every
  // later resize.
  auto facts = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(huge.c_str(), &st), 0);
    return std::to_string(st.st_size) + "|" +
           std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  };

  set_model_script(Json::array({file_turn("small.py", record("small"))}));
  EXPECT_EQ(refresh().changed, (Paths{"huge.log", "small.py"}));
  ASSERT_EQ(prompts().size(), 1u);
  // num_lines is null because the lines of a file above the limit are not counted.
  Json stored = too_large_record("huge.log", static_cast<std::int64_t>(two_gb));
  stored["num_lines"] = nullptr;
  EXPECT_EQ(query("SELECT data_json FROM file_summaries WHERE rel_path='huge.log'"), data_json_text(stored));
  // The two bars after the facts enclose an empty checksum, as the file was not hashed. The next
  // refresh can still recognise the file as unchanged, since equal size and time are enough.
  EXPECT_EQ(query("SELECT size, mtime_ns, checksum, short_summary FROM file_summaries WHERE rel_path='huge.log'"),
            facts() + "||Too large to summarise (2147483648 bytes)");
  EXPECT_THAT(stored["summary"].get<std::string>(), HasSubstr("2147483648 bytes"));

  // Unchanged: nothing to do.
  server().clear_requests();
  set_model_script(Json::array());
  EXPECT_EQ(refresh().changed, Paths{});
  EXPECT_TRUE(prompts().empty());

  // Grown, still too large: the row follows, still without a model call.
  fs::resize_file(huge, two_gb + 4096);
  EXPECT_EQ(refresh().changed, Paths{"huge.log"});
  EXPECT_TRUE(prompts().empty());
  // The closing bar stands before an empty checksum: the renewed row follows the size and time but
  // still has no digest.
  EXPECT_EQ(query("SELECT size, mtime_ns, checksum FROM file_summaries WHERE rel_path='huge.log'"), facts() + "|");

  // Cut back to its text: summarised like any file.
  fs::resize_file(huge, 9);
  set_model_script(Json::array({file_turn("huge.log", record("log"))}));
  EXPECT_EQ(refresh().changed, Paths{"huge.log"});
  EXPECT_EQ(query("SELECT short_summary, checksum FROM file_summaries WHERE rel_path='huge.log'"),
            "Short log|" + first_word(sh("b2sum -l 128 " + quoted(huge))));
}

TEST_F(SummaryRefresh, ACancelledRefreshLeavesTheDatabaseConsistent) {
  root_.write("a.py", "a = 1\n");
  root_.write("b.py", "b = 2\n");
  set_files({"a.py", "b.py"});
  set_model_script(Json::array({group_turn("FILE CONTENTS", Json::array({with_path(record("a"), "a.py"),
                                                                          with_path(record("b"), "b.py")}))}));
  // Stores rows for the first contents, so that there is something the cancelled refresh could
  // damage.
  refresh();
  root_.write("a.py", "a = 100\n");
  root_.write("b.py", "b = 200\n");
  set_model_script(Json::array({Json{{"relay", "openai_relay"},
                                     {"fault", {{"delay_ms", 1500}}},
                                     {"final_reply", Json{{"summaries", Json::array()}}},
                                     {"times", -1}}}));
  bool cancelled = false;
  // The first refresh already left its calls in the record, so later checks look only at the
  // entries beyond this number.
  const std::size_t calls_before = relay_entries("openai_relay").size();
  run([&]() -> rt::awaitable<bool> {
    rt::Task task = rt::spawn([&]() -> rt::awaitable<void> {
      try {
        co_await file_digests();
      } catch (const rt::Cancelled&) {
        // Notes that the cancellation reached the refresh and then passes it on, so that the task
        // still ends as cancelled.
        cancelled = true;
        throw;
      }
    });
    // The reset comes while the group call is on its way.
    co_await testkit::co_wait_until([&] { return relay_entries("openai_relay").size() > calls_before; });
    task.cancel();
    co_await rt::wait_done(task, testkit::kConditionLimit);
    // The group call still running is left to end on its own; let it: the stand-in marks a
    // request once its reply is out (or the client is gone).
    EXPECT_TRUE(co_await testkit::co_wait_until([&] {
      // Skips the calls of the first refresh and waits until the later ones carry the mark.
      // Otherwise a delayed reply could reach into the steps that follow.
      const auto calls = relay_entries("openai_relay");
      return std::all_of(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end(),
                         [](const Json& r) { return r.contains("client_stayed"); });
    }));
    co_return true;
  }());
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
  // The old summaries are untouched: an interrupted refresh neither removes nor blanks the rows it
  // meant to replace. Their facts still describe the old contents, so the refresh below finds both
  // files changed again.
  EXPECT_EQ(query("SELECT rel_path, short_summary FROM file_summaries ORDER BY rel_path"), "a.py|Short a\nb.py|Short b");
  // The handle was closed: a new refresh opens the database again.
  set_model_script(Json::array({group_turn("FILE CONTENTS", Json::array({with_path(record("a2"), "a.py"),
                                                                          with_path(record("b2"), "b.py")}))}));
  EXPECT_EQ(refresh().changed, (Paths{"a.py", "b.py"}));
}

TEST_F(SummaryRefresh, SetupFailuresComeOutWrapped) {
  // A plain file under this name makes it impossible to create the folder for the database. With
  // an empty file list, the error can only come from the setup and not from a summary call.
  root_.write(".zembra", "a file where the folder belongs");
  set_files({});
  try {
    refresh();
    FAIL() << "no error";
  } catch (const ZembraError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Problem generating summaries: "));
    // The wrapped error keeps the original one, so the actual reason is not lost behind the
    // general message.
    EXPECT_TRUE(e.cause() != nullptr);
  }
}

TEST_F(SummaryRefresh, AGivenHandleIsUsedThenClosed) {
  root_.write("a.py", "a = 1\n");
  set_files({"a.py"});
  set_model_script(Json::array({file_turn("a.py", record("a"))}));
  fs::create_directories(db_path().parent_path());
  DB db(db_path().string());
  // A handle passed in must have its writer running before the refresh queues its writes.
  run(db.start_writer());
  EXPECT_EQ(run(file_digests(&db)).changed, Paths{"a.py"});
  // The refresh closes the handle even though the caller made it, so the caller must not use it
  // afterwards. The check that follows reads the file through the sqlite3 program.
  EXPECT_TRUE(db.closed());
  EXPECT_EQ(query("SELECT short_summary FROM file_summaries"), "Short a");
}

}  // namespace
}  // namespace zembra::file_digests
