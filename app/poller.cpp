/*
 * Carries out one poll of a board: fetches it, compares it with the copy kept in the state, and
 * commits the new copy together with the messages its changes call for. A failed fetch goes
 * through classify, which logs it and picks the outcome for the caller; a failed load or commit of
 * the state lengthens the wait kept in stateBackoff instead. The poll itself posts nothing: the
 * messages are handed to the state as entries.
 */
#include "poller.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "chat_text.h"
#include "common.h"
#include "common/failure.h"
#include "output.h"
#include "star_places.h"
#include "watch_clock.h"

namespace kestry::app {
namespace {

// What a failed fetch means for the watcher, by its kind: the message is only logged.
PollOutcome classify(const Failure& failure, const std::string& where) {
  const std::string failed = "poll of " + where + " failed: " + failure.cause;
  switch (failure.action) {
    case FailureAction::SessionEnded:
      logLine(failed + "; the session is no longer valid");
      return PollOutcome::Expired;
    case FailureAction::Stop:
      logLine(failed);
      printError(failure.message);
      return PollOutcome::Hopeless;
    case FailureAction::Interrupted:
      return PollOutcome::Interrupted;
    case FailureAction::Retry:
      break;
  }
  logLine(failed + "; trying again at the next poll");
  return PollOutcome::Retry;
}

}  // namespace

Poller::Poller(Kestry& client, State& state, StateBackoff& stateBackoff, PollSettings settings,
               std::function<std::chrono::steady_clock::time_point()> steadyNow)
    : client(client),
      state(state),
      stateBackoff(stateBackoff),
      settings(std::move(settings)),
      steadyNow(std::move(steadyNow)) {}

std::vector<std::string> Poller::entriesFor(const std::optional<Leaderboard>& stored,
                                            const Leaderboard& latest, std::int64_t year,
                                            std::string& summary) const {
  // Nothing is announced, yet poll still commits the board, so the next poll has a copy to compare
  // with.
  if (!stored && !settings.announceExisting) {
    summary = "first poll, nothing announced";
    return {};
  }
  std::vector<Change> changes;
  if (stored) {
    changes = Changes(*stored, latest);
  } else {
    // Against an empty board, everything already on the latest one counts as a change; only the
    // stars are kept.
    for (Change& change : Changes(Leaderboard{}, latest)) {
      if (change.Kind == ChangeKind::Star) {
        changes.push_back(std::move(change));
      }
    }
  }
  const std::vector<StarPlace> places = placesOf(changes, latest, year);
  std::vector<std::string> entries = announcementEntries(
      changes, places, {settings.board, year, settings.format, settings.grouping});
  // Grouping can fold several changes into one message. The message count is added only when it
  // differs: 5 changes in 2 entries mention it, 5 in 5 do not.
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

PollOutcome Poller::poll(std::int64_t year, double jitter) {
  const std::string where = boardLabel(settings.board, year);
  // Read before the request, so that failureOf gets the time of asking, not that of the answer.
  const auto asked = watchClock()->WallNow();
  Result<std::shared_ptr<Leaderboard>> fetched = client.GetLeaderboard(year);
  if (!fetched) {
    return classify(failureOf(fetched.error(), {where, asked}), where);
  }
  const Leaderboard& latest = **fetched;
  const auto stateFailed = [&](const Error& error) {
    const std::chrono::seconds wait = stateBackoff.failed(steadyNow(), jitter);
    logLine("poll of " + where + " failed: " + error.message +
            "; the state file is left alone for " + std::to_string(wait.count()) +
            " s, the board asked for again at the next poll");
    return PollOutcome::Retry;
  };
  Result<std::optional<Leaderboard>> stored = state.loadBoard(settings.board, year);
  if (!stored) {
    return stateFailed(stored.error());
  }
  std::string summary;
  const std::vector<std::string> entries = entriesFor(*stored, latest, year, summary);
  // Board and entries go in one call: a board stored without its entries would become the base of
  // the next comparison, and its changes would never be announced.
  if (Result<void> committed = state.commitPoll(settings.board, year, latest, entries);
      !committed) {
    return stateFailed(committed.error());
  }
  // Only a load and a commit that both worked end the wait; a load alone does not.
  stateBackoff.succeeded();
  const bool cached = latest.LastFetch.Source == BoardSource::DiskCache;
  logLine("polled " + where + ": " + std::to_string(latest.Members.size()) + " members, " +
          summary + (cached ? " (the board kept on disk)" : ""));
  return PollOutcome::Done;
}

}  // namespace kestry::app
