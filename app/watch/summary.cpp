/*
 * Builds the summary in two stages, with a flat list of JSON items between them. The first stage
 * reads the standings and the calendar at one instant and emits items tagged by "item": heading,
 * rank, part and over. The second hands the items to groupedMessages, which gets summaryLine to
 * word an item and a second callback to wrap a group of items as the payload. The keys written in
 * the first stage are the ones read back in the second, so the two must change together. The clock
 * functions are separate from this and work in local time through the C calendar calls.
 */
#include "watch/summary.h"

#include <kestry/calendar.h>
#include <kestry/standings.h>
#include <kestry/text.h>

#include <charconv>
#include <ctime>
#include <utility>

#include "views/day.h"

namespace kestry::app {
namespace {

namespace json = boost::json;

constexpr std::size_t kTop = 10;
constexpr std::size_t kFirstOfPart = 3;

// Two digits of a calendar field (0 to 99); no concatenation, in which g++ 12 sees a false
// overlap.
std::string twoDigits(int value) {
  // 7 gives "07" and 31 gives "31"; the outer % 10 keeps the tens to a single digit.
  std::string text(2, '0');
  text[0] = static_cast<char>('0' + value / 10 % 10);
  text[1] = static_cast<char>('0' + value % 10);
  return text;
}

// tm_year counts from 1900 and tm_mon from 0, so 121, 11 and 10 give "2021-12-10".
std::string dateOf(const std::tm& local) {
  return std::to_string(local.tm_year + 1900) + "-" + twoDigits(local.tm_mon + 1) + "-" +
         twoDigits(local.tm_mday);
}

// The instant of `at` on the local date of `day` (DST as the zone has it that day).
std::chrono::system_clock::time_point atLocal(std::tm day, std::chrono::minutes at) {
  // 570 minutes become 9 hours and 30 minutes. `day` is a copy, so the caller's fields stay as
  // they were.
  day.tm_hour = static_cast<int>(at.count() / 60);
  day.tm_min = static_cast<int>(at.count() % 60);
  day.tm_sec = 0;
  // A negative value makes mktime work out whether DST applies; a flag left over from another hour
  // or day could shift the result by an hour.
  day.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&day));
}

// The name and id that nameOf later reads. A key that is not on the board gives an empty name and
// id 0 rather than an exception.
json::object member(const Leaderboard& board, const std::string& key) {
  const auto found = board.Members.find(key);
  if (found == board.Members.end()) {
    return {{"name", ""}, {"id", 0}};
  }
  return {{"name", found->second.Name}, {"id", found->second.ID}};
}

std::vector<json::object> items(const Leaderboard& board, std::string_view boardId,
                                std::int64_t year, std::string_view localDate,
                                std::chrono::sys_seconds now, std::string_view title) {
  const Standings standings = ComputeStandings(board, year);
  std::vector<json::object> all;
  all.push_back({{"item", "heading"}, {"board", boardId}, {"date", localDate}});
  // The key is left out when there is no title; summaryLine then names the board by its id.
  if (!title.empty()) all.back()["board_title"] = title;
  const std::vector<RankedAt> ranked = standings.BoardAt(now, RankOrder::LocalScore);
  for (std::size_t i = 0; i < ranked.size() && i < kTop; ++i) {
    json::object line = member(board, ranked[i].MemberKey);
    line["item"] = "rank";
    line["rank"] = ranked[i].Rank;
    line["rank_change"] = ranked[i].RankChange;
    line["local_score"] = ranked[i].LocalScore;
    line["stars"] = ranked[i].Stars;
    all.push_back(std::move(line));
  }
  const Calendar calendar = Calendar::OfBoard(board, year);
  const std::optional<std::int64_t> day = calendar.LatestOpened(now);
  if (!day) {
    // Before the first day opens, the summary is only the heading and the ranks.
    return all;
  }
  const std::optional<std::chrono::sys_seconds> end = calendar.End();
  // Without a known end the event never counts as over.
  const bool over = end && now >= *end;
  // Stays null when the standings have no entry for the day; both part items are still made, with
  // an empty list.
  const DayStandings* standingsOfDay = nullptr;
  for (const DayStandings& candidate : standings.Days) {
    if (candidate.Day == *day) {
      standingsOfDay = &candidate;
    }
  }
  for (std::int64_t part = 1; part <= 2; ++part) {
    json::array first;
    if (standingsOfDay != nullptr) {
      for (const Finisher& finisher :
           standingsOfDay->Parts.at(static_cast<std::size_t>(part - 1))) {
        // Only stars earned by the time of the summary, as the top 10 counts them.
        if (first.size() == kFirstOfPart || finisher.Earned.At > now) {
          // Leaving the loop, instead of skipping one finisher, relies on the finishers being in
          // order of time earned.
          break;
        }
        json::object entry = member(board, finisher.MemberKey);
        entry["position"] = finisher.Position;
        // Null when the time from the opening is not known; partLine then leaves it out.
        entry["elapsed"] = finisher.FromOpening ? json::value(*finisher.FromOpening) : nullptr;
        first.push_back(std::move(entry));
      }
    }
    json::object line{{"item", "part"}, {"day", *day}, {"part", part}, {"first", std::move(first)}};
    // Written only when true, because partLine tests whether the key is there, not its value.
    if (over) line["over"] = true;
    all.push_back(std::move(line));
  }
  if (over) all.push_back({{"item", "over"}, {"year", year}, {"day", *day}});
  return all;
}

std::string nameOf(const json::object& item, ChatFormat format) {
  return shownName(json::value_to<std::string>(item.at("name")), item.at("id").as_int64(), format);
}

// 2 gives " (+2)" and -3 gives " (-3)", the minus coming from to_string; no change adds nothing.
std::string rankChange(std::int64_t change) {
  if (change > 0) {
    return " (+" + std::to_string(change) + ")";
  }
  if (change < 0) {
    return " (" + std::to_string(change) + ")";
  }
  return "";
}

std::string partLine(const json::object& item, ChatFormat format) {
  std::string line = "Day " + std::to_string(item.at("day").as_int64()) + " part " +
                     std::to_string(item.at("part").as_int64()) + ":";
  const json::array& first = item.at("first").as_array();
  if (first.empty()) {
    // Nobody can come yet to a day of an event that is over.
    return line + (item.contains("over") ? " nobody" : " nobody yet");
  }
  bool more = false;
  for (const json::value& value : first) {
    const json::object& entry = value.as_object();
    line += more ? ", " : " ";
    more = true;
    line += ordinal(entry.at("position").as_int64());
    line += ' ';
    line += nameOf(entry, format);
    if (const json::value& elapsed = entry.at("elapsed"); !elapsed.is_null()) {
      line += ' ';
      line += clockDuration(elapsed.as_int64());
    }
  }
  return line;
}

}  // namespace

std::optional<std::chrono::minutes> parseTimeOfDay(std::string_view text) {
  int hours = 0;
  int minutes = 0;
  if (text.size() != 5 || text[2] != ':') {
    return std::nullopt;
  }
  const auto [hoursEnd, hoursError] = std::from_chars(text.data(), text.data() + 2, hours);
  const auto [minutesEnd, minutesError] =
      std::from_chars(text.data() + 3, text.data() + 5, minutes);
  // The end pointers catch a field that is only partly a number: in "1x:30" the hours parse as 1
  // but stop one character early. "09:30" gives 570.
  if (hoursError != std::errc() || minutesError != std::errc() || hoursEnd != text.data() + 2 ||
      minutesEnd != text.data() + 5 || hours > 23 || minutes > 59 || hours < 0 || minutes < 0) {
    return std::nullopt;
  }
  return std::chrono::minutes(hours * 60 + minutes);
}

SummaryTime summaryTime(std::chrono::system_clock::time_point now, std::chrono::minutes at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  SummaryTime time;
  time.localDate = dateOf(local);
  const std::chrono::system_clock::time_point today = atLocal(local, at);
  // The exact minute counts as reached: with 09:00, a `now` of 09:00:00 is reached and `next` is
  // tomorrow's.
  time.reached = now >= today;
  if (!time.reached) {
    time.next = today;
    return time;
  }
  std::tm tomorrow = local;
  tomorrow.tm_mday += 1;  // mktime carries it into the next month or year
  // Going through the calendar date instead of adding 24 hours keeps the same local time when the
  // day between has 23 or 25 hours.
  time.next = atLocal(tomorrow, at);
  return time;
}

// Needs only the items, not the board they came from; each must carry the keys that summaryLine
// reads for its kind.
std::vector<OutboxMessage> messagesOfSummary(std::vector<json::object> items,
                                             std::string_view boardId, std::int64_t year,
                                             ChatFormat format) {
  return groupedMessages(
      "summary", std::move(items), format,
      [format](const json::object& item) { return summaryLine(item, format); },
      [boardId, year](json::array message) {
        return json::object{
            {"kind", "summary"}, {"board", boardId}, {"year", year}, {"items", std::move(message)}};
      });
}

std::vector<OutboxMessage> summaryMessages(const Leaderboard& board, std::string_view boardId,
                                           std::int64_t year, std::string_view localDate,
                                           std::chrono::sys_seconds now, ChatFormat format,
                                           std::string_view title) {
  return messagesOfSummary(items(board, boardId, year, localDate, now, title), boardId, year,
                           format);
}

std::string summaryLine(const json::object& item, ChatFormat format) {
  const auto kind = json::value_to<std::string>(item.at("item"));
  if (kind == "heading") {
    // Null when the heading has no title, which is checked before it is used.
    const json::value* title = item.if_contains("board_title");
    const std::string name =
        title != nullptr && title->is_string()
            ? escapedFor(PrintableName(title->get_string()), format)
            : "board " + escapedFor(json::value_to<std::string>(item.at("board")), format);
    return bold("Summary of " + name + " on " +
                    escapedFor(json::value_to<std::string>(item.at("date")), format),
                format);
  }
  if (kind == "over") {
    return "The event of " + std::to_string(item.at("year").as_int64()) +
           " is over: its last day was day " + std::to_string(item.at("day").as_int64()) + ".";
  }
  if (kind == "rank") {
    return std::to_string(item.at("rank").as_int64()) + ". " + nameOf(item, format) + " " +
           plural(item.at("local_score").as_int64(), "point", "points") + ", " +
           plural(item.at("stars").as_int64(), "star", "stars") +
           rankChange(item.at("rank_change").as_int64());
  }
  // Whatever is not named above is taken for a part, so a new kind needs its own branch before
  // this: at() throws when "day", "part" or "first" is absent.
  return partLine(item, format);
}

}  // namespace kestry::app
