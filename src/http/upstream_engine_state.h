// The upstream engine's state: its kept connections, the trusted authorities by CA file,
// the last upstream address taken apart, the news waiting for the transfers' owners and the
// room kept from ended transfers for the next ones (request buffers, answers' fields).
// Internal to this module.
// Thread contract: the state belongs to its engine's thread (see upstream_engine.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/field_room.h"
#include "http/keep_alive_pool.h"
#include "http/upstream_bounds.h"
#include "http/upstream_connection.h"
#include "http/upstream_engine.h"
#include "http/websocket_client.h"

namespace app_lib::http {

struct UpstreamEngine::Impl {
  explicit Impl(asio::io_context& context);
  ~Impl();

  std::shared_ptr<TlsTrust> trust_for(const std::string& ca_file);

  // The news of the transfers, to their owners. During a completion handler the news
  // waits for its end (`in_io`); otherwise it goes from the loop's queue.
  void deliver() {
    delivery_posted = false;
    while (!news.empty()) {
      // The list's room is kept from one delivery to the next (a nested delivery, from a
      // notification, just finds none to reuse).
      std::vector<std::weak_ptr<AsyncTransfer>> now = std::exchange(news, std::move(spare_news));
      for (auto& weak : now) {
        auto t = weak.lock();
        if (!t) continue;
        t->queued_ = false;
        if (t->notify_) t->notify_();
      }
      now.clear();
      if (spare_news.capacity() < now.capacity()) spare_news = std::move(now);
    }
  }

  asio::io_context& io;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  detail::KeepAlivePool<Conn> idle;  // the kept connections
  std::unordered_map<std::string, std::shared_ptr<TlsTrust>> trusts;  // by CA file
  // An upstream address taken apart, with its proxy, shared by the transfers to it.
  struct Target {
    std::string url;
    std::string ca_file;
    WebSocketUrl where;
    std::optional<ProxyTarget> proxy;
    std::string key;  // the connections that may carry it: upstream, proxy and CA file
    std::string after_method;  // the rest of the request line, and the Host field
  };
  // The last one: the relay sends every request to the same upstream, and the process's
  // proxy settings do not change while it runs.
  std::shared_ptr<const Target> last;
  std::vector<std::weak_ptr<AsyncTransfer>> news;
  std::vector<std::weak_ptr<AsyncTransfer>> spare_news;  // empty; room for the next news
  // Room for requests, kept from transfers that ended for the next ones.
  std::vector<std::string> spare_requests;
  std::string take_spare() {
    if (spare_requests.empty()) return {};
    std::string room = std::move(spare_requests.back());
    spare_requests.pop_back();
    room.clear();
    return room;
  }
  void give_spare(std::string room) {
    if (spare_requests.size() < detail::kSpareRequests && room.capacity() <= detail::kSpareRequestSize) {
      spare_requests.push_back(std::move(room));
    }
  }
  // Room for answers' fields, kept from transfers that ended for the next ones.
  std::vector<detail::Fields> spare_fields;
  detail::Fields take_spare_fields() {
    if (spare_fields.empty()) return {};
    detail::Fields room = std::move(spare_fields.back());
    spare_fields.pop_back();
    return room;
  }
  void give_spare_fields(detail::Fields room) {
    if (spare_fields.size() < detail::kSpareRequests && detail::field_room(room) <= detail::kSpareFieldsSize) {
      spare_fields.push_back(std::move(room));
    }
  }
  bool in_io = false;
  bool delivery_posted = false;
};

}  // namespace app_lib::http
