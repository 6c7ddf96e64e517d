#pragma once

// The full summary loader: the stored summary records of project files, read back from the
// summary database. It never writes, never creates the database file, and answers an empty map
// rather than failing once the database phase has begun.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "index/db.hpp"
#include "platform/rt.hpp"

namespace zembra::digest_loader {

using Json = nlohmann::ordered_json;
using Paths = std::vector<std::string>;

// The most paths bound into one statement.
inline constexpr std::size_t BATCH_SIZE = 100;

// Path -> stored record (a non-empty JSON object), for the given paths (repeats collapse) or, with
// none, for every stored file. A missing database file gives an empty map (logged at info); any
// error while reading gives an empty map (logged with its trace); a record that is not valid JSON
// is logged and left out. Without a session the session's error reaches the caller.
rt::awaitable<std::map<std::string, Json>> digest_loader(std::optional<Paths> filepaths = std::nullopt);

// Successive slices of at most `batch_size` paths (batch_size > 0).
std::vector<Paths> chunk_filepaths(const Paths& filepaths, std::size_t batch_size);

// The stored text parsed: the JSON object, or none for any other JSON value (silently) and for text
// that is not JSON (logged as "Invalid JSON for entry <rel_path>: <parser message>").
std::optional<Json> parse_data(const std::string& raw_json, const std::string& rel_path);

// Adds each row's usable record to `results` (a later row replaces an earlier one). Throws for a
// rel_path that is neither text nor null, or a data_json that is not text.
void collect_rows(const std::vector<DBRow>& rows, std::map<std::string, Json>& results);

// The given paths once each, in the order of their first occurrence.
Paths unique_in_order(const Paths& paths);

}  // namespace zembra::digest_loader
