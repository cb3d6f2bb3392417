// A stand-in HTTP proxy for tests: accepts CONNECT requests on 127.0.0.1 (an ephemeral
// port), records each request line, opens the tunnel and relays bytes both ways.
//
// Thread contract: every member function may be called from any thread; each tunnel
// runs on its own thread, all joined by the destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace app_lib::fakes {

class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Request lines and headers received ("CONNECT 127.0.0.1:443 HTTP/1.1\r\n...").
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace app_lib::fakes
