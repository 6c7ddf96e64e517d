/*
 * Exercises the checkpoint store from the outside: which paths and identifiers it accepts, how it
 * reads and appends manifest lines, and how it creates checkpoints and takes first copies. Tests
 * plant files, links and FIFOs under root_ (the project) or base_ (outside it), call the store,
 * then check the files on disk, the issue record and the log lines held by sink_. Log lines pile
 * up in that sink, so a test that counts warnings clears it first or counts from its own start.
 * The creation tests also rely on the issue's checkpoint_id, which names the checkpoint that later
 * additions and reverts act on.
 */
#include "checkpoints/checkpoint_store.hpp"

#include "checkpoints/checkpoints_fixture.hpp"

namespace zembra::checkpoints_testing {
namespace {

// "filepath type is_new" per manifest record, to compare records without their metadata.
std::vector<std::string> record_summary(const fs::path& manifest) {
  std::vector<std::string> summary;
  for (const auto& entry : read_manifest_entries(manifest)) {
    // A missing name or type shows as "?", and a record without is_new reads as "old", so an
    // incomplete record fails the comparison or shows up in it instead of throwing.
    summary.push_back(entry.value("filepath", "?") + " " + entry.value("type", "?") + " " +
                      (entry.value("is_new", false) ? "new" : "old"));
  }
  return summary;
}

// ---- Path checks ------------------------------------------------------------------------------

TEST_F(CheckpointsTest, ProjectPathsAreNormalisedOrRefused) {
  write_file(root_ / "src/app/main.py", "print()\n");
  write_file(base_ / "outside.txt", "secret\n");
  fs::create_symlink(root_ / "src/app/main.py", root_ / "inner_link");
  fs::create_symlink(base_ / "outside.txt", root_ / "escape_link");
  fs::create_symlink(base_, root_ / "escape_dir");
  // The two links point at each other, so following either one never reaches a file.
  fs::create_symlink("loop_b", root_ / "loop_a");
  fs::create_symlink("loop_a", root_ / "loop_b");

  struct Accepted {
    std::string given;
    std::string relative;
  };
  // An accepted path comes back as what it resolves to, not as typed: inner_link yields
  // src/app/main.py, and "src/" loses its slash. The target need not exist, as not/yet/there.txt
  // shows.
  for (const auto& c : std::vector<Accepted>{{"src//app/./main.py", "src/app/main.py"},
                                             {"not/yet/there.txt", "not/yet/there.txt"},
                                             {"src/app/../app/main.py", "src/app/main.py"},
                                             {"inner_link", "src/app/main.py"},
                                             {"src/", "src"}}) {
    sink_->clear();
    const auto got = validate_project_filepath(root_, c.given);
    ASSERT_TRUE(got) << c.given;
    EXPECT_EQ(got->project_relative, c.relative) << c.given;
    EXPECT_EQ(got->absolute_path, root_ / c.relative) << c.given;
    EXPECT_TRUE(logged(spdlog::level::warn).empty()) << c.given;
  }

  // Each second value is a fragment of the expected warning. "src/.." is refused as the root
  // because it reduces to it. The string with a null byte needs its length of 3 spelled out, or
  // construction would stop at "a" and give a valid name.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "the project root is not a file path"},
      {".", "the project root is not a file path"},
      {"src/..", "the project root is not a file path"},
      {"/etc/passwd", "absolute paths are not allowed"},
      {"../x", "is not in the subpath of"},
      {"escape_link", "is not in the subpath of"},
      {"escape_dir/outside.txt", "is not in the subpath of"},
      // A missing folder does not stop the link after it from being followed.
      {"missing/../escape_link", "is not in the subpath of"},
      {std::string("a\0b", 3), "null"},
      {"loop_a", "loop"},
      {"bad\xff.txt", "UTF-8"},
  };
  for (const auto& [given, reason] : refused) {
    sink_->clear();
    EXPECT_FALSE(validate_project_filepath(root_, given)) << given;
    const auto warnings = logged(spdlog::level::warn);
    // This has to be an ASSERT, since the next lines index warnings[0].
    ASSERT_EQ(warnings.size(), 1u) << given;
    EXPECT_THAT(warnings[0], HasSubstr("Skipping unsafe checkpoint path '")) << given;
    EXPECT_THAT(warnings[0], HasSubstr(reason)) << given;
  }
}


TEST_F(CheckpointsTest, CheckpointLocationAndFolderChecks) {
  EXPECT_TRUE(validate_checkpoint_location(root_, root_));
  // A location only has to lie inside the root; this one does not exist and is still accepted
  // without a warning.
  EXPECT_TRUE(validate_checkpoint_location(root_ / ".zembra/checkpoints/none/files", root_));
  EXPECT_TRUE(logged(spdlog::level::warn).empty());
  EXPECT_FALSE(validate_checkpoint_location(base_ / "elsewhere", root_));
  EXPECT_EQ(logged(spdlog::level::warn).size(), 1u);

  sink_->clear();
  // A folder that is merely missing is refused silently, while an existing one outside the root is
  // refused with a warning.
  EXPECT_FALSE(validate_checkpoint_directory(root_ / "missing", root_));
  EXPECT_TRUE(logged(spdlog::level::warn).empty());
  fs::create_directories(root_ / "present");
  EXPECT_TRUE(validate_checkpoint_directory(root_ / "present", root_));
  EXPECT_FALSE(validate_checkpoint_directory(base_, root_));
  EXPECT_EQ(logged(spdlog::level::warn).size(), 1u);

  fs::create_directories(root_ / "files");
  write_file(root_ / "files/a.txt", "a");
  fs::create_symlink(base_, root_ / "files/out");
  EXPECT_EQ(validate_checkpoint_source(root_ / "files", root_ / "files/a.txt"),
            root_ / "files/a.txt");
  // By its text the path lies under files, but out links to base_, so the check must resolve links
  // rather than compare prefixes.
  EXPECT_FALSE(validate_checkpoint_source(root_ / "files", root_ / "files/out/x"));
  EXPECT_TRUE(any_logged(spdlog::level::warn, "Skipping unsafe checkpoint source '"));
}


TEST_F(CheckpointsTest, OnlyTimestampIdentifiersInsideTheStoreNameACheckpoint) {
  const std::string good = "2025-03-07_14.05.09.12";
  EXPECT_TRUE(is_checkpoint_id(good));
  // The whole string must match the pattern: a good identifier followed by "/../.." fails, and so
  // does one with a third digit in the hundredths.
  for (const std::string bad :
       {"", "../x", "../../src", "/tmp/x", "2025-03-07_14.05.09.12/../..",
        "2025-03-07_14.05.09.123", "2025-03-07 14.05.09.12", "2025-03-07_14.05.09.1x"}) {
    EXPECT_FALSE(is_checkpoint_id(bad)) << bad;
    sink_->clear();
    EXPECT_FALSE(checkpoint_folder(root_, bad)) << bad;
    EXPECT_EQ(logged(spdlog::level::warn).size(), 1u) << bad;
  }
  // A well-formed identifier gives its folder's path even though this test has not created that
  // folder yet.
  EXPECT_EQ(checkpoint_folder(root_, good), folder(good));

  // A checkpoint folder that is a link, even to a folder of the project, is not a checkpoint.
  fs::create_directories(store());
  fs::create_directories(root_ / "src");
  fs::create_directory_symlink(root_ / "src", folder(good));
  EXPECT_FALSE(checkpoint_folder(root_, good));

  // Nor is any folder of a store that leads out of the project.
  fs::remove(folder(good));
  // fs::remove deletes a directory only when it is empty, so the link inside had to go first.
  fs::remove(store());
  // The outside store holds a real folder with the good name, so the refusal below comes from the
  // store being a link and not from a missing folder.
  fs::create_directories(base_ / "elsewhere" / good);
  fs::create_directory_symlink(base_ / "elsewhere", store());
  EXPECT_FALSE(checkpoint_folder(root_, good));
}


// ---- Manifest ---------------------------------------------------------------------------------

TEST_F(CheckpointsTest, ManifestReaderKeepsObjectLinesAndLogsBadOnes) {
  EXPECT_TRUE(read_manifest_entries(root_ / "missing.jsonl").empty());
  fs::create_directories(root_ / "dir.jsonl");
  EXPECT_TRUE(read_manifest_entries(root_ / "dir.jsonl").empty());
  // Neither a missing manifest nor a directory in its place logs anything; both simply read as
  // having no entries.
  EXPECT_TRUE(sink_->lines().empty());

  // Two lines are good objects. Blank lines and the array are dropped without an error, and only
  // the object with no closing brace is logged, hence two entries and one error below.
  const std::string body =
      "{\"filepath\": \"a.txt\", \"is_new\": false}\n"
      "\n   \n"
      "[1, 2]\n"
      "{\"filepath\": \"b.txt\"\n"
      "{\"is_new\": true, \"filepath\": \"c.txt\", \"extra\": 1}\n";
  write_file(root_ / "lf.jsonl", body);
  const auto entries = read_manifest_entries(root_ / "lf.jsonl");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (Json{{"filepath", "a.txt"}, {"is_new", false}}));
  // Comparing the dumped text shows that keys keep the order of the file; sorted keys would put
  // "extra" first.
  EXPECT_EQ(entries[1].dump(), R"({"is_new":true,"filepath":"c.txt","extra":1})");
  const auto errors = logged(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Invalid JSON in checkpoint manifest '"));

  // The same body with Windows line endings must give equal entries, so the carriage return may
  // not turn a line into bad JSON.
  std::string crlf;
  for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_file(root_ / "crlf.jsonl", crlf);
  EXPECT_EQ(read_manifest_entries(root_ / "crlf.jsonl"), entries);

  // A line that is not UTF-8 is one bad line, not a bad file.
  sink_->clear();
  write_file(root_ / "bad.jsonl", "{\"filepath\": \"a.txt\"}\n{\"filepath\": \"\xff\"}\n{\"filepath\": \"c.txt\"}\n");
  const auto around_bad = read_manifest_entries(root_ / "bad.jsonl");
  ASSERT_EQ(around_bad.size(), 2u);
  EXPECT_EQ(around_bad[1]["filepath"], "c.txt");
  EXPECT_TRUE(any_logged(spdlog::level::err, "Undecodable line in checkpoint manifest"));
}


// What a command could plant in place of a manifest is never followed, never blocked on and never
// read beyond the cap.
TEST_F(CheckpointsTest, ManifestReaderRefusesLinksFifosAndHugeFiles) {
  const std::string line = "{\"filepath\": \"a.txt\", \"is_new\": true}\n";
  write_file(base_ / "outside.jsonl", line);
  fs::create_symlink(base_ / "outside.jsonl", root_ / "link.jsonl");
  // A plain open of a FIFO for reading waits until a writer appears, which is the hang this test
  // guards against.
  ASSERT_EQ(::mkfifo((root_ / "fifo.jsonl").c_str(), 0600), 0);
  write_file(root_ / "huge.jsonl", line);
  // The size is 67,108,865 bytes, one more than 64 MiB. The file still starts with a valid record,
  // so the empty result shows that the whole file is refused rather than read up to the cap.
  ASSERT_EQ(::truncate((root_ / "huge.jsonl").c_str(), (64 << 20) + 1), 0);  // sparse
  const std::vector<std::pair<std::string, std::string>> planted = {
      {"link.jsonl", "is not a regular file"},
      {"fifo.jsonl", "is not a regular file"},
      {"huge.jsonl", "it is larger than 64 MiB"},
  };
  for (const auto& [name, logged_reason] : planted) {
    sink_->clear();
    std::vector<Json> entries;
    EXPECT_TRUE(ends_without_blocking([&] { entries = read_manifest_entries(root_ / name); },
                                      {root_ / "fifo.jsonl"}))
        << name;
    EXPECT_TRUE(entries.empty()) << name;
    EXPECT_TRUE(any_logged(spdlog::level::err, logged_reason)) << name;
  }

  // A manifest exchanged with a FIFO again and again while it is read: every read ends.
  const std::string id = create({"a.txt"});
  const fs::path manifest = folder(id) / CHECKPOINT_MANIFEST_FILE;
  const fs::path pipe = folder(id) / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  testkit::SwapRacer racer(manifest, pipe);
  // Reading before the first exchange would test only an ordinary file, so the loop waits until
  // the swapping is under way.
  ASSERT_TRUE(racer.wait_for_first_swap());
  EXPECT_TRUE(ends_without_blocking(
      [&] {
        // The results are ignored because a given read may meet either the manifest or the FIFO;
        // what counts is that all 2000 calls return.
        for (int i = 0; i < 2000; ++i) read_manifest_entries(manifest);
      },
      {manifest, pipe}));
}


// A FIFO planted as the manifest, with or without a reader holding it open, refuses the change at
// once instead of holding the checkpoint for ever; the line is never written into the pipe.
TEST_F(CheckpointsTest, AFifoPlantedAsTheManifestRefusesTheChangeAtOnce) {
  write_file(root_ / "a.txt", "a\n");
  write_file(root_ / "b.txt", "b\n");
  // Both cases are needed. With no reader, a non-blocking open for writing fails by itself; with a
  // reader it succeeds, and only a check of the file type keeps the record out of the pipe.
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "a reader holds it open" : "nobody reads it");
    const std::string id = create({"a.txt"});
    const fs::path manifest = folder(id) / CHECKPOINT_MANIFEST_FILE;
    fs::remove(manifest);
    ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    // O_NONBLOCK lets this open return at once although no writer exists. A value of -1 means
    // nobody holds the pipe.
    const int held = reader ? ::open(manifest.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    std::string refused;
    EXPECT_TRUE(ends_without_blocking(
        [&] {
          try {
            add_file_to_checkpoint_folder(root_, id, "b.txt");
          } catch (const CheckpointError& e) {
            refused = e.what();
          }
        },
        {manifest}));
    EXPECT_THAT(refused, HasSubstr("is not a regular file"));
    if (held >= 0) {
      char byte = 0;
      // A result of 0 is end of file: no bytes are waiting and no writer is left. A stray record
      // would make the read return 1.
      EXPECT_EQ(::read(held, &byte, 1), 0) << "a record went into the pipe";
      ::close(held);
    }
    EXPECT_EQ(read_file(root_ / "b.txt"), "b\n");
  }
}


TEST_F(CheckpointsTest, ManifestWriterEscapesDeleteLikeTheStandardSerialiser) {
  const fs::path manifest = root_ / "del.jsonl";
  append_manifest_entry(manifest, "a\x7f\x01.md", true);
  EXPECT_EQ(read_file(manifest), "{\"filepath\": \"a\\u007f\\u0001.md\", \"is_new\": true}\n");
}


TEST_F(CheckpointsTest, ManifestWriterAppendsAsciiLines) {
  const fs::path manifest = root_ / "m.jsonl";
  append_manifest_entry(manifest, "README.md", false);
  // Characters beyond ASCII are written as UTF-16 escapes. U+1F600 needs a pair: less 0x10000 it
  // is 0xF600, whose upper ten bits give d83d and lower ten bits de00. Reading the line back must
  // restore the original bytes.
  append_manifest_entry(manifest, "docs/caf\xC3\xA9 \xF0\x9F\x98\x80\t\"q\".md", true);
  EXPECT_EQ(
      read_file(manifest),
      "{\"filepath\": \"README.md\", \"is_new\": false}\n"
      "{\"filepath\": \"docs/caf\\u00e9 \\ud83d\\ude00\\t\\\"q\\\".md\", \"is_new\": true}\n");
  const auto entries = read_manifest_entries(manifest);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["filepath"], "docs/caf\xC3\xA9 \xF0\x9F\x98\x80\t\"q\".md");

  EXPECT_FALSE(manifest_contains_filepath({}, "README.md"));
  EXPECT_TRUE(manifest_contains_filepath(entries, "README.md"));
  // The lookup compares exact text, so "./README.md" does not find "README.md"; a caller has to
  // normalise the path first. A record with no filepath matches nothing.
  EXPECT_FALSE(manifest_contains_filepath(entries, "./README.md"));
  EXPECT_FALSE(manifest_contains_filepath({Json{{"is_new", true}}}, "README.md"));

  // Duplicates are dropped by exact text and the first occurrence keeps its place, so "./a" stays
  // beside "a".
  EXPECT_EQ(unique_filepaths({"b", "a", "b", "./a"}), (std::vector<std::string>{"b", "a", "./a"}));
}


// ---- Creating checkpoints and first copies ----------------------------------------------------

TEST_F(CheckpointsTest, CreationCopiesRecordsAndMakesTheCheckpointCurrent) {
  write_file(root_ / "README.md", "# Readme\n");
  set_metadata(root_ / "README.md");
  fs::create_directories(root_ / "adir");
  issue()["line_change_count"] = 42;

  // Five paths give three records: the two spellings of README.md normalise to one, and "../x" is
  // refused with a warning without stopping the creation.
  const std::string id = create({"README.md", "./README.md", "new.txt", "../x", "adir"});

  EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}\.\d{2}\.\d{2}\.\d{2})")))
      << id;
  EXPECT_EQ(issue()["checkpoint_id"], id);
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_EQ(record_summary(folder(id) / "checkpoint_manifest.jsonl"),
            (std::vector<std::string>{"README.md file old", "new.txt none new", "adir directory new"}));
  // The record keeps the file's metadata; the copy keeps its bytes.
  const std::string manifest = read_file(folder(id) / "checkpoint_manifest.jsonl");
  EXPECT_THAT(manifest, ::testing::StartsWith("{\"filepath\": \"README.md\", \"is_new\": false, "));
  const Json first = read_manifest_entries(folder(id) / "checkpoint_manifest.jsonl").at(0);
  // The mode is stored as a plain number, so octal 0640 appears in the JSON as 416.
  EXPECT_EQ(first["mode"], 0640);
  EXPECT_EQ(first["size"], 9);
  // Times are whole nanoseconds: 1000000500 seconds and 123456789 nanoseconds. Such values exceed
  // 2^53, so passing them through a double would lose the last digits.
  EXPECT_EQ(first["mtime_ns"], 1000000500123456789LL);
  EXPECT_EQ(first["atime_ns"], 1000000000111111111LL);
  EXPECT_EQ(read_file(folder(id) / "files/README.md"), "# Readme\n");
  // A directory gets a record but no copy under files.
  EXPECT_FALSE(fs::exists(folder(id) / "files/adir"));
  EXPECT_FALSE(fs::exists(store() / (id + ".tmp")));
  const auto warnings = logged(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("Skipping unsafe checkpoint path '../x': "));
  // The number in this message is that of the paths passed in, duplicates and refused ones
  // included.
  EXPECT_TRUE(any_logged(spdlog::level::info, "Created new checkpoint '" + id + "' at '" +
                                                  folder(id).string() + "' (copied 5 files)."));
}


TEST_F(CheckpointsTest, EmptyCheckpointHasEmptyFilesFolderAndManifest) {
  const std::string id = create();
  EXPECT_TRUE(fs::is_directory(folder(id) / "files"));
  EXPECT_TRUE(fs::is_empty(folder(id) / "files"));
  EXPECT_EQ(fs::file_size(folder(id) / "checkpoint_manifest.jsonl"), 0u);
  EXPECT_TRUE(any_logged(spdlog::level::info, "(copied 0 files)."));

  // This file appears after the checkpoint and has no record in it, so the revert leaves it alone
  // and only resets the line count.
  write_file(root_ / "a.txt", "a\n");
  issue()["line_change_count"] = 12;
  revert();
  EXPECT_EQ(read_file(root_ / "a.txt"), "a\n");
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_TRUE(logged(spdlog::level::err).empty());
  EXPECT_TRUE(any_logged(spdlog::level::info, "Successfully reverted codebase"));

  // A second creation right after gets its own identifier and becomes current.
  const std::string next = create();
  EXPECT_NE(next, id);
  EXPECT_EQ(issue()["checkpoint_id"], next);
  EXPECT_TRUE(fs::is_directory(folder(id)));
}


// Identifiers for the next `seconds` seconds, one per hundredth, as the module forms them.
std::vector<std::string> upcoming_ids(int seconds) {
  std::vector<std::string> ids;
  const auto start = std::chrono::system_clock::now();
  for (int h = 0; h < seconds * 100; ++h) {
    // The step of 10 ms equals the resolution of an identifier, so the list has no gaps: 20
    // seconds give 2000 names.
    const auto t = start + std::chrono::milliseconds(10 * h);
    const auto since = t.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    // What is left after the whole seconds is cut down, not rounded: 457 ms becomes 45. The
    // two-digit format below turns 5 into "05", keeping the fixed width.
    const auto hundredths =
        std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count() / 10;
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm local{};
    ::localtime_r(&tt, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H.%M.%S", &local);
    ids.push_back(fmt::format("{}.{:02d}", text, static_cast<int>(hundredths)));
  }
  return ids;
}


TEST_F(CheckpointsTest, TakenIdentifiersFailAfterFiveAttemptsAndLeaveTheRecord) {
  issue()["checkpoint_id"] = "2000-01-01_00.00.00.00";
  // Every identifier for the next 20 seconds is taken in advance, so each attempt collides,
  // provided the creation runs within that time.
  for (const auto& id : upcoming_ids(20)) fs::create_directories(folder(id));
  try {
    create({"a.txt"});
    FAIL() << "expected the creation to fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not generate a unique checkpoint id");
  }
  // A failed creation must leave the previous checkpoint current, otherwise the issue would name
  // one that does not exist.
  EXPECT_EQ(issue()["checkpoint_id"], "2000-01-01_00.00.00.00");
}


TEST_F(CheckpointsTest, StaleTemporaryFolderIsReplaced) {
  const auto ids = upcoming_ids(10);
  // The temporary name carries the owner token between identifier and suffix, so the leftovers
  // must use the same token to be met by this creation.
  const std::string suffix = "." + checkpoint_owner_token() + ".tmp";
  for (const auto& id : ids) write_file(store() / (id + suffix) / "stale.txt", "old");
  const std::string id = create();
  // If the identifier were not among the prepared ones, no leftover would have been in the way and
  // the checks below would prove nothing.
  ASSERT_NE(std::find(ids.begin(), ids.end(), id), ids.end())
      << "the machine was too slow to draw a prepared id";
  // Leftover content would surface here if the temporary folder were reused as found.
  EXPECT_FALSE(fs::exists(folder(id) / "stale.txt"));
  EXPECT_TRUE(fs::is_empty(folder(id) / "files"));
  EXPECT_FALSE(fs::exists(store() / (id + suffix)));
}


TEST_F(CheckpointsTest, StoreLeadingOutOfTheProjectIsRefused) {
  write_file(root_ / "a.txt", "a");
  fs::create_directories(root_ / ".zembra");
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", store());
  issue()["checkpoint_id"] = "2000-01-01_00.00.00.00";
  EXPECT_THROW(create({"a.txt"}), std::runtime_error);
  // The refusal has to come before the first write, so nothing may appear behind the link.
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
  EXPECT_EQ(issue()["checkpoint_id"], "2000-01-01_00.00.00.00");
}


TEST_F(CheckpointsTest, FirstCopyIsKeptUntilTheNextCheckpoint) {
  // With no current checkpoint the call only warns and returns. That differs from a bad path or a
  // bad identifier, which throw further down.
  add("a.txt");
  EXPECT_TRUE(
      any_logged(spdlog::level::warn,
                 "Cannot create checkpoint for a.txt: 'checkpoint_id' not found in app.issue."));
  EXPECT_FALSE(fs::exists(store()));

  write_file(root_ / "a.txt", "version 1\n");
  set_metadata(root_ / "a.txt", 0755);
  write_file(root_ / "b.txt", "b\n");
  const std::string id = create({"b.txt"});
  const fs::path manifest = folder(id) / "checkpoint_manifest.jsonl";

  // The path is normalised before it is recorded, which is why the later add of "a.txt" finds this
  // entry and keeps version 1.
  add("./a.txt");
  EXPECT_TRUE(any_logged(spdlog::level::info, "Created checkpoint copy for 'a.txt'."));
  write_file(root_ / "a.txt", "version 2\n");
  sink_->clear();
  add("a.txt");
  EXPECT_TRUE(
      any_logged(spdlog::level::info, "Checkpoint entry for 'a.txt' already exists. Skipping."));
  EXPECT_EQ(read_file(folder(id) / "files/a.txt"), "version 1\n");
  EXPECT_EQ(read_manifest_entries(manifest).at(1)["mode"], 0755);

  add("b.txt");  // recorded by the creation
  add("dir/new.txt");
  EXPECT_THROW(add("../escape.txt"), CheckpointError);
  EXPECT_EQ(record_summary(manifest),
            (std::vector<std::string>{"b.txt file old", "a.txt file old", "dir/new.txt none new"}));
  // For a new file the record also lists the folders that do not exist yet, here "dir".
  EXPECT_EQ(read_manifest_entries(manifest).at(2)["new_dirs"], Json::array({"dir"}));

  // A hostile identifier writes nothing anywhere, and the change must not go ahead.
  issue()["checkpoint_id"] = "../../src";
  // The identifier leads out of the store to src, which is created so that any stray write would
  // show up in it.
  fs::create_directories(root_ / "src");
  EXPECT_THROW(add("a.txt"), CheckpointError);
  EXPECT_TRUE(fs::is_empty(root_ / "src"));
}


TEST_F(CheckpointsTest, FailedFirstCopyStopsTheChangeWithAClearError) {
  const std::string id = create();
  fs::remove(folder(id) / "checkpoint_manifest.jsonl");
  // A directory here makes the append fail whatever the user's permissions are, which a read-only
  // file would not do for root.
  fs::create_directories(folder(id) / "checkpoint_manifest.jsonl");  // in the manifest's place
  write_file(root_ / "a.txt", "a\n");
  try {
    add("a.txt");
    FAIL() << "expected a CheckpointError";
  } catch (const CheckpointError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Cannot save 'a.txt' in checkpoint " + id + " before changing it: "));
    EXPECT_THAT(e.what(), HasSubstr("Is a directory"));
  }
  EXPECT_TRUE(any_logged(spdlog::level::err,
                         "Error creating checkpoint for 'a.txt' (checkpoint_id: " + id + "): "));
  // When the record cannot be written, no copy may stay behind, since nothing in the manifest
  // would refer to it.
  EXPECT_FALSE(fs::exists(folder(id) / "files/a.txt"));

  // A special file cannot be recorded either.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  fs::remove_all(folder(id) / "checkpoint_manifest.jsonl");
  // A working, empty manifest is put back so that the next failure can only come from the FIFO
  // itself, and the last check shows that no record of it was added.
  write_file(folder(id) / "checkpoint_manifest.jsonl", "");
  EXPECT_THROW(add("pipe"), CheckpointError);
  EXPECT_TRUE(read_manifest_entries(folder(id) / "checkpoint_manifest.jsonl").empty());
}

}  // namespace
}  // namespace zembra::checkpoints_testing
