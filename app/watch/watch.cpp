#include "watch/watch.h"

#include <curl/curl.h>
#include <csignal>

#include <algorithm>
#include <charconv>
#include <optional>
#include <random>
#include <utility>

#include "common/board_feed.h"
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
void noteOtherFormats(State& state, const std::string& board, ChatFormat format) {
  Result<std::vector<WaitingInFormat>> waiting = state.waitingByFormat(board);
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

// The loop of the watcher: a poll when one is due, the summary when it is, then the deliveries
// that are due, then a sleep until the next of any; every pass ends in a wait. The steps return
// what came of them; this alone acts on it, and alone keeps the state file's backoff.
class Watcher {
 public:
  Watcher(const CommonOptions& common, const WatchOptions& options, State state, BoardFeed feed);
  int run();

 private:
  double jitter() { return std::uniform_real_distribution<double>(0.0, 1.0)(random); }
  [[nodiscard]] bool stateReady() const { return backoff.ready(commandClock()->SteadyNow()); }
  // What the poll of a pass came to: the status the watcher ends with, or whether it failed.
  struct PollTurn {
    std::optional<int> exitStatus;
    bool failed = false;
  };
  PollTurn pollIfDue();
  PollTurn failedPoll(std::int64_t year, const Failure& failure);
  int expired(std::int64_t year);
  int onceEnd(bool pollFailed, std::optional<std::chrono::steady_clock::time_point> nextAttempt);
  DeliveryOutcome deliver();
  void account(const StateUse& use);
  std::int64_t yearToPoll();

  const CommonOptions& common;
  const WatchOptions& options;
  State state;
  BoardFeed feed;
  std::mt19937_64 random;
  StateBackoff backoff;
  Poller poller;
  Deliverer deliverer;
  std::optional<DailySummary> summary;
  std::chrono::steady_clock::time_point nextPoll;
  std::int64_t lastYear = 0;
};

int Watcher::run() {
  for (;;) {
    const PollTurn polled = pollIfDue();
    if (polled.exitStatus) {
      return *polled.exitStatus;
    }
    if (summary && lastYear != 0 && stateReady()) {
      account(summary->queueIfDue(lastYear));
    }
    const DeliveryOutcome delivered = deliver();
    if (delivered.kind == DeliveryOutcome::Kind::Interrupted) {
      return stopped(takePendingSignal());
    }
    if (delivered.kind == DeliveryOutcome::Kind::Refused) {
      printError(delivered.message);
      return kExitFailure;
    }
    // A --once run still keeps to the rate: it waits for each paced entry in turn.
    if (options.once && delivered.kind != DeliveryOutcome::Kind::Paced) {
      return onceEnd(polled.failed, delivered.wakeAt);
    }
    const auto wakeFor = summary ? std::min(nextPoll, summary->next()) : nextPoll;
    const auto wait =
        nextWake(commandClock()->SteadyNow(), wakeFor, delivered.wakeAt, backoff.until());
    if (const int signal = commandClock()->waitForSignal(wait); signal != 0) {
      return stopped(signal);
    }
  }
}

Watcher::Watcher(const CommonOptions& common, const WatchOptions& options, State state,
                 BoardFeed feed)
    : common(common),
      options(options),
      state(std::move(state)),
      feed(std::move(feed)),
      random(std::random_device{}()),
      poller(
          this->feed, this->state,
          PollSettings{common.board, options.announceExisting, chatFormatOf(options.notifyFormat),
                       options.group == "change" ? Grouping::Change : Grouping::Poll}),
      deliverer(this->state,
                DeliverySettings{common.board, options.notifyUrl, options.dryRun,
                                 userAgent(KESTRY_VERSION, common.contact), options.postSpacing},
                DeliveryEnvironment{[] { return commandClock()->WallNow(); },
                                    [] { return commandClock()->SteadyNow(); },
                                    [this] { return jitter(); }, stopSignalPending}),
      nextPoll(commandClock()->SteadyNow()) {
  if (options.summaryAt) {
    summary.emplace(this->state, common.board, *options.summaryAt,
                    chatFormatOf(options.notifyFormat));
  }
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

Watcher::PollTurn Watcher::pollIfDue() {
  if (commandClock()->SteadyNow() < nextPoll || !stateReady()) {
    return {};
  }
  const std::int64_t year = yearToPoll();
  const PollResult polled = poller.poll(year);
  account(polled.state);
  // Measured from the end of this poll's work, so that the disk cache's 15 minutes are always
  // over when the next poll asks.
  nextPoll = commandClock()->SteadyNow() + options.every;
  switch (polled.kind) {
    case PollResult::Kind::Stored:
      return {};
    case PollResult::Kind::Interrupted:
      return {stopped(takePendingSignal())};
    case PollResult::Kind::FetchFailed:
      return failedPoll(year, *polled.failure);
    case PollResult::Kind::StateFailed:
      break;
  }
  return {std::nullopt, true};
}

// What the failure table says of a fetch that failed, carried out.
Watcher::PollTurn Watcher::failedPoll(std::int64_t year, const Failure& failure) {
  const std::string failed =
      "poll of " + boardLabel(common.board, year) + " failed: " + failure.cause;
  switch (failure.action) {
    case FailureAction::SessionEnded:
      logLine(failed + "; the session is no longer valid");
      return {expired(year)};
    case FailureAction::Stop:
      logLine(failed);
      printError(failure.message);
      return {kExitFailure};
    case FailureAction::Interrupted:
      return {stopped(takePendingSignal())};
    case FailureAction::Retry:
      break;
  }
  // Not before the service's Retry-After, when it asked for longer than the polls' interval.
  const auto steadyNow = commandClock()->SteadyNow();
  const auto wallNow = commandClock()->WallNow();
  if (failure.retryAt > wallNow + (nextPoll - steadyNow)) {
    nextPoll = steadyNow + std::chrono::ceil<std::chrono::seconds>(failure.retryAt - wallNow);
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
// or the poll is to be asked again, so that cron tells a passing failure from a refusal.
int Watcher::onceEnd(bool pollFailed,
                     std::optional<std::chrono::steady_clock::time_point> nextAttempt) {
  const Result<std::int64_t> waiting = state.pending(common.board);
  if (!waiting) {
    printError("cannot count the messages that wait: " + waiting.error().message);
    return kExitFailure;
  }
  if (*waiting == 0) {
    return pollFailed ? kExitTryLater : kExitOk;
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
  return kExitTryLater;
}

// Without --year, the event at the time of this poll: a watcher running across December 1
// moves on to the new event.
std::int64_t Watcher::yearToPoll() {
  const std::int64_t year =
      !options.latestYear ? common.year : latestEventYear(commandClock()->WallNow());
  if (lastYear != 0 && year != lastYear) {
    logLine("the event of " + std::to_string(year) + " has begun: watching " +
            boardLabel(common.board, year) + " instead of " + std::to_string(lastYear));
  }
  lastYear = year;
  return year;
}

// The session expired: its notice queued (once per expiry), what can go out delivered, then
// the end.
int Watcher::expired(std::int64_t year) {
  Result<bool> noticed = state.appendStopNotice(
      common.board, year, stopMessage(common.board, year, chatFormatOf(options.notifyFormat)),
      commandClock()->WallNow());
  if (!noticed) {
    logLine("cannot queue the stop notice: " + noticed.error().message);
  }
  for (;;) {
    const DeliveryOutcome delivered = deliver();
    if (delivered.kind == DeliveryOutcome::Kind::Interrupted) {
      return stopped(takePendingSignal());
    }
    if (delivered.kind != DeliveryOutcome::Kind::Paced) {
      break;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*delivered.wakeAt -
                                                                   commandClock()->SteadyNow());
    if (const int signal = commandClock()->waitForSignal(wait); signal != 0) {
      return stopped(signal);
    }
  }
  printError("the session for " + boardLabel(common.board, year) +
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
  command.add_flag("--once", options.once, "Poll once, deliver, and exit");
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
  noteOtherFormats(*state, common.board, format);
  Result<BoardFeed> feed = BoardFeed::open(common, stopSignalPending);
  if (!feed) {
    printError(feed.error().message);
    return kExitFailure;
  }
  // From here on SIGINT and SIGTERM are only taken where the watcher looks for them: between
  // steps, and as a pending signal that ends a step waiting on the network or a lock, which
  // leaves what it was doing undone rather than half done. Threads libcurl starts inherit the
  // mask.
  blockStopSignals();
  Watcher watcher(common, resolved, std::move(*state), std::move(*feed));
  return watcher.run();
}

}  // namespace kestry::app
