/*
 * Works out when to act next: the wait after a failed attempt, the wait a Retry-After value asks
 * for, and the sleep until the next poll or delivery. The functions keep no state and take the
 * time and the jitter from the caller, so equal arguments give equal answers. Delays are capped at
 * kLongestRetry, and isDue counts on that cap when it judges a stored time.
 */
#include "schedule.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace kestry::app {
namespace {

using std::chrono::seconds;

bool allDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int> number(std::string_view text) {
  int value = 0;
  // Four digits at most, so the value cannot exceed 9999 and the conversion below needs no
  // overflow check.
  if (!allDigits(text) || text.size() > 4) {
    return std::nullopt;
  }
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::optional<unsigned> monthNumber(std::string_view name) {
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto* found = std::ranges::find(kMonths, name);
  if (found == kMonths.end()) {
    return std::nullopt;
  }
  return static_cast<unsigned>(found - kMonths.begin() + 1);
}

// "HH:MM:SS" as the time of day.
std::optional<seconds> timeOfDay(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') {
    return std::nullopt;
  }
  const std::optional<int> hours = number(text.substr(0, 2));
  const std::optional<int> minutes = number(text.substr(3, 2));
  const std::optional<int> secs = number(text.substr(6, 2));
  // Second 60 is let through for a leap second: 23:59:60 gives 86400, which lands on midnight of
  // the next day.
  if (!hours || !minutes || !secs || *hours > 23 || *minutes > 59 || *secs > 60) {
    return std::nullopt;
  }
  return seconds(*hours * 3600 + *minutes * 60 + *secs);
}

// Words split at blanks, commas and dashes: the three date forms then differ only in order.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t start = 0;
  // The loop runs one step past the last character, so the end of the text closes the last word as
  // a blank would. Separators in a row, as in "Sun, 06", give no empty word.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at == text.size() || text[at] == ' ' || text[at] == ',' || text[at] == '-') {
      if (at > start) {
        found.push_back(text.substr(start, at - start));
      }
      start = at + 1;
    }
  }
  return found;
}

// The weekday is not checked against the date. The RFC 850 form "Sunday, 06-Nov-94 08:49:37 GMT"
// also splits into six words, with the day, month, year and time in the same places as in the
// first form.
std::optional<std::chrono::sys_seconds> httpDate(std::string_view text) {
  const std::vector<std::string_view> parts = words(text);
  std::string_view day;
  std::string_view month;
  std::string_view year;
  std::string_view time;
  if (parts.size() == 6 && parts[5] == "GMT") {  // Sun, 06 Nov 1994 08:49:37 GMT, or RFC 850
    day = parts[1];
    month = parts[2];
    year = parts[3];
    time = parts[4];
  } else if (parts.size() == 5) {  // Sun Nov  6 08:49:37 1994
    month = parts[1];
    day = parts[2];
    time = parts[3];
    year = parts[4];
  } else {
    return std::nullopt;
  }
  std::optional<int> years = number(year);
  const std::optional<int> days = number(day);
  const std::optional<unsigned> months = monthNumber(month);
  const std::optional<seconds> clock = timeOfDay(time);
  if (!years || !days || !months || !clock || (year.size() != 2 && year.size() != 4)) {
    return std::nullopt;
  }
  // The split is fixed at 70: 69 becomes 2069 and 94 becomes 1994.
  if (year.size() == 2) {  // RFC 850: the century nearest to now, which a watcher lives in
    *years += *years < 70 ? 2000 : 1900;
  }
  const std::chrono::year_month_day date{std::chrono::year(*years), std::chrono::month(*months),
                                         std::chrono::day(static_cast<unsigned>(*days))};
  // A date such as 30 February gets this far; converting it unchecked would roll it over into
  // March.
  if (!date.ok()) {
    return std::nullopt;
  }
  return std::chrono::sys_days(date) + *clock;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

seconds backoff(std::int64_t attempts, double jitter) {
  seconds delay = kFirstRetry;
  // Doubling stops once the cap is reached, so a huge attempt count neither overflows nor loops
  // for long. One attempt or fewer gives kFirstRetry.
  for (std::int64_t i = 1; i < attempts && delay < kLongestRetry; ++i) {
    delay *= 2;
  }
  delay = std::min(delay, kLongestRetry);
  // A jitter that is not a finite number counts as 1, the full delay, since rounding it would have
  // no defined result.
  const double share = std::isfinite(jitter) ? std::clamp(jitter, 0.0, 1.0) : 1.0;
  // Half of the delay is fixed and the jitter scales the rest: 60 s with a jitter of 0.5 gives 30
  // + 15 = 45 s.
  const auto half = delay.count() / 2;
  return seconds(half + std::llround(share * static_cast<double>(delay.count() - half)));
}

seconds retryDelay(std::int64_t attempts, double jitter, std::optional<seconds> retryAfter) {
  const seconds own = backoff(attempts, jitter);
  if (!retryAfter) {
    return own;
  }
  // The server's wish can lengthen the wait but never shorten it, and not beyond the cap.
  return std::max(own, std::min(*retryAfter, kLongestRetry));
}

bool isDue(std::chrono::sys_seconds nextAttemptAt, std::chrono::sys_seconds now) {
  // A time farther ahead than the longest delay, as after the wall clock was set back, counts as
  // due; otherwise the attempt could be held up for as long as the clock was moved.
  return nextAttemptAt <= now || nextAttemptAt > now + kLongestRetry;
}

std::optional<seconds> parseRetryAfter(std::string_view value, std::chrono::sys_seconds now) {
  const std::string_view text = trimmed(value);
  if (allDigits(text)) {
    std::int64_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // On overflow from_chars leaves the count at 0, so the error has to be looked at too: a number
    // too large to hold means the longest wait, not none.
    if (error == std::errc::result_out_of_range || count > kLongestRetry.count()) {
      return kLongestRetry;
    }
    return seconds(count);
  }
  const std::optional<std::chrono::sys_seconds> at = httpDate(text);
  if (!at) {
    return std::nullopt;
  }
  // A date already past asks for no wait, which differs from the empty result for a value that
  // cannot be read.
  if (*at <= now) {
    return seconds::zero();
  }
  return std::min(*at - now, seconds(kLongestRetry));
}

std::chrono::milliseconds nextWake(
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point nextPoll,
    std::optional<std::chrono::steady_clock::time_point> nextDelivery,
    std::chrono::steady_clock::time_point stateReadyAt) {
  // Polls and deliveries both need the state, so neither wakes the watcher before stateReadyAt.
  // With a poll due in 60 s, a delivery in 10 s and the state ready in 20 s, the wait is 20 s.
  std::chrono::steady_clock::time_point wake = std::max(nextPoll, stateReadyAt);
  if (nextDelivery) {
    wake = std::min(wake, std::max(*nextDelivery, stateReadyAt));
  }
  if (wake <= now) {
    return std::chrono::milliseconds::zero();
  }
  // Rounded up, so that what the wait is for is due once it ends.
  return std::chrono::ceil<std::chrono::milliseconds>(wake - now);
}

}  // namespace kestry::app
