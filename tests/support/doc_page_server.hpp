/*
 * Answers GET requests from a map of pages that a test may fill or change while the server runs.
 * The constructor returns only once the server is running on a port the system picked, so url() is
 * usable straight away. Requests are handled off the test's thread, so one mutex guards both the
 * pages and the hit counts.
 */
#pragma once

// A loopback HTTP server on 127.0.0.1 serving fixed pages (path -> body and content type), for a
// model that reads web pages during a test.

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <httplib.h>

#include "support/waits.hpp"

namespace zembra::testkit {

class DocPageServer {
 public:
  DocPageServer() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auto it = pages_.find(req.path);
      // Counted before the missing-page check, so a request answered with 404 is a hit too.
      ++hits_[req.path];
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second.first, it->second.second);
    });
    server_.set_keep_alive_max_count(1);  // no idle connection holds up stop()
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (port_ <= 0 || !testkit::wait_until([this] { return server_.is_running(); })) {
      // A constructor that throws runs no destructor, and destroying a joinable thread ends the
      // program, so the thread is joined here.
      server_.stop();
      thread_.join();
      throw std::runtime_error("the test's HTTP server did not start");
    }
  }
  ~DocPageServer() {
    server_.stop();
    thread_.join();
  }
  DocPageServer(const DocPageServer&) = delete;
  DocPageServer& operator=(const DocPageServer&) = delete;

  void serve(const std::string& path, std::string body, std::string content_type) {
    std::lock_guard lock(mutex_);
    pages_[path] = {std::move(body), std::move(content_type)};
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;
  std::map<std::string, int> hits_;
};

}  // namespace zembra::testkit
