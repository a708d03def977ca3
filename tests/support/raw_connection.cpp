/*
 * Opens a plain TCP connection to a loopback port so that a test can send exact bytes and see
 * exactly what comes back. Failures show as false or as shorter text, not as exceptions from the
 * socket calls. The descriptor belongs to the object and is closed with it.
 */
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kestry::testing {

RawConnection::RawConnection(int port, const char* source)
    : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // Binding first fixes the address the server sees as the peer; port 0 leaves the local port to
  // the kernel. If bind fails, no connection is tried.
  if (source != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's casts
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's casts
  connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

RawConnection::~RawConnection() {
  if (fd >= 0) close(fd);
}

bool RawConnection::send(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string RawConnection::readToEnd() const {
  std::string out;
  std::array<char, 65536> buffer{};
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // The 30 seconds apply to each wait, not to the whole read. A timeout returns what has
    // arrived, just as a close does.
    if (poll(&ready, 1, 30000) <= 0) return out;
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return out;
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// Reads byte by byte so as to take nothing past this answer, and the next call on a kept-open
// connection starts at the next one.
std::string RawConnection::readAnswer() const {
  std::string out;
  std::array<char, 1> byte{};
  while (out.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd, byte.data(), 1, 0) != 1) return out;
    out += byte[0];
  }
  const std::size_t at = out.find("Content-Length: ");
  if (at == std::string::npos) return out;
  // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
  // digits.
  std::size_t length = std::stoul(out.substr(at + 16));
  while (length-- > 0 && recv(fd, byte.data(), 1, 0) == 1) out += byte[0];
  return out;
}

bool RawConnection::closedByPeer() const {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, 0) <= 0) return false;
  std::array<char, 4096> buffer{};
  // Peeking leaves the data for a later read. Unread bytes count as still open, even if the peer
  // has closed behind them.
  const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_PEEK);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void RawConnection::stopWriting() const { shutdown(fd, SHUT_WR); }

}  // namespace kestry::testing
