#include "common/demo_board.h"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <kestry/calendar.h>
#include <boost/json.hpp>

#include "common/options.h"

namespace kestry::app {
namespace {

// Every kind of name the service sends: plain, none at all (an anonymous member), other
// scripts, one far too long for any column, and text that means something to HTML, templates
// and chats.
constexpr std::array<std::optional<std::string_view>, 30> kNames = {
    "Ada Lovelace",
    std::nullopt,
    "Grace Hopper",
    "Zoë Ångström",
    "<img src=x onerror=alert(1)> <b>bold</b> & co",
    "Edsger",
    std::nullopt,
    "山田 太郎",
    "Linus",
    "A very long name that goes on and on, far past the width that any column of a table or any "
    "line of a chat would give it",
    "Barbara L.",
    "@everyone",
    "Ken",
    "Олег Петров",
    "*bold* _italic_ ~struck~ `code`",
    "Margaret H.",
    std::nullopt,
    "Søren",
    "{{name}}",
    "Dennis",
    "José María",
    R"(Tom "Quotes" O'Brien \ back)",
    "Γιώργος",
    "Frances",
    "🦀 Ferris",
    "[a link](https://example.invalid) <@U012345>",
    "Alan",
    "Łukasz Żółć",
    "Radia",
    "Hedy",
};

constexpr std::int64_t kFirstId = 170'401;
constexpr std::int64_t kIdStep = 7'919;
constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// A well-mixed 64-bit value of a few small numbers: the same numbers give the same value on
// every machine, which no floating point would promise.
std::uint64_t mix(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t x = a * 0x9E3779B97F4A7C15ULL ^
                    (b + 0x632BE59BD9B4E019ULL) * 0xBF58476D1CE4E5B9ULL ^
                    (c + 0x2545F4914F6CDD1DULL) * 0x94D049BB133111EBULL;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

// A share of 1000, from `bits`.
std::int64_t permille(std::uint64_t bits) { return static_cast<std::int64_t>(bits % 1000); }

// A wait of about `mean` seconds, mostly shorter, now and then several times longer: the
// product of two uniform draws, scaled so that its mean is `mean`.
std::int64_t wait(std::int64_t mean, std::uint64_t bits) {
  const auto a = static_cast<std::int64_t>(bits & 0xFFFFU);
  const auto b = static_cast<std::int64_t>((bits >> 16U) & 0xFFFFU);
  return mean * 4 * a / 0x10000 * b / 0x10000;
}

// How a member takes the event: how soon after an opening the first part usually comes, the
// second after it, how likely each day and its second part are, and whether they came late and
// are catching up one day after another.
struct Pace {
  std::int64_t firstWait;
  std::int64_t secondWait;
  std::int64_t dayChance;   // per mille, falling a little with each day
  std::int64_t partChance;  // per mille, of part 2 once part 1 is in
  std::int64_t lateStart;   // seconds after day 1 opened before they began; 0 for none
};

Pace paceOf(std::size_t member) {
  const std::uint64_t bits = mix(member, 0, 0);
  switch (member % 5) {
    case 0:  // up at the opening
      return {20 * kMinute + wait(30 * kMinute, bits), 15 * kMinute, 990, 960, 0};
    case 1:  // before work
      return {2 * kHour + wait(4 * kHour, bits), kHour, 950, 850, 0};
    case 2:  // in the evening
      return {12 * kHour + wait(8 * kHour, bits), 3 * kHour, 900, 700, 0};
    case 3:  // whenever there is time
      return {30 * kHour, 10 * kHour, 800, 600, 0};
    default:  // joined a week or two in, catching up day after day
      return {6 * kHour, 4 * kHour, 900, 750, (5 + static_cast<std::int64_t>(bits % 8)) * kDay};
  }
}

struct DemoStar {
  std::int64_t at;
  std::int64_t index;
};

// The stars of one member on one day, whenever they come; none for a part they never get.
std::array<std::optional<DemoStar>, 2> starsOf(std::size_t member, std::int64_t day,
                                               std::int64_t opening, std::int64_t firstOpening) {
  const Pace pace = paceOf(member);
  const std::uint64_t chance = mix(member, static_cast<std::uint64_t>(day), 1);
  if (permille(chance) >= pace.dayChance - (day - 1) * 15) return {};
  // A late starter takes the days in order, one a day, from the day they began.
  const std::int64_t start =
      pace.lateStart == 0 ? opening
                          : std::max(opening, firstOpening + pace.lateStart + (day - 1) * kDay);
  const std::int64_t first =
      start + 3 * kMinute + wait(pace.firstWait, mix(member, static_cast<std::uint64_t>(day), 2));
  // Unique per star and rising with its instant, as the service's running index does.
  const auto index = [&](std::int64_t at, std::int64_t part) {
    return (at - firstOpening) * 64 + static_cast<std::int64_t>(member) * 2 + part;
  };
  std::array<std::optional<DemoStar>, 2> stars;
  stars[0] = DemoStar{first, index(first, 0)};
  if (permille(mix(member, static_cast<std::uint64_t>(day), 3)) < pace.partChance) {
    const std::int64_t second =
        first + 2 * kMinute +
        wait(pace.secondWait, mix(member, static_cast<std::uint64_t>(day), 4));
    stars[1] = DemoStar{second, index(second, 1)};
  }
  return stars;
}

}  // namespace

std::string demoBoardBody(std::int64_t year, std::chrono::sys_seconds at) {
  const Calendar calendar = Calendar::OfYear(year);
  const std::int64_t now = at.time_since_epoch().count();
  const std::int64_t memberCount = std::ssize(kNames);

  // Every star earned by `at`, member by member and day by day.
  struct Earned {
    std::int64_t day;
    std::array<std::optional<DemoStar>, 2> parts;
  };
  std::vector<std::vector<Earned>> earned(kNames.size());
  if (const auto first = calendar.FirstOpening()) {
    const std::int64_t firstOpening = first->time_since_epoch().count();
    for (std::size_t member = 0; member < kNames.size(); ++member) {
      for (std::int64_t day = 1; day <= calendar.Days(); ++day) {
        const std::int64_t opening = calendar.Opening(day)->time_since_epoch().count();
        auto parts = starsOf(member, day, opening, firstOpening);
        for (auto& part : parts) {
          if (part && part->at > now) part.reset();
        }
        if (parts[0]) earned[member].push_back({day, parts});
      }
    }
  }

  // The local score as the service counts it: for each part of each day, N points for the
  // first of a board of N members, N - 1 for the second, and so on.
  std::vector<std::int64_t> scores(kNames.size(), 0);
  for (std::int64_t day = 1; day <= calendar.Days(); ++day) {
    for (std::size_t part = 0; part < 2; ++part) {
      std::vector<std::tuple<std::int64_t, std::int64_t, std::size_t>> finishers;
      for (std::size_t member = 0; member < kNames.size(); ++member) {
        for (const Earned& stars : earned[member]) {
          if (stars.day == day && stars.parts.at(part)) {
            finishers.emplace_back(stars.parts.at(part)->at, stars.parts.at(part)->index, member);
          }
        }
      }
      std::sort(finishers.begin(), finishers.end());
      for (std::size_t place = 0; place < finishers.size(); ++place) {
        scores[std::get<2>(finishers[place])] += memberCount - static_cast<std::int64_t>(place);
      }
    }
  }

  boost::json::object members;
  for (std::size_t member = 0; member < kNames.size(); ++member) {
    const std::int64_t id = kFirstId + static_cast<std::int64_t>(member) * kIdStep;
    std::int64_t stars = 0;
    std::int64_t last = 0;
    boost::json::object days;
    for (const Earned& day : earned[member]) {
      boost::json::object parts;
      for (std::size_t part = 0; part < 2; ++part) {
        if (const auto& star = day.parts.at(part)) {
          parts[std::to_string(part + 1)] = {{"get_star_ts", star->at},
                                             {"star_index", star->index}};
          ++stars;
          last = std::max(last, star->at);
        }
      }
      days[std::to_string(day.day)] = std::move(parts);
    }
    boost::json::object entry;
    entry["id"] = id;
    if (const auto& name = kNames.at(member)) {
      entry["name"] = *name;
    } else {
      entry["name"] = nullptr;
    }
    entry["stars"] = stars;
    entry["local_score"] = scores[member];
    entry["global_score"] = 0;
    entry["last_star_ts"] = last;
    entry["completion_day_level"] = std::move(days);
    members[std::to_string(id)] = std::move(entry);
  }

  boost::json::object board;
  board["owner_id"] = kFirstId;
  board["event"] = std::to_string(year);
  board["num_days"] = calendar.Days();
  if (const auto first = calendar.FirstOpening()) {
    board["day1_ts"] = first->time_since_epoch().count();
  }
  board["members"] = std::move(members);
  return boost::json::serialize(board);
}

Result<std::shared_ptr<Leaderboard>> demoBoard(std::int64_t year, const Clock& clock) {
  const std::chrono::system_clock::time_point wall = clock.WallNow();
  // The command's one rule for the events there are, so that a demo is of an event there was.
  if (Result<void> allowed = checkEventYear(year, wall); !allowed) {
    return tl::unexpected(allowed.error());
  }
  auto board = std::make_shared<Leaderboard>();
  const std::string body = demoBoardBody(year, std::chrono::floor<std::chrono::seconds>(wall));
  if (Result<void> decoded = DecodeLeaderboard(body, *board); !decoded) {
    return tl::unexpected(decoded.error());
  }
  board->LastFetch = FetchTime{wall, clock.SteadyNow(), BoardSource::Service};
  return board;
}

}  // namespace kestry::app
