#pragma once

// Private: a member's "completion_day_level", read leniently into its days. Nothing in it fails
// the board but a syntax error, which the scanner keeps.

#include <kestry/leaderboard.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "json_scanner.h"

namespace kestry {

class DayReader {
 public:
  explicit DayReader(json::Scanner& scanner) : scanner(scanner) {}

  // Reads the value at the scanner into `days`, in ascending order of day, replacing what they
  // held. An entry of another key or shape is left out and its neighbours kept; a repeated day
  // or part replaces the earlier one whole, so a later malformed one takes it away.
  void readDays(std::vector<DayStars>& days);

  // The two ways of reading one part's object, public so that the suite can hold one against
  // the other. The quick way takes only the object exactly as the service writes it,
  // {"get_star_ts":D,"star_index":D} with D a plain integer of up to 18 digits, and gives
  // nothing, having moved nothing, for any other text. The careful way takes any value: a star when
  // "get_star_ts" is an integer literal within int64, with "star_index" 0 unless it is one too.
  std::optional<Star> readStarAsWritten();
  std::optional<Star> readStarCarefully();

 private:
  void gather(const DayStars& stars);
  void compact();

  json::Scanner& scanner;
  // The entries read so far in body order, a left-out day kept (with no part) where it may
  // take away an earlier entry of the same day; once compacted, ascending with one per day.
  std::vector<DayStars> gathered;
  bool ascending = true;        // gathered holds strictly ascending days, none left out
  std::size_t compactAt = 0;    // the size at which gathered is next compacted
  std::int64_t highestDay = 0;  // of the entries in gathered
};

}  // namespace kestry
