#pragma once

// A plain TCP connection to a loopback port, for requests no HTTP client would send and for
// reading exactly the bytes a server sends back.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestry::testing {

class RawConnection {
 public:
  // From 127.0.0.1, or from `source` (another loopback address, such as 127.0.0.2).
  explicit RawConnection(int port, const char* source = nullptr);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection(RawConnection&&) = delete;
  RawConnection& operator=(RawConnection&&) = delete;

  [[nodiscard]] bool ok() const { return connected; }
  [[nodiscard]] bool send(std::string_view bytes) const;
  // Everything until the server closes the connection (or 30 s pass, for a test that fails).
  [[nodiscard]] std::string readToEnd() const;
  // One answer with a Content-Length, headers and body.
  [[nodiscard]] std::string readAnswer() const;
  // Whether the server has closed the connection, as far as can be told without waiting.
  [[nodiscard]] bool closedByPeer() const;
  void stopWriting() const;

 private:
  int fd;
  bool connected = false;
};

}  // namespace kestry::testing
