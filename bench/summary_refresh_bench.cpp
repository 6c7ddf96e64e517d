// Memory and time of a whole project summary refresh (what /init and /reindex run) on a project of
// many small files, against the loopback stand-in backend with the same session, sign-in and
// scripted model as the summary refresh tests:
//   fail: every model call answers HTTP 500, so the refresh stops after a few failures in a row;
//   ok:   every call succeeds (group calls answer an empty list, so each file then gets its own
//         call with one summary record).
// Each mode runs in its own process, so the peak RSS (ru_maxrss) is that mode's alone; "before"
// is the peak once the project and the session are set up, "peak" the peak at the refresh's end.
//
// Usage: summary_refresh_bench [files=100000] [mode=both|fail|ok]
// Needs zembra-standin next to the program (or in ZEMBRA_TEST_BIN_DIR).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "summary_refresh/file_digests.hpp"
#include "support/model_fixtures.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using zembra::file_digests::FileDigestsResult;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The summary refresh tests' setup: a fresh session with a temporary project root and HOME,
// signed in against the stand-in, its relays answering from a model script.
class Refresh : public zembra::testkit::ModelCallFixture {
 public:
  void TestBody() override {}
  void up() {
    SetUp();
    // The fixture keeps every log record in memory for the tests to read; a refresh of this size
    // would measure that recorder, not the refresh.
    zembra::logger::remove_sink(sink);
  }
  void down() {
    zembra::logger::add_sink(sink);
    TearDown();
  }
  static void start() { SetUpTestSuite(); }
  static void stop() { TearDownTestSuite(); }
  using ModelCallFixture::root_;
  using ModelCallFixture::server;
  using ModelCallFixture::set_model_script;
  using ModelCallFixture::model_script_status;
  using ModelCallFixture::run;
  using ModelCallFixture::summary_record;
};

Json record(const std::string& what) { return Refresh::summary_record(what); }

int run_mode(int files, const std::string& mode) {
  Refresh::start();
  int rc = 0;
  {
    Refresh bench;
    bench.up();
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(files));
    for (int i = 0; i < files; ++i) {
      std::string rel = "pkg" + std::to_string(i % 500) + "/mod" + std::to_string(i) + ".py";
      bench.root_.write(rel, "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
      paths.push_back(std::move(rel));
    }
    zembra::get_project_state().project_files = std::move(paths);
    if (mode == "fail") {
      bench.set_model_script(Json::array({Json{{"relay", "openai_relay"}, {"fault", {{"status", 500}}}, {"times", -1}}}));
    } else {
      Json empty = Json::object();
      empty["summaries"] = Json::array();
      bench.set_model_script(Json::array(
          {Json{{"relay", "openai_relay"}, {"expect", {{"body_contains", "FILE CONTENTS"}}}, {"final_reply", empty},
                {"times", -1}},
           Json{{"relay", "openai_relay"}, {"final_reply", record("a module")}, {"times", -1}}}));
    }
    bench.server().clear_requests();

    const long before = peak_rss_kib();
    const auto t0 = Clock::now();
    FileDigestsResult result;
    std::string error;
    try {
      result = bench.run(zembra::file_digests::file_digests());
    } catch (const std::exception& e) {
      error = e.what();
      rc = 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const long peak = peak_rss_kib();

    // What the stand-in received: the record keeps the newest 10,000 entries and counts the rest.
    const Json record_reply = bench.server().control("GET", "/_standin/requests");
    std::size_t total = record_reply["requests"].size() + record_reply.value("dropped", std::size_t{0});
    std::size_t relay_recorded = 0;
    std::map<std::string, std::size_t> by_path;
    for (const auto& r : record_reply["requests"]) {
      const std::string path = r["path"].get<std::string>();
      ++by_path[path];
      if (path.ends_with("_relay")) ++relay_recorded;
    }
    std::size_t relay_used = 0;
    const Json status = bench.model_script_status();
    for (const auto& turn : status["pending"]) relay_used += turn.value("uses", std::size_t{0});
    relay_used += status["misses"].size() + status.value("misses_dropped", std::size_t{0});
    std::size_t answered = status["answered"].size() + status.value("answered_dropped", std::size_t{0});

    std::printf("%-5s %8d %9zu %9zu %9zu %10.1f %10.1f %9.2f %8zu %8zu %7s%s%s\n", mode.c_str(), files,
                std::max(relay_used, answered), relay_recorded, total, before / 1024.0, peak / 1024.0, seconds,
                result.to_make, result.not_made, result.stopped ? "yes" : "no", error.empty() ? "" : "  error: ",
                error.c_str());
    std::string paths_text;
    for (const auto& [path, count] : by_path) paths_text += "  " + path + " " + std::to_string(count);
    std::printf("      recorded:%s\n", paths_text.c_str());
    std::fflush(stdout);
    bench.down();
  }
  Refresh::stop();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string mode = argc > 2 ? argv[2] : "both";
  std::printf("%-5s %8s %9s %9s %9s %10s %10s %9s %8s %8s %7s\n", "mode", "files", "relay_req", "relay_rec",
              "all_req", "before_MB", "peak_MB", "time_s", "to_make", "not_made", "stopped");
  std::fflush(stdout);
  if (mode != "both") return run_mode(files, mode);
  int rc = 0;
  for (const char* m : {"fail", "ok"}) {
    const pid_t child = ::fork();
    if (child == 0) std::_Exit(run_mode(files, m));
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  return rc;
}
