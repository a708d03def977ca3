/*
 * Keeps a watcher's boards, outbox, expiry marks, summary dates and poll times in one SQLite
 * database, and turns boards into JSON text and back. State::open takes the file lock, opens the
 * connection, sets its modes and brings the schema up to date before it hands out a State.
 * Database access goes through Statement, which binds values in order and remembers the first
 * failure until the statement is stepped. Writes that belong together run inside a Transaction,
 * and appendEntry joins the one its caller has open. Messages flow from commitPoll,
 * appendStopNotice and appendSummary into the outbox table, from where head reads the oldest, and
 * remove or postpone settles it by its seq.
 */
#include "watch/state.h"

#include <boost/json.hpp>

#include <utility>

#include "watch/state_file.h"

namespace kestry::app {
namespace {

namespace json = boost::json;

constexpr int kSchemaVersion = 5;
// Another watcher or a reader of the same file holds a lock only for a moment.
constexpr int kBusyTimeoutMs = 10000;

// The unexpected value converts to a Result of whatever type the caller returns, so one helper
// serves them all.
tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error{std::move(message)});
}

// SQLite keeps only the message of the latest call on the connection, so call this right after the
// failure, before anything else uses db. The text is copied here, and a later finalize or rollback
// cannot change it.
tl::unexpected<Error> failDb(sqlite3* db) {
  return fail(std::string("state file: ") + sqlite3_errmsg(db));
}

// One prepared statement; values are only ever bound, never spliced into the text.
class Statement {
 public:
  // A failed prepare is not reported here. It leaves stmt null, the binds then skip SQLite, and
  // step gives SQLITE_ERROR, so the connection still holds the prepare's message when run or the
  // caller asks failDb for it.
  Statement(sqlite3* db, const char* sql) : db(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      stmt = nullptr;
    }
  }
  // A copy would finalize the same sqlite3_stmt twice, so a Statement stays where it was made.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }

  [[nodiscard]] bool ok() const { return stmt != nullptr && good; }

  // Each call fills the next "?" from left to right, so the order of the binds must follow the
  // order in the SQL. After one failure good stays false and later binds do nothing, which lets
  // callers chain them and check only the final step. SQLITE_TRANSIENT makes SQLite take its own
  // copy, so the text may be a temporary, such as the result of boardToJson.
  Statement& bind(std::string_view text) {
    ++index;
    good = good && stmt != nullptr &&
           sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Statement& bind(std::int64_t value) {
    ++index;
    good = good && stmt != nullptr && sqlite3_bind_int64(stmt, index, value) == SQLITE_OK;
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE, or an error code.
  int step() { return ok() ? sqlite3_step(stmt) : SQLITE_ERROR; }

  // Runs a statement that returns no rows.
  Result<void> run() {
    if (step() != SQLITE_DONE) {
      return failDb(db);
    }
    return {};
  }

  // Columns count from 0, unlike the parameters, which count from 1. Valid only while the last
  // step gave SQLITE_ROW.
  [[nodiscard]] std::int64_t integer(int column) const {
    return sqlite3_column_int64(stmt, column);
  }
  [[nodiscard]] std::string text(int column) const {
    // The text is asked for before its length, because sqlite3_column_bytes then counts the bytes
    // of that same UTF-8 form. A NULL column reads as an empty string, and the copy outlives the
    // next step, which would invalidate SQLite's pointer.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return data == nullptr
               ? std::string()
               : std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  }

 private:
  sqlite3* db;
  sqlite3_stmt* stmt = nullptr;
  // Raised before each bind, so the first value goes to parameter 1.
  int index = 0;
  bool good = true;
};

Result<void> exec(sqlite3* db, const char* sql) { return Statement(db, sql).run(); }

// "?, ?, ?" for a list of `count` values, each bound; at most kMostBoards of them.
std::string placeholders(std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    list += i == 0 ? "?" : ", ?";
  }
  // With no values the condition becomes "board IN (NULL)", which is true for no row: head then
  // finds nothing and pending counts 0. A count of 3 gives "?, ?, ?".
  return list.empty() ? "NULL" : list;
}

// Continues from the statement's current index, so values bound earlier keep their places. The
// number of values must be the count given to placeholders.
void bindAll(Statement& statement, const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    statement.bind(value);
  }
}

// Rolls back unless committed, so that an early return leaves nothing half written.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    // Still true after a failed commit, so that a transaction SQLite left open is ended as well.
    // The rollback's own result is dropped, since a destructor has no way to return it.
    if (open) {
      static_cast<void>(exec(db, "ROLLBACK"));
    }
  }
  // Takes the write lock at once, so that two writers wait for each other instead of failing
  // half way with a lock they cannot upgrade.
  Result<void> begin() {
    Result<void> begun = exec(db, "BEGIN IMMEDIATE");
    // Stays false when BEGIN fails, so the destructor does not send a ROLLBACK for a transaction
    // this object did not start.
    open = begun.has_value();
    return begun;
  }
  Result<void> commit() {
    Result<void> done = exec(db, "COMMIT");
    open = !done.has_value();
    return done;
  }

 private:
  sqlite3* db;
  bool open = false;
};

// Leaves seq to AUTOINCREMENT, so the order of the calls is the order of delivery. It opens no
// transaction of its own: callers that add several entries, or an entry along with a mark, must
// have begun one. A new message starts with no attempts and is due at once, as 0 is the epoch.
Result<void> appendEntry(sqlite3* db, std::string_view board, std::int64_t year,
                         const OutboxMessage& message, std::int64_t attempts = 0,
                         std::int64_t nextAttemptAt = 0) {
  return Statement(db,
                   "INSERT INTO outbox (board, year, kind, format, payload, attempts,"
                   " next_attempt_at) VALUES (?, ?, ?, ?, ?, ?, ?)")
      .bind(board)
      .bind(year)
      .bind(message.kind)
      .bind(formatName(message.format))
      .bind(message.payload)
      .bind(attempts)
      .bind(nextAttemptAt)
      .run();
}

// Version 4: each entry the message it posts, as the run that queued it made it. The entries of
// before become the messages they announce, made now, in their order; the first message of an
// entry keeps its attempts and its next attempt.
Result<void> keepMessages(sqlite3* db, const OldEntryMessages& oldEntries,
                          const std::filesystem::path& file) {
  // The old table is moved aside first because the new one takes its name. Its index keeps the
  // name outbox_by_board through the rename, so it must be dropped before the index of the new
  // table can be created.
  for (const char* sql : {
           "ALTER TABLE outbox RENAME TO outbox_announced",
           "DROP INDEX outbox_by_board",
           "CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, board TEXT NOT NULL,"
           " year INTEGER NOT NULL, kind TEXT NOT NULL, format TEXT NOT NULL,"
           " payload TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,"
           " next_attempt_at INTEGER NOT NULL DEFAULT 0)",
           "CREATE INDEX outbox_by_board ON outbox (board, year, seq)",
       }) {
    if (Result<void> done = exec(db, sql); !done) {
      return done;
    }
  }
  Statement old(db,
                "SELECT board, year, payload, attempts, next_attempt_at FROM outbox_announced"
                " ORDER BY seq");
  int stepped = SQLITE_ROW;
  while ((stepped = old.step()) == SQLITE_ROW) {
    // Tested only once a row has turned up, so an old file with an empty outbox, or a newly
    // created one, migrates without oldEntries. The error makes migrate roll back, which restores
    // the renamed table.
    if (!oldEntries) {
      return fail("state file " + file.string() +
                  " holds messages of an older kestry, which only kestry watch can migrate");
    }
    const std::string board = old.text(0);
    const std::string payload = old.text(2);
    Result<std::vector<OutboxMessage>> messages = oldEntries(payload);
    // Running out of memory says nothing about the entry itself, so the migration is given up and
    // the entry is not stored as unreadable.
    if (!messages && messages.error().Kind == ErrorKind::OutOfMemory) {
      return tl::unexpected(messages.error());
    }
    if (!messages) {
      // Kept as it was, so that its turn drops it with the reason, as before.
      messages = std::vector<OutboxMessage>{{"entry", ChatFormat::Json, payload, {}}};
    }
    std::int64_t attempts = old.integer(3);
    std::int64_t nextAttemptAt = old.integer(4);
    // An entry with 3 attempts that becomes two messages gives the first 3 and its next attempt
    // time, and the second 0 and 0. If oldEntries returns an empty list, nothing is added and the
    // entry ends with the old table. The new rows get new seq values; only their order carries
    // over.
    for (const OutboxMessage& message : *messages) {
      if (Result<void> kept =
              appendEntry(db, board, old.integer(1), message, attempts, nextAttemptAt);
          !kept) {
        return kept;
      }
      attempts = 0;
      nextAttemptAt = 0;
    }
  }
  // The loop also ends on an error. Dropping the old table then would lose the entries not yet
  // read, so only SQLITE_DONE may pass. It also means the select is finished, as SQLite refuses to
  // drop a table that is still being read.
  if (stepped != SQLITE_DONE) {
    return failDb(db);
  }
  return exec(db, "DROP TABLE outbox_announced");
}

Result<void> migrate(sqlite3* db, const std::filesystem::path& file,
                     const OldEntryMessages& oldEntries) {
  // One transaction spans all the steps, the version number included, so a failure at any point
  // leaves the file at its earlier version. The write lock is taken before the version is read, so
  // of two processes that open an old file, the second sees what the first has done.
  Transaction transaction(db);
  if (Result<void> begun = transaction.begin(); !begun) {
    return begun;
  }
  // The inner block finalizes the version query before the schema changes, which a statement still
  // open on a row could block.
  std::int64_t found = 0;
  {
    Statement version(db, "PRAGMA user_version");
    if (version.step() != SQLITE_ROW) {
      return failDb(db);
    }
    found = version.integer(0);
  }
  // Nothing was written; the commit only gives the write lock back.
  if (found == kSchemaVersion) {
    return transaction.commit();
  }
  if (found > kSchemaVersion || found < 0) {
    return fail("state file " + file.string() + " has schema version " + std::to_string(found) +
                ", this kestry knows " + std::to_string(kSchemaVersion));
  }
  // SQLite gives a new database user_version 0. The tables are made here in their version 1 form
  // and then pass through each later step, so a new file and a migrated one end with the same
  // schema. A file found at version 3 runs only the steps for 4 and 5.
  if (found == 0) {
    for (const char* sql : {
             "CREATE TABLE boards (board TEXT NOT NULL, year INTEGER NOT NULL, data TEXT NOT NULL,"
             " PRIMARY KEY (board, year))",
             "CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, board TEXT NOT NULL,"
             " year INTEGER NOT NULL, payload TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,"
             " next_attempt_at INTEGER NOT NULL DEFAULT 0)",
             "CREATE INDEX outbox_by_board ON outbox (board, year, seq)",
             "CREATE TABLE stopped (board TEXT NOT NULL, year INTEGER NOT NULL,"
             " PRIMARY KEY (board, year))",
         }) {
      if (Result<void> done = exec(db, sql); !done) {
        return done;
      }
    }
  }
  // Version 2: the instant of the expiry, so that only a board the service sent after it clears
  // the mark; a mark from version 1 keeps instant 0 and is cleared by the next such board.
  if (found < 2) {
    if (Result<void> done =
            exec(db, "ALTER TABLE stopped ADD COLUMN since_ms INTEGER NOT NULL DEFAULT 0");
        !done) {
      return done;
    }
  }
  // Version 3: the local date of the last daily summary of each board, so that it goes out once
  // a day across restarts.
  if (found < 3) {
    if (Result<void> done = exec(
            db,
            "CREATE TABLE summaries (board TEXT NOT NULL PRIMARY KEY, last_date TEXT NOT NULL)");
        !done) {
      return done;
    }
  }
  if (found < 4) {
    if (Result<void> kept = keepMessages(db, oldEntries, file); !kept) {
      return kept;
    }
  }
  // Version 5: when each board was last polled, so that a restarted watcher keeps both each
  // board's interval and the spacing between the boards' requests.
  if (found < 5) {
    if (Result<void> done = exec(db,
                                 "CREATE TABLE polls (board TEXT NOT NULL PRIMARY KEY,"
                                 " polled_ms INTEGER NOT NULL)");
        !done) {
      return done;
    }
  }
  if (Result<void> done = exec(db, "PRAGMA user_version = 5"); !done) {
    return done;
  }
  return transaction.commit();
}

// Used for since_ms and polled_ms. The outbox's next_attempt_at and the times in the board JSON
// are whole seconds, so the two kinds must not be compared directly.
std::int64_t millisecondsOf(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// A star becomes [seconds since the epoch, index] and a missing one null, so each part keeps its
// position in the day's array.
json::value starToJson(const std::optional<Star>& star) {
  if (!star) {
    return nullptr;
  }
  return json::array{star->At.time_since_epoch().count(), star->Index};
}

// Throws when the value has another shape; boardFromJson catches that and returns it as an error.
std::optional<Star> starFromJson(const json::value& value) {
  if (value.is_null()) {
    return std::nullopt;
  }
  const json::array& pair = value.as_array();
  return Star{std::chrono::sys_seconds(std::chrono::seconds(pair.at(0).as_int64())),
              pair.at(1).as_int64()};
}

}  // namespace

Result<State> State::open(const std::filesystem::path& file, const OldEntryMessages& oldEntries) {
  // The lock comes before the connection, so the file is held before SQLite touches it. SQLite is
  // opened without its create flag and relies on lockStateFile having made the file.
  Result<Descriptor> locked = lockStateFile(file);
  if (!locked) {
    return tl::unexpected(std::move(locked.error()));
  }
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Takes over the handle before the result is checked, because SQLite usually returns one even
  // when opening fails, and it must still be closed. The error text below is built while state,
  // and so raw, is still alive.
  State state(raw, std::move(*locked));
  if (opened != SQLITE_OK) {
    return fail("cannot open state file " + file.string() + ": " +
                (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory"));
  }
  sqlite3* db = state.db.get();
  // Must precede the first statement, or a short lock held by another process would fail it at
  // once.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL lets a reader look while the watcher writes; FULL makes each commit survive a power
  // cut too, which a poll every 15 minutes can well afford.
  if (Statement wal(db, "PRAGMA journal_mode = WAL");
      wal.step() != SQLITE_ROW || wal.text(0) != "wal") {
    return fail("state file " + file.string() + ": cannot use WAL mode");
  }
  if (Result<void> done = exec(db, "PRAGMA synchronous = FULL"); !done) {
    return tl::unexpected(done.error());
  }
  if (Result<void> same = checkSameFile(state.lock, file); !same) {
    return tl::unexpected(std::move(same.error()));
  }
  if (Result<void> migrated = migrate(db, file, oldEntries); !migrated) {
    return tl::unexpected(migrated.error());
  }
  return state;
}

// No row gives an empty optional, while a stored board that does not decode is an error, so a
// caller cannot take a damaged board for a first poll.
Result<std::optional<Leaderboard>> State::loadBoard(std::string_view board, std::int64_t year) {
  Statement select(db.get(), "SELECT data FROM boards WHERE board = ? AND year = ?");
  select.bind(board).bind(year);
  const int stepped = select.step();
  if (stepped == SQLITE_DONE) {
    return std::optional<Leaderboard>();
  }
  if (stepped != SQLITE_ROW) {
    return failDb(db.get());
  }
  Result<Leaderboard> decoded = boardFromJson(select.text(0));
  if (!decoded) {
    return tl::unexpected(decoded.error());
  }
  return std::optional<Leaderboard>(std::move(*decoded));
}

// Does not read the data column, so it is also true for a board that loadBoard could not decode.
Result<bool> State::holdsBoard(std::string_view board, std::int64_t year) {
  Statement select(db.get(), "SELECT 1 FROM boards WHERE board = ? AND year = ?");
  select.bind(board).bind(year);
  const int stepped = select.step();
  if (stepped != SQLITE_DONE && stepped != SQLITE_ROW) {
    return failDb(db.get());
  }
  return stepped == SQLITE_ROW;
}

Result<void> State::commitPoll(std::string_view board, std::int64_t year, const Leaderboard& latest,
                               const std::vector<OutboxMessage>& messages,
                               std::chrono::system_clock::time_point polledAt) {
  sqlite3* handle = db.get();
  Transaction transaction(handle);
  if (Result<void> begun = transaction.begin(); !begun) {
    return begun;
  }
  Result<void> stored =
      Statement(handle, "INSERT OR REPLACE INTO boards (board, year, data) VALUES (?, ?, ?)")
          .bind(board)
          .bind(year)
          .bind(boardToJson(latest))
          .run();
  if (!stored) {
    return stored;
  }
  // A board from the disk cache, or one the service sent before the expiry, says nothing about
  // the session as it is now.
  if (latest.LastFetch.Source == BoardSource::Service) {
    // The comparison is strict: with a mark at 1500 ms, a board fetched at 1500 leaves it and one
    // at 1501 clears it. Once it is gone, the next expiry can queue a notice again.
    if (Result<void> cleared =
            Statement(handle, "DELETE FROM stopped WHERE board = ? AND year = ? AND since_ms < ?")
                .bind(board)
                .bind(year)
                .bind(millisecondsOf(latest.LastFetch.Wall))
                .run();
        !cleared) {
      return cleared;
    }
  }
  for (const OutboxMessage& message : messages) {
    if (Result<void> appended = appendEntry(handle, board, year, message); !appended) {
      return appended;
    }
  }
  // Polls are kept per board without the year, so this replaces the time noted for any year of the
  // same board.
  if (Result<void> noted =
          Statement(handle, "INSERT OR REPLACE INTO polls (board, polled_ms) VALUES (?, ?)")
              .bind(board)
              .bind(millisecondsOf(polledAt))
              .run();
      !noted) {
    return noted;
  }
  return transaction.commit();
}

Result<bool> State::appendStopNotice(std::string_view board, std::int64_t year,
                                     const OutboxMessage& notice,
                                     std::chrono::system_clock::time_point expiredAt) {
  sqlite3* handle = db.get();
  Transaction transaction(handle);
  if (Result<void> begun = transaction.begin(); !begun) {
    return tl::unexpected(begun.error());
  }
  if (Result<void> marked =
          Statement(handle,
                    "INSERT OR IGNORE INTO stopped (board, year, since_ms) VALUES (?, ?, ?)")
              .bind(board)
              .bind(year)
              .bind(millisecondsOf(expiredAt))
              .run();
      !marked) {
    return tl::unexpected(marked.error());
  }
  // An ignored insert counts 0 changes and a new mark 1. Read it before appendEntry, whose own
  // insert would overwrite the count. When a mark exists, its first instant stays.
  const bool fresh = sqlite3_changes(handle) == 1;
  if (fresh) {
    if (Result<void> appended = appendEntry(handle, board, year, notice); !appended) {
      return tl::unexpected(appended.error());
    }
  }
  if (Result<void> committed = transaction.commit(); !committed) {
    return tl::unexpected(committed.error());
  }
  return fresh;
}

Result<bool> State::summaryDone(std::string_view board, std::string_view localDate) {
  Statement select(db.get(), "SELECT last_date FROM summaries WHERE board = ?");
  select.bind(board);
  const int stepped = select.step();
  if (stepped == SQLITE_DONE) {
    return false;
  }
  if (stepped != SQLITE_ROW) {
    return failDb(db.get());
  }
  // Dates of the same width compare as text.
  return select.text(0) >= localDate;
}

Result<bool> State::appendSummary(std::string_view board, std::int64_t year,
                                  std::string_view localDate,
                                  const std::vector<OutboxMessage>& messages) {
  sqlite3* handle = db.get();
  Transaction transaction(handle);
  if (Result<void> begun = transaction.begin(); !begun) {
    return tl::unexpected(begun.error());
  }
  // Another run may have queued it since it was looked for.
  Result<bool> done = summaryDone(board, localDate);
  if (!done) {
    return tl::unexpected(done.error());
  }
  if (*done) {
    return false;
  }
  // The date is recorded even when messages is empty, so a day with nothing to post counts as
  // done.
  if (Result<void> marked =
          Statement(handle, "INSERT OR REPLACE INTO summaries (board, last_date) VALUES (?, ?)")
              .bind(board)
              .bind(localDate)
              .run();
      !marked) {
    return tl::unexpected(marked.error());
  }
  for (const OutboxMessage& message : messages) {
    if (Result<void> appended = appendEntry(handle, board, year, message); !appended) {
      return tl::unexpected(appended.error());
    }
  }
  if (Result<void> committed = transaction.commit(); !committed) {
    return tl::unexpected(committed.error());
  }
  return true;
}

// Does not look at next_attempt_at: a postponed entry is still returned, and it is up to the
// caller to wait for it, which keeps later messages from overtaking it. The columns are read in
// the order of OutboxEntry's members.
Result<std::optional<OutboxEntry>> State::head(const std::vector<std::string>& boards) {
  Statement select(db.get(),
                   ("SELECT seq, kind, payload, attempts, next_attempt_at, board FROM outbox"
                    " WHERE board IN (" +
                    placeholders(boards.size()) + ") ORDER BY seq LIMIT 1")
                       .c_str());
  bindAll(select, boards);
  const int stepped = select.step();
  if (stepped == SQLITE_DONE) {
    return std::optional<OutboxEntry>();
  }
  if (stepped != SQLITE_ROW) {
    return failDb(db.get());
  }
  return OutboxEntry{select.integer(0),
                     select.text(1),
                     select.text(2),
                     select.integer(3),
                     std::chrono::sys_seconds(std::chrono::seconds(select.integer(4))),
                     select.text(5)};
}

// Succeeds also when no entry has this seq, so removing one twice does no harm.
Result<void> State::remove(std::int64_t seq) {
  return Statement(db.get(), "DELETE FROM outbox WHERE seq = ?").bind(seq).run();
}

// Stores attempts as given and adds nothing to it, so the caller passes the new total. The entry
// keeps its seq and with it its place in the queue.
Result<void> State::postpone(std::int64_t seq, std::int64_t attempts,
                             std::chrono::sys_seconds nextAttemptAt) {
  return Statement(db.get(), "UPDATE outbox SET attempts = ?, next_attempt_at = ? WHERE seq = ?")
      .bind(attempts)
      .bind(static_cast<std::int64_t>(nextAttemptAt.time_since_epoch().count()))
      .bind(seq)
      .run();
}

Result<std::int64_t> State::pending(const std::vector<std::string>& boards) {
  Statement count(
      db.get(),
      ("SELECT count(*) FROM outbox WHERE board IN (" + placeholders(boards.size()) + ")").c_str());
  bindAll(count, boards);
  // An aggregate without GROUP BY gives one row even when nothing matches, so anything but
  // SQLITE_ROW is an error.
  if (count.step() != SQLITE_ROW) {
    return failDb(db.get());
  }
  return count.integer(0);
}

// Formats come in the order of their oldest waiting entry, and one with no entries is absent. Seq
// 4 in format A, 5 in B and 6 in A give A with 2, then B with 1.
Result<std::vector<WaitingInFormat>> State::waitingByFormat(
    const std::vector<std::string>& boards) {
  Statement select(db.get(), ("SELECT format, count(*) FROM outbox WHERE board IN (" +
                              placeholders(boards.size()) + ") GROUP BY format ORDER BY min(seq)")
                                 .c_str());
  bindAll(select, boards);
  std::vector<WaitingInFormat> waiting;
  int stepped = SQLITE_ROW;
  while ((stepped = select.step()) == SQLITE_ROW) {
    waiting.push_back({chatFormatOf(select.text(0)), select.integer(1)});
  }
  if (stepped != SQLITE_DONE) {
    return failDb(db.get());
  }
  return waiting;
}

Result<void> State::notePoll(std::string_view board, std::chrono::system_clock::time_point at) {
  return Statement(db.get(), "INSERT OR REPLACE INTO polls (board, polled_ms) VALUES (?, ?)")
      .bind(board)
      .bind(millisecondsOf(at))
      .run();
}

Result<std::optional<std::chrono::system_clock::time_point>> State::lastPoll(
    std::string_view board) {
  Statement select(db.get(), "SELECT polled_ms FROM polls WHERE board = ?");
  select.bind(board);
  const int stepped = select.step();
  if (stepped == SQLITE_DONE) {
    return std::optional<std::chrono::system_clock::time_point>();
  }
  if (stepped != SQLITE_ROW) {
    return failDb(db.get());
  }
  return std::optional<std::chrono::system_clock::time_point>(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(select.integer(0))));
}

std::string boardToJson(const Leaderboard& board) {
  json::object members;
  members.reserve(board.Members.size());
  for (const auto& [key, member] : board.Members) {
    json::array days;
    days.reserve(member.Days.size());
    for (const DayStars& day : member.Days) {
      // Day 3 with its first star at second 1700000000, index 5, and no second star is written as
      // [3,[1700000000,5],null].
      days.push_back(json::array{day.Day, starToJson(day.Parts[0]), starToJson(day.Parts[1])});
    }
    members[key] = json::object{
        {"id", member.ID},
        {"name", member.Name},
        {"stars", member.Stars},
        {"local_score", member.LocalScore},
        {"global_score", member.GlobalScore},
        {"last_star_ts", member.RawStarTs},
        {"last_star_at", member.LastStarTs.time_since_epoch().count()},
        {"days", std::move(days)},
    };
  }
  // Of LastFetch only the wall time is kept, cut to whole seconds, so a board read back is not
  // equal to the one stored in that field. The names used here must match those in boardFromJson;
  // a changed name makes boards already stored unreadable.
  return json::serialize(json::object{
      {"owner_id", board.OwnerID},
      {"event", board.Event},
      {"fetched_at",
       std::chrono::duration_cast<std::chrono::seconds>(board.LastFetch.Wall.time_since_epoch())
           .count()},
      {"members", std::move(members)},
  });
}

Result<Leaderboard> boardFromJson(std::string_view text) {
  boost::system::error_code error;
  json::value parsed = json::parse(text, error);
  if (error) {
    return fail("state file: a stored board does not read: " + error.message());
  }
  // Missing fields, wrong types and short arrays all throw from the at, as_ and value_to calls,
  // and the one handler turns them into an error. The board is returned only when complete, so no
  // caller sees a half filled one.
  try {
    const json::object& top = parsed.as_object();
    Leaderboard board;
    board.OwnerID = top.at("owner_id").as_int64();
    board.Event = json::value_to<std::string>(top.at("event"));
    board.LastFetch.Wall = std::chrono::system_clock::time_point(
        std::chrono::seconds(top.at("fetched_at").as_int64()));
    const json::object& members = top.at("members").as_object();
    board.Members.reserve(members.size());
    for (const auto& entry : members) {
      const json::object& fields = entry.value().as_object();
      Member member;
      member.ID = fields.at("id").as_int64();
      member.Name = json::value_to<std::string>(fields.at("name"));
      member.Stars = fields.at("stars").as_int64();
      member.LocalScore = fields.at("local_score").as_int64();
      member.GlobalScore = fields.at("global_score").as_int64();
      member.RawStarTs = json::value_to<std::string>(fields.at("last_star_ts"));
      member.LastStarTs =
          std::chrono::sys_seconds(std::chrono::seconds(fields.at("last_star_at").as_int64()));
      for (const json::value& day : fields.at("days").as_array()) {
        const json::array& parts = day.as_array();
        member.Days.push_back(DayStars{parts.at(0).as_int64(),
                                       {starFromJson(parts.at(1)), starFromJson(parts.at(2))}});
      }
      board.Members.emplace(std::string(entry.key()), std::move(member));
    }
    return board;
  } catch (const std::exception& e) {
    return fail(std::string("state file: a stored board does not read: ") + e.what());
  }
}

}  // namespace kestry::app
