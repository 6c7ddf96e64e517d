/*
 * Runs one GET through libcurl's easy interface and turns curl's callbacks into the caller's two.
 * A single Call on stream_get's stack is shared by on_header, on_body and on_progress, which run
 * inside curl_easy_perform and record there why they ended the transfer. Once that returns,
 * stream_get weighs these records before curl's own result code, since an abort from a callback
 * reaches it only as a generic error. Exceptions from the caller's callbacks are parked in the
 * Call and rethrown afterwards, so none unwinds through curl's C frames.
 */
#include "platform/web/http_blocking.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// No proxy for loopback addresses, whatever the environment says, on top of the user's own list.
std::string no_proxy_list() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    // An empty variable counts as unset, so an empty no_proxy still lets NO_PROXY be read; the
    // first non-empty one wins and the two are not merged.
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      list += ',';
      list += value;
      break;
    }
  }
  return list;
}

struct Call {
  const OnHead* on_head = nullptr;
  const OnBodyPiece* on_piece = nullptr;
  CURL* easy = nullptr;
  StreamHead head;
  bool head_delivered = false;
  bool stopped = false;   // a callback declined: not a failure
  bool timed_out = false;
  bool past_deadline = false;
  std::exception_ptr callback_error;
  std::chrono::milliseconds timeout{};
  std::chrono::milliseconds deadline{0};
  Clock::time_point started = Clock::now();
  Clock::time_point last_activity = started;
  curl_off_t last_down = 0;

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Hands the head over once; false when the caller wants no body.
  bool deliver_head() {
    // on_header, on_body and stream_get may each ask; later calls repeat the first verdict without
    // calling on_head again.
    if (head_delivered) return !stopped;
    head_delivered = true;
    head.status = status();
    try {
      if (!(*on_head)(head)) stopped = true;
    } catch (...) {
      callback_error = std::current_exception();
      stopped = true;
    }
    return !stopped;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Call*>(user);
  const size_t n = size * count;
  c->last_activity = Clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of a header block: interim (1xx) blocks are followed by the real answer.
    const long status = c->status();
    // Returning fewer bytes than were given makes curl end the transfer with CURLE_WRITE_ERROR,
    // which stream_get accepts when stopped is set.
    if (status >= 200 && !c->deliver_head()) return 0;
    return n;
  }
  // A status line opens a new block, so the headers gathered so far belong to an interim answer:
  // after a 103 and then a 200, only the 200's headers remain.
  if (line.starts_with("HTTP/")) {
    c->head.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // Repeated headers stay separate entries, in the order received.
  c->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Call*>(user);
  const size_t n = size * count;
  c->last_activity = Clock::now();
  if (!c->deliver_head()) return 0;
  // Here 0 equals the count given, so curl takes it as success; on_piece is spared the empty
  // piece.
  if (n == 0) return n;
  try {
    if (!(*c->on_piece)(std::string_view(data, n))) {
      c->stopped = true;
      return 0;
    }
  } catch (...) {
    c->callback_error = std::current_exception();
    c->stopped = true;
    return 0;
  }
  return n;
}

// A non-zero return aborts the transfer. curl calls this about once a second even when nothing
// arrives, so a silent server is noticed, though up to about a second late. The deadline is tested
// first and wins when both limits have passed.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* c = static_cast<Call*>(user);
  const auto now = Clock::now();
  if (dlnow != c->last_down) {
    c->last_down = dlnow;
    c->last_activity = now;
  }
  if (c->deadline.count() > 0 && now - c->started >= c->deadline) {
    c->past_deadline = true;
    return 1;
  }
  if (now - c->last_activity > c->timeout) {
    c->timed_out = true;
    return 1;
  }
  return 0;
}

struct EasyHandle {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  EasyHandle() = default;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    // The easy handle goes first: curl keeps only a pointer to the header list, so the list has to
    // outlive it.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

std::string seconds_text(std::chrono::milliseconds d) {
  // 30000 ms gives "30", 1500 ms gives "1.5" and 12345 ms gives "12.3".
  if (d.count() % 1000 == 0) return fmt::format("{}", d.count() / 1000);
  return fmt::format("{:.3g}", static_cast<double>(d.count()) / 1000.0);
}

// A Location value resolved against the URL it answered (it may be relative); as given when
// it cannot be resolved.
std::string resolve_reference(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  // Setting a URL on a handle that already holds one resolves it against that one: "c" against a
  // path "/a/b" gives "/a/c". The flag lets through a scheme curl does not speak, as the target is
  // only reported here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return reference;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return reference;
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

}  // namespace

StreamHead stream_get(const StreamGet& request, const OnHead& on_head, const OnBodyPiece& on_piece) {
  // A local static is initialised once even when several threads make their first call together.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  const std::string what = "GET " + url_path(request.url);
  EasyHandle h;
  if (h.easy == nullptr) throw TransportError(what + " failed: cannot create a transfer");
  Call call;
  call.on_head = &on_head;
  call.on_piece = &on_piece;
  call.easy = h.easy;
  call.timeout = request.timeout.count() > 0 ? request.timeout : DEFAULT_TIMEOUT;
  call.deadline = request.deadline;

  for (const auto& [name, value] : request.headers) {
    // A line break would let a name or value start a header line of its own. A name containing one
    // is shown as "?" in the message.
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      throw std::invalid_argument("Invalid HTTP header: " + (name.find_first_of("\r\n") == std::string::npos ? name : "?"));
    // "Name:" removes a header curl adds by itself.
    curl_slist* next = curl_slist_append(h.headers, (value.empty() ? name + ":" : name + ": " + value).c_str());
    // On failure the earlier list is untouched and still owned by h, so h.headers is replaced only
    // after this check.
    if (next == nullptr) throw TransportError(what + " failed: out of memory");
    h.headers = next;
  }

  const std::string no_proxy = no_proxy_list();
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Keeps curl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.timeout.count()));
  // curl's own whole-transfer limit backs up the check in the progress callback.
  if (call.deadline.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(call.deadline.count()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not the page's
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can undo
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &call);
  // Progress calls are off by default; without this on_progress never runs, and the idle time-out
  // goes with it.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &call);

  const CURLcode code = curl_easy_perform(e);
  if (call.callback_error) std::rethrow_exception(call.callback_error);
  // Once connected, curl's own time-out can only be the whole-transfer one (idle time is ours to
  // judge, in the progress callback); its clock may read the deadline a moment before ours does.
  curl_off_t connected_after = 0;
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected_after);
  // With a 10 s time-out and a 60 s deadline, a connection not made after 10 s has connected_after
  // at 0 and the deadline still ahead, so it falls through to TimeoutError.
  if (call.past_deadline ||
      (code == CURLE_OPERATION_TIMEDOUT && call.deadline.count() > 0 &&
       (connected_after > 0 || Clock::now() - call.started >= call.deadline)))
    throw DeadlineError(fmt::format("{} did not finish within {} s", what, seconds_text(call.deadline)));
  if (call.timed_out || code == CURLE_OPERATION_TIMEDOUT)
    throw TimeoutError(fmt::format("{} timed out after {} s", what, seconds_text(call.timeout)));
  if (code == CURLE_URL_MALFORMAT) throw std::invalid_argument(fmt::format("{} failed: {}", what, curl_easy_strerror(code)));
  // Only the write error that a declining callback provokes is forgiven; any other code is a
  // failure even when stopped is set.
  if (code != CURLE_OK && !(call.stopped && code == CURLE_WRITE_ERROR))
    throw TransportError(fmt::format("{} failed: {}", what, curl_easy_strerror(code)));
  if (!call.head_delivered) {
    call.deliver_head();  // an answer without body bytes
    // The check after the transfer came before this on_head call, so its exception needs a check
    // of its own.
    if (call.callback_error) std::rethrow_exception(call.callback_error);
  }
  call.head.status = call.status();
  // Filled in after the callbacks have run, so on_head always sees redirect_url empty.
  if (call.head.status >= 300 && call.head.status <= 399) {
    if (auto location = find_header(call.head.headers, "Location"); location && !location->empty())
      call.head.redirect_url = resolve_reference(request.url, *location);
  }
  return std::move(call.head);
}

}  // namespace http
