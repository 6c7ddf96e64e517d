// zembra-standin: a loopback stand-in for the hosted backend.
//
//   zembra-standin [--port N] [--seed file.json] [--model-script turns.json] [--token-lifetime S]
//                  [--background]
//
// Prints `export ZEMBRA_...=...` lines that point Zembra at it, then "# zembra-standin ready <url>",
// and serves until SIGINT or SIGTERM. With --background the command returns once those lines are
// out and the server goes on in a session of its own, so `eval "$(zembra-standin --background |
// grep ^export)"` sets the variables in the calling shell.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "standin.hpp"

namespace {

std::string shell_quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Splits off the serving process before any thread exists. The caller returns (in the child) with
// the write end of a pipe that stands in for standard output until the ready line is out; the
// parent copies what comes through it to its own standard output and exits: 0 once the ready line
// came, else with the child's failure.
int split_off_server() {
  int lines[2];
  if (::pipe(lines) != 0) {
    std::perror("zembra-standin: pipe");
    std::exit(2);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("zembra-standin: fork");
    std::exit(2);
  }
  if (pid == 0) {
    ::close(lines[0]);
    ::setsid();  // no terminal: Ctrl+C in the shell that started it does not reach it
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    return lines[1];
  }
  ::close(lines[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(lines[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
  }
  std::fflush(stdout);
  if (text.find("# zembra-standin ready ") != std::string::npos) std::exit(0);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) != 0)
    std::exit(WEXITSTATUS(status));
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Loopback stand-in for the Zembra backend"};
  standin::Settings settings;
  std::string seed_path;
  app.add_option("--host", settings.host, "IPv4 address to bind (default 127.0.0.1)");
  app.add_option("--port", settings.port, "port to bind (0: any free port)");
  app.add_option("--seed", seed_path, "JSON file with users and documents to start with");
  std::string model_script_path;
  app.add_option("--model-script", model_script_path, "JSON file of scripted model turns the relays answer from");
  app.add_option("--api-key", settings.api_key, "web API key the token and identity services expect");
  app.add_option("--client-key", settings.client_key, "client key the cloud functions expect");
  app.add_option("--project-id", settings.project_id, "project identifier of the document root");
  app.add_option("--token-lifetime", settings.token_lifetime_seconds, "seconds an ID token lives");
  bool watch_stdin = false;
  app.add_flag("--exit-with-stdin", watch_stdin, "stop when standard input closes (the parent went away)");
  bool background = false;
  app.add_flag("--background", background,
               "serve in the background: return once the export lines are printed (they name the "
               "server's process id as ZEMBRA_STANDIN_PID)");
  CLI11_PARSE(app, argc, argv);
  const int lines_fd = background ? split_off_server() : -1;
  if (lines_fd >= 0) ::dup2(lines_fd, STDOUT_FILENO);

  // Every thread inherits the blocked signals; the main thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    standin::Standin server(settings);
    if (!seed_path.empty()) {
      std::ifstream in(seed_path, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read the seed file " + seed_path);
      std::stringstream text;
      text << in.rdbuf();
      standin::apply_seed(server.state(), standin::Json::parse(text.str()));
    }
    if (!model_script_path.empty()) {
      std::ifstream in(model_script_path, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read the model script " + model_script_path);
      std::stringstream text;
      text << in.rdbuf();
      standin::load_model_script(server.state(), standin::Json::parse(text.str(), nullptr, true, true));
    }
    server.start();
    for (const auto& [name, value] : server.environment()) {
      std::cout << "export " << name << "=" << shell_quote(value) << "\n";
    }
    if (background) std::cout << "export ZEMBRA_STANDIN_PID=" << ::getpid() << "\n";
    std::cout << "# zembra-standin ready " << server.state().base_url << std::endl;
    if (lines_fd >= 0) {
      // The caller has what it waits for; nothing more goes to its pipe.
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) ::dup2(null, STDOUT_FILENO);
      ::close(lines_fd);
    }
    if (watch_stdin) {
      std::thread([] {
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        ::kill(::getpid(), SIGTERM);
      }).detach();
    }
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "zembra-standin: " << e.what() << std::endl;
    return 2;
  }
  return 0;
}
