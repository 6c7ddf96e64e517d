#pragma once

// A loopback HTTP server on 127.0.0.1 that answers GET /README.md with the text (or the error
// status) a test sets, for the README download.

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <httplib.h>

#include "support/waits.hpp"

namespace zembra::testkit {

class ReadmeServer {
 public:
  ReadmeServer() {
    server_.Get("/README.md", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      if (status_ != 200) {
        res.status = status_;
        return;
      }
      res.set_content(body_, "text/markdown");
    });
    server_.set_keep_alive_max_count(1);  // no idle connection holds up stop()
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (port_ <= 0 || !testkit::wait_until([this] { return server_.is_running(); })) {
      server_.stop();
      thread_.join();
      throw std::runtime_error("the test's HTTP server did not start");
    }
  }
  ~ReadmeServer() {
    server_.stop();
    thread_.join();
  }
  ReadmeServer(const ReadmeServer&) = delete;
  ReadmeServer& operator=(const ReadmeServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/README.md"; }
  // What the next requests get: the text with status 200, or only the status.
  void serve(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
    status_ = status;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string body_;
  int status_ = 200;
};

}  // namespace zembra::testkit
