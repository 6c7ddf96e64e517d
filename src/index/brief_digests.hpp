#pragma once

// The short summary loader: the one-line short summaries of project files, read back from the
// summary database as stored. Unlike the full loader it catches nothing, and its first read
// creates a missing database file (with empty tables).

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/db.hpp"
#include "platform/rt.hpp"

namespace zembra::brief_digests {

using Paths = std::vector<std::string>;

// Path -> stored short summary (the empty text included), for the given paths (repeats collapse;
// no path: no statement and nothing created) or, with none, for every stored file. Every error
// reaches the caller, after the handle is closed.
rt::awaitable<std::unordered_map<std::string, std::string>> brief_digests(std::optional<Paths> filepaths = std::nullopt);

// The rows of every batch of at most 100 paths, batch after batch.
rt::awaitable<std::vector<DBRow>> fetch_batched_rows(DB& db, Paths requested_paths);

}  // namespace zembra::brief_digests
