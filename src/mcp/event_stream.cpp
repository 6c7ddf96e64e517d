#include "mcp/event_stream.hpp"

#include <algorithm>
#include <cstring>

namespace zembra::mcp {

void EventStream::feed(std::string_view chunk, const std::function<void(const std::string& data)>& on_data) {
  // The bytes kept from earlier pieces hold no line end: only the new ones are searched, so a long
  // line costs its length once, not once per piece.
  std::size_t from = buffer_.size();
  buffer_.append(chunk);
  const std::size_t end = buffer_.size();
  std::size_t start = 0;
  if (after_cr_ && from < end) {
    // A line ended with the CR that closed the last piece; its LF, if it follows, belongs to it.
    after_cr_ = false;
    if (buffer_[from] == '\n') start = from = from + 1;
  }
  // The next LF and the next CR, each found by one search that is repeated only once `from` has
  // passed it: a stream of CR-ended lines does not search for an LF to the end for every line.
  std::size_t next_lf = 0, next_cr = 0;
  bool lf_known = false, cr_known = false;
  auto next = [&](char c, std::size_t& at, bool& known) {
    if (!known || at < from) {
      const void* hit = std::memchr(buffer_.data() + from, c, end - from);
      at = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - buffer_.data()) : end;
      scanned_ += (hit ? at + 1 : end) - from;
      known = true;
    }
    return at;
  };
  while (from < end) {
    const std::size_t pos = std::min(next('\n', next_lf, lf_known), next('\r', next_cr, cr_known));
    if (pos == end) break;
    const std::string_view line(buffer_.data() + start, pos - start);
    start = from = pos + 1;
    if (buffer_[pos] == '\r') {
      if (from == end) {
        after_cr_ = true;
      } else if (buffer_[from] == '\n') {
        start = from = from + 1;
      }
    }
    take_line(line, on_data);
  }
  buffer_.erase(0, start);
  if (buffer_.size() + data_.size() > cap_) {
    // The line being read is dropped to its end as well.
    rest_of_line_dropped_ = true;
    buffer_.clear();
    skip_event();
  }
}

void EventStream::take_line(std::string_view line, const std::function<void(const std::string& data)>& on_data) {
  if (rest_of_line_dropped_) {
    rest_of_line_dropped_ = false;
    return;
  }
  if (line.empty()) {
    if (!skipping_ && !data_.empty() && (event_.empty() || event_ == "message")) on_data(data_);
    skipping_ = false;
    data_.clear();
    event_.clear();
    return;
  }
  if (skipping_ || line[0] == ':') return;
  const auto colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  if (field == "data") {
    if (!data_.empty()) data_ += '\n';
    data_ += value;
  } else if (field == "event") {
    event_ = value;
  }
  if (data_.size() > cap_) skip_event();
}

void EventStream::skip_event() {
  overflowed_ = true;
  skipping_ = true;
  data_.clear();
}

}  // namespace zembra::mcp
