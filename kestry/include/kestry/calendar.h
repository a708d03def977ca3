#pragma once

// The calendar of one year's event: how many days it has and when each of them opens. Every view
// of a board asks it which days there are, rather than counting them itself.

#include <chrono>
#include <cstdint>
#include <optional>

#include <kestry/error.h>
#include <kestry/leaderboard.h>

namespace kestry {

// The days of an event, 1 to Days(), and the opening of each, one day after the one before.
//
// The year's rule: 25 days for the events up to 2024, 12 from the event of 2025 on; day D
// opens at 05:00 UTC on December D. A board's own DayCount (1 to kMostDays) and FirstOpening
// (an instant within the years 2015 to 9999), each when it is there and within those bounds,
// take the place of the rule's; a value outside them is ignored.
class Calendar {
 public:
  static constexpr std::int64_t kMostDays = 31;

  // By the year's rule alone.
  [[nodiscard]] KESTRY_API static Calendar OfYear(std::int64_t year);
  // The calendar a board of the event of `year` gives.
  [[nodiscard]] KESTRY_API static Calendar OfBoard(const Leaderboard& board, std::int64_t year);

  [[nodiscard]] std::int64_t Days() const noexcept { return days; }
  // Day 1's opening; none for a year the calendar cannot hold (outside -32767 to 32767) when
  // the board gave none either.
  [[nodiscard]] std::optional<std::chrono::sys_seconds> FirstOpening() const noexcept {
    return first;
  }
  // Whether `day` is a day of the event.
  [[nodiscard]] bool Has(std::int64_t day) const noexcept { return day >= 1 && day <= days; }
  // When `day` opens; none for a day the event does not have.
  [[nodiscard]] KESTRY_API std::optional<std::chrono::sys_seconds> Opening(std::int64_t day) const;
  // The last day that has opened by `at`, the last day itself once all have; none before the
  // first has opened.
  [[nodiscard]] KESTRY_API std::optional<std::int64_t> LatestOpened(
      std::chrono::sys_seconds at) const;
  // When the event is over: a day after its last day opened.
  [[nodiscard]] KESTRY_API std::optional<std::chrono::sys_seconds> End() const;

  friend bool operator==(const Calendar&, const Calendar&) = default;

 private:
  Calendar(std::int64_t days, std::optional<std::chrono::sys_seconds> first)
      : days(days), first(first) {}

  std::int64_t days;
  std::optional<std::chrono::sys_seconds> first;
};

}  // namespace kestry
