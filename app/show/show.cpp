#include "show/show.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kestry/calendar.h>
#include <kestry/leaderboard.h>
#include <kestry/merge.h>
#include <kestry/standings.h>
#include <kestry/text.h>

#include "common/board_feed.h"
#include "common/board_list.h"
#include "common/clock.h"
#include "common/failure.h"
#include "common/output.h"
#include "show/at.h"
#include "utc_text.h"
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

// The day to show, by the board's calendar, once the board is read; on failure why, and
// `status`: 2 for a day the calendar does not have, as before fetching.
Result<std::int64_t> dayOfBoard(const ShowRequest& request, const Calendar& calendar,
                                std::int64_t year, int& status) {
  if (request.latestDay) {
    if (const auto latest = calendar.LatestOpened(now())) return *latest;
    status = kExitFailure;
    return tl::unexpected(Error{noDayYet(year)});
  }
  if (calendar.Has(*request.day)) return *request.day;
  status = kExitUsage;
  return tl::unexpected(Error{daysOfTheEvent(year, calendar)});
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

// `session`, when given, is the one read for several boards; else the board's own is read.
Result<std::shared_ptr<Leaderboard>> fetchBoard(const CommonOptions& common,
                                                const std::string* session) {
  auto feed = session != nullptr ? BoardFeed::openWith(common, *session, stopSignalPending)
                                 : BoardFeed::open(common, stopSignalPending);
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

// "01:08 UTC", with the date before it when `at` was another day than `today`'s (in UTC).
std::string minuteOf(std::chrono::sys_seconds at, std::chrono::sys_seconds today) {
  std::string time = utcTimeOfDay(at).substr(0, 5) + " UTC";
  const std::optional<UtcParts> day = utcParts(at);
  const std::optional<UtcParts> current = utcParts(today);
  if (!day || !current || day->date == current->date) return time;
  return utcDate(*day) + " " + time;
}

std::string count(std::int64_t n, std::string_view unit) {
  return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s") + " ago";
}

// "fetched 01:08 UTC, 12 minutes ago": the line under a table, since a board the disk cache
// kept, or the last one kept while the service holds requests back, may be old.
std::string fetchedLine(std::chrono::sys_seconds fetched, std::chrono::sys_seconds now) {
  const std::int64_t minutes = std::chrono::floor<std::chrono::minutes>(now - fetched).count();
  constexpr std::int64_t kHour = 60;
  constexpr std::int64_t kDay = 24 * kHour;
  std::string age;
  if (minutes < 1) {
    age = "just now";
  } else if (minutes < 2 * kHour) {
    age = count(minutes, "minute");
  } else if (minutes < 2 * kDay) {
    age = count(minutes / kHour, "hour");
  } else {
    age = count(minutes / kDay, "day");
  }
  return "fetched " + minuteOf(fetched, now) + ", " + age + "\n";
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
  command.add_flag("--merge", options.merge, "The boards as one, each member once");
}

namespace {

// A board fetched, or the line of its failure printed: `subject`, among several boards, names
// it before a line that would not name it itself.
Result<std::shared_ptr<Leaderboard>> fetchNamed(const CommonOptions& common,
                                                const std::string* session,
                                                const std::string& subject) {
  auto fetched = fetchBoard(common, session);
  if (!fetched) {
    const Error& error = fetched.error();
    // A refused session gets its next step on a line of its own.
    const std::string_view step = nextStep(error);
    const std::string message = step.empty()
                                    ? failureOf(error, {boardLabel(common.board, common.year),
                                                        commandClock()->WallNow(), common.verbose})
                                          .message
                                    : error.message;
    printError(subject.empty() || failureNamesBoard(error) ? message : subject + ": " + message);
    if (!step.empty()) printError(step);
  }
  return fetched;
}

// One board as asked, between `heading` and `footer`; the status of the run for it.
int showBoard(const CommonOptions& common, const ShowOptions& options, const ShowRequest& request,
              const Leaderboard& board, const std::string& heading, const std::string& subject,
              const std::string& footer = "") {
  int status = kExitOk;
  std::optional<std::int64_t> day;
  if (request.day || request.latestDay) {
    Result<std::int64_t> found =
        dayOfBoard(request, Calendar::OfBoard(board, common.year), common.year, status);
    if (!found) {
      printError(subject.empty() ? found.error().message : subject + ": " + found.error().message);
      return status;
    }
    day = *found;
  }

  const Standings standings = ComputeStandings(board, common.year);
  const auto fetchedAt = std::chrono::floor<std::chrono::seconds>(board.LastFetch.Wall);
  const std::chrono::sys_seconds shown = request.at.value_or(fetchedAt);
  if (shown > fetchedAt) {
    printError((subject.empty() ? "" : subject + ": ") + "--at: the board was fetched at " +
               minuteOf(fetchedAt, now()) + "; stars earned after that are not known");
  }
  const RankOrder order = options.sort == "stars" ? RankOrder::Stars : RankOrder::LocalScore;

  std::string text = heading;
  if (day && !request.at) {
    text += dayText(common, options, board, standings, *day, std::nullopt);
  } else {
    // The board ranked at the instant shown: the rank changes, and what stood at --at.
    const std::vector<RankedAt> standing = standings.BoardAt(shown, order);
    if (request.at) {
      const Leaderboard then = boardAsItStood(board, standing, *request.at);
      text += day ? dayText(common, options, then, ComputeStandings(then, common.year), *day,
                            request.at)
                  : boardText(common, options, then, standing, standings, request.at);
    } else {
      text += boardText(common, options, board, standing, standings, std::nullopt);
    }
  }
  if (options.format == "table") text += fetchedLine(fetchedAt, now());
  if (auto written = writeOutput(text + footer); !written) {
    printError(written.error().message);
    return kExitFailure;
  }
  return kExitOk;
}

// The boards fetched in turn, then shown as one; a board that fails is left out, and the rest
// are still merged.
int showMerged(const CommonOptions& common, const ShowOptions& options,
               const ShowRequest& request) {
  std::vector<std::shared_ptr<Leaderboard>> fetched;
  const int status =
      forEachBoard(common, [&](const CommonOptions& one, const BoardSettings& /*board*/,
                               const std::string& name, const std::string* session) {
        auto board = fetchNamed(one, session, name);
        if (!board) return kExitFailure;
        fetched.push_back(std::move(*board));
        return kExitOk;
      });
  if (fetched.empty()) return kExitFailure;
  std::vector<const Leaderboard*> boards;
  boards.reserve(fetched.size());
  for (const auto& board : fetched) boards.push_back(board.get());
  Result<MergedBoard> merged = MergeBoards(boards, common.year);
  if (!merged) {
    printError(merged.error().message);
    return kExitFailure;
  }
  CommonOptions shown = common;
  shown.board = mergedName(merged->BoardCount, merged->MemberCount());
  // JSON names it in "board", as it names a board.
  const std::string heading = options.format == "json" ? "" : shown.board + "\n";
  // The table says when the boards told different things of a member, as it says of a score.
  std::string footer;
  if (const std::size_t differ = merged->Differences.size();
      differ > 0 && options.format == "table") {
    footer = std::to_string(differ) + (differ == 1 ? " member differs" : " members differ") +
             " between the boards: each is shown as the board fetched last has them\n";
  }
  const int result =
      showBoard(shown, options, request, merged->Board, heading, shown.board, footer);
  return std::max(status, result);
}

}  // namespace

int runShow(const CommonOptions& common, const ShowOptions& options) {
  int status = kExitOk;
  const std::optional<ShowRequest> request = readRequest(common, options, status);
  if (!request) return status;
  if (options.merge) return showMerged(common, options, *request);
  if (common.boards.size() <= 1) {
    auto fetched = fetchNamed(common, nullptr, "");
    return fetched ? showBoard(common, options, *request, **fetched, "", "") : kExitFailure;
  }

  // Each board in turn, a failed one not holding up the rest.
  bool shownOne = false;
  return forEachBoard(common, [&](const CommonOptions& one, const BoardSettings& /*board*/,
                                  const std::string& name, const std::string* session) {
    auto fetched = fetchNamed(one, session, name);
    if (!fetched) return kExitFailure;
    // JSON is one document per board, each naming its board.
    const std::string heading =
        options.format == "json" ? "" : (shownOne ? "\n" : "") + name + "\n";
    const int shown = showBoard(one, options, *request, **fetched, heading, name);
    shownOne = shownOne || shown == kExitOk;
    return shown;
  });
}

}  // namespace kestry::app
