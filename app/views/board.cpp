// The board view of `kestry show`: the ranking and its three formats.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include <kestry/leaderboard.h>
#include <kestry/standings.h>
#include <kestry/text.h>

#include "utc_text.h"
#include "views/board.h"

namespace kestry::app {
namespace {

// Ranks the members of a board and writes them out as a table, TSV or JSON. The ranking sorts
// small entries that point into the board, so the board must stay alive and unchanged until the
// text is made. A second step can add the rank change and the score worked out from the stars, and
// it has to run before formatting for these to show. The formatters keep the order they are given
// and number rows from 1, so equal scores still get different ranks. The table measures its
// columns over all entries first, then writes the lines.
enum class Cell : std::uint8_t { None, OnePart, BothParts };

struct CellLook {
  char glyph;
  std::string_view color;
};

// The glyphs differ as well as the colours, so a table without colour still tells the three states
// apart. None leaves the switch and shares the final return.
constexpr CellLook look(Cell cell) {
  switch (cell) {
    case Cell::BothParts:
      return {'*', "\x1b[1;33m"};
    case Cell::OnePart:
      return {'+', "\x1b[37m"};
    case Cell::None:
      break;
  }
  return {'.', "\x1b[2m"};
}
constexpr std::string_view kColorReset = "\x1b[0m";

// A minus sign counts too: -12 is 3 wide.
std::size_t widthOf(std::int64_t value) { return std::to_string(value).size(); }

constexpr char kScoreMark = '*';

// An entry with no computed score counts as not differing, so plain rankMembers output carries no
// marks.
bool scoreDiffers(const Ranked& entry) {
  return entry.computedScore && *entry.computedScore != entry.member->LocalScore;
}

// The service's score, marked when its stars give another; the mark goes in front, where the
// column mostly has room for it, so a marked table keeps its widths.
std::string scoreText(const Ranked& entry) {
  std::string text;
  if (scoreDiffers(entry)) text += kScoreMark;
  text += std::to_string(entry.member->LocalScore);
  return text;
}

// Parts are keyed from "1", one above their index. A part not earned gets no key, so a day with
// only its first part gives {"1": {...}}.
boost::json::object daysObject(const Member& member) {
  boost::json::object days;
  for (const DayStars& day : member.Days) {
    boost::json::object parts;
    for (std::size_t part = 0; part < day.Parts.size(); ++part) {
      if (const auto& star = day.Parts.at(part)) {
        parts[std::to_string(part + 1)] = {{"at", utcOrNull(star->At)}, {"index", star->Index}};
      }
    }
    days[std::to_string(day.Day)] = std::move(parts);
  }
  return days;
}

}  // namespace

// With stars on days 9 and 14 and a calendar of 12 days the result is 9: day 14 is passed over,
// not clamped to 12. It is 0 when no day qualifies, and the table then has no grid.
std::int64_t gridDays(const std::vector<Ranked>& ranked, const Calendar& calendar) {
  std::int64_t last = 0;
  for (const Ranked& entry : ranked) {
    for (const DayStars& day : entry.member->Days) {
      if (day.Day > last && calendar.Has(day.Day)) last = day.Day;
    }
  }
  return last;
}

int partsEarned(const DayStars& day) { return (day.Parts[0] ? 1 : 0) + (day.Parts[1] ? 1 : 0); }

std::string rankChangeText(std::int64_t change) {
  std::string text;
  if (change == 0) return text;
  if (change > 0) text += '+';
  text += std::to_string(change);
  return text;
}

// Text already wider than the column is appended whole. The size check also keeps the unsigned
// subtraction from wrapping round to a huge count.
void appendPadded(std::string& out, std::string_view text, std::size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += text;
}

std::string displayName(const Member& member) {
  if (member.Name.empty()) return "(anonymous user #" + std::to_string(member.ID) + ")";
  return PrintableName(member.Name);
}

std::string jsonDocument(const boost::json::object& root) {
  std::string out = boost::json::serialize(root);
  out += '\n';
  return out;
}

boost::json::value utcOrNull(std::chrono::sys_seconds at) {
  if (auto text = formatUtc(at)) return boost::json::string(*text);
  return nullptr;
}

std::vector<Ranked> rankMembers(const Leaderboard& board, bool byStars) {
  std::vector<Ranked> ranked;
  ranked.reserve(board.Members.size());
  // The binding must stay a reference: the entries keep the addresses of the key and member, and
  // those of a loop copy would dangle.
  for (const auto& [key, member] : board.Members) {
    ranked.push_back({&key, &member, 0, std::nullopt});
  }
  const RankOrder order = byStars ? RankOrder::Stars : RankOrder::LocalScore;
  const auto values = [](const Ranked& entry) {
    const Member& member = *entry.member;
    return RankValues{member.Stars, member.LocalScore, member.LastStarTs, *entry.key};
  };
  // std::sort does not keep equal elements in place, so a repeatable order relies on the member
  // key as the last tie-break.
  std::sort(ranked.begin(), ranked.end(), [order, &values](const Ranked& a, const Ranked& b) {
    return RanksAhead(values(a), values(b), order);
  });
  return ranked;
}

std::vector<Ranked> rankWithStandings(const Leaderboard& board, bool byStars,
                                      const std::vector<RankedAt>& standing,
                                      const Standings& standings, bool asItStood) {
  std::vector<Ranked> ranked = rankMembers(board, byStars);
  // The standing is in rank order, so it is indexed by key here to save a search through it for
  // each member.
  std::unordered_map<std::string, std::int64_t> changes;
  changes.reserve(standing.size());
  for (const RankedAt& entry : standing) changes.emplace(entry.MemberKey, entry.RankChange);
  for (Ranked& entry : ranked) {
    // at() throws for a key it does not find, so `standing` must cover every member of `board`.
    entry.rankChange = changes.at(*entry.key);
    entry.computedScore =
        asItStood ? entry.member->LocalScore : standings.Members.at(*entry.key).LocalScore;
  }
  return ranked;
}

// An explicit choice wins over the environment; anything else is decided as auto. An empty
// NO_COLOR counts as unset, and a missing TERM does not turn colour off.
bool useColor(std::string_view choice) {
  if (choice == "always") return true;
  if (choice == "never") return false;
  const char* noColor = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return isatty(STDOUT_FILENO) != 0 && (noColor == nullptr || *noColor == '\0') &&
         (term == nullptr || std::string_view(term) != "dumb");
}

std::string formatTable(const std::vector<Ranked>& ranked, const Calendar& calendar, bool color) {
  constexpr std::string_view kRank = "Rank";
  constexpr std::string_view kChange = "24h";
  constexpr std::string_view kScore = "Score";
  constexpr std::string_view kStars = "Stars";
  // The last rank equals the number of entries, so its width covers all ranks.
  std::size_t rankWidth = std::max(kRank.size(), widthOf(static_cast<std::int64_t>(ranked.size())));
  std::size_t changeWidth = kChange.size();
  std::size_t scoreWidth = kScore.size();
  std::size_t starsWidth = kStars.size();
  bool marked = false;
  bool moved = false;
  for (const Ranked& entry : ranked) {
    moved = moved || entry.rankChange != 0;
    changeWidth = std::max(changeWidth, rankChangeText(entry.rankChange).size());
    // Measured with the mark included: "*118" still fits under "Score", while "*12345" widens the
    // column to 6.
    scoreWidth = std::max(scoreWidth, scoreText(entry).size());
    starsWidth = std::max(starsWidth, widthOf(entry.member->Stars));
    marked = marked || scoreDiffers(entry);
  }
  // A column of blanks says nothing: the rank change is shown when someone moved.
  if (!moved) changeWidth = 0;
  // The blank after the change column goes away with it. With columns at their header widths the
  // grid starts at 4+1+0+0+5+1+5+1 = 17, or at 21 with the change shown.
  const std::size_t changeStart = moved ? 1 : 0;
  const std::int64_t days = gridDays(ranked, calendar);
  const std::size_t gridStart =
      rankWidth + 1 + changeWidth + changeStart + scoreWidth + 1 + starsWidth + 1;

  std::string out;
  if (days >= 10) {
    std::string tens(gridStart, ' ');
    for (std::int64_t day = 1; day <= days; ++day) {
      // Together with the units in the header line below, day numbers read downwards: day 12 is 1
      // over 2.
      tens += day >= 10 ? static_cast<char>('0' + day / 10 % 10) : ' ';
    }
    out += tens;
    out += '\n';
  }
  appendPadded(out, kRank, rankWidth);
  out += ' ';
  if (moved) {
    appendPadded(out, kChange, changeWidth);
    out += ' ';
  }
  appendPadded(out, kScore, scoreWidth);
  out += ' ';
  appendPadded(out, kStars, starsWidth);
  out += ' ';
  for (std::int64_t day = 1; day <= days; ++day) {
    out += static_cast<char>('0' + day % 10);
  }
  // Without a grid the blank after the stars column already separates the name. The rows follow
  // the same rule.
  out += days > 0 ? " Name\n" : "Name\n";

  // One buffer serves all rows, so it is cleared for each member before that member's days are
  // filled in.
  std::vector<Cell> cells(static_cast<std::size_t>(days));
  std::int64_t rank = 0;
  for (const Ranked& entry : ranked) {
    const Member& member = *entry.member;
    appendPadded(out, std::to_string(++rank), rankWidth);
    out += ' ';
    if (moved) {
      appendPadded(out, rankChangeText(entry.rankChange), changeWidth);
      out += ' ';
    }
    appendPadded(out, scoreText(entry), scoreWidth);
    out += ' ';
    appendPadded(out, std::to_string(member.Stars), starsWidth);
    out += ' ';
    std::fill(cells.begin(), cells.end(), Cell::None);
    for (const DayStars& day : member.Days) {
      // Keeps the index Day - 1 inside the buffer, which is only as long as the grid.
      if (day.Day < 1 || day.Day > days) continue;
      const int parts = partsEarned(day);
      cells[static_cast<std::size_t>(day.Day - 1)] = parts == 2   ? Cell::BothParts
                                                     : parts == 1 ? Cell::OnePart
                                                                  : Cell::None;
    }
    // The colour last written; a new escape goes out only when it changes. The cells "**+" take
    // two colour escapes and one reset, and a row without cells takes none.
    std::string_view current;
    for (const Cell cell : cells) {
      const CellLook cellLook = look(cell);
      if (color && cellLook.color != current) {
        out += cellLook.color;
        current = cellLook.color;
      }
      out += cellLook.glyph;
    }
    if (color && !current.empty()) out += kColorReset;
    if (days > 0) out += ' ';
    out += displayName(member);
    out += '\n';
  }
  if (marked) {
    out += kScoreMark;
    out += " not the score the stars give (the service may have voided a day or lost members)\n";
  }
  return out;
}

std::string formatTsv(const std::vector<Ranked>& ranked) {
  std::string out = "rank\tlocal_score\tstars\tname\n";
  std::int64_t rank = 0;
  for (const Ranked& entry : ranked) {
    const Member& member = *entry.member;
    out += std::to_string(++rank);
    out += '\t';
    out += std::to_string(member.LocalScore);
    out += '\t';
    out += std::to_string(member.Stars);
    out += '\t';
    out += displayName(member);
    out += '\n';
  }
  return out;
}

// Names go out as stored, without displayName, so an anonymous member has an empty string here.
// Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
// printed keys.
std::string formatJson(const CommonOptions& common, const Leaderboard& board,
                       const std::vector<Ranked>& ranked,
                       std::optional<std::chrono::sys_seconds> at) {
  boost::json::array members;
  members.reserve(ranked.size());
  std::int64_t rank = 0;
  for (const Ranked& entry : ranked) {
    const Member& member = *entry.member;
    boost::json::object item;
    item["rank"] = ++rank;
    item["key"] = *entry.key;
    item["id"] = member.ID;
    item["name"] = member.Name;
    item["stars"] = member.Stars;
    item["local_score"] = member.LocalScore;
    item["global_score"] = member.GlobalScore;
    item["last_star_ts"] = member.RawStarTs;
    // A zero instant gives null instead of a date in 1970.
    item["last_star_at"] =
        member.LastStarTs == std::chrono::sys_seconds{} ? nullptr : utcOrNull(member.LastStarTs);
    item["days"] = daysObject(member);
    item["rank_change"] = entry.rankChange;
    if (entry.computedScore) {
      item["local_score_computed"] = *entry.computedScore;
    } else {
      item["local_score_computed"] = nullptr;
    }
    members.emplace_back(std::move(item));
  }
  boost::json::object root;
  root["board"] = common.board;
  root["year"] = common.year;
  root["owner_id"] = board.OwnerID;
  root["event"] = board.Event;
  const Calendar calendar = Calendar::OfBoard(board, common.year);
  root["days"] = calendar.Days();
  const auto first = calendar.FirstOpening();
  root["first_opening"] = first ? utcOrNull(*first) : nullptr;
  root["fetched_at"] = utcOrNull(std::chrono::floor<std::chrono::seconds>(board.LastFetch.Wall));
  // Left out altogether, not null, when no instant was asked for.
  if (at) root["at"] = utcOrNull(*at);
  root["members"] = std::move(members);
  return jsonDocument(root);
}

}  // namespace kestry::app
