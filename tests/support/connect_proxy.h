#pragma once

// An HTTP proxy on a loopback port, for tests: it records the head of every request it gets and
// tunnels CONNECT requests to 127.0.0.1 on the port asked for, whatever the host.

#include <memory>
#include <string>
#include <vector>

namespace kestry::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string url() const;
  // The head of each request received, up to and without the blank line, in order of arrival.
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace kestry::testing
