#include "kolv/http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "kolv/core/text.hpp"
#include "proxy.hpp"

namespace kolv::http {

namespace asio = boost::asio;

namespace {

using Outcome = std::expected<Response, HttpError>;
using Completion = asio::any_completion_handler<void(Outcome)>;

// Easy handles kept for reuse once their transfer is done.
constexpr std::size_t kIdleHandles = 64;

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl's global init also initialises OpenSSL, which keeps some state for the thread that runs
// it and frees it when that thread ends, unless OpenSSL's exit handler has run first, as it has
// when a runtime's workers outlive main(). So the init runs while the program or the module is
// loaded, on the loading thread, whose state that exit handler frees itself.
[[maybe_unused]] const bool curl_ready_at_load = (curl_global_once(), true);

// curl reports connect failures with the time they took; descriptions stay stable without it.
std::string without_elapsed_time(std::string text) {
  for (std::size_t at = text.find(" after "); at != std::string::npos;
       at = text.find(" after ", at + 1)) {
    std::size_t end = at + 7;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > at + 7 && text.compare(end, 3, " ms") == 0) {
      text.erase(at, end + 3 - at);
      break;
    }
  }
  return text;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool is_content_type(std::string_view name) {
  return core::iequals_ascii(name, "content-type");
}

}  // namespace

HttpError decode_error(std::string_view cause) {
  return HttpError{fmt::format("error decoding response body: {}", cause)};
}

// One request from its preparation to the delivery of its outcome.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    curl_url_cleanup(url);
    curl_slist_free_all(headers);
  }

  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  std::string url_text;
  std::string body;
  ProxySettings proxy;
  std::string ca_file;  // empty: the system's roots

  CURL* easy = nullptr;
  std::string received;
  long status = 0;
  bool headers_done = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Never assigned: the move assignment of Asio 1.81's any_completion_handler recurses.
  std::optional<Completion> handler;
  std::optional<Outcome> outcome;
  std::optional<asio::any_io_executor> work;  // the caller's, keeping its context busy
  bool done = false;
};

namespace {

std::expected<std::shared_ptr<Transfer>, HttpError> prepare(std::string url,
                                                            std::vector<Header> headers,
                                                            std::string body) {
  // A CR or LF would end the header line early and let the rest pose as further headers.
  for (const Header& h : headers) {
    if (has_line_break(h.name))
      return std::unexpected(HttpError{"invalid header name: contains CR or LF"});
    if (has_line_break(h.value))
      return std::unexpected(
          HttpError{fmt::format("invalid value for header {}: contains CR or LF", h.name)});
  }
  auto t = std::make_shared<Transfer>();
  t->url = curl_url();
  if (!t->url) return std::unexpected(HttpError{"out of memory"});
  if (CURLUcode uc = curl_url_set(t->url, CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
    return std::unexpected(
        HttpError{fmt::format("invalid URL ({}): {}", url, curl_url_strerror(uc))});
  char* scheme = nullptr;
  curl_url_get(t->url, CURLUPART_SCHEME, &scheme, 0);
  const std::string scheme_text = scheme ? scheme : "";
  curl_free(scheme);
  if (scheme_text != "http" && scheme_text != "https")
    return std::unexpected(
        HttpError{fmt::format("invalid URL ({}): unsupported scheme {}", url, scheme_text)});

  for (const Header& h : headers) {
    // "Name:" alone would make curl drop the header; "Name;" sends it empty.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(t->headers, line.c_str());
    if (!next) return std::unexpected(HttpError{"out of memory"});
    t->headers = next;
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  if (curl_slist* next = curl_slist_append(t->headers, "Expect:")) t->headers = next;
  // curl gives a POST without a Content-Type the form type; a request carries only the type
  // its caller chose, and none when it chose none (a bodyless POST).
  const bool typed = std::any_of(headers.begin(), headers.end(),
                                 [](const Header& h) { return is_content_type(h.name); });
  if (!typed) {
    if (curl_slist* next = curl_slist_append(t->headers, "Content-Type:")) t->headers = next;
  }

  t->proxy = proxy_from_environment(scheme_text);
  if (const char* ca = std::getenv("SSL_CERT_FILE")) t->ca_file = ca;
  t->url_text = std::move(url);
  t->body = std::move(body);
  return t;
}

size_t on_body(char* data, size_t size, size_t count, void* userp) {
  static_cast<Transfer*>(userp)->received.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // interim 1xx replies are followed by the real one
      t->status = code;
      t->headers_done = true;
    }
  }
  return size * count;
}

}  // namespace

// A socket curl asked us to watch. The descriptor never owns the socket: curl closes it.
struct Watch {
  Watch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t fd)
      : fd(fd), desc(strand) {}
  ~Watch() { release(); }
  void release() {
    if (desc.is_open()) desc.release();
  }

  curl_socket_t fd;
  asio::posix::stream_descriptor desc;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool action_posted = false;
  bool closed = false;
};

struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::any_io_executor executor)
      : strand(asio::make_strand(std::move(executor))), timer(strand) {
    multi = curl_multi_init();
    if (multi) {
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::socket_callback);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::timer_callback);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
  }

  ~Impl() {
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      t->easy = nullptr;
    }
    active.clear();
    // Closes the cached connections, through close_socket_callback.
    if (multi) curl_multi_cleanup(multi);
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    watches.clear();
  }

  // --- transfers (on the strand) ---------------------------------------------------

  void initiate(std::shared_ptr<Transfer> t, Completion handler, asio::any_io_executor caller) {
    t->work.emplace(asio::prefer(std::move(caller), asio::execution::outstanding_work.tracked));
    auto slot = asio::get_associated_cancellation_slot(handler);
    t->handler.emplace(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([self = shared_from_this(), t](asio::cancellation_type) {
        asio::post(self->strand, [self, t] { self->abort(t, HttpError{"request cancelled"}); });
      });
    }
    asio::post(strand, [self = shared_from_this(), t = std::move(t)] { self->start(t); });
  }

  void start(const std::shared_ptr<Transfer>& t) {
    if (t->done) return;  // cancelled before it began
    if (closed || !multi) return fail(t, HttpError{"HTTP client closed"});
    CURL* easy = take_easy();
    if (!easy) return fail(t, HttpError{"could not create a transfer handle"});
    t->easy = easy;
    configure(easy, *t);
    active.emplace(easy, t);
    if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
      active.erase(easy);
      recycle(*t);
      fail(t, HttpError{curl_multi_strerror(mc)});
    }
  }

  void configure(CURL* easy, Transfer& t) {
    curl_easy_setopt(easy, CURLOPT_CURLU, t.url);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Verbose output would print the Authorization header.
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_socket_callback);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    // Set explicitly, even when empty, so that curl does not read the environment itself.
    curl_easy_setopt(easy, CURLOPT_PROXY, t.proxy.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, t.proxy.no_proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!t.ca_file.empty()) {
      // The given bundle replaces the system's roots rather than adding to them.
      curl_easy_setopt(easy, CURLOPT_CAINFO, t.ca_file.c_str());
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, t.ca_file.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    }
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    std::shared_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, easy);
    if (code == CURLE_OK && t->status == 0) {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t->status);
    }
    Outcome outcome = make_outcome(*t, code);
    recycle(*t);
    complete(t, std::move(outcome));
  }

  static Outcome make_outcome(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
      return Response{static_cast<unsigned>(t.status), std::move(t.received), std::nullopt};
    }
    std::string detail = without_elapsed_time(t.errbuf[0] ? t.errbuf : curl_easy_strerror(code));
    if (t.headers_done) {
      return Response{static_cast<unsigned>(t.status), std::move(t.received),
                      HttpError{fmt::format("error reading response body: {}", detail)}};
    }
    return std::unexpected(
        HttpError{fmt::format("error sending request for url ({}): {}", t.url_text, detail)});
  }

  void abort(const std::shared_ptr<Transfer>& t, HttpError error) {
    if (t->done) return;
    if (t->easy) {
      active.erase(t->easy);
      curl_multi_remove_handle(multi, t->easy);
      recycle(*t);
    }
    fail(t, std::move(error));
  }

  void fail(const std::shared_ptr<Transfer>& t, HttpError error) {
    complete(t, std::unexpected(std::move(error)));
  }

  // Delivers the outcome on the caller's executor, never inline on this strand.
  void complete(const std::shared_ptr<Transfer>& t, Outcome outcome) {
    t->done = true;
    if (!t->work || !t->handler) return;
    t->outcome.emplace(std::move(outcome));
    asio::post(*t->work, [t] {
      Completion handler(std::move(*t->handler));
      t->handler.reset();
      if (auto slot = handler.get_cancellation_slot(); slot.is_connected()) slot.clear();
      std::move(handler)(std::move(*t->outcome));
    });
    t->work.reset();
  }

  CURL* take_easy() {
    if (idle.empty()) return curl_easy_init();
    CURL* easy = idle.back();
    idle.pop_back();
    return easy;
  }

  void recycle(Transfer& t) {
    CURL* easy = std::exchange(t.easy, nullptr);
    if (!easy) return;
    curl_easy_reset(easy);
    if (idle.size() < kIdleHandles && !closed) {
      idle.push_back(easy);
    } else {
      curl_easy_cleanup(easy);
    }
  }

  void close() {
    closed = true;
    while (!active.empty()) {
      std::shared_ptr<Transfer> t = active.begin()->second;
      abort(t, HttpError{"HTTP client closed"});
    }
    timer.cancel();
    for (auto& [fd, w] : watches) {
      w->closed = true;
      w->release();
    }
    watches.clear();
  }

  // --- curl's socket and timer requests (on the strand) --------------------------------

  // The one way into curl's socket machinery. Asio's reactor reports readiness as edges: an
  // edge that came while no wait was queued, or data curl left unread (it reads a bounded
  // amount per call), is never reported again. So after each action every watched socket is
  // polled once, and ready ones get an action of their own.
  void act(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi, fd, mask, &running);
    CURLMsg* msg;
    int left = 0;
    while ((msg = curl_multi_info_read(multi, &left))) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    rescan();
  }

  void rescan() {
    polled.clear();
    poll_set.clear();
    for (auto& [fd, w] : watches) {
      if (w->action_posted || !(w->wanted & (CURL_POLL_IN | CURL_POLL_OUT))) continue;
      pollfd p{fd, 0, 0};
      if (w->wanted & CURL_POLL_IN) p.events |= POLLIN;
      if (w->wanted & CURL_POLL_OUT) p.events |= POLLOUT;
      poll_set.push_back(p);
      polled.push_back(w);
    }
    if (poll_set.empty() || ::poll(poll_set.data(), poll_set.size(), 0) <= 0) return;
    for (std::size_t i = 0; i < poll_set.size(); ++i) {
      const short revents = poll_set[i].revents;
      const std::shared_ptr<Watch>& w = polled[i];
      int mask = 0;
      if ((w->wanted & CURL_POLL_IN) && (revents & (POLLIN | POLLHUP | POLLERR)))
        mask |= CURL_CSELECT_IN;
      if ((w->wanted & CURL_POLL_OUT) && (revents & (POLLOUT | POLLHUP | POLLERR)))
        mask |= CURL_CSELECT_OUT;
      if (!mask) continue;
      w->action_posted = true;
      asio::post(strand, [self = shared_from_this(), w, mask] {
        w->action_posted = false;
        if (!w->closed) self->act(w->fd, mask);
      });
    }
  }

  int on_socket(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      forget(fd);
      return 0;
    }
    auto& w = watches[fd];
    if (!w) {
      w = std::make_shared<Watch>(strand, fd);
      boost::system::error_code ec;
      w->desc.assign(fd, ec);
      if (ec) {
        watches.erase(fd);
        return -1;
      }
    }
    w->wanted = what;
    arm(w);  // always inside act(), whose rescan follows
    return 0;
  }

  void forget(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    it->second->closed = true;
    it->second->release();  // cancels its waits
    watches.erase(it);
  }

  // Queues a wait for each direction curl wants and none is queued for.
  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->desc.async_wait(asio::posix::stream_descriptor::wait_read,
                         [self = shared_from_this(), w](const boost::system::error_code& ec) {
                           w->reading = false;
                           self->ready(w, ec, CURL_POLL_IN, CURL_CSELECT_IN);
                         });
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->desc.async_wait(asio::posix::stream_descriptor::wait_write,
                         [self = shared_from_this(), w](const boost::system::error_code& ec) {
                           w->writing = false;
                           self->ready(w, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
                         });
    }
  }

  void ready(const std::shared_ptr<Watch>& w, const boost::system::error_code& ec, int interest,
             int mask) {
    if (ec || w->closed) return;
    // Wait again before acting, so that an edge during the action is not lost.
    arm(w);
    if (w->wanted & interest) act(w->fd, mask);
  }

  void on_timer(long timeout_ms) {
    timer.cancel();
    if (timeout_ms < 0) return;
    if (timeout_ms == 0) {
      asio::post(strand, [self = shared_from_this()] { self->act(CURL_SOCKET_TIMEOUT, 0); });
      return;
    }
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  static int socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    return static_cast<Impl*>(userp)->on_socket(fd, what);
  }

  static int timer_callback(CURLM*, long timeout_ms, void* userp) {
    static_cast<Impl*>(userp)->on_timer(timeout_ms);
    return 0;
  }

  static int close_socket_callback(void* clientp, curl_socket_t fd) {
    static_cast<Impl*>(clientp)->forget(fd);
    return ::close(fd);
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::vector<pollfd> poll_set;                // scratch of rescan()
  std::vector<std::shared_ptr<Watch>> polled;  // the watch of each poll_set entry
  std::vector<CURL*> idle;
  bool closed = false;
};

HttpClient::HttpClient(asio::any_io_executor executor) {
  curl_global_once();
  impl_ = std::make_shared<Impl>(std::move(executor));
}

HttpClient::~HttpClient() {
  // Handlers on the strand hold the client too. Dropping our reference first decides who is
  // last through the count's own acquire-release: when it was us, ~Impl has just run here,
  // after every handler's last use; otherwise the close is queued behind them. (A use_count()
  // check is a relaxed read that orders nothing against a handler on another thread.)
  std::weak_ptr<Impl> weak = impl_;
  auto strand = impl_->strand;
  impl_.reset();
  if (auto impl = weak.lock()) asio::post(strand, [impl = std::move(impl)] { impl->close(); });
}

namespace {

// Hands a prepared transfer to the client's strand. A named type rather than a lambda
// (g++ 12: see kolv/runtime/task.hpp).
struct StartTransfer {
  std::shared_ptr<HttpClient::Impl> impl;
  std::shared_ptr<Transfer> transfer;

  template <class Handler>
  void operator()(Handler&& handler) {
    asio::any_io_executor caller = asio::get_associated_executor(handler, impl->strand);
    impl->initiate(std::move(transfer), Completion(std::forward<Handler>(handler)),
                   std::move(caller));
  }
};

asio::awaitable<Outcome> failed(HttpError error) {
  co_return std::unexpected(std::move(error));
}

}  // namespace

asio::awaitable<std::expected<Response, HttpError>> HttpClient::post(std::string url,
                                                                     std::vector<Header> headers,
                                                                     std::string body) {
  auto prepared = prepare(std::move(url), std::move(headers), std::move(body));
  if (!prepared) return failed(std::move(prepared.error()));
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      StartTransfer{impl_, std::move(*prepared)}, asio::use_awaitable);
}

}  // namespace kolv::http
