#include "ai/tools/url_reader.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "platform/files/file_type.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "platform/web/charset.hpp"
#include "platform/web/html_charref.hpp"
#include "platform/web/html_markdown.hpp"
#include "platform/web/http_blocking.hpp"

namespace zembra::ai::tools {

namespace url_reader_detail {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Case-insensitive (ASCII) search.
std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Python's int() of a text: blanks around, an optional sign, decimal digits with single "_"
// between them. Beyond the 64-bit range the value saturates.
std::optional<long long> parse_whole(std::string_view raw) {
  const std::string stripped = pytext::py_strip(raw);
  std::string_view s = stripped;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !is_ascii_digit(s.front()) || !is_ascii_digit(s.back())) return std::nullopt;
  unsigned long long value = 0;
  bool saturated = false;
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
      prev = c;
      continue;
    }
    if (!is_ascii_digit(c)) return std::nullopt;
    prev = c;
    if (saturated) continue;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) saturated = true;
  }
  const long long magnitude = saturated ? std::numeric_limits<long long>::max() : static_cast<long long>(value);
  return negative ? -magnitude : magnitude;
}

// The whole number of a value as Python's int() gives it, or none when it has none.
std::optional<long long> whole_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<unsigned long long>();
      return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                 ? std::numeric_limits<long long>::max()
                 : static_cast<long long>(u);
    }
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9.2e18) return std::numeric_limits<long long>::max();
    if (d <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) return parse_whole(v.get<std::string>());
  return std::nullopt;
}

// The title as the page body's text comes out of the HTML parser: control characters (C0, DEL,
// C1) become U+FFFD, so a page cannot reach a terminal with an escape sequence through its title;
// and on one line, white-space breaks becoming spaces, so it cannot break the header either.
std::string one_line(std::string text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t cp = pytext::next_code_point(text, i);
    if (cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f') out += ' ';
    else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) out += "\xEF\xBF\xBD";
    else out.append(text, at, i - at);
  }
  return out;
}

// Byte offset of the code point at position `index` (the size when the text is shorter).
std::size_t offset_of(std::string_view s, long long index) {
  std::size_t i = 0;
  for (long long k = 0; k < index && i < s.size(); ++k) pytext::next_code_point(s, i);
  return i;
}

}  // namespace

std::string normalize_url(const Json& url) {
  if (!url.is_string()) return "";
  std::string s = pytext::py_strip(url.get<std::string>());
  if (s.empty()) return "";
  // "<scheme>://" at the start: a letter, then letters, digits, "+", "." or "-".
  if (is_ascii_alpha(s[0])) {
    std::size_t i = 1;
    while (i < s.size() && (is_ascii_alpha(s[i]) || is_ascii_digit(s[i]) || s[i] == '+' || s[i] == '.' || s[i] == '-')) ++i;
    if (std::string_view(s).substr(i, 3) == "://") return s;
  }
  return "https://" + s;
}

std::pair<std::optional<std::string>, std::optional<std::string>> parse_content_type(
    const std::optional<std::string>& ct_header) {
  if (!ct_header || ct_header->empty()) return {std::nullopt, std::nullopt};
  std::vector<std::string> pieces;
  std::string_view rest = *ct_header;
  for (;;) {
    const std::size_t semi = rest.find(';');
    std::string piece = pytext::py_strip(rest.substr(0, semi));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (pieces.empty()) return {std::nullopt, std::nullopt};
  std::optional<std::string> mime = ascii_lowered(pieces[0]);
  std::optional<std::string> charset;
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    if (!ascii_lowered(pieces[k]).starts_with("charset=")) continue;
    std::string value = pytext::py_strip(std::string_view(pieces[k]).substr(pieces[k].find('=') + 1));
    for (char quote : {'"', '\''}) {
      std::size_t b = 0, e = value.size();
      while (b < e && value[b] == quote) ++b;
      while (e > b && value[e - 1] == quote) --e;
      value = value.substr(b, e - b);
    }
    charset = ascii_lowered(value);
    break;
  }
  return {std::move(mime), std::move(charset)};
}

std::pair<std::optional<std::string>, std::optional<std::string>> decode_bytes(
    std::string data, const std::optional<std::string>& preferred_charset) {
  std::optional<bool> valid_utf8;
  auto is_utf8 = [&] {
    if (!valid_utf8) valid_utf8 = pytext::is_valid_utf8(data);
    return *valid_utf8;
  };
  if (preferred_charset && !preferred_charset->empty()) {
    if (platform::charset::is_utf8_name(*preferred_charset)) {
      if (is_utf8()) return {std::move(data), *preferred_charset};
    } else {
      try {
        if (auto text = platform::charset::decode(data, *preferred_charset)) return {std::move(text), *preferred_charset};
      } catch (const platform::charset::UnknownCharset&) {
        // an unknown name fails this attempt like a bad byte would
      }
    }
  }
  if (is_utf8()) return {std::move(data), std::string("utf-8")};
  if (auto text = platform::charset::decode(data, "latin-1")) return {std::move(text), std::string("latin-1")};
  return {std::nullopt, std::nullopt};
}

bool looks_like_html(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  const std::string_view window = std::string_view(*text).substr(0, offset_of(*text, 2048));
  return ifind(window, "<html", 0) != std::string_view::npos || ifind(window, "<!doctype", 0) != std::string_view::npos;
}

std::string extract_title_from_html(std::string_view html) {
  try {
    const std::size_t open = ifind(html, "<title", 0);
    if (open == std::string_view::npos) return "";
    const std::size_t gt = html.find('>', open + 6);
    if (gt == std::string_view::npos) return "";
    const std::size_t close = ifind(html, "</title>", gt + 1);
    if (close == std::string_view::npos) return "";
    std::string title = platform::html::unescape(pytext::py_strip(html.substr(gt + 1, close - gt - 1)));
    return one_line(std::move(title));
  } catch (const std::exception&) {
    return "";
  }
}

long long slice_number(const Json& value) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return 0;
  if (auto n = whole_number(value)) return *n;
  throw std::invalid_argument("invalid literal for int() with base 10: " + (value.is_string() ? pytext::py_repr(value.get<std::string>()) : value.dump()));
}

std::string slice_content(std::string_view content, const Json& start_index, const Json& num_chars) {
  const long long start = std::max(0LL, slice_number(start_index));
  const long long count = std::max(0LL, slice_number(num_chars));
  const std::size_t begin = offset_of(content, start);
  if (begin >= content.size()) return "";
  if (count == 0) return std::string(content.substr(begin));
  const std::string_view tail = content.substr(begin);
  return std::string(tail.substr(0, offset_of(tail, count)));
}

std::optional<std::string> maybe_build_note_line(const Json& start_index, const std::optional<std::string>& slice_text,
                                                 const Json& full_representation_len, const Json& remote_total,
                                                 bool truncated_by_cap) {
  long long start = 0;
  if (!start_index.is_null()) start = std::max(0LL, whole_number(start_index).value_or(0));
  const long long n = slice_text ? static_cast<long long>(pytext::code_point_count(*slice_text)) : 0;
  const long long end = n > 0 ? start + n - 1 : start;
  const std::string range = "Returning chars " + std::to_string(start) + " to " + std::to_string(end);
  auto known = [&](long long total) { return range + " from " + std::to_string(total) + " total available"; };
  if (!remote_total.is_null()) {
    const auto total = whole_number(remote_total);
    if (!total || n >= *total) return std::nullopt;
    return known(*total);
  }
  if (truncated_by_cap) return range + " from unknown total available; more data may exist";
  const long long full = full_representation_len.is_null() ? 0 : whole_number(full_representation_len).value_or(0);
  if (n < full) return known(full);
  return std::nullopt;
}

std::string format_output(std::string_view url, std::string_view title, std::string_view content,
                          const std::optional<std::string>& note_line) {
  std::string out;
  out.reserve(url.size() + title.size() + content.size() + 32 + (note_line ? note_line->size() : 0));
  out += "URL: ";
  out += url;
  out += "\nTitle: ";
  out += title;
  if (note_line && !note_line->empty()) {
    out += '\n';
    out += *note_line;
  }
  out += "\n\n";
  out += content;
  return out;
}

std::string error_output(std::string_view url, std::string_view title, std::string_view message,
                         const std::optional<std::string>& note_line) {
  return format_output(url, title, "ERROR: " + std::string(message), note_line);
}

namespace {

auto log() { return logger::root(); }

// One cached page. The texts are shared, never changed once stored, so a reader takes its
// pointer under the lock and slices outside it.
struct Entry {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const std::string> markdown;
  std::string title;
  std::optional<long long> remote_total;
  bool truncated = false;
  std::mutex build;  // held while one call builds the Markdown of a cached text
};

std::mutex cache_mutex;
std::map<std::string, std::shared_ptr<Entry>, std::less<>>& cache() {
  static auto* c = new std::map<std::string, std::shared_ptr<Entry>, std::less<>>();
  return *c;
}

std::shared_ptr<Entry> find_entry(const std::string& url) {
  std::lock_guard lock(cache_mutex);
  auto it = cache().find(url);
  return it == cache().end() ? nullptr : it->second;
}

// What one entry holds at one moment, read under the lock.
struct EntryView {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const std::string> markdown;
  std::string title;
  std::optional<long long> remote_total;
  bool truncated = false;
};
EntryView read_entry(const Entry& e) {
  std::lock_guard lock(cache_mutex);
  return {e.text, e.markdown, e.title, e.remote_total, e.truncated};
}

// Python's str() of a tool argument, for the log line.
std::string plain(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::string to_markdown_or_text(const std::string& text) {
  try {
    return platform::html::to_markdown(text);
  } catch (const std::exception& e) {
    log()->warn("HTML to Markdown conversion failed, using the text: {}", e.what());
    return text;
  }
}

// The served window: slice, note, header. A page read whole is measured in the characters of the
// representation being served, so the note appears exactly when characters remain. For a page cut
// at the cap the server's announced length is no use to the model (it can never read past the
// cap), so the total is what was kept, and a window that reaches its end says more may exist.
std::string serve(const std::string& url, const std::string& title, const std::string& representation,
                  const Json& start_index, const Json& num_chars, const std::optional<long long>& remote_total,
                  bool truncated) {
  const std::string slice = slice_content(representation, start_index, num_chars);
  const long long full = static_cast<long long>(pytext::code_point_count(representation));
  Json total = nullptr;
  if (truncated && remote_total) {
    const long long readable = std::min(*remote_total, full);
    if (static_cast<long long>(pytext::code_point_count(slice)) < readable) total = readable;
  }
  const auto note = maybe_build_note_line(start_index, slice, Json(full), total, truncated);
  return format_output(url, title, slice, note);
}

struct Download {
  std::optional<std::string> content_bytes;
  std::optional<std::string> content_type_header;
  std::optional<long> status_code;
  std::optional<long long> remote_total;
  bool truncated_by_cap = false;
  std::optional<std::string> redirect_url;
};

// The capped, streamed GET: at most MAX_BYTES of body (after content decoding), no body at all
// for an error or redirect status; the connection is closed when this returns.
Download download_with_cap(const std::string& url, bool raw, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds deadline) {
  http::StreamGet request;
  request.url = url;
  request.timeout = timeout;
  request.deadline = deadline;
  // A raw call asks for nothing in particular: not even curl's own "Accept: */*" goes out.
  request.headers.emplace_back("Accept", raw ? std::string() : std::string(ACCEPT_HEADER));
  Download d;
  std::string body;
  std::size_t count = 0;
  auto on_head = [&](const http::StreamHead& head) {
    d.content_type_header = http::find_header(head.headers, "Content-Type");
    if (auto length = http::find_header(head.headers, "Content-Length"); length && !length->empty()) {
      if (auto n = parse_whole(*length)) d.remote_total = *n;
    }
    if (head.status >= 300) return false;
    // One buffer of the final size, so growing it never holds two copies of the page. Without an
    // announced length the cap is reserved: pages not written stay untouched, and so not resident.
    const bool announced = d.remote_total && *d.remote_total > 0 && !http::find_header(head.headers, "Content-Encoding");
    body.reserve(announced ? static_cast<std::size_t>(std::min<long long>(*d.remote_total, static_cast<long long>(MAX_BYTES)))
                           : MAX_BYTES);
    return true;
  };
  auto on_piece = [&](std::string_view piece) {
    if (count + piece.size() > MAX_BYTES) {
      const std::size_t room = MAX_BYTES - count;
      body.append(piece.substr(0, room));
      count += room;
      d.truncated_by_cap = true;
      return false;
    }
    body.append(piece);
    count += piece.size();
    return true;
  };
  const http::StreamHead head = http::stream_get(request, on_head, on_piece);
  d.status_code = head.status;
  if (head.status >= 300) {
    // Neither an error nor a redirect has a page to keep.
    d.truncated_by_cap = false;
    d.redirect_url = head.redirect_url;
    return d;
  }
  // A body that arrived whole is never truncated: curl has already refused one that ended short
  // of its Content-Length, and for an encoded body that length counts the encoded bytes, not the
  // decoded ones compared here.
  if (body.capacity() > 2 * body.size() + 4096) body.shrink_to_fit();
  d.content_bytes = std::move(body);
  return d;
}

}  // namespace
}  // namespace url_reader_detail

std::string url_reader(const nlohmann::ordered_json& url, bool raw, const nlohmann::ordered_json& start_index,
                       const nlohmann::ordered_json& num_chars, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds deadline) {
  using namespace url_reader_detail;
  log()->info("[TOOL] url_reader({}, raw={}, start_index={}, num_chars={})", plain(url), raw ? "True" : "False",
              plain(start_index), plain(num_chars));
  const std::string normalized = normalize_url(url);
  if (normalized.empty()) return error_output("", "", "Invalid or empty URL provided.");

  std::shared_ptr<Entry> entry = find_entry(normalized);
  if (entry) {
    EntryView v = read_entry(*entry);
    if (!raw && v.markdown) return serve(normalized, v.title, *v.markdown, start_index, num_chars, v.remote_total, v.truncated);
    if (raw && v.text) return serve(normalized, v.title, *v.text, start_index, num_chars, v.remote_total, v.truncated);
  }

  Download d;
  std::shared_ptr<const std::string> cached;  // the representation built from a cached text
  EntryView from_cache;
  try {
    if (entry) {
      from_cache = read_entry(*entry);
      if (from_cache.text) {
        // A non-raw call for a page first read raw: the Markdown is built once, from the cached text.
        cached = from_cache.text;
        if (looks_like_html(*from_cache.text)) {
          std::lock_guard building(entry->build);
          EntryView again = read_entry(*entry);
          if (again.markdown) {
            cached = again.markdown;
          } else {
            cached = std::make_shared<const std::string>(to_markdown_or_text(*from_cache.text));
            std::lock_guard lock(cache_mutex);
            entry->markdown = cached;
          }
        }
      }
    }
    if (!cached) {
      // Only http and https are fetched: other schemes would reach local files or other services.
      const std::string scheme = ascii_lowered(normalized.substr(0, normalized.find("://")));
      if (scheme != "http" && scheme != "https")
        throw http::TransportError("unsupported URL scheme '" + scheme + "'");
      d = download_with_cap(normalized, raw, timeout, deadline);
    }
  } catch (const http::TimeoutError&) {
    return error_output(normalized, "", "Timeout occurred while fetching the URL.");
  } catch (const http::TransportError& e) {
    log()->warn("Network error fetching {}: {}", normalized, e.what());
    return error_output(normalized, "", "Network error occurred while fetching the URL.");
  } catch (const std::exception& e) {
    log()->error("Unexpected error fetching {}: {} ({})", normalized, e.what(),
                 describe_error_chain(std::current_exception()));
    return error_output(normalized, "", "Unexpected error occurred while fetching the URL.");
  }

  if (cached)
    return serve(normalized, from_cache.title, *cached, start_index, num_chars, from_cache.remote_total,
                 from_cache.truncated);

  if (!d.status_code) return error_output(normalized, "", "No HTTP response received.");
  if (*d.status_code >= 400)
    return error_output(normalized, "", "HTTP error " + std::to_string(*d.status_code) + " while fetching the URL.");
  if (*d.status_code >= 300) {
    if (d.redirect_url && !d.redirect_url->empty())
      return error_output(normalized, "",
                          "HTTP " + std::to_string(*d.status_code) + " redirect to " + pytext::printable(*d.redirect_url) +
                              " (redirects are not followed; call url_reader with that URL to read it).");
    return error_output(normalized, "",
                        "HTTP " + std::to_string(*d.status_code) + " redirect without a new address while fetching the URL.");
  }
  if (!d.content_bytes) return error_output(normalized, "", "No data received from the URL.");

  auto [mime, charset] = parse_content_type(d.content_type_header);
  if (mime && !mime->empty() && !platform::file_type::is_text_mime(*mime) && (!charset || charset->empty()))
    return error_output(normalized, "", "Non-text resource; cannot display content.");

  std::optional<std::string> decoded = decode_bytes(std::move(*d.content_bytes), charset).first;
  d.content_bytes.reset();
  if (!decoded) return error_output(normalized, "", "Failed to decode content as text.");
  auto text = std::make_shared<const std::string>(std::move(*decoded));

  const bool is_html = (mime && *mime == "text/html") || looks_like_html(*text);
  const std::string title = is_html ? extract_title_from_html(*text) : "";

  std::shared_ptr<Entry> stored;
  {
    std::lock_guard lock(cache_mutex);
    auto& slot = cache()[normalized];
    if (!slot) {
      slot = std::make_shared<Entry>();
      slot->title = title;
    }
    stored = slot;
    stored->text = text;
    stored->title = title;
    stored->truncated = d.truncated_by_cap;
  }

  std::shared_ptr<const std::string> representation = text;
  if (!raw && is_html) representation = std::make_shared<const std::string>(to_markdown_or_text(*text));
  {
    std::lock_guard lock(cache_mutex);
    if (!raw && is_html) stored->markdown = representation;
    if (d.remote_total) {
      stored->remote_total = d.remote_total;
    } else {
      stored->remote_total = stored->truncated ? std::nullopt : std::optional<long long>(pytext::code_point_count(*representation));
    }
  }
  const EntryView v = read_entry(*stored);
  return serve(normalized, title, *representation, start_index, num_chars, v.remote_total, v.truncated);
}

std::string url_reader(const nlohmann::ordered_json& url, bool raw, const nlohmann::ordered_json& start_index,
                       const nlohmann::ordered_json& num_chars) {
  return url_reader(url, raw, start_index, num_chars,
                    std::chrono::milliseconds(static_cast<long long>(DEFAULT_TIMEOUT * 1000)));
}

ToolResult url_reader_tool(const ToolCallContext&, const url_reader_detail::Json& args) {
  using Json = url_reader_detail::Json;
  if (!args.is_object()) throw std::invalid_argument("url_reader(): arguments must be an object");
  std::optional<Json> url;
  bool raw = false;
  Json start_index = 0;
  Json num_chars = 10000;
  for (const auto& [key, value] : args.items()) {
    if (key == "url") url = value;
    else if (key == "raw") raw = pyjson::py_truthy(value);
    else if (key == "start_index") start_index = value;
    else if (key == "num_chars") num_chars = value;
    else throw std::invalid_argument("url_reader() got an unexpected keyword argument '" + key + "'");
  }
  if (!url) throw std::invalid_argument("url_reader() missing 1 required positional argument: 'url'");
  return ToolResult{url_reader(*url, raw, start_index, num_chars), {}};
}

void clear_url_reader_cache_for_tests() {
  std::lock_guard lock(url_reader_detail::cache_mutex);
  url_reader_detail::cache().clear();
}

}  // namespace zembra::ai::tools
