#include "daemon/upstream.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <mutex>

#include "base/text.h"

namespace app_lib::daemon {

namespace {

std::atomic<std::uint64_t> g_connections_opened{0};

// One share object for the whole process: connection cache, DNS cache and TLS sessions.
class SharedCache {
 public:
  SharedCache() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCache::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCache::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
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

SharedCache& shared_cache() {
  static SharedCache* cache = new SharedCache();  // lives for the process
  return *cache;
}

curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

struct Transfer {
  const UpstreamSink* sink = nullptr;
  UpstreamHead head;
  bool head_delivered = false;
  bool aborted = false;

  bool deliver_head() {
    if (head_delivered) return !aborted;
    head_delivered = true;
    if (sink->on_head && !sink->on_head(head)) aborted = true;
    return !aborted;
  }
};

size_t on_header(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (1xx) answers and redirects start over.
    t->head = UpstreamHead{};
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) t->head.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  if (line.empty()) {
    // End of a header block: deliver the final head, unless it is an interim answer.
    if (t->head.status >= 200 && !t->deliver_head()) return 0;
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || t->head_delivered) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

size_t on_body(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->deliver_head()) return 0;
  if (t->sink->on_body && !t->sink->on_body(std::string_view(data, n))) {
    t->aborted = true;
    return 0;  // aborts the transfer
  }
  return n;
}

}  // namespace

std::optional<std::string> UpstreamHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::iequals(k, name)) return v;
  }
  return std::nullopt;
}

UpstreamOutcome upstream_stream(const UpstreamRequest& request, const UpstreamOptions& options,
                                const UpstreamSink& sink) {
  UpstreamOutcome out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out.error = "failed to initialise the HTTP client";
    return out;
  }
  Transfer t;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_SHARE, shared_cache().get());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 64L * 1024);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  // The method as given; a body only when there is one.
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // curl adds these on its own; only what the caller gave is sent.
  headers = curl_slist_append(headers, "Expect:");
  bool has_accept = false;
  for (const auto& h : request.headers) has_accept = has_accept || base::iequals(h.first, "accept");
  if (!has_accept) headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(curl);
  long new_connections = 0;
  if (curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &new_connections) == CURLE_OK && new_connections > 0) {
    g_connections_opened.fetch_add(static_cast<std::uint64_t>(new_connections));
  }
  if (code == CURLE_OK) {
    if (t.head.status == 0) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      t.head.status = static_cast<int>(status);
    }
    t.deliver_head();  // an answer without body bytes
  } else if (!t.aborted) {
    out.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  }
  out.head_delivered = t.head_delivered;
  out.aborted = t.aborted;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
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
  if (!outcome.error.empty()) return base::fail(outcome.error);
  return response;
}

std::uint64_t upstream_connections_opened() { return g_connections_opened.load(); }

}  // namespace app_lib::daemon
