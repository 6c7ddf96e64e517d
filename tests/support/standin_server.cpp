#include "support/standin_server.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/crypto/sealed_box.hpp"
#include "support/waits.hpp"

extern char** environ;

namespace zembra::testkit {

std::filesystem::path standin_binary() {
  if (const char* dir = std::getenv("ZEMBRA_TEST_BIN_DIR"); dir != nullptr && *dir != '\0') {
    return std::filesystem::path(dir) / "zembra-standin";
  }
  // The link names the running test program itself, so the result does not depend on the working
  // directory.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zembra-standin";
}

namespace {

// export NAME='value' (with '\'' for quotes inside)
std::optional<std::pair<std::string, std::string>> parse_export(const std::string& line) {
  if (line.rfind("export ", 0) != 0) return std::nullopt;
  auto eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  // "export " has 7 characters. In export A='x y' the equals sign is at 8, so the name is
  // substr(7, 1), "A".
  std::string name = line.substr(7, eq - 7);
  std::string quoted = line.substr(eq + 1);
  std::string value;
  bool in_quote = false;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '\'') {
      in_quote = !in_quote;
    } else if (!in_quote && c == '\\' && i + 1 < quoted.size()) {
      // Outside quotes a backslash takes the next character literally. 'it'\''s' closes the quote
      // after "it", adds the escaped quote, reopens, and yields it's.
      value += quoted[++i];
    } else {
      value += c;
    }
  }
  return std::make_pair(name, value);
}

}  // namespace

StandinServer::StandinServer(const Json& seed, std::vector<std::string> extra_args) {
  temp_ = std::make_unique<TempDir>();
  // The server stops when our end of its standard input closes, also when this process dies.
  std::vector<std::string> args = {standin_binary().string(), "--port", "0", "--exit-with-stdin"};
  if (!seed.is_null()) {
    auto path = temp_->write("seed.json", seed.dump());
    args.push_back("--seed");
    args.push_back(path.string());
  }
  for (auto& a : extra_args) args.push_back(std::move(a));

  int out[2];
  int in[2];
  // Close-on-exec keeps the original pipe ends out of the child, while the copies made by dup2
  // stay open there. If the child inherited the write end of its own input, it would never see
  // that input close.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  stdin_fd_ = in[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must therefore stay unchanged until the
  // spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  // The child's pipe ends are closed next in this process. If out[1] stayed open here, a child
  // that died early would never produce end of file on out[0].
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(stdin_fd_);
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }

  // Read the export lines up to the ready line (generous limit for a loaded machine).
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + kConditionLimit;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // The 200 ms limit brings the loop back to its deadline check even when the child prints
    // nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    // End of file before the ready line means the child has closed its output; the failure branch
    // below then cleans up.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    // One read may hold several lines or end inside one. Complete lines are consumed here and the
    // rest waits in the buffer for the next read.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (auto kv = parse_export(line)) environment_.push_back(*kv);
      if (line.rfind("# zembra-standin ready ", 0) == 0) {
        // The ready prefix is 23 characters long; what follows is the base URL.
        base_url_ = line.substr(23);
        ready = true;
      }
    }
  }
  ::close(out[0]);  // the server's later writes (none expected) would get EPIPE, which it ignores
  if (!ready) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // A constructor that throws gets no destructor call, so the child is killed and reaped and the
    // descriptors are closed right here.
    pid_ = -1;
    ::close(stdin_fd_);
    throw std::runtime_error("zembra-standin did not start (" + args[0] + ")");
  }
  port_ = std::stoi(base_url_.substr(base_url_.rfind(':') + 1));
}

StandinServer::~StandinServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Polls for about 5 seconds (100 times 50 ms) before falling back to SIGKILL, so a child that
    // hangs cannot block the test run.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // It stops with 0; anything else (in a sanitizer build, a leak found at its exit, reported
        // on this program's standard error) fails the test that ran it.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
          ADD_FAILURE() << "zembra-standin ended with " << (WIFEXITED(status) ? "status " : "signal ")
                        << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

std::string StandinServer::env(std::string_view name) const {
  for (const auto& [n, v] : environment_) {
    if (n == name) return v;
  }
  throw std::out_of_range("the stand-in printed no " + std::string(name));
}

StandinServer::Json StandinServer::control(std::string_view method, std::string_view path, const Json& body) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(30);
  client.set_read_timeout(30);
  const std::string p(path);
  const std::string text = body.is_null() ? std::string() : body.dump();
  // Any method other than GET and DELETE goes out as POST, and only POST carries the body.
  httplib::Result result = method == "GET"      ? client.Get(p)
                           : method == "DELETE" ? client.Delete(p)
                                                : client.Post(p, text, "application/json");
  // An empty result means no HTTP reply arrived at all; error statuses are handled separately
  // below.
  if (!result) throw std::runtime_error("stand-in control request failed: " + std::string(path));
  if (result->status < 200 || result->status > 299) {
    throw std::runtime_error("stand-in control request " + std::string(path) + " answered " +
                             std::to_string(result->status) + ": " + result->body);
  }
  // The reply must be JSON even for calls whose result is ignored, because parse throws on an
  // empty body.
  return Json::parse(result->body);
}

StandinServer::Json StandinServer::requests() const { return control("GET", "/_standin/requests")["requests"]; }
void StandinServer::clear_requests() const { control("DELETE", "/_standin/requests"); }
void StandinServer::script(const Json& reply) const { control("POST", "/_standin/script", reply); }
void StandinServer::script_reply(std::string_view method, std::string_view path, int status,
                                 const Json& body) const {
  Json reply = Json::object();
  reply["method"] = std::string(method);
  reply["path"] = std::string(path);
  reply["status"] = status;
  // The body "oops" is stored under "body", while {"a": 1} is stored under "json".
  reply[body.is_string() ? "body" : "json"] = body;
  script(reply);
}
void StandinServer::clear_scripts() const { control("DELETE", "/_standin/script"); }
StandinServer::Json StandinServer::mint_tokens(const Json& request) const {
  return control("POST", "/_standin/tokens", request);
}
StandinServer::Json StandinServer::documents() const { return control("GET", "/_standin/documents")["documents"]; }
void StandinServer::seed(const Json& seed) const { control("POST", "/_standin/seed", seed); }

StandinEnvironment::StandinEnvironment(const StandinServer& server) {
  for (const auto& [name, value] : server.environment()) vars_.push_back(std::make_unique<ScopedEnv>(name, value));
}

std::vector<nlohmann::ordered_json> analytics_events(const StandinServer& server) {
  std::vector<nlohmann::ordered_json> events;
  for (const auto& r : server.requests()) {
    if (r.value("path", "").find("analytics") == std::string::npos || !r.contains("sealed_json")) continue;
    // A payload without "events" falls back to an empty array and adds nothing.
    for (const auto& e : r["sealed_json"].value("events", nlohmann::ordered_json::array())) events.push_back(e);
  }
  return events;
}

std::vector<std::string> analytics_event_names(const StandinServer& server) {
  std::vector<std::string> names;
  for (const auto& e : analytics_events(server)) names.push_back(e.value("name", ""));
  return names;
}

std::vector<std::string> header_names(const nlohmann::ordered_json& entry) {
  std::vector<std::string> names;
  // Headers are recorded as [name, value] pairs, not as an object, so their order and repeated
  // names survive.
  for (const auto& h : entry.at("headers")) names.push_back(h.at(0).get<std::string>());
  return names;
}

std::optional<std::string> header_value(const nlohmann::ordered_json& entry, std::string_view name) {
  for (const auto& h : entry.at("headers")) {
    const std::string n = h.at(0).get<std::string>();
    // The lengths are compared first because std::equal is given no end for the second range and
    // would read past a shorter name. The first matching header wins.
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return h.at(1).get<std::string>();
    }
  }
  return std::nullopt;
}

std::string make_jwt(const nlohmann::ordered_json& claims) {
  using crypto::sealed_box::to_base64url;
  // Produces the three dot-separated parts of a JWT; the last is a fixed word, so the token suits
  // only readers that skip signature checks.
  return to_base64url(R"({"alg":"none","typ":"JWT"})") + "." + to_base64url(claims.dump()) + ".signature";
}

}  // namespace zembra::testkit
