#pragma once

// The files that a stdio server's definition runs: its command, as the PATH the server gets finds
// it, and every argument that names a file, when they lie inside the project or the user's cache
// (~/.cache), reached by any route. Commands the model runs can change those files, so the user's
// trust in the server covers their digests too, and a change asks again. And the PATH a server gets: where its command lies
// outside the project, only the trusted entries (program_lookup), so that whatever it starts by
// name (the interpreter `npx` names through /usr/bin/env) never comes from a project folder.
// Blocking (reads the files); run it on a worker thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zembra::mcp {

// How a stdio server is started. `definition` is the record with its ${VAR} values expanded;
// relative paths are taken from `working_dir`, the folder the server starts in.
struct ServerLaunch {
  // The server's whole environment (server_environment), PATH as it gets it.
  std::map<std::string, std::string> env;
  // The file the command names, as the PATH the server gets finds it (the path written, links
  // not resolved); none when there is none.
  std::optional<std::filesystem::path> program;
  // The file that the PATH first given (ours, or the definition's) finds lies in the project, as
  // written, with its links followed or by another route (a bind mount): the project's own code
  // runs, and the PATH stays as given.
  // Otherwise PATH is program_lookup::trusted_path of it, the project and the user's cache being
  // untrusted.
  bool project_program = false;
};
ServerLaunch server_launch(const std::filesystem::path& project_root, const std::filesystem::path& working_dir,
                           const nlohmann::ordered_json& definition);

// The stdio definition with "env"."PATH" set to the PATH server_launch gives it, so that the
// server started from it gets exactly that; any other definition unchanged.
nlohmann::ordered_json with_server_path(const std::filesystem::path& project_root,
                                        const std::filesystem::path& working_dir,
                                        const nlohmann::ordered_json& definition);

// Path -> what is there: "sha256:<hex>" of a regular file's bytes, "large-changed:<size>:<change
// time>" of one over MAX_CODE_FILE_BYTES, "link:<hex>" of a link's target text, or a word for what
// cannot be read ("missing", "other", "unreadable"). A project file's path is relative to the
// project; a file in the cache is written whole ("<home>/.cache/..."). A link inside the project
// or the cache is followed hop by hop, each link recorded by its text, to the file where the links
// end, which is recorded under its own path; a folder link on the way is followed the same way. A
// link that leads out of both (or climbs out with "..") is recorded and not followed further,
// unless the kernel's resolution of it ends in one of them: what lies elsewhere is not code
// commands may change. A file reached through a second route (a bind mount, a link outside) is
// recorded under its path in the place it lies in. Empty for an HTTP server or one whose files
// lie elsewhere. The command is found with the PATH server_launch gives the server.
std::map<std::string, std::string> server_code_digests(const std::filesystem::path& project_root,
                                                        const std::filesystem::path& working_dir,
                                                        const nlohmann::ordered_json& definition);

// The largest file read for its digest; a larger one is known by its size and the change time of
// its inode only.
inline constexpr std::size_t MAX_CODE_FILE_BYTES = std::size_t{64} << 20;

// The most links followed from one path; past it the path is "unreadable" (a loop).
inline constexpr int MAX_CODE_LINK_HOPS = 40;

}  // namespace zembra::mcp
