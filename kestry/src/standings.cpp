#include <kestry/standings.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestry {
namespace {

using std::chrono::sys_seconds;

// Instants come from the service as any int64, so differences are checked.
std::optional<std::int64_t> difference(std::int64_t later, std::int64_t earlier) {
  std::int64_t result = 0;
  if (__builtin_sub_overflow(later, earlier, &result)) return std::nullopt;
  return result;
}

struct KeyedMember {
  const std::string* key;
  const Member* member;
};

std::vector<KeyedMember> membersByKey(const Leaderboard& board) {
  std::vector<KeyedMember> members;
  members.reserve(board.Members.size());
  for (const auto& [key, member] : board.Members) members.push_back({&key, &member});
  std::sort(members.begin(), members.end(),
            [](const KeyedMember& a, const KeyedMember& b) { return *a.key < *b.key; });
  return members;
}

// The days on which someone has a star, ascending, each once. Nearly every day a board holds
// lies in 1 to 63: those are marked in the bits of one word, so that only the odd others are
// sorted (sorting every member's days was a third of the work on a common board).
std::vector<std::int64_t> daysWithStars(const std::vector<KeyedMember>& members) {
  constexpr std::int64_t kMarked = 64;
  std::uint64_t marked = 0;
  std::vector<std::int64_t> others;
  for (const KeyedMember& entry : members) {
    for (const DayStars& day : entry.member->Days) {
      if (!day.Parts[0] && !day.Parts[1]) continue;
      if (day.Day >= 1 && day.Day < kMarked) {
        marked |= std::uint64_t{1} << day.Day;
      } else {
        others.push_back(day.Day);
      }
    }
  }
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());
  const auto firstAbove = std::lower_bound(others.begin(), others.end(), kMarked);
  std::vector<std::int64_t> days(others.begin(), firstAbove);  // 0 and below come first
  for (std::int64_t day = 1; day < kMarked; ++day) {
    if (((marked >> day) & 1U) != 0) days.push_back(day);
  }
  days.insert(days.end(), firstAbove, others.end());
  return days;
}

// One star of the board and where it came from: the member (numbered in order of key, so
// comparing numbers compares keys), the place in the member's days and part (slot / 2 is the
// day's position in Days, slot % 2 the part) and the day's place among the standings' days.
struct StarEntry {
  std::int64_t at;
  std::int64_t index;
  std::uint32_t member;
  std::uint32_t slot;
  std::uint32_t group;
};

// An int64 as unsigned bits in the same order.
std::uint64_t orderedBits(std::int64_t value) {
  return static_cast<std::uint64_t>(value) ^ (std::uint64_t{1} << 63);
}

// Sorts the stars by instant, then star index, keeping the order they came in (member key,
// then the member's days and parts) among equals: each day and part's finishing order, and a
// member's own stars in the order of their timeline. A stable radix sort, byte by byte from
// the index's lowest to the instant's highest, over only the bytes in which the stars differ: a
// board's instants span weeks and its indices a few thousand, so five passes or so do, where a
// comparison sort of ten thousand stars would cost more than everything else here together.
void sortByInstant(std::vector<StarEntry>& stars) {
  std::array<std::uint64_t, 2> anyBits{};
  std::array<std::uint64_t, 2> allBits{~std::uint64_t{0}, ~std::uint64_t{0}};
  for (const StarEntry& star : stars) {
    const std::array<std::uint64_t, 2> keys{orderedBits(star.index), orderedBits(star.at)};
    for (std::size_t key = 0; key < 2; ++key) {
      anyBits.at(key) |= keys.at(key);
      allBits.at(key) &= keys.at(key);
    }
  }
  std::vector<StarEntry> buffer(stars.size());
  for (std::size_t key = 0; key < 2; ++key) {
    const std::uint64_t differing = anyBits.at(key) ^ allBits.at(key);
    for (int shift = 0; shift < 64; shift += 8) {
      if (((differing >> shift) & 0xFFU) == 0) continue;
      auto digit = [key, shift](const StarEntry& star) {
        return static_cast<std::size_t>(orderedBits(key == 0 ? star.index : star.at) >> shift) &
               0xFFU;
      };
      std::array<std::size_t, 256> counts{};
      for (const StarEntry& star : stars) ++counts.at(digit(star));
      std::size_t start = 0;
      for (std::size_t& count : counts) start += std::exchange(count, start);
      for (const StarEntry& star : stars) buffer[counts.at(digit(star))++] = star;
      stars.swap(buffer);
    }
  }
}

std::vector<StarEntry> allStars(const std::vector<KeyedMember>& members,
                                const std::vector<std::int64_t>& days) {
  std::size_t count = 0;
  for (const KeyedMember& entry : members) count += entry.member->Days.size() * 2;
  std::vector<StarEntry> stars;
  stars.reserve(count);
  for (std::size_t m = 0; m < members.size(); ++m) {
    const std::vector<DayStars>& memberDays = members[m].member->Days;
    for (std::size_t d = 0; d < memberDays.size(); ++d) {
      const auto group = static_cast<std::uint32_t>(
          std::lower_bound(days.begin(), days.end(), memberDays[d].Day) - days.begin());
      for (std::uint32_t part = 0; part < 2; ++part) {
        const std::optional<Star>& star = memberDays[d].Parts.at(part);
        if (!star) continue;
        stars.push_back({star->At.time_since_epoch().count(), star->Index,
                         static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(d * 2 + part),
                         group});
      }
    }
  }
  sortByInstant(stars);
  return stars;
}

// Every day with a star, its parts' lists sized for their finishers.
std::vector<DayStandings> emptyDays(const std::vector<std::int64_t>& days,
                                    const std::vector<StarEntry>& stars, std::int64_t year) {
  std::vector<std::size_t> finishers(days.size() * 2);
  for (const StarEntry& star : stars) ++finishers[star.group * 2 + star.slot % 2];
  std::vector<DayStandings> standings;
  standings.reserve(days.size());
  for (std::size_t i = 0; i < days.size(); ++i) {
    DayStandings& day = standings.emplace_back();
    day.Day = days[i];
    day.Opening = DayOpening(year, days[i]);
    day.Parts[0].reserve(finishers[i * 2]);
    day.Parts[1].reserve(finishers[i * 2 + 1]);
  }
  return standings;
}

// Walks the stars in order once: each takes the next place of its day and part, scores by it,
// and extends its member's day and timeline.
void placeStars(const std::vector<StarEntry>& stars, const std::vector<KeyedMember>& members,
                Standings& standings, const std::vector<MemberStandings*>& memberStandings) {
  const auto boardSize = static_cast<std::int64_t>(members.size());
  for (const StarEntry& star : stars) {
    DayStandings& day = standings.Days[star.group];
    const std::uint32_t part = star.slot % 2;
    std::vector<Finisher>& finishers = day.Parts.at(part);
    const auto position = static_cast<std::int64_t>(finishers.size()) + 1;
    const std::int64_t points = boardSize - position + 1;
    const sys_seconds instant{std::chrono::seconds(star.at)};
    std::optional<std::int64_t> fromOpening;
    if (day.Opening) fromOpening = difference(star.at, day.Opening->time_since_epoch().count());
    finishers.push_back(
        {*members[star.member].key, Star{instant, star.index}, position, points, fromOpening});

    MemberStandings& member = *memberStandings[star.member];
    MemberDay& memberDay = member.Days[star.slot / 2];
    memberDay.Positions.at(part) = position;
    memberDay.FromOpening.at(part) = fromOpening;
    memberDay.PartPoints.at(part) = points;
    memberDay.Points += points;
    member.LocalScore += points;
    const ScorePoint last = member.Timeline.empty() ? ScorePoint{} : member.Timeline.back();
    member.Timeline.push_back({instant, last.Points + points, last.Stars + 1});
  }
}

// The time between the parts, for each member day with both.
void addDeltas(const std::vector<KeyedMember>& members,
               const std::vector<MemberStandings*>& memberStandings) {
  for (std::size_t m = 0; m < members.size(); ++m) {
    const std::vector<DayStars>& days = members[m].member->Days;
    for (std::size_t d = 0; d < days.size(); ++d) {
      const auto& [first, second] = days[d].Parts;
      if (!first || !second) continue;
      memberStandings[m]->Days[d].Delta =
          difference(second->At.time_since_epoch().count(), first->At.time_since_epoch().count());
    }
  }
}

// A member's totals at an instant, as the ranking compares them.
struct Totals {
  std::int64_t stars = 0;
  std::int64_t score = 0;
  sys_seconds lastStar{};
};

Totals totalsAt(const std::vector<ScorePoint>& timeline, sys_seconds at) {
  const auto after = std::upper_bound(
      timeline.begin(), timeline.end(), at,
      [](sys_seconds instant, const ScorePoint& point) { return instant < point.At; });
  if (after == timeline.begin()) return {};
  const ScorePoint& last = *std::prev(after);
  return {last.Stars, last.Points, last.At};
}

struct Contender {
  const std::string* key = nullptr;
  const MemberStandings* member = nullptr;
  Totals totals;
  std::int64_t rankBefore = 0;
};

void rank(std::vector<Contender>& contenders, RankOrder order) {
  const auto values = [](const Contender& entry) {
    return RankValues{entry.totals.stars, entry.totals.score, entry.totals.lastStar, *entry.key};
  };
  std::sort(contenders.begin(), contenders.end(),
            [order, &values](const Contender& a, const Contender& b) {
              return RanksAhead(values(a), values(b), order);
            });
}

sys_seconds dayBefore(sys_seconds at) {
  constexpr std::int64_t kDay = 86400;  // seconds
  const std::int64_t seconds = at.time_since_epoch().count();
  if (seconds < std::numeric_limits<std::int64_t>::min() + kDay) return sys_seconds::min();
  return at - std::chrono::seconds(kDay);
}

}  // namespace

std::optional<sys_seconds> DayOpening(std::int64_t year, std::int64_t day) {
  constexpr std::int64_t kLastDay = 25;
  if (day < 1 || day > kLastDay) return std::nullopt;
  if (year < -32767 || year > 32767) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::December,
                                         std::chrono::day(static_cast<unsigned>(day))};
  return sys_seconds(std::chrono::sys_days(date)) + std::chrono::hours(5);
}

Standings ComputeStandings(const Leaderboard& board, std::int64_t year) {
  const std::vector<KeyedMember> members = membersByKey(board);
  Standings standings;
  standings.Members.reserve(members.size());
  std::vector<MemberStandings*> memberStandings;
  memberStandings.reserve(members.size());
  for (const KeyedMember& entry : members) {
    MemberStandings& member = standings.Members[*entry.key];
    member.ServiceLocalScore = entry.member->LocalScore;
    member.Days.reserve(entry.member->Days.size());
    for (const DayStars& day : entry.member->Days)
      member.Days.push_back({day.Day, {}, {}, {}, {}, 0});
    member.Timeline.reserve(entry.member->Days.size() * 2);
    memberStandings.push_back(&member);
  }

  const std::vector<std::int64_t> days = daysWithStars(members);
  const std::vector<StarEntry> stars = allStars(members, days);
  standings.Days = emptyDays(days, stars, year);
  placeStars(stars, members, standings, memberStandings);
  addDeltas(members, memberStandings);
  return standings;
}

std::vector<RankedAt> Standings::BoardAt(sys_seconds at, RankOrder order) const {
  std::vector<Contender> contenders;
  contenders.reserve(Members.size());
  const sys_seconds before = dayBefore(at);
  for (const auto& [key, member] : Members) {
    contenders.push_back({&key, &member, totalsAt(member.Timeline, before), 0});
  }
  rank(contenders, order);
  for (std::size_t i = 0; i < contenders.size(); ++i) {
    Contender& contender = contenders[i];
    contender.rankBefore = static_cast<std::int64_t>(i) + 1;
    contender.totals = totalsAt(contender.member->Timeline, at);
  }
  rank(contenders, order);

  std::vector<RankedAt> ranked;
  ranked.reserve(contenders.size());
  for (std::size_t i = 0; i < contenders.size(); ++i) {
    const Contender& contender = contenders[i];
    const auto position = static_cast<std::int64_t>(i) + 1;
    ranked.push_back({*contender.key, position, contender.rankBefore - position,
                      contender.totals.stars, contender.totals.score, contender.totals.lastStar});
  }
  return ranked;
}

}  // namespace kestry
