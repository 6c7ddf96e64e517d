#pragma once

// Start-up checks of the installed version: the update check against the package index's version
// document, and the version life cycle (deprecated, end of life) from the product's life-cycle
// document. Neither shows an error to the user; failures are only logged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/text/version_order.hpp"

namespace zembra {

struct SessionStore;

// What the upgrade hint refers to; kept for callers that show it.
inline constexpr std::string_view UPGRADE_COMMAND = "pipx reinstall zembra";

inline constexpr std::string_view EOL_DEACTIVATION_MESSAGE =
    "This version of Zembra has reached end-of-life and has been deactivated. Please upgrade using /upgrade to "
    "continue to use Zembra.";

struct LifecycleNotice {
  std::string text;
  std::string style;
  bool operator==(const LifecycleNotice&) const = default;
};
const LifecycleNotice& eol_notice();          // "\n" + EOL_DEACTIVATION_MESSAGE, red
const LifecycleNotice& deprecation_notice();  // "\nThis version of Zembra has been deprecated. ...", yellow

// The address of the life-cycle document (the deployment's LIFECYCLE_URL).
std::string VERSION_LIFECYCLE_URL();

// ---- Update check -------------------------------------------------------------------------------

// Announces a newer release of the package index in yellow; logs every other outcome.
asio::awaitable<void> release_watch();

// True when pipx is on the search path, "pipx list" exits with 0 and its lower-cased output
// contains "zembra". Never raises for a failed run; cancellation passes through.
asio::awaitable<bool> pipx_manages_package();

// ---- Version life cycle -------------------------------------------------------------------------

// Compares the installed version with the life-cycle thresholds; sets `session_store->is_eol`
// (when given) and shows at most one notice.
asio::awaitable<void> check_version_lifecycle(SessionStore* session_store = nullptr);

// The decoded life-cycle document. Throws http errors for network and status failures and
// std::invalid_argument for a body that is not JSON.
asio::awaitable<nlohmann::ordered_json> fetch_version_lifecycle();

// (end-of-life version, deprecated version). Throws std::invalid_argument with the texts
// "Lifecycle response must be a JSON object.", "Lifecycle thresholds must both be JSON objects.",
// "Lifecycle threshold versions must both be strings.", or version_order::InvalidVersion.
std::pair<version_order::Version, version_order::Version> parse_lifecycle_versions(const nlohmann::ordered_json& lifecycle_data);

std::optional<LifecycleNotice> get_lifecycle_notice(const version_order::Version& current_version,
                                                    const version_order::Version& eol_version,
                                                    const version_order::Version& deprecated_version);

// Puts release_watch and check_version_lifecycle into the terminal application's start-up services.
void register_release_watch();

// ---- Installed program ----------------------------------------------------------------------------

// The installed version text, or none when the program carries no version.
std::optional<std::string> installed_version();
// Tests replace the installed version; nullopt restores the built-in one.
void set_installed_version_for_tests(std::optional<std::optional<std::string>> version);

// The executable named `name`: a path as given, a bare name found by program_lookup (never in the
// project, the cache or a relative PATH entry), or none.
std::optional<std::filesystem::path> find_executable(std::string_view name);

}  // namespace zembra
