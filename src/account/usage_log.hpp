#pragma once

// The usage metrics file: one compact JSON line per run, appended under an exclusive advisory lock
// so that several runs can share one file; a lock that stays held for two seconds is not waited
// for, the line is appended without it. Failures of the file work only reach the log.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zembra {

// The run's counters, by name. Values as the session holds them; null counts as zero, and a text
// of a number is converted like any other value.
struct UsageCounters {
  nlohmann::ordered_json input_tokens = nullptr;
  nlohmann::ordered_json output_tokens = nullptr;
  nlohmann::ordered_json cost = nullptr;      // dollars
  nlohmann::ordered_json dev_time = nullptr;  // hours
};

// Appends one line of usage metrics to `output_path` (a leading "~" and $VAR / ${VAR} references
// are expanded). Returns normally whatever happens to the file; only a counter that cannot be
// converted (std::invalid_argument) or a cancellation ends it otherwise.
asio::awaitable<void> usage_log(std::string output_path, UsageCounters counters);

namespace usage_log_detail {

// A writer that failed; `written` counts the bytes of the line that had reached the file.
class WriteFailure : public std::runtime_error {
 public:
  WriteFailure(const std::string& what, std::size_t written) : std::runtime_error(what), written_(written) {}
  std::size_t written() const { return written_; }

 private:
  std::size_t written_;
};

// {timestamp, input_tokens, output_tokens, cost, dev_time}; throws std::invalid_argument for a
// counter that cannot be converted.
nlohmann::ordered_json build_metrics(const UsageCounters& counters);
// The same at a given moment (the record's time is cut to the whole second).
nlohmann::ordered_json build_metrics_at(const UsageCounters& counters, std::chrono::system_clock::time_point now);
// The bytes of one line: compact JSON, Python's float spelling, a final "\n".
std::string serialize_metrics(const nlohmann::ordered_json& metrics);
// "~" / "~user" at the start, then $NAME and ${NAME}; unknown names stay as written.
std::filesystem::path prepare_path(std::string_view path_str);
void ensure_parent_dir(const std::filesystem::path& path);
// The three writers, tried in this order. Each throws WriteFailure.
void write_with_fcntl(const std::filesystem::path& path, std::string_view data);
void write_with_msvcrt(const std::filesystem::path& path, std::string_view data);
void write_with_os_open(const std::filesystem::path& path, std::string_view data);
// The worker-thread step: path preparation, then the writers.
void blocking_append_usage(std::string_view path_str, std::string_view data);

}  // namespace usage_log_detail
}  // namespace zembra
