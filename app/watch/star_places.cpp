/*
 * Finds, for each newly earned star, its position and time on that day and the member's totals
 * just after it. placesOf computes the standings once and returns one StarPlace per change, in the
 * same order. Position and elapsed time come from the member's day entry, the totals from their
 * score timeline. The timeline is reached by number, so timelineIndex repeats its ordering to
 * learn which entry belongs to which day and part.
 */
#include "watch/star_places.h"

#include <kestry/standings.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace kestry::app {
namespace {

// Where each of a member's stars falls in their score timeline, whose order is instant, star
// index, day, part; sorted by day and part for lookup.
struct TimelineIndex {
  std::int64_t day = 0;
  std::int64_t part = 0;
  // Zero-based position in the member's standings Timeline.
  std::size_t index = 0;
};

// Sorts twice: by time to number the stars, then by day and part so they can be searched. If day 1
// part 1 came first, day 2 part 1 second and day 1 part 2 third, the result is (1,1) at 0, (1,2)
// at 2, (2,1) at 1.
std::vector<TimelineIndex> timelineIndex(const Member& member) {
  struct Earned {
    Star star;
    std::int64_t day;
    std::int64_t part;
  };
  std::vector<Earned> stars;
  for (const DayStars& day : member.Days) {
    for (std::size_t part = 0; part < day.Parts.size(); ++part) {
      if (day.Parts[part]) {
        // Parts is indexed from 0, while a Change counts its parts from 1.
        stars.push_back({*day.Parts[part], day.Day, static_cast<std::int64_t>(part) + 1});
      }
    }
  }
  // This order has to stay the same as that of the standings Timeline, ties included; otherwise a
  // star would be given the totals of another.
  std::sort(stars.begin(), stars.end(), [](const Earned& a, const Earned& b) {
    return std::tie(a.star.At, a.star.Index, a.day, a.part) <
           std::tie(b.star.At, b.star.Index, b.day, b.part);
  });
  std::vector<TimelineIndex> index;
  index.reserve(stars.size());
  for (std::size_t i = 0; i < stars.size(); ++i) {
    index.push_back({stars[i].day, stars[i].part, i});
  }
  std::sort(index.begin(), index.end(), [](const TimelineIndex& a, const TimelineIndex& b) {
    return std::tie(a.day, a.part) < std::tie(b.day, b.part);
  });
  return index;
}

// The binary search relies on Days being in ascending order of Day. When the day is missing,
// `place` is left untouched.
void placeFromDay(const MemberStandings& member, const Change& change, StarPlace& place) {
  const auto day = std::lower_bound(
      member.Days.begin(), member.Days.end(), change.Day,
      [](const MemberDay& memberDay, std::int64_t wanted) { return memberDay.Day < wanted; });
  // The part is checked here because it becomes an array index below.
  if (day == member.Days.end() || day->Day != change.Day || change.Part < 1 || change.Part > 2) {
    return;
  }
  const auto part = static_cast<std::size_t>(change.Part - 1);
  // A position of zero or less counts as none, and the optional stays empty.
  if (day->Positions[part] > 0) {
    place.position = day->Positions[part];
  }
  place.elapsed = day->FromOpening[part];
}

void totalsFromTimeline(const MemberStandings& standings, const std::vector<TimelineIndex>& index,
                        const Change& change, StarPlace& place) {
  // Searches by the same pair of keys timelineIndex sorted by last; changing one without the other
  // breaks the lookup.
  const auto found = std::lower_bound(
      index.begin(), index.end(), std::pair(change.Day, change.Part),
      [](const TimelineIndex& entry, const std::pair<std::int64_t, std::int64_t>& wanted) {
        return std::tie(entry.day, entry.part) < std::tie(wanted.first, wanted.second);
      });
  // lower_bound may stop at a later star, so day and part are compared again. The bounds check
  // covers a Timeline shorter than the member's list of stars.
  if (found == index.end() || found->day != change.Day || found->part != change.Part ||
      found->index >= standings.Timeline.size()) {
    return;
  }
  place.starsThen = standings.Timeline[found->index].Stars;
  place.pointsThen = standings.Timeline[found->index].Points;
}

}  // namespace

std::vector<StarPlace> placesOf(const std::vector<Change>& changes, const Leaderboard& latest,
                                std::int64_t year) {
  // Sized up front, so that a change which is no star, or whose member is not found, keeps a
  // default StarPlace and the indexes still match.
  std::vector<StarPlace> places(changes.size());
  const bool anyStar = std::any_of(changes.begin(), changes.end(), [](const Change& change) {
    return change.Kind == ChangeKind::Star;
  });
  // Spares computing the standings when no change would use them.
  if (!anyStar) {
    return places;
  }
  const Standings standings = ComputeStandings(latest, year);
  // Each member's stars in timeline order, made once however many of their stars are new.
  std::unordered_map<std::string, std::vector<TimelineIndex>> orders;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& change = changes[i];
    const auto member = standings.Members.find(change.MemberKey);
    const auto onBoard = latest.Members.find(change.MemberKey);
    if (change.Kind != ChangeKind::Star || member == standings.Members.end() ||
        onBoard == latest.Members.end()) {
      continue;
    }
    placeFromDay(member->second, change, places[i]);
    auto order = orders.find(change.MemberKey);
    if (order == orders.end()) {
      order = orders.emplace(change.MemberKey, timelineIndex(onBoard->second)).first;
    }
    totalsFromTimeline(member->second, order->second, change, places[i]);
  }
  return places;
}

}  // namespace kestry::app
