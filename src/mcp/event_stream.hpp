#pragma once

// Reads a text/event-stream body as it arrives: hands over the data of each "message" event.
// Lines end with CRLF, LF or a lone CR, and a CRLF split between two pieces ends one line, not
// two. An event over the message cap is skipped to its end and remembered; the events after it
// (the response among them) are still read.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "mcp/transport.hpp"

namespace zembra::mcp {

class EventStream {
 public:
  explicit EventStream(std::size_t cap = MAX_MESSAGE_BYTES) : cap_(cap) {}
  // Reads the next piece of the body; `on_data` gets the data of each event it completes.
  void feed(std::string_view chunk, const std::function<void(const std::string& data)>& on_data);
  // Some event went over the cap and was skipped.
  bool overflowed() const { return overflowed_; }
  // Bytes searched for line ends so far: at most twice the body (once for LF, once for CR),
  // however it was cut up.
  std::size_t scanned() const { return scanned_; }

 private:
  void take_line(std::string_view line, const std::function<void(const std::string& data)>& on_data);
  void skip_event();

  const std::size_t cap_;
  std::string buffer_, data_, event_;
  std::size_t scanned_ = 0;
  bool overflowed_ = false;
  bool skipping_ = false;              // the current event is over the cap: its lines are dropped
  bool rest_of_line_dropped_ = false;  // the buffered start of a line was dropped; so is its rest
  bool after_cr_ = false;              // the last piece ended with a CR: an LF next ends nothing
};

}  // namespace zembra::mcp
