// libcurl's multi-socket interface on an Asio io_context: curl tells which of its
// sockets to watch (socket callback) and when to call it back (timer callback); the
// loop watches them and hands every readiness to curl_multi_socket_action.
#include "http/upstream_engine.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "http/curl_library.h"
#include "http/curl_shared.h"

namespace app_lib::http {

namespace asio = boost::asio;

static_assert(AsyncTransfer::kErrorSize >= CURL_ERROR_SIZE);

namespace {

// The most body bytes a transfer gathers in one run of the multi handle while its owner
// can send them: curl hands them over in pieces of 16 KiB, and a write per piece would
// cost a system call each.
constexpr std::size_t kReadyHold = 1 << 20;

// Easy handles kept for the next transfers (each holds buffers worth keeping).
constexpr std::size_t kKeptHandles = 16;

std::set<int> open_descriptors() {
  std::set<int> out;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) out.insert(std::atoi(e->d_name));
    }
    ::closedir(dir);
  }
  return out;
}

// A multi handle with its wake-up socket pair close-on-exec: the library opens the pair
// without the flag, and no descriptor of this program may reach a child.
CURLM* new_multi_handle() {
  const std::set<int> before = open_descriptors();
  CURLM* multi = libcurl::multi_init();
  for (const int fd : open_descriptors()) {
    if (before.count(fd) != 0) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

}  // namespace

struct UpstreamEngine::Impl {
  // One of curl's sockets, watched for the directions curl asks for. The descriptor is
  // curl's: it is released, never closed, when curl is done with it.
  struct Watch {
    Watch(asio::io_context& io, curl_socket_t s) : sd(io, s), fd(s) {}
    asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool active = true;
  };

  explicit Impl(asio::io_context& context) : io(context), timer(context) {}

  // The multi handle, made with the first transfer: libcurl is loaded only then.
  base::Status open() {
    if (multi != nullptr) return {};
    if (auto loaded = libcurl::load(); !loaded) return loaded.failure();
    multi = new_multi_handle();
    if (multi == nullptr) return base::fail("failed to initialise the HTTP client");
    libcurl::multi_setopt(multi, CURLMOPT_MAXCONNECTS, detail::kMaxCachedConnections);
    libcurl::multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    libcurl::multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    libcurl::multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    libcurl::multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return {};
  }

  ~Impl() {
    for (auto& [fd, w] : watches) {
      w->active = false;
      w->sd.release();
    }
    watches.clear();
    for (CURL* easy : kept) libcurl::easy_cleanup(easy);
    if (multi != nullptr) libcurl::multi_cleanup(multi);
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void* socketp) {
    auto* self = static_cast<Impl*>(user);
    auto* w = static_cast<Watch*>(socketp);
    if (what == CURL_POLL_REMOVE) {
      if (w != nullptr) self->forget(s);
      return 0;
    }
    std::shared_ptr<Watch> watch;
    if (w == nullptr) {
      boost::system::error_code ec;
      watch = std::make_shared<Watch>(self->io, s);
      self->watches[s] = watch;
      libcurl::multi_assign(self->multi, s, watch.get());
    } else {
      watch = self->watches[s];
    }
    watch->want = what;
    self->arm(watch);
    return 0;
  }

  // curl's one timer. "Now" runs from the loop's queue, without a timer; a later time
  // moves the loop's timer only when it is earlier than the time already set: a timer
  // that fires early costs one idle run of the multi handle, and moving it costs a
  // system call, which at a few per request is the larger cost.
  static int on_timer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (ms < 0) {
      self->wanted.reset();
      return 0;
    }
    if (ms == 0) {
      self->wanted.reset();
      self->run_soon();
      return 0;
    }
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    self->wanted = at;
    if (self->timer_set && self->timer_at <= at) return 0;
    self->set_timer(at);
    return 0;
  }

  void set_timer(std::chrono::steady_clock::time_point at) {
    timer_set = true;
    timer_at = at;
    timer.expires_at(at);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      timer_set = false;
      if (!wanted || *wanted > std::chrono::steady_clock::now()) {
        if (wanted) set_timer(*wanted);  // early: curl's time is still ahead
        return;
      }
      wanted.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void run_soon() {
    if (kick_posted) return;
    kick_posted = true;
    asio::post(io, [this] {
      kick_posted = false;
      act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void forget(curl_socket_t s) {
    auto it = watches.find(s);
    if (it == watches.end()) return;
    it->second->active = false;
    it->second->sd.release();  // pending waits end with operation_aborted
    watches.erase(it);
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->want & CURL_POLL_IN) != 0 && !w->reading) {
      w->reading = true;
      w->sd.async_wait(asio::posix::descriptor_base::wait_read,
                       [this, w](const boost::system::error_code& ec) {
                         w->reading = false;
                         if (!w->active || ec == asio::error::operation_aborted) return;
                         act(w->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                         if (w->active) arm(w);
                       });
    }
    if ((w->want & CURL_POLL_OUT) != 0 && !w->writing) {
      w->writing = true;
      w->sd.async_wait(asio::posix::descriptor_base::wait_write,
                       [this, w](const boost::system::error_code& ec) {
                         w->writing = false;
                         if (!w->active || ec == asio::error::operation_aborted) return;
                         act(w->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                         if (w->active) arm(w);
                       });
    }
  }

  // Hands one readiness (or the timeout) to curl, then the ended transfers and the news
  // to their owners.
  void act(curl_socket_t s, int events) {
    if (multi == nullptr) return;  // no transfer has started yet
    int running = 0;
    in_action = true;
    libcurl::multi_socket_action(multi, s, events, &running);
    in_action = false;
    int queued = 0;
    while (CURLMsg* msg = libcurl::multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      AsyncTransfer* t = nullptr;
      libcurl::easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      if (t != nullptr) t->finish(static_cast<int>(msg->data.result));
    }
    deliver();
  }

  void deliver() {
    delivery_posted = false;
    while (!news.empty()) {
      std::vector<std::weak_ptr<AsyncTransfer>> now;
      now.swap(news);
      for (auto& weak : now) {
        auto t = weak.lock();
        if (!t) continue;
        t->queued_ = false;
        if (t->notify_) t->notify_();
      }
    }
  }

  asio::io_context& io;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::vector<CURL*> kept;
  std::vector<std::weak_ptr<AsyncTransfer>> news;
  bool in_action = false;
  bool delivery_posted = false;
  bool kick_posted = false;
  std::optional<std::chrono::steady_clock::time_point> wanted;  // curl's timer
  bool timer_set = false;
  std::chrono::steady_clock::time_point timer_at;
};

// ---- AsyncTransfer ----

AsyncTransfer::AsyncTransfer(UpstreamEngine& engine, std::function<void()> notify)
    : engine_(&engine), notify_(std::move(notify)) {}

AsyncTransfer::~AsyncTransfer() { abort(); }

void AsyncTransfer::take_body_into(std::string& out) {
  out += body_;
  body_.clear();
}

void AsyncTransfer::resume() {
  if (!paused_ || done_ || easy_ == nullptr) return;
  paused_ = false;
  // curl may hand the piece it kept to on_write at once, and pause again.
  libcurl::easy_pause(static_cast<CURL*>(easy_), CURLPAUSE_CONT);
  // It watches the socket again only once the multi handle runs: at once, not at its next
  // timer.
  engine_->kick();
}

void AsyncTransfer::abort() {
  notify_ = nullptr;
  ready_ = nullptr;
  if (easy_ != nullptr) engine_->remove(*this, /*reusable=*/false);
  if (!done_) {
    done_ = true;
    if (error_.empty()) error_ = "aborted";
  }
}

size_t AsyncTransfer::on_header(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<AsyncTransfer*>(user);
  const bool before = t->head_complete_;
  detail::take_header_line(std::string_view(data, n), t->head_, t->head_complete_);
  if (!before && t->head_complete_) t->engine_->has_news(*t);
  return n;
}

size_t AsyncTransfer::on_write(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<AsyncTransfer*>(user);
  t->head_complete_ = true;
  // Held bytes wait for the owner: curl keeps this piece until resume().
  const std::size_t hold = t->ready_ && t->ready_() ? kReadyHold : detail::kPassOnSize;
  if (t->body_.size() >= hold) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->body_.append(data, n);
  t->engine_->has_news(*t);
  return n;
}

void AsyncTransfer::finish(int code) {
  CURL* easy = static_cast<CURL*>(easy_);
  done_ = true;
  if (code != CURLE_OK) {
    error_ = errbuf_[0] != '\0' ? std::string(errbuf_) : libcurl::easy_strerror(static_cast<CURLcode>(code));
  }
  detail::count_new_connections(easy);
  if (code == CURLE_OK && head_.status == 0) {
    long status = 0;
    libcurl::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head_.status = static_cast<int>(status);
  }
  if (code == CURLE_OK) head_complete_ = true;
  engine_->remove(*this, /*reusable=*/!paused_);
  engine_->has_news(*this);
}

// ---- UpstreamEngine ----

UpstreamEngine::UpstreamEngine(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}

UpstreamEngine::~UpstreamEngine() = default;

std::shared_ptr<AsyncTransfer> UpstreamEngine::start(const UpstreamRequest& request,
                                                     const UpstreamOptions& options,
                                                     std::function<void()> notify) {
  std::shared_ptr<AsyncTransfer> t(new AsyncTransfer(*this, std::move(notify)));
  if (auto opened = impl_->open(); !opened) {
    t->done_ = true;
    t->error_ = opened.error();
    has_news(*t);
    return t;
  }
  CURL* easy = nullptr;
  if (!impl_->kept.empty()) {
    easy = impl_->kept.back();
    impl_->kept.pop_back();
  } else {
    easy = libcurl::easy_init();
  }
  if (easy == nullptr || impl_->multi == nullptr) {
    if (easy != nullptr) libcurl::easy_cleanup(easy);
    t->done_ = true;
    t->error_ = "failed to initialise the HTTP client";
    has_news(*t);
    return t;
  }
  curl_slist* headers = nullptr;
  detail::set_transfer_options(easy, request, options, t->errbuf_, t->request_body_, headers);
  libcurl::easy_setopt(easy, CURLOPT_HEADERFUNCTION, &AsyncTransfer::on_header);
  libcurl::easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  libcurl::easy_setopt(easy, CURLOPT_WRITEFUNCTION, &AsyncTransfer::on_write);
  libcurl::easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  libcurl::easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  t->easy_ = easy;
  t->slist_ = headers;
  ++running_;
  if (const CURLMcode mc = libcurl::multi_add_handle(impl_->multi, easy); mc != CURLM_OK) {
    remove(*t, false);
    t->done_ = true;
    t->error_ = libcurl::multi_strerror(mc);
    has_news(*t);
  }
  return t;
}

void UpstreamEngine::has_news(AsyncTransfer& t) {
  if (t.queued_) return;
  t.queued_ = true;
  // An owner that drops its transfer aborts it; the weak pointer then expires.
  impl_->news.push_back(t.weak_from_this());
  if (impl_->in_action || impl_->delivery_posted) return;
  impl_->delivery_posted = true;
  asio::post(impl_->io, [impl = impl_.get()] { impl->deliver(); });
}

void UpstreamEngine::kick() { impl_->run_soon(); }

void UpstreamEngine::remove(AsyncTransfer& t, bool reusable) {
  CURL* easy = static_cast<CURL*>(t.easy_);
  if (easy == nullptr) return;
  libcurl::multi_remove_handle(impl_->multi, easy);
  if (reusable && impl_->kept.size() < kKeptHandles) {
    libcurl::easy_reset(easy);
    impl_->kept.push_back(easy);
  } else {
    libcurl::easy_cleanup(easy);
  }
  if (t.slist_ != nullptr) libcurl::slist_free_all(static_cast<curl_slist*>(t.slist_));
  t.easy_ = nullptr;
  t.slist_ = nullptr;
  --running_;
}

}  // namespace app_lib::http
