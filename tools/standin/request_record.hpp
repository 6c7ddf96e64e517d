// The record of requests the stand-in received, for tests and local trials to read back. It keeps
// only the most recent ones within a fixed budget, so a stand-in left running (a long /init, a
// day of trying things) does not grow without end: the oldest entries go first, and the record
// says how many it let go.
#pragma once

#include <cstddef>
#include <deque>

#include <nlohmann/json.hpp>

namespace standin {

class RequestRecord {
 public:
  using Json = nlohmann::ordered_json;

  static constexpr std::size_t kDefaultMaxEntries = 10'000;
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{256} << 20;

  // The id the next entry gets; ids are never reused, also after clear().
  long long next_id() const { return next_id_; }
  // Appends an entry (its "id" set by the caller from next_id()) and lets the oldest go until the
  // record is within both limits again; the newest entry always stays. The reference stays valid
  // until the next add() or clear().
  Json& add(Json entry);
  // Forgets every entry and the count of dropped ones.
  void clear();
  // Tightens or loosens the budget (at least one entry); applies at once.
  void set_limits(std::size_t max_entries, std::size_t max_bytes);

  const std::deque<Json>& entries() const { return entries_; }
  std::deque<Json>& entries() { return entries_; }
  long long dropped() const { return dropped_; }
  std::size_t max_entries() const { return max_entries_; }
  std::size_t max_bytes() const { return max_bytes_; }
  // The estimated memory the entries take.
  std::size_t bytes() const { return bytes_; }

  // A rough estimate of the memory a JSON value takes (its nodes and text), without recursion.
  static std::size_t estimate_bytes(const Json& value);

 private:
  void trim();

  std::deque<Json> entries_;
  std::deque<std::size_t> sizes_;  // estimate_bytes of each entry as added
  std::size_t bytes_ = 0;
  long long dropped_ = 0;
  long long next_id_ = 1;
  std::size_t max_entries_ = kDefaultMaxEntries;
  std::size_t max_bytes_ = kDefaultMaxBytes;
};

}  // namespace standin
