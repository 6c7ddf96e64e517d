// The event-stream reader: line ends of every kind however the body is cut into pieces, an event
// over the cap skipped without losing the next, and the work a long event costs.
#include "mcp/event_stream.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zembra::mcp {
namespace event_stream_test {
namespace {

std::vector<std::string> read_in_pieces(EventStream& stream, std::string_view body, std::size_t piece) {
  std::vector<std::string> events;
  for (std::size_t at = 0; at < body.size(); at += piece)
    stream.feed(body.substr(at, piece), [&](const std::string& data) { events.push_back(data); });
  return events;
}

// Every way of cutting the body in two, and byte by byte: a CR closing one piece and its LF
// opening the next must end one line, not two.
TEST(McpEventStream, LineEndsOfEveryKindHoweverTheBodyIsCut) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> events;
  };
  for (const Case& c : {
           Case{"LF", "data: a\ndata: b\n\ndata: c\n\n", {"a\nb", "c"}},
           Case{"CRLF", "data: a\r\ndata: b\r\n\r\ndata: c\r\n\r\n", {"a\nb", "c"}},
           Case{"CR alone", "event: message\rdata: a\rdata: b\r\r: keep-alive\r\rdata: c\r\r", {"a\nb", "c"}},
           Case{"mixed", "data: a\r\ndata: b\rdata: c\n\r\ndata: d\r\rdata: e\n\n", {"a\nb\nc", "d", "e"}},
           Case{"CR CR LF is two line ends", "data: a\r\r\ndata: b\r\n\r\n", {"a", "b"}},
           Case{"other event types are not messages", "event: ping\rdata: x\r\rdata: y\r\r", {"y"}},
           Case{"an unfinished event is not handed over", "data: a\r\rdata: b\r", {"a"}},
       }) {
    SCOPED_TRACE(c.name);
    {
      EventStream stream;
      EXPECT_EQ(read_in_pieces(stream, c.body, c.body.size()), c.events) << "whole";
    }
    {
      EventStream stream;
      EXPECT_EQ(read_in_pieces(stream, c.body, 1), c.events) << "byte by byte";
    }
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
      EventStream stream;
      std::vector<std::string> events;
      auto keep = [&](const std::string& data) { events.push_back(data); };
      stream.feed(std::string_view(c.body).substr(0, cut), keep);
      stream.feed(std::string_view(c.body).substr(cut), keep);
      EXPECT_EQ(events, c.events) << "cut after " << cut << " bytes";
    }
  }
}

TEST(McpEventStream, AnEventOverTheCapIsSkippedAndTheNextIsRead) {
  // The line that goes over is dropped to its CR, and the LF in the next piece ends nothing more.
  const std::string body = "data: " + std::string(40, 'x') + "\r\n\r\ndata: ok\r\n\r\n";
  for (std::size_t piece : {body.size(), std::size_t{1}, std::size_t{7}, std::size_t{47}}) {
    SCOPED_TRACE(piece);
    EventStream stream(16);
    EXPECT_EQ(read_in_pieces(stream, body, piece), std::vector<std::string>{"ok"});
    EXPECT_TRUE(stream.overflowed());
  }
}

// A long event in small pieces is searched once, not again from its start for every piece; nor is
// a piece of many CR-ended lines searched to its end for an LF once per line.
TEST(McpEventStream, ALongEventInSmallPiecesCostsItsLengthOnce) {
  const std::string payload(100'000, 'x');
  struct Case {
    const char* name;
    std::string body;
    std::size_t piece;
    std::vector<std::string> events;
  };
  std::string many_lines;
  for (int i = 0; i < 5'000; ++i) many_lines += "data: " + std::to_string(i) + "\r";
  many_lines += "\r";
  std::string joined;
  for (int i = 0; i < 5'000; ++i) joined += (i ? "\n" : "") + std::to_string(i);
  for (const Case& c : {Case{"one long line", "data: " + payload + "\n\n", 16, {payload}},
                        Case{"many CR-ended lines in small pieces", many_lines, 16, {joined}},
                        Case{"many CR-ended lines in one piece", many_lines, many_lines.size(), {joined}}}) {
    SCOPED_TRACE(c.name);
    EventStream stream;
    EXPECT_EQ(read_in_pieces(stream, c.body, c.piece), c.events);
    // Once for an LF, once for a CR: a reader that searched again from the event's start would
    // count thousands of times the body.
    EXPECT_LE(stream.scanned(), 2 * c.body.size());
  }
}

}  // namespace
}  // namespace event_stream_test
}  // namespace zembra::mcp
