// The rules of the standings, the service's for a private board's local score:
//  - Each day of the calendar and each of its two parts is a race of its own among the members
//    who have its star: they finish in order of the star's instant, equal instants in order of
//    its index, equal indices in order of member key (finishesAhead below).
//  - The first of a board of N members scores N points, the next N - 1, and so on; every
//    member counts in N, those without a star too.
//  - A star on a day outside the calendar has no place and scores nothing; it still counts
//    among the member's stars and in their timeline.
//  - Times are from the day's opening, and part 2's from part 1's, in seconds, none where they
//    do not fit an int64.
//  - A member's timeline has one point per star in order of instant (then index, then the
//    order of their days and parts), each with the points and stars so far.
// How the orders are found fast is star_order.h's business; what the rules rely on from it is
// checked here, in the builds with checks.

#include <kestry/standings.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "check.h"
#include "star_order.h"

namespace kestry {
namespace {

using std::chrono::sys_seconds;

// Instants come from the service as any int64, so differences are checked.
std::optional<std::int64_t> difference(std::int64_t later, std::int64_t earlier) {
  std::int64_t result = 0;
  if (__builtin_sub_overflow(later, earlier, &result)) return std::nullopt;
  return result;
}

std::optional<std::int64_t> fromOpening(const Star& star, std::optional<sys_seconds> opening) {
  if (!opening) return std::nullopt;
  return difference(star.At.time_since_epoch().count(), opening->time_since_epoch().count());
}

// The finishing order of a day and part.
bool finishesAhead(const Finisher& a, const Finisher& b) {
  return std::tie(a.Earned.At, a.Earned.Index, a.MemberKey) <
         std::tie(b.Earned.At, b.Earned.Index, b.MemberKey);
}

// N for the first of a board of N members, then N - 1, ...
std::int64_t pointsFor(std::int64_t position, std::int64_t boardSize) {
  return boardSize - position + 1;
}

// Each day of the calendar with a star, each part's finishers in finishing order: the order of
// their group, whose positions order equal stars as the members' keys do. Also the position of
// each of those stars, by its number. A group is placed as soon as it is ordered, while its
// stars are still in the cache.
std::vector<DayStandings> placeFinishers(const StarGroups& groups,
                                         const std::vector<std::string>& keys,
                                         const Calendar& calendar,
                                         std::vector<std::uint32_t>& positions) {
  const auto boardSize = static_cast<std::int64_t>(keys.size());
  std::vector<DayStandings> standings;
  standings.reserve(groups.days.size());
  std::vector<std::uint32_t> order;
  OrderScratch scratch;
  for (std::size_t place = 0; place < groups.days.size(); ++place) {
    DayStandings& day = standings.emplace_back();
    day.Day = groups.days[place];
    day.Opening = calendar.Opening(day.Day);
    for (std::size_t part = 0; part < 2; ++part) {
      const std::span<const GroupedStar> group = groups.group(place, part);
      finishingOrder(group, order, scratch);
      std::vector<Finisher>& finishers = day.Parts[part];
      finishers.reserve(group.size());
      for (std::size_t i = 0; i < order.size(); ++i) {
        const GroupedStar& entry = group[order[i]];
        const auto position = static_cast<std::uint32_t>(i + 1);
        // Built in place: a finisher made aside and moved in would copy the key twice.
        Finisher& finisher = finishers.emplace_back();
        finisher.MemberKey = keys[entry.owner];
        finisher.Earned = entry.star;
        finisher.Position = position;
        finisher.Points = pointsFor(position, boardSize);
        finisher.FromOpening = fromOpening(entry.star, day.Opening);
        // Two stars of one member on a day named twice may tie.
        KESTRY_CHECK(i == 0 || !finishesAhead(finisher, finishers[i - 1]));
        positions[entry.number] = position;
      }
    }
  }
  return standings;
}

// A star of a member's timeline: when, the order equal instants keep, and what it scored.
struct TimedStar {
  Star earned;
  std::uint32_t number;  // among the member's stars
  std::int64_t points;
};

// A member's standings from their days and the positions of their stars, numbered from
// `number` on as groupStars numbered them; `timed` is room for their stars, kept from one
// member to the next.
MemberStandings memberStandings(const Member& member, const StarGroups& groups,
                                const std::vector<DayStandings>& dayStandings,
                                const std::vector<std::uint32_t>& positions, std::uint32_t& number,
                                std::int64_t boardSize, std::vector<TimedStar>& timed) {
  MemberStandings standings;
  standings.ServiceLocalScore = member.LocalScore;
  standings.Days.reserve(member.Days.size());
  timed.clear();
  for (const DayStars& day : member.Days) {
    MemberDay& memberDay = standings.Days.emplace_back();
    memberDay.Day = day.Day;
    const std::uint32_t place = groups.placeOf(day.Day);
    for (std::size_t part = 0; part < 2; ++part) {
      const std::optional<Star>& star = day.Parts[part];
      if (!star) continue;
      const std::uint32_t position = positions[number++];
      std::int64_t points = 0;
      if (place != StarGroups::kNoPlace) {
        points = pointsFor(position, boardSize);
        memberDay.Positions[part] = position;
        memberDay.PartPoints[part] = points;
        memberDay.Points += points;
        memberDay.FromOpening[part] = fromOpening(*star, dayStandings[place].Opening);
      }
      timed.push_back({*star, static_cast<std::uint32_t>(timed.size()), points});
    }
    const auto& [first, second] = day.Parts;
    if (first && second) {
      memberDay.Delta =
          difference(second->At.time_since_epoch().count(), first->At.time_since_epoch().count());
    }
  }
  // A member's stars nearly always come in order of instant already, day after day.
  const auto earlier = [](const TimedStar& a, const TimedStar& b) {
    return comesBefore(a.earned, a.number, b.earned, b.number);
  };
  if (!std::is_sorted(timed.begin(), timed.end(), earlier)) {
    std::sort(timed.begin(), timed.end(), earlier);
  }
  standings.Timeline.reserve(timed.size());
  ScorePoint last;
  for (const TimedStar& star : timed) {
    last = {star.earned.At, last.Points + star.points, last.Stars + 1};
    standings.Timeline.push_back(last);
  }
  standings.LocalScore = last.Points;
  return standings;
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
  return Calendar::OfYear(year).Opening(day);
}

Standings ComputeStandings(const Leaderboard& board, std::int64_t year) {
  const Calendar calendar = Calendar::OfBoard(board, year);
  const std::vector<KeyedMember> members = membersByKey(board);
  std::vector<std::string> keys;
  keys.reserve(members.size());
  for (const KeyedMember& entry : members) keys.push_back(*entry.key);

  Standings standings;
  std::vector<std::uint32_t> positions;
  StarGroups groups = groupStars(members, calendar);
  positions.assign(groups.total, 0);
  standings.Days = placeFinishers(groups, keys, calendar, positions);
  // The grouped stars are freed before the members' results take their room.
  groups.stars = {};

  const auto boardSize = static_cast<std::int64_t>(members.size());
  standings.Members.reserve(members.size());
  std::vector<TimedStar> timed;
  std::uint32_t number = 0;
  for (std::size_t m = 0; m < members.size(); ++m) {
    standings.Members.emplace(std::move(keys[m]),
                              memberStandings(*members[m].member, groups, standings.Days, positions,
                                              number, boardSize, timed));
  }
  // Each member read their stars' positions by the numbers groupStars gave them.
  KESTRY_CHECK(number == groups.total);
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
