#pragma once

// Private, header only: instants as text in UTC, with the calendar types of <chrono>. Shared by
// the library and the kestry command; see descriptor.h for why it is inline.

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace kestry {

// An instant split into its date and time of day in UTC.
struct UtcParts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::seconds> time;
};

// `at` in UTC, or nothing outside the years 0000 to 9999, the range of RFC 3339 (and the one in
// which the conversions below are exact).
inline std::optional<UtcParts> utcParts(std::chrono::sys_seconds at) {
  using namespace std::chrono;
  constexpr sys_days kFirst{year{0} / January / 1};
  constexpr sys_days kPastLast{year{10000} / January / 1};
  if (at < kFirst || at >= kPastLast) {
    return std::nullopt;
  }
  const sys_days day = floor<days>(at);
  return UtcParts{year_month_day{day}, hh_mm_ss<seconds>{at - day}};
}

// "hh:mm:ss" of a time of day.
inline std::string clockText(const std::chrono::hh_mm_ss<std::chrono::seconds>& time) {
  std::array<char, 16> text{};
  static_cast<void>(std::snprintf(
      text.data(), text.size(), "%02d:%02d:%02d", static_cast<int>(time.hours().count()),
      static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count())));
  return text.data();
}

// "hh:mm:ss" of `at` in UTC; every instant has one.
inline std::string utcTimeOfDay(std::chrono::sys_seconds at) {
  // The remainder of a day, taken on the count so that no instant can overflow.
  constexpr std::chrono::seconds::rep kDay = 86400;
  std::chrono::seconds::rep rest = at.time_since_epoch().count() % kDay;
  if (rest < 0) {
    rest += kDay;
  }
  return clockText(std::chrono::hh_mm_ss<std::chrono::seconds>{std::chrono::seconds(rest)});
}

// "2021-12-05" of `parts`.
inline std::string utcDate(const UtcParts& parts) {
  std::array<char, 16> text{};
  static_cast<void>(std::snprintf(
      text.data(), text.size(), "%04d-%02u-%02u", static_cast<int>(parts.date.year()),
      static_cast<unsigned>(parts.date.month()), static_cast<unsigned>(parts.date.day())));
  return text.data();
}

// `at` for people to read, "2021-12-05 06:12:00 UTC"; the time of day alone, "06:12:00 UTC",
// for an instant outside the years 0000 to 9999.
inline std::string utcWords(std::chrono::sys_seconds at) {
  const std::optional<UtcParts> parts = utcParts(at);
  return (parts ? utcDate(*parts) + " " : std::string()) + utcTimeOfDay(at) + " UTC";
}

// `at` as RFC 3339 in UTC, "2021-12-05T06:12:00Z"; nothing for an instant outside the years
// 0000 to 9999, which the format cannot hold.
inline std::optional<std::string> formatUtc(std::chrono::sys_seconds at) {
  const std::optional<UtcParts> parts = utcParts(at);
  if (!parts) {
    return std::nullopt;
  }
  return utcDate(*parts) + "T" + clockText(parts->time) + "Z";
}

}  // namespace kestry
