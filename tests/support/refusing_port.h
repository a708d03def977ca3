#pragma once

// A loopback port that refuses connections: a socket bound to it that never listens, so that
// nothing else takes the port while the object lives.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace kestry::testing {

class RefusingPort {
 public:
  RefusingPort() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's casts
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (fd >= 0 && ::bind(fd, generic, length) == 0 && ::getsockname(fd, generic, &length) == 0) {
      boundPort = ntohs(address.sin_port);
    }
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort() {
    if (fd >= 0) {
      ::close(fd);
    }
  }

  // 0 when no port could be had.
  [[nodiscard]] int port() const { return boundPort; }

  // The proxy variables libcurl reads, all naming this port.
  [[nodiscard]] std::vector<std::string> proxyEnvironment() const {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(boundPort);
    std::vector<std::string> env;
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env.push_back(std::string(name) + "=" + proxy);
    }
    return env;
  }

 private:
  int fd;
  int boundPort = 0;
};

}  // namespace kestry::testing
