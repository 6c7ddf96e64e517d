#pragma once

// A real summary database in a project folder, with the two tables the summary stages write.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zembra::testkit {

class SummariesDb {
 public:
  // Creates <root>/.zembra/codebase_index.sqlite with both tables (empty).
  explicit SummariesDb(const std::filesystem::path& root);
  const std::filesystem::path& path() const { return path_; }

  void add_file(const std::string& rel_path, const std::string& short_summary,
                const nlohmann::ordered_json& record = nlohmann::ordered_json::object());
  // Stores data_json as given (for records that are not valid JSON).
  void add_file_raw(const std::string& rel_path, const std::string& short_summary, const std::string& data_json);
  void add_folder(const std::string& rel_path, const std::string& summary);
  void exec(const std::string& sql);

 private:
  std::filesystem::path path_;
};

// "first|second" for each row `query` (two text columns) gives from the summary database of the
// project at `root`, read-only; none where there is no database.
std::vector<std::string> summary_rows(const std::filesystem::path& root, const std::string& query);

}  // namespace zembra::testkit
