#pragma once

// Test helpers of the sign-in area: a raw HTTP client for the local sign-in server (full control
// over every header, including leaving Content-Length out), a player for the sign-in page that
// does what the page's script does after a provider sign-in, and a capture of log lines.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "support/core_fixtures.hpp"

namespace zembra::testkit {

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct RawRequest {
  std::string method = "GET";
  std::string target = "/";
  std::optional<std::string> host;  // default "localhost:<port>"
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  bool send_content_length = true;  // with a body
};

// Sends one request to 127.0.0.1:<port> over a fresh connection and reads the reply until the
// server closes it. Throws std::runtime_error when it cannot connect or the reply is unreadable.
RawReply send_raw_http(int port, const RawRequest& request);

// The state embedded in a served sign-in page, or "" when there is none.
std::string page_state(std::string_view page);

// The port of "http://localhost:<port>".
int port_of(std::string_view url);

// What the page's script posts: the credentials plus the page's state, as JSON, from the page's
// origin. Options allow forging each part.
struct PlayOptions {
  std::optional<std::string> state;          // default: the state of the served page
  std::string content_type = "application/json";
  std::optional<std::string> origin;         // default: "http://localhost:<port>"
  bool send_origin = true;
};
PlayOptions with_state(std::string state);
PlayOptions with_content_type(std::string content_type);
PlayOptions with_origin(std::string origin);
RawReply play_browser(std::string_view url, const nlohmann::ordered_json& credentials, const PlayOptions& options = {});

// Collects every log line of every logger while it lives (levels at debug meanwhile; the log file
// goes to a temporary folder).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "level: message" lines, oldest first.
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;
  std::string all() const;

 private:
  std::shared_ptr<RecordingSink> sink_;
  std::unique_ptr<TempDir> log_dir_;
};

}  // namespace zembra::testkit
