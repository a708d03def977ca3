#pragma once

// The watcher's state in one SQLite file: the last board stored per board and year, and the
// outbox of messages not yet delivered, in the order they must go out, each as it is posted.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kestry/error.h>
#include <kestry/leaderboard.h>

#include "descriptor.h"
#include "watch/outbox_text.h"

namespace kestry::app {

// One message waiting in the outbox.
struct OutboxEntry {
  std::int64_t seq = 0;
  std::string kind;     // as OutboxMessage::kind, for log lines
  std::string payload;  // the body to POST, as it was queued
  std::int64_t attempts = 0;
  std::chrono::sys_seconds nextAttemptAt{};
  std::string board;  // whose message it is
};

// How many entries wait that were queued in one format.
struct WaitingInFormat {
  ChatFormat format = ChatFormat::Slack;
  std::int64_t count = 0;
};

// The messages an outbox entry of schema 3 or before announces (oldEntryMessages, for the
// format of the run that migrates the file).
using OldEntryMessages = std::function<Result<std::vector<OutboxMessage>>(std::string_view entry)>;

class State {
 public:
  // Opens the file as lockStateFile does (state_file.h), creating it with mode 0600 and missing
  // directories with 0700, and holds its lock until the state goes. An existing file that group
  // or others may access is refused: it holds who earned what on a private board. A file of an
  // older schema is migrated; the entries it has queued become the messages `oldEntries` makes
  // of them, in their order (an entry that does not read is kept, to be dropped when its turn
  // comes), and a file that holds some cannot be migrated without it.
  static Result<State> open(const std::filesystem::path& file,
                            const OldEntryMessages& oldEntries = {});

  // The board last stored for this board and year, if any.
  Result<std::optional<Leaderboard>> loadBoard(std::string_view board, std::int64_t year);

  // Whether a board of this id and year was ever stored.
  Result<bool> holdsBoard(std::string_view board, std::int64_t year);

  // In one transaction: stores `latest` as the board of this board and year, appends one outbox
  // entry per message, in order, and records `polledAt` as the board's last poll (lastPoll).
  // Either all of it is there afterwards or none of it.
  // A board the service sent after the session's expiry mark clears the mark.
  Result<void> commitPoll(std::string_view board, std::int64_t year, const Leaderboard& latest,
                          const std::vector<OutboxMessage>& messages,
                          std::chrono::system_clock::time_point polledAt);

  // Marks the session as expired at `expiredAt` and appends the notice that the watcher stopped,
  // unless the mark is there already: once per expiry, whatever runs and restarts follow.
  // Returns whether it was appended.
  Result<bool> appendStopNotice(std::string_view board, std::int64_t year,
                                const OutboxMessage& notice,
                                std::chrono::system_clock::time_point expiredAt);

  // Whether the daily summary of this board for the local date `localDate` (YYYY-MM-DD), or for
  // a later one, is queued already: a zone moved west or a clock stepped back must not post a
  // date again.
  Result<bool> summaryDone(std::string_view board, std::string_view localDate);

  // In one transaction, unless summaryDone: records `localDate` as the board's last summary and
  // appends its entries. Returns whether it was appended.
  Result<bool> appendSummary(std::string_view board, std::int64_t year, std::string_view localDate,
                             const std::vector<OutboxMessage>& messages);

  // The oldest entry of these boards, of any year, which must go out before any other: one
  // outbox for all the boards of a run keeps each board's order.
  Result<std::optional<OutboxEntry>> head(const std::vector<std::string>& boards);
  Result<void> remove(std::int64_t seq);
  Result<void> postpone(std::int64_t seq, std::int64_t attempts,
                        std::chrono::sys_seconds nextAttemptAt);

  // How many entries of these boards wait, of any year.
  Result<std::int64_t> pending(const std::vector<std::string>& boards);

  // The entries of these boards that wait, counted by the format they were queued in.
  Result<std::vector<WaitingInFormat>> waitingByFormat(const std::vector<std::string>& boards);

  // Records `at` as the board's last poll, for one that failed (commitPoll records the others).
  Result<void> notePoll(std::string_view board, std::chrono::system_clock::time_point at);

  // When the board was last polled, if it was: how a restarted watcher keeps to the schedule of
  // the one before.
  Result<std::optional<std::chrono::system_clock::time_point>> lastPoll(std::string_view board);

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  State(sqlite3* db, Descriptor lock) : lock(std::move(lock)), db(db) {}
  // Declared first so that it goes last: closing any descriptor of the file would drop the
  // locks SQLite holds on it.
  Descriptor lock;
  std::unique_ptr<sqlite3, Close> db;
};

// The board as compact JSON, and back: all that Changes looks at, per-day stars included.
std::string boardToJson(const Leaderboard& board);
Result<Leaderboard> boardFromJson(std::string_view text);

}  // namespace kestry::app
