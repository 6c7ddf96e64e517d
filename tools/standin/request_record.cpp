/*
 * Keeps a bounded queue of JSON entries by measuring each on arrival and dropping from the front
 * while a limit is exceeded. Entries and their sizes sit in two deques that must change in step,
 * with bytes_ as the sum of the sizes.
 */
#include "request_record.hpp"

#include <algorithm>
#include <vector>

namespace standin {

std::size_t RequestRecord::estimate_bytes(const Json& value) {
  // A node per value, a map node per object member (with its key), the text of strings.
  constexpr std::size_t kNode = sizeof(Json);
  constexpr std::size_t kMemberOverhead = 64;
  std::size_t total = 0;
  // An explicit stack, so deeply nested values do not use up the call stack.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    total += kNode;
    if (v->is_string()) {
      total += v->get_ref<const std::string&>().capacity();
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        total += kMemberOverhead + it.key().capacity();
        pending.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const auto& item : *v) pending.push_back(&item);
    }
  }
  return total;
}

RequestRecord::Json& RequestRecord::add(Json entry) {
  const std::size_t size = estimate_bytes(entry);
  entries_.push_back(std::move(entry));
  sizes_.push_back(size);
  bytes_ += size;
  ++next_id_;
  trim();
  return entries_.back();
}

void RequestRecord::clear() {
  entries_.clear();
  sizes_.clear();
  bytes_ = 0;
  dropped_ = 0;
}

void RequestRecord::set_limits(std::size_t max_entries, std::size_t max_bytes) {
  // A limit of 0 becomes 1, since add() returns a reference to the last entry.
  max_entries_ = std::max<std::size_t>(max_entries, 1);
  max_bytes_ = max_bytes;
  trim();
}

void RequestRecord::trim() {
  while (entries_.size() > 1 && (entries_.size() > max_entries_ || bytes_ > max_bytes_)) {
    // Subtracts the size measured on arrival, so bytes_ stays consistent if an entry was edited
    // since.
    bytes_ -= sizes_.front();
    entries_.pop_front();
    sizes_.pop_front();
    ++dropped_;
  }
}

}  // namespace standin
