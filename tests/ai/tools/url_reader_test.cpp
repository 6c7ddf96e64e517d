// The web page reader: its content handling as plain functions, then the whole tool against
// real loopback peers (a small HTTP server of the test's own that answers with exact bytes, and
// a TLS server with a self-signed certificate made by openssl).
#include "ai/tools/url_reader.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/logger.hpp"
#include "support/core_fixtures.hpp"
#include "support/child_stdin.hpp"
#include "support/waits.hpp"

namespace zembra::ai::tools {
namespace {

using Json = nlohmann::ordered_json;
namespace reader_detail = url_reader_detail;
namespace fs = std::filesystem;

// ---- Content handling --------------------------------------------------------------------------

TEST(UrlReaderContent, NormalizeUrl) {
  struct Case {
    Json in;
    std::string out;
  } cases[] = {
      {"  example.com/a  ", "https://example.com/a"},
      {"HTTP://Example.com", "HTTP://Example.com"},
      {" ftp://host/x ", "ftp://host/x"},
      {"git+ssh://host", "git+ssh://host"},
      {"localhost:8080/x", "https://localhost:8080/x"},
      {"//cdn.example.com", "https:////cdn.example.com"},
      {"1http://x", "https://1http://x"},
      {" \t\n", ""},
      {42, ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reader_detail::normalize_url(c.in), c.out) << c.in.dump();
}

TEST(UrlReaderContent, ParseContentType) {
  using P = std::pair<std::optional<std::string>, std::optional<std::string>>;
  const std::optional<std::string> none;
  // The first part is taken as the type whatever it holds, and the first charset wins. A blank
  // before "=" keeps the parameter from being recognised. "charset=" gives an empty string, which
  // is not the same as no charset at all.
  struct Case {
    std::optional<std::string> header;
    P expected;
  } cases[] = {
      {std::nullopt, {none, none}},
      {"", {none, none}},
      {" ; ;  ", {none, none}},
      {"TEXT/HTML; CHARSET=UTF-8", {"text/html", "utf-8"}},
      {"text/html; charset=\"ISO-8859-1\"", {"text/html", "iso-8859-1"}},
      {"text/html; charset='latin-1'", {"text/html", "latin-1"}},
      {"text/html; charset=\"'utf-8'\"", {"text/html", "utf-8"}},
      {"text/html; charset =utf-8", {"text/html", none}},
      {"charset=utf-8; text/html", {"charset=utf-8", none}},
      {"text/plain; charset=utf-8; charset=latin-1", {"text/plain", "utf-8"}},
      {"text/plain; charset=", {"text/plain", ""}},
      {"text/plain;format=flowed;charset=koi8-r", {"text/plain", "koi8-r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(reader_detail::parse_content_type(c.header), c.expected) << c.header.value_or("<none>");
}

TEST(UrlReaderContent, DecodeBytesIsStrictWithFallbacks) {
  using P = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // The result is the text in UTF-8 and the name of the encoding that worked. The preferred one is
  // tried first, then UTF-8, then latin-1, which maps each byte to a character and so cannot fail.
  // For example, 0x81 is undefined in windows-1252 and not valid UTF-8 alone, so it becomes
  // U+0081, the bytes c2 81.
  struct Case {
    std::string bytes;
    std::optional<std::string> preferred;
    P expected;
  } cases[] = {
      {"caf\xc3\xa9", std::nullopt, {"caf\xc3\xa9", "utf-8"}},
      {"caf\xe9", std::nullopt, {"caf\xc3\xa9", "latin-1"}},                 // not UTF-8: latin-1
      {"caf\xe9", std::string("utf-8"), {"caf\xc3\xa9", "latin-1"}},         // a preferred that fails
      {"caf\xe9", std::string("ISO-8859-1"), {"caf\xc3\xa9", "ISO-8859-1"}},  // the name as passed in
      {"\x80", std::string("windows-1252"), {"\xe2\x82\xac", "windows-1252"}},
      {"\x81", std::string("windows-1252"), {"\xc2\x81", "latin-1"}},         // undefined in 1252
      {"abc", std::string("no-such-charset"), {"abc", "utf-8"}},
      {"abc", std::string("utf-8//IGNORE"), {"abc", "utf-8"}},               // no decoder options from a header
      {"abc", std::string(""), {"abc", "utf-8"}},
      {"", std::string("koi8-r"), {"", "koi8-r"}},
      {"\xef\xbb\xbfhi", std::nullopt, {"\xef\xbb\xbfhi", "utf-8"}},          // the BOM stays as U+FEFF
      {"\xed\xa0\x80", std::nullopt, {"\xc3\xad\xc2\xa0\xc2\x80", "latin-1"}},  // a surrogate is not UTF-8
      {"\xe2\x82", std::string("utf-8"), {"\xc3\xa2\xc2\x82", "latin-1"}},    // cut off at the end
  };
  for (const auto& c : cases)
    EXPECT_EQ(reader_detail::decode_bytes(c.bytes, c.preferred), c.expected) << c.preferred.value_or("<none>") << " " << c.bytes;
}

TEST(UrlReaderContent, LooksLikeHtmlWithinTheFirst2048Characters) {
  EXPECT_TRUE(reader_detail::looks_like_html("<!DOCTYPE html><p>x"));
  EXPECT_TRUE(reader_detail::looks_like_html("  <HTML lang=en>"));
  EXPECT_FALSE(reader_detail::looks_like_html("just <b>text</b>"));
  EXPECT_FALSE(reader_detail::looks_like_html(std::string()));
  EXPECT_FALSE(reader_detail::looks_like_html(std::nullopt));
  // The window must hold "<html" but not the closing bracket: 2043 plus those 5 characters is
  // exactly 2048. With one more character in front, the "l" falls outside.
  EXPECT_TRUE(reader_detail::looks_like_html(std::string(2043, 'x') + "<html>"));
  EXPECT_FALSE(reader_detail::looks_like_html(std::string(2044, 'x') + "<html>"));
  // The window counts characters, not bytes.
  std::string wide;
  // Each of these characters takes two bytes, so the tag starts at byte 4086. A window of 2048
  // bytes would end long before it.
  for (int i = 0; i < 2043; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(reader_detail::looks_like_html(wide + "<html>"));
  EXPECT_FALSE(reader_detail::looks_like_html(wide + "x<html>"));
}

TEST(UrlReaderContent, ExtractTitle) {
  // Line breaks turn into spaces but runs of blanks are kept, so a newline and two spaces between
  // "Two" and "lines" make three spaces. Entities follow HTML's rules: "&copy" works without its
  // semicolon, unknown names stay as written, and &#128; gives the euro sign. A no-break space at
  // the edge is not trimmed.
  struct Case {
    std::string html;
    std::string title;
  } cases[] = {
      {"<TITLE lang=\"en\">Fish &amp; Chips</TITLE>", "Fish & Chips"},
      {"<title>\n  Two\n  lines\n</title>", "Two   lines"},
      {"<title>No end", ""},
      {"<p>none</p>", ""},
      {"<title>&nbsp;x &#x41;&#66;&copy &bogus; &#128;</title>", "\xc2\xa0x AB\xc2\xa9 &bogus; \xe2\x82\xac"},
      {"<title>a</title><title>b</title>", "a"},
      {"<titlex>odd</title>", "odd"},
  };
  for (const auto& c : cases) EXPECT_EQ(reader_detail::extract_title_from_html(c.html), c.title) << c.html;
}

TEST(UrlReaderContent, SliceContentCountsCodePoints) {
  const std::string text = "abcdefghijklmnopqrstuvwxy";  // 25
  // A negative, null or empty start counts as 0, and a count that is zero, negative, null or empty
  // means up to the end. Integer strings may have blanks around them, true counts as 1, and
  // fractions are cut off: 2.9 and 1.5 become start 2 and count 1, which gives "c".
  struct Case {
    Json start, count;
    std::string out;
  } cases[] = {
      {0, 10, "abcdefghij"}, {30, 10, ""},         {20, 0, "uvwxy"},       {20, -5, "uvwxy"}, {20, nullptr, "uvwxy"},
      {-3, 2, "ab"},         {"5", 2, "fg"},       {" 7 ", "2", "hi"},     {true, 1, "b"},    {2.9, 1.5, "c"},
      {nullptr, "", text},   {"", 3, "abc"},       {25, 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reader_detail::slice_content(text, c.start, c.count), c.out) << c.start << " " << c.count;
  // Start 1 skips the "h"; the six characters after it are the accented e, two l's, the o, the
  // space and the four-byte emoji. Counting bytes would cut the emoji apart.
  EXPECT_EQ(reader_detail::slice_content("h\xc3\xa9llo \xf0\x9f\x99\x82!", 1, 6), "\xc3\xa9llo \xf0\x9f\x99\x82");
  // Text must be a whole integer. "1.5" throws as a string although the number 1.5 is accepted and
  // cut to 1.
  EXPECT_THROW(reader_detail::slice_content(text, "five", 1), std::invalid_argument);
  EXPECT_THROW(reader_detail::slice_content(text, 0, "1.5"), std::invalid_argument);
  EXPECT_THROW(reader_detail::slice_content(text, Json::array(), 1), std::invalid_argument);
}

TEST(UrlReaderContent, NoteLine) {
  const std::optional<std::string> none;
  const std::string ten(10, 'x');
  // The last index is start plus length minus one, so 20 with five characters gives 24; an empty
  // slice repeats the start instead of going below it. There is no note when the slice covers the
  // whole text. A start that is not a number counts as 0, and a remote value that is not a number
  // suppresses the note for a truncated text.
  struct Case {
    Json start;
    std::optional<std::string> slice;
    Json full, remote;
    bool truncated;
    std::optional<std::string> note;
  } cases[] = {
      {0, ten, 25, nullptr, false, "Returning chars 0 to 9 from 25 total available"},
      {0, ten, 10, nullptr, false, none},
      {20, "xxxxx", 25, 25, false, "Returning chars 20 to 24 from 25 total available"},
      {30, "", 25, 25, false, "Returning chars 30 to 30 from 25 total available"},
      {5, ten, 25, nullptr, true, "Returning chars 5 to 14 from unknown total available; more data may exist"},
      {0, ten, 25, "lots", true, none},
      {"x", ten, 25, nullptr, false, "Returning chars 0 to 9 from 25 total available"},
      {-4, none, "n/a", nullptr, false, none},
      {0, ten, 5, 10, false, none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reader_detail::maybe_build_note_line(c.start, c.slice, c.full, c.remote, c.truncated), c.note) << c.start;
}

TEST(UrlReaderContent, OutputLayout) {
  // The blank line before the body is always there, even if the body is empty. An empty note
  // counts as no note, so it adds no line of its own.
  EXPECT_EQ(reader_detail::format_output("https://a", "", "body"), "URL: https://a\nTitle: \n\nbody");
  EXPECT_EQ(reader_detail::format_output("https://a", "T", "body", std::string()), "URL: https://a\nTitle: T\n\nbody");
  EXPECT_EQ(reader_detail::format_output("https://a", "T", "", std::string("note")), "URL: https://a\nTitle: T\nnote\n\n");
  EXPECT_EQ(reader_detail::error_output("https://a", "", "Bad."), "URL: https://a\nTitle: \n\nERROR: Bad.");
}

// ---- A loopback HTTP server answering with exact bytes -----------------------------------------

class PageServer {
 public:
  // The tests fill this with braces by position, so the order of the fields matters: response,
  // stall, drip, drip_from.
  struct Page {
    std::string response;  // status line, headers and body, sent as they are
    bool stall = false;    // read the request, then answer nothing until the test ends
    // From this offset of the response on, one byte every `drip` (none when zero).
    std::chrono::milliseconds drip{0};
    std::size_t drip_from = 0;
  };

  // The socket is already listening when the constructor returns, so a test can connect at once;
  // the kernel queues the connection until the thread accepts it. The thread starts last, when
  // fd_, port_ and all other members are ready.
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, which getsockname then reports. Tests running side
    // by side thus cannot clash over a fixed number.
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  // The accept thread is joined first because it alone adds to connections_; after that the list
  // can be walked without the lock. The socket is closed only when no thread uses it.
  ~PageServer() {
    {
      // Setting the flag under the mutex keeps a stalled connection from missing the wake-up
      // between testing stop_ and going to sleep.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  void add(const std::string& path, Page page) {
    // The connection threads read pages_ while tests may still be adding to it. A second page for
    // the same path replaces the first.
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(page);
  }
  // The request heads received for a path, oldest first.
  std::vector<std::string> requests(const std::string& path) {
    // Returns a copy, so the caller can look at it while new requests arrive. A path nobody asked
    // for gives an empty list, and tests can compare its size with no special case.
    std::lock_guard lock(mutex_);
    return requests_[path];
  }
  // Counts accepted connections, even those that never send a request, so zero proves that the
  // client did not even connect.
  int connections() const { return accepted_.load(); }

  // Without content_length the end of the body is marked only by the connection closing, or a
  // caller can announce a wrong length through its own headers.
  static std::string response(std::string status, const std::vector<std::string>& headers, const std::string& body,
                              bool content_length = true) {
    std::string r = "HTTP/1.1 " + status + "\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    if (content_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // serve answers one request per connection, so the client must not try to reuse it.
    r += "Connection: close\r\n\r\n";
    return r + body;
  }

 private:
  void accept_loop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      // Waits at most 50 ms at a time; a blocking accept would never notice stop_ and the
      // destructor would hang in its join.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      // Each connection has its own thread, so a page that stalls or drips does not hold up the
      // others. The lock is still held here, and the new thread simply waits for it when it first
      // needs the mutex.
      connections_.emplace_back([this, c] { serve(c); });
    }
  }

  // Reads one request head, records it, looks up the page for its path, and then stalls, sends the
  // answer at once or lets it drip. The connection is closed in each case.
  void serve(int c) {
    std::string head;
    char buf[4096];
    // The client sends its request at once, but a loaded machine may let it do so late.
    const auto deadline = std::chrono::steady_clock::now() + testkit::kConditionLimit;
    // The head may arrive in several pieces, so reading goes on until the blank line that ends it.
    // If the client closes or the wait ends first, what has come so far is used.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready < 0) break;
      if (ready == 0) {
        std::lock_guard lock(mutex_);
        if (stop_ || std::chrono::steady_clock::now() >= deadline) break;
        continue;
      }
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    // Takes what lies between the first two spaces. In "GET /p HTTP/1.1" they are at 3 and 6, so
    // two characters from position 4 give "/p".
    if (auto sp = head.find(' '); sp != std::string::npos) path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    Page page;
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before any byte of the answer goes out. A test that has its answer
      // can therefore count requests straight away.
      requests_[path].push_back(head);
      auto it = pages_.find(path);
      // The page is copied under the lock, so sending needs no lock and a later add cannot change
      // an answer on its way.
      page = it == pages_.end() ? Page{response("404 Not Found", {}, "missing"), false} : it->second;
    }
    if (page.stall) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stop_; });
    } else {
      std::size_t sent = 0;
      // The part that goes out at full speed. Without a drip it is the whole response; with one it
      // ends at drip_from, capped at the length of the response.
      const std::size_t burst = page.drip.count() > 0 ? std::min(page.drip_from, page.response.size()) : page.response.size();
      while (sent < burst) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error return; otherwise SIGPIPE would end the whole test process.
        const ssize_t n = ::send(c, page.response.data() + sent, burst - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      // A slow drip until the whole answer is out, the client has gone or the test ends.
      while (page.drip.count() > 0 && sent < page.response.size()) {
        {
          std::unique_lock lock(mutex_);
          // Serves as the pause between bytes and as the stop signal: it returns true only when
          // stop_ is set, and false once the interval has passed.
          if (cv_.wait_for(lock, page.drip, [this] { return stop_; })) break;
        }
        if (::send(c, page.response.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
        ++sent;
        pollfd p{c, POLLIN, 0};  // a client that closed reads as end of stream
        char probe;
        // A recv of 0 means the client has closed its end. The zero poll time and MSG_DONTWAIT
        // keep this check from delaying the drip.
        if (::poll(&p, 1, 0) > 0 && ::recv(c, &probe, 1, MSG_DONTWAIT) == 0) break;
      }
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Only accept_loop appends here. Finished threads stay in the list until the destructor joins
  // them.
  std::vector<std::thread> connections_;
  // Guards stop_, pages_ and requests_, which the test and the server threads share. accepted_ is
  // atomic instead and is read without it.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<int> accepted_{0};
  std::map<std::string, Page> pages_;
  std::map<std::string, std::vector<std::string>> requests_;
};

// The bytes `gzip -n` makes of a text.
std::string gzip(const std::string& text) {
  // The process id in the name keeps test programs that run at the same time from overwriting each
  // other's input.
  const fs::path in = fs::temp_directory_path() / ("zembra-gz-" + std::to_string(::getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before gzip reads it.
  std::ofstream(in, std::ios::binary) << text;
  std::string out;
  FILE* p = ::popen(("gzip -cn < " + in.string()).c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  fs::remove(in);
  return out;
}

bool header_sent(const std::string& request_head, std::string_view name) {
  std::string lower;
  for (char c : request_head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The line break in front and the colon behind make only a whole header name match: looking for
  // "Accept" does not find "Accept-Encoding:". Both sides are lower-cased because header names
  // ignore case.
  std::string needle = "\r\n";
  for (char c : name) needle += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  needle += ':';
  return lower.find(needle) != std::string::npos;
}

// The style and script blocks must vanish from the Markdown but stay in the raw text, so the two
// modes cannot be mistaken for each other.
const std::string kPage =
    "<!DOCTYPE html><html><head><title>Fish &amp; Chips</title><style>p{}</style></head>"
    "<body><h1>Menu</h1><p>Hot <b>chips</b> and <a href=\"/fish\">fish</a>.</p>"
    "<script>alert(1)</script></body></html>";
const std::string kPageMarkdown = "# Menu\n\nHot **chips** and [fish](/fish).\n";

// Gives each test its own page server, an empty cache and a sink that records the log. The cache
// is cleared afterwards too, since a later server might get the same port and would then seem to
// answer with this test's pages.
class UrlReaderTool : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_url_reader_cache_for_tests();
    sink_ = std::make_shared<testkit::RecordingSink>("root");
    logger::add_sink(sink_);
  }
  void TearDown() override {
    logger::remove_sink(sink_);
    clear_url_reader_cache_for_tests();
  }

  // The default count is larger than the small pages used here, so most tests get the whole text
  // and no note line.
  std::string read(const std::string& url, bool raw = false, Json start = 0, Json count = 10000) {
    return url_reader(Json(url), raw, start, count);
  }
  // Ends without a line break: the tests add either two for the body or one for a note line.
  std::string header(const std::string& url, const std::string& title = "") {
    return "URL: " + url + "\nTitle: " + title;
  }

  PageServer server_;
  std::shared_ptr<testkit::RecordingSink> sink_;
};

TEST_F(UrlReaderTool, HtmlBecomesMarkdownWithItsTitleAndTheCacheServesBothModes) {
  server_.add("/p", {PageServer::response("200 OK", {"Content-Type: text/html; charset=utf-8"}, kPage)});
  const std::string url = server_.url("/p");

  // This first read does the only download. It also stores enough for both modes, which the reads
  // below depend on.
  EXPECT_EQ(read(url), header(url, "Fish & Chips") + "\n\n" + kPageMarkdown);
  ASSERT_EQ(server_.requests("/p").size(), 1u);
  EXPECT_THAT(server_.requests("/p")[0], ::testing::HasSubstr("Accept: " + std::string(ACCEPT_HEADER) + "\r\n"));

  // The raw text and a later window come from the cache.
  EXPECT_EQ(read(url, true), header(url, "Fish & Chips") + "\n\n" + kPage);
  // The blanks around the URL must not lead to a second entry, so the lookup works on the trimmed
  // form. In "# Menu" the characters 2 to 5 are "Menu".
  EXPECT_EQ(read("  " + url.substr(0) + "  ", false, 2, 4), header(url, "Fish & Chips") + "\nReturning chars 2 to 5 from " +
                                                               std::to_string(kPageMarkdown.size()) +
                                                               " total available\n\nMenu");
  EXPECT_EQ(server_.requests("/p").size(), 1u);
  EXPECT_THAT(sink_->lines(spdlog::level::info),
              ::testing::Contains("[TOOL] url_reader(" + url + ", raw=True, start_index=0, num_chars=10000)"));
}

TEST_F(UrlReaderTool, RawFirstThenMarkdownBuiltFromTheCachedText) {
  // Served as text/plain: only the doctype makes it HTML.
  server_.add("/raw", {PageServer::response("200 OK", {"Content-Type: text/plain"}, kPage)});
  const std::string url = server_.url("/raw");
  EXPECT_EQ(read(url, true), header(url, "Fish & Chips") + "\n\n" + kPage);
  ASSERT_EQ(server_.requests("/raw").size(), 1u);
  // A first read in raw mode sends no Accept header, whereas the Markdown read in the test above
  // sends ACCEPT_HEADER.
  EXPECT_FALSE(header_sent(server_.requests("/raw")[0], "Accept"));
  // The Markdown is made from the text already held; the request count at the end shows that the
  // change of mode caused no new download.
  EXPECT_EQ(read(url), header(url, "Fish & Chips") + "\n\n" + kPageMarkdown);
  EXPECT_EQ(read(url), header(url, "Fish & Chips") + "\n\n" + kPageMarkdown);
  EXPECT_EQ(server_.requests("/raw").size(), 1u);
}

TEST_F(UrlReaderTool, TextPagesAndTheirDecoding) {
  // Shows which pages count as text and how their bytes are decoded. A missing type is accepted,
  // and a declared charset makes even an image type readable, while image/png without one is
  // refused in the next test.
  struct Case {
    const char* path;
    std::vector<std::string> headers;
    std::string body;
    std::string content;
  } cases[] = {
      {"/latin1-declared", {"Content-Type: text/plain; charset=ISO-8859-1"}, "caf\xe9", "caf\xc3\xa9"},
      {"/latin1-undeclared", {"Content-Type: text/plain"}, "caf\xe9", "caf\xc3\xa9"},
      // Declared UTF-8 but not: latin-1 again, never a replacement character.
      {"/undecodable", {"Content-Type: text/plain; charset=utf-8"}, "\xff\xfe ok", "\xc3\xbf\xc3\xbe ok"},
      {"/no-type", {}, "plain words", "plain words"},
      {"/image-with-charset", {"Content-Type: image/x-custom; charset=utf-8"}, "pixels", "pixels"},
      {"/empty", {"Content-Type: text/plain"}, "", ""},
      {"/json", {"Content-Type: application/json"}, "{\"a\": 1}", "{\"a\": 1}"},
  };
  for (const auto& c : cases) server_.add(c.path, {PageServer::response("200 OK", c.headers, c.body)});
  for (const auto& c : cases) {
    const std::string url = server_.url(c.path);
    EXPECT_EQ(read(url), header(url) + "\n\n" + c.content) << c.path;
  }
  // An empty page is no error, and it is cached like any other.
  read(server_.url("/empty"));
  // The loop has read this page once and the line above once more, yet there was one request.
  // Empty content must not be mistaken for a missing entry.
  EXPECT_EQ(server_.requests("/empty").size(), 1u);
}

TEST_F(UrlReaderTool, FailuresAnswerWithErrorTextsAndAreNotCached) {
  server_.add("/png", {PageServer::response("200 OK", {"Content-Type: image/png"}, "\x89PNG")});
  server_.add("/gone", {PageServer::response("404 Not Found", {"Content-Type: text/html"}, "<h1>gone</h1>")});
  // The address is relative, and the message must give it resolved against the page's own URL so
  // that it can be passed straight back to the tool.
  server_.add("/moved", {PageServer::response("301 Moved Permanently", {"Location: /new-home"}, "")});
  server_.add("/other-host", {PageServer::response("302 Found", {"Location: https://example.org/x"}, "see there")});
  server_.add("/no-location", {PageServer::response("307 Temporary Redirect", {}, "")});
  // Announces 100 bytes but sends 9. The helper's own Content-Length is turned off here, or the
  // response would carry two.
  server_.add("/short", {PageServer::response("200 OK", {"Content-Type: text/plain", "Content-Length: 100"}, "only this", false)});
  struct Case {
    const char* path;
    std::string message;
  } cases[] = {
      {"/png", "Non-text resource; cannot display content."},
      {"/gone", "HTTP error 404 while fetching the URL."},
      {"/moved", "HTTP 301 redirect to " + server_.url("/new-home") +
                     " (redirects are not followed; call url_reader with that URL to read it)."},
      {"/other-host", "HTTP 302 redirect to https://example.org/x (redirects are not followed; call url_reader with "
                      "that URL to read it)."},
      {"/no-location", "HTTP 307 redirect without a new address while fetching the URL."},
      // The server promised more than it sent before closing.
      {"/short", "Network error occurred while fetching the URL."},
  };
  // The second round proves that failures are not kept: the count must rise to 2, whereas a cached
  // failure would leave it at 1.
  for (int round = 1; round <= 2; ++round) {
    for (const auto& c : cases) {
      const std::string url = server_.url(c.path);
      EXPECT_EQ(read(url), header(url) + "\n\nERROR: " + c.message) << c.path;
      EXPECT_EQ(server_.requests(c.path).size(), static_cast<std::size_t>(round)) << c.path << ": cached a failure";
    }
  }
}

TEST_F(UrlReaderTool, OnlyHttpAndHttpsAreFetched) {
  const std::string port = std::to_string(server_.port());
  // The URLs with a port point at the running page server, so a client that tried one of these
  // schemes would show up in its connection count, which must stay 0.
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1:" + port + "/x",
                                                          "gopher://127.0.0.1:" + port + "/x",
                                                          "dict://127.0.0.1:" + port + "/x", "FILE:///etc/hostname"}) {
    EXPECT_EQ(read(url), header(url) + "\n\nERROR: Network error occurred while fetching the URL.") << url;
  }
  EXPECT_EQ(server_.connections(), 0);
  EXPECT_THAT(sink_->lines(spdlog::level::warn), ::testing::Contains(::testing::StartsWith("Network error fetching file:///etc/passwd: ")));
  // Only blanks are left, which normalise to an empty URL. The answer then has an empty URL line
  // and not the text as passed in.
  EXPECT_EQ(read("   "), "URL: \nTitle: \n\nERROR: Invalid or empty URL provided.");
  // A URL the client cannot parse is an unexpected error, logged as one.
  EXPECT_EQ(read("http://[bad/"), header("http://[bad/") + "\n\nERROR: Unexpected error occurred while fetching the URL.");
  EXPECT_THAT(sink_->lines(spdlog::level::err), ::testing::Contains(::testing::StartsWith("Unexpected error fetching http://[bad/: ")));
  // A JSON value that is not a string normalises to an empty URL as well, so it gives an error
  // text and no exception.
  EXPECT_EQ(url_reader(Json(7)), "URL: \nTitle: \n\nERROR: Invalid or empty URL provided.");
}

TEST_F(UrlReaderTool, CompressedBodiesAreDecodedAndTheirLengthIsNotTheText) {
  // A short text: its gzip stream is longer than the text it holds.
  const std::string text = "Short page.";
  const std::string packed = gzip(text);
  // The point of the test depends on this: the announced length is that of the gzip stream. Taken
  // as the size of the text, it would exceed the 11 characters received and bring up a false note.
  ASSERT_GT(packed.size(), text.size());
  server_.add("/gz", {PageServer::response("200 OK", {"Content-Type: text/plain", "Content-Encoding: gzip"}, packed)});
  const std::string url = server_.url("/gz");
  // The whole text arrived, so there is no note, and a window is measured in characters.
  EXPECT_EQ(read(url, true), header(url) + "\n\n" + text);
  EXPECT_EQ(read(url, true, 0, 5), header(url) + "\nReturning chars 0 to 4 from 11 total available\n\nShort");
  EXPECT_THAT(server_.requests("/gz")[0], ::testing::HasSubstr("gzip"));  // the encodings curl can undo were offered

  // A body that does not match its declared encoding fails the transfer, so the broken bytes are
  // never shown as text.
  server_.add("/bad-gz", {PageServer::response("200 OK", {"Content-Type: text/plain", "Content-Encoding: gzip"}, "not gzip")});
  EXPECT_EQ(read(server_.url("/bad-gz")), header(server_.url("/bad-gz")) + "\n\nERROR: Network error occurred while fetching the URL.");
}

TEST_F(UrlReaderTool, TheBodyIsCappedAtExactlyMaxBytes) {
  const std::string exact(MAX_BYTES, 'a');
  const std::string over = std::string(MAX_BYTES, 'b') + "c";
  server_.add("/exact", {PageServer::response("200 OK", {"Content-Type: text/plain"}, exact)});
  server_.add("/over", {PageServer::response("200 OK", {"Content-Type: text/plain"}, over)});
  server_.add("/over-unannounced", {PageServer::response("200 OK", {"Content-Type: text/plain"}, over, false)});
  const std::string total = std::to_string(MAX_BYTES);

  std::string url = server_.url("/exact");
  // Ten characters are asked for but only three are left, so the range ends at MAX_BYTES - 1, the
  // last index.
  EXPECT_EQ(read(url, true, MAX_BYTES - 3, 10), header(url) + "\nReturning chars " + std::to_string(MAX_BYTES - 3) +
                                                    " to " + std::to_string(MAX_BYTES - 1) + " from " + total +
                                                    " total available\n\naaa");
  // A count of 0 means everything. The size is that of the header, the two line breaks and the
  // body, which leaves no room for a note.
  EXPECT_EQ(read(url, true, 0, 0).size(), header(url).size() + 2 + MAX_BYTES);  // whole: no note

  // One byte over: exactly MAX_BYTES kept; the note's total is what can be read, never the larger
  // announced length, and a window that takes it all says more may exist.
  url = server_.url("/over");
  // The "c" sits at index MAX_BYTES and is cut off, so the last two characters kept are both "b".
  EXPECT_EQ(read(url, true, MAX_BYTES - 2, 10),
            header(url) + "\nReturning chars " + std::to_string(MAX_BYTES - 2) + " to " + std::to_string(MAX_BYTES - 1) +
                " from " + total + " total available\n\nbb");
  EXPECT_THAT(read(url, true, 0, 0), ::testing::StartsWith(header(url) + "\nReturning chars 0 to " +
                                                           std::to_string(MAX_BYTES - 1) +
                                                           " from unknown total available; more data may exist\n\nbbb"));
  url = server_.url("/over-unannounced");
  // The window starts right behind the last kept character. It is empty, so the note repeats the
  // start as its end, and with no announced length the total stays unknown.
  EXPECT_EQ(read(url, true, MAX_BYTES, 10), header(url) + "\nReturning chars " + total + " to " + total +
                                                " from unknown total available; more data may exist\n\n");
}

TEST_F(UrlReaderTool, AStalledServerTimesOut) {
  server_.add("/stall", {"", true});
  const std::string url = server_.url("/stall");
  // The fifth argument shortens the time-out to 300 ms. The server has read the request and sends
  // nothing, so this limit ends the call.
  EXPECT_EQ(url_reader(Json(url), false, 0, 10000, std::chrono::milliseconds(300)),
            header(url) + "\n\nERROR: Timeout occurred while fetching the URL.");
  // A time-out is answered without a warning in the log, unlike the network errors in the other
  // tests.
  EXPECT_TRUE(sink_->lines(spdlog::level::warn).empty());
}

TEST_F(UrlReaderTool, ADripFeedingServerEndsAtTheDeadline) {
  // One byte every half second, well inside the idle time-out: only the whole-transfer deadline
  // can end these, with the network-error text.
  const std::string body(2000, 'x');
  const std::string answer = PageServer::response("200 OK", {"Content-Type: text/plain"}, body);
  // Adding 4 steps over the blank line, so the first page sends its head and ten bytes of body at
  // once. The second sends only the 5 bytes "HTTP/" and drips from within the status line, so the
  // deadline is tested in both phases.
  const std::size_t head_end = answer.find("\r\n\r\n") + 4;
  server_.add("/drip-body", {answer, false, std::chrono::milliseconds(500), head_end + 10});
  server_.add("/drip-head", {answer, false, std::chrono::milliseconds(500), 5});
  for (const char* path : {"/drip-body", "/drip-head"}) {
    const std::string url = server_.url(path);
    const auto start = std::chrono::steady_clock::now();
    // The arguments are an idle limit of 30 s, which a byte every 500 ms never reaches, and a
    // limit of 2 s for the whole transfer.
    EXPECT_EQ(url_reader(Json(url), true, 0, 10000, std::chrono::seconds(30), std::chrono::milliseconds(2000)),
              header(url) + "\n\nERROR: Network error occurred while fetching the URL.")
        << path;
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound proves that the deadline ended the call and not some earlier failure. It
    // leaves 100 ms of slack for timer differences.
    EXPECT_GE(took, std::chrono::milliseconds(1900)) << path;
    EXPECT_LT(took, testkit::kConditionLimit) << path;  // the drip alone would last 1000 s
    EXPECT_THAT(sink_->lines(spdlog::level::warn),
                ::testing::Contains(::testing::AllOf(::testing::HasSubstr(url), ::testing::HasSubstr("did not finish within 2 s"))));
  }
  // Nothing was cached: a second call asks again.
  EXPECT_EQ(server_.requests("/drip-body").size(), 1u);
}

TEST_F(UrlReaderTool, TheTitleIsOneLineWithoutControlCharacters) {
  // The literal is split before "end" because the "e" would otherwise be read as another hex digit
  // of \x9b. The bytes c2 9b are U+009B, a control character outside ASCII, so a check of ASCII
  // alone would miss it.
  const std::string page = "<html><head><title>Two\n lines\x1b]0;owned\x07 \xc2\x9b" "end</title></head><body>te\x1b[31mxt\x07</body></html>";
  server_.add("/t", {PageServer::response("200 OK", {"Content-Type: text/html"}, page)});
  const std::string url = server_.url("/t");
  const std::string out = read(url);
  // Replaced as the parser replaces those of the body.
  const std::string r = "\xEF\xBF\xBD";
  // The line break becomes a space and joins the one after it, and each control character is
  // replaced by one U+FFFD. The printable rest of the sequences, such as "[31m", stays.
  EXPECT_EQ(out, header(url, "Two  lines" + r + "]0;owned" + r + " " + r + "end") + "\n\nte" + r + "[31mxt" + r + "\n");
}

TEST_F(UrlReaderTool, ASelfSignedCertificateIsRefused) {
  const testkit::TempDir scratch;
  const fs::path& dir = scratch.path();
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  ASSERT_EQ(testkit::system_null_stdin("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                         "subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null"),
            0);
  // The server binds a port of its choosing and names it ("ACCEPT 127.0.0.1:PORT"): a port picked
  // here and handed over could be taken by another program in between.
  int out[2];
  // O_CLOEXEC closes both pipe ends when the child runs openssl. The copy that dup2 places on
  // descriptor 1 does not inherit the flag, so the server's output still arrives here.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0), ::dup2(out[1], 1), ::dup2(null, 2);
    ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key", key.c_str(),
             "-www", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  int port = 0;
  const auto deadline = std::chrono::steady_clock::now() + testkit::kConditionLimit;
  // The wait runs in steps of 200 ms so that the deadline is checked even if the server prints
  // nothing. If openssl exits early, read returns 0 and the loop ends with port still 0.
  while (port == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    said.append(chunk, static_cast<std::size_t>(n));
    const auto at = said.find("ACCEPT 127.0.0.1:");
    if (at != std::string::npos && said.find('\n', at) != std::string::npos)
      port = std::atoi(said.c_str() + at + std::string_view("ACCEPT 127.0.0.1:").size());
  }
  const bool up = port > 0;
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  // The page is read while the server still runs, but the result is checked only after it has been
  // stopped. A failing ASSERT returns at once and would leave the child process behind.
  const std::string result = up ? read(url) : "";
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);  // open until then: the server writes to it as it serves
  ASSERT_TRUE(up) << "openssl s_server did not start: " << said;
  EXPECT_EQ(result, header(url) + "\n\nERROR: Network error occurred while fetching the URL.");
  EXPECT_THAT(sink_->lines(spdlog::level::warn), ::testing::Contains(::testing::StartsWith("Network error fetching " + url + ": ")));
}

TEST_F(UrlReaderTool, OverlappingCallsShareOneEntry) {
  server_.add("/shared", {PageServer::response("200 OK", {"Content-Type: text/html"}, kPage)});
  const std::string url = server_.url("/shared");
  // Sized before the threads start, so each one writes to its own element and the vector never
  // moves. No lock is needed, and the results are read after the joins.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  // Odd numbers ask for the raw text and even ones for the Markdown, so both modes meet on a page
  // that is not yet cached.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { results[i] = read(url, i % 2 == 1); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(results[i], header(url, "Fish & Chips") + "\n\n" + (i % 2 == 1 ? kPage : kPageMarkdown)) << i;
  // How many of the eight calls went to the server depends on timing, so that number is not
  // checked. Only the next call is: it must match the first result and add no request.
  const std::size_t downloads = server_.requests("/shared").size();
  EXPECT_EQ(read(url), results[0]);
  EXPECT_EQ(server_.requests("/shared").size(), downloads);
}

TEST_F(UrlReaderTool, ToolArguments) {
  server_.add("/args", {PageServer::response("200 OK", {"Content-Type: text/plain"}, "0123456789")});
  const std::string url = server_.url("/args");
  ToolCallContext ctx;
  auto call = [&](const Json& args) { return url_reader_tool(ctx, args).text; };
  // The arguments come as loosely typed JSON: 1 stands for true and "4" for the number 4. Three
  // characters from index 4 of "0123456789" are "456".
  EXPECT_EQ(call({{"url", url}, {"raw", 1}, {"start_index", "4"}, {"num_chars", 3}}),
            header(url) + "\nReturning chars 4 to 6 from 10 total available\n\n456");
  EXPECT_EQ(call({{"url", url}}), header(url) + "\n\n0123456789");
  // Bad arguments throw and do not come back as error text: a missing url, a name the tool does
  // not know, and a start_index that is not an integer.
  EXPECT_THROW(call({{"raw", true}}), std::invalid_argument);
  EXPECT_THROW(call({{"url", url}, {"depth", 2}}), std::invalid_argument);
  EXPECT_THROW(call({{"url", url}, {"start_index", "ten"}}), std::invalid_argument);
}

}  // namespace
}  // namespace zembra::ai::tools
