#pragma once

// The summary index refresh: file summaries first, then the summaries of the folders their
// changes touched.

#include <cstddef>
#include <optional>
#include <string>

#include "index/db.hpp"
#include "platform/rt.hpp"

namespace zembra::project_digests {

// How the file summaries of a refresh went.
struct RefreshOutcome {
  std::size_t to_make = 0;   // files that needed a new summary
  std::size_t not_made = 0;  // of those, files left without one
  std::string first_cause;   // the first model failure
  bool stopped = false;      // given up after too many failures in a row (already told in red)
};

// With no handle given, each stage opens and closes its own. Errors of the stages reach the
// caller; a cancellation passes through. A refresh whose file stage stopped does not go on to the
// folders.
rt::awaitable<RefreshOutcome> project_digests(DB* db = nullptr);

// The line telling the user which summaries could not be made and why, with its colour (yellow
// when some were made, red when none were); none when nothing is missing.
struct ShortfallLine {
  std::string text;
  std::string style;
};
std::optional<ShortfallLine> shortfall_line(const RefreshOutcome& outcome);

}  // namespace zembra::project_digests
