#pragma once

// The stdio transport: the server runs as our child process, the leader of its own process group,
// with a minimal environment plus what its definition names; one JSON-RPC message per line on its
// standard input and output; its standard error goes to the null device, so it can never block.
// The stream ends when the server process exits, even while a process it started holds the pipes.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mcp/transport.hpp"

namespace zembra::mcp {

// A line longer than MAX_MESSAGE_BYTES is skipped: receive() throws OversizedMessage for it (with
// the id of the request it answers when that can be told) and the stream goes on.

struct StdioParameters {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // the whole environment of the server
};

// The server's environment: the variables a program needs to run (HOME, LOGNAME, PATH, SHELL,
// TERM, USER, LANG, LC_*, TMPDIR) from ours, then the definition's "env" over them. (The trust
// gate puts into that "env" the PATH a server run from outside the project gets: server_code.)
std::map<std::string, std::string> server_environment(const Json& configured_env);

// Starts the server. Throws proc::SpawnError (ENOENT when the command does not exist).
std::shared_ptr<Transport> open_stdio_transport(const StdioParameters& parameters);

// Pids of all live stdio servers we started.
std::vector<int> live_stdio_server_pids();
// Kills the process group of every live stdio server not yet reaped (a reaped server's group was
// killed before its reap). Async-signal-safe: the last resort of the crash handler and of the exit
// that skips destructors.
void kill_stdio_server_groups() noexcept;

}  // namespace zembra::mcp
