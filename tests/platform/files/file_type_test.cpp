// The content type check: its verdicts against the `file` command run with the same libmagic
// options, and the memory maps it costs per file under the program's allocator settings.

#include "platform/files/file_type.hpp"

#include <fcntl.h>
#include <magic.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/allocator.hpp"
#include "support/child_stdin.hpp"
#include "support/core_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using zembra::testkit::TempDir;

std::string run(const std::string& command) { return zembra::testkit::output_of(command); }

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool have(const char* program) { return !run(std::string("command -v ") + program).empty(); }

// A JSON array of about `bytes` bytes: libmagic calls it JSON only when its read holds all of it.
std::string json_of(std::size_t bytes) {
  std::string s = "[";
  for (int i = 0; s.size() + 80 < bytes; ++i) s += (i ? "," : "") + std::string("{\"k") + std::to_string(i) + "\": \"" + std::string(50, 'v') + "\"}";
  return s + "]";
}

std::string repeat(std::string_view line, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + line.size());
  while (s.size() < bytes) s += line;
  return s;
}

std::string csv_of(std::size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) s += "a,b,c," + std::to_string(i) + "\n";
  return s;
}

constexpr std::size_t MiB = 1024 * 1024;

// Files of many kinds and sizes, among them ones whose type libmagic decides only past their first
// MiB (a JSON text is JSON only when all of it is read) and ones larger than its whole read.
std::vector<std::pair<std::string, std::string>> sample_files() {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  gzip += std::string(20, '\0');
  std::string zip("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10);
  zip += std::string(40, 'z');
  std::string sqlite("SQLite format 3\0", 16);
  sqlite += std::string(4080, '\0');
  return {
      {"empty", ""},
      {"plain.txt", "Just some words.\n"},
      {"main.c", "#include <stdio.h>\nint main(void) { return 0; }\n"},
      {"run.sh", "#!/bin/sh\necho hi\n"},
      {"tool.py", "#!/usr/bin/env python3\nimport os\nprint(os.getcwd())\n"},
      {"page.html", "<!DOCTYPE html>\n<html><body>x</body></html>\n"},
      {"doc.xml", "<?xml version=\"1.0\"?>\n<root><a/></root>\n"},
      {"small.json", "{\"a\": [1, 2, 3]}\n"},
      {"small.csv", "a,b,c\n1,2,3\n4,5,6\n"},
      {"utf16.txt", std::string("\xff\xfeh\0i\0\n\0", 8)},
      {"latin1.txt", "caf\xe9 cr\xe8me\n"},
      {"image.png", png},
      {"picture.py", png},
      {"doc.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n"},
      {"archive.gz", gzip},
      {"archive.zip", zip},
      {"index.sqlite", sqlite},
      {"nul_early.bin", "hello\n" + std::string("\0\x01\x02", 3) + repeat("hello world\n", 2 * MiB)},
      {"nul_late.txt", repeat("hello world\n", 3 * MiB / 2) + std::string("\0\x01", 2)},
      {"json_2.6MiB.json", json_of(2 * MiB + 600 * 1024)},
      {"json_3.9MiB.json", json_of(4 * MiB - 100 * 1024)},
      {"json_5MiB.json", json_of(5 * MiB)},
      {"json_9MiB.json", json_of(9 * MiB)},
      {"table_3.8MiB.csv", csv_of(3 * MiB + 800 * 1024)},
      {"text_8MiB.txt", repeat("lorem ipsum dolor sit amet\n", 8 * MiB)},
  };
}

// libmagic's answers that name no format; the check reports them as none.
bool names_no_format(const std::string& mime) {
  return mime == "inode/x-empty" || mime == "application/x-empty" || mime == "application/octet-stream";
}

// The answer of a libmagic handle opened with the check's options and left at its own settings.
std::string libmagic_by_itself(const fs::path& p) {
  magic_t raw = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR | MAGIC_NO_CHECK_COMPRESS);
  if (raw == nullptr || magic_load(raw, nullptr) != 0) return "(no libmagic)";
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  const char* answer = fd >= 0 ? magic_descriptor(raw, fd) : nullptr;
  std::string out = answer != nullptr ? answer : "(failed)";
  if (fd >= 0) ::close(fd);
  magic_close(raw);
  return out;
}

TEST(FileTypeVerdicts, AgreeWithTheFileCommand) {
  if (!have("file")) GTEST_SKIP() << "the file command is not installed";
  TempDir dir;
  auto files = sample_files();
  // The running test program: a real executable of several MiB.
  files.emplace_back("self.exe", "");
  fs::copy_file("/proc/self/exe", dir / "self.exe");
  for (const auto& [name, bytes] : files) {
    const fs::path p = name == "self.exe" ? dir / name : dir.write(name, bytes);
    // The options the check opens libmagic with: MIME type, errors reported, compressed files not
    // looked into.
    std::string expected = run("file -b -E --mime-type -e compress " + quoted(p));
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    ASSERT_FALSE(expected.empty()) << name;
    const auto got = platform::file_type::mime_from_content(p);
    if (names_no_format(expected))
      EXPECT_EQ(got, std::nullopt) << name << ": file says " << expected;
    else
      EXPECT_EQ(got.value_or("(none)"), expected) << name;
  }
  // Files the system gives no size yet has content (the file command calls them empty without
  // reading them): read as libmagic reads them by itself.
  for (const char* pseudo : {"/proc/self/status", "/proc/cpuinfo"}) {
    const std::string expected = libmagic_by_itself(pseudo);
    ASSERT_EQ(expected, "text/plain") << pseudo;
    EXPECT_EQ(platform::file_type::mime_from_content(pseudo).value_or("(none)"), expected) << pseudo;
  }
  // The cases that show the whole file is read: JSON is JSON up to libmagic's read size.
  EXPECT_EQ(platform::file_type::mime_from_content(dir / "json_2.6MiB.json"), "application/json");
  EXPECT_EQ(platform::file_type::mime_from_content(dir / "json_5MiB.json"), "application/json");
  EXPECT_EQ(platform::file_type::mime_from_content(dir / "json_9MiB.json"), "text/plain");
}

// ---- Memory maps per file ----------------------------------------------------------------------

constexpr const char* PROBE_DIR_ENV = "ZEMBRA_FILE_TYPE_PROBE_DIR";

// Under AddressSanitizer every allocation goes through its own allocator, not the C library's.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEMBRA_TEST_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZEMBRA_TEST_OWN_ALLOCATOR 1
#endif

// Opening a marker file shows in the system-call trace where a phase begins and ends.
void mark(const fs::path& dir, const char* name) {
  const int fd = ::open((dir / name).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

std::vector<fs::path> probes(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("probe-", 0) == 0) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Not a test of its own: what the child under strace runs. With the program's allocator settings,
// on a thread of its own (as the workers do), the check of every probe file; then, as a control,
// the same files through libmagic with its own read size.
TEST(FileTypeProbe, Child) {
  const char* dir_env = std::getenv(PROBE_DIR_ENV);
  if (dir_env == nullptr) GTEST_SKIP() << "runs only as the child of the map count below";
  const fs::path dir(dir_env);
  platform::tune_allocator();
  std::thread worker([&] {
    const auto files = probes(dir);
    (void)platform::file_type::mime_from_content(files.front());  // loads the magic database
    mark(dir, "begin-check");
    for (const auto& f : files) (void)platform::file_type::mime_from_content(f);
    mark(dir, "end-check");

    magic_t raw = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR | MAGIC_NO_CHECK_COMPRESS);
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(magic_load(raw, nullptr), 0);
    mark(dir, "begin-control");
    for (const auto& f : files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      (void)magic_descriptor(raw, fd);
      ::close(fd);
    }
    mark(dir, "end-control");
    magic_close(raw);
  });
  worker.join();
}

// The memory maps and unmaps between two markers of an strace log.
std::size_t maps_between(const std::string& log, const std::string& begin, const std::string& end) {
  const auto from = log.find(begin);
  const auto to = log.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) return SIZE_MAX;
  const std::string part = log.substr(from, to - from);
  static const std::regex call(R"(\b(mmap|munmap)\()");
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(part.begin(), part.end(), call), std::sregex_iterator()));
}

TEST(FileTypeMaps, NoMemoryMapPerFile) {
#ifdef ZEMBRA_TEST_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator replaces the one whose maps are counted";
#endif
  if (!have("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  // Files a project holds: small sources of every kind and a few of one to three and a half MiB.
  const auto samples = sample_files();
  int n = 0;
  auto name = [&] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "probe-%03d", n++);
    return std::string(buf);
  };
  for (int round = 0; round < 4; ++round)
    for (const auto& [kind, bytes] : samples)
      if (bytes.size() < 64 * 1024) dir.write(name(), bytes);
  for (std::size_t size : {MiB + 1, 2 * MiB, 3 * MiB, 7 * MiB / 2}) dir.write(name(), json_of(size));
  const int files = n;

  const fs::path trace = dir / "trace.log";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string out = run(std::string(PROBE_DIR_ENV) + "=" + quoted(dir.path()) + " strace -f -qq -e trace=openat,mmap,munmap -o " +
                              quoted(trace) + " " + quoted(self) + " --gtest_filter=FileTypeProbe.Child 2>&1");
  std::ifstream in(trace);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (log.find("begin-check") == std::string::npos) GTEST_SKIP() << "strace cannot trace here: " << out;

  const std::size_t control = maps_between(log, "begin-control", "end-control");
  const std::size_t check = maps_between(log, "begin-check", "end-check");
  // The control shows the count sees what it should: libmagic's own read buffer is past the mmap
  // threshold, so each file costs a map and an unmap.
  EXPECT_GE(control, 2u * static_cast<std::size_t>(files)) << out;
  EXPECT_EQ(check, 0u) << files << " files";
}

}  // namespace
