/*
 * Polls one board at an interval, queues what changed since the stored copy and posts the queue to
 * a webhook, oldest entry first. runWatch checks the options, opens the state and the client,
 * blocks the stop signals and hands over to Watcher::run. Each round there polls, delivers what is
 * due and then sleeps until the next poll, waking earlier for a retry. Poll and delivery meet only
 * in the state: poll commits the new board with its entries, and deliverDue takes them from the
 * head, so entries still go out when a poll fails.
 */
#include "watch.h"

#include <curl/curl.h>
#include <csignal>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <kestry/text.h>

#include "notify.h"
#include "output.h"
#include "paths.h"
#include "secret_file.h"
#include "state.h"
#include "watch_clock.h"
#include "watch_payload.h"

namespace kestry::app {
namespace {

using std::chrono::seconds;

// Checked twice: when --every is parsed, and again in runWatch for a value that did not come
// through the parser.
constexpr seconds kShortestInterval{15 * 60};
// A failed delivery waits 30 s, doubling with each failure up to an hour.
constexpr seconds kFirstRetry{30};
// Also the limit by which deliverDue tells a real backoff from a clock that was set back, so the
// cap in backoff and that test must stay the same value.
constexpr seconds kLongestRetry{60 * 60};
// Compared with the client's whole error message, so a change of wording there would turn a final
// failure into one that is retried at each poll.
constexpr std::string_view kExpired = "Invalid Session Cookie";
// Failures of the client that no later poll can cure.
constexpr std::string_view kHopeless[] = {"Invalid Year"};

// "900", "900s", "20m", "2h".
std::optional<seconds> parseInterval(std::string_view text) {
  // from_chars stops at the first character that is not part of the number, and what is left must
  // be exactly a known unit: "20m" gives 20 and "m", hence 1200 s. Empty text, a leading space, a
  // negative count or one too large for int64 is refused.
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
  // Dividing the limit avoids overflow in the multiplication: for hours the limit is 31622400 /
  // 3600 = 8784, so "9000h" becomes the 366 days of kYear.
  return seconds(count > kYear / scale ? kYear : count * scale);
}

std::string userAgentFor(const CommonOptions& common) {
  std::string agent = std::string("kestry/") + KESTRY_VERSION;
  if (!common.contact.empty()) {
    agent += " (+" + common.contact + ")";
  }
  return agent;
}

std::string describeSignal(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// Holds `common` and `options` by reference, so both must outlive it; the state and the client are
// moved in and owned. Log lines use shownUrl, the redacted form, and never options.notifyUrl.
class Watcher {
 public:
  Watcher(const CommonOptions& common, const WatchOptions& options, State state, Kestry client)
      : common(common),
        options(options),
        state(std::move(state)),
        client(std::move(client)),
        userAgent(userAgentFor(common)),
        shownUrl(redactedUrl(options.notifyUrl)),
        where("board " + PrintableName(common.board) + " (" + std::to_string(common.year) + ")"),
        random(std::random_device{}()) {}

  int run();

 private:
  // Retry keeps the watcher running, Expired stops it after one attempt to send a stop notice, and
  // Hopeless stops it at once.
  enum class Poll { Done, Retry, Expired, Hopeless };
  // Done means nothing is due now, though an entry may still be waiting for its retry. Failed
  // covers the state as well as the webhook.
  enum class Outcome { Done, Failed, Signalled };

  Poll poll();
  Outcome deliverDue();
  std::optional<std::chrono::system_clock::time_point> nextAttempt();
  seconds backoff(std::int64_t attempts);
  static int stop(int signal);

  const CommonOptions& common;
  const WatchOptions& options;
  State state;
  Kestry client;
  std::string userAgent;
  std::string shownUrl;
  std::string where;
  std::mt19937_64 random;
  // Set by deliverDue along with Outcome::Signalled, for run to name the signal when it stops.
  int signalled = 0;
};

// A failed fetch or load returns before anything is stored, so the next poll compares with the
// same old board and still finds those changes.
Watcher::Poll Watcher::poll() {
  Result<std::shared_ptr<Leaderboard>> fetched = client.GetLeaderboard(common.year);
  if (!fetched) {
    const std::string& message = fetched.error().message;
    if (message == kExpired) {
      logLine("poll of " + where + " failed: " + message + "; the session is no longer valid");
      return Poll::Expired;
    }
    if (std::ranges::find(kHopeless, message) != std::end(kHopeless)) {
      logLine("poll of " + where + " failed: " + message);
      printError(message);
      return Poll::Hopeless;
    }
    logLine("poll of " + where + " failed: " + message + "; trying again at the next poll");
    return Poll::Retry;
  }
  const Leaderboard& latest = **fetched;
  Result<std::optional<Leaderboard>> stored = state.loadBoard(common.board, common.year);
  if (!stored) {
    logLine("poll of " + where + " failed: " + stored.error().message);
    return Poll::Retry;
  }
  std::vector<std::string> entries;
  std::string summary;
  // No stored board means a first poll. Its board is committed below even when nothing is
  // announced, as the base for the next comparison.
  if (!*stored) {
    if (options.announceExisting) {
      // Compared with an empty board, everything on the latest one counts as new; only the stars
      // are kept, so existing members are not announced as joining.
      for (const Change& change : Changes(Leaderboard{}, latest)) {
        if (change.Kind == ChangeKind::Star) {
          entries.push_back(changeEntry(change, common.board, common.year));
        }
      }
      summary =
          "first poll, " + std::to_string(entries.size()) + " stars already earned to announce";
    } else {
      summary = "first poll, nothing announced";
    }
  } else {
    for (const Change& change : Changes(**stored, latest)) {
      entries.push_back(changeEntry(change, common.board, common.year));
    }
    summary = std::to_string(entries.size()) + (entries.size() == 1 ? " change" : " changes");
  }
  // The board and its entries go in with one call: a board stored without its entries would lose
  // those changes, since the next comparison would no longer show them.
  if (Result<void> committed = state.commitPoll(common.board, common.year, latest, entries);
      !committed) {
    logLine("poll of " + where + " failed: " + committed.error().message);
    return Poll::Retry;
  }
  logLine("polled " + where + ": " + std::to_string(latest.Members.size()) + " members, " +
          summary);
  return Poll::Done;
}

// `attempts` counts the failure just met. 1 gives 30 s, 3 gives 120 s, and 8 would give 3840 s and
// is cut to 3600 s; the wait for 3 is then drawn from 60 to 120 s. The loop ends once the limit is
// reached, so a large count cannot overflow the delay.
seconds Watcher::backoff(std::int64_t attempts) {
  seconds delay = kFirstRetry;
  for (std::int64_t i = 1; i < attempts && delay < kLongestRetry; ++i) {
    delay *= 2;
  }
  delay = std::min(delay, kLongestRetry);
  // Between half the delay and all of it, so that watchers failing together do not retry together.
  std::uniform_int_distribution<std::int64_t> spread(delay.count() / 2, delay.count());
  return seconds(spread(random));
}

// Delivers the entries that are due, oldest first, and stops at the first one that fails: no
// entry ever goes out before the one in front of it.
Watcher::Outcome Watcher::deliverDue() {
  for (;;) {
    // A zero wait only looks for a signal, once before each entry, so a long queue does not hold
    // up a stop.
    if (const int signal = watchClock()->waitForSignal(std::chrono::milliseconds::zero());
        signal != 0) {
      signalled = signal;
      return Outcome::Signalled;
    }
    Result<std::optional<OutboxEntry>> head = state.head(common.board, common.year);
    if (!head) {
      logLine("delivery to " + shownUrl + " failed: " + head.error().message);
      return Outcome::Failed;
    }
    if (!*head) {
      return Outcome::Done;
    }
    const OutboxEntry& entry = **head;
    const auto now = std::chrono::floor<seconds>(watchClock()->WallNow());
    // A time further off than the longest backoff means the wall clock went back since: the
    // entry is due rather than stuck.
    if (entry.nextAttemptAt > now && entry.nextAttemptAt <= now + kLongestRetry) {
      // Waiting for a retry is not a failure, so with --once this alone does not spoil the exit
      // code.
      return Outcome::Done;
    }
    const std::string label =
        "#" + std::to_string(entry.seq) + " (" + entryKind(entry.payload) + ")";
    Result<std::string> body = renderPayload(entry.payload, options.notifyFormat);
    if (!body) {
      // It could never be delivered and would hold up everything behind it.
      logLine("dropped " + label + ": " + body.error().message);
      static_cast<void>(state.remove(entry.seq));
      continue;
    }
    Result<void> posted = postJson(options.notifyUrl, *body, userAgent);
    if (posted) {
      // Removed only after the post succeeded, so a stop between the two sends the entry twice
      // rather than not at all. If the removal fails, going on would post the same head again at
      // once, hence Failed.
      Result<void> removed = state.remove(entry.seq);
      logLine("delivered " + label + " to " + shownUrl +
              (removed ? "" : "; it may be delivered again: " + removed.error().message));
      if (!removed) {
        return Outcome::Failed;
      }
      continue;
    }
    // The delay is added to the `now` read before the post, and is stored with the count, so the
    // backoff goes on from there when the entry is next read.
    const std::int64_t attempts = entry.attempts + 1;
    const seconds delay = backoff(attempts);
    Result<void> postponed = state.postpone(entry.seq, attempts, now + delay);
    logLine("delivery of " + label + " to " + shownUrl + " failed (attempt " +
            std::to_string(attempts) + "): " + posted.error().message + "; next attempt in " +
            std::to_string(delay.count()) + " s" +
            (postponed ? "" : " (not recorded: " + postponed.error().message + ")"));
    return Outcome::Failed;
  }
}

// A state that cannot be read looks like an empty queue here: run then just sleeps until the next
// poll.
std::optional<std::chrono::system_clock::time_point> Watcher::nextAttempt() {
  Result<std::optional<OutboxEntry>> head = state.head(common.board, common.year);
  if (!head || !*head) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point((*head)->nextAttemptAt);
}

int Watcher::stop(int signal) {
  logLine("received " + describeSignal(signal) + ", stopping");
  return kExitOk;
}

int Watcher::run() {
  for (;;) {
    const Poll polled = poll();
    if (polled == Poll::Hopeless) {
      return kExitFailure;
    }
    if (polled == Poll::Expired) {
      Result<bool> noticed =
          state.appendStopNotice(common.board, common.year, stopEntry(common.board, common.year));
      if (!noticed) {
        logLine("cannot queue the stop notice: " + noticed.error().message);
      }
      // The outcome changes nothing, as the exit code is a failure either way. The notice keeps
      // its turn, so it does not go out now if an entry ahead of it fails or still waits for its
      // retry.
      static_cast<void>(deliverDue());
      printError("the session for " + where + " is no longer valid; the watcher stopped");
      return kExitFailure;
    }
    const Outcome delivered = deliverDue();
    if (delivered == Outcome::Signalled) {
      return stop(signalled);
    }
    if (options.once) {
      // Success needs both halves: a failed poll counts even if the queue was delivered.
      return polled == Poll::Done && delivered == Outcome::Done ? kExitOk : kExitFailure;
    }
    // Measured from the end of this poll's work, so that the disk cache's 15 minutes are always
    // over when the next poll asks.
    const auto nextPoll = watchClock()->SteadyNow() + options.every;
    // The poll interval runs on the steady clock, so setting the wall clock does not move it;
    // retry times are stored as wall time and compared with that clock. With 900 s to the poll and
    // a retry due in 45 s, this sleeps 45 s, delivers, and comes round with about 855 s left.
    for (auto now = watchClock()->SteadyNow(); now < nextPoll; now = watchClock()->SteadyNow()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll - now);
      if (const auto retry = nextAttempt()) {
        const auto untilRetry =
            std::chrono::duration_cast<std::chrono::milliseconds>(*retry - watchClock()->WallNow());
        // An overdue retry would give a negative wait, and one past the next poll would delay that
        // poll.
        wait = std::clamp(untilRetry, std::chrono::milliseconds::zero(), wait);
      }
      if (const int signal = watchClock()->waitForSignal(wait); signal != 0) {
        return stop(signal);
      }
      if (deliverDue() == Outcome::Signalled) {
        return stop(signalled);
      }
    }
  }
}

}  // namespace

// The callback for --every keeps a reference to `options`, which must still exist when the command
// line is parsed.
void addWatchOptions(CLI::App& command, WatchOptions& options) {
  // The URL is a password for the channel: main() overwrites it in argv before parsing a copy,
  // and in the environment once parsed.
  CLI::Option* url =
      command.add_option("--notify", options.notifyUrl, "Webhook URL to post to (https)")
          ->envname("KESTRY_NOTIFY_URL")
          ->check(
              [](const std::string& url) {
                // CLI11 takes an empty string as valid and any other text as the error to show.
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
  command.add_flag("--announce-existing", options.announceExisting,
                   "First poll: announce the stars already earned");
  command.add_flag("--once", options.once, "Poll once, deliver, and exit");
  command
      .add_option("--state", options.stateFile,
                  "State file (default $XDG_STATE_HOME/kestry/watch.db)")
      ->type_name("FILE");
}

int runWatch(const CommonOptions& common, const WatchOptions& options) {
  // Before any other use of libcurl, and before any thread exists.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    printError("cannot initialise libcurl");
    return kExitFailure;
  }
  // A copy, since the URL may have to come from the file. The watcher refers to this copy, which
  // lives until run returns.
  WatchOptions resolved = options;
  if (!options.notifyFile.empty()) {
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
  // A URL read from the file has not been through the check on --notify.
  if (Result<void> checked = checkNotifyUrl(resolved.notifyUrl); !checked) {
    printError(checked.error().message);
    return kExitUsage;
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
  Result<State> state = State::open(*file);
  if (!state) {
    printError(state.error().message);
    return kExitFailure;
  }
  Result<Kestry> client = makeClient(common);
  if (!client) {
    printError(client.error().message);
    return kExitFailure;
  }
  // From here on SIGINT and SIGTERM are only ever taken between steps, so a poll or a delivery
  // is never cut in half; threads libcurl starts inherit the mask.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  // A blocked signal stays pending, so one that arrives during a poll or a post is still there at
  // the next waitForSignal.
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  Watcher watcher(common, resolved, std::move(*state), std::move(*client));
  return watcher.run();
}

}  // namespace kestry::app
