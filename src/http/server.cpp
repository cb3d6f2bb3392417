// The listener of the loopback API and the owner of its loops and workers. The listening
// socket is a plain POSIX one, accepted from with accept4, so that every descriptor is
// close-on-exec from its creation.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "http/connection.h"
#include "http/response_writer.h"

namespace app_lib::http {

namespace asio = boost::asio;

namespace {

// How long stop() waits for the workers and the loops to end.
constexpr auto kStopWait = std::chrono::milliseconds(900);
// Descriptors the rest of the program keeps for itself (files, pipes of child processes,
// the gateway connections, the window).
constexpr std::size_t kReservedDescriptors = 64;
// The descriptor soft limit the server asks for when the limit in force is lower.
constexpr std::size_t kWantedDescriptors = 8192;
// How long the listener pauses when no descriptor is left for a new connection.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// Connections accepted in one go before the loop serves its other connections again: a flood
// of connections (refused ones too) must not keep the loop from the requests it holds.
constexpr int kAcceptRound = 64;

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

std::size_t connection_budget(std::size_t descriptor_limit) {
  if (descriptor_limit <= 2 * kReservedDescriptors) return std::max<std::size_t>(descriptor_limit / 4, 8);
  return (descriptor_limit - kReservedDescriptors) / 2;
}

std::size_t raise_descriptor_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(limit.rlim_cur);
}

struct HttpServer::State {
  State(Handler handler, HeadRule head_rule, const ServerOptions& options, std::uint16_t port,
        std::size_t limit, int fd)
      : core(std::move(handler), std::move(head_rule), options, port, limit),
        listen_fd(fd),
        loop_threads(std::string(kLogTarget)) {
    const std::size_t count = std::max<std::size_t>(options.loop_threads, 1);
    for (std::size_t i = 0; i < count; ++i) {
      loops.push_back(std::make_unique<Loop>(core));
      guards.emplace_back(asio::make_work_guard(loops.back()->io));
    }
    listener = std::make_unique<asio::posix::stream_descriptor>(loops[0]->io, fd);
    retry = std::make_unique<asio::steady_timer>(loops[0]->io);
  }

  ~State() {
    // stop() has run: what is left is waited for without a limit, the workers first (they
    // give their connections back to the loops).
    (void)core.workers.wait(base::TaskGroup::Clock::time_point::max());
    for (auto& loop : loops) loop->io.stop();
    (void)loop_threads.wait(base::TaskGroup::Clock::time_point::max());
    guards.clear();
    retry.reset();
    listener.reset();  // closes the listening socket if stop did not
    loops.clear();
  }

  // On loop 0.
  void await_accept() {
    listener->async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
      if (ec || !listening.load()) return;
      accept_ready();
    });
  }

  void accept_ready() {
    for (int round = 0;; ++round) {
      if (round == kAcceptRound) {
        // More may wait: accept them after what else is ready on the loop.
        asio::post(loops[0]->io, [this] {
          if (listening.load()) accept_ready();
        });
        return;
      }
      const int fd = base::accept_cloexec(listen_fd);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (!warned)
            base::log_warn(kLogTarget, "teskaron daemon: cannot accept a connection: " + base::errno_text(errno));
          warned = true;
          retry->expires_after(kAcceptPause);
          retry->async_wait([this](const boost::system::error_code& ec) {
            if (!ec && listening.load()) await_accept();
          });
          return;
        }
        break;  // nothing more to accept now
      }
      // Another account's connection is turned away here, before it counts against the
      // bound or waits for anything: a flood of them costs the owner's connections nothing.
      if (core.options.only_account) {
        if (auto refusal = refusal_for(core.options, loops[0]->lookup, fd)) {
          refuse_now(fd, complete_response_bytes(json_response(403, base::Json{{"error", *refusal}}), false, 11,
                                                 false));
          continue;
        }
      }
      if (core.stopping.load() || core.open.load() >= core.max_connections) {
        refuse_busy(fd);
        continue;
      }
      core.open.fetch_add(1);
      Loop& loop = *loops[next_loop++ % loops.size()];
      if (&loop == loops[0].get()) {
        loop.adopt(fd);
      } else {
        asio::post(loop.io, [&loop, fd] { loop.adopt(fd); });
      }
    }
    await_accept();
  }

  ServerCore core;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  const int listen_fd;
  std::unique_ptr<asio::posix::stream_descriptor> listener;  // owns listen_fd
  std::unique_ptr<asio::steady_timer> retry;
  std::atomic<bool> listening{false};
  std::size_t next_loop = 0;
  bool warned = false;
  bool stopped = false;
  bool stop_result = true;
  std::mutex stop_mutex;
  base::TaskGroup loop_threads;
};

HttpServer::HttpServer(std::unique_ptr<State> state, std::uint16_t port) : state_(std::move(state)), port_(port) {}

base::Result<std::shared_ptr<HttpServer>> HttpServer::start(Handler handler, const ServerOptions& options,
                                                            HeadRule head_rule) {
  const int fd = base::socket_cloexec_nonblock(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return base::fail(base::errno_text(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return base::fail(base::errno_text(err));
  }

  if (options.only_account && !base::PeerAccountLookup::supported()) {
    base::log_warn(kLogTarget,
                   "teskaron daemon: this system has no lookup of a connection's account; "
                   "the loopback port serves every account of this machine");
  }
  const std::size_t limit = options.max_connections != 0
                                ? options.max_connections
                                : connection_budget(raise_descriptor_limit(kWantedDescriptors));
  auto state = std::make_unique<State>(std::move(handler), std::move(head_rule), options,
                                       ntohs(addr.sin_port), limit, fd);
  State* raw = state.get();
  std::shared_ptr<HttpServer> server(new HttpServer(std::move(state), ntohs(addr.sin_port)));
  raw->listening = true;
  asio::post(raw->loops[0]->io, [raw] { raw->await_accept(); });
  for (std::size_t i = 0; i < raw->loops.size(); ++i) {
    Loop* loop = raw->loops[i].get();
    auto started = raw->loop_threads.spawn("http loop " + std::to_string(i), [loop] { loop->io.run(); });
    if (!started) {
      server->stop();
      return base::fail(started.error());
    }
  }
  return server;
}

HttpServer::~HttpServer() { stop(); }

std::size_t HttpServer::open_connections() const { return state_->core.open.load(); }

std::size_t HttpServer::busy_workers() const { return state_->core.lent_count.load(); }

std::size_t HttpServer::connection_limit() const { return state_->core.max_connections; }

void HttpServer::stop() { (void)stop(base::TaskGroup::Clock::now() + kStopWait); }

bool HttpServer::stop(base::TaskGroup::Clock::time_point deadline) {
  State& s = *state_;
  std::lock_guard once(s.stop_mutex);
  if (s.stopped) return s.stop_result;
  s.stopped = true;
  ServerCore& core = s.core;
  {
    // A worker blocked on its client's bytes, or a streamed answer waiting to send, is
    // woken: its socket ends.
    std::lock_guard lock(core.mutex);
    core.stopping = true;
    core.workers.request_stop();
    for (const int fd : core.lent) ::shutdown(fd, SHUT_RDWR);
  }
  // The listener first, then every connection the loops hold; relayed transfers end with
  // them.
  std::vector<std::future<void>> closed;
  for (std::size_t i = 0; i < s.loops.size(); ++i) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    Loop* loop = s.loops[i].get();
    asio::post(loop->io, [&s, loop, first = i == 0, done] {
      if (first && s.listening.exchange(false)) {
        boost::system::error_code ec;
        s.retry->cancel();
        s.listener->close(ec);
      }
      loop->close_all();
      done->set_value();
    });
  }
  for (auto& f : closed) (void)f.wait_until(deadline);
  bool ok = core.workers.wait(deadline);
  // Connections the workers gave back are closed as they arrive (the server is stopping);
  // then each loop ends.
  for (auto& loop : s.loops) {
    asio::post(loop->io, [l = loop.get()] {
      l->close_all();
      l->io.stop();
    });
  }
  ok = s.loop_threads.wait(deadline) && ok;
  if (!ok) {
    // A handler that does not return waits on something no stop reaches; the destructor
    // waits for it.
    base::log_warn(kLogTarget, "teskaron daemon: " + std::to_string(core.workers.running()) +
                                   " request(s) still running at stop: " + joined(core.workers.running_names()));
  }
  s.stop_result = ok;
  return ok;
}

}  // namespace app_lib::http
