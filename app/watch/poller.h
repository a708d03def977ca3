#pragma once

// One poll of the watcher: the board fetched, the failure classified by its kind, the changes
// since the board stored, and the new board committed together with its outbox entries.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <kestry/kestry.h>

#include "watch/announcement.h"
#include "watch/schedule.h"
#include "watch/state.h"

namespace kestry::app {

struct PollSettings {
  std::string board;
  bool announceExisting = false;  // the first poll of a board and year announces its stars
  ChatFormat format = ChatFormat::Slack;
  Grouping grouping = Grouping::Poll;
};

enum class PollOutcome : std::uint8_t {
  Done,         // the board was stored and its changes queued
  Retry,        // it failed in a way the next poll may not: logged
  Expired,      // the service no longer takes the session
  Hopeless,     // no later poll can do better ("Invalid Year"): logged and printed
  Interrupted,  // a stop signal is pending
};

class Poller {
 public:
  Poller(Kestry& client, State& state, StateBackoff& stateBackoff, PollSettings settings,
         std::function<std::chrono::steady_clock::time_point()> steadyNow);

  // Polls the board of `year`; `jitter` (0 to 1) spreads the backoff of a state failure.
  PollOutcome poll(std::int64_t year, double jitter);

 private:
  [[nodiscard]] std::vector<std::string> entriesFor(const std::optional<Leaderboard>& stored,
                                                    const Leaderboard& latest, std::int64_t year,
                                                    std::string& summary) const;

  Kestry& client;
  State& state;
  StateBackoff& stateBackoff;
  PollSettings settings;
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
};

}  // namespace kestry::app
