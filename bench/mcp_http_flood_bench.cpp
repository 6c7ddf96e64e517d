// Memory while an MCP server streams far more than the session reads at once: one tools/call over
// streamable HTTP answered by an event stream of FLOOD_MB megabytes of notifications (1024 by
// default), then its response. Prints the time and the process's peak resident memory before and
// after; the transfer pauses while the session is behind, so the peak stays far below the stream.
//
//   mcp_http_flood_bench [megabytes]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_mcp_http.hpp"

using Clock = std::chrono::steady_clock;
using Json = bench::FakeMcpHttp::Json;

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
  bench::FakeMcpHttp server("flood", "flood");
  auto& session = server.session;
  std::printf("before the call: peak RSS %ld MB\n", peak_rss_mb());
  const auto start = Clock::now();
  Json result = rt::run_until_complete(session->call_tool("echo", Json::object()));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s MB of notifications on one answer: %.1f s (%.0f MB/s), peak RSS %ld MB, answer %s\n",
              megabytes.c_str(), seconds, std::stod(megabytes) / seconds, peak_rss_mb(),
              result["content"][0].value("text", "?").c_str());
  return 0;
}
