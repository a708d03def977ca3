/*
 * Compares two boards member by member, matched by key, and gives the differences as one flat
 * list. A pass over the later board finds members who joined or changed name, and the stars that
 * are new; a pass over the earlier one finds who left. Findings are held as pointers into the
 * boards, sorted, and only then turned into Change values: joined, renamed, stars, left.
 */
#include <kestry/leaderboard.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

namespace kestry {
namespace {

// Borrows from a board's Members, so it is valid only while that board stays unmodified.
struct Keyed {
  const std::string* key;
  const Member* member;
};

// A star of `after` to report, kept small until the order is settled.
struct NewStar {
  Keyed who;
  std::int64_t day;
  std::size_t part;  // 0 or 1
  Star earned;
};

bool keyBefore(const Keyed& a, const Keyed& b) { return *a.key < *b.key; }

bool starBefore(const NewStar& a, const NewStar& b) {
  if (a.earned.At != b.earned.At) {
    return a.earned.At < b.earned.At;
  }
  if (const int order = a.who.key->compare(*b.who.key); order != 0) {
    return order < 0;
  }
  // One member's stars can share an instant: day 3 part 2 then goes before day 4 part 1.
  return std::tie(a.day, a.part) < std::tie(b.day, b.part);
}

// The stars of `now` that `was` lacks or holds with another time; both are in ascending order
// of day, so they are walked in step.
void collectNewStars(const std::vector<DayStars>& was, Keyed who, std::vector<NewStar>& out) {
  auto old = was.begin();
  for (const DayStars& day : who.member->Days) {
    // `old` never moves back. With old days 1 and 4 and new days 2 and 4, day 2 stops it at 4
    // without a match, so its stars are new; day 4 then matches and is compared part by part.
    while (old != was.end() && old->Day < day.Day) {
      ++old;
    }
    const DayStars* before = old != was.end() && old->Day == day.Day ? &*old : nullptr;
    for (std::size_t part = 0; part < day.Parts.size(); ++part) {
      const std::optional<Star>& star = day.Parts[part];
      if (!star) {
        continue;
      }
      const std::optional<Star>* earlier = before != nullptr ? &before->Parts[part] : nullptr;
      // Only the instant counts: a star whose index alone differs is not reported.
      if (earlier == nullptr || !earlier->has_value() || (*earlier)->At != star->At) {
        out.push_back({who, day.Day, part, *star});
      }
    }
  }
}

Change changeOf(ChangeKind kind, Keyed who) {
  Change change;
  change.Kind = kind;
  change.MemberKey = *who.key;
  change.ID = who.member->ID;
  change.Name = who.member->Name;
  change.Stars = who.member->Stars;
  change.LocalScore = who.member->LocalScore;
  return change;
}

}  // namespace

std::vector<Change> Changes(const Leaderboard& before, const Leaderboard& after) {
  static const std::vector<DayStars> kNoDays;
  std::vector<Keyed> joined;
  std::vector<Keyed> renamed;
  std::vector<Keyed> left;
  std::vector<NewStar> stars;

  for (const auto& [key, member] : after.Members) {
    const Keyed who{&key, &member};
    auto earlier = before.Members.find(key);
    if (earlier == before.Members.end()) {
      joined.push_back(who);
      // Compared with no days at all, so every star a newcomer brings is reported too.
      collectNewStars(kNoDays, who, stars);
      continue;
    }
    if (earlier->second.Name != member.Name) {
      renamed.push_back(who);
    }
    collectNewStars(earlier->second.Days, who, stars);
  }
  for (const auto& [key, member] : before.Members) {
    if (!after.Members.contains(key)) {
      left.push_back({&key, &member});
    }
  }

  std::sort(joined.begin(), joined.end(), keyBefore);
  std::sort(renamed.begin(), renamed.end(), keyBefore);
  std::sort(stars.begin(), stars.end(), starBefore);
  std::sort(left.begin(), left.end(), keyBefore);

  std::vector<Change> changes;
  changes.reserve(joined.size() + renamed.size() + stars.size() + left.size());
  for (const Keyed& who : joined) {
    changes.push_back(changeOf(ChangeKind::Joined, who));
  }
  for (const Keyed& who : renamed) {
    Change& change = changes.emplace_back(changeOf(ChangeKind::Renamed, who));
    // The key was found in `before` when `renamed` was filled, so at() does not throw.
    change.OldName = before.Members.at(*who.key).Name;
  }
  for (const NewStar& star : stars) {
    Change& change = changes.emplace_back(changeOf(ChangeKind::Star, star.who));
    change.Day = star.day;
    change.Part = static_cast<std::int64_t>(star.part) + 1;
    change.Earned = star.earned;
  }
  for (const Keyed& who : left) {
    changes.push_back(changeOf(ChangeKind::Left, who));
  }
  return changes;
}

}  // namespace kestry
