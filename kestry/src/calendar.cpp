#include <kestry/calendar.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestry {
namespace {

using std::chrono::sys_seconds;

constexpr std::chrono::seconds kDay{86400};
constexpr std::int64_t kFirstShortEvent = 2025;

// 2015-01-01T00:00:00Z and 9999-12-31T23:59:59Z: a board's first opening must lie between,
// which keeps every later day's opening within what RFC 3339 and the arithmetic here can hold.
constexpr std::int64_t kEarliestFirstOpening = 1420070400;
constexpr std::int64_t kLatestFirstOpening = 253402300799;

std::optional<sys_seconds> decemberFirst(std::int64_t year) {
  if (year < -32767 || year > 32767) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::December, std::chrono::day(1)};
  return sys_seconds(std::chrono::sys_days(date)) + std::chrono::hours(5);
}

}  // namespace

Calendar Calendar::OfYear(std::int64_t year) {
  return {year >= kFirstShortEvent ? 12 : 25, decemberFirst(year)};
}

Calendar Calendar::OfBoard(const Leaderboard& board, std::int64_t year) {
  Calendar calendar = OfYear(year);
  if (board.DayCount && *board.DayCount >= 1 && *board.DayCount <= kMostDays) {
    calendar.days = *board.DayCount;
  }
  if (const auto& first = board.FirstOpening) {
    const std::int64_t seconds = first->time_since_epoch().count();
    if (seconds >= kEarliestFirstOpening && seconds <= kLatestFirstOpening) calendar.first = first;
  }
  return calendar;
}

std::optional<sys_seconds> Calendar::Opening(std::int64_t day) const {
  if (!Has(day) || !first) return std::nullopt;
  return *first + (day - 1) * kDay;
}

std::optional<std::int64_t> Calendar::LatestOpened(sys_seconds at) const {
  if (!first || at < *first) return std::nullopt;
  // Past the last opening first: `at - first` is then less than a month, where `at` near the
  // end of the int64 range could not be taken from an opening before 1970.
  if (at >= *first + (days - 1) * kDay) return days;
  return (at - *first) / kDay + 1;
}

std::optional<sys_seconds> Calendar::End() const {
  if (!first) return std::nullopt;
  return *first + days * kDay;
}

}  // namespace kestry
