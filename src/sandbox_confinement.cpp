/*
 * Decides how commands run without approval are confined, and builds what that confinement needs.
 * Detection tries bubblewrap, then Landlock, then settles for none, and keeps its answer for the
 * process, as does the separate choice of how surviving processes are ended; a forced value
 * overrides either one. The remaining functions compute plain data: the environment entries to
 * drop, the writable folders, the hidden paths and, from the last two, the bubblewrap layout.
 * Paths are resolved before they are compared, because containment is decided by their components
 * alone.
 */
#include "sandbox_confinement.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <system_error>

#include "config/settings_store.hpp"
#include "env.hpp"
#include "logger.hpp"
#include "login.hpp"
#include "platform/cgroup.hpp"
#include "platform/landlock.hpp"
#include "platform/user_home.hpp"

// POSIX leaves it to the program to declare this array; the scrub reads it when the caller passes
// no names.
extern char** environ;

namespace zembra {

namespace fs = std::filesystem;

namespace {

auto confinement_log() { return logger::get("sandbox"); }

// Handing out a reference to the function's static lets the setter and the getter below share one
// object without a global variable.
std::optional<SandboxConfinement>& forced_confinement() {
  static std::optional<SandboxConfinement> forced;
  return forced;
}

std::optional<SurvivorEnding>& forced_survivor_ending() {
  static std::optional<SurvivorEnding> forced;
  return forced;
}

// The order is the preference: signal scoping in Landlock first, a cgroup next, and the search
// only where neither is there. The static runs the probes once, so the answer stays the same for
// the process.
SurvivorEnding detected_survivor_ending() {
  static const SurvivorEnding found = [] {
    if (landlock::scopes_signals()) return SurvivorEnding::LandlockDomain;
    if (cgroup::KillGroup::available()) return SurvivorEnding::CgroupKill;
    return SurvivorEnding::Search;
  }();
  return found;
}

// Each branch logs its outcome as it returns; the message appears once because the only caller
// keeps the result in a static.
SandboxConfinement detect_confinement() {
  if (bwrap::usable()) {
    confinement_log()->info(
        "Commands run without the user's approval run under bubblewrap: the file system read-only but "
        "for the project, a private temporary folder and ~/.cache; no host socket, terminal, network or "
        "capability.");
    return SandboxConfinement::Bubblewrap;
  }
  if (landlock::abi_version() >= 1) {
    // Takes the detected ending, not a forced one, so the message describes what this kernel
    // offers.
    const SurvivorEnding ending = detected_survivor_ending();
    confinement_log()->warn(
        "bubblewrap cannot create its namespaces here: commands run without the user's approval run under "
        "Landlock (Landlock ABI {}) with no capability and no unix socket, in a new session, and {}",
        landlock::abi_version(),
        ending == SurvivorEnding::LandlockDomain
            ? "in a Landlock domain of their own: every process they start is killed at once when they end."
        : ending == SurvivorEnding::CgroupKill
            ? "in a cgroup of their own: every process they start is killed at once when they end."
            : "what they leave running is looked for and ended when they end; this kernel's Landlock cannot scope "
              "signals and no cgroup can be made here, so a process that keeps changing its PID can outrun that "
              "search and live on.");
    return SandboxConfinement::Landlock;
  }
  confinement_log()->warn(
      "Neither bubblewrap nor Landlock is available: commands run without the user's approval are limited "
      "by the command policy alone.");
  return SandboxConfinement::None;
}

// canonical() fails on a path that does not exist; the path then comes back unchanged, possibly
// with links still in it, instead of an exception.
fs::path real_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  return ec ? p : real;
}

// lstat does not follow a final link, so a link to a folder answers false.
bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_socket_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether `p` is `folder` or lies beneath it (both absolute and free of links).
bool lies_within(const fs::path& p, const fs::path& folder) {
  // Compares whole components, not characters: /home/u/proj2 is not within /home/u/proj, since
  // "proj2" differs from "proj", although the text is a prefix. A path equal to the folder counts
  // as within it.
  auto pi = p.begin();
  for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

// Whether an environment variable's name says it holds a secret.
bool names_a_secret(std::string_view name) {
  std::string upper(name);
  // The cast matters: toupper is undefined for a negative char, which a byte above 127 can be.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const parts[] = {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "API_KEY", "APIKEY",
                                      "ACCESS_KEY", "PRIVATE_KEY", "AUTH_KEY"};
  // A match anywhere in the name is enough: "github_token" becomes "GITHUB_TOKEN" and is caught by
  // TOKEN.
  for (const char* part : parts)
    if (upper.find(part) != std::string::npos) return true;
  // The prefix alone decides here, so AWS_REGION goes too, though its name holds none of the parts
  // above.
  if (upper.starts_with("AWS_") || upper.starts_with("AZURE_")) return true;
  // Zembra's own: keys and sign-in values are secrets, its other settings are not.
  return upper.starts_with("ZEMBRA_") && (upper.find("KEY") != std::string::npos || upper.find("AUTH") != std::string::npos);
}

}  // namespace

SandboxConfinement sandbox_confinement() {
  if (forced_confinement()) return *forced_confinement();
  // Reached only when nothing is forced, so a forced value avoids the probing and its log line.
  // Clearing the forced value returns this kept result and does not probe again.
  static const SandboxConfinement detected = detect_confinement();
  return detected;
}

void force_sandbox_confinement(std::optional<SandboxConfinement> forced) { forced_confinement() = forced; }

SurvivorEnding sandbox_survivor_ending() {
  if (forced_survivor_ending()) return *forced_survivor_ending();
  return detected_survivor_ending();
}

void force_sandbox_survivor_ending(std::optional<SurvivorEnding> forced) { forced_survivor_ending() = forced; }

std::map<std::string, std::optional<std::string>> sandbox_environment_scrub(const std::vector<std::string>& names) {
  static const char* const pointers[] = {
      "TMUX", "TMUX_PANE", "STY", "ZELLIJ", "ZELLIJ_SESSION_NAME", "DBUS_SESSION_BUS_ADDRESS",
      "DBUS_SYSTEM_BUS_ADDRESS", "SSH_AUTH_SOCK", "SSH_AGENT_PID", "GPG_AGENT_INFO", "DISPLAY", "XAUTHORITY",
      "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_ID", "KRB5CCNAME", "DOCKER_HOST", "PULSE_SERVER",
      "SWAYSOCK", "I3SOCK", "KITTY_LISTEN_ON", "WEZTERM_UNIX_SOCKET", "NVIM", "NVIM_LISTEN_ADDRESS",
      "VSCODE_IPC_HOOK_CLI", "GNOME_KEYRING_CONTROL", "WINDOWID", "SESSION_MANAGER", "ATSPI_BUS_ADDRESS",
      "GOOGLE_APPLICATION_CREDENTIALS", "CONTAINER_HOST", "PODMAN_HOST", "LXD_SOCKET"};
  std::map<std::string, std::optional<std::string>> scrub;
  // These go in whether or not they are set; nullopt marks an entry to remove.
  for (const char* name : pointers) scrub[name] = std::nullopt;
  std::vector<std::string> present = names;
  // An empty list means the process's own environment. The name ends at the first '=', so "A=b=c"
  // yields "A"; an entry without one is skipped.
  if (present.empty())
    for (char** e = environ; e && *e; ++e)
      if (const char* eq = std::strchr(*e, '=')) present.emplace_back(*e, static_cast<std::size_t>(eq - *e));
  for (const auto& name : present)
    if (names_a_secret(name)) scrub[name] = std::nullopt;
  return scrub;
}

// The project comes first, then the temporary folder if one is given, then ~/.cache where a home
// folder is known.
std::vector<fs::path> sandbox_writable_folders(const fs::path& root, const fs::path& temp) {
  std::vector<fs::path> writable = {real_or_same(root)};
  if (!temp.empty()) writable.push_back(temp);
  if (const fs::path home = user_home::home_folder(); !home.empty()) {
    std::error_code ec;
    // Must come before real_or_same, which can resolve only what exists. A failure is ignored and
    // the path is listed all the same.
    fs::create_directories(home / ".cache", ec);  // tools expect to keep caches there
    writable.push_back(real_or_same(home / ".cache"));
  }
  return writable;
}

std::vector<fs::path> sandbox_hidden_files(const fs::path& home) {
  static const char* const secrets[] = {
      // Keys and agents.
      ".ssh", ".gnupg", ".password-store", ".local/share/keyrings", ".config/op", ".config/Bitwarden",
      ".config/sops", ".vault-token",
      // Clouds and clusters.
      ".aws", ".azure", ".config/gcloud", ".kube", ".oci", ".config/doctl", ".s3cfg", ".boto", ".config/rclone",
      ".terraform.d/credentials.tfrc.json", ".docker/config.json", ".dockercfg", ".config/containers/auth.json",
      // Code hosts and package registries.
      ".netrc", ".git-credentials", ".config/git/credentials", ".config/gh", ".config/hub", ".pypirc", ".npmrc",
      ".yarnrc", ".yarnrc.yml", ".cargo/credentials", ".cargo/credentials.toml", ".gem/credentials",
      ".m2/settings.xml", ".m2/settings-security.xml", ".gradle/gradle.properties", ".nuget/NuGet/NuGet.Config",
      ".composer/auth.json", ".config/composer/auth.json",
      // Databases.
      ".pgpass", ".my.cnf", ".mylogin.cnf",
      // Shell and REPL histories.
      ".bash_history", ".zsh_history", ".zhistory", ".histfile", ".sh_history", ".local/share/fish",
      ".python_history", ".node_repl_history", ".psql_history", ".mysql_history", ".sqlite_history",
      ".irb_history", ".pry_history", ".rediscli_history", ".lesshst", ".viminfo", ".local/share/nvim/shada",
      // Browser profiles and mail.
      ".mozilla", ".thunderbird", ".config/google-chrome", ".config/chromium", ".config/BraveSoftware",
      ".config/microsoft-edge", ".config/vivaldi", ".config/opera"};
  std::vector<fs::path> hidden;
  // Entries are listed without checking that they exist, so the consumer must cope with missing
  // ones.
  if (!home.empty())
    for (const char* secret : secrets) hidden.push_back(home / secret);
  try {
    // Fetched before anything is pushed: if it throws, the list keeps the home entries and gains
    // neither the settings file nor the key file beside it.
    const fs::path settings = config::user_settings_path();
    hidden.push_back(settings);
    hidden.push_back(settings.parent_path() / std::string(LOGIN_KEY_FILE));
  } catch (const std::exception&) {
    // No home folder: nothing there to hide.
  }
  return hidden;
}

bwrap::Spec sandbox_bwrap_spec(const fs::path& root, const fs::path& temp, const std::vector<fs::path>& nested_git,
                               const std::vector<fs::path>& sockets) {
  bwrap::Spec spec;
  const fs::path project = real_or_same(root);
  spec.private_folders = {"/tmp", "/var/tmp", "/run"};
  spec.writable = sandbox_writable_folders(root, temp);
  // These lie inside the project, which is in the writable list, so they need read-only entries of
  // their own.
  for (std::string_view name : {std::string_view(".git"), std::string_view(".zembra"), env::PROJECT_RC_FILE,
                                env::PROJECT_IGNORE_FILE})
    spec.read_only.push_back(project / std::string(name));
  // Paths must be relative to the project: joining an absolute one would discard the project
  // prefix.
  for (const auto& rel : nested_git) spec.read_only.push_back(project / rel);
  spec.hidden = sandbox_hidden_files(user_home::home_folder());

  // Connecting to a socket is no write, so a read-only mount does not stop it: every socket the
  // kernel lists outside the project and the private temporary folder gets /dev/null bound over it.
  // Those under a private or hidden folder are gone anyway (and cannot be bound over there).
  std::vector<fs::path> gone(spec.private_folders.begin(), spec.private_folders.end());
  // Only real folders can have sockets beneath them; hidden files and links are left out.
  for (const auto& h : spec.hidden)
    if (is_folder(h)) gone.push_back(real_or_same(h));
  const fs::path real_temp = temp.empty() ? fs::path() : real_or_same(temp);
  for (const auto& socket : sockets) {
    std::error_code ec;
    // Resolving first makes the containment tests valid: where /var/run links to /run,
    // /var/run/x.sock becomes /run/x.sock and is found under a private folder. A socket that has
    // vanished fails here and is skipped.
    const fs::path real = fs::canonical(socket, ec);
    if (ec || !is_socket_file(real)) continue;
    // Sockets of the project and of its temporary folder stay reachable. A temp that is empty must
    // be excluded, since an empty folder has no components and would contain every path.
    if (lies_within(real, project) || (!real_temp.empty() && lies_within(real, real_temp))) continue;
    if (std::any_of(gone.begin(), gone.end(), [&](const fs::path& g) { return lies_within(real, g); })) continue;
    spec.masked_sockets.push_back(real);
  }
  spec.cwd = project;
  return spec;
}

}  // namespace zembra
