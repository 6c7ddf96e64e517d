#include "sandbox/sandbox_confinement.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <system_error>

#include "account/login.hpp"
#include "config/settings_store.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "platform/confine/landlock.hpp"
#include "platform/files/mount_table.hpp"
#include "platform/files/user_home.hpp"
#include "platform/git/git_metadata.hpp"
#include "platform/process/cgroup.hpp"

extern char** environ;

namespace zembra {

namespace fs = std::filesystem;

namespace {

auto confinement_log() { return logger::get("sandbox"); }

std::optional<SandboxConfinement>& forced_confinement() {
  static std::optional<SandboxConfinement> forced;
  return forced;
}

std::optional<SurvivorEnding>& forced_survivor_ending() {
  static std::optional<SurvivorEnding> forced;
  return forced;
}

// The ways that need no Landlock domain: a cgroup of the command's own, else the search.
SurvivorEnding ending_without_domain() {
  static const SurvivorEnding found =
      cgroup::KillGroup::available() ? SurvivorEnding::CgroupKill : SurvivorEnding::Search;
  return found;
}

std::atomic<bool> g_domain_kill_unproven{false};

SurvivorEnding detected_survivor_ending() {
  static const SurvivorEnding found =
      landlock::scopes_signals() ? SurvivorEnding::LandlockDomain : ending_without_domain();
  return g_domain_kill_unproven && found == SurvivorEnding::LandlockDomain ? ending_without_domain() : found;
}

SandboxConfinement detect_confinement() {
  if (bwrap::usable()) {
    confinement_log()->info(
        "Commands run without the user's approval run under bubblewrap: the file system read-only but "
        "for the project, a private temporary folder and ~/.cache; no unix socket, keyring, terminal, network "
        "or capability.");
    return SandboxConfinement::Bubblewrap;
  }
  if (landlock::abi_version() >= 1) {
    const SurvivorEnding ending = detected_survivor_ending();
    confinement_log()->warn(
        "bubblewrap cannot create its namespaces here: commands run without the user's approval run under "
        "Landlock (Landlock ABI {}) with no capability, unix socket or keyring, in a new session, and {}",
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

fs::path real_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  return ec ? p : real;
}

// Whether an environment variable's name says it holds a secret. PWD and OLDPWD are the shell's
// working folders, not passwords; any other name holding PWD is taken for one.
bool names_a_secret(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const parts[] = {"TOKEN",       "SECRET",   "PASSWORD", "PASSWD",     "CREDENTIAL",
                                      "API_KEY",     "APIKEY",   "ACCESS_KEY", "PRIVATE_KEY", "AUTH_KEY",
                                      "WEBHOOK",     "AUTH_CONFIG"};
  for (const char* part : parts)
    if (upper.find(part) != std::string::npos) return true;
  if (upper.find("PWD") != std::string::npos && upper != "PWD" && upper != "OLDPWD") return true;
  for (const char* suffix : {"_PAT", "_JWT", "_DSN"})
    if (upper.ends_with(suffix)) return true;
  // Zembra's own settings name its backend and its keys: none is the command's business.
  for (const char* prefix : {"AWS_", "AZURE_", "ZEMBRA_"})
    if (upper.starts_with(prefix)) return true;
  return false;
}

// Whether a value holds a URL with a password in it ("postgres://user:secret@host/db"), anywhere
// in it (a list of URLs, say).
bool holds_url_password(std::string_view value) {
  for (std::size_t at = value.find("://"); at != std::string_view::npos; at = value.find("://", at + 3)) {
    // The scheme before it: letters, digits, '+', '-', '.'.
    std::size_t start = at;
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(value[start - 1])) || value[start - 1] == '+' ||
                         value[start - 1] == '-' || value[start - 1] == '.'))
      --start;
    if (start == at) continue;
    // The user information ends at the first '@'. A password is often written unescaped, so a '/',
    // '?' or '#' in it is allowed for: taking a harmless value for a secret costs little.
    const std::string_view rest = value.substr(at + 3);
    const std::string_view url = rest.substr(0, rest.find_first_of(" \t\n"));
    const std::size_t userinfo_end = url.find('@');
    if (userinfo_end != std::string_view::npos && url.substr(0, userinfo_end).find(':') != std::string_view::npos)
      return true;
  }
  return false;
}

// Whether `path` is `folder` or lies in it, by their texts (both absolute and without links, as the
// mount table and the layout give them).
bool lies_in(const fs::path& path, const fs::path& folder) {
  const fs::path rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// The host's mounts of a POSIX message queue file system that a command under `spec` would see.
// Opening a queue's file there, to read, gives a descriptor of the host's queue: its messages and
// its notification are the user's programs', whatever IPC namespace the command has. `--ro-bind /
// /` shows every mount below, wherever it lies, and so do the project's and the other folders'
// binds; left out are only those no bind shows again under what the layout replaces (/dev, /proc,
// the private folders), and those another mount covers on the host (the command's tree is a copy
// of this one, so it covers them there too; the file-system type at the path tells).
std::vector<fs::path> queue_mounts_in_view(const bwrap::Spec& spec) {
  constexpr long kQueueFileSystem = 0x19800202;  // its statfs type; no kernel header names it
  std::vector<fs::path> found;
  const auto table = mount_table::current();
  for (const mount_table::Mount& m : *table) {
    if (m.type != "mqueue" || !m.mount_point.is_absolute()) continue;
    const fs::path& at = m.mount_point;
    auto under_any = [&](const std::vector<fs::path>& folders) {
      return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return lies_in(at, f); });
    };
    const bool replaced = lies_in(at, "/dev") || lies_in(at, "/proc") || under_any(spec.private_folders);
    if (replaced && !under_any(spec.writable) && !under_any(spec.read_only)) continue;
    struct statfs st {};
    if (::statfs(at.c_str(), &st) != 0 || st.f_type != kQueueFileSystem) continue;
    if (std::find(found.begin(), found.end(), at) == found.end()) found.push_back(at);
  }
  return found;
}

}  // namespace

SandboxConfinement sandbox_confinement() {
  if (forced_confinement()) return *forced_confinement();
  static const SandboxConfinement detected = detect_confinement();
  return detected;
}

void force_sandbox_confinement(std::optional<SandboxConfinement> forced) { forced_confinement() = forced; }

SurvivorEnding sandbox_survivor_ending() {
  if (forced_survivor_ending()) return *forced_survivor_ending();
  return detected_survivor_ending();
}

SurvivorEnding sandbox_domain_kill_unproven() {
  const SurvivorEnding next = ending_without_domain();
  if (!g_domain_kill_unproven.exchange(true))
    confinement_log()->warn(
        "A kill across a sandboxed command's Landlock domain could not be proven to stay inside it: {}",
        next == SurvivorEnding::CgroupKill
            ? "commands run in a cgroup of their own instead, killed whole when they end."
            : "what commands leave running is looked for and ended instead, and a process that keeps changing its "
              "PID can outrun that search and live on.");
  return next;
}

void force_sandbox_survivor_ending(std::optional<SurvivorEnding> forced) { forced_survivor_ending() = forced; }

std::map<std::string, std::optional<std::string>> sandbox_environment_scrub(
    const std::map<std::string, std::string>& environment) {
  static const char* const pointers[] = {
      "TMUX", "TMUX_PANE", "STY", "ZELLIJ", "ZELLIJ_SESSION_NAME", "DBUS_SESSION_BUS_ADDRESS",
      "DBUS_SYSTEM_BUS_ADDRESS", "SSH_AUTH_SOCK", "SSH_AGENT_PID", "GPG_AGENT_INFO", "DISPLAY", "XAUTHORITY",
      "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_ID", "KRB5CCNAME", "DOCKER_HOST", "PULSE_SERVER",
      "SWAYSOCK", "I3SOCK", "KITTY_LISTEN_ON", "WEZTERM_UNIX_SOCKET", "NVIM", "NVIM_LISTEN_ADDRESS",
      "VSCODE_IPC_HOOK_CLI", "GNOME_KEYRING_CONTROL", "WINDOWID", "SESSION_MANAGER", "ATSPI_BUS_ADDRESS",
      "GOOGLE_APPLICATION_CREDENTIALS", "CONTAINER_HOST", "PODMAN_HOST", "LXD_SOCKET"};
  std::map<std::string, std::optional<std::string>> scrub;
  for (const char* name : pointers) scrub[name] = std::nullopt;
  for (const auto& [name, value] : environment)
    if (names_a_secret(name) || holds_url_password(value)) scrub[name] = std::nullopt;
  return scrub;
}

std::map<std::string, std::optional<std::string>> sandbox_environment_scrub() {
  std::map<std::string, std::string> environment;
  for (char** e = environ; e && *e; ++e)
    if (const char* eq = std::strchr(*e, '='))
      environment.emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
  return sandbox_environment_scrub(environment);
}

SandboxWritablePlaces sandbox_writable_places(const fs::path& root) {
  SandboxWritablePlaces places;
  places.folders.push_back(real_or_same(root));
  if (const fs::path home = user_home::home_folder(); !home.empty()) {
    std::error_code ec;
    fs::create_directories(home / ".cache", ec);  // tools expect to keep caches there
    places.folders.push_back(real_or_same(home / ".cache"));
  }
  places.temp_folder = sandbox_writable_temp_folder();
  return places;
}

fs::path sandbox_writable_temp_folder() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

std::vector<fs::path> sandbox_writable_folders(const fs::path& root, const fs::path& temp) {
  std::vector<fs::path> writable = sandbox_writable_places(root).folders;
  // The temporary folder's part: the command's private folder alone.
  if (!temp.empty()) writable.insert(writable.begin() + 1, temp);
  return writable;
}

std::vector<fs::path> sandbox_hidden_files(const fs::path& home) {
  static const char* const secrets[] = {
      // Keys, agents, password managers and keyrings.
      ".ssh", ".gnupg", ".password-store", ".local/share/keyrings", ".local/share/kwalletd", ".pki", ".config/op",
      ".config/1Password", ".config/Bitwarden", ".config/Bitwarden CLI", ".config/sops", ".vault-token", ".env",
      // Clouds and clusters.
      ".aws", ".azure", ".config/gcloud", ".kube", ".oci", ".config/doctl", ".s3cfg", ".boto", ".config/rclone",
      ".terraform.d/credentials.tfrc.json", ".terraformrc", ".docker/config.json", ".dockercfg",
      ".config/containers/auth.json", ".databrickscfg", ".config/configstore/firebase-tools.json",
      ".pulumi/credentials.json", ".config/flyctl", ".fly/config.yml", ".config/netlify", ".netlify/config.json",
      ".local/share/com.vercel.cli", ".wrangler/config", ".config/.wrangler/config", ".config/hcloud", ".config/scw",
      ".aliyun", ".config/linode-cli", ".bluemix", ".config/helm/registry", ".config/helm/repositories.yaml",
      ".circleci/cli.yml", ".config/stripe", ".config/ngrok", ".ngrok2", ".sentryclirc",
      // Model hubs and AI services.
      ".cache/huggingface/token", ".cache/huggingface/stored_tokens", ".huggingface/token", ".kaggle/kaggle.json",
      ".config/kaggle/kaggle.json", ".config/openai/auth.json", ".ollama/id_ed25519", ".config/github-copilot",
      ".replicate", ".config/replicate",
      // Code hosts and package registries.
      ".netrc", ".git-credentials", ".config/git/credentials", ".config/gh", ".config/hub", ".config/glab-cli",
      ".pypirc", ".config/pip/pip.conf", ".pip/pip.conf", ".config/pypoetry/auth.toml", ".npmrc", ".yarnrc",
      ".yarnrc.yml", ".cargo/credentials", ".cargo/credentials.toml", ".gem/credentials", ".bundle/config",
      ".m2/settings.xml", ".m2/settings-security.xml", ".gradle/gradle.properties", ".ivy2/.credentials",
      ".sbt/.credentials", ".nuget/NuGet/NuGet.Config", ".composer/auth.json", ".config/composer/auth.json",
      ".pub-cache/credentials.json", ".config/dart/pub-credentials.json", ".config/jfrog", ".jfrog",
      // Databases.
      ".pgpass", ".my.cnf", ".mylogin.cnf", ".dbt/profiles.yml", ".snowsql/config", ".snowflake",
      ".mongodb", ".cqlshrc",
      // Shell and REPL histories.
      ".bash_history", ".zsh_history", ".zhistory", ".histfile", ".sh_history", ".local/share/fish",
      ".python_history", ".node_repl_history", ".psql_history", ".mysql_history", ".sqlite_history",
      ".irb_history", ".pry_history", ".rediscli_history", ".dbshell", ".lesshst", ".viminfo",
      ".local/share/nvim/shada", ".ipython", ".julia/logs", ".Rhistory", ".scala_history", ".ghc/ghci_history",
      ".local/share/jupyter/runtime",
      // Browser profiles and mail.
      ".mozilla", ".thunderbird", ".config/google-chrome", ".config/chromium", ".config/BraveSoftware",
      ".config/microsoft-edge", ".config/vivaldi", ".config/opera"};
  std::vector<fs::path> hidden;
  if (!home.empty())
    for (const char* secret : secrets) hidden.push_back(home / secret);
  return hidden;
}

std::vector<fs::path> sandbox_settings_files() {
  try {
    const fs::path settings = config::user_settings_path();
    return {settings, settings.parent_path() / std::string(LOGIN_KEY_FILE)};
  } catch (const std::exception&) {
    return {};  // no home folder: no such file
  }
}

bwrap::Spec sandbox_bwrap_spec(const fs::path& root, const fs::path& temp, const std::vector<fs::path>& nested_git) {
  bwrap::Spec spec;
  const fs::path project = real_or_same(root);
  spec.private_folders = {"/tmp", "/var/tmp", "/run"};
  spec.writable = sandbox_writable_folders(root, temp);
  for (std::string_view name : {std::string_view(".git"), std::string_view(".zembra"), env::PROJECT_RC_FILE,
                                env::PROJECT_IGNORE_FILE})
    spec.read_only.push_back(project / std::string(name));
  for (const auto& rel : nested_git) spec.read_only.push_back(project / rel);
  // A linked worktree's or a submodule's metadata lies outside the project, read-only with the rest
  // of the file system; named again, so that it stays so wherever it lies.
  if (const auto layout = git::check_metadata(project).layout; layout && !layout->git_dir.empty()) {
    spec.read_only.push_back(layout->git_dir);
    if (layout->common_dir != layout->git_dir) spec.read_only.push_back(layout->common_dir);
  }
  // The queue mounts first: one under a credential folder is made empty before that folder is, as
  // nothing can be mounted in the empty read-only folder that replaces it.
  spec.hidden = queue_mounts_in_view(spec);
  for (fs::path& secret : sandbox_hidden_files(user_home::home_folder())) spec.hidden.push_back(std::move(secret));
  spec.cwd = project;
  return spec;
}

}  // namespace zembra
