// zembra-standin: a loopback stand-in for the hosted backend.
//
//   zembra-standin [--port N] [--seed file.json] [--model-script turns.json] [--token-lifetime S]
//
// Prints `export ZEMBRA_...=...` lines that point Zembra at it, then "# zembra-standin ready <url>",
// and serves until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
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
  CLI11_PARSE(app, argc, argv);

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
    std::cout << "# zembra-standin ready " << server.state().base_url << std::endl;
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
