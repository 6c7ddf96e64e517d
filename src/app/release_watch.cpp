/*
 * Checks the installed version against two web documents, the package index's and the life-cycle
 * one, and prints a short notice when the user should upgrade. Both checks are coroutines that
 * fetch through get_json_document, test the JSON step by step and compare Version values. Standard
 * exceptions are held in an exception_ptr and sorted into log levels after the try block has
 * ended. installed_version supplies the current version to both, and a process-wide override can
 * replace it. register_release_watch puts both checks into the start-up services, so it has to run
 * before those services are copied into an application object.
 */
#include "app/release_watch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "app/zembra_tui.hpp"
#include "common/utils.hpp"
#include "foundation/deployment.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/session_store.hpp"
#include "foundation/version.hpp"
#include "platform/process/process.hpp"
#include "platform/process/program_lookup.hpp"
#include "platform/web/http.hpp"

namespace zembra {
namespace {

using Json = nlohmann::ordered_json;
using version_order::Version;

// Applies to each of the two document requests, as both go through get_json_document.
constexpr std::chrono::milliseconds CHECK_TIMEOUT{5000};
constexpr std::chrono::seconds PIPX_LIST_TIMEOUT{20};

// The outer optional says whether an override is set, the inner one holds the version text or
// none. Being a function-local static, it is built at first use and shared by the setter and
// installed_version.
std::optional<std::optional<std::string>>& version_override() {
  static std::optional<std::optional<std::string>> value;
  return value;
}

// The package is not installed (the program carries no version).
class NotInstalled : public std::runtime_error {
 public:
  NotInstalled() : std::runtime_error("No package metadata was found for zembra") {}
};

// Turns a missing version into an exception, so that check_version_lifecycle can treat it in the
// same place as network and data failures.
Version current_version_value() {
  auto text = installed_version();
  if (!text) throw NotInstalled();
  return Version(*text);
}

std::shared_ptr<spdlog::logger> lifecycle_log() { return logger::get("release_watch"); }

// Fetches a document and parses its body. HTTP failures pass through unchanged, so callers can
// tell them from bad data.
asio::awaitable<Json> get_json_document(std::string url) {
  http::Request request;
  request.method = http::Method::Get;
  request.url = std::move(url);
  request.timeout = CHECK_TIMEOUT;
  http::Response response = co_await http::fetch(std::move(request));
  try {
    co_return Json::parse(response.body);
  } catch (const nlohmann::json::parse_error& e) {
    // A parse error becomes std::invalid_argument, the type the validation code throws too;
    // check_version_lifecycle then logs both as invalid data.
    throw std::invalid_argument(e.what());
  }
}

}  // namespace

const LifecycleNotice& eol_notice() {
  static const LifecycleNotice notice{"\n" + std::string(EOL_DEACTIVATION_MESSAGE), "red"};
  return notice;
}

const LifecycleNotice& deprecation_notice() {
  static const LifecycleNotice notice{"\nThis version of Zembra has been deprecated. Please upgrade using /upgrade.", "yellow"};
  return notice;
}

std::string VERSION_LIFECYCLE_URL() { return deployment().LIFECYCLE_URL; }

std::optional<std::string> installed_version() {
  // Only the outer optional is tested: an override holding an empty inner value returns none,
  // which lets a test act as a program without a version.
  if (version_override()) return *version_override();
  std::string text(version());
  if (text.empty()) return std::nullopt;
  return text;
}

void set_installed_version_for_tests(std::optional<std::optional<std::string>> version) {
  version_override() = std::move(version);
}

std::optional<std::filesystem::path> find_executable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A slash makes the name a path, used as given and not searched for. Directories need their own
  // test, because access with X_OK also succeeds for a directory that may be entered.
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (::access(p.c_str(), X_OK) == 0 && !std::filesystem::is_directory(p)) return p;
    return std::nullopt;
  }
  return program_lookup::locate(name);
}

// ---- Update check -------------------------------------------------------------------------------

asio::awaitable<bool> pipx_manages_package() {
  auto log = logger::root();
  // Without pipx there is nothing to run, so the answer is no before a process is started.
  if (!find_executable("pipx")) {
    log->debug("pipx not found in PATH; treating as not pipx-managed.");
    co_return false;
  }
  std::exception_ptr failure;
  bool managed = false;
  try {
    proc::RunOptions options;
    options.timeout = PIPX_LIST_TIMEOUT;
    // pipx is a Python script: the interpreter its first line names through env comes from there.
    options.env_overrides["PATH"] = program_lookup::clean_path();
    std::vector<std::string> argv{find_executable("pipx")->string(), "list"};
    proc::RunResult result = co_await proc::run(std::move(argv), std::move(options));
    std::string out = result.out;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can have for non-ASCII output.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A run that timed out or exited with an error counts as not managed, even if the output it
    // gave so far names the package.
    managed = !result.timed_out && result.exit_code == 0 && out.find("zembra") != std::string::npos;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    log->debug("pipx list check failed; treating as not pipx-managed: {}", error_message(failure));
    co_return false;
  }
  co_return managed;
}

asio::awaitable<void> release_watch() {
  auto log = logger::root();
  std::exception_ptr failure;
  try {
    auto current_text = installed_version();
    // With no current version there is nothing to compare, so the index is not asked at all.
    if (!current_text) {
      log->debug("Could not determine current Zembra version. Skipping upgrade check.");
      co_return;
    }
    const Version current(*current_text);
    log->debug("Current Zembra version: {}", *current_text);

    std::string url = deployment().PACKAGE_INDEX_URL + "/pypi/zembra/json";
    Json data = co_await get_json_document(std::move(url));
    if (!data.is_object()) throw std::invalid_argument("The package index reply is not a JSON object.");
    // A missing "info" is replaced by an empty object and so ends in the warning below; an "info"
    // of another type throws and is logged as an error.
    Json info = data.contains("info") ? data["info"] : Json::object();
    if (!info.is_object()) throw std::invalid_argument("The package index reply's 'info' is not a JSON object.");
    Json latest = info.contains("version") ? info["version"] : Json(nullptr);
    // Null, an empty string and false all count as no version and end with a warning. Another
    // value that is not text, such as 12, throws at the next check.
    if (latest.is_null() || (latest.is_string() && latest.get<std::string>().empty()) ||
        (latest.is_boolean() && !latest.get<bool>())) {
      log->warn("Could not find version info in PyPI response.");
      co_return;
    }
    if (!latest.is_string()) throw std::invalid_argument("The latest version in the package index reply is not text.");
    const std::string latest_text = latest.get<std::string>();
    const Version latest_version(latest_text);
    log->debug("Latest zembra version on PyPI: {}", latest_text);
    // Compares Version values, not the texts: as text, "1.10" would sort before "1.9". An equal
    // version counts as up to date.
    if (latest_version <= current) {
      log->debug("zembra is up to date.");
      co_return;
    }
    std::string message = "A new version of Zembra is available: " + latest_text + ".";
    // Asked only once a newer version is known, since it starts a process that may take up to 20
    // seconds. The answer changes nothing but the advice at the end of the message.
    const bool managed = co_await pipx_manages_package();
    message += managed ? " To upgrade, run /upgrade." : " Please upgrade.";
    cout("\n" + message, "yellow");
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The whole error chain is searched, so a wrapped HTTP error is still recognised. Bad JSON, a
  // wrong type or an unreadable version matches neither network branch and is logged as an error
  // with its traceback.
  if (const auto* status = find_in_chain<http::StatusError>(failure)) {
    log->warn("HTTP error checking for updates: {}", status->status());
  } else if (find_in_chain<http::TimeoutError>(failure) || find_in_chain<http::TransportError>(failure)) {
    log->warn("Network error checking for updates: {}", error_message(failure));
  } else {
    log->error("An unexpected error occurred while checking for updates: {}\nTraceback: {}", error_message(failure),
               describe_error_chain(failure));
  }
}

// ---- Version life cycle -------------------------------------------------------------------------

asio::awaitable<Json> fetch_version_lifecycle() { co_return co_await get_json_document(VERSION_LIFECYCLE_URL()); }

// Reads both thresholds or throws; there is no partial result. For example, an end-of-life version
// of 1.2 and a deprecated version of 1.4 give the pair (1.2, 1.4).
std::pair<Version, Version> parse_lifecycle_versions(const Json& lifecycle_data) {
  if (!lifecycle_data.is_object()) throw std::invalid_argument("Lifecycle response must be a JSON object.");
  // The data is const, and operator[] on a const JSON object must not be given a missing key,
  // hence contains first. A missing key becomes null and fails the type check below.
  const Json eol = lifecycle_data.contains("end-of-life") ? lifecycle_data["end-of-life"] : Json(nullptr);
  const Json deprecated = lifecycle_data.contains("deprecated") ? lifecycle_data["deprecated"] : Json(nullptr);
  if (!eol.is_object() || !deprecated.is_object()) throw std::invalid_argument("Lifecycle thresholds must both be JSON objects.");
  const Json eol_text = eol.contains("version") ? eol["version"] : Json(nullptr);
  const Json deprecated_text = deprecated.contains("version") ? deprecated["version"] : Json(nullptr);
  if (!eol_text.is_string() || !deprecated_text.is_string()) {
    throw std::invalid_argument("Lifecycle threshold versions must both be strings.");
  }
  Version eol_version(eol_text.get<std::string>());
  Version deprecated_version(deprecated_text.get<std::string>());
  return {std::move(eol_version), std::move(deprecated_version)};
}

// Both limits are inclusive, and end of life is tested first because it outranks deprecation. With
// limits 1.2 and 1.4, version 1.2 gets the end-of-life notice, 1.3 and 1.4 the deprecation notice,
// and 1.5 none.
std::optional<LifecycleNotice> get_lifecycle_notice(const Version& current_version, const Version& eol_version,
                                                    const Version& deprecated_version) {
  if (current_version <= eol_version) return eol_notice();
  if (current_version <= deprecated_version) return deprecation_notice();
  return std::nullopt;
}

asio::awaitable<void> check_version_lifecycle(SessionStore* session_store) {
  std::optional<Version> current;
  std::optional<std::pair<Version, Version>> thresholds;
  std::exception_ptr failure;
  try {
    // Read before the download, so a program without a version sends no request.
    current = current_version_value();
    Json lifecycle_data = co_await fetch_version_lifecycle();
    thresholds = parse_lifecycle_versions(lifecycle_data);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    auto log = lifecycle_log();
    if (find_in_chain<NotInstalled>(failure)) {
      log->debug("Could not determine current Zembra version for lifecycle check.");
    } else if (find_in_chain<http::Error>(failure)) {
      log->warn("Unable to check Zembra version lifecycle: {}", error_message(failure));
    } else if (find_in_chain<std::invalid_argument>(failure)) {
      log->warn("Invalid Zembra version lifecycle data: {}", error_message(failure));
    } else {
      log->error("Unexpected error checking Zembra version lifecycle.\nTraceback: {}", describe_error_chain(failure));
    }
    // After a failure is_eol keeps the value it had and no notice is shown.
    co_return;
  }
  // Both optionals hold a value here, because an exception before either was set has already led
  // to the return above.
  const auto& [eol_version, deprecated_version] = *thresholds;
  // Written as true or false after each successful check, and before the notice is printed.
  if (session_store != nullptr) session_store->is_eol = *current <= eol_version;
  if (auto notice = get_lifecycle_notice(*current, eol_version, deprecated_version)) cout(notice->text, notice->style);
}

void register_release_watch() {
  auto& services = app_services();
  services.release_watch = [] { return release_watch(); };
  // The coroutine keeps a pointer to the session, so the session must outlive the task that runs
  // it.
  services.check_version_lifecycle = [](SessionStore& session) { return check_version_lifecycle(&session); };
}

}  // namespace zembra
