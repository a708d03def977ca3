#pragma once

// Private, header only: HTTP dates and the Retry-After header, read by the grammar of HTTP's
// semantics and nothing looser. Shared by the library (the service's answers) and the kestry
// command (the webhook's); see descriptor.h for why it is inline.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestry {
namespace http_date_detail {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly `text.size()` digits.
inline std::optional<int> digits(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, isDigit)) {
    return std::nullopt;
  }
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

template <std::size_t N>
inline bool isOneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::ranges::find(words, word) != words.end();
}

inline bool isDayName(std::string_view word) {
  constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                     "Fri", "Sat", "Sun"};
  return isOneOf(word, kDays);
}

inline bool isLongDayName(std::string_view word) {
  constexpr std::array<std::string_view, 7> kDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                     "Friday", "Saturday", "Sunday"};
  return isOneOf(word, kDays);
}

inline std::optional<unsigned> month(std::string_view word) {
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto* found = std::ranges::find(kMonths, word);
  if (found == kMonths.end()) {
    return std::nullopt;
  }
  return static_cast<unsigned>(found - kMonths.begin() + 1);
}

// "HH:MM:SS"; a second of 60 is a leap second, as the grammar allows.
inline std::optional<std::chrono::seconds> timeOfDay(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') {
    return std::nullopt;
  }
  const std::optional<int> hours = digits(text.substr(0, 2));
  const std::optional<int> minutes = digits(text.substr(3, 2));
  const std::optional<int> seconds = digits(text.substr(6, 2));
  if (!hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 60) {
    return std::nullopt;
  }
  return std::chrono::seconds(*hours * 3600 + *minutes * 60 + *seconds);
}

inline std::optional<std::chrono::sys_seconds> instant(std::optional<int> year,
                                                       std::optional<unsigned> month,
                                                       std::optional<int> day,
                                                       std::optional<std::chrono::seconds> time) {
  if (!year || !month || !day || !time) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) {
    return std::nullopt;
  }
  return std::chrono::sys_days(date) + *time;
}

}  // namespace http_date_detail

// An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate), or one of the obsolete forms a
// recipient must still accept, "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
// The two-digit year of the second is taken in the century that puts it less than 50 years
// before `now` or at most 50 after. Nothing for any other text, blanks around it included.
inline std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text,
                                                             std::chrono::sys_seconds now) {
  using namespace http_date_detail;
  const std::size_t comma = text.find(',');
  if (comma == 3 && text.size() == 29 && isDayName(text.substr(0, 3)) && text[4] == ' ' &&
      text[7] == ' ' && text[11] == ' ' && text[16] == ' ' && text.substr(25) == " GMT") {
    return instant(digits(text.substr(12, 4)), month(text.substr(8, 3)), digits(text.substr(5, 2)),
                   timeOfDay(text.substr(17, 8)));
  }
  if (comma != std::string_view::npos && comma > 3 && isLongDayName(text.substr(0, comma))) {
    const std::string_view rest = text.substr(comma + 1);  // " 06-Nov-94 08:49:37 GMT"
    if (rest.size() != 23 || rest[0] != ' ' || rest[3] != '-' || rest[7] != '-' ||
        rest[10] != ' ' || rest.substr(19) != " GMT") {
      return std::nullopt;
    }
    std::optional<int> year = digits(rest.substr(8, 2));
    if (year) {
      const int thisYear = static_cast<int>(
          std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
      *year += thisYear - thisYear % 100;
      if (*year > thisYear + 50) {
        *year -= 100;
      } else if (*year <= thisYear - 50) {
        *year += 100;
      }
    }
    return instant(year, month(rest.substr(4, 3)), digits(rest.substr(1, 2)),
                   timeOfDay(rest.substr(11, 8)));
  }
  // "Sun Nov  6 08:49:37 1994": the day of the month is two digits or a blank and one.
  if (text.size() == 24 && isDayName(text.substr(0, 3)) && text[3] == ' ' && text[7] == ' ' &&
      text[10] == ' ' && text[19] == ' ') {
    const std::string_view day = text[8] == ' ' ? text.substr(9, 1) : text.substr(8, 2);
    return instant(digits(text.substr(20, 4)), month(text.substr(4, 3)), digits(day),
                   timeOfDay(text.substr(11, 8)));
  }
  return std::nullopt;
}

// A Retry-After header's value, delta-seconds ("120") or an HTTP date, as the wait it asks for
// at `now`, at most `longest`; a date gone by asks for none. Blanks around the value are
// allowed; nothing for a value of any other form.
inline std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                           std::chrono::sys_seconds now,
                                                           std::chrono::seconds longest) {
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view text = value.substr(first, value.find_last_not_of(" \t") + 1 - first);
  if (std::ranges::all_of(text, http_date_detail::isDigit)) {
    std::int64_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error == std::errc::result_out_of_range || count > longest.count()) {
      return longest;
    }
    return std::chrono::seconds(count);
  }
  const std::optional<std::chrono::sys_seconds> at = parseHttpDate(text, now);
  if (!at) {
    return std::nullopt;
  }
  if (*at <= now) {
    return std::chrono::seconds::zero();
  }
  return std::min(*at - now, longest);
}

}  // namespace kestry
