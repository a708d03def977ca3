#pragma once

// The client for one private board at the leaderboard service.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <kestry/clock.h>
#include <kestry/error.h>
#include <kestry/leaderboard.h>

namespace kestry {

// Writes `line` and a newline to standard output (std::cout), as cmd shows the lines of a board
// that does not decode. The default of ClientOptions::Diagnostics.
KESTRY_API void WriteLineToStandardOutput(std::string_view line);

// What a client can be given beyond its board and session.
struct ClientOptions {
  // When set, fetched boards are kept in this directory too (created with mode 0700), one file of
  // mode 0600 per board and year, so that every client and every process using the directory sends
  // at most one request per board, year and session every 15 minutes: a request counts once the
  // service began to answer it (a failed name lookup or connection, a refused certificate or an
  // interruption before the answer leaves the next request free), and a request with another
  // session than those held back may go at once. The directory keeps only a keyed fingerprint of
  // each session (HMAC-SHA-256 under a random key made once for it, in fingerprint.key), never the
  // session. Within 15 minutes of the last request of the session, or as long as an answer's
  // Retry-After asked (at most an hour), GetLeaderboard hands out the last board stored whatever
  // its age, or, when there is none, fails with TooSoon ("Asked for less than 15 minutes ago; next
  // request allowed at hh:mm:ss UTC"), whose LastAnswer says when that request was sent, what the
  // service answered and when the next may go. A file there that cannot be used is replaced,
  // never a failure. A lock another process holds on a board's entry is waited for at most 2
  // minutes (with an ExchangeTimeout: that and 30 s), then the call fails (Storage).
  // Empty: boards are kept in memory only.
  std::filesystem::path CacheDirectory;
  // Appended to the user agent as "kestry/<version> (+Contact)", so the service's operators can
  // reach whoever runs an automated client. At most 200 bytes, with no control characters.
  std::string Contact;
  // Every instant the client reads: the year check, the 15-minute rules, the disk cache's stamps,
  // LastFetch and the time limits. nullptr: SystemClock().
  std::shared_ptr<const Clock> Time = SystemClock();
  // Receives the two lines a board that does not decode gives ("Error parsing board", then the
  // decoder's message), one call per line, without the newline, before the failure is returned.
  // The default writes them to standard output, exactly as cmd shows them; nullptr: nowhere.
  std::function<void(std::string_view line)> Diagnostics = WriteLineToStandardOutput;
  // Polled at least every 100 ms while waiting for the disk cache's lock and during a transfer;
  // when it returns true the call fails at once with ErrorKind::Interrupted ("interrupted").
  // Empty: never.
  std::function<bool()> Interrupted{};
  // A limit on a whole exchange with the service, all redirects included, on top of the guard
  // against a stalled transfer; past it the call fails with ErrorKind::Network. Zero: none.
  std::chrono::seconds ExchangeTimeout{0};
};

// Reads one private board, in the name of one user, through that user's session cookie.
// Boards are kept for 15 minutes per year, so asking again within that time sends nothing.
// For one thread at a time.
class Kestry {
 public:
  Kestry(const Kestry&) = delete;
  Kestry& operator=(const Kestry&) = delete;
  // The session is overwritten wherever it is let go: in the client moved from, in the buffer
  // an assignment replaces, and on destruction.
  KESTRY_API Kestry(Kestry&& other) noexcept;
  KESTRY_API Kestry& operator=(Kestry&& other) noexcept;
  KESTRY_API ~Kestry();

  // The board of `year` (2015 up to the current year in local time). The board is shared with
  // the cache and stays valid for the caller after the cache replaces or drops it; changes the
  // caller makes to it are seen by later calls within the 15 minutes.
  // A board in the service's final answer is used whatever the answer's status. Otherwise the
  // kind says what the answer was; branch on Kind and HttpStatus, never on the message:
  //  - SessionRefused: a 2xx answer with a page, not a board, as the service sends for a session
  //    it no longer takes ("Invalid Session Cookie");
  //  - NotABoard: a 2xx answer whose body is neither (the decoder's message);
  //  - HttpAnswer with HttpStatus set: any other status with a body that is no board, a page or
  //    not; RetryAfter holds what its Retry-After asked for. Its message is what cmd prints:
  //    "Invalid Session Cookie" for a page, else the decoder's message;
  // and for these three Detail holds the decoder's own message. Other failures: "Invalid Year"
  // (Usage), "answer larger than 256 MiB" (TooLarge), "out of memory" (OutOfMemory),
  // "interrupted" (Interrupted), the failure of the exchange (Network, Tls, or HttpAnswer with
  // HttpStatus 0 for an answer that broke the protocol), or one of the disk cache's (TooSoon,
  // Storage). Throws nothing.
  KESTRY_API Result<std::shared_ptr<Leaderboard>> GetLeaderboard(std::int64_t year);

 private:
  friend KESTRY_API Result<Kestry> NewKestry(std::string_view boardId, std::string_view session,
                                             ClientOptions options);
  Kestry(std::string boardId, std::string givenSession, ClientOptions options);

  Result<std::shared_ptr<Leaderboard>> getLeaderboard(std::int64_t year);
  Result<std::shared_ptr<Leaderboard>> fetchLeaderboard(std::int64_t year);

  std::string session;
  std::string boardId;
  std::map<std::int64_t, std::shared_ptr<Leaderboard>> boards;
  ClientOptions options;
};

// Makes a client; sends nothing. Fails with "Board ID is required", "Session key is required",
// or, for a session holding control characters, "Session key contains control characters" (all
// Usage); or with "out of memory". Throws nothing.
KESTRY_API Result<Kestry> NewKestry(std::string_view boardId, std::string_view session);
// The same, with options; also fails when an option cannot be used (Usage for the contact,
// Storage for the cache directory).
KESTRY_API Result<Kestry> NewKestry(std::string_view boardId, std::string_view session,
                                    ClientOptions options);

}  // namespace kestry
