#include "show/show.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kestry/calendar.h>
#include <kestry/leaderboard.h>
#include <kestry/standings.h>
#include <kestry/text.h>

#include "common/board_feed.h"
#include "common/clock.h"
#include "common/failure.h"
#include "common/output.h"
#include "show/at.h"
#include "views/board.h"
#include "views/day.h"

namespace kestry::app {
namespace {

// What the options ask for, read and checked before anything is fetched.
struct ShowRequest {
  std::optional<std::int64_t> day;  // a day no event can have is refused already
  bool latestDay = false;           // --day latest
  std::optional<std::chrono::sys_seconds> at;
};

std::chrono::sys_seconds now() {
  return std::chrono::floor<std::chrono::seconds>(commandClock()->WallNow());
}

std::string noDayYet(std::int64_t year) {
  return "--day latest: no day of the " + std::to_string(year) + " event has opened yet";
}

std::string daysOfTheEvent(std::int64_t year, const Calendar& calendar) {
  return "--day: the event of " + std::to_string(year) + " has days 1 to " +
         std::to_string(calendar.Days());
}

// --day, before anything is fetched: the board's own calendar may have other days than the
// year's rule, so only what no calendar has is refused here (exit status 2), the year's range
// named. "latest" fails (exit status 1) while the year's first day has not opened.
Result<void> dayOption(const std::string& text, std::int64_t year, ShowRequest& request,
                       int& status) {
  const Calendar byYear = Calendar::OfYear(year);
  status = kExitUsage;
  if (text == "latest") {
    request.latestDay = true;
    if (byYear.LatestOpened(now())) return {};
    status = kExitFailure;
    return tl::unexpected(Error{noDayYet(year)});
  }
  const bool digits = !text.empty() && text.size() <= 2 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) {
    return tl::unexpected(Error{"--day must be a day from 1 to " + std::to_string(byYear.Days()) +
                                ", or latest; not " + PrintableName(text)});
  }
  const std::int64_t day = std::stoll(text);
  if (day < 1 || day > Calendar::kMostDays) {
    return tl::unexpected(Error{daysOfTheEvent(year, byYear)});
  }
  request.day = day;
  return {};
}

// The day to show, by the board's calendar, once the board is read; on failure prints why and
// sets `status`: 2 for a day the calendar does not have, as before fetching.
std::optional<std::int64_t> dayOfBoard(const ShowRequest& request, const Calendar& calendar,
                                       std::int64_t year, int& status) {
  if (request.latestDay) {
    if (const auto latest = calendar.LatestOpened(now())) return latest;
    status = kExitFailure;
    printError(noDayYet(year));
    return std::nullopt;
  }
  if (calendar.Has(*request.day)) return request.day;
  status = kExitUsage;
  printError(daysOfTheEvent(year, calendar));
  return std::nullopt;
}

// Reads --day and --at and checks them against --sort; on failure prints why and sets `status`.
std::optional<ShowRequest> readRequest(const CommonOptions& common, const ShowOptions& options,
                                       int& status) {
  ShowRequest request;
  if (!options.day.empty()) {
    if (auto day = dayOption(options.day, common.year, request, status); !day) {
      printError(day.error().message);
      return std::nullopt;
    }
  }
  if (!options.at.empty()) {
    request.at = parseRfc3339(options.at);
    if (!request.at) {
      status = kExitUsage;
      printError("--at must be an RFC 3339 time such as 2021-12-10T05:00:00Z; not " +
                 PrintableName(options.at));
      return std::nullopt;
    }
  }
  if (options.sort == "delta" && options.day.empty()) {
    status = kExitUsage;
    printError("--sort delta orders one day: it needs --day");
    return std::nullopt;
  }
  return request;
}

Result<std::shared_ptr<Leaderboard>> fetchBoard(const CommonOptions& common) {
  auto feed = BoardFeed::open(common, stopSignalPending);
  if (!feed) return tl::unexpected(feed.error());
  // A stop signal waits while the client works, which it asks about: a request it ends before the
  // answer is taken back, so Ctrl-C locks no one out. Let through then, it ends the run as usual.
  blockStopSignals();
  auto board = feed->get(common.year);
  unblockStopSignals();
  return board;
}  // the client, and the session it holds, end here

std::string boardText(const CommonOptions& common, const ShowOptions& options,
                      const Leaderboard& board, const std::vector<RankedAt>& standing,
                      const Standings& standings, std::optional<std::chrono::sys_seconds> at) {
  const std::vector<Ranked> ranked =
      rankWithStandings(board, options.sort == "stars", standing, standings, at.has_value());
  if (options.format == "json") return formatJson(common, board, ranked, at);
  if (options.format == "tsv") return formatTsv(ranked);
  return formatTable(ranked, Calendar::OfBoard(board, common.year), useColor(options.color));
}

std::string dayText(const CommonOptions& common, const ShowOptions& options,
                    const Leaderboard& board, const Standings& standings, std::int64_t day,
                    std::optional<std::chrono::sys_seconds> at) {
  const std::vector<DayRow> rows = dayRows(board, standings, day, options.sort == "delta");
  if (options.format == "json") return formatDayJson(common, board, day, rows, at);
  if (options.format == "tsv") return formatDayTsv(rows);
  std::optional<std::chrono::sys_seconds> opening =
      Calendar::OfBoard(board, common.year).Opening(day);
  if (opening && *opening <= at.value_or(now())) opening.reset();
  return formatDayTable(rows, day, board.Members.size(), opening);
}

}  // namespace

void addShowOptions(CLI::App& command, ShowOptions& options) {
  command.add_option("--sort", options.sort, "Order: local (the default), stars; delta with --day")
      ->check(CLI::IsMember({"local", "stars", "delta"}));
  command.add_option("--format", options.format, "Output: table (the default), json or tsv")
      ->check(CLI::IsMember({"table", "json", "tsv"}));
  command
      .add_option("--color", options.color,
                  "Colour: auto (a terminal, no NO_COLOR), always or never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  command
      .add_option("--day", options.day, "One day or latest; days 1-25 up to 2024, 1-12 from 2025")
      ->type_name("DAY");
  command.add_option("--at", options.at, "The board as it stood then (RFC 3339)")
      ->type_name("TIME");
}

int runShow(const CommonOptions& common, const ShowOptions& options) {
  int status = kExitOk;
  const std::optional<ShowRequest> request = readRequest(common, options, status);
  if (!request) return status;

  auto fetched = fetchBoard(common);
  if (!fetched) {
    printError(failureOf(fetched.error(), {boardLabel(common.board, common.year),
                                           commandClock()->WallNow(), common.verbose})
                   .message);
    return kExitFailure;
  }
  std::shared_ptr<const Leaderboard> board = std::move(*fetched);
  std::optional<std::int64_t> day;
  if (request->day || request->latestDay) {
    day = dayOfBoard(*request, Calendar::OfBoard(*board, common.year), common.year, status);
    if (!day) return status;
  }

  const Standings standings = ComputeStandings(*board, common.year);
  const std::chrono::sys_seconds shown =
      request->at.value_or(std::chrono::floor<std::chrono::seconds>(board->LastFetch.Wall));
  const RankOrder order = options.sort == "stars" ? RankOrder::Stars : RankOrder::LocalScore;

  std::string text;
  if (day && !request->at) {
    text = dayText(common, options, *board, standings, *day, std::nullopt);
  } else {
    // The board ranked at the instant shown: the rank changes, and what stood at --at.
    const std::vector<RankedAt> standing = standings.BoardAt(shown, order);
    if (request->at) {
      const Leaderboard then = boardAsItStood(*board, standing, *request->at);
      text = day ? dayText(common, options, then, ComputeStandings(then, common.year), *day,
                           request->at)
                 : boardText(common, options, then, standing, standings, request->at);
    } else {
      text = boardText(common, options, *board, standing, standings, std::nullopt);
    }
  }
  if (auto written = writeOutput(text); !written) {
    printError(written.error().message);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace kestry::app
