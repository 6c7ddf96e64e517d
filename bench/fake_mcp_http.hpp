#pragma once

// The test suite's scripted MCP server over streamable HTTP (tests/mcp/fake_http_server.py), for
// benchmarks: started in one of its modes, with a session of a link manager open on it.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/build_info.hpp"
#include "mcp/mcp_link.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"

namespace bench {

class FakeMcpHttp {
 public:
  using Json = nlohmann::ordered_json;

  // `name` is the server's name in the session and in its log file's.
  FakeMcpHttp(const std::string& mode, const std::string& name)
      : log_(std::filesystem::temp_directory_path() / ("zembra-" + name + "-" + std::to_string(::getpid()) + ".jsonl")),
        server_(start(mode, log_)) {
    std::string port;
    char c;
    while (::read(server_.stdout_pipe()->native_handle(), &c, 1) == 1 && c != '\n') port += c;
    manager_->set_trust_gate([](std::string, Json definition) -> rt::awaitable<Json> { co_return definition; });
    const Json definition = {{"type", "http"}, {"url", "http://127.0.0.1:" + port + "/mcp"}, {"headers", Json::object()}};
    session = rt::run_until_complete(manager_->get_session(name, definition));
  }
  FakeMcpHttp(const FakeMcpHttp&) = delete;
  FakeMcpHttp& operator=(const FakeMcpHttp&) = delete;
  ~FakeMcpHttp() {
    rt::run_until_complete(manager_->aclose());
    server_.send_signal(SIGKILL);
    std::error_code ignored;
    std::filesystem::remove(log_, ignored);
  }

  std::shared_ptr<zembra::McpSession> session;

 private:
  static proc::Process start(const std::string& mode, const std::filesystem::path& log) {
    proc::Options o;
    o.argv = {"/usr/bin/python3", (std::filesystem::path(ZEMBRA_SOURCE_DIR) / "tests/mcp/fake_http_server.py").string(),
              mode, log.string()};
    o.stdin_mode = proc::Stdio::Null;
    o.stderr_mode = proc::Stdio::Null;
    return proc::Process::start(o);
  }

  std::filesystem::path log_;
  proc::Process server_;
  std::shared_ptr<zembra::mcp::McpLinkManager> manager_ = std::make_shared<zembra::mcp::McpLinkManager>();
};

}  // namespace bench
