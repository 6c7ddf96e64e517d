#include "platform/web/http.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/rt.hpp"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool is_unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view text, bool space_as_plus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80 && is_unreserved(c)) {
      out += static_cast<char>(c);
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string describe(Method method, std::string_view url) {
  return fmt::format("{} {}", method_name(method), url_path(url));
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}", d.count() / 1000);
  return fmt::format("{:.3g}", static_cast<double>(d.count()) / 1000.0);
}

// No proxy for loopback addresses, whatever the environment says, on top of the user's own list.
std::string no_proxy_list() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      list += ',';
      list += value;
      break;
    }
  }
  return list;
}

// ---- One transfer --------------------------------------------------------------------------

struct Transfer {
  Request request;
  Response response;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string no_proxy;

  std::atomic<bool> cancel_requested{false};
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;

  // Posts a streamed chunk, and the final outcome, to the awaiting coroutine's executor.
  std::function<void(std::string)> post_chunk;
  // The flow control of a streamed body; the transfer is paused while it is over (engine thread).
  std::shared_ptr<ReadCredit> credit;
  bool paused = false;
  std::function<void(Headers)> post_headers;
  bool headers_posted = false;
  bool error_body_cut = false;  // an error body reached its cap: the transfer ended there
  std::function<void(std::exception_ptr)> complete;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  long current_status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

// A streamed request's caller bounds what it takes of a success body; an error body is kept for
// the StatusError, and only its start is worth keeping.
constexpr std::size_t kStreamedErrorBodyCap = 1 << 20;

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = Clock::now();
  if (t->request.on_chunk) {
    long status = t->current_status();
    if (status >= 200 && status <= 299) {
      if (t->credit->over()) {
        // The reader is behind: curl keeps this piece and hands it over again once resumed.
        t->paused = true;
        t->credit->note_pause();
        return CURL_WRITEFUNC_PAUSE;
      }
      if (!t->headers_posted && t->post_headers) t->post_headers(t->response.headers);
      t->headers_posted = true;
      t->credit->hold(n);
      t->post_chunk(std::string(data, n));
      return n;
    }
    if (t->response.body.size() + n > kStreamedErrorBodyCap) {
      // Ends the transfer (a write error to curl) with the response as it stands.
      t->response.body.append(data, kStreamedErrorBodyCap - t->response.body.size());
      t->error_body_cut = true;
      return 0;
    }
  }
  t->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = Clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return n;
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 100 Continue): only the final response's headers count.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = Clock::now();
  }
  return t->cancel_requested.load() ? 1 : 0;
}

void setup_easy(Transfer& t) {
  if (!t.request.body && t.request.method == Method::Post) t.request.body.emplace();
  if (t.request.timeout.count() <= 0) t.request.timeout = DEFAULT_TIMEOUT;  // there is always one
  const Request& r = t.request;
  t.easy = curl_easy_init();
  if (t.easy == nullptr) throw TransportError(describe(r.method, r.url) + " failed: cannot create a transfer");
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  t.no_proxy = no_proxy_list();
  curl_easy_setopt(e, CURLOPT_NOPROXY, t.no_proxy.c_str());
  const auto connect_limit = r.connect_timeout.count() > 0 ? r.connect_timeout : r.timeout;
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
  // Each request has a connection of its own, opened and closed with it (no pool across calls).
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  const bool has_body = r.body.has_value();
  switch (r.method) {
    case Method::Get:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (has_body) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");  // a body must not turn it into POST
      break;
    case Method::Post:
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      break;
    case Method::Put:
    case Method::Patch:
    case Method::Delete:
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method_name(r.method)).c_str());
      break;
  }
  if (has_body) {
    const std::string& body = *r.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  }

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      throw TransportError(describe(r.method, r.url) + " failed: out of memory");
    }
    list = next;
  };
  for (const auto& [name, value] : r.headers) {
    // A line break would smuggle extra headers into the request; the value is not named (secrets).
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      curl_slist_free_all(list);
      throw std::invalid_argument("Invalid HTTP header: " + (name.find_first_of("\r\n") == std::string::npos ? name : "?"));
    }
    // curl drops "Name:" lines; "Name;" sends a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // A body without a declared type goes out with none (curl would otherwise claim a form).
  if (has_body && !find_header(r.headers, "Content-Type")) add("Content-Type:");
  if (!find_header(r.headers, "Expect")) add("Expect:");
  t.header_list = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
}

// ---- The transfer engine: one thread running curl's multi interface --------------------------

std::mutex& observer_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const std::string& url)>& observer_slot() {
  static std::function<void(const std::string& url)> observer;
  return observer;
}

std::function<void(const std::string& url)> transfer_observer() {
  std::lock_guard lock(observer_mutex());
  return observer_slot();
}

class Engine {
 public:
  static Engine& instance() {
    // Never destroyed: the thread must outlive every static that might still await a transfer.
    static Engine* engine = new Engine();
    return *engine;
  }

  void add(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void wakeup() { curl_multi_wakeup(multi_); }

 private:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "zembra-http");
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        while (!pending_.empty()) {
          auto t = std::move(pending_.front());
          pending_.pop_front();
          t->last_activity = Clock::now();
          // A transfer cancelled while it waited here never reaches the network.
          if (t->cancel_requested.load()) {
            finish(*t, aborted());
            continue;
          }
          if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
            finish(*t, std::make_exception_ptr(
                           TransportError(describe(t->request.method, t->request.url) + " failed: cannot start")));
            continue;
          }
          if (auto observer = transfer_observer()) observer(t->request.url);
          active_.push_back(std::move(t));
        }
      }
      // Cancellations first, so nothing cancelled is sent or read any further.
      sweep();
      resume_caught_up();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        CURLcode code = msg->data.result;
        retire(raw, [&](Transfer& t) { return outcome(t, code); });
      }
      // Again after curl's turn, so they act even while curl waits.
      sweep();
      curl_multi_poll(multi_, nullptr, 0, wait_ms(), nullptr);
    }
  }

  // How long the engine may sleep: until the soonest idle time-out of a running transfer. Curl
  // shortens the wait for its own timers; a new transfer, a cancellation and a reader that caught
  // up wake it (curl_multi_wakeup). With nothing running it sleeps until then: no periodic
  // wake-up while the program waits for the user.
  int wait_ms() const {
    constexpr std::int64_t kUntilWoken = std::numeric_limits<int>::max();
    const auto now = Clock::now();
    std::int64_t wait = kUntilWoken;
    for (const auto& t : active_) {
      // A paused transfer's idle time does not count (resume_caught_up); its reader wakes us.
      if (t->paused) continue;
      const std::int64_t idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->last_activity).count();
      const std::int64_t timeout = t->request.timeout.count();
      wait = std::min(wait, idle >= timeout ? 0 : std::min(timeout - idle, kUntilWoken - 1) + 1);
    }
    return static_cast<int>(wait);
  }

  // Resumes the paused transfers whose reader has caught up. A pause is the reader's, not the
  // server's: its time does not count as idle.
  void resume_caught_up() {
    const auto now = Clock::now();
    for (auto& t : active_) {
      if (!t->paused) continue;
      t->last_activity = now;
      if (t->credit->over()) continue;
      t->paused = false;
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
  }

  // Ends the cancelled transfers and those idle beyond their time-out.
  void sweep() {
    const auto now = Clock::now();
    for (auto it = active_.begin(); it != active_.end();) {
      Transfer& t = **it;
      std::exception_ptr error;
      if (t.cancel_requested.load()) {
        error = aborted();
      } else if (now - t.last_activity > t.request.timeout) {
        error = std::make_exception_ptr(timeout_error(t));
      }
      if (error) {
        auto keep = *it;
        it = active_.erase(it);
        curl_multi_remove_handle(multi_, keep->easy);
        finish(*keep, error);
      } else {
        ++it;
      }
    }
  }

  template <typename F>
  void retire(Transfer* raw, F&& make_outcome) {
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if (it->get() != raw) continue;
      auto keep = *it;
      active_.erase(it);
      curl_multi_remove_handle(multi_, keep->easy);
      finish(*keep, make_outcome(*keep));
      return;
    }
  }

  // Surfaces through rt::guarded as rt::Cancelled, which also resets the task's cancellation state.
  static std::exception_ptr aborted() {
    return std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
  }

  static TimeoutError timeout_error(const Transfer& t) {
    return TimeoutError(fmt::format("{} timed out after {} s", describe(t.request.method, t.request.url),
                                    seconds_text(t.request.timeout)));
  }

  static std::exception_ptr outcome(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
      t.response.status = t.current_status();
      return nullptr;
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && t.cancel_requested.load()) return aborted();
    if (code == CURLE_WRITE_ERROR && t.error_body_cut) {
      t.response.status = t.current_status();
      return nullptr;
    }
    if (code == CURLE_OPERATION_TIMEDOUT) return std::make_exception_ptr(timeout_error(t));
    return std::make_exception_ptr(
        TransportError(fmt::format("{} failed: {}", describe(t.request.method, t.request.url), curl_easy_strerror(code))));
  }

  static void finish(Transfer& t, std::exception_ptr error) { t.complete(std::move(error)); }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Transfer>> pending_;
  std::list<std::shared_ptr<Transfer>> active_;
};

// Starts the transfer and completes the awaiting coroutine on its own executor.
template <typename Handler>
void start_transfer(Handler&& handler, std::shared_ptr<Transfer> t) {
  using H = std::decay_t<Handler>;
  auto executor = asio::get_associated_executor(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto work = std::make_shared<asio::executor_work_guard<decltype(executor)>>(executor);
  auto shared_handler = std::make_shared<H>(std::forward<Handler>(handler));
  auto finished = std::make_shared<bool>(false);  // touched on the executor only

  if (t->request.on_chunk) {
    auto callback = t->request.on_chunk;
    // Without the caller's own credit, a piece is used once on_chunk has returned (or dropped).
    const bool release_after_callback = !t->request.credit;
    t->credit = t->request.credit ? t->request.credit : std::make_shared<ReadCredit>(DEFAULT_STREAM_QUEUE_BYTES);
    auto credit = t->credit;
    t->post_chunk = [executor, callback, finished, credit, release_after_callback](std::string chunk) {
      asio::post(executor, [callback, finished, credit, release_after_callback, chunk = std::move(chunk)] {
        if (!*finished) callback(chunk);
        if (release_after_callback) credit->release(chunk.size());
      });
    };
    if (auto on_headers = t->request.on_headers) {
      t->post_headers = [executor, on_headers, finished](Headers headers) {
        asio::post(executor, [on_headers, finished, headers = std::move(headers)] {
          if (!*finished) on_headers(headers);
        });
      };
    }
  }
  std::weak_ptr<Transfer> weak = t;
  t->complete = [executor, work, shared_handler, finished, weak, slot](std::exception_ptr error) mutable {
    Response response;
    if (auto locked = weak.lock()) response = std::move(locked->response);
    asio::post(executor, [work, shared_handler, finished, slot, error = std::move(error),
                          response = std::move(response)]() mutable {
      *finished = true;
      if (slot.is_connected()) slot.clear();
      H h = std::move(*shared_handler);
      work->reset();
      std::move(h)(std::move(error), std::move(response));
    });
  };
  if (slot.is_connected()) {
    slot.assign([weak](asio::cancellation_type) {
      if (auto locked = weak.lock()) {
        locked->cancel_requested.store(true);
        Engine::instance().wakeup();
      }
    });
  }
  Engine::instance().add(std::move(t));
}

}  // namespace

void ReadCredit::release(std::size_t bytes) {
  // The release that brings the count from over the limit to within it wakes the engine, judged
  // by the one exchange that makes that step: a transfer may have paused at any moment while the
  // count was over, even just after this reader last looked, and must not wait for a time-out.
  std::size_t current = queued_.load();
  if (between_look_and_take) between_look_and_take();
  std::size_t next = 0;
  do {
    next = current - std::min(current, bytes);
  } while (!queued_.compare_exchange_weak(current, next));
  if (current > limit_ && next <= limit_) wake();
}

void ReadCredit::open() {
  open_.store(true);
  wake();
}

void ReadCredit::wake() {
  if (wake_) {
    wake_();
  } else {
    Engine::instance().wakeup();
  }
}

namespace {

asio::awaitable<Response> perform(std::shared_ptr<Transfer> t) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Response)>(
      [](auto&& handler, std::shared_ptr<Transfer> transfer) {
        start_transfer(std::forward<decltype(handler)>(handler), std::move(transfer));
      },
      asio::use_awaitable, std::move(t));
}

}  // namespace

// ---- Headers, bodies, errors ---------------------------------------------------------------

void set_header(Headers& headers, std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers) {
    if (iequals(n, name)) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

nlohmann::ordered_json Response::json() const { return nlohmann::ordered_json::parse(body); }

void set_json_body(Request& request, const nlohmann::ordered_json& body) {
  request.body = body.dump(-1, ' ', true);
  set_header(request.headers, "Content-Type", "application/json");
}

void set_form_body(Request& request, const FormFields& fields) {
  request.body = form_encode(fields);
  set_header(request.headers, "Content-Type", "application/x-www-form-urlencoded");
}

void set_raw_body(Request& request, std::string bytes) { request.body = std::move(bytes); }

StatusError::StatusError(Method method, std::string_view url, Response response)
    : Error(fmt::format("{} failed with HTTP status {}", describe(method, url), response.status)),
      response_(std::move(response)) {}

// ---- Requests --------------------------------------------------------------------------------

asio::awaitable<Response> send(Request request) {
  co_await rt::checkpoint();
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  setup_easy(*t);
  co_return co_await rt::guarded(perform(std::move(t)));
}

void set_transfer_observer(std::function<void(const std::string& url)> observer) {
  std::lock_guard lock(observer_mutex());
  observer_slot() = std::move(observer);
}

asio::awaitable<Response> fetch(Request request) {
  const Method method = request.method;
  const std::string url = request.url;
  Response response = co_await send(std::move(request));
  if (!response.ok()) throw StatusError(method, url, std::move(response));
  co_return response;
}

// ---- URL pieces ------------------------------------------------------------------------------

std::string encode_path_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") {
    throw std::invalid_argument("Invalid URL path segment: empty, \".\" or \"..\"");
  }
  return percent_encode(segment, false);
}

std::string encode_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += encode_path_segment(segment);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string encode_query_value(std::string_view value) { return percent_encode(value, false); }

std::string form_encode(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += percent_encode(name, true);
    out += '=';
    out += percent_encode(value, true);
  }
  return out;
}

std::string url_path(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    auto path_start = rest.find_first_of("/?#");
    if (path_start == std::string_view::npos) return "/";
    rest.remove_prefix(path_start);
  }
  auto end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, end);
  if (path.empty()) return "/";
  return std::string(path);
}

}  // namespace http
