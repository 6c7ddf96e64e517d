#pragma once

// The files of the project that a stdio server's definition runs: its command, as the PATH the
// server gets finds it, and every argument that names a file, when they lie inside the project.
// Commands the model runs can change those files, so the user's trust in the server covers their
// digests too, and a change asks again. Blocking (reads the files); run it on a worker thread.

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace zembra::mcp {

// Project-relative path -> digest of what is there: "sha256:<hex>" of a regular file's bytes,
// "link:<hex>" of a link's target text (never followed), or a word for what cannot be read
// ("missing", "other", "unreadable"). Empty for an HTTP server or one run from outside the project.
// `definition` is the record with its ${VAR} values expanded; relative paths are taken from
// `working_dir`, the folder the server starts in.
std::map<std::string, std::string> project_code_digests(const std::filesystem::path& project_root,
                                                        const std::filesystem::path& working_dir,
                                                        const nlohmann::ordered_json& definition);

// The largest file read for its digest; a larger one is known by its size and change time only.
inline constexpr std::size_t MAX_CODE_FILE_BYTES = std::size_t{64} << 20;

}  // namespace zembra::mcp
