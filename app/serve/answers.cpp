/*
 * Puts together HTTP/1.1 answers: documents with a plain form and, when it is smaller, a gzip one,
 * and short fixed texts. The heads built here are left open, without the blank line that ends
 * them. That line comes from connectionLine, which depends on the connection, so one stored head
 * serves connections that stay open and those that close.
 */
#include "serve/answers.h"

#include <zlib.h>

#include <utility>

#include "common/failure.h"
#include "serve/headers.h"
#include "serve/render.h"

namespace kestry::app {
namespace {

std::string statusLine(int status) {
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  line += status == 200 ? std::string_view("OK") : reasonPhrase(status);
  line += "\r\n";
  return line;
}

void addHeader(std::string& head, std::string_view name, std::string_view value) {
  head += name;
  head += ": ";
  head += value;
  head += "\r\n";
}

void addSecurityHeaders(std::string& head) {
  for (const auto& [name, value] : securityHeaders()) addHeader(head, name, value);
}

Representation represent(std::string body, std::string_view type, bool compressed) {
  Representation out;
  // Computed before the body is moved away, and from the bytes of this form, so the plain and gzip
  // forms are tagged separately.
  out.etag = entityTag(body);
  out.body = std::move(body);
  std::string shared;
  // On every document, with a gzip copy or not, so that a cache never keeps one for the other.
  addHeader(shared, "Vary", "Accept-Encoding");
  addHeader(shared, "ETag", out.etag);
  addHeader(shared, "Cache-Control", "no-cache");
  addHeader(shared, "Content-Type", type);
  addSecurityHeaders(shared);

  out.ok = statusLine(200);
  addHeader(out.ok, "Content-Length", std::to_string(out.body.size()));
  if (compressed) addHeader(out.ok, "Content-Encoding", "gzip");
  out.ok += shared;
  // No Content-Length or Content-Encoding here, as a 304 carries no body; the shared headers are
  // the same as those of the 200.
  out.notModified = statusLine(304);
  out.notModified += shared;
  return out;
}

}  // namespace

std::optional<std::string> gzipped(std::string_view body) {
  z_stream stream{};
  // 31: a gzip header and trailer around the deflate stream, with the largest window.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound leaves room for the worst case, so a single call with Z_FINISH can complete the
  // stream, and any other result is a failure.
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  // zlib's interface takes non-const pointers; it only reads the input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));  // NOLINT
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());  // NOLINT
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // Cut to the bytes really written, a count read before deflateEnd releases the stream.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

Document makeDocument(std::string body, std::string_view type) {
  std::optional<std::string> compressed = gzipped(body);
  // Very short texts grow under gzip because of its header and trailer; such a copy is dropped.
  // This has to precede the move of the body below.
  if (compressed && compressed->size() >= body.size()) compressed.reset();
  Document document;
  document.identity = represent(std::move(body), type, false);
  if (compressed) document.gzip = represent(std::move(*compressed), type, true);
  return document;
}

// `extraHeaders` is added as it stands, so each line in it must already end in CRLF. The length
// counts the added newline: "not found" gives 10.
FixedAnswer fixedAnswer(int status, std::string_view text, std::string_view extraHeaders) {
  FixedAnswer out;
  out.status = status;
  out.body = std::string(text) + "\n";
  out.head = statusLine(status);
  addHeader(out.head, "Content-Length", std::to_string(out.body.size()));
  addHeader(out.head, "Content-Type", kTextType);
  out.head += extraHeaders;
  addSecurityHeaders(out.head);
  return out;
}

std::string_view connectionLine(bool keepOpen, int minorVersion) {
  if (!keepOpen) return "Connection: close\r\n\r\n";
  // HTTP/1.1 keeps connections open by default, so the blank line is enough; a 1.0 client has to
  // be told.
  return minorVersion == 0 ? "Connection: keep-alive\r\n\r\n" : "\r\n";
}

Reply replyWith(const FixedAnswer& answer, bool keepOpen, int minorVersion, bool withBody) {
  Reply reply;
  reply.head = answer.head;
  reply.connection = connectionLine(keepOpen, minorVersion);
  // Without the body, the head still states its full length, as an answer to HEAD should.
  if (withBody) reply.body = answer.body;
  reply.status = answer.status;
  reply.keepOpen = keepOpen;
  return reply;
}

}  // namespace kestry::app
