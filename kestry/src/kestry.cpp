#include <kestry/kestry.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <utility>

#include "disk_cache.h"
#include "escape.h"
#include "http.h"
#include "no_throw.h"
#include "route.h"
#include "wipe.h"

namespace kestry {
namespace {

constexpr std::int64_t kFirstYear = 2015;
constexpr std::chrono::seconds kFreshFor{900};
// What the decoder says when the service answers with a page instead of a board, as it does
// for a session that is no longer valid.
constexpr std::string_view kPageNotBoard = "invalid character '<' looking for beginning of value";
constexpr std::string_view kSessionRefused = "Invalid Session Cookie";

tl::unexpected<Error> fail(std::string message, ErrorKind kind) {
  return tl::unexpected(Error{std::move(message), kind});
}

// Control bytes would go onto the wire as they are, inside the Cookie header: CR and LF would
// start new headers, NUL would cut it short. Tab is allowed in a header value.
bool hasControlByte(std::string_view text) {
  return std::ranges::any_of(text,
                             [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

// Longer would make the user agent a header that servers may refuse.
constexpr std::size_t kMaxContact = 200;

bool hasAnyControlByte(std::string_view text) {
  return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// What a body that does not decode means, by the answer's status: in a 2xx answer a page is the
// session refused and anything else not a board; any other status is the service's answer
// whatever the body. The message stays what cmd prints, "Invalid Session Cookie" for any page (the
// decoder's own fixed text for a '<' where the body should start, which leaderboard_test holds it
// to), so that the kind and the status alone tell the answers apart.
void explainUndecodable(Error& error, const http::Answer& answer) {
  const bool page = error.message == kPageNotBoard;
  error.HttpStatus = static_cast<int>(answer.status);
  error.Detail = error.message;
  if (page) {
    error.message = kSessionRefused;
  }
  if (answer.status < 200 || answer.status > 299) {
    error.Kind = ErrorKind::HttpAnswer;
    error.RetryAfter = answer.retryAfter;
  } else if (page) {
    error.Kind = ErrorKind::SessionRefused;
  }
}

std::int64_t currentYear(const Clock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.WallNow());
  std::tm local{};
  localtime_r(&now, &local);
  return std::int64_t{local.tm_year} + 1900;
}

}  // namespace

void WriteLineToStandardOutput(std::string_view line) { std::cout << line << '\n'; }

Kestry::Kestry(std::string boardId, std::string givenSession, ClientOptions options)
    : session(std::move(givenSession)), boardId(std::move(boardId)), options(std::move(options)) {
  wipe(givenSession);  // a short session stays behind in the inline buffer it was moved from
}

Kestry::Kestry(Kestry&& other) noexcept
    : session(std::move(other.session)),
      boardId(std::move(other.boardId)),
      boards(std::move(other.boards)),
      options(std::move(other.options)) {
  wipe(other.session);
}

Kestry& Kestry::operator=(Kestry&& other) noexcept {
  if (this != &other) {
    // Ours first: the assignment may copy into our buffer, leaving the tail of our session, or
    // hand our buffer to `other`.
    wipe(session);
    session = std::move(other.session);
    wipe(other.session);
    boardId = std::move(other.boardId);
    boards = std::move(other.boards);
    options = std::move(other.options);
  }
  return *this;
}

Kestry::~Kestry() { wipe(session); }

Result<Kestry> NewKestry(std::string_view boardId, std::string_view session) {
  return NewKestry(boardId, session, ClientOptions{});
}

Result<Kestry> NewKestry(std::string_view boardId, std::string_view session,
                         ClientOptions options) {
  return withoutExceptions([&]() -> Result<Kestry> {
    if (boardId.empty()) {
      return fail("Board ID is required", ErrorKind::Usage);
    }
    if (session.empty()) {
      return fail("Session key is required", ErrorKind::Usage);
    }
    if (hasControlByte(session)) {
      return fail("Session key contains control characters", ErrorKind::Usage);
    }
    if (hasAnyControlByte(options.Contact)) {
      return fail("Contact contains control characters", ErrorKind::Usage);
    }
    if (options.Contact.size() > kMaxContact) {
      return fail("Contact is longer than 200 bytes", ErrorKind::Usage);
    }
    if (!options.Time) {
      options.Time = SystemClock();
    }
    if (!options.CacheDirectory.empty()) {
      // Made absolute now, so that a later change of working directory does not move it.
      std::error_code error;
      std::filesystem::path absolute = std::filesystem::absolute(options.CacheDirectory, error);
      if (!error) {
        options.CacheDirectory = std::move(absolute);
      }
      if (Result<void> ready = disk::prepareDirectory(options.CacheDirectory); !ready) {
        return tl::unexpected(std::move(ready.error()));
      }
    }
    return Kestry(std::string(boardId), std::string(session), std::move(options));
  });
}

Result<std::shared_ptr<Leaderboard>> Kestry::GetLeaderboard(std::int64_t year) {
  Result<std::shared_ptr<Leaderboard>> got =
      withoutExceptions([&] { return getLeaderboard(year); });
  if (!got) {
    boards.erase(year);  // whatever failed, the year's board is not kept
  }
  return got;
}

Result<std::shared_ptr<Leaderboard>> Kestry::getLeaderboard(std::int64_t year) {
  if (year < kFirstYear || year > currentYear(*options.Time)) {
    return fail("Invalid Year", ErrorKind::Usage);
  }
  // Compared this way round so that a reading the caller moved far into the past cannot
  // overflow the subtraction.
  auto cached = boards.find(year);
  if (cached != boards.end() &&
      cached->second->LastFetch.Monotonic > options.Time->SteadyNow() - kFreshFor) {
    return cached->second;
  }
  return fetchLeaderboard(year);
}

Result<std::shared_ptr<Leaderboard>> Kestry::fetchLeaderboard(std::int64_t year) {
  const std::string url = std::string(http::serviceOrigin()) + "/" + std::to_string(year) +
                          "/leaderboard/private/view/" + escapeSegment(boardId) + ".json";
  const std::string userAgent = http::userAgentFor(options.Contact);
  const http::Limits limits{userAgent, options.ExchangeTimeout, options.Time.get(),
                            options.Interrupted};
  const auto download = [&](std::string& body,
                            long& heard) -> Result<std::shared_ptr<Leaderboard>> {
    Result<http::Answer> got = http::get(url, session, limits, &heard);
    if (!got) {
      return tl::unexpected(std::move(got.error()));
    }
    body = std::move(got->body);
    auto board = std::make_shared<Leaderboard>();
    if (Result<void> decoded = DecodeLeaderboard(body, *board); !decoded) {
      Error error = std::move(decoded.error());
      if (error.Kind == ErrorKind::NotABoard) {
        if (options.Diagnostics) {
          options.Diagnostics("Error parsing board");
          options.Diagnostics(error.message);
        }
        explainUndecodable(error, *got);
      }
      return tl::unexpected(std::move(error));
    }
    return board;
  };

  Result<std::shared_ptr<Leaderboard>> board;
  if (options.CacheDirectory.empty()) {
    // Stamped when asked for; through the cache, the cache stamps it with its request stamp.
    const FetchTime asked{options.Time->WallNow(), options.Time->SteadyNow(), BoardSource::Service};
    // A board's body can be large: it is gone before the board is handed out.
    std::string body;
    long heard = 0;
    board = download(body, heard);
    if (board) (*board)->LastFetch = asked;
  } else {
    const auto held = boards.find(year);
    board = disk::getThrough(
        {options.CacheDirectory, boardId, year, session},
        {*options.Time, options.Interrupted, disk::lockWaitFor(options.ExchangeTimeout),
         held != boards.end() ? held->second : nullptr},
        download);
  }
  if (board) {
    boards[year] = *board;
  }
  return board;
}

}  // namespace kestry
