// CPU of one large MCP answer over streamable HTTP, read as plain JSON and as an event stream:
// one tools/call answered by HUGE_MB megabytes (64 by default) either way. The answer is over the
// message cap, so both are read to their end and refused; what is compared is the work of reading
// them, which should grow with the answer's length alike for both kinds.
//
//   mcp_http_answer_bench [megabytes]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "bench_measure.hpp"
#include "fake_mcp_http.hpp"

namespace {

// CPU seconds this process spent on one call answered in `mode`, and how the call ended.
std::pair<double, std::string> one_call(const std::string& mode) {
  bench::FakeMcpHttp server(mode, "answer");
  std::string ending = "answered";
  const double before = bench::cpu_seconds();
  try {
    rt::run_until_complete(server.session->call_tool("echo", bench::FakeMcpHttp::Json::object()));
  } catch (const std::exception& e) {
    ending = e.what();
  }
  return {bench::cpu_seconds() - before, ending.substr(0, 100)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string megabytes = argc > 1 ? argv[1] : "64";
  setenv("HUGE_MB", megabytes.c_str(), 1);
  std::printf("%-14s %10s  %s\n", "answer", "CPU s", "ending");
  const auto json = one_call("hugejson");
  const auto events = one_call("hugeevent");
  std::printf("%-14s %10.3f  %s\n", (megabytes + " MB JSON").c_str(), json.first, json.second.c_str());
  std::printf("%-14s %10.3f  %s\n", (megabytes + " MB events").c_str(), events.first, events.second.c_str());
  std::printf("events / JSON: %.2f\n", events.first / json.first);
  return 0;
}
