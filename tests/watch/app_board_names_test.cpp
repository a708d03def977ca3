// With several boards, every message names its board, in each chat format: the announcements
// line by line, the stop notice and the summary's heading; with one board none does. The
// messages are made directly: pure functions, no process.

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "watch/announcement.h"
#include "watch/payload.h"
#include "watch/summary.h"

namespace {

namespace json = boost::json;
using kestry::app::AnnouncementSettings;
using kestry::app::ChatFormat;
using kestry::app::Grouping;
using kestry::app::OutboxMessage;
using kestry::app::StarPlace;

// Grace comes first because the expected texts list her first, and the JSON case sees her alone.
// Linus is a copy of her change, so the two differ only in key, ID and name.
std::vector<kestry::Change> twoJoins() {
  kestry::Change grace;
  grace.Kind = kestry::ChangeKind::Joined;
  grace.MemberKey = "202";
  grace.ID = 202;
  grace.Name = "Grace";
  kestry::Change linus = grace;
  linus.MemberKey = "303";
  linus.ID = 303;
  linus.Name = "Linus";
  return {grace, linus};
}

// What the chat shows of a message: slack's text, discord's content, json's text.
std::string shown(const OutboxMessage& message) {
  const json::object body = json::parse(message.payload).as_object();
  // A payload with neither key makes at() throw, so a body of the wrong shape fails the test
  // instead of being compared as empty text.
  return json::value_to<std::string>(body.contains("content") ? body.at("content")
                                                              : body.at("text"));
}

struct NameCase {
  const char* name;
  ChatFormat format;
  std::string title;  // empty: a run of one board
  std::string grouped;
  std::string stopped;
  std::string heading;
};

TEST(BoardNames, EachMessageNamesItsBoardInEachFormat) {
  // The markup title shows the replacements: < and > become entities, * becomes a full-width
  // asterisk, and the newline becomes U+FFFD, the bytes EF BF BD. Those literals are split before
  // the B because a hex escape takes in each hex digit that follows, so \xBDB would be read as one
  // value. The stop notice keeps board 123 beside the title.
  const NameCase cases[] = {
      {"one board, slack", ChatFormat::Slack, "",
       "*Grace* joined the board\n*Linus* joined the board",
       "kestry watch stopped: the session for board 123 is no longer valid",
       "*Summary of board 123 on 2021-12-10*"},
      {"slack", ChatFormat::Slack, "Team A",
       "[Team A] *Grace* joined the board\n[Team A] *Linus* joined the board",
       "kestry watch stopped watching Team A: the session for board 123 is no longer valid",
       "*Summary of Team A on 2021-12-10*"},
      {"discord", ChatFormat::Discord, "Team A",
       "[Team A] **Grace** joined the board\n[Team A] **Linus** joined the board",
       "kestry watch stopped watching Team A: the session for board 123 is no longer valid",
       "**Summary of Team A on 2021-12-10**"},
      {"json", ChatFormat::Json, "Team A", "[Team A] Grace joined the board",
       "kestry watch stopped watching Team A: the session for board 123 is no longer valid",
       "Summary of Team A on 2021-12-10"},
      // A title is the user's, but it neither formats nor mentions nor breaks a line.
      {"slack, a title with markup", ChatFormat::Slack, "<!channel> *A*\nB",
       "[&lt;!channel&gt; ＊A＊\xEF\xBF\xBD"
       "B] *Grace* joined the board\n"
       "[&lt;!channel&gt; ＊A＊\xEF\xBF\xBD"
       "B] *Linus* joined the board",
       "kestry watch stopped watching &lt;!channel&gt; ＊A＊\xEF\xBF\xBD"
       "B: the session for "
       "board 123 is no longer valid",
       "*Summary of &lt;!channel&gt; ＊A＊\xEF\xBF\xBD"
       "B on 2021-12-10*"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<kestry::Change> changes = twoJoins();
    const std::vector<StarPlace> places(changes.size());
    // Grouping by poll puts both joins into one Slack or Discord message, a line each. JSON's
    // first message holds Grace's join alone, which is why its expected text has no second line.
    const std::vector<OutboxMessage> grouped = kestry::app::announcementMessages(
        changes, places, AnnouncementSettings{"123", 2021, c.format, Grouping::Poll, c.title});
    // This has to be an ASSERT: front() on an empty vector is undefined, and an EXPECT would carry
    // on to it.
    ASSERT_FALSE(grouped.empty());
    EXPECT_EQ(shown(grouped.front()), c.grouped);
    EXPECT_EQ(shown(kestry::app::stopMessage("123", 2021, c.format, c.title)), c.stopped);

    // An empty leaderboard is enough here, since a summary must still come out and only its
    // heading is compared.
    const std::vector<OutboxMessage> summary = kestry::app::summaryMessages(
        kestry::Leaderboard{}, "123", 2021, "2021-12-10",
        std::chrono::sys_seconds{std::chrono::seconds(1639126800)}, c.format, c.title);
    ASSERT_FALSE(summary.empty());
    const std::string text = shown(summary.front());
    // Without a newline find gives npos and substr takes the whole text, so a summary of a heading
    // alone compares too. A newline let through from the title would cut the heading short and
    // fail here.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.heading);

    // JSON also carries the title in a field of its own, so a reader need not take it out of the
    // text.
    if (c.format == ChatFormat::Json) {
      const json::object body = json::parse(grouped.front().payload).as_object();
      EXPECT_EQ(body.at("board_title"), json::value(c.title));
    }
  }
}

}  // namespace
