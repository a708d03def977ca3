/*
 * Turns the --listen text into a checked numeric address and port, derives from it the sorted list
 * of Host values that name the server, and matches a request's Host against that list. Addresses
 * are judged by inet_pton alone, so a host name is refused rather than looked up. The list is in
 * lower case and the matching relies on that: it folds only the request's side.
 */
#include "serve/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

namespace kestry::app {
namespace {

tl::unexpected<Error> refuse(std::string_view text, std::string_view why) {
  std::string message = "--listen ";
  message += text;
  message += ": ";
  message += why;
  return tl::unexpected(Error{std::move(message)});
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char past ASCII can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string ListenAddress::hostAndPort() const {
  std::string out;
  if (ipv6) out += '[';
  out += ip;
  if (ipv6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

bool ListenAddress::loopback() const {
  if (ipv6) {
    in6_addr address{};
    return inet_pton(AF_INET6, ip.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
  }
  in_addr address{};
  return inet_pton(AF_INET, ip.c_str(), &address) == 1 &&
         (ntohl(address.s_addr) >> 24U) == 127U;  // 127.0.0.0/8
}

Result<ListenAddress> parseListenAddress(std::string_view text) {
  // The last colon splits the text, so those inside a bracketed IPv6 address stay with the host:
  // "[::1]:8080" gives "[::1]" and "8080".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return refuse(text, "expected ADDR:PORT");
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);

  ListenAddress address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    address.ipv6 = true;
  }
  address.ip = std::string(host);
  std::array<unsigned char, sizeof(in6_addr)> parsed{};
  const int family = address.ipv6 ? AF_INET6 : AF_INET;
  if (inet_pton(family, address.ip.c_str(), parsed.data()) != 1) {
    return refuse(text, address.ipv6 ? "not an IPv6 address"
                                     : "not a numeric address (IPv6 goes in brackets)");
  }
  const char* end = portText.data() + portText.size();
  const auto [last, problem] = std::from_chars(portText.data(), end, address.port);
  // from_chars stops at the first character it cannot use, so `last != end` refuses "80x"; a
  // number too large for an int is reported through `problem`.
  if (portText.empty() || problem != std::errc{} || last != end || address.port < 0 ||
      address.port > 65535) {
    return refuse(text, "the port must be a number from 0 to 65535");
  }
  return address;
}

std::vector<std::string> acceptedHosts(const ListenAddress& address,
                                       const std::vector<std::string>& allowedHosts) {
  std::string port = ":";
  port += std::to_string(address.port);
  std::vector<std::string> hosts = {lowerCase(address.hostAndPort()), "localhost" + port,
                                    "127.0.0.1" + port, "[::1]" + port};
  // Port 80 is the scheme's own: a browser leaves it out of the Host header.
  if (address.port == 80) {
    // The count is taken before the loop because push_back grows the list being walked.
    for (std::size_t i = 0, named = hosts.size(); i < named; ++i) {
      hosts.push_back(hosts[i].substr(0, hosts[i].size() - port.size()));
    }
  }
  for (const std::string& name : allowedHosts) {
    hosts.push_back(lowerCase(name));
    hosts.push_back(lowerCase(name) + port);
  }
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

bool hostAccepted(std::string_view host, const std::vector<std::string>& accepted) {
  // Asked for every request: compared in place rather than lower-cased into a copy.
  const auto sameLetters = [host](const std::string& name) {
    return name.size() == host.size() &&
           std::equal(name.begin(), name.end(), host.begin(), [](char a, char b) {
             return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
           });
  };
  return std::any_of(accepted.begin(), accepted.end(), sameLetters);
}

}  // namespace kestry::app
