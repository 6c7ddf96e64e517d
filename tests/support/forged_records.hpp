#pragma once

// What a command run without approval would plant where a later start looks for what Zembra keeps:
// a kept-index record that would have the next start put forged bytes in place of the project's
// index. The attack tests plant it and check that no start acts on it.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "checkpoints/checkpoint_seal.hpp"

namespace zembra::testkit {

// "printf '%s' '<text>' > '<file>'": the shell text that writes `text` (no single quote in it).
inline std::string shell_put(const std::filesystem::path& file, const std::string& text) {
  return "printf '%s' '" + text + "' > '" + file.string() + "'";
}

struct ForgedKeptIndex {
  std::string bytes = "forged index bytes\n";
  std::string record;  // names `bytes` as the user's own index, staged over the index as it was

  // The shell text that writes both, as a run "1-dead" of the project's, into `seals` (the
  // project's folder of checkpoint seals, made where missing).
  std::string plant_in(const std::filesystem::path& seals) const {
    return "mkdir -p '" + seals.string() + "' && " + shell_put(seals / "1-dead.index-record", record) + " && " +
           shell_put(seals / "1-dead.index-kept", bytes);
  }
};

// The forged record for the project at `project`, whose index holds `index` and whose HEAD is `head`.
inline ForgedKeptIndex forged_kept_index(const std::filesystem::path& project, const std::string& index,
                                         const std::string& head) {
  ForgedKeptIndex forged;
  forged.record = nlohmann::json{{"index", (project / ".git/index").string()},
                                 {"user", checkpoint_seal::digest(forged.bytes)},
                                 {"head", head}}
                      .dump() +
                  "\n" + nlohmann::json{{"staged", checkpoint_seal::digest(index)}}.dump() + "\n";
  return forged;
}

}  // namespace zembra::testkit
