// Feeds arbitrary bytes to board decoding and checks what must hold for every body:
//  - the same outcome and the same board as the reference reader in reference_model.cpp,
//    written separately from the decoder (syntax first, folded board keys, truncation, the
//    last-star reading, the lenient reading of the per-day stars);
//  - for a syntax error, a message naming the byte and the place of the first error, and the
//    fixed HTML message exactly where a value must begin;
//  - one short printable line for every failure, valid UTF-8 in every decoded text, and the
//    same answer twice;
//  - agreement with Boost.JSON on which bodies are JSON at all;
//  - the calendar's values, read on their own here: the last integer literal at a top-level
//    num_days or day1_ts, and a calendar within its bounds whatever they hold;
//  - the board's standings against finishers put in order here with std::sort, each day and part
//    on its own, and the scores and timelines added up from them (the library's own checks of
//    its invariants are on in this build too);
//  - the board merged with a later fetch of half its members: each id once with the record
//    fetched last, and the union ranked as one board by the same count.
// A violation aborts with what was expected and what came out.

#include <kestry/calendar.h>
#include <kestry/leaderboard.h>
#include <kestry/merge.h>
#include <kestry/standings.h>

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "reference_model.h"

namespace {

using kestry::Leaderboard;
using kestry::Member;
using reference::kMaxDepth;
using reference::SyntaxError;

constexpr std::string_view kHtmlMessage = "invalid character '<' looking for beginning of value";
constexpr std::string_view kValueContext = "looking for beginning of value";
constexpr std::size_t kMaxMessage = 160;

[[noreturn]] void violation(std::string_view property, std::string_view detail) {
  (void)std::fprintf(stderr, "\nproperty violated: %.*s\n%.*s\n", static_cast<int>(property.size()),
                     property.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) {
    violation(property, detail);
  }
}

// A parser that only validates; Boost's own opinion of what is JSON. The names are those of
// Boost's handler interface.
// NOLINTBEGIN(readability-identifier-naming)
struct NullHandler {
  using ec = boost::json::error_code;
  using sv = boost::json::string_view;
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static bool on_document_begin(ec& /*e*/) { return true; }
  static bool on_document_end(ec& /*e*/) { return true; }
  static bool on_object_begin(ec& /*e*/) { return true; }
  static bool on_object_end(std::size_t /*n*/, ec& /*e*/) { return true; }
  static bool on_array_begin(ec& /*e*/) { return true; }
  static bool on_array_end(std::size_t /*n*/, ec& /*e*/) { return true; }
  static bool on_key_part(sv /*s*/, std::size_t /*n*/, ec& /*e*/) { return true; }
  static bool on_key(sv /*s*/, std::size_t /*n*/, ec& /*e*/) { return true; }
  static bool on_string_part(sv /*s*/, std::size_t /*n*/, ec& /*e*/) { return true; }
  static bool on_string(sv /*s*/, std::size_t /*n*/, ec& /*e*/) { return true; }
  static bool on_number_part(sv /*s*/, ec& /*e*/) { return true; }
  static bool on_int64(std::int64_t /*i*/, sv /*s*/, ec& /*e*/) { return true; }
  static bool on_uint64(std::uint64_t /*u*/, sv /*s*/, ec& /*e*/) { return true; }
  static bool on_double(double /*d*/, sv /*s*/, ec& /*e*/) { return true; }
  static bool on_bool(bool /*b*/, ec& /*e*/) { return true; }
  static bool on_null(ec& /*e*/) { return true; }
  static bool on_comment_part(sv /*s*/, ec& /*e*/) { return true; }
  static bool on_comment(sv /*s*/, ec& /*e*/) { return true; }
};
// NOLINTEND(readability-identifier-naming)

// Boost 1.81 refuses some JSON that the reader accepts on purpose: surrogate escapes that do
// not pair up, and exponents past its range. Surrogate escapes are made plain letters first (the
// syntax stays the same); nesting is left to the reference, which stops at kMaxDepth.
std::string withoutSurrogateEscapes(std::string_view body) {
  std::string out(body);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != '\\') continue;
    ++i;  // the escaped byte, which cannot start another escape
    if (out[i] != 'u' || i + 4 >= out.size()) continue;
    std::uint32_t cp = 0;
    bool hex = true;
    for (std::size_t k = 1; k <= 4; ++k) {
      hex = hex && reference::hexValue(out[i + k]) >= 0;
      cp = cp * 16 + static_cast<std::uint32_t>(hex ? reference::hexValue(out[i + k]) : 0);
    }
    if (hex && cp >= 0xD800 && cp <= 0xDFFF) out.replace(i + 1, 4, "0041");
  }
  return out;
}

// Deeper than the reference allows, so that the reference alone decides about depth.
boost::json::parse_options boostOptions() {
  boost::json::parse_options options;
  options.max_depth = 2 * kMaxDepth;
  options.allow_invalid_utf8 = true;
  return options;
}

void compareWithBoost(std::string_view body, const SyntaxError& syntax) {
  boost::json::basic_parser<NullHandler> parser(boostOptions());
  boost::json::error_code ec;
  const std::string text = withoutSurrogateEscapes(body);
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used == text.size()) {
    check(syntax.kind == SyntaxError::None || syntax.kind == SyntaxError::Depth,
          "Boost.JSON accepts a body the reference rejects");
  } else {
    check(syntax.kind != SyntaxError::None || ec == boost::json::error::exponent_overflow,
          "Boost.JSON rejects a body the reference accepts", ec.message());
  }
}

// The calendar's keys at the top level, as Boost's parser sees the body: for each, the last
// value that is an integer literal within int64. The keys fold as board keys do (ASCII
// letters, and U+017F for 's'); the literals are judged from their text.
// NOLINTBEGIN(readability-identifier-naming)
struct CalendarHandler : NullHandler {
  std::size_t depth = 0;
  std::string key;
  std::string number;
  int field = 0;  // of the value that follows the key: 1 num_days, 2 day1_ts, 0 neither
  std::array<std::optional<std::int64_t>, 3> values;

  static std::string fold(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\xC5' && i + 1 < text.size() && text[i + 1] == '\xBF') {
        out += 's';
        ++i;
      } else {
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
    }
    return out;
  }

  // -?(0|[1-9][0-9]*) within int64, or nothing.
  static std::optional<std::int64_t> integerLiteral(std::string_view text) {
    const bool negative = !text.empty() && text[0] == '-';
    const std::string_view digits = text.substr(negative ? 1 : 0);
    if (digits.empty() || digits.size() > 19 || (digits[0] == '0' && digits.size() > 1)) {
      return std::nullopt;
    }
    __int128 magnitude = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      magnitude = magnitude * 10 + (c - '0');
    }
    const __int128 value = negative ? -magnitude : magnitude;
    if (value < INT64_MIN || value > INT64_MAX) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }

  // A value at the top level: only a number is looked at, and only after a calendar key.
  bool value(std::optional<sv> literal = std::nullopt) {
    if (depth == 1 && field != 0 && literal) {
      number.append(literal->data(), literal->size());
      if (const auto integer = integerLiteral(number)) values[field] = integer;
    }
    if (depth == 1) field = 0;
    number.clear();
    return true;
  }

  bool open() {
    value();
    ++depth;
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool on_object_begin(ec& /*e*/) { return open(); }
  bool on_object_end(std::size_t /*n*/, ec& /*e*/) { return close(); }
  bool on_array_begin(ec& /*e*/) { return open(); }
  bool on_array_end(std::size_t /*n*/, ec& /*e*/) { return close(); }
  bool on_key_part(sv s, std::size_t /*n*/, ec& /*e*/) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t /*n*/, ec& /*e*/) {
    key.append(s.data(), s.size());
    if (depth == 1) {
      const std::string folded = fold(key);
      field = folded == "num_days" ? 1 : folded == "day1_ts" ? 2 : 0;
    }
    key.clear();
    return true;
  }
  bool on_string(sv /*s*/, std::size_t /*n*/, ec& /*e*/) { return value(); }
  bool on_number_part(sv s, ec& /*e*/) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t /*i*/, sv s, ec& /*e*/) { return value(s); }
  bool on_uint64(std::uint64_t /*u*/, sv s, ec& /*e*/) { return value(s); }
  bool on_double(double /*d*/, sv s, ec& /*e*/) { return value(s); }
  bool on_bool(bool /*b*/, ec& /*e*/) { return value(); }
  bool on_null(ec& /*e*/) { return value(); }
};
// NOLINTEND(readability-identifier-naming)

// What a decoded board holds of the calendar, against the reading above, for a body Boost
// reads as it is; and the calendar made from it, within its bounds.
void checkCalendar(std::string_view body, const Leaderboard& board) {
  boost::json::basic_parser<CalendarHandler> parser(boostOptions());
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (!ec && used == body.size()) {
    const CalendarHandler& read = parser.handler();
    check(board.DayCount == read.values[1], "DayCount is the last integer at num_days");
    const std::optional<std::int64_t> first =
        board.FirstOpening ? std::optional(board.FirstOpening->time_since_epoch().count())
                           : std::nullopt;
    check(first == read.values[2], "FirstOpening is the last integer at day1_ts");
  }
  for (const std::int64_t year : {2021, 2026}) {
    const kestry::Calendar calendar = kestry::Calendar::OfBoard(board, year);
    check(calendar.Days() >= 1 && calendar.Days() <= kestry::Calendar::kMostDays,
          "a calendar has 1 to 31 days");
    const auto last = calendar.Opening(calendar.Days());
    check(last.has_value() && *last >= *calendar.Opening(1) &&
              calendar.LatestOpened(*last) == calendar.Days(),
          "every day of a calendar opens, the last one last");
  }
}

// One finisher of a day and part, as compared: instant, index, member key.
using Entry = std::tuple<std::int64_t, std::int64_t, std::string>;

// The standings of `board` for `year` against the plainest count: each day and part's stars
// sorted with std::sort, placed and scored in that order, each member's score and stars added
// up from them.
void checkStandings(const Leaderboard& board, std::int64_t year) {
  const kestry::Standings standings = kestry::ComputeStandings(board, year);
  const kestry::Calendar calendar = kestry::Calendar::OfBoard(board, year);
  const auto size = static_cast<std::int64_t>(board.Members.size());
  std::map<std::pair<std::int64_t, std::size_t>, std::vector<Entry>> races;
  std::map<std::string, std::int64_t> stars;
  for (const auto& [key, member] : board.Members) {
    stars[key] = 0;
    for (const kestry::DayStars& day : member.Days) {
      for (std::size_t part = 0; part < 2; ++part) {
        const auto& star = day.Parts.at(part);
        if (!star) continue;
        ++stars[key];
        if (!calendar.Has(day.Day)) continue;
        races[{day.Day, part}].emplace_back(star->At.time_since_epoch().count(), star->Index, key);
      }
    }
  }
  std::map<std::string, std::int64_t> scores;
  std::vector<std::int64_t> days;
  for (auto& [race, entries] : races) {
    std::sort(entries.begin(), entries.end());
    if (days.empty() || days.back() != race.first) days.push_back(race.first);
  }
  check(standings.Days.size() == days.size(), "the standings have the calendar's days with stars");
  for (std::size_t d = 0; d < days.size(); ++d) {
    const kestry::DayStandings& day = standings.Days[d];
    check(day.Day == days[d] && day.Opening == calendar.Opening(day.Day),
          "the standings' days ascend, each with its opening");
    for (std::size_t part = 0; part < 2; ++part) {
      const std::vector<Entry>& entries = races[{day.Day, part}];
      const std::vector<kestry::Finisher>& finishers = day.Parts.at(part);
      check(finishers.size() == entries.size(), "every star of a day and part has its place");
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const kestry::Finisher& finisher = finishers[i];
        const auto& [at, index, key] = entries[i];
        const auto position = static_cast<std::int64_t>(i) + 1;
        check(finisher.MemberKey == key && finisher.Earned.At.time_since_epoch().count() == at &&
                  finisher.Earned.Index == index,
              "finishers in order of instant, index and member key",
              "day " + std::to_string(day.Day) + " part " + std::to_string(part + 1) + " place " +
                  std::to_string(position) + ": " + finisher.MemberKey);
        std::int64_t fromOpening = 0;
        const bool fits =
            day.Opening &&
            !__builtin_sub_overflow(at, day.Opening->time_since_epoch().count(), &fromOpening);
        check(finisher.Position == position && finisher.Points == size + 1 - position &&
                  finisher.FromOpening == (fits ? std::optional(fromOpening) : std::nullopt),
              "a finisher's place, points and time from the opening");
        scores[key] += size + 1 - position;
      }
    }
  }
  check(standings.Members.size() == board.Members.size(), "every member has standings");
  for (const auto& [key, count] : stars) {
    const kestry::MemberStandings& member = standings.Members.at(key);
    const std::vector<kestry::ScorePoint>& timeline = member.Timeline;
    check(
        member.LocalScore == scores[key] && member.Days.size() == board.Members.at(key).Days.size(),
        "a member's score adds up their places' points", key);
    check(static_cast<std::int64_t>(timeline.size()) == count &&
              std::is_sorted(timeline.begin(), timeline.end(),
                             [](const kestry::ScorePoint& a, const kestry::ScorePoint& b) {
                               return a.At < b.At;
                             }) &&
              (timeline.empty()
                   ? scores[key] == 0
                   : timeline.back().Points == scores[key] && timeline.back().Stars == count),
          "a member's timeline has each star in order of instant, ending at their score", key);
  }
}

// `board` merged under a later fetch of some of its members, those of every other key: each id
// once, keyed by it in decimal, with the record of the later board where it has the id and of
// `board` where only it has, of the id's keys the greatest; the union ranked as one board.
void checkMerge(const Leaderboard& board, std::int64_t year) {
  const std::map<std::string, Member> byKey(board.Members.begin(), board.Members.end());
  Leaderboard later;
  later.Event = board.Event;
  later.LastFetch.Wall = board.LastFetch.Wall + std::chrono::minutes(1);
  bool taken = false;
  for (const auto& [key, member] : byKey) {
    if (taken) later.Members.emplace(key, member);
    taken = !taken;
  }
  std::map<std::int64_t, const Member*> expected;
  const std::array<const Leaderboard*, 2> byFetch = {&board, &later};
  for (const Leaderboard* source : byFetch) {
    std::map<std::int64_t, const Member*> records;
    for (const auto& [key, member] : byKey) {
      if (source->Members.contains(key)) records[member.ID] = &source->Members.at(key);
    }
    for (const auto& [id, member] : records) expected[id] = member;
  }

  // The later board first: the instants decide, not the places.
  const std::array<const Leaderboard*, 2> boards = {&later, &board};
  const kestry::Result<kestry::MergedBoard> merged = kestry::MergeBoards(boards, year);
  check(merged.has_value(), "boards of one event merge");
  check(merged->MemberCount() == expected.size() && merged->BoardCount == 2,
        "the merged board has each id once");
  for (const auto& [id, member] : expected) {
    const std::string key = std::to_string(id);
    check(merged->Board.Members.contains(key), "a merged member is keyed by their id", key);
    Member record = *member;
    record.LocalScore = merged->Board.Members.at(key).LocalScore;
    check(merged->Board.Members.at(key) == record,
          "a merged member has the record of the board fetched last", key);
    check(record.LocalScore == merged->Standings.Members.at(key).LocalScore,
          "a merged member's local score is their score on the merged board", key);
  }
  checkStandings(merged->Board, year);
}

std::string quoted(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c >= 0x20 && c < 0x7f) return {'\'', static_cast<char>(c), '\''};
  char buffer[8];
  (void)std::snprintf(buffer, sizeof buffer, "'\\x%02x'", c);
  return buffer;
}

void checkSyntaxMessage(std::string_view body, const SyntaxError& syntax,
                        const std::string& message) {
  const std::string where = "offset " + std::to_string(syntax.offset) + ", got: " + message;
  switch (syntax.kind) {
    case SyntaxError::End:
      check(message == "unexpected end of JSON input", "a truncated body says so", where);
      return;
    case SyntaxError::Depth:
      check(message == "exceeded max depth", "too deep a body says so", where);
      return;
    case SyntaxError::Byte: {
      const std::string prefix =
          "invalid character " + quoted(static_cast<unsigned char>(body[syntax.offset])) + " ";
      check(message.starts_with(prefix), "the message names the first offending byte", where);
      check((std::string_view(message).substr(prefix.size()) == kValueContext) ==
                syntax.valueExpected,
            "the value-start message appears exactly where a value must begin", where);
      return;
    }
    case SyntaxError::None:
      break;
  }
}

bool sameBoard(const Leaderboard& a, const Leaderboard& b) {
  return a.OwnerID == b.OwnerID && a.Event == b.Event && a.Members == b.Members;
}

std::string describe(const Member& m) {
  std::string out = "ID " + std::to_string(m.ID) + " Name \"" + m.Name + "\" Stars " +
                    std::to_string(m.Stars) + " RawStarTs \"" + m.RawStarTs + "\" LocalScore " +
                    std::to_string(m.LocalScore) + " GlobalScore " + std::to_string(m.GlobalScore) +
                    " LastStarTs " + std::to_string(m.LastStarTs.time_since_epoch().count()) +
                    " Days";
  for (const kestry::DayStars& day : m.Days) {
    out += " " + std::to_string(day.Day);
    for (const auto& part : day.Parts) {
      out += part ? ":" + std::to_string(part->At.time_since_epoch().count()) + "/" +
                        std::to_string(part->Index)
                  : ":-";
    }
  }
  return out;
}

std::string describe(const Leaderboard& b) {
  std::string out = "OwnerID " + std::to_string(b.OwnerID) + " Event \"" + b.Event + "\"\n";
  for (const auto& [key, member] : b.Members) {
    out += "  \"" + key + "\": " + describe(member) + "\n";
  }
  return out;
}

}  // namespace

// The entry point libFuzzer calls, by that name.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  Leaderboard board;
  const kestry::Result<void> result = kestry::DecodeLeaderboard(body, board);
  Leaderboard again;
  const kestry::Result<void> second = kestry::DecodeLeaderboard(body, again);
  check(result.has_value() == second.has_value() &&
            (result ? sameBoard(board, again) : result.error() == second.error()),
        "decoding the same body twice gives the same answer");

  if (result) {
    check(reference::isValidUtf8(board.Event), "Event is valid UTF-8");
    for (const auto& [key, member] : board.Members) {
      check(reference::isValidUtf8(key) && reference::isValidUtf8(member.Name) &&
                reference::isValidUtf8(member.RawStarTs),
            "member keys and texts are valid UTF-8", describe(member));
      check(
          member.LastStarTs.time_since_epoch().count() == reference::starSeconds(member.RawStarTs),
          "LastStarTs is the reading of RawStarTs", describe(member));
      check(member.SlackID.empty(), "SlackID stays empty");
    }
  } else {
    const std::string& message = result.error().message;
    check(!message.empty() && message.size() <= kMaxMessage, "a failure has a short message",
          message);
    for (const char c : message) {
      check(c >= 0x20 && c < 0x7f, "a failure message is one printable line", message);
    }
  }

  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && body[first] == '<') {
    check(!result && result.error().message == kHtmlMessage,
          "a body starting with '<' gives the fixed message");
  }

  const SyntaxError syntax = reference::firstSyntaxError(body);
  compareWithBoost(body, syntax);
  if (syntax.kind != SyntaxError::None) {
    check(!result, "a body with a syntax error fails");
    checkSyntaxMessage(body, syntax, result.error().message);
    return 0;
  }
  const reference::Expected expected = reference::expectedBoard(body);
  if (!result) {
    const std::string& message = result.error().message;
    check(!expected.ok, "valid JSON the rules accept decodes", message);
    check(!message.starts_with("invalid character") && message != "unexpected end of JSON input" &&
              message != "exceeded max depth",
          "valid JSON never gets a syntax message", message);
    return 0;
  }
  check(expected.ok, "a body the rules reject fails", describe(board));
  check(sameBoard(board, expected.board), "the board is the one the rules give",
        "got:\n" + describe(board) + "expected:\n" + describe(expected.board));
  checkCalendar(body, board);
  for (const std::int64_t year : {2021, 2026}) {
    checkStandings(board, year);
    checkMerge(board, year);
  }
  return 0;
}
