#pragma once

// Where `kestry serve` listens: the --listen value, checked, and what the host check accepts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <kestry/error.h>

namespace kestry::app {

struct ListenAddress {
  std::string ip;  // a numeric address, IPv6 without its brackets
  bool ipv6 = false;
  int port = 0;  // 0: any free port, chosen when the socket is bound

  // "127.0.0.1:8080" or "[::1]:8080", as a Host header names it.
  [[nodiscard]] std::string hostAndPort() const;
  [[nodiscard]] bool loopback() const;
};

// "ADDR:PORT" with a numeric IPv4 address, or an IPv6 one in brackets ("[::1]:8080"), and a
// port from 0 to 65535. Fails with the reason as a usage error's message.
Result<ListenAddress> parseListenAddress(std::string_view text);

// The Host header values that name this server, lower case: the listen address, localhost,
// 127.0.0.1 and [::1], each with the port (and without it too when the port is 80, which a
// browser leaves out); and each of `allowedHosts` with and without it.
std::vector<std::string> acceptedHosts(const ListenAddress& address,
                                       const std::vector<std::string>& allowedHosts);

// Whether a request's Host header is one of `accepted` (as acceptedHosts gives them), in any case.
bool hostAccepted(std::string_view host, const std::vector<std::string>& accepted);

}  // namespace kestry::app
