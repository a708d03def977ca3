#include "watch/watch.h"

#include <curl/curl.h>
#include <csignal>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "common/board_feed.h"
#include "common/board_list.h"
#include "common/clock.h"
#include "common/failure.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/secret_file.h"
#include "user_agent.h"
#include "utc_text.h"
#include "watch/daily_summary.h"
#include "watch/deliverer.h"
#include "watch/notify.h"
#include "watch/notify_route.h"
#include "watch/old_entries.h"
#include "watch/payload.h"
#include "watch/poller.h"
#include "watch/schedule.h"
#include "watch/state.h"
#include "watch/summary.h"

namespace kestry::app {
namespace {

using std::chrono::seconds;

constexpr seconds kShortestInterval = BoardFeed::kServiceInterval;
// "900", "900s", "20m", "2h".
std::optional<seconds> parseInterval(std::string_view text) {
  std::int64_t count = 0;
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || count < 0) {
    return std::nullopt;
  }
  const std::string_view unit(rest, static_cast<std::size_t>(text.data() + text.size() - rest));
  std::int64_t scale = 0;
  if (unit.empty() || unit == "s") {
    scale = 1;
  } else if (unit == "m") {
    scale = 60;
  } else if (unit == "h") {
    scale = 3600;
  } else {
    return std::nullopt;
  }
  // Anything beyond a year is as good as a year, and cannot overflow later sums.
  constexpr std::int64_t kYear = 366LL * 24 * 3600;
  return seconds(count > kYear / scale ? kYear : count * scale);
}

// "1/s", "30/m": at most that many POSTs per second or minute, as the least time between two.
std::optional<std::chrono::milliseconds> parseRate(std::string_view text) {
  std::int64_t count = 0;
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  const std::string_view unit(rest, static_cast<std::size_t>(text.data() + text.size() - rest));
  if (error != std::errc() || count < 1) {
    return std::nullopt;
  }
  std::int64_t per = 0;
  if (unit == "/s") {
    per = 1000;
  } else if (unit == "/m") {
    per = std::int64_t{60} * 1000;
  } else {
    return std::nullopt;
  }
  // Rounded up, so that the rate is never exceeded; at least a millisecond apart.
  return std::chrono::milliseconds(std::max<std::int64_t>(1, per / count + (per % count != 0)));
}

// The stop signal a step saw pending, taken so that it does not end the process later; not a
// wait of the watcher's, so not through its clock.
int takePendingSignal() { return waitForStopSignal(std::chrono::milliseconds::zero()); }

// Messages waiting in another format than this run's go out as they were made: say so, since
// the webhook may now expect the other.
void noteOtherFormats(State& state, const std::vector<std::string>& boards, ChatFormat format) {
  Result<std::vector<WaitingInFormat>> waiting = state.waitingByFormat(boards);
  if (!waiting) {
    return;  // the first step that reads the outbox says why
  }
  for (const WaitingInFormat& queued : *waiting) {
    if (queued.format != format) {
      logLine(plural(queued.count, "message", "messages") + " queued as " +
              std::string(formatName(queued.format)) + (queued.count == 1 ? " goes" : " go") +
              " out as queued; --notify-format " + std::string(formatName(format)) +
              " makes those queued from now on");
    }
  }
}

int stopped(int signal) {
  logStopSignal(signal);
  return kExitOk;
}

// One board the watcher follows, with its own feed (its own session), poller, summary and
// schedule. Not moved once made: its poller holds its feed.
struct Followed {
  Followed(const BoardSettings& settings, std::string title, BoardFeed feed, State& state,
           const WatchOptions& options)
      : id(settings.id),
        title(std::move(title)),
        feed(std::move(feed)),
        poller(this->feed, state,
               PollSettings{id, options.announceExisting, chatFormatOf(options.notifyFormat),
                            options.group == "change" ? Grouping::Change : Grouping::Poll,
                            this->title}) {
    if (options.summaryAt) {
      summary.emplace(state, id, *options.summaryAt, chatFormatOf(options.notifyFormat),
                      this->title);
    }
  }
  Followed(const Followed&) = delete;
  Followed& operator=(const Followed&) = delete;
  Followed(Followed&&) = delete;
  Followed& operator=(Followed&&) = delete;
  ~Followed() = default;

  std::string id;
  std::string title;  // its name in the chat with several boards; empty with one
  BoardFeed feed;
  Poller poller;
  std::optional<DailySummary> summary;
  // Its own next poll, by its interval and what the service asked; none once it is no longer
  // polled in this run (refused, or its session ended).
  std::optional<std::chrono::steady_clock::time_point> due;
  std::int64_t lastYear = 0;
};

// The loop of the watcher: a poll when one is due, the summaries when they are, then the
// deliveries that are due, then a sleep until the next of any; every pass ends in a wait. The
// steps return what came of them; this alone acts on it, and alone keeps the state file's
// backoff. With several boards, one poll at a time, spaced evenly over the interval.
class Watcher {
 public:
  // `state` is the one the boards' pollers and summaries were made with.
  Watcher(const CommonOptions& common, const WatchOptions& options, State& state,
          std::vector<std::unique_ptr<Followed>> boards, bool someNotOpened);
  int run();

 private:
  double jitter() { return std::uniform_real_distribution<double>(0.0, 1.0)(random); }
  [[nodiscard]] bool stateReady() const { return backoff.ready(commandClock()->SteadyNow()); }
  [[nodiscard]] bool several() const { return boards.size() > 1; }
  // What the polls of a pass came to: the status the watcher ends with, or whether one failed.
  struct PollOutcome {
    std::optional<int> exitStatus;
    bool failed = false;
  };
  PollOutcome pollIfDue();
  PollOutcome poll(Followed& board);
  PollOutcome failedPoll(Followed& board, std::int64_t year, const Failure& failure);
  PollOutcome noneLeft();
  [[nodiscard]] std::optional<PollTurn> nextTurn() const;
  void startSchedule();
  int expired(Followed& board, std::int64_t year);
  void queueStopNotice(const Followed& board, std::int64_t year);
  std::optional<int> deliverWhatCan();
  int onceEnd(bool pollFailed, std::optional<std::chrono::steady_clock::time_point> nextAttempt);
  DeliveryOutcome deliver();
  void account(const StateUse& use);
  std::int64_t yearToPoll(Followed& board) const;

  const CommonOptions& common;
  const WatchOptions& options;
  State& state;
  std::vector<std::unique_ptr<Followed>> boards;
  std::vector<std::string> ids;
  std::mt19937_64 random;
  StateBackoff backoff;
  Deliverer deliverer;
  std::chrono::milliseconds spacing;
  // When the last poll of any board began: the next comes no sooner than `spacing` after it.
  std::optional<std::chrono::steady_clock::time_point> lastPoll;
  bool polledOnce = false;      // --once: every board had its poll
  bool oncePollFailed = false;  // --once: one of them failed in a way that passes
  bool someStopped = false;     // a board is no longer polled in this run
};

std::vector<std::string> idsOf(const CommonOptions& common) {
  std::vector<std::string> ids;
  ids.reserve(common.boards.size());
  for (const BoardSettings& board : common.boards) ids.push_back(board.id);
  if (ids.empty()) ids.push_back(common.board);
  return ids;
}

int Watcher::run() {
  for (;;) {
    const PollOutcome polled = pollIfDue();
    if (polled.exitStatus) {
      return *polled.exitStatus;
    }
    for (const std::unique_ptr<Followed>& board : boards) {
      if (board->summary && board->due && board->lastYear != 0 && stateReady()) {
        account(board->summary->queueIfDue(board->lastYear));
      }
    }
    const DeliveryOutcome delivered = deliver();
    if (delivered.kind == DeliveryOutcome::Kind::Interrupted) {
      return stopped(takePendingSignal());
    }
    if (delivered.kind == DeliveryOutcome::Kind::Refused) {
      printError(delivered.message);
      return kExitFailure;
    }
    // A --once run still keeps to the rate: it waits for each paced entry in turn, and its
    // status still says what its polls came to.
    oncePollFailed = oncePollFailed || polled.failed;
    if (options.once && delivered.kind != DeliveryOutcome::Kind::Paced) {
      return onceEnd(oncePollFailed, delivered.wakeAt);
    }
    auto wakeFor = std::chrono::steady_clock::time_point::max();
    if (const std::optional<PollTurn> turn = nextTurn()) wakeFor = turn->at;
    for (const std::unique_ptr<Followed>& board : boards) {
      if (board->summary && board->due) wakeFor = std::min(wakeFor, board->summary->next());
    }
    const auto wait =
        nextWake(commandClock()->SteadyNow(), wakeFor, delivered.wakeAt, backoff.until());
    if (const int signal = commandClock()->waitForSignal(wait); signal != 0) {
      return stopped(signal);
    }
  }
}

Watcher::Watcher(const CommonOptions& common, const WatchOptions& options, State& state,
                 std::vector<std::unique_ptr<Followed>> boards, bool someNotOpened)
    : common(common),
      options(options),
      state(state),
      boards(std::move(boards)),
      ids(idsOf(common)),
      random(std::random_device{}()),
      deliverer(this->state,
                DeliverySettings{ids, options.notifyUrl, options.dryRun,
                                 userAgent(KESTRY_VERSION, common.contact), options.postSpacing},
                DeliveryEnvironment{[] { return commandClock()->WallNow(); },
                                    [] { return commandClock()->SteadyNow(); },
                                    [this] { return jitter(); }, stopSignalPending}),
      spacing(pollSpacing(options.every, this->boards.size())),
      someStopped(someNotOpened) {
  startSchedule();
}

// Each board where the runs before left it: a restart neither asks every board at once nor
// asks one again within its interval.
void Watcher::startSchedule() {
  std::vector<std::optional<std::chrono::system_clock::time_point>> lastPolls;
  lastPolls.reserve(boards.size());
  for (const std::unique_ptr<Followed>& board : boards) {
    Result<std::optional<std::chrono::system_clock::time_point>> last = state.lastPoll(board->id);
    // A state that does not read says why at its first use.
    lastPolls.push_back(last ? *last : std::nullopt);
  }
  PollSchedule schedule = resumedSchedule(lastPolls, commandClock()->WallNow(),
                                          commandClock()->SteadyNow(), options.every);
  for (std::size_t i = 0; i < boards.size(); ++i) boards[i]->due = schedule.due[i];
  lastPoll = schedule.lastPoll;
}

std::optional<PollTurn> Watcher::nextTurn() const {
  std::vector<std::optional<std::chrono::steady_clock::time_point>> due;
  due.reserve(boards.size());
  for (const std::unique_ptr<Followed>& board : boards) due.push_back(board->due);
  return nextPollTurn(due, lastPoll, spacing);
}

// The one place the state file's backoff changes: a write that went through ends it, a failure
// starts or doubles it.
void Watcher::account(const StateUse& use) {
  if (use.wrote) {
    backoff.succeeded();
  }
  if (use.failed) {
    const std::chrono::seconds wait = backoff.failed(commandClock()->SteadyNow(), jitter());
    logLine(use.failed->what + "; the state file is left alone for " +
            std::to_string(wait.count()) + " s" + use.failed->after);
  }
}

// A --once run polls every board in turn, one after the other, since a timer runs it: the disk
// cache keeps each board's 15 minutes. A watcher that runs on polls the board whose turn it is.
Watcher::PollOutcome Watcher::pollIfDue() {
  if (!stateReady()) {
    return {};
  }
  if (options.once) {
    if (polledOnce) {
      return {};
    }
    polledOnce = true;
    PollOutcome all;
    for (const std::unique_ptr<Followed>& board : boards) {
      if (!board->due) continue;
      PollOutcome one = poll(*board);
      if (one.exitStatus) return one;
      all.failed = all.failed || one.failed;
      if (!stateReady()) break;  // the others wait for the next run
    }
    PollOutcome left = noneLeft();
    return left.exitStatus ? left : all;
  }
  const std::optional<PollTurn> turn = nextTurn();
  if (!turn) {
    return noneLeft();
  }
  if (commandClock()->SteadyNow() < turn->at) {
    return {};
  }
  PollOutcome one = poll(*boards[turn->board]);
  if (one.exitStatus) return one;
  const PollOutcome left = noneLeft();
  return left.exitStatus ? left : one;
}

Watcher::PollOutcome Watcher::poll(Followed& board) {
  const std::int64_t year = yearToPoll(board);
  lastPoll = commandClock()->SteadyNow();
  notePoll(board.id);
  const PollResult polled = board.poller.poll(year);
  account(polled.state);
  // Measured from the end of this poll's work, so that the disk cache's 15 minutes are always
  // over when the next poll of this board asks.
  board.due = commandClock()->SteadyNow() + options.every;
  if (polled.kind == PollResult::Kind::Interrupted) {
    return {stopped(takePendingSignal())};
  }
  if (polled.kind == PollResult::Kind::FetchFailed) {
    // The service may have been asked all the same. Only a restart's schedule depends on it, so
    // a state that cannot take it is said, not waited for: the deliveries need it more.
    if (Result<void> noted = state.notePoll(board.id, commandClock()->WallNow()); !noted) {
      logLine("recording the poll of " + boardLabel(board.id, year) +
              " failed: " + noted.error().message + "; a restarted watcher may ask sooner");
    }
  }
  switch (polled.kind) {
    case PollResult::Kind::Stored:
      return {};
    case PollResult::Kind::FetchFailed:
      return failedPoll(board, year, *polled.failure);
    case PollResult::Kind::Interrupted:
    case PollResult::Kind::StateFailed:
      break;
  }
  return {std::nullopt, true};
}

// When no board is left to poll: what can go out goes, then the end.
Watcher::PollOutcome Watcher::noneLeft() {
  for (const std::unique_ptr<Followed>& board : boards) {
    if (board->due) return {};
  }
  if (const std::optional<int> signal = deliverWhatCan()) {
    return {*signal};
  }
  printError(
      "no board is left to watch: each was refused or its session ended; the watcher "
      "stopped");
  return {kExitFailure};
}

// What the failure table says of a fetch that failed, carried out.
Watcher::PollOutcome Watcher::failedPoll(Followed& board, std::int64_t year,
                                         const Failure& failure) {
  const std::string failed = "poll of " + boardLabel(board.id, year) + " failed: " + failure.cause;
  switch (failure.action) {
    case FailureAction::SessionEnded:
      logLine(failed + "; the session is no longer valid");
      if (!several()) {
        return {expired(board, year)};
      }
      queueStopNotice(board, year);
      logLine("the session for " + boardLabel(board.id, year) +
              " is no longer valid: that board is not polled again in this run, the others go on");
      board.due.reset();
      someStopped = true;
      return {};
    case FailureAction::Stop:
      logLine(failed);
      if (!several()) {
        printError(failure.message);
        return {kExitFailure};
      }
      logLine(failure.message + "; that board is not polled again in this run, the others go on");
      board.due.reset();
      someStopped = true;
      return {};
    case FailureAction::Interrupted:
      return {stopped(takePendingSignal())};
    case FailureAction::Retry:
      break;
  }
  // Not before the service's Retry-After, when it asked for longer than the polls' interval.
  const auto steadyNow = commandClock()->SteadyNow();
  const auto wallNow = commandClock()->WallNow();
  if (failure.retryAt > wallNow + (*board.due - steadyNow)) {
    board.due = steadyNow + std::chrono::ceil<std::chrono::seconds>(failure.retryAt - wallNow);
    logLine(failed + "; trying again at " +
            utcWords(std::chrono::ceil<std::chrono::seconds>(failure.retryAt)) +
            ", as the service asked");
  } else {
    logLine(failed + "; trying again at the next poll");
  }
  return {std::nullopt, true};
}

DeliveryOutcome Watcher::deliver() {
  if (!stateReady()) {
    return {DeliveryOutcome::Kind::Waiting, backoff.until(), {}, {}};
  }
  DeliveryOutcome delivered = deliverer.deliverDue();
  account(delivered.state);
  if (delivered.state.failed) {
    // What failed is tried again once the state file's backoff is over, not before.
    delivered.wakeAt = std::max(delivered.wakeAt.value_or(backoff.until()), backoff.until());
  }
  return delivered;
}

// What a --once run ends with: 0 only when nothing is left, 75 while messages wait for a retry
// or a poll is to be asked again, so that cron tells a passing failure from a refusal; 1 when a
// board is no longer polled.
int Watcher::onceEnd(bool pollFailed,
                     std::optional<std::chrono::steady_clock::time_point> nextAttempt) {
  const Result<std::int64_t> waiting = state.pending(ids);
  if (!waiting) {
    printError("cannot count the messages that wait: " + waiting.error().message);
    return kExitFailure;
  }
  if (*waiting == 0) {
    return someStopped ? kExitFailure : pollFailed ? kExitTryLater : kExitOk;
  }
  std::string when = "the next run tries again";
  if (nextAttempt) {
    const auto in = std::max(*nextAttempt - commandClock()->SteadyNow(),
                             std::chrono::steady_clock::duration::zero());
    when = "the next attempt is due at " +
           utcWords(std::chrono::ceil<std::chrono::seconds>(commandClock()->WallNow() + in));
  }
  printError(plural(*waiting, "message", "messages") + (*waiting == 1 ? " waits" : " wait") +
             " in the outbox; " + when);
  return someStopped ? kExitFailure : kExitTryLater;
}

// Without --year, the event at the time of this poll: a watcher running across December 1
// moves on to the new event.
std::int64_t Watcher::yearToPoll(Followed& board) const {
  const std::int64_t year =
      !options.latestYear ? common.year : latestEventYear(commandClock()->WallNow());
  if (board.lastYear != 0 && year != board.lastYear) {
    logLine("the event of " + std::to_string(year) + " has begun: watching " +
            boardLabel(board.id, year) + " instead of " + std::to_string(board.lastYear));
  }
  board.lastYear = year;
  return year;
}

// The notice that the session ended, queued once per expiry.
void Watcher::queueStopNotice(const Followed& board, std::int64_t year) {
  Result<bool> noticed = state.appendStopNotice(
      board.id, year, stopMessage(board.id, year, chatFormatOf(options.notifyFormat), board.title),
      commandClock()->WallNow());
  if (!noticed) {
    logLine("cannot queue the stop notice: " + noticed.error().message);
  }
}

// Delivers what can go out now, waiting for the rate between entries; a stop signal ends it
// with the status to exit with.
std::optional<int> Watcher::deliverWhatCan() {
  for (;;) {
    const DeliveryOutcome delivered = deliver();
    if (delivered.kind == DeliveryOutcome::Kind::Interrupted) {
      return stopped(takePendingSignal());
    }
    if (delivered.kind != DeliveryOutcome::Kind::Paced) {
      return std::nullopt;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*delivered.wakeAt -
                                                                   commandClock()->SteadyNow());
    if (const int signal = commandClock()->waitForSignal(wait); signal != 0) {
      return stopped(signal);
    }
  }
}

// The session of the one board expired: its notice queued (once per expiry), what can go out
// delivered, then the end.
int Watcher::expired(Followed& board, std::int64_t year) {
  queueStopNotice(board, year);
  if (const std::optional<int> signal = deliverWhatCan()) {
    return *signal;
  }
  printError("the session for " + boardLabel(board.id, year) +
             " is no longer valid; the watcher stopped");
  return kExitFailure;
}

}  // namespace

void addWatchOptions(CLI::App& command, WatchOptions& options) {
  // The URL is a password for the channel: main() overwrites it in argv before parsing a copy,
  // and in the environment once configure() has read KESTRY_NOTIFY_URL for it.
  CLI::Option* url =
      command
          .add_option("--notify", options.notifyUrl, "Webhook URL, https (or KESTRY_NOTIFY_URL)")
          ->check(
              [](const std::string& url) {
                Result<void> checked = checkNotifyUrl(url);
                return checked ? std::string() : checked.error().message;
              },
              "")
          ->type_name("URL");
  command
      .add_option("--notify-file", options.notifyFile, "File holding the webhook URL, mode 0600")
      ->excludes(url)
      ->type_name("FILE");
  command.add_option("--notify-format", options.notifyFormat, "Payload: slack, discord or json")
      ->check(CLI::IsMember({"slack", "discord", "json"}))
      ->capture_default_str();
  command
      .add_option_function<std::string>(
          "--every",
          [&options](const std::string& text) {
            const std::optional<seconds> interval = parseInterval(text);
            if (!interval) {
              throw CLI::ValidationError("--every", "expected a duration such as 900, 20m or 1h");
            }
            if (*interval < kShortestInterval) {
              throw CLI::ValidationError("--every",
                                         "the board may be asked for at most every 15 minutes");
            }
            options.every = *interval;
          },
          "Time between polls, e.g. 20m; at least 15m")
      ->type_name("DURATION");
  command.add_option("--group", options.group, "Messages: one per poll, or one per change")
      ->check(CLI::IsMember({"poll", "change"}))
      ->capture_default_str();
  command
      .add_option_function<std::string>(
          "--max-rate",
          [&options](const std::string& text) {
            const std::optional<std::chrono::milliseconds> spacing = parseRate(text);
            if (!spacing) {
              throw CLI::ValidationError("--max-rate", "expected a rate such as 1/s or 20/m");
            }
            options.postSpacing = *spacing;
          },
          "Most POSTs to the webhook, e.g. 1/s (the default) or 20/m")
      ->type_name("RATE");
  command
      .add_option_function<std::string>(
          "--summary-at",
          [&options](const std::string& text) {
            options.summaryAt = parseTimeOfDay(text);
            if (!options.summaryAt) {
              throw CLI::ValidationError("--summary-at", "expected a local time such as 09:00");
            }
          },
          "Post a daily summary at this local time, e.g. 09:00")
      ->type_name("HH:MM");
  command.add_flag("--announce-existing", options.announceExisting,
                   "First poll: announce the stars already earned");
  command.add_flag("--once", options.once, "Poll each board once, deliver, and exit");
  CLI::Option* test =
      command.add_flag("--test", options.test, "Post a test message, show the answer, and exit");
  command.add_flag("--dry-run", options.dryRun, "Print messages, not post them; own state")
      ->excludes(test);
  command
      .add_option("--state", options.stateFile,
                  "State file (default $XDG_STATE_HOME/kestry/watch.db)")
      ->type_name("FILE");
}

// --test: one message to the webhook and what it answered, before any session or state is
// needed, so that the webhook can be tried first.
int testWebhook(const CommonOptions& common, const WatchOptions& options) {
  const OutboxMessage message =
      testMessage(common.board, common.year, chatFormatOf(options.notifyFormat));
  const WebhookAnswer answer =
      postJson(options.notifyUrl, message.payload, userAgent(KESTRY_VERSION, common.contact),
               stopSignalPending);
  const std::string webhook = "the webhook at " + redactedUrl(options.notifyUrl);
  if (answer.outcome != WebhookAnswer::Outcome::Delivered) {
    printError(webhook + " did not take the test message: " + answer.reason);
    return kExitFailure;
  }
  std::string status = "HTTP " + std::to_string(answer.status);
  if (const std::string_view phrase = reasonPhrase(answer.status); !phrase.empty()) {
    status += " " + std::string(phrase);
  }
  const Result<void> written =
      writeOutput(webhook + " took the test message: it answered " + status + "\n");
  if (!written) {
    printError(written.error().message);
    return kExitFailure;
  }
  return kExitOk;
}

int runWatch(const CommonOptions& common, const WatchOptions& options) {
  // Before any other use of libcurl, and before any thread exists.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    printError("cannot initialise libcurl");
    return kExitFailure;
  }
  WatchOptions resolved = options;
  if (options.dryRun) {
    resolved.notifyUrl.clear();  // nothing is posted: no URL is needed, none is read
    resolved.postSpacing = std::chrono::milliseconds::zero();
  } else if (!options.notifyFile.empty()) {
    Result<std::string> url = readSecretFile(options.notifyFile, "notify file");
    if (!url) {
      printError(url.error().message);
      return kExitFailure;
    }
    resolved.notifyUrl = std::move(*url);
  } else if (options.notifyUrl.empty()) {
    printError("watch: --notify, --notify-file or KESTRY_NOTIFY_URL is required");
    return kExitUsage;
  }
  if (Result<void> checked = checkNotifyUrl(resolved.notifyUrl); !options.dryRun && !checked) {
    printError(checked.error().message);
    return kExitUsage;
  }
  if (options.test) {
    return testWebhook(common, resolved);
  }
  if (options.every < kShortestInterval) {
    printError("--every: the board may be asked for at most every 15 minutes");
    return kExitUsage;
  }
  Result<std::filesystem::path> file =
      options.stateFile.empty() ? defaultStateFile() : std::filesystem::path(options.stateFile);
  if (!file) {
    printError(file.error().message);
    return kExitFailure;
  }
  if (options.dryRun) {
    *file += ".dry-run";  // a state of its own: the real one is never opened
  }
  const ChatFormat format = chatFormatOf(options.notifyFormat);
  Result<State> state = State::open(
      *file, [format](std::string_view entry) { return oldEntryMessages(entry, format); });
  if (!state) {
    printError(state.error().message);
    return kExitFailure;
  }
  noteOtherFormats(*state, idsOf(common), format);
  std::vector<std::unique_ptr<Followed>> boards;
  bool someNotOpened = false;
  if (common.boards.size() <= 1) {
    Result<BoardFeed> feed = BoardFeed::open(common, stopSignalPending);
    if (!feed) {
      printError(feed.error().message);
      return kExitFailure;
    }
    const BoardSettings one =
        common.boards.empty() ? BoardSettings{common.board, "", ""} : common.boards.front();
    boards.push_back(std::make_unique<Followed>(one, "", std::move(*feed), *state, resolved));
  } else {
    // Each board with its own session source; one whose session cannot be had is passed over,
    // named, and the others go on.
    OpenedBoards opened = openBoardFeeds(common, stopSignalPending);
    someNotOpened = !opened.all;
    for (OpenedBoard& board : opened.boards) {
      const BoardSettings& settings = board.settings;
      boards.push_back(std::make_unique<Followed>(
          settings, settings.title.empty() ? "board " + settings.id : settings.title,
          std::move(board.feed), *state, resolved));
    }
    if (boards.empty()) {
      printError("no board can be watched; the watcher stopped");
      return kExitFailure;
    }
  }
  // From here on SIGINT and SIGTERM are only taken where the watcher looks for them: between
  // steps, and as a pending signal that ends a step waiting on the network or a lock, which
  // leaves what it was doing undone rather than half done. Threads libcurl starts inherit the
  // mask.
  blockStopSignals();
  Watcher watcher(common, resolved, *state, std::move(boards), someNotOpened);
  return watcher.run();
}

}  // namespace kestry::app
