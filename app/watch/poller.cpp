/*
 * Carries out one poll of a board: fetches the latest state, loads the board stored before, turns
 * the differences into messages, and commits the new board and those messages in one call. The
 * order matters, because the comparison needs the old board before the new one is committed. A
 * failed fetch or state call ends the poll early, and the PollResult tells the two apart.
 */
#include "watch/poller.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/failure.h"
#include "common/options.h"
#include "common/output.h"
#include "watch/chat_text.h"
#include "watch/star_places.h"

namespace kestry::app {

Poller::Poller(BoardFeed& feed, State& state, PollSettings settings)
    : feed(feed), state(state), settings(std::move(settings)) {}

// Builds the messages for the step from `stored` to `latest` and sets `summary` to the part of the
// log line that tells what was found. It writes nothing itself; poll commits what it returns.
std::vector<OutboxMessage> Poller::messagesFor(const std::optional<Leaderboard>& stored,
                                               const Leaderboard& latest, std::int64_t year,
                                               std::string& summary) const {
  // Even with nothing to announce, poll still commits the board, so the next poll has something to
  // compare with.
  if (!stored && !settings.announceExisting) {
    summary = "first poll, nothing announced";
    return {};
  }
  std::vector<Change> changes;
  if (stored) {
    changes = Changes(*stored, latest);
  } else {
    // Compared with an empty board everything on the latest one is new, so only the stars are
    // kept; otherwise every member would be announced as joining.
    for (Change& change : Changes(Leaderboard{}, latest)) {
      if (change.Kind == ChangeKind::Star) {
        changes.push_back(std::move(change));
      }
    }
  }
  // places[i] belongs to changes[i], so neither vector may be reordered or filtered alone from
  // here on.
  const std::vector<StarPlace> places = placesOf(changes, latest, year);
  std::vector<OutboxMessage> entries = announcementMessages(
      changes, places, {settings.board, year, settings.format, settings.grouping, settings.title});
  // The message count is mentioned only where it differs from the number of changes: five changes
  // grouped into two messages read "5 changes in 2 messages".
  const std::string messages =
      entries.size() == changes.size()
          ? ""
          : " in " + plural(static_cast<std::int64_t>(entries.size()), "message", "messages");
  if (stored) {
    summary = plural(static_cast<std::int64_t>(changes.size()), "change", "changes") + messages;
  } else {
    summary = "first poll, " + std::to_string(changes.size()) +
              " stars already earned to announce" + messages;
  }
  return entries;
}

PollResult Poller::poll(std::int64_t year) {
  const std::string where = boardLabel(settings.board, year);
  // Taken before the fetch, so that the failure is judged from when the board was asked for, not
  // from when the answer came.
  const auto asked = commandClock()->WallNow();
  Result<std::shared_ptr<Leaderboard>> fetched = feed.get(year);
  // Shared by the three state calls below: each failure leaves the fetched board uncommitted, and
  // the next poll asks for it again.
  const auto stateFailed = [&](const Error& error) {
    return PollResult{PollResult::Kind::StateFailed, std::nullopt,
                      StateUse::failure("poll of " + where + " failed: " + error.message,
                                        ", the board asked for again at the next poll")};
  };
  if (!fetched) {
    // Whether the board was ever had decides what a refusal means.
    const Result<bool> held = state.holdsBoard(settings.board, year);
    if (!held) {
      return stateFailed(held.error());
    }
    Failure failure = failureOf(fetched.error(), {where, asked, false, !*held});
    if (failure.action == FailureAction::Interrupted) {
      return {PollResult::Kind::Interrupted, std::nullopt, {}};
    }
    return {PollResult::Kind::FetchFailed, std::move(failure), {}};
  }
  const Leaderboard& latest = **fetched;
  Result<std::optional<Leaderboard>> stored = state.loadBoard(settings.board, year);
  if (!stored) {
    return stateFailed(stored.error());
  }
  std::string summary;
  const std::vector<OutboxMessage> entries = messagesFor(*stored, latest, year, summary);
  // The success line is logged only after this commit, so it never reports messages that were not
  // queued.
  if (Result<void> committed =
          state.commitPoll(settings.board, year, latest, entries, commandClock()->WallNow());
      !committed) {
    return stateFailed(committed.error());
  }
  const bool cached = latest.LastFetch.Source == BoardSource::DiskCache;
  logLine("polled " + where + ": " + std::to_string(latest.Members.size()) + " members, " +
          summary + (cached ? " (the board kept on disk)" : ""));
  // The true reports that a write to the state file went through, which is what can end its
  // backoff.
  return {PollResult::Kind::Stored, std::nullopt, StateUse{true, std::nullopt}};
}

}  // namespace kestry::app
