// Memory while an MCP server streams far more than the session reads at once: one tools/call over
// streamable HTTP answered by an event stream of FLOOD_MB megabytes of notifications (1024 by
// default), then its response. Prints the time and the process's peak resident memory before and
// after; the transfer pauses while the session is behind, so the peak stays far below the stream.
//
//   mcp_http_flood_bench [megabytes]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/build_info.hpp"
#include "mcp/mcp_link.hpp"
#include "platform/process.hpp"
#include "platform/rt.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string megabytes = argc > 1 ? argv[1] : "1024";
  setenv("FLOOD_MB", megabytes.c_str(), 1);
  const fs::path log = fs::temp_directory_path() / ("zembra-flood-" + std::to_string(getpid()) + ".jsonl");
  proc::Options o;
  o.argv = {"/usr/bin/python3", (fs::path(ZEMBRA_SOURCE_DIR) / "tests/mcp/fake_http_server.py").string(), "flood",
            log.string()};
  o.stdin_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto server = proc::Process::start(o);
  std::string port;
  char c;
  while (::read(server.stdout_pipe()->native_handle(), &c, 1) == 1 && c != '\n') port += c;
  const std::string url = "http://127.0.0.1:" + port + "/mcp";

  auto manager = std::make_shared<zembra::mcp::McpLinkManager>();
  manager->set_trust_gate([](std::string, Json definition) -> rt::awaitable<Json> { co_return definition; });
  const Json definition = {{"type", "http"}, {"url", url}, {"headers", Json::object()}};
  auto session = rt::run_until_complete(manager->get_session("flood", definition));
  std::printf("before the call: peak RSS %ld MB\n", peak_rss_mb());
  const auto start = Clock::now();
  Json result = rt::run_until_complete(session->call_tool("echo", Json::object()));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s MB of notifications on one answer: %.1f s (%.0f MB/s), peak RSS %ld MB, answer %s\n",
              megabytes.c_str(), seconds, std::stod(megabytes) / seconds, peak_rss_mb(),
              result["content"][0].value("text", "?").c_str());
  rt::run_until_complete(manager->aclose());
  server.send_signal(SIGKILL);
  fs::remove(log);
  return 0;
}
