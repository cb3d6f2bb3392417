#include "http/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/platform.h"
#include "base/text.h"
#include "http/curl_library.h"
#include "http/curl_shared.h"
#include "http/transport_detail.h"

namespace app_lib::http {

namespace {

// One share object for the whole process: connection cache, DNS cache and TLS sessions.
// Made by the first transfer, once the library is loaded.
class SharedCache {
 public:
  SharedCache() {
    share_ = libcurl::share_init();
    libcurl::share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCache::lock);
    libcurl::share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCache::unlock);
    libcurl::share_setopt(share_, CURLSHOPT_USERDATA, this);
    libcurl::share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    libcurl::share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    libcurl::share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCache*>(self)->mutexes_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCache*>(self)->mutexes_[static_cast<std::size_t>(data) % kLocks].unlock();
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> mutexes_;
  CURLSH* share_ = nullptr;
};

// New connections the transfers sharing the cache have opened (the cache keeps them).
std::atomic<std::uint64_t> connections_opened{0};

using Clock = std::chrono::steady_clock;
using detail::kMaxCachedConnections;  // per multi handle: each thread has its own, whose
                                      // default (four per transfer) would close a
                                      // connection on every return under load
using detail::kPassOnSize;
// How often a client whose socket cannot be watched is looked at.
constexpr auto kLookInterval = std::chrono::seconds(1);



// A thread's curl handles, kept from one of its transfers to the next: a new multi handle
// costs a wake-up socket pair and a new easy handle its buffers. A second transfer on the
// same thread while the first is alive gets handles of its own.
struct ThreadHandles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool in_use = false;

  ~ThreadHandles() {
    if (easy != nullptr) libcurl::easy_cleanup(easy);
    if (multi != nullptr) libcurl::multi_cleanup(multi);
  }
};

ThreadHandles& thread_handles() {
  thread_local ThreadHandles handles;
  return handles;
}

SharedCache& shared_cache() {
  static SharedCache* cache = new SharedCache();  // lives for the process
  return *cache;
}

curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* addr) {
  return base::socket_cloexec_nonblock(addr->family, addr->socktype, addr->protocol);
}

}  // namespace

struct UpstreamTransfer::State {
  const std::thread::id owner = std::this_thread::get_id();
  ClientLink* client = nullptr;  // watched while the transfer waits
  bool client_sent_more = false;  // its socket stays readable: not watched, looked at
  std::chrono::steady_clock::time_point last_look{};
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool borrowed = false;  // the handles are the thread's (ThreadHandles)
  curl_slist* headers = nullptr;
  std::string body;  // the request body; curl reads it in place
  char errbuf[CURL_ERROR_SIZE] = {0};

  UpstreamHead head;
  bool head_complete = false;
  std::string early_body;  // body bytes that arrived together with the head
  const std::function<bool(std::string_view)>* on_body = nullptr;
  std::string pending;  // body bytes read in the current step, not yet handed on
  bool paused = false;  // on_write paused the transfer before pump
  bool aborted = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string error;

  static size_t on_header(char* data, size_t, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    detail::take_header_line(std::string_view(data, n), s->head, s->head_complete);
    return n;
  }

  static size_t on_write(char* data, size_t, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    s->head_complete = true;
    if (s->on_body == nullptr) {
      // Before pump takes over: keep what came with the head, up to kPassOnSize. Past that
      // the transfer pauses (curl keeps the piece) until pump resumes it, instead of
      // piling up everything a fast upstream can send meanwhile.
      if (s->early_body.size() >= kPassOnSize) {
        s->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      s->early_body.append(data, n);
      return n;
    }
    // curl hands a body over in pieces of at most 16 KiB. The pieces of one step are
    // passed on together when the step ends (see run), so that a large body moves in few
    // writes while a small piece (an event) is not held back.
    s->pending.append(data, n);
    if (s->pending.size() >= kPassOnSize && !s->pass_on()) return 0;  // aborts the transfer
    return n;
  }

  // Hands the pending body bytes to `on_body`. False when it asked to stop.
  bool pass_on() {
    if (pending.empty() || on_body == nullptr) return true;
    const bool ok = (*on_body)(pending);
    pending.clear();
    if (!ok) aborted = true;
    return ok;
  }

  // Drives the transfer until `stop()` holds or it ends.
  template <class Stop>
  void run(Stop stop) {
    while (!done && !stop()) {
      int running = 0;
      CURLMcode mc = libcurl::multi_perform(multi, &running);
      if (!pass_on()) return;  // the receiver is gone: the destructor aborts the transfer
      if (mc != CURLM_OK) {
        finish(CURLE_FAILED_INIT, libcurl::multi_strerror(mc));
        return;
      }
      int queued = 0;
      while (CURLMsg* msg = libcurl::multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->data.result, nullptr);
      }
      if (done || stop()) return;
      // The client's socket wakes the wait when the client leaves (or the server stops);
      // only then is it looked at, so a transfer costs no extra system call while the
      // client stays. A client that has sent bytes of a next request keeps its socket
      // readable: from then on it is looked at once a second instead.
      curl_waitfd watch{};
      const bool watching = client != nullptr && !client_sent_more && client->watch_fd() >= 0;
      if (watching) {
        watch.fd = client->watch_fd();
        watch.events = CURL_WAIT_POLLIN;
      }
      libcurl::multi_poll(multi, watching ? &watch : nullptr, watching ? 1 : 0, 1000, nullptr);
      const bool look = watching ? watch.revents != 0
                                 : client != nullptr && Clock::now() - last_look >= kLookInterval;
      if (look) {
        last_look = Clock::now();
        if (client->gone()) {
          aborted = true;
          error = "the local client went away";
          done = true;
          return;
        }
        if (watching) client_sent_more = true;
      }
    }
  }

  // The transfer's handles belong to the thread that made it.
  bool on_owner_thread() {
    if (std::this_thread::get_id() == owner) return true;
    done = true;
    error = "an upstream transfer was used from another thread";
    return false;
  }

  void finish(CURLcode code, const char* multi_error) {
    done = true;
    result = code;
    if (code != CURLE_OK && !aborted) {
      error = multi_error ? multi_error : (errbuf[0] != '\0' ? std::string(errbuf) : libcurl::easy_strerror(code));
    }
    detail::count_new_connections(easy);
    if (code == CURLE_OK && head.status == 0) {
      long status = 0;
      libcurl::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      head.status = static_cast<int>(status);
    }
    if (code == CURLE_OK) head_complete = true;
  }
};

std::optional<std::string_view> UpstreamHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

UpstreamTransfer::UpstreamTransfer(const UpstreamRequest& request, const UpstreamOptions& options)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  // libcurl is opened with the first transfer; without it there is nothing to send with.
  if (auto library = init_client_library(); !library) {
    s.done = true;
    s.error = library.error();
    return;
  }
  ThreadHandles& mine = thread_handles();
  if (!mine.in_use) {
    if (mine.multi == nullptr) {
      mine.multi = libcurl::multi_init();
      if (mine.multi != nullptr)
        libcurl::multi_setopt(mine.multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
    }
    if (mine.easy == nullptr) mine.easy = libcurl::easy_init();
    if (mine.multi != nullptr && mine.easy != nullptr) {
      mine.in_use = s.borrowed = true;
      s.multi = mine.multi;
      s.easy = mine.easy;
    }
  }
  if (!s.borrowed) {
    s.multi = libcurl::multi_init();
    s.easy = libcurl::easy_init();
    if (s.multi != nullptr) libcurl::multi_setopt(s.multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  }
  if (s.multi == nullptr || s.easy == nullptr) {
    s.done = true;
    s.error = "failed to initialise the HTTP client";
    return;
  }
  CURL* curl = s.easy;
  detail::set_transfer_options(curl, request, options, s.errbuf, s.body, s.headers);
  libcurl::easy_setopt(curl, CURLOPT_HEADERFUNCTION, &State::on_header);
  libcurl::easy_setopt(curl, CURLOPT_HEADERDATA, &s);
  libcurl::easy_setopt(curl, CURLOPT_WRITEFUNCTION, &State::on_write);
  libcurl::easy_setopt(curl, CURLOPT_WRITEDATA, &s);

  libcurl::multi_add_handle(s.multi, s.easy);
}

UpstreamTransfer::~UpstreamTransfer() {
  State& s = *state_;
  if (s.multi != nullptr && s.easy != nullptr) libcurl::multi_remove_handle(s.multi, s.easy);
  if (s.borrowed) {
    ThreadHandles& mine = thread_handles();
    if (s.paused) {
      // Left paused: not worth trusting a reset with that state.
      libcurl::easy_cleanup(s.easy);
      mine.easy = nullptr;
    } else {
      // Back to the thread, holding no pointer into this transfer.
      libcurl::easy_reset(s.easy);
    }
    mine.in_use = false;
  } else {
    if (s.easy != nullptr) libcurl::easy_cleanup(s.easy);
    if (s.multi != nullptr) libcurl::multi_cleanup(s.multi);
  }
  if (s.headers != nullptr) libcurl::slist_free_all(s.headers);
}

void UpstreamTransfer::watch_client(ClientLink* client) { state_->client = client; }

base::Status UpstreamTransfer::wait_head() {
  State& s = *state_;
  if (!s.on_owner_thread()) return base::fail(s.error);
  s.run([&] { return s.head_complete; });
  if (!s.head_complete || s.head.status == 0) return base::fail(s.error);
  return {};
}

const UpstreamHead& UpstreamTransfer::head() const { return state_->head; }
bool UpstreamTransfer::body_at_hand() const {
  return !state_->early_body.empty() || state_->paused || state_->done;
}

std::optional<std::string> UpstreamTransfer::take_whole_body() {
  State& s = *state_;
  if (!s.done || s.paused || s.aborted || !s.error.empty() || s.result != CURLE_OK) return std::nullopt;
  return std::exchange(s.early_body, std::string());
}

UpstreamOutcome UpstreamTransfer::pump(const std::function<bool(std::string_view)>& on_body) {
  State& s = *state_;
  UpstreamOutcome out;
  out.head_delivered = true;
  if (!s.on_owner_thread()) {
    out.status = base::fail(s.error);
    return out;
  }
  if (!s.early_body.empty()) {
    std::string early = std::move(s.early_body);
    s.early_body.clear();
    if (!on_body(early)) {
      s.aborted = out.aborted = true;
      return out;  // the destructor aborts the transfer
    }
  }
  s.on_body = &on_body;
  if (s.paused) {
    s.paused = false;
    libcurl::easy_pause(s.easy, CURLPAUSE_CONT);  // hands the kept piece to on_write again
  }
  s.run([] { return false; });
  s.on_body = nullptr;
  out.aborted = s.aborted;
  if (!s.error.empty()) out.status = base::fail(s.error);
  return out;
}

UpstreamOutcome upstream_stream(const UpstreamRequest& request, const UpstreamOptions& options,
                                const UpstreamSink& sink) {
  UpstreamTransfer transfer(request, options);
  if (auto head = transfer.wait_head(); !head) {
    UpstreamOutcome out;
    out.status = head;
    return out;
  }
  if (sink.on_head && !sink.on_head(transfer.head())) {
    UpstreamOutcome out;
    out.head_delivered = true;
    out.aborted = true;
    return out;
  }
  return transfer.pump([&](std::string_view chunk) { return sink.on_body ? sink.on_body(chunk) : true; });
}

base::Result<UpstreamResponse> upstream_fetch(const UpstreamRequest& request, const UpstreamOptions& options) {
  UpstreamResponse response;
  UpstreamSink sink{
      [&](const UpstreamHead& head) {
        response.head = head;
        return true;
      },
      [&](std::string_view chunk) {
        response.body.append(chunk);
        return true;
      },
  };
  const auto outcome = upstream_stream(request, options, sink);
  if (!outcome.status) return outcome.status.failure();
  return response;
}

namespace detail {

CURLSH* shared_connection_cache() { return shared_cache().get(); }

void count_new_connections(CURL* easy) {
  long connects = 0;
  if (libcurl::easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    connections_opened.fetch_add(static_cast<std::uint64_t>(connects));
  }
}

void set_transfer_options(CURL* curl, const UpstreamRequest& request, const UpstreamOptions& options,
                          char* errbuf, std::string& body, curl_slist*& headers) {
  libcurl::easy_setopt(curl, CURLOPT_SHARE, shared_cache().get());
  libcurl::easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  libcurl::easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  libcurl::easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  libcurl::easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
  libcurl::easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  libcurl::easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  libcurl::easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  libcurl::easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  libcurl::easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  libcurl::easy_setopt(curl, CURLOPT_BUFFERSIZE, kReadBufferSize);
  if (!options.ca_file.empty()) libcurl::easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());

  // The method as given, whatever the body; a body only when there is one. Giving curl a
  // body makes it a POST unless the method is named as well.
  if (!request.body.empty()) {
    body = request.body;
    libcurl::easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    libcurl::easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    libcurl::easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    libcurl::easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    libcurl::easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    libcurl::easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  bool has_accept = false;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_accept = has_accept || base::iequals(name, "accept");
    has_content_type = has_content_type || base::iequals(name, "content-type");
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = libcurl::slist_append(headers, line.c_str());
  }
  // curl adds these on its own; only what the caller gave is sent.
  headers = libcurl::slist_append(headers, "Expect:");
  if (!has_accept) headers = libcurl::slist_append(headers, "Accept:");
  // With a body curl would declare it a form ("application/x-www-form-urlencoded").
  if (!has_content_type) headers = libcurl::slist_append(headers, "Content-Type:");
  libcurl::easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
}

void take_header_line(std::string_view line, UpstreamHead& head, bool& complete) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (complete) return;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer starts over.
    head = UpstreamHead{};
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) head.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return;
  }
  if (line.empty()) {
    if (head.status >= 200) complete = true;
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
}

}  // namespace detail

base::Status init_client_library() {
  if (auto loaded = libcurl::load(); !loaded) return loaded.failure();
  return {};
}

std::uint64_t upstream_connections_opened() { return connections_opened.load(); }

void detail::add_connections_opened(std::uint64_t n) { connections_opened.fetch_add(n); }

}  // namespace app_lib::http
