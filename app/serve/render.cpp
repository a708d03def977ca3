/*
 * Turns the state of a board into what the server sends: HTML pages rendered from one embedded
 * template, and JSON documents. Rendering starts from either the state of one board or a list of
 * boards; for one board, the views are worked out first, then small helpers copy them into
 * template values, with a shared frame around the section that differs from page to page. The
 * board and day pages and the JSON are made at once, while member documents are made on request
 * from facts kept alive by the cache's callback. Without a board the pages are still made, saying
 * why there is none, and a 503 answer is prepared. The result carries the instant until which it
 * holds, the next day's opening.
 */
#include "serve/render.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>
#include <kainjow/mustache.hpp>

#include <kestry/calendar.h>
#include <kestry/text.h>

#include "common/clock.h"
#include "fnv1a.h"
#include "serve/assets.h"
#include "serve/headers.h"
#include "serve/member_path.h"
#include "serve/pages.h"
#include "utc_text.h"
#include "views/board.h"
#include "views/day.h"

namespace kestry::app {
namespace {

namespace mustache = kainjow::mustache;

// Parsed for each rendering, which happens once per board change: the engine's render() is
// not const, so one parsed template is not shared between threads.
mustache::mustache pageTemplate() {
  // Both a missing and an unparsable template throw logic_error, so a rendering never goes on with
  // an empty page. The embedded text is copied into a string because that is what the engine
  // takes.
  const auto text = embeddedFile("page.mustache");
  if (!text) throw std::logic_error("the page template is not embedded");
  mustache::mustache parsed{std::string(*text)};
  if (!parsed.is_valid()) throw std::logic_error("page template: " + parsed.error_message());
  return parsed;
}

// Floored, not rounded, so the text never names a second that has not begun. An instant the
// formatter cannot write gives an empty string rather than an error.
std::string utcText(std::chrono::system_clock::time_point at) {
  return formatUtc(std::chrono::floor<std::chrono::seconds>(at)).value_or("");
}

// An opening may lie past 2262, where the clock's time points end: it stays in seconds.
std::string utcText(std::chrono::sys_seconds at) { return formatUtc(at).value_or(""); }

// A false flag is still a value in the template's data: a section on it is skipped and an inverted
// section on it is shown.
mustache::data flag(bool on) {
  return {on ? mustache::data::type::bool_true : mustache::data::type::bool_false};
}

// An instant as the pages write it, "Dec 11, 05:00 UTC": in UTC, where every day opens at the
// same time; RFC 3339 for an instant past what that form holds.
std::string shortUtcText(std::chrono::sys_seconds at) {
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Without calendar parts for the instant there is no month or day to write, so the longer form
  // stands in.
  const std::optional<UtcParts> parts = utcParts(at);
  if (!parts) return utcText(at);
  // Months count from 1 and the array from 0: December is 12 and reads index 11.
  std::string text(kMonths.at(static_cast<unsigned>(parts->date.month()) - 1));
  text += ' ';
  text += std::to_string(static_cast<unsigned>(parts->date.day()));
  text += ", ";
  // The first five characters are the hours and minutes, "05:00".
  text += clockText(parts->time).substr(0, 5);
  text += " UTC";
  return text;
}

// "1st", "2nd", "3rd", "4th", ..., "11th", "12th", "13th", ..., "21st".
std::string ordinal(std::int64_t place) {
  // The last two digits decide first, since 11 to 13 take "th" whatever their last digit. 111
  // leaves 11 and gives "111th"; 121 leaves 21, passes the test, and its last digit 1 gives
  // "121st". Zero falls through to "0th".
  const std::int64_t tens = place % 100;
  const std::int64_t units = place % 10;
  const char* suffix = "th";
  if (tens < 11 || tens > 13) {
    suffix = units == 1 ? "st" : units == 2 ? "nd" : units == 3 ? "rd" : "th";
  }
  return std::to_string(place) + suffix;
}

// A day's opening, for the template: "opensAt" (RFC 3339) and "opensText" (shortUtcText).
void setOpening(mustache::data& values, const std::optional<std::chrono::sys_seconds>& opening) {
  // With no opening both keys stay unset, so a template section on either is skipped.
  if (!opening) return;
  values.set("opensAt", utcText(*opening));
  values.set("opensText", shortUtcText(*opening));
}

// A member's name and the link to their page: "name", and "href" unless a browser cannot ask
// for that page.
void setMember(mustache::data& values, const std::string& key, const std::string& name,
               const std::string& base) {
  // The key is set even when there is no link, so the page can still identify the member. The base
  // goes before the member's path, and is empty when the server has one board.
  values.set("key", key);
  values.set("name", name);
  if (std::string href = memberHref(key); !href.empty()) values.set("href", base + href);
}

// An unchanged rank gets an empty class, neither "up" nor "down".
void setChange(mustache::data& values, std::int64_t change) {
  values.set("change", rankChangeText(change));
  values.set("changeClass", change > 0 ? "up" : change < 0 ? "down" : "");
}

// What every view shares: the title, the times, the banner, the day links and, while the event
// runs, the next day's opening.
mustache::data frame(const RenderSettings& settings, const PagePlace& place,
                     const BoardState& state, const CalendarView& calendar,
                     std::string_view viewName, std::int64_t currentDay) {
  // Callers add their own section to the returned values. They pass 0 as the current day when the
  // page is not a day's: days count from 1, so no link is then marked current.
  mustache::data page;
  page.set("title", settings.title.empty() ? "Board " + settings.common.board + " · " +
                                                 std::to_string(settings.common.year)
                                           : settings.title);
  page.set("tv", flag(settings.tv));
  page.set("view", std::string(viewName));
  page.set("refreshSeconds", std::to_string(settings.refreshSeconds));
  // Unset for the one board, whose pages stay as they were.
  if (!place.base.empty()) {
    page.set("base", place.base);
    page.set("allBoards", flag(true));
  }
  if (!place.note.empty()) page.set("note", place.note);
  page.set("dayCount", std::to_string(calendar.days.size()));
  page.set("nextFetch", utcText(state.nextFetch));
  // A failure reads differently by what is at hand: with a board, the last good one stays on the
  // page under a banner; without one, the failure is the reason there is nothing to show. No board
  // and no failure means the first fetch has not finished.
  if (state.board) {
    page.set("fetchedAt", utcText(state.board->LastFetch.Wall));
    if (state.failure) page.set("banner", "could not refresh: " + *state.failure);
  } else {
    page.set("noBoard", state.failure ? "No board yet: " + *state.failure
                                      : std::string("No board yet: the first fetch is under way."));
  }
  // The list is set even when it stays empty. Day links and the countdown need a board, while the
  // day count above comes from the calendar alone and is set either way.
  mustache::data links(mustache::data::type::list);
  if (state.board) {
    for (const CalendarDay& day : calendar.days) {
      mustache::data link;
      link.set("day", std::to_string(day.day));
      link.set("current", flag(day.day == currentDay));
      link.set("opened", flag(day.opened));
      setOpening(link, day.opensAt);
      links.push_back(link);
    }
    if (calendar.next) {
      mustache::data next;
      next.set("day", std::to_string(calendar.next->day));
      setOpening(next, calendar.next->opensAt);
      page.set("nextOpening", next);
    }
  }
  page.set("hasDays", flag(state.board != nullptr));
  page.set("dayLinks", links);
  return page;
}

// The header's day numbers run to gridDays, the same span as each row's cells, so that columns and
// cells line up.
mustache::data rankedSection(const BoardFacts& facts, const std::string& base) {
  mustache::data section;
  mustache::data days(mustache::data::type::list);
  for (std::int64_t day = 1; day <= facts.gridDays; ++day) days.push_back(std::to_string(day));
  section.set("gridDays", days);

  mustache::data members(mustache::data::type::list);
  // Collected over the rows so the page can explain the mark once for the table instead of in each
  // row.
  bool anyDiffers = false;
  for (const RankedLine& row : facts.rows) {
    mustache::data member;
    setMember(member, row.key, row.name, base);
    member.set("rank", std::to_string(row.rank));
    setChange(member, row.rankChange);
    member.set("score", std::to_string(row.score));
    member.set("today", std::to_string(row.today));
    member.set("gained", flag(row.today != 0));
    member.set("stars", std::to_string(row.stars));
    // A row without a computed score does not count as differing: there is nothing to compare. The
    // optional must be tested before it is read.
    const bool differs = row.computedScore && *row.computedScore != row.score;
    anyDiffers = anyDiffers || differs;
    member.set("differs", flag(differs));
    member.set("computed", row.computedScore ? std::to_string(*row.computedScore) : "");
    mustache::data cells(mustache::data::type::list);
    for (const int parts : row.cells) {
      mustache::data cellData;
      // Two parts give "both" and "*", one gives "one" and "+", and any other count shows as none.
      cellData.set("look", parts == 2 ? "both" : parts == 1 ? "one" : "none");
      cellData.set("glyph", parts == 2 ? "*" : parts == 1 ? "+" : ".");
      cells.push_back(cellData);
    }
    member.set("cells", cells);
    members.push_back(member);
  }
  section.set("members", members);
  section.set("anyDiffers", flag(anyDiffers));
  // This is the number of the latest opened day, not an instant. It stays unset while no day has
  // opened.
  if (facts.calendar.latest) section.set("todaySince", std::to_string(*facts.calendar.latest));
  return section;
}

mustache::data daySection(const DayPage& view, const std::string& base) {
  mustache::data section;
  section.set("number", std::to_string(view.day));
  section.set("opened", flag(view.opened));
  setOpening(section, view.opensAt);
  mustache::data entries(mustache::data::type::list);
  for (const DayLine& row : view.rows) {
    mustache::data entry;
    setMember(entry, row.key, row.name, base);
    entry.set("position", std::to_string(row.position));
    entry.set("part1", row.part1);
    entry.set("part2", row.part2);
    entry.set("delta", row.delta);
    entry.set("points", std::to_string(row.points));
    entries.push_back(entry);
  }
  section.set("entries", entries);
  // A day not opened yet has a table only for stars claimed before its opening.
  section.set("hasTable", flag(view.opened || !view.rows.empty()));
  // One absent member reads "1 member has no star this day."; zero takes the plural, "0 members
  // have no star this day."
  section.set("absent", std::to_string(view.absent) +
                            (view.absent == 1 ? " member has" : " members have") +
                            " no star this day.");
  return section;
}

mustache::data recentSection(const BoardFacts& facts, const std::vector<RecentStar>& recent,
                             const std::string& base) {
  mustache::data stars(mustache::data::type::list);
  for (const RecentStar& star : recent) {
    // The star holds an index into the rows, not a name, so the list and the facts must come from
    // the same views. An index past the rows throws.
    const RankedLine& line = facts.rows.at(star.row);
    mustache::data entry;
    setMember(entry, line.key, line.name, base);
    entry.set("day", std::to_string(star.day));
    entry.set("part", std::to_string(star.part));
    entry.set("place", ordinal(star.position));
    // The time since the opening is optional; when it is unknown the text is empty, while the
    // instant itself is still shown.
    entry.set("elapsed", durationOrEmpty(star.fromOpening));
    entry.set("at", utcText(star.at));
    entry.set("atText", shortUtcText(star.at));
    stars.push_back(entry);
  }
  mustache::data section;
  section.set("stars", stars);
  return section;
}

mustache::data memberSection(const BoardFacts& facts, const MemberPage& view,
                             const std::string& base) {
  // The line is a pointer read without a test, so the view must have been made for an existing
  // row, and the facts it came from must still be alive.
  const RankedLine& line = *view.line;
  mustache::data section;
  setMember(section, line.key, line.name, base);
  section.set("rank", std::to_string(line.rank));
  setChange(section, line.rankChange);
  // Must follow setChange, whose text for no change it replaces: a member's page writes a plain
  // "0", and the class stays empty.
  if (line.rankChange == 0) section.set("change", "0");
  section.set("score", std::to_string(line.score));
  section.set("stars", std::to_string(line.stars));
  section.set("today", std::to_string(line.today));
  const bool differs = line.computedScore && *line.computedScore != line.score;
  section.set("differs", flag(differs));
  section.set("computed", line.computedScore ? std::to_string(*line.computedScore) : "");
  if (facts.calendar.latest) section.set("todaySince", std::to_string(*facts.calendar.latest));
  // A member's days may lie outside the calendar, and those have no page. With 12 days in the
  // calendar, day 13 is listed but not linked.
  const auto dayCount = static_cast<std::int64_t>(facts.calendar.days.size());
  // Place 0 stands for no place and is shown as nothing.
  const auto placeText = [](std::int64_t place) {
    return place > 0 ? std::to_string(place) : std::string();
  };
  mustache::data days(mustache::data::type::list);
  for (const MemberDayLine& day : view.days) {
    mustache::data entry;
    entry.set("day", std::to_string(day.day));
    entry.set("linked", flag(day.day >= 1 && day.day <= dayCount));
    entry.set("time1", day.time[0]);
    entry.set("place1", placeText(day.place[0]));
    // Whether points are shown depends on the place, not on the points: a placed star worth
    // nothing shows "0", while a part without a place stays empty.
    entry.set("points1", day.place[0] > 0 ? std::to_string(day.points[0]) : "");
    entry.set("time2", day.time[1]);
    entry.set("place2", placeText(day.place[1]));
    entry.set("points2", day.place[1] > 0 ? std::to_string(day.points[1]) : "");
    entry.set("delta", day.delta);
    entry.set("dayPoints", std::to_string(day.dayPoints));
    days.push_back(entry);
  }
  section.set("days", days);
  mustache::data overTime(mustache::data::type::list);
  // Scores and ranks run parallel to the checkpoints, so one index reads all three. A view shorter
  // than the checkpoints throws instead of showing another day's figures.
  for (std::size_t i = 0; i < facts.checkpoints.size(); ++i) {
    mustache::data entry;
    entry.set("day", std::to_string(facts.checkpoints[i].day));
    entry.set("at", utcText(facts.checkpoints[i].at));
    entry.set("score", std::to_string(view.scores.at(i)));
    entry.set("rank", std::to_string(view.ranks.at(i)));
    overTime.push_back(entry);
  }
  section.set("overTime", overTime);
  return section;
}

// What the open page updates besides the board, which /board.json cannot carry: it stays the
// document `kestry show --format json` prints. With the calendar's days, those to come and
// when, an open page marks and counts down what the server does, by the server's clock.
std::string statusDocument(const BoardState& state, const CalendarView& calendar,
                           std::optional<std::int64_t> latestDay) {
  // The state's times are finer than a second, while the document writes whole seconds.
  const auto seconds = [](std::chrono::system_clock::time_point at) {
    return utcOrNull(std::chrono::floor<std::chrono::seconds>(at));
  };
  // What is not known is written as null rather than left out, so a reader finds the same keys in
  // each document.
  boost::json::object root;
  root["fetched_at"] =
      state.board ? seconds(state.board->LastFetch.Wall) : boost::json::value(nullptr);
  root["next_fetch_at"] = seconds(state.nextFetch);
  root["failure"] = state.failure ? boost::json::value(*state.failure) : nullptr;
  // Which day the board page shows, so that an open page follows it to the next one.
  root["latest_day"] = latestDay ? boost::json::value(*latestDay) : nullptr;
  root["days"] = calendar.days.size();
  boost::json::array toCome;
  for (const CalendarDay& day : calendar.days) {
    // Days already open have nothing to count down to, and a day without an opening has no instant
    // to give. Both are left out, so this list can be shorter than the "days" count above.
    if (day.opened || !day.opensAt) continue;
    toCome.push_back({{"day", day.day},
                      {"opens_at", utcOrNull(*day.opensAt)},
                      {"opens_text", shortUtcText(*day.opensAt)}});
  }
  root["days_to_come"] = std::move(toCome);
  return jsonDocument(root);
}

// Until the next opening. The clock's time points end in 2262 while a board's calendar may run
// to 9999: an opening past their end is never reached, and converting it would overflow.
std::chrono::system_clock::time_point holdsUntil(const CalendarView& calendar) {
  using std::chrono::system_clock;
  // Rounded down to whole seconds so it compares with openings directly. Any opening before this
  // bound fits the clock's finer time points.
  const auto end = std::chrono::floor<std::chrono::seconds>(system_clock::time_point::max());
  if (!calendar.next || !calendar.next->opensAt || *calendar.next->opensAt >= end) {
    // The largest time point means that no opening ends the rendering's validity.
    return system_clock::time_point::max();
  }
  return {*calendar.next->opensAt};
}

// The escaping happens before the document is made, so what is served is the escaped text.
Document jsonDocumentOf(const std::string& text) {
  return makeDocument(htmlSafeJson(text), kJsonType);
}

// The member documents of one board, made as they are asked for from the facts they hold on to.
// Each is made alone, under the cache's lock, so one parsed template serves them all.
std::shared_ptr<const MemberDocumentCache> memberDocuments(
    const RenderSettings& settings, const PagePlace& place, const BoardState& state,
    std::shared_ptr<const BoardFacts> facts) {
  // Empty until the first known member is asked for, then kept for later ones. The shared pointer
  // lets the callback, whose own captures are constant, fill and render a template that changes.
  // The other captures are copies, so the callback outlives the call that made it.
  auto parsed = std::make_shared<std::optional<mustache::mustache>>();
  return std::make_shared<const MemberDocumentCache>(
      [settings, place, state, facts = std::move(facts),
       parsed](const std::string& key) -> std::optional<MemberDocuments> {
        const auto found = facts->rowOf.find(key);
        // An unknown key ends here, before any template is parsed or page rendered.
        if (found == facts->rowOf.end()) return std::nullopt;
        if (!*parsed) parsed->emplace(pageTemplate());
        mustache::data values = frame(settings, place, state, facts->calendar, "member", 0);
        values.set("member", memberSection(*facts, memberPage(*facts, found->second), place.base));
        return MemberDocuments{makeDocument((*parsed)->render(values), kHtmlType),
                               jsonDocumentOf(memberJson(*facts, found->second))};
      },
      kMemberDocumentsKept);
}

}  // namespace

std::string htmlSafeJson(std::string_view json) {
  std::string out;
  // Room for a few escapes, each of which turns one byte into six; more of them merely make the
  // string grow.
  out.reserve(json.size() + json.size() / 16);
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      // The three bytes e2 80 a8 and e2 80 a9 are U+2028 and U+2029 in UTF-8, which older
      // JavaScript takes as line ends inside a string literal. Other characters that begin with
      // e2, or a sequence cut off at the end, are copied byte by byte.
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Two bytes here and one by the loop pass the whole sequence.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The quotes belong to the syntax of an HTTP entity tag. The tag depends on the body alone, so an
// unchanged page made again keeps its tag.
std::string entityTag(std::string_view body) { return '"' + hex(fnv1a(body)) + '"'; }

// No slash at the end: callers add what follows, such as the "/" of the board's own page.
std::string boardBase(std::string_view id) { return "/b/" + memberSegment(id); }

Document renderList(const ListSettings& settings, const std::vector<ListedBoard>& boards,
                    const std::string& mergedName) {
  // This page does not go through frame(), so the values the template shares between views are set
  // here, with no days and no day links. A shared value added to frame() may be needed here too.
  mustache::data page;
  page.set("title",
           settings.title.empty() ? "Boards · " + std::to_string(settings.year) : settings.title);
  page.set("tv", flag(settings.tv));
  page.set("view", "list");
  page.set("refreshSeconds", std::to_string(settings.refreshSeconds));
  page.set("dayCount", "0");
  page.set("hasDays", flag(false));
  mustache::data rows(mustache::data::type::list);
  for (const ListedBoard& board : boards) {
    mustache::data row;
    row.set("id", board.id);
    row.set("href", boardBase(board.id) + "/");
    row.set("title", board.title.empty() ? "Board " + board.id : board.title);
    const BoardState& state = board.state;
    // Leaders and counts come from the snapshot and the fetch time from the state, so both must be
    // there before the row shows figures.
    if (state.board && board.snapshot) {
      row.set("members", std::to_string(board.snapshot->memberCount));
      mustache::data leaders(mustache::data::type::list);
      for (const RankedLine& line : board.snapshot->leaders) {
        mustache::data leader;
        leader.set("name", line.name);
        leaders.push_back(leader);
      }
      row.set("leaders", leaders);
      // Leaders are tied on score and stars, so the first speaks for all of them. A board without
      // members has none, and front() would then be invalid.
      if (!board.snapshot->leaders.empty()) {
        row.set("stars", std::to_string(board.snapshot->leaders.front().stars));
        row.set("score", std::to_string(board.snapshot->leaders.front().score));
      }
      row.set("fetchedAt", utcText(state.board->LastFetch.Wall));
    }
    // A failure comes first, worded by whether an older board is still shown; "not yet" is left
    // for a board with neither a result nor a failure.
    if (state.failure) {
      row.set("failure", (state.board ? "could not refresh: " : "No board yet: ") + *state.failure);
    } else if (!state.board) {
      row.set("notYet", flag(true));
    }
    rows.push_back(row);
  }
  mustache::data list;
  list.set("boards", rows);
  list.set("mergedName", mergedName);
  page.set("list", list);
  return makeDocument(pageTemplate().render(page), kHtmlType);
}

Rendering renderSnapshot(const RenderSettings& settings, const BoardState& state,
                         const PagePlace& place) {
  auto snapshot = std::make_shared<Snapshot>();
  // One parsed template serves all the pages made in this call, which renders them one after
  // another.
  mustache::mustache page = pageTemplate();
  const auto renderPage = [&page](const mustache::data& values) {
    return makeDocument(page.render(values), kHtmlType);
  };
  // Read once, so that the pages and the status document agree on which days have opened even if
  // one opens during the rendering.
  const auto now = std::chrono::floor<std::chrono::seconds>(commandClock()->WallNow());
  std::optional<BoardViews> views;
  if (state.board) views = makeBoardViews(settings.common, state.board, now);
  // Before the first board, the year's days, each saying why there is none.
  const CalendarView calendar =
      views ? views->facts->calendar : calendarView(Calendar::OfYear(settings.common.year), now);
  // Stays empty without a board or while there is no latest day; the status document then gives
  // null.
  std::optional<std::int64_t> latestDay;
  if (views && views->latestDay) latestDay = views->latestDay->day;

  {
    mustache::data values = frame(settings, place, state, calendar, "board", 0);
    if (views) {
      values.set("board", rankedSection(*views->facts, place.base));
      if (views->latestDay) values.set("day", daySection(*views->latestDay, place.base));
      values.set("recent", recentSection(*views->facts, views->recent, place.base));
    }
    // Set apart from the day section, and on the board page too, so the template can name the day
    // without entering that section.
    if (latestDay) values.set("dayNumber", std::to_string(*latestDay));
    snapshot->page = renderPage(values);
  }
  // Index 0 is day 1. The views hold the calendar's days in the same order, so one index serves
  // both; without views a day's page is made with its frame and number alone.
  for (std::size_t index = 0; index < calendar.days.size(); ++index) {
    const auto day = static_cast<std::int64_t>(index) + 1;
    mustache::data values = frame(settings, place, state, calendar, "day", day);
    if (views) values.set("day", daySection(views->days.at(index), place.base));
    values.set("dayNumber", std::to_string(day));
    snapshot->dayPages.push_back(renderPage(values));
  }
  // Made with or without a board, so an open page can learn of a failure or of the next fetch
  // before the first board arrives.
  snapshot->statusJson = jsonDocumentOf(statusDocument(state, calendar, latestDay));
  if (views) {
    snapshot->boardJson = jsonDocumentOf(views->boardJson);
    snapshot->timelineJson = jsonDocumentOf(views->timelineJson);
    snapshot->ranksJson = jsonDocumentOf(views->ranksJson);
    snapshot->recentJson = jsonDocumentOf(views->recentJson);
    for (const std::string& text : views->dayJson)
      snapshot->dayJson.push_back(jsonDocumentOf(text));
    // Nothing is rendered for members yet; the cache holds the facts, which keeps them alive after
    // the views are gone.
    snapshot->members = memberDocuments(settings, place, state, views->facts);
    const auto& rows = views->facts->rows;
    snapshot->memberCount = rows.size();
    for (const RankedLine& row : rows) {
      // Rows are in rank order, so those level with the first stand together and the first
      // difference ends the search. Scores 50, 50, 48 with equal stars give two leaders. With no
      // rows the loop does not run, and front() is not reached.
      if (row.score != rows.front().score || row.stars != rows.front().stars) break;
      snapshot->leaders.push_back(row);
    }
  } else {
    // The answer for what cannot be made without a board; the board, day and member JSON stay
    // unset in this case.
    snapshot->noBoard =
        fixedAnswer(503, state.failure ? "no board yet: " + *state.failure
                                       : std::string("no board yet: the first fetch is under way"));
  }
  // The validity ends at the next opening because opened days, the latest day and the countdown
  // were fixed at "now"; past that instant they would be out of date even with the same board.
  return {std::move(snapshot), holdsUntil(calendar)};
}

}  // namespace kestry::app
