#include "day_reader.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "numbers.h"

namespace kestry {
namespace {

using json::Kind;
using json::Number;

// Days out of order are compacted no sooner than at this many entries, so that a short list
// is sorted once, at its end.
constexpr std::size_t kFirstCompaction = 64;

bool hasStar(const DayStars& stars) { return stars.Parts[0] || stars.Parts[1]; }

Star starAt(std::int64_t seconds, std::int64_t index) {
  return Star{std::chrono::sys_seconds{std::chrono::seconds{seconds}}, index};
}

// "0" or 1 to 18 digits without a leading zero at text[i], directly followed by `next`; i is
// left at `next`.
std::optional<std::int64_t> plainInteger(std::string_view text, std::size_t& i, char next) {
  constexpr std::size_t kMaxDigits = 18;  // below 10^18, so no overflow
  const std::size_t start = i;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit > 9) {
      break;
    }
    if (i - start == kMaxDigits) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  const std::size_t digits = i - start;
  if (digits == 0 || (digits > 1 && text[start] == '0') || i >= text.size() || text[i] != next) {
    return std::nullopt;
  }
  return value;
}

// An integer literal within int64; anything else is read past and gives nothing.
std::optional<std::int64_t> readInteger(json::Scanner& scanner) {
  if (scanner.peek() != Kind::Number) {
    scanner.skipValue();
    return std::nullopt;
  }
  const Number number = scanner.readNumber();
  if (number.isShortInteger) {
    return number.integer;
  }
  return numbers::integerLiteral(number.literal);
}

// D is a plain integer of up to 18 digits here: longer ones take the careful way.
std::optional<Star> readStarAsWritten(json::Scanner& scanner) {
  constexpr std::string_view kAt = R"({"get_star_ts":)";
  constexpr std::string_view kIndex = R"(,"star_index":)";
  const std::string_view text = scanner.rest();
  if (!text.starts_with(kAt)) {
    return std::nullopt;
  }
  std::size_t i = kAt.size();
  const std::optional<std::int64_t> at = plainInteger(text, i, ',');
  if (!at || text.substr(i, kIndex.size()) != kIndex) {
    return std::nullopt;
  }
  i += kIndex.size();
  const std::optional<std::int64_t> index = plainInteger(text, i, '}');
  if (!index) {
    return std::nullopt;
  }
  scanner.advance(i + 1);
  return starAt(*at, *index);
}

std::optional<Star> readStarCarefully(json::Scanner& scanner) {
  if (scanner.peek() != Kind::Object) {
    scanner.skipValue();
    return std::nullopt;
  }
  std::optional<std::int64_t> at;
  std::int64_t index = 0;
  scanner.readObject([&](std::string_view key) {
    if (key == "get_star_ts") {
      at = readInteger(scanner);
    } else if (key == "star_index") {
      index = readInteger(scanner).value_or(0);
    } else {
      scanner.skipValue();
    }
  });
  if (!at) {
    return std::nullopt;
  }
  return starAt(*at, index);
}

// Parts as the service writes them, a third of a board with days, take the quick way.
std::optional<Star> readStar(json::Scanner& scanner) {
  if (std::optional<Star> star = readStarAsWritten(scanner)) {
    return star;
  }
  return readStarCarefully(scanner);
}

// One day's object of parts; a part other than 1 or 2 is left out.
void readDay(json::Scanner& scanner, DayStars& stars) {
  if (scanner.peek() != Kind::Object) {
    scanner.skipValue();
    return;
  }
  scanner.readObject([&](std::string_view key) {
    const std::optional<std::int64_t> part = numbers::positiveDecimal(key);
    if (part && *part <= 2) {
      stars.Parts.at(static_cast<std::size_t>(*part - 1)) = readStar(scanner);
    } else {
      scanner.skipValue();
    }
  });
}

}  // namespace

void DayReader::readDays(std::vector<DayStars>& days) {
  days.clear();  // a repeated key: the last one counts
  if (scanner.peek() != Kind::Object) {
    scanner.skipValue();
    return;
  }
  gathered.clear();
  ascending = true;
  compactAt = kFirstCompaction;
  highestDay = 0;
  scanner.readObject([&](std::string_view key) {
    const std::optional<std::int64_t> day = numbers::positiveDecimal(key);
    if (!day) {
      scanner.skipValue();
      return;
    }
    DayStars stars{*day, {}};
    readDay(scanner, stars);
    gather(stars);
  });
  compact();
  // Copied out to size: one allocation for the member, and the scratch kept for the next.
  days.assign(gathered.begin(), gathered.end());
}

// The days come in ascending order from the service and are then only appended. Otherwise
// they are stable-sorted and each day's last entry kept, at the end and whenever the entries
// have doubled since the last time: n log n in the entries whatever their order, and left-out
// days, kept only for the earlier entry they take away, never pile up.
void DayReader::gather(const DayStars& stars) {
  if (stars.Day > highestDay) {
    // Above every day so far, it repeats none: a left-out one has nothing to take away.
    if (hasStar(stars)) {
      gathered.push_back(stars);
      highestDay = stars.Day;
    }
    return;
  }
  ascending = false;
  gathered.push_back(stars);
  if (gathered.size() >= compactAt) {
    compact();
  }
}

void DayReader::compact() {
  if (ascending) {
    return;  // one entry a day already, each with a star, in order
  }
  std::stable_sort(gathered.begin(), gathered.end(),
                   [](const DayStars& a, const DayStars& b) { return a.Day < b.Day; });
  // Each day's entries now stand side by side in body order: the last one counts.
  auto kept = gathered.begin();
  for (auto entry = gathered.begin(); entry != gathered.end(); ++entry) {
    const auto next = std::next(entry);
    const bool last = next == gathered.end() || next->Day != entry->Day;
    if (last && hasStar(*entry)) {
      *kept++ = *entry;
    }
  }
  gathered.erase(kept, gathered.end());
  ascending = true;
  highestDay = gathered.empty() ? 0 : gathered.back().Day;
  compactAt = std::max(kFirstCompaction, 2 * gathered.size());
}

std::optional<Star> DayReader::readStarAsWritten() { return kestry::readStarAsWritten(scanner); }

std::optional<Star> DayReader::readStarCarefully() { return kestry::readStarCarefully(scanner); }

}  // namespace kestry
