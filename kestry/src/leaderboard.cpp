#include <kestry/leaderboard.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include "day_reader.h"
#include "json_scanner.h"
#include "no_throw.h"
#include "numbers.h"

namespace kestry {
namespace {

using json::Kind;
using json::Number;
using json::Scanner;

// Board keys match a field's key exactly or, failing that, under simple case folding. For these
// keys that means ASCII letters in either case, plus U+017F LATIN SMALL LETTER LONG S for 's'.
bool foldEquals(std::string_view key, std::string_view field) {
  std::size_t k = 0;
  for (const char f : field) {
    if (k >= key.size()) {
      return false;
    }
    const char c = key[k];
    if (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') == f : c == f) {
      ++k;
    } else if (f == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
    } else {
      return false;
    }
  }
  return k == key.size();
}

// The last value seen at one of a member's keys.
struct Slot {
  Kind kind = Kind::Null;  // an absent key reads like null
  Number number;
  std::size_t at = 0;  // where the value starts in the body
};

std::string fieldName(std::string_view key) {
  std::string name = "member field \"";
  name += key;
  name += '"';
  return name;
}

std::string describeMismatch(std::string_view what, Kind kind, std::string_view expected) {
  std::string message{what};
  message += " is ";
  message += json::describe(kind);
  message += ", not ";
  message += expected;
  return message;
}

class BoardDecoder {
 public:
  BoardDecoder(std::string_view body, Leaderboard& board)
      : scanner(body), board(board), bodySize(body.size()) {}

  Result<void> decode() {
    const Kind kind = scanner.peek();
    if (kind == Kind::Object) {
      readBoard();
    } else if (kind != Kind::Invalid) {
      mismatch("board", kind, "an object");
      scanner.skipValue();
    }
    scanner.expectEnd();
    // Syntax comes first: a mismatch seen early must not hide a syntax error later on.
    if (scanner.failed()) {
      return tl::unexpected(Error{scanner.error()});
    }
    if (!firstMismatch.empty()) {
      return tl::unexpected(Error{firstMismatch});
    }
    return {};
  }

 private:
  void mismatch(std::string_view what, Kind kind, std::string_view expected) {
    record(describeMismatch(what, kind, expected));
  }

  // Only the first mismatch is reported, once the whole body has been read.
  void record(std::string message) {
    if (firstMismatch.empty()) {
      firstMismatch = std::move(message);
    }
  }

  void readBoard() {
    scanner.readObject([&](std::string_view key) {
      if (foldEquals(key, "owner_id")) {
        readOwnerID();
      } else if (foldEquals(key, "event")) {
        readEvent();
      } else if (foldEquals(key, "members")) {
        readMembers();
      } else if (foldEquals(key, "num_days")) {
        readCalendarValue(board.DayCount);
      } else if (foldEquals(key, "day1_ts")) {
        std::optional<std::int64_t> seconds;
        readCalendarValue(seconds);
        if (seconds) board.FirstOpening = std::chrono::sys_seconds{std::chrono::seconds{*seconds}};
      } else {
        scanner.skipValue();
      }
    });
  }

  void readOwnerID() {
    const Kind kind = scanner.peek();
    if (kind != Kind::Number) {
      if (kind != Kind::Null) {
        mismatch(R"("owner_id")", kind, "an integer");
      }
      scanner.skipValue();
      return;
    }
    const std::string_view literal = scanner.readNumber().literal;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (ec == std::errc::result_out_of_range) {
      record(R"("owner_id" is out of range)");
    } else if (ec != std::errc{} || end != literal.data() + literal.size()) {
      record(R"("owner_id" is not an integer)");
    } else {
      board.OwnerID = value;
    }
  }

  // The calendar's values are read leniently: an integer is kept, anything else skipped
  // without a mismatch, so that they never fail a board.
  void readCalendarValue(std::optional<std::int64_t>& field) {
    if (scanner.peek() != Kind::Number) {
      scanner.skipValue();
      return;
    }
    const Number number = scanner.readNumber();
    if (number.isShortInteger) {
      field = number.integer;
      return;
    }
    const std::string_view literal = number.literal;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (ec == std::errc{} && end == literal.data() + literal.size()) field = value;
  }

  void readEvent() {
    const Kind kind = scanner.peek();
    if (kind == Kind::String) {
      board.Event = scanner.readString(scratch);
      return;
    }
    if (kind != Kind::Null) {
      mismatch(R"("event")", kind, "a string");
    }
    scanner.skipValue();
  }

  void readMembers() {
    const Kind kind = scanner.peek();
    if (kind != Kind::Object) {
      if (kind == Kind::Null) {
        board.Members.clear();
      } else {
        mismatch(R"("members")", kind, "an object");
      }
      scanner.skipValue();
      return;
    }
    // Each rehash of a growing map walks every node so far, in no order the cache likes; on a
    // large board that costs more than reading it. A member takes over 100 bytes of JSON as
    // the service writes it, so this rarely leaves a rehash to do, and its buckets never take
    // more than a small fraction of the body's size.
    board.Members.reserve(bodySize / 100);
    scanner.readObject([&](std::string_view memberKey) {
      // Decoded in place, with no copy: a later duplicate key starts afresh and so replaces the
      // earlier member. A member that fails fails the whole board, so what it leaves does not
      // matter.
      const auto [entry, inserted] = board.Members.try_emplace(std::string(memberKey));
      if (!inserted) {
        entry->second = Member{};
      }
      readMember(entry->second);
    });
  }

  // One value of "members", into a fresh `member`. A null member reads like an empty object.
  void readMember(Member& member) {
    const Kind kind = scanner.peek();
    if (kind == Kind::Null) {
      scanner.readLiteral();
      return;
    }
    if (kind != Kind::Object) {
      mismatch("a member", kind, "an object");
      scanner.skipValue();
      return;
    }
    Slot id;
    Slot name;
    Slot stars;
    Slot localScore;
    Slot globalScore;
    Slot starTs;
    scanner.readObject([&](std::string_view key) {
      // Member keys count only when they match exactly; a repeated key overrides.
      if (key == "id") {
        readSlot(id);
      } else if (key == "name") {
        readSlotKeepingText(name, member.Name);
      } else if (key == "stars") {
        readSlot(stars);
      } else if (key == "local_score") {
        readSlot(localScore);
      } else if (key == "global_score") {
        readSlot(globalScore);
      } else if (key == "last_star_ts") {
        readSlotKeepingText(starTs, member.RawStarTs);
      } else if (key == "completion_day_level") {
        dayReader.readDays(member.Days);
      } else {
        scanner.skipValue();
      }
    });
    if (scanner.failed()) {
      return;
    }
    fieldMismatchAt = kNoMismatch;
    setNumber(member.ID, id, "id");
    setNumber(member.Stars, stars, "stars");
    setNumber(member.LocalScore, localScore, "local_score");
    setNumber(member.GlobalScore, globalScore, "global_score");
    setName(member.Name, name);
    setStarTime(member, starTs);
    if (fieldMismatchAt != kNoMismatch) {
      record(std::move(fieldMismatch));
    }
  }

  // A member's fields are checked once its object has been read; of their mismatches, the one
  // whose value comes first in the body is the member's.
  void mismatchInField(const Slot& slot, std::string message) {
    if (slot.at < fieldMismatchAt) {
      fieldMismatchAt = slot.at;
      fieldMismatch = std::move(message);
    }
  }

  // Keeps the kind of the value and, for a number, its literal; the value itself is read past.
  void readSlot(Slot& slot) {
    slot.at = scanner.position();
    slot.kind = scanner.peek();
    if (slot.kind == Kind::Number) {
      slot.number = scanner.readNumber();
    } else if (slot.kind == Kind::String) {
      scanner.skipString();
    } else {
      scanner.skipValue();
    }
  }

  // The same, but a string's text goes to `text`.
  void readSlotKeepingText(Slot& slot, std::string& text) {
    slot.at = scanner.position();
    slot.kind = scanner.peek();
    if (slot.kind == Kind::String) {
      // Built to size and moved in: assigning would round the buffer of a name longer than
      // the inline capacity up to twice that capacity, for every such member.
      text = std::string(scanner.readString(scratch));
    } else if (slot.kind == Kind::Number) {
      slot.number = scanner.readNumber();
    } else {
      scanner.skipValue();
    }
  }

  // A number truncated toward zero; absent or null gives 0.
  void setNumber(std::int64_t& field, const Slot& slot, std::string_view key) {
    if (slot.kind == Kind::Number) {
      if (slot.number.isShortInteger) {
        field = slot.number.integer;
      } else {
        setTruncated(field, slot, key);
      }
    } else if (slot.kind == Kind::Null) {
      field = 0;
    } else {
      mismatchInField(slot, describeMismatch(fieldName(key), slot.kind, "a number"));
    }
  }

  // A literal that is no short integer, read as a double and truncated toward zero.
  void setTruncated(std::int64_t& field, const Slot& slot, std::string_view key) {
    const std::optional<double> value = numbers::toDouble(slot.number.literal);
    const std::optional<std::int64_t> truncated =
        value ? numbers::truncateToInt64(*value) : std::nullopt;
    if (truncated) {
      field = *truncated;
    } else {
      mismatchInField(slot, fieldName(key) + " is out of range");
    }
  }

  // A string; absent or null gives the empty name.
  void setName(std::string& field, const Slot& slot) {
    if (slot.kind == Kind::String) {
      return;
    }
    field.clear();
    if (slot.kind != Kind::Null) {
      mismatchInField(slot, describeMismatch(fieldName("name"), slot.kind, "a string"));
    }
  }

  // A number is written as its truncated decimal, a string kept as it is, anything else is "0".
  void setStarTime(Member& member, const Slot& slot) {
    if (slot.kind == Kind::Number) {
      if (slot.number.isShortInteger) {
        // JSON allows no leading zeros and no '+', so such a literal is already the decimal
        // wanted, but for "-0".
        const std::int64_t seconds = slot.number.integer;
        if (seconds == 0) {
          member.RawStarTs.assign(1, '0');
        } else {
          member.RawStarTs = slot.number.literal;
        }
        member.LastStarTs = std::chrono::sys_seconds{std::chrono::seconds{seconds}};
        return;
      }
      const std::optional<double> value = numbers::toDouble(slot.number.literal);
      if (!value) {
        mismatchInField(slot, fieldName("last_star_ts") + " is out of range");
        return;
      }
      member.RawStarTs = numbers::truncatedDecimal(*value);
    } else if (slot.kind != Kind::String) {
      member.RawStarTs.assign(1, '0');  // "0"; plain assignment trips a g++ 12 warning bug
    }
    member.LastStarTs =
        std::chrono::sys_seconds{std::chrono::seconds{numbers::parseSeconds(member.RawStarTs)}};
  }

  Scanner scanner;
  DayReader dayReader{scanner};
  Leaderboard& board;
  std::size_t bodySize;
  std::string scratch;  // for strings that are not kept as they stand in the body
  std::string firstMismatch;
  static constexpr std::size_t kNoMismatch = SIZE_MAX;
  std::size_t fieldMismatchAt = kNoMismatch;
  std::string fieldMismatch;
};

}  // namespace

Result<void> DecodeLeaderboard(std::string_view body, Leaderboard& board) {
  Result<void> decoded = withoutExceptions([&] { return BoardDecoder(body, board).decode(); });
  // Whatever the decoder found wrong, it is the body's fault; running out of memory is not.
  if (!decoded && decoded.error().Kind != ErrorKind::OutOfMemory) {
    decoded.error().Kind = ErrorKind::NotABoard;
  }
  return decoded;
}

ByStarsThenScore ByStarsThenScore::FromBoard(const Leaderboard& board) {
  ByStarsThenScore ranking;
  ranking.Members.reserve(board.Members.size());
  for (const auto& [key, member] : board.Members) {
    ranking.Members.push_back(member);
  }
  return ranking;
}

ByStarsThenScore ByStarsThenScore::FromBoard(Leaderboard&& board) {
  ByStarsThenScore ranking;
  ranking.Members.reserve(board.Members.size());
  for (auto& [key, member] : board.Members) {
    ranking.Members.push_back(std::move(member));
  }
  board.Members.clear();
  return ranking;
}

void ByStarsThenScore::Sort() {
  std::sort(Members.begin(), Members.end(),
            [](const Member& a, const Member& b) { return RanksBefore(a, b); });
}

}  // namespace kestry
