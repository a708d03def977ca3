#include <kestry/standings.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <tuple>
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

// The members in order of key. Each is sorted with the first eight bytes of its key as one
// number, big-endian and padded with zeros, which orders any two keys that differ there as
// their bytes do; only keys alike in those bytes are compared whole. Comparing every key whole
// read each from its member's node, a cache miss each time.
std::vector<KeyedMember> membersByKey(const Leaderboard& board) {
  struct Sortable {
    std::uint64_t prefix;
    KeyedMember entry;
  };
  std::vector<Sortable> sortable;
  sortable.reserve(board.Members.size());
  for (const auto& [key, member] : board.Members) {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const auto byte = i < key.size() ? static_cast<unsigned char>(key[i]) : 0U;
      prefix = (prefix << 8U) | byte;
    }
    sortable.push_back({prefix, {&key, &member}});
  }
  std::sort(sortable.begin(), sortable.end(), [](const Sortable& a, const Sortable& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : *a.entry.key < *b.entry.key;
  });
  std::vector<KeyedMember> members;
  members.reserve(sortable.size());
  for (const Sortable& entry : sortable) members.push_back(entry.entry);
  return members;
}

// A star on one of the standings' days, with its member and its number among all the board's
// stars (numbered member by member, day by day and part by part, those on days outside the
// calendar included).
struct GroupedStar {
  Star star;
  std::uint32_t owner;
  std::uint32_t number;
};

// The calendar's days on which someone has a star, ascending, each once, with the place of
// each among them; and the stars on them, grouped by day and part (group place * 2 + part),
// each group in order of member, the order equal stars keep. The days, at most
// Calendar::kMostDays, are counted in a table indexed by day (sorting every member's days was a
// third of the work on a common board, and searching for each one's place a twentieth).
struct StarGroups {
  static constexpr std::uint32_t kNoPlace = std::numeric_limits<std::uint32_t>::max();

  // The place of a day among the days, or kNoPlace.
  [[nodiscard]] std::uint32_t placeOf(std::int64_t day) const {
    if (day < 1 || day > Calendar::kMostDays) return kNoPlace;
    return places[static_cast<std::size_t>(day)];
  }
  [[nodiscard]] std::span<const GroupedStar> group(std::size_t place, std::size_t part) const {
    const std::uint32_t first = starts[place * 2 + part];
    return std::span(stars).subspan(first, starts[place * 2 + part + 1] - first);
  }

  std::vector<std::int64_t> days;
  std::array<std::uint32_t, Calendar::kMostDays + 1> places{};  // the place of day d
  std::vector<std::uint32_t> starts;  // group g is from starts[g] to starts[g + 1]
  std::vector<GroupedStar> stars;
  std::uint32_t total = 0;  // all stars
};

StarGroups groupStars(const std::vector<KeyedMember>& members, const Calendar& calendar) {
  StarGroups groups;
  std::array<std::uint32_t, (Calendar::kMostDays + 1) * 2> counts{};  // of day d's part p
  for (const KeyedMember& entry : members) {
    for (const DayStars& day : entry.member->Days) {
      const bool placed = calendar.Has(day.Day);
      for (std::size_t part = 0; part < 2; ++part) {
        if (!day.Parts[part]) continue;
        ++groups.total;
        if (placed) ++counts[static_cast<std::size_t>(day.Day) * 2 + part];
      }
    }
  }
  groups.places.fill(StarGroups::kNoPlace);
  groups.starts.push_back(0);
  for (std::int64_t day = 1; day <= Calendar::kMostDays; ++day) {
    const auto d = static_cast<std::size_t>(day);
    if (counts[d * 2] + counts[d * 2 + 1] == 0) continue;
    groups.places[d] = static_cast<std::uint32_t>(groups.days.size());
    groups.days.push_back(day);
    for (std::size_t part = 0; part < 2; ++part) {
      groups.starts.push_back(groups.starts.back() + counts[d * 2 + part]);
    }
  }
  groups.stars.resize(groups.starts.back());
  std::vector<std::uint32_t> next(groups.starts.begin(), groups.starts.end() - 1);
  std::uint32_t number = 0;
  for (std::size_t m = 0; m < members.size(); ++m) {
    for (const DayStars& day : members[m].member->Days) {
      const std::uint32_t place = groups.placeOf(day.Day);
      for (std::size_t part = 0; part < 2; ++part) {
        if (!day.Parts[part]) continue;
        if (place != StarGroups::kNoPlace) {
          groups.stars[next[place * 2 + part]++] = {*day.Parts[part], static_cast<std::uint32_t>(m),
                                                    number};
        }
        ++number;
      }
    }
  }
  return groups;
}

// A stable LSD radix sort of `keys` on their bits from `low` up to `high`, with digits of up to
// 12 bits but no wider than the number of keys calls for: the counters of a digit stay in the
// L1 cache, and clearing them costs no more than the pass itself.
void radixSort(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& buffer, unsigned low,
               unsigned high) {
  constexpr unsigned kMostDigitBits = 12;
  const unsigned mostBits =
      std::clamp(static_cast<unsigned>(std::bit_width(keys.size())), 8U, kMostDigitBits);
  const unsigned passes = (high - low + mostBits - 1) / mostBits;
  if (passes == 0) return;
  const unsigned digitBits = (high - low + passes - 1) / passes;
  const std::uint64_t digitMask = (std::uint64_t{1} << digitBits) - 1;
  buffer.resize(keys.size());
  std::array<std::uint32_t, std::size_t{1} << kMostDigitBits> counts{};
  const auto used = static_cast<std::ptrdiff_t>(std::size_t{1} << digitBits);
  for (unsigned shift = low; shift < high; shift += digitBits) {
    std::fill(counts.begin(), counts.begin() + used, 0);
    for (const std::uint64_t key : keys) ++counts[(key >> shift) & digitMask];
    std::uint32_t start = 0;
    for (auto count = counts.begin(); count != counts.begin() + used; ++count) {
      start += std::exchange(*count, start);
    }
    for (const std::uint64_t key : keys) buffer[counts[(key >> shift) & digitMask]++] = key;
    keys.swap(buffer);
  }
}

// Whether star a (at position a) finishes before star b: the earlier instant, then the lower
// index, then the earlier position.
bool finishesBefore(const Star& a, std::size_t positionA, const Star& b, std::size_t positionB) {
  return std::tie(a.At, a.Index, positionA) < std::tie(b.At, b.Index, positionB);
}

// Room for ordering one group after another.
struct OrderScratch {
  std::vector<std::uint64_t> keys;
  std::vector<std::uint64_t> buffer;
};

// The positions of a group's stars in finishing order: earlier instant, then lower index, then
// the earlier position. A group's instants nearly always span less than a few weeks, so instant
// and position pack into one 64-bit key that a radix sort orders in two or three passes; then
// the runs of equal instants, short but on a board built to have them, are put in order of
// index. A group of few stars, or whose instants lie too far apart to pack, is compared.
void finishingOrder(std::span<const GroupedStar> group, std::vector<std::uint32_t>& order,
                    OrderScratch& scratch) {
  constexpr std::size_t kFewStars = 64;
  constexpr std::ptrdiff_t kShortRun = 16;
  const std::size_t count = group.size();
  order.resize(count);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  const auto compared = [group](std::uint32_t a, std::uint32_t b) {
    return finishesBefore(group[a].star, a, group[b].star, b);
  };
  if (count < kFewStars) {
    std::sort(order.begin(), order.end(), compared);
    return;
  }
  const auto [earliest, latest] = std::minmax_element(
      group.begin(), group.end(),
      [](const GroupedStar& a, const GroupedStar& b) { return a.star.At < b.star.At; });
  // An offset from the least instant, in unsigned arithmetic, which cannot overflow.
  const std::int64_t least = earliest->star.At.time_since_epoch().count();
  const auto offset = [least](const GroupedStar& entry) {
    return static_cast<std::uint64_t>(entry.star.At.time_since_epoch().count()) -
           static_cast<std::uint64_t>(least);
  };
  const auto instantBits = static_cast<unsigned>(std::bit_width(offset(*latest)));
  const auto positionBits = static_cast<unsigned>(std::bit_width(count - 1));
  if (instantBits + positionBits > 64) {
    std::sort(order.begin(), order.end(), compared);
    return;
  }
  std::vector<std::uint64_t>& keys = scratch.keys;
  keys.resize(count);
  for (std::size_t i = 0; i < count; ++i) keys[i] = (offset(group[i]) << positionBits) | i;
  // The positions are in order already: a stable sort on the bits above them keeps it.
  radixSort(keys, scratch.buffer, positionBits, positionBits + instantBits);
  const std::uint64_t positionMask = (std::uint64_t{1} << positionBits) - 1;
  for (std::size_t i = 0; i < count; ++i)
    order[i] = static_cast<std::uint32_t>(keys[i] & positionMask);
  for (std::size_t first = 0; first < count;) {
    std::size_t end = first + 1;
    while (end < count && (keys[end] >> positionBits) == (keys[first] >> positionBits)) ++end;
    const auto begin = order.begin() + static_cast<std::ptrdiff_t>(first);
    const auto runEnd = order.begin() + static_cast<std::ptrdiff_t>(end);
    if (runEnd - begin > kShortRun) {
      std::sort(begin, runEnd, compared);
    } else {
      // Insertion, which keeps equal indices in order of position.
      for (auto next = begin + 1; next < runEnd; ++next) {
        const std::uint32_t star = *next;
        auto into = next;
        for (; into != begin && group[*(into - 1)].star.Index > group[star].star.Index; --into) {
          *into = *(into - 1);
        }
        *into = star;
      }
    }
    first = end;
  }
}

// N for the first of a board of N members, then N - 1, ...
std::int64_t pointsFor(std::int64_t position, std::int64_t boardSize) {
  return boardSize - position + 1;
}

// Every day of the calendar with a star, each part's finishers in finishing order; and the
// position of each of those stars, by its number. Each group is placed as soon as it is
// ordered, while its stars are still in the cache.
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
        if (day.Opening) {
          finisher.FromOpening = difference(entry.star.At.time_since_epoch().count(),
                                            day.Opening->time_since_epoch().count());
        }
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
// `number` on; `timed` is room for their stars, kept from one member to the next.
MemberStandings memberStandings(const Member& member, const StarGroups& groups,
                                const std::vector<DayStandings>& dayStandings,
                                const std::vector<std::uint32_t>& positions, std::uint32_t& number,
                                std::int64_t boardSize, std::vector<TimedStar>& timed) {
  MemberStandings standings;
  standings.ServiceLocalScore = member.LocalScore;
  standings.Days.reserve(member.Days.size());
  timed.clear();
  for (const DayStars& day : member.Days) {
    MemberDay memberDay;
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
        if (const auto& opening = dayStandings[place].Opening) {
          memberDay.FromOpening[part] =
              difference(star->At.time_since_epoch().count(), opening->time_since_epoch().count());
        }
      }
      timed.push_back({*star, static_cast<std::uint32_t>(timed.size()), points});
    }
    const auto& [first, second] = day.Parts;
    if (first && second) {
      memberDay.Delta =
          difference(second->At.time_since_epoch().count(), first->At.time_since_epoch().count());
    }
    standings.Days.push_back(memberDay);
  }
  // A member's stars nearly always come in order of instant already, day after day.
  const auto earlier = [](const TimedStar& a, const TimedStar& b) {
    return finishesBefore(a.earned, a.number, b.earned, b.number);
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
