#include "sandbox_confinement.hpp"

#include <cstdlib>
#include <system_error>

#include "config/settings_store.hpp"
#include "env.hpp"
#include "logger.hpp"
#include "login.hpp"
#include "platform/landlock.hpp"

namespace zembra {

namespace fs = std::filesystem;

namespace {

auto confinement_log() { return logger::get("sandbox"); }

std::optional<SandboxConfinement>& forced_confinement() {
  static std::optional<SandboxConfinement> forced;
  return forced;
}

SandboxConfinement detect_confinement() {
  if (bwrap::usable()) {
    confinement_log()->info(
        "Commands run without the user's approval run under bubblewrap: the file system read-only but "
        "for the project, a private temporary folder and ~/.cache; no host sockets, terminal or network.");
    return SandboxConfinement::Bubblewrap;
  }
  if (landlock::abi_version() >= 1) {
    confinement_log()->warn(
        "bubblewrap cannot create its namespaces here: commands run without the user's approval run under "
        "Landlock (Landlock ABI {}), in a new session, and what they leave running is ended.",
        landlock::abi_version());
    return SandboxConfinement::Landlock;
  }
  confinement_log()->warn(
      "Neither bubblewrap nor Landlock is available: commands run without the user's approval are limited "
      "by the command policy alone.");
  return SandboxConfinement::None;
}

fs::path home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return home;
  return {};
}

fs::path real_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  return ec ? p : real;
}

}  // namespace

SandboxConfinement sandbox_confinement() {
  if (forced_confinement()) return *forced_confinement();
  static const SandboxConfinement detected = detect_confinement();
  return detected;
}

void force_sandbox_confinement(std::optional<SandboxConfinement> forced) { forced_confinement() = forced; }

std::map<std::string, std::optional<std::string>> sandbox_environment_scrub() {
  static const char* const names[] = {
      "TMUX", "TMUX_PANE", "STY", "ZELLIJ", "ZELLIJ_SESSION_NAME", "DBUS_SESSION_BUS_ADDRESS",
      "DBUS_SYSTEM_BUS_ADDRESS", "SSH_AUTH_SOCK", "SSH_AGENT_PID", "GPG_AGENT_INFO", "DISPLAY", "XAUTHORITY",
      "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_ID", "KRB5CCNAME", "DOCKER_HOST", "PULSE_SERVER",
      "SWAYSOCK", "I3SOCK", "KITTY_LISTEN_ON", "WEZTERM_UNIX_SOCKET", "NVIM", "NVIM_LISTEN_ADDRESS",
      "VSCODE_IPC_HOOK_CLI", "GNOME_KEYRING_CONTROL", "WINDOWID", "SESSION_MANAGER", "ATSPI_BUS_ADDRESS"};
  std::map<std::string, std::optional<std::string>> scrub;
  for (const char* name : names) scrub[name] = std::nullopt;
  return scrub;
}

bwrap::Spec sandbox_bwrap_spec(const fs::path& root, const fs::path& temp) {
  bwrap::Spec spec;
  const fs::path project = real_or_same(root);
  spec.private_folders = {"/tmp", "/var/tmp", "/run"};
  spec.writable.push_back(project);
  if (!temp.empty()) spec.writable.push_back(temp);
  const fs::path home = home_folder();
  if (!home.empty()) {
    std::error_code ec;
    fs::create_directories(home / ".cache", ec);  // tools expect to keep caches there
    spec.writable.push_back(real_or_same(home / ".cache"));
  }
  for (std::string_view name : {std::string_view(".git"), std::string_view(".zembra"), env::PROJECT_RC_FILE,
                                env::PROJECT_IGNORE_FILE})
    spec.read_only.push_back(project / std::string(name));
  if (!home.empty()) {
    for (const char* secret : {".ssh", ".gnupg", ".aws", ".netrc", ".config/gh", ".docker/config.json", ".kube",
                               ".git-credentials", ".config/git/credentials", ".pypirc", ".npmrc"})
      spec.hidden.push_back(home / secret);
  }
  try {
    const fs::path settings = config::user_settings_path();
    spec.hidden.push_back(settings);
    spec.hidden.push_back(settings.parent_path() / std::string(LOGIN_KEY_FILE));
  } catch (const std::exception&) {
    // No home folder: nothing there to hide.
  }
  spec.cwd = project;
  return spec;
}

}  // namespace zembra
