#pragma once

// Which confinement a command run without the user's approval gets, and what it consists of.
// Bubblewrap where the kernel lets it create namespaces: the file system read-only but for the
// project, a private temporary folder and ~/.cache; the project's settings, Zembra's own folder
// and the repository's metadata read-only; the user's credentials hidden; no host /tmp or /run; a
// new session, PID, network and IPC namespace. Otherwise Landlock write rules with a new session,
// and every process the command leaves behind is ended afterwards. Without either, the command
// policy alone. In every case the environment is stripped of pointers to outside services.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/bwrap.hpp"

namespace zembra {

enum class SandboxConfinement { Bubblewrap, Landlock, None };

// Found out at the first call (bubblewrap is tried once) and said once in the log.
SandboxConfinement sandbox_confinement();

// Test seam: makes sandbox_confinement() answer `forced` (nullopt: detect again as usual).
void force_sandbox_confinement(std::optional<SandboxConfinement> forced);

// Environment entries removed for a confined command: terminal multiplexers, the session bus,
// agents, display servers, the runtime folder, credential caches.
std::map<std::string, std::optional<std::string>> sandbox_environment_scrub();

// The bubblewrap layout for a command in `root` with the private temporary folder `temp`.
bwrap::Spec sandbox_bwrap_spec(const std::filesystem::path& root, const std::filesystem::path& temp);

}  // namespace zembra
