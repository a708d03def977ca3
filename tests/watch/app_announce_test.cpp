// What `kestry watch` announces, as a team reads it: one message per poll, split only at the
// chat's size limit, each star with its place and time from opening as `kestry show --day` has
// them; names that can neither format nor mention; POSTs paced on the command's moved clock; a
// restart in the middle of an announcement repeating at most one message.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "watch/watch_fixture.h"

namespace {

using namespace ::kestry::testing::watch;
using ::kestry::testing::ChildOutput;
using ::kestry::testing::ChildProcess;
using ::kestry::testing::WebhookPost;
using ::testing::Each;
using ::testing::Ge;
using ::testing::Le;
using ::testing::SizeIs;

constexpr std::int64_t kDayLength = std::int64_t{24} * 3600;

std::int64_t opening(std::int64_t day) { return kDay5 + (day - 5) * kDayLength; }

// "1st", "2nd", "3rd", "11th", ..., worked out here apart from the command's own.
std::string placeText(std::int64_t n) {
  const char* suffix = "th";
  if (n % 100 < 11 || n % 100 > 13) {
    suffix = n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
  }
  return std::to_string(n) + suffix;
}

std::string durationText(std::int64_t seconds) {
  char text[32];
  static_cast<void>(std::snprintf(
      text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60)));
  return text;
}

std::string plural(std::int64_t n, const std::string& one) {
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

// One star as the announcement should show it, computed from the board by the rules of the
// service: places by instant then star index, N points for the first of N members, totals just
// after the star.
struct ExpectedStar {
  std::string key;
  std::string name;
  std::int64_t day = 0;
  std::int64_t part = 0;
  std::int64_t position = 0;
  std::int64_t elapsed = 0;
  std::int64_t starsThen = 0;
  std::int64_t pointsThen = 0;

  [[nodiscard]] std::string line(const std::string& bold) const {
    return bold + name + bold + ": day " + std::to_string(day) + " part " + std::to_string(part) +
           ", " + placeText(position) + ", " + durationText(elapsed) + " after opening (" +
           plural(starsThen, "star") + ", " + plural(pointsThen, "point") + ")";
  }
};

// Every star of `board`, in the order a grouped announcement lists them: day, part, place.
std::vector<ExpectedStar> expectedStars(const std::vector<MemberSpec>& board) {
  const auto members = static_cast<std::int64_t>(board.size());
  std::map<std::pair<std::int64_t, std::int64_t>,
           std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>>
      parts;
  for (const MemberSpec& m : board) {
    for (const Star& s : m.stars) parts[{s.day, s.part}].emplace_back(s.at, s.index, m.key);
  }
  std::map<std::tuple<std::string, std::int64_t, std::int64_t>, std::int64_t> positions;
  for (auto& [dayPart, finishers] : parts) {
    std::sort(finishers.begin(), finishers.end());
    for (std::size_t i = 0; i < finishers.size(); ++i) {
      positions[{std::get<2>(finishers[i]), dayPart.first, dayPart.second}] =
          static_cast<std::int64_t>(i) + 1;
    }
  }
  std::vector<ExpectedStar> all;
  for (const MemberSpec& m : board) {
    std::vector<Star> stars = m.stars;
    std::sort(stars.begin(), stars.end(), [](const Star& a, const Star& b) {
      return std::tie(a.at, a.index, a.day, a.part) < std::tie(b.at, b.index, b.day, b.part);
    });
    std::int64_t points = 0;
    for (std::size_t i = 0; i < stars.size(); ++i) {
      const Star& s = stars[i];
      const std::int64_t position = positions.at({m.key, s.day, s.part});
      points += members - position + 1;
      all.push_back({m.key, m.name, s.day, s.part, position, s.at - opening(s.day),
                     static_cast<std::int64_t>(i) + 1, points});
    }
  }
  std::sort(all.begin(), all.end(), [](const ExpectedStar& a, const ExpectedStar& b) {
    return std::tie(a.day, a.part, a.position) < std::tie(b.day, b.part, b.position);
  });
  return all;
}

// A board of `members` with days 1 to `days` complete, in an order that differs from day to
// day; on day `days + 1`, `fresh` new stars, two thirds of them part 1.
std::vector<MemberSpec> busyBoard(int members, int days, int fresh, std::size_t nameLength) {
  std::vector<MemberSpec> board;
  const int firstParts = fresh - fresh / 3;
  for (int i = 0; i < members; ++i) {
    char key[16];
    static_cast<void>(std::snprintf(key, sizeof key, "%d", 1000 + i));
    std::string name = "Member " + std::to_string(i);
    name.resize(std::max(name.size(), nameLength), 'x');
    MemberSpec m{key, name, 0, {}};
    for (int day = 1; day <= days + 1; ++day) {
      const std::int64_t first =
          opening(day) + 60 + (std::int64_t{i} * 7919 + std::int64_t{day} * 31) % members * 11;
      const std::int64_t second = first + 600 + std::int64_t{i % 13} * 5;  // ties go by star index
      if (day <= days || i < firstParts) m.stars.push_back({day, 1, first, std::int64_t{2} * i});
      if (day <= days || i < fresh / 3)
        m.stars.push_back({day, 2, second, std::int64_t{2} * i + 1});
    }
    board.push_back(std::move(m));
  }
  return board;
}

std::vector<MemberSpec> withoutDay(std::vector<MemberSpec> board, std::int64_t day) {
  for (MemberSpec& m : board) {
    std::erase_if(m.stars, [day](const Star& s) { return s.day == day; });
  }
  return board;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

class AnnounceTest : public WatchTest {
 protected:
  AnnounceTest() { groupArgs.clear(); }

  // The text of each post, from either chat's payload.
  [[nodiscard]] std::vector<std::string> messages(const std::string& format) const {
    std::vector<std::string> all;
    for (const WebhookPost& post : hook.posts()) {
      const json::object body = json::parse(post.body).as_object();
      all.emplace_back(body.at(format == "discord" ? "content" : "text").as_string());
      if (format == "discord") {
        EXPECT_EQ(body.at("allowed_mentions"), json::parse(R"({"parse": []})"));
      }
    }
    return all;
  }

  // Each member's place and time from opening on `day`, as `kestry show --day` gives them.
  std::map<std::pair<std::string, std::int64_t>, std::pair<std::int64_t, std::int64_t>> shownDay(
      std::int64_t day) {
    ChildProcess show(KESTRY_LOOPBACK_PATH,
                      {"--board", kBoard, "--year", "2021", "show", "--day", std::to_string(day),
                       "--format", "json"},
                      environment());
    const ChildOutput out = show.wait();
    EXPECT_EQ(out.status, 0) << out.err;
    std::map<std::pair<std::string, std::int64_t>, std::pair<std::int64_t, std::int64_t>> places;
    const json::value shown = json::parse(out.out);
    for (const json::value& m : shown.at("members").as_array()) {
      for (std::int64_t part : {1, 2}) {
        const json::value& p = m.at(part == 1 ? "part1" : "part2");
        if (p.is_null()) continue;
        places[{std::string(m.at("key").as_string()), part}] = {p.at("position").as_int64(),
                                                                p.at("elapsed").as_int64()};
      }
    }
    return places;
  }

  // Puts the command's clock at `instant` (seconds since the epoch), give or take the moment a
  // run takes to start.
  void clockAt(std::int64_t instant) { clock = std::chrono::seconds(instant - std::time(nullptr)); }

  [[nodiscard]] std::vector<std::int64_t> postInstants() const {
    std::vector<std::int64_t> all;
    std::ifstream in(postLog());
    for (std::int64_t ms = 0; in >> ms;) all.push_back(ms);
    return all;
  }
};

struct GroupingCase {
  std::string name;
  std::string format;
  int members;
  int days;   // complete before the poll
  int fresh;  // new stars in the poll
  std::size_t nameLength;
  bool existing;  // the stars are those of a first poll with --announce-existing
  std::size_t atLeast;
  std::size_t atMost;

  friend void PrintTo(const GroupingCase& c, std::ostream* os) { *os << c.name; }
};

class AnnounceGroupingTest : public AnnounceTest,
                             public ::testing::WithParamInterface<GroupingCase> {};

TEST_P(AnnounceGroupingTest, EveryStarOnceInOrderWithinTheChatsLimit) {
  const GroupingCase& c = GetParam();
  const std::vector<MemberSpec> board = busyBoard(c.members, c.days, c.fresh, c.nameLength);
  std::vector<std::string> extra{"--notify-format", c.format};
  if (c.existing) {
    extra.emplace_back("--announce-existing");
  } else {
    serve(withoutDay(board, c.days + 1));
    ASSERT_EQ(once(extra).status, 0);
  }
  serve(board);
  const Exit run = once(extra);
  ASSERT_EQ(run.status, 0) << run.err;

  const std::vector<std::string> texts = messages(c.format);
  EXPECT_THAT(texts, SizeIs(Ge(c.atLeast)));
  EXPECT_THAT(texts, SizeIs(Le(c.atMost)));
  const std::size_t limit = c.format == "discord" ? 2000 : 40000;
  std::vector<std::string> lines;
  for (const std::string& text : texts) {
    EXPECT_LE(text.size(), limit);
    for (std::string& line : linesOf(text)) lines.push_back(std::move(line));
  }

  std::vector<ExpectedStar> expected = expectedStars(board);
  if (!c.existing) {
    std::erase_if(expected, [&](const ExpectedStar& s) { return s.day != c.days + 1; });
  }
  const std::string bold = c.format == "discord" ? "**" : "*";
  std::vector<std::string> wanted;
  wanted.reserve(expected.size());
  for (const ExpectedStar& star : expected) wanted.push_back(star.line(bold));
  // Every star exactly once, by day and part in the order earned; no line cut in two.
  EXPECT_EQ(lines, wanted);

  // The places and times are those of `kestry show --day`.
  std::map<std::int64_t,
           std::map<std::pair<std::string, std::int64_t>, std::pair<std::int64_t, std::int64_t>>>
      shown;
  for (const ExpectedStar& star : expected) {
    if (!shown.contains(star.day)) shown[star.day] = shownDay(star.day);
    EXPECT_EQ(shown[star.day].at({star.key, star.part}),
              std::make_pair(star.position, star.elapsed))
        << star.key << " day " << star.day << " part " << star.part;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, AnnounceGroupingTest,
    ::testing::Values(
        // The 200-member board and its 120 new stars of one poll.
        GroupingCase{"slack200", "slack", 200, 4, 120, 0, false, 1, 3},
        GroupingCase{"discord200", "discord", 200, 4, 120, 0, false, 5, 10},
        // Names of 100 characters: fewer lines per message, never one cut.
        GroupingCase{"discordLongNames", "discord", 60, 2, 90, 100, false, 9, 12},
        GroupingCase{"slackPastItsLimit", "slack", 200, 0, 300, 100, false, 2, 2},
        // A first poll of a board 12 days in: grouped by day, a few messages, not hundreds.
        GroupingCase{"existing", "slack", 30, 12, 0, 0, true, 1, 2}),
    [](const auto& info) { return info.param.name; });

TEST_F(AnnounceTest, JsonStaysOneObjectPerChangeWithPositionAndElapsed) {
  const std::vector<MemberSpec> board = busyBoard(20, 1, 12, 0);
  serve(withoutDay(board, 2));
  ASSERT_EQ(once({"--notify-format", "json"}).status, 0);
  serve(board);
  ASSERT_EQ(once({"--notify-format", "json"}).status, 0);
  std::vector<ExpectedStar> expected = expectedStars(board);
  std::erase_if(expected, [](const ExpectedStar& s) { return s.day != 2; });
  ASSERT_THAT(hook.posts(), SizeIs(expected.size()));
  std::set<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>> seen;
  for (const WebhookPost& post : hook.posts()) {
    const json::object body = json::parse(post.body).as_object();
    seen.emplace(body.at("member_key").as_string(), body.at("part").as_int64(),
                 body.at("position").as_int64(), body.at("elapsed").as_int64());
  }
  std::set<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>> wanted;
  for (const ExpectedStar& s : expected) wanted.emplace(s.key, s.part, s.position, s.elapsed);
  EXPECT_EQ(seen, wanted);
}

struct HostileCase {
  std::string format;
  std::string name;
  std::string shown;  // the name in the message, bold included

  friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.format << " " << c.name; }
};

class AnnounceEscapingTest : public AnnounceTest,
                             public ::testing::WithParamInterface<HostileCase> {};

TEST_P(AnnounceEscapingTest, ANameNeitherFormatsNorMentions) {
  const HostileCase& c = GetParam();
  serve({kAda});
  ASSERT_EQ(once({"--notify-format", c.format}).status, 0);
  // The newcomer is second on day 5 part 1 after Ada (at 0:10:00), of two members.
  serve({kAda, {"202", c.name, 0, {{5, 1, kDay5 + 1200, 5}}}});
  ASSERT_EQ(once({"--notify-format", c.format}).status, 0);
  EXPECT_THAT(messages(c.format),
              ::testing::ElementsAre(c.shown +
                                     ": day 5 part 1, 2nd, 0:20:00 after opening (1 star, 1 "
                                     "point)\n" +
                                     c.shown + " joined the board"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, AnnounceEscapingTest,
    ::testing::Values(HostileCase{"slack", "<!channel>", "*&lt;!channel&gt;*"},
                      HostileCase{"slack", "@everyone", "*@everyone*"},
                      HostileCase{"slack", "*bold*",
                                  "*\xEF\xBC\x8A"
                                  "bold\xEF\xBC\x8A*"},
                      HostileCase{"slack", "a`b_c~d",
                                  "*a\xEF\xBD\x80"
                                  "b\xEF\xBC\xBF"
                                  "c\xEF\xBD\x9E"
                                  "d*"},
                      HostileCase{"slack", "<http://x|y>", "*&lt;http://x|y&gt;*"},
                      HostileCase{"slack", "R&D", "*R&amp;D*"},
                      HostileCase{"discord", "<!channel>", "**\\<!channel\\>**"},
                      HostileCase{"discord", "@everyone",
                                  "**@\xE2\x80\x8B"
                                  "everyone**"},
                      HostileCase{"discord", "*bold*", "**\\*bold\\***"},
                      HostileCase{"discord", "a`b_c~d", "**a\\`b\\_c\\~d**"},
                      HostileCase{"discord", "<http://x|y>", "**\\<http://x\\|y\\>**"},
                      HostileCase{"discord", "[x](http://y)", "**\\[x\\](http://y)**"},
                      HostileCase{"discord", "back\\slash", "**back\\\\slash**"}),
    [](const auto& info) { return info.param.format + std::to_string(info.index); });

struct PacingCase {
  std::string name;
  std::vector<std::string> args;
  std::int64_t spacingMs;

  friend void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }
};

class AnnouncePacingTest : public AnnounceTest, public ::testing::WithParamInterface<PacingCase> {};

// The spacing is measured between the instants each POST began on the command's own clock,
// which the waits move: no real time passes for it, and none is measured.
TEST_P(AnnouncePacingTest, PostsAreSpacedOnTheMovedClock) {
  serve({kAda});
  ASSERT_EQ(once().status, 0);
  std::vector<MemberSpec> board{kAda};
  for (int i = 0; i < 6; ++i) board.push_back({std::to_string(500 + i), "New", 0, {}});
  serve(board);
  std::vector<std::string> extra{"--group", "change"};
  extra.insert(extra.end(), GetParam().args.begin(), GetParam().args.end());
  const Exit run = once(extra);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_THAT(hook.posts(), SizeIs(6));
  const std::vector<std::int64_t> instants = postInstants();
  ASSERT_THAT(instants, SizeIs(6));
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < instants.size(); ++i) gaps.push_back(instants[i] - instants[i - 1]);
  EXPECT_THAT(gaps, Each(Ge(GetParam().spacingMs)));
  // Each gap was a wait through the clock seam, not a POST that went out early.
  EXPECT_THAT(waits(), SizeIs(Ge(5U)));
}

INSTANTIATE_TEST_SUITE_P(Rates, AnnouncePacingTest,
                         ::testing::Values(PacingCase{"byDefault", {}, 1000},
                                           PacingCase{"fourPerSecond", {"--max-rate", "4/s"}, 250},
                                           PacingCase{"perMinute", {"--max-rate", "30/m"}, 2000}),
                         [](const auto& info) { return info.param.name; });

TEST_F(AnnounceTest, MaxRateOfAnotherFormIsRefused) {
  for (const char* rate : {"0/s", "1/h", "fast", "-1/s"}) {
    const Exit run = Watcher(args({"--max-rate", rate}), environment()).wait();
    EXPECT_EQ(run.status, 2) << rate;
    EXPECT_THAT(run.err, HasSubstr("--max-rate")) << rate;
  }
}

TEST_F(AnnounceTest, KilledInTheMiddleOfAnAnnouncementRepeatsAtMostThatMessage) {
  const std::vector<MemberSpec> board = busyBoard(200, 4, 120, 0);
  serve(withoutDay(board, 5));
  ASSERT_EQ(once({"--notify-format", "discord"}).status, 0);
  serve(board);
  hook.holdPost(2);
  {
    std::unique_ptr<Watcher> watcher = start({"--once", "--notify-format", "discord"});
    ASSERT_TRUE(hook.waitForPosts(2, kLimit));
    watcher->signal(SIGKILL);
    EXPECT_EQ(watcher->wait().status, 128 + SIGKILL);
  }
  hook.release();
  const Exit restarted = once({"--notify-format", "discord"});
  ASSERT_EQ(restarted.status, 0) << restarted.err;

  const std::vector<std::string> texts = messages("discord");
  ASSERT_THAT(texts, SizeIs(Ge(4U)));
  EXPECT_EQ(texts[1], texts[2]);  // the one in flight, and only it, again
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i == 2) continue;
    for (std::string& line : linesOf(texts[i])) lines.push_back(std::move(line));
  }
  std::vector<std::string> wanted;
  for (const ExpectedStar& star : expectedStars(board)) {
    if (star.day == 5) wanted.push_back(star.line("**"));
  }
  EXPECT_EQ(lines, wanted);
}

// 2021-12-10, 09:00 UTC; the fixture runs the command with TZ=UTC.
constexpr std::int64_t kNineOnDay10 = 1639126800;

class AnnounceSummaryTest : public AnnounceTest {
 protected:
  // Twelve members with days 1 to 10 complete.
  const std::vector<MemberSpec> board = busyBoard(12, 10, 0, 0);

  // The expected line of one part of `day`: its first three as `kestry show --day` places them.
  std::string partLine(std::int64_t day, std::int64_t part) {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> first;
    for (const auto& [keyPart, place] : shownDay(day)) {
      if (keyPart.second == part) first.emplace_back(place.first, place.second, keyPart.first);
    }
    std::sort(first.begin(), first.end());
    std::string line = "Day " + std::to_string(day) + " part " + std::to_string(part) + ":";
    for (std::size_t i = 0; i < 3 && i < first.size(); ++i) {
      const auto& [position, elapsed, key] = first[i];
      const std::string& wanted = key;  // clang before 16 cannot capture a structured binding
      const auto member = std::find_if(board.begin(), board.end(),
                                       [&](const MemberSpec& m) { return m.key == wanted; });
      line += std::string(i == 0 ? " " : ", ") + placeText(position) + " *" + member->name + "* " +
              durationText(elapsed);
    }
    return line;
  }
};

TEST_F(AnnounceSummaryTest, PostedOnceADayAtItsTimeAndLateAfterARestart) {
  serve(board);
  const std::vector<std::string> summary{"--summary-at", "09:00"};
  clockAt(kNineOnDay10 - std::int64_t{10} * 60);
  ASSERT_EQ(once(summary).status, 0);
  EXPECT_THAT(hook.posts(), ::testing::IsEmpty());  // not yet its time

  clockAt(kNineOnDay10 + 60);
  const Exit due = once(summary);
  ASSERT_EQ(due.status, 0) << due.err;
  EXPECT_THAT(due.err, HasSubstr("queued the daily summary of 2021-12-10"));
  ASSERT_THAT(hook.posts(), SizeIs(1));
  const std::vector<std::string> lines = linesOf(messages("slack")[0]);
  ASSERT_THAT(lines, SizeIs(13));
  EXPECT_EQ(lines[0], "*Summary of board 123 on 2021-12-10*");
  for (std::size_t rank = 1; rank <= 10; ++rank) {
    EXPECT_THAT(lines[rank], ::testing::StartsWith(std::to_string(rank) + ". *Member "));
  }
  EXPECT_EQ(lines[11], partLine(10, 1));
  EXPECT_EQ(lines[12], partLine(10, 2));

  // Restarted later that day: nothing more.
  clockAt(kNineOnDay10 + 3600);
  ASSERT_EQ(once(summary).status, 0);
  EXPECT_THAT(hook.posts(), SizeIs(1));

  // The next day, started hours after the time: that day's summary, late, once.
  clockAt(kNineOnDay10 + kDayLength + std::int64_t{5} * 3600);
  ASSERT_EQ(once(summary).status, 0);
  ASSERT_EQ(once(summary).status, 0);
  ASSERT_THAT(hook.posts(), SizeIs(2));
  const std::vector<std::string> next = linesOf(messages("slack")[1]);
  EXPECT_EQ(next.front(), "*Summary of board 123 on 2021-12-11*");
  EXPECT_EQ(next.back(), "Day 11 part 2: nobody yet");
}

// A date is summarized only when it is later than the last one: a zone moved west or a clock
// stepped back a day reaches an earlier date, and posts nothing until a later one comes. POSIX
// zones, so that no zone database is needed.
TEST_F(AnnounceSummaryTest, OnePostPerDateWhateverTheZoneOrClockDoes) {
  serve(board);
  struct Run {
    std::string zone;
    std::int64_t instant;
    std::string queued;  // the date whose summary this run queues, or ""
  };
  const std::int64_t oneAm = kNineOnDay10 - std::int64_t{8} * 3600;  // 2021-12-10T01:00Z
  for (const Run& run : {
           Run{"JST-9", oneAm, "2021-12-10"},                 // 10:00 in Tokyo
           Run{"PST8", oneAm + 1200, ""},                     // 17:20 the day before, west
           Run{"UTC", kNineOnDay10 - kDayLength + 1800, ""},  // stepped back a day
           Run{"UTC", kNineOnDay10 + 1800, ""},               // the same date in UTC
           Run{"JST-9", kNineOnDay10 + kDayLength - 7200, "2021-12-11"},  // the next date
       }) {
    SCOPED_TRACE(run.zone + " at " + std::to_string(run.instant));
    clockAt(run.instant);
    const Exit ran = start({"--once", "--summary-at", "09:00"}, {"TZ=" + run.zone})->wait();
    expectNoSecrets(ran.err);
    EXPECT_EQ(ran.err.find("queued the daily summary") != std::string::npos, !run.queued.empty())
        << ran.err;
    if (!run.queued.empty()) {
      EXPECT_THAT(ran.err, HasSubstr("queued the daily summary of " + run.queued));
    }
  }
  const std::vector<std::string> posted = messages("slack");
  ASSERT_THAT(posted, SizeIs(2));
  EXPECT_THAT(posted[0], ::testing::StartsWith("*Summary of board 123 on 2021-12-10*"));
  EXPECT_THAT(posted[1], ::testing::StartsWith("*Summary of board 123 on 2021-12-11*"));
}

// A running watcher wakes for the summary rather than at its next poll, through the clock seam.
TEST_F(AnnounceSummaryTest, RunningWatcherWakesAtTheSummaryTime) {
  serve(board);
  clockAt(kNineOnDay10 - std::int64_t{10} * 60);
  std::unique_ptr<Watcher> watcher =
      start({"--summary-at", "09:00"}, {"KESTRY_TEST_INSTANT_WAITS=1"});
  ASSERT_TRUE(watcher->waitForLog("queued the daily summary of 2021-12-10"));
  ASSERT_TRUE(hook.waitForPosts(1, kLimit));
  watcher->signal(SIGTERM);
  EXPECT_EQ(watcher->wait().status, 0);
  EXPECT_THAT(messages("slack")[0], ::testing::StartsWith("*Summary of board 123 on 2021-12-10*"));
  // The first wait ended at 09:00, ten minutes on (give or take the start), not at the poll.
  ASSERT_THAT(waits(), SizeIs(Ge(1U)));
  EXPECT_LE(waits()[0], 10 * 60 * 1000);
  EXPECT_GE(waits()[0], 9 * 60 * 1000);
}

// The event of 2026, whose 12 days opened from 2026-12-01T05:00:00Z, watched with its year.
class Announce2026Test : public AnnounceSummaryTest {
 protected:
  static constexpr std::int64_t kDec12 = 1797051600;  // 2026-12-12T05:00:00Z
  static constexpr std::int64_t kDec21AtNine = 1797843600;

  Announce2026Test() { yearArgs = {"--year", "2026"}; }

  void serve2026(const std::vector<MemberSpec>& members) {
    service.serve("/2026/leaderboard/private/view/123.json",
                  ::kestry::testing::Reply::json(boardBody(members, "2026")));
  }
};

// A star on day 13, which the event of 2026 does not have, takes no place and scores nothing:
// it is announced with its instant, after the stars of the calendar's days.
TEST_F(Announce2026Test, StarOutsideTheCalendarShowsItsInstant) {
  const MemberSpec ada{"101", "Ada", 2, {{12, 1, kDec12 + 600, 1}}};
  clockAt(kDec21AtNine);
  serve2026({ada});
  ASSERT_EQ(once().status, 0);
  MemberSpec later = ada;
  later.stars.push_back({13, 1, kDec12 + kDayLength + 1800, 2});
  serve2026({later, {"202", "Grace", 1, {{12, 1, kDec12 + 1200, 3}}}});
  const Exit run = once();
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_THAT(messages("slack"), SizeIs(1));
  EXPECT_EQ(linesOf(messages("slack")[0]),
            (std::vector<std::string>{
                "*Grace*: day 12 part 1, 2nd, 0:20:00 after opening (1 star, 1 point)",
                "*Ada*: day 13 part 1, at 2026-12-13 05:30:00 UTC (2 stars, 2 points)",
                "*Grace* joined the board"}));
}

// On the morning of its last day the summary names day 12, whose part 2 nobody has yet; nine
// days later it names day 12 still, and says that the event is over.
TEST_F(Announce2026Test, SummaryNamesTheLastDayAndThenThatTheEventIsOver) {
  serve2026({{"101", "Ada", 1, {{12, 1, kDec12 + 300, 1}, {13, 1, kDec12 + kDayLength, 3}}},
             {"202", "Grace", 2, {{12, 1, kDec12 + 200, 2}}}});
  const std::vector<std::string> summary{"--summary-at", "09:00"};
  clockAt(kDec12 + std::int64_t{4} * 3600 + 60);  // 09:01 on the 12th
  ASSERT_EQ(once(summary).status, 0);
  clockAt(kDec21AtNine + 60);
  ASSERT_EQ(once(summary).status, 0);
  const std::vector<std::string> texts = messages("slack");
  ASSERT_THAT(texts, SizeIs(2));
  EXPECT_EQ(linesOf(texts[0]), (std::vector<std::string>{
                                   "*Summary of board 123 on 2026-12-12*",
                                   "1. *Grace* 2 points, 1 star (+1)",
                                   "2. *Ada* 1 point, 1 star (-1)",
                                   "Day 12 part 1: 1st *Grace* 0:03:20, 2nd *Ada* 0:05:00",
                                   "Day 12 part 2: nobody yet",
                               }));
  EXPECT_EQ(linesOf(texts[1]), (std::vector<std::string>{
                                   "*Summary of board 123 on 2026-12-21*",
                                   "1. *Grace* 2 points, 1 star",
                                   "2. *Ada* 1 point, 2 stars",
                                   "Day 12 part 1: 1st *Grace* 0:03:20, 2nd *Ada* 0:05:00",
                                   "Day 12 part 2: nobody",
                                   "The event of 2026 is over: its last day was day 12.",
                               }));
}

// The text of a posted body, and the limit of the chat whose body it is.
std::pair<std::string, std::size_t> textAndLimit(const WebhookPost& post) {
  const json::object body = json::parse(post.body).as_object();
  if (const json::value* content = body.if_contains("content")) {
    return {std::string(content->as_string()), 2000};
  }
  return {std::string(body.at("text").as_string()), 40000};
}

// What waits in the outbox keeps the format it was made in: a restart with another
// --notify-format posts each message byte for byte as it was queued, so that none passes its
// chat's limit, and says so; what is queued from then on takes the new format.
TEST_F(AnnounceTest, RestartWithAnotherFormatPostsEachMessageAsQueued) {
  struct Case {
    std::string queuedAs;
    std::string restartedAs;
    std::size_t messages;  // of the poll's announcement, as queued
  };
  // 40 new stars of names of 60 characters: one slack message of about 5,000 bytes, or three
  // discord ones.
  const std::vector<MemberSpec> board = busyBoard(40, 0, 40, 60);
  for (const Case& c : {Case{"slack", "discord", 1}, Case{"discord", "slack", 3}}) {
    SCOPED_TRACE(c.queuedAs + " then " + c.restartedAs);
    hook.failNext(0);
    std::filesystem::remove(state);
    const std::size_t before = hook.posts().size();
    serve(withoutDay(board, 1));
    ASSERT_EQ(once({"--notify-format", c.queuedAs}).status, 0);
    serve(board);
    hook.failNext(1000);
    const Exit failed = once({"--notify-format", c.queuedAs});
    ASSERT_EQ(failed.status, kTryLater) << failed.err;
    ASSERT_EQ(hook.posts().size(), before + 1);
    const std::string firstAttempt = hook.posts().back().body;

    hook.failNext(0);
    std::vector<MemberSpec> joined = board;
    joined.push_back({"999", "Newcomer", 0, {}});
    serve(joined);  // one more change, queued by the restart
    clock += 1h;
    const Exit restarted = once({"--notify-format", c.restartedAs});
    ASSERT_EQ(restarted.status, 0) << restarted.err;
    EXPECT_THAT(restarted.err,
                HasSubstr(plural(static_cast<std::int64_t>(c.messages), "message") + " queued as " +
                          c.queuedAs + (c.messages == 1 ? " goes" : " go") +
                          " out as queued; --notify-format " + c.restartedAs));
    const std::vector<WebhookPost> all = hook.posts();
    const std::vector<WebhookPost> posts(all.begin() + static_cast<std::ptrdiff_t>(before),
                                         all.end());
    ASSERT_EQ(posts.size(), 1 + c.messages + 1);
    EXPECT_EQ(posts[1].body, firstAttempt);  // the failed one again, as it was
    std::vector<std::string> lines;
    for (std::size_t i = 1; i < posts.size(); ++i) {
      const auto [text, limit] = textAndLimit(posts[i]);
      EXPECT_LE(text.size(), limit) << i;
      const bool queued = i <= c.messages;
      EXPECT_EQ(limit, (queued ? c.queuedAs : c.restartedAs) == "discord" ? 2000U : 40000U) << i;
      if (queued) {
        for (std::string& line : linesOf(text)) lines.push_back(std::move(line));
      }
    }
    std::vector<std::string> wanted;
    const std::string bold = c.queuedAs == "discord" ? "**" : "*";
    for (const ExpectedStar& star : expectedStars(board)) wanted.push_back(star.line(bold));
    EXPECT_EQ(lines, wanted);
  }
}

// A state file of the first schema, with a change still queued: it is migrated and keeps it.
TEST_F(AnnounceTest, StateOfTheFirstSchemaIsMigrated) {
  makeOldState({
      "CREATE TABLE boards (board TEXT NOT NULL, year INTEGER NOT NULL, data TEXT NOT NULL,"
      " PRIMARY KEY (board, year))",
      "CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, board TEXT NOT NULL,"
      " year INTEGER NOT NULL, payload TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,"
      " next_attempt_at INTEGER NOT NULL DEFAULT 0)",
      "CREATE INDEX outbox_by_board ON outbox (board, year, seq)",
      "CREATE TABLE stopped (board TEXT NOT NULL, year INTEGER NOT NULL,"
      " PRIMARY KEY (board, year))",
      R"(INSERT INTO outbox (board, year, payload) VALUES ('123', 2021, '{"kind":"joined",)"
      R"("board":"123","year":2021,"member_key":"9","id":9,"name":"Old","old_name":null,)"
      R"("day":null,"part":null,"at":null,"star_index":null,"stars":0,"local_score":0}'))",
      "PRAGMA user_version = 1",
  });

  serve({kAda});
  clockAt(kNineOnDay10 + 60);
  const Exit run = once({"--summary-at", "09:00"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_THAT(hook.posts(), SizeIs(2));
  EXPECT_EQ(messages("slack")[0], "*Old* joined the board");
  EXPECT_THAT(messages("slack")[1], ::testing::StartsWith("*Summary of board 123 on 2021-12-10*"));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(state.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* version = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(version, 0), 5);
  sqlite3_finalize(version);
  sqlite3_close(db);
}

}  // namespace
