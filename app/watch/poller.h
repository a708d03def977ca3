#pragma once

// One poll of the watcher: the board fetched, the changes since the board stored, and the new
// board committed together with its outbox messages. What came of it is returned, for the
// watcher to act on: a failed fetch as the failure table has it, a state file that failed as
// the step that failed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/board_feed.h"
#include "common/failure.h"
#include "watch/announcement.h"
#include "watch/schedule.h"
#include "watch/state.h"

namespace kestry::app {

struct PollSettings {
  std::string board;
  bool announceExisting = false;  // the first poll of a board and year announces its stars
  ChatFormat format = ChatFormat::Slack;
  Grouping grouping = Grouping::Poll;
  std::string title;  // the board's name in the chat, with several boards (AnnouncementSettings)
};

struct PollResult {
  enum class Kind : std::uint8_t {
    Stored,       // the board was stored and its changes queued: logged
    FetchFailed,  // the board could not be had: `failure` says why and what comes next
    StateFailed,  // the state file failed: `state` says how
    Interrupted,  // a stop signal is pending
  };
  Kind kind = Kind::Stored;
  std::optional<Failure> failure;
  StateUse state;
};

class Poller {
 public:
  Poller(BoardFeed& feed, State& state, PollSettings settings);

  // Polls the board of `year`.
  PollResult poll(std::int64_t year);

 private:
  [[nodiscard]] std::vector<OutboxMessage> messagesFor(const std::optional<Leaderboard>& stored,
                                                       const Leaderboard& latest, std::int64_t year,
                                                       std::string& summary) const;

  BoardFeed& feed;
  State& state;
  PollSettings settings;
};

}  // namespace kestry::app
