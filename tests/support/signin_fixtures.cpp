#include "support/signin_fixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>

#include "foundation/logger.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::testkit {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> RawReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (lower(n) == lower(name)) return v;
  return std::nullopt;
}

RawReply send_raw_http(int port, const RawRequest& request) {
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
  text += "Host: " + request.host.value_or("localhost:" + std::to_string(port)) + "\r\n";
  for (const auto& [n, v] : request.headers) text += n + ": " + v + "\r\n";
  if (request.body && request.send_content_length) text += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  if (request.body) text += *request.body;

  Socket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s.fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(s.fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[8192];
  for (;;) {
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) throw std::runtime_error("no reply within 30 s");
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("unreadable reply: " + reply);
  RawReply out;
  std::string head = reply.substr(0, head_end);
  out.body = reply.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  out.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.headers.emplace_back(line.substr(0, colon), value);
    }
    at = end + 2;
  }
  return out;
}

std::string page_state(std::string_view page) {
  static const std::regex pattern(R"re(const signInState = "([0-9a-f]*)";)re");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(page.begin(), page.end(), m, pattern)) return "";
  return m[1].str();
}

int port_of(std::string_view url) {
  auto colon = url.rfind(':');
  return std::stoi(std::string(url.substr(colon + 1)));
}

RawReply play_browser(std::string_view url, const nlohmann::ordered_json& credentials, const PlayOptions& options) {
  int port = port_of(url);
  RawReply page = send_raw_http(port, RawRequest{});
  if (page.status != 200) throw std::runtime_error("the sign-in page answered " + std::to_string(page.status));
  nlohmann::ordered_json body = credentials;
  body["state"] = options.state.value_or(page_state(page.body));
  RawRequest post;
  post.method = "POST";
  post.target = "/callback";
  post.headers.emplace_back("Content-Type", options.content_type);
  if (options.send_origin) post.headers.emplace_back("Origin", options.origin.value_or("http://localhost:" + std::to_string(port)));
  post.body = body.dump();
  return send_raw_http(port, post);
}

PlayOptions with_state(std::string state) {
  PlayOptions o;
  o.state = std::move(state);
  return o;
}

PlayOptions with_content_type(std::string content_type) {
  PlayOptions o;
  o.content_type = std::move(content_type);
  return o;
}

PlayOptions with_origin(std::string origin) {
  PlayOptions o;
  o.origin = std::move(origin);
  return o;
}

LogCapture::LogCapture() : sink_(std::make_shared<RecordingSink>()), log_dir_(std::make_unique<TempDir>()) {
  logger::set_log_dir(log_dir_->path());
  logger::setup_logging(spdlog::level::debug);
  logger::add_sink(sink_);
}

LogCapture::~LogCapture() {
  logger::remove_sink(sink_);
  logger::reset_for_tests();
  logger::set_log_dir({});
}

std::vector<std::string> LogCapture::lines() const { return sink_->level_lines(); }

bool LogCapture::contains(std::string_view text) const {
  for (const auto& l : sink_->level_lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string LogCapture::all() const {
  std::string out;
  for (const auto& l : sink_->level_lines()) out += l + "\n";
  return out;
}

}  // namespace zembra::testkit
