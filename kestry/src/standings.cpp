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

std::vector<KeyedMember> membersByKey(const Leaderboard& board) {
  std::vector<KeyedMember> members;
  members.reserve(board.Members.size());
  for (const auto& [key, member] : board.Members) members.push_back({&key, &member});
  std::sort(members.begin(), members.end(),
            [](const KeyedMember& a, const KeyedMember& b) { return *a.key < *b.key; });
  return members;
}

// The calendar's days on which someone has a star, ascending, each once, and the place of each
// among them; a star on any other day has none. The days, at most Calendar::kMostDays, are
// marked in the bits of one word and find their place in a table (sorting every member's days
// was a third of the work on a common board, and searching for each one's place a twentieth).
struct BoardDays {
  static constexpr std::uint32_t kNoPlace = std::numeric_limits<std::uint32_t>::max();

  // The place of a day among them, or kNoPlace.
  [[nodiscard]] std::uint32_t placeOf(std::int64_t day) const {
    if (day < 1 || day > Calendar::kMostDays) return kNoPlace;
    return places[static_cast<std::size_t>(day)];
  }

  std::vector<std::int64_t> days;
  std::array<std::uint32_t, Calendar::kMostDays + 1> places{};  // the place of day d
};

BoardDays boardDays(const std::vector<KeyedMember>& members, const Calendar& calendar) {
  static_assert(Calendar::kMostDays < 64, "a day is a bit of one word");
  BoardDays board;
  std::uint64_t marked = 0;  // bit d for day d
  for (const KeyedMember& entry : members) {
    for (const DayStars& day : entry.member->Days) {
      if ((day.Parts[0] || day.Parts[1]) && calendar.Has(day.Day)) {
        marked |= std::uint64_t{1} << day.Day;
      }
    }
  }
  board.places.fill(BoardDays::kNoPlace);
  for (std::int64_t day = 1; day <= Calendar::kMostDays; ++day) {
    if (((marked >> day) & 1U) == 0) continue;
    board.places[static_cast<std::size_t>(day)] = static_cast<std::uint32_t>(board.days.size());
    board.days.push_back(day);
  }
  return board;
}

// Where a star of the board came from: the member (numbered in order of key, so comparing
// numbers compares keys), the place in the member's days and part (slot / 2 is the day's
// position in Days, slot % 2 the part) and the day's place among the standings' days
// (BoardDays::kNoPlace for a day outside the calendar).
struct StarSource {
  std::uint32_t member;
  std::uint32_t slot;
  std::uint32_t group;
};

// Every star of the board with its source, gathered member by member in order of key, then
// the member's days and parts: the order equal stars keep. Copied out once, the stars are
// read in order from here rather than from each member's days again (which took longer).
struct GatheredStars {
  std::vector<Star> stars;
  std::vector<StarSource> sources;
};

GatheredStars gatherStars(const std::vector<KeyedMember>& members, const BoardDays& days) {
  std::size_t count = 0;
  for (const KeyedMember& entry : members) count += entry.member->Days.size() * 2;
  GatheredStars gathered;
  gathered.stars.reserve(count);
  gathered.sources.reserve(count);
  for (std::size_t m = 0; m < members.size(); ++m) {
    const std::vector<DayStars>& memberDays = members[m].member->Days;
    for (std::size_t d = 0; d < memberDays.size(); ++d) {
      const std::uint32_t group = days.placeOf(memberDays[d].Day);
      for (std::uint32_t part = 0; part < 2; ++part) {
        const std::optional<Star>& star = memberDays[d].Parts[part];
        if (!star) continue;
        gathered.stars.push_back(*star);
        gathered.sources.push_back(
            {static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(d * 2 + part), group});
      }
    }
  }
  return gathered;
}

// A stable LSD radix sort of `keys` on their bits from `low` up to `high`, in as few passes
// of up to 12 bits as cover them: 4,096 counters stay in the L1 cache.
void radixSort(std::vector<std::uint64_t>& keys, unsigned low, unsigned high) {
  constexpr unsigned kMostDigitBits = 12;
  const unsigned passes = (high - low + kMostDigitBits - 1) / kMostDigitBits;
  if (passes == 0) return;
  const unsigned digitBits = (high - low + passes - 1) / passes;
  const std::uint64_t digitMask = (std::uint64_t{1} << digitBits) - 1;
  std::vector<std::uint64_t> buffer(keys.size());
  std::array<std::uint32_t, std::size_t{1} << kMostDigitBits> counts{};
  for (unsigned shift = low; shift < high; shift += digitBits) {
    std::fill(counts.begin(), counts.end(), 0);
    for (const std::uint64_t key : keys) ++counts[(key >> shift) & digitMask];
    std::uint32_t start = 0;
    for (std::uint32_t& count : counts) start += std::exchange(count, start);
    for (const std::uint64_t key : keys) buffer[counts[(key >> shift) & digitMask]++] = key;
    keys.swap(buffer);
  }
}

// The stars' numbers (positions in `stars`) by instant, then star index, equal stars in the
// order they came: each day and part's finishing order, and each member's own stars in the
// order of their timeline. A board's instants span weeks and its indices a few thousand, so
// instant, index and number nearly always pack into one 64-bit key that a radix sort orders in
// three or four passes, where a comparison sort of ten thousand stars cost more than
// everything else here together; stars too far apart to pack are compared.
std::vector<std::uint64_t> orderByInstant(const std::vector<Star>& stars) {
  std::vector<std::uint64_t> numbers(stars.size());
  std::iota(numbers.begin(), numbers.end(), std::uint64_t{0});
  if (stars.size() < 2) return numbers;
  const auto [earliest, latest] = std::minmax_element(
      stars.begin(), stars.end(), [](const Star& a, const Star& b) { return a.At < b.At; });
  const auto [lowest, highest] = std::minmax_element(
      stars.begin(), stars.end(), [](const Star& a, const Star& b) { return a.Index < b.Index; });
  // Offsets from the least value, in unsigned arithmetic, which cannot overflow.
  const auto offset = [](std::int64_t value, std::int64_t least) {
    return static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(least);
  };
  const std::int64_t first = earliest->At.time_since_epoch().count();
  const auto instantBits =
      static_cast<unsigned>(std::bit_width(offset(latest->At.time_since_epoch().count(), first)));
  const auto indexBits =
      static_cast<unsigned>(std::bit_width(offset(highest->Index, lowest->Index)));
  const auto numberBits = static_cast<unsigned>(std::bit_width(stars.size() - 1));
  if (instantBits + indexBits + numberBits > 64) {
    std::stable_sort(numbers.begin(), numbers.end(), [&stars](std::uint64_t a, std::uint64_t b) {
      return std::tie(stars[a].At, stars[a].Index) < std::tie(stars[b].At, stars[b].Index);
    });
    return numbers;
  }
  for (std::uint64_t& key : numbers) {
    const Star& star = stars[key];
    key |= ((offset(star.At.time_since_epoch().count(), first) << indexBits) |
            offset(star.Index, lowest->Index))
           << numberBits;
  }
  // The numbers are in order already: a stable sort on the bits above them keeps it.
  radixSort(numbers, numberBits, numberBits + indexBits + instantBits);
  const std::uint64_t numberMask = (std::uint64_t{1} << numberBits) - 1;
  for (std::uint64_t& key : numbers) key &= numberMask;
  return numbers;
}

// Every day of the calendar with a star, its parts' lists sized for their finishers.
std::vector<DayStandings> emptyDays(const std::vector<std::int64_t>& days,
                                    const std::vector<StarSource>& sources,
                                    const Calendar& calendar) {
  std::vector<std::size_t> finishers(days.size() * 2);
  for (const StarSource& source : sources) {
    if (source.group != BoardDays::kNoPlace) ++finishers[source.group * 2 + source.slot % 2];
  }
  std::vector<DayStandings> standings;
  standings.reserve(days.size());
  for (std::size_t i = 0; i < days.size(); ++i) {
    DayStandings& day = standings.emplace_back();
    day.Day = days[i];
    day.Opening = calendar.Opening(days[i]);
    day.Parts[0].reserve(finishers[i * 2]);
    day.Parts[1].reserve(finishers[i * 2 + 1]);
  }
  return standings;
}

// The next place of a star's day and part, in the day's finishers and the member's day; the
// points it scores.
std::int64_t place(const Star& star, const StarSource& source, const std::string& key,
                   std::int64_t boardSize, DayStandings& day, MemberDay& memberDay) {
  const std::uint32_t part = source.slot % 2;
  std::vector<Finisher>& finishers = day.Parts[part];
  const auto position = static_cast<std::int64_t>(finishers.size()) + 1;
  const std::int64_t points = boardSize - position + 1;
  std::optional<std::int64_t> fromOpening;
  if (day.Opening) {
    fromOpening =
        difference(star.At.time_since_epoch().count(), day.Opening->time_since_epoch().count());
  }
  // Built in place: a finisher made aside and moved in would copy the key twice.
  Finisher& finisher = finishers.emplace_back();
  finisher.MemberKey = key;
  finisher.Earned = star;
  finisher.Position = position;
  finisher.Points = points;
  finisher.FromOpening = fromOpening;

  memberDay.Positions[part] = position;
  memberDay.FromOpening[part] = fromOpening;
  memberDay.PartPoints[part] = points;
  memberDay.Points += points;
  return points;
}

// Walks the stars in order once: each takes the next place of its day and part, scores by it,
// and extends its member's timeline. A star on a day outside the calendar has no place and
// scores nothing, but counts among the member's stars.
void placeStars(const GatheredStars& gathered, const std::vector<std::uint64_t>& order,
                const std::vector<KeyedMember>& members, Standings& standings,
                const std::vector<MemberStandings*>& memberStandings) {
  const auto boardSize = static_cast<std::int64_t>(members.size());
  for (const std::uint64_t number : order) {
    const Star& star = gathered.stars[number];
    const StarSource& source = gathered.sources[number];
    MemberStandings& member = *memberStandings[source.member];
    std::int64_t points = 0;
    if (source.group != BoardDays::kNoPlace) {
      points = place(star, source, *members[source.member].key, boardSize,
                     standings.Days[source.group], member.Days[source.slot / 2]);
    }
    member.LocalScore += points;
    const ScorePoint last = member.Timeline.empty() ? ScorePoint{} : member.Timeline.back();
    member.Timeline.push_back({star.At, last.Points + points, last.Stars + 1});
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
  return Calendar::OfYear(year).Opening(day);
}

Standings ComputeStandings(const Leaderboard& board, std::int64_t year) {
  const Calendar calendar = Calendar::OfBoard(board, year);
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

  const BoardDays days = boardDays(members, calendar);
  const GatheredStars gathered = gatherStars(members, days);
  standings.Days = emptyDays(days.days, gathered.sources, calendar);
  placeStars(gathered, orderByInstant(gathered.stars), members, standings, memberStandings);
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
