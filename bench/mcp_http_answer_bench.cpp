// CPU of one large MCP answer over streamable HTTP, read as plain JSON and as an event stream:
// one tools/call answered by HUGE_MB megabytes (64 by default) either way. The answer is over the
// message cap, so both are read to their end and refused; what is compared is the work of reading
// them, which should grow with the answer's length alike for both kinds.
//
//   mcp_http_answer_bench [megabytes]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/build_info.hpp"
#include "mcp/mcp_link.hpp"
#include "platform/process.hpp"
#include "platform/rt.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// CPU seconds this process spent on one call answered in `mode`, and how the call ended.
std::pair<double, std::string> one_call(const std::string& mode) {
  const fs::path log = fs::temp_directory_path() / ("zembra-answer-" + std::to_string(getpid()) + ".jsonl");
  proc::Options o;
  o.argv = {"/usr/bin/python3", (fs::path(ZEMBRA_SOURCE_DIR) / "tests/mcp/fake_http_server.py").string(), mode,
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
  auto session = rt::run_until_complete(manager->get_session("answer", definition));
  std::string ending = "answered";
  const double before = cpu_seconds();
  try {
    rt::run_until_complete(session->call_tool("echo", Json::object()));
  } catch (const std::exception& e) {
    ending = e.what();
  }
  const double spent = cpu_seconds() - before;
  rt::run_until_complete(manager->aclose());
  server.send_signal(SIGKILL);
  fs::remove(log);
  return {spent, ending.substr(0, 100)};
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
