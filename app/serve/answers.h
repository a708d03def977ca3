#pragma once

// The bytes `kestry serve` answers with, made before any request asks for them: for each
// document the status line and headers of a 200 and of a 304, beside the body, and the same
// for a gzip copy when compressing saves bytes; fixed answers for refusals. A request then only
// picks which pieces to write: Content-Length always comes from the bytes of the body itself.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestry::app {

// One encoding of a document.
struct Representation {
  std::string body;
  std::string etag;         // a strong tag, quotes included, from these very bytes
  std::string ok;           // "HTTP/1.1 200 OK\r\n" and the headers, up to the Connection line
  std::string notModified;  // the same for a 304: no Content-Length, no body
};

struct Document {
  Representation identity;
  std::optional<Representation> gzip;  // only when it is smaller

  [[nodiscard]] const Representation& encoded(bool gzipAccepted) const {
    return gzipAccepted && gzip ? *gzip : identity;
  }
};

// `body` under `type` (a Content-Type with its charset), with its gzip copy.
Document makeDocument(std::string body, std::string_view type);

// A short text answer that is the same for every request, e.g. (404, "not found").
struct FixedAnswer {
  int status = 0;
  std::string head;  // up to the Connection line, as Representation::ok
  std::string body;
};
// `extraHeaders`: whole header lines, e.g. "Allow: GET, HEAD\r\n".
FixedAnswer fixedAnswer(int status, std::string_view text, std::string_view extraHeaders = {});

// What ends a head: nothing more for HTTP/1.1 kept open, and the Connection line otherwise.
std::string_view connectionLine(bool keepOpen, int minorVersion);

// One answer as a connection writes it: head, Connection line and body in one gathered write.
// `owner` keeps the bytes the views point into for as long as the write takes.
struct Reply {
  std::string_view head;
  std::string_view connection;
  std::string_view body;
  int status = 0;
  bool keepOpen = true;
  std::shared_ptr<const void> owner;

  [[nodiscard]] std::size_t size() const { return head.size() + connection.size() + body.size(); }
};

// `answer` to a request of HTTP/1.`minorVersion` (HEAD: `withBody` false).
Reply replyWith(const FixedAnswer& answer, bool keepOpen, int minorVersion, bool withBody);

// gzip bytes of `body` (zlib, level 6); none if zlib fails.
std::optional<std::string> gzipped(std::string_view body);

}  // namespace kestry::app
