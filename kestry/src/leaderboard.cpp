#include <kestry/leaderboard.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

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
bool FoldEquals(std::string_view key, std::string_view field) {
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
};

class BoardDecoder {
 public:
  BoardDecoder(std::string_view body, Leaderboard& board)
      : scanner_(body), board_(board), bodySize_(body.size()) {}

  Result<void> Decode() {
    const Kind kind = scanner_.Peek();
    if (kind == Kind::Object) {
      ReadBoard();
    } else if (kind != Kind::Invalid) {
      Mismatch("board", kind, "an object");
      scanner_.SkipValue();
    }
    scanner_.ExpectEnd();
    // Syntax comes first: a mismatch seen early must not hide a syntax error later on.
    if (scanner_.failed()) {
      return tl::unexpected(Error{scanner_.error()});
    }
    if (!mismatch_.empty()) {
      return tl::unexpected(Error{mismatch_});
    }
    return {};
  }

 private:
  void Mismatch(std::string_view what, Kind kind, std::string_view expected) {
    std::string message{what};
    message += " is ";
    message += json::Describe(kind);
    message += ", not ";
    message += expected;
    Record(std::move(message));
  }

  // Only the first mismatch is reported, once the whole body has been read.
  void Record(std::string message) {
    if (mismatch_.empty()) {
      mismatch_ = std::move(message);
    }
  }

  void ReadBoard() {
    scanner_.BeginObject();
    for (bool first = true; scanner_.NextKey(&key_, first); first = false) {
      if (FoldEquals(key_, "owner_id")) {
        ReadOwnerID();
      } else if (FoldEquals(key_, "event")) {
        ReadEvent();
      } else if (FoldEquals(key_, "members")) {
        ReadMembers();
      } else {
        scanner_.SkipValue();
      }
    }
  }

  void ReadOwnerID() {
    const Kind kind = scanner_.Peek();
    if (kind != Kind::Number) {
      if (kind != Kind::Null) {
        Mismatch(R"("owner_id")", kind, "an integer");
      }
      scanner_.SkipValue();
      return;
    }
    const std::string_view literal = scanner_.ReadNumber().literal;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (ec == std::errc::result_out_of_range) {
      Record(R"("owner_id" is out of range)");
    } else if (ec != std::errc{} || end != literal.data() + literal.size()) {
      Record(R"("owner_id" is not an integer)");
    } else {
      board_.OwnerID = value;
    }
  }

  void ReadEvent() {
    const Kind kind = scanner_.Peek();
    if (kind == Kind::String) {
      board_.Event = scanner_.ReadString(scratch_);
      return;
    }
    if (kind != Kind::Null) {
      Mismatch(R"("event")", kind, "a string");
    }
    scanner_.SkipValue();
  }

  void ReadMembers() {
    const Kind kind = scanner_.Peek();
    if (kind != Kind::Object) {
      if (kind == Kind::Null) {
        board_.Members.clear();
      } else {
        Mismatch(R"("members")", kind, "an object");
      }
      scanner_.SkipValue();
      return;
    }
    // Each rehash of a growing map walks every node so far, in no order the cache likes; on a
    // large board that costs more than reading it. A member takes over 100 bytes of JSON as
    // the service writes it, so this rarely leaves a rehash to do, and its buckets never take
    // more than a small fraction of the body's size.
    board_.Members.reserve(bodySize_ / 100);
    scanner_.BeginObject();
    std::string_view memberKey;
    for (bool first = true; scanner_.NextKey(&memberKey, first); first = false) {
      // Decoded in place, with no copy: a later duplicate key starts afresh and so replaces the
      // earlier member. A member that fails fails the whole board, so what it leaves does not
      // matter.
      const auto [entry, inserted] = board_.Members.try_emplace(std::string(memberKey));
      if (!inserted) {
        entry->second = Member{};
      }
      ReadMember(entry->second);
    }
  }

  // One value of "members", into a fresh `member`. A null member reads like an empty object.
  void ReadMember(Member& member) {
    const Kind kind = scanner_.Peek();
    if (kind == Kind::Null) {
      scanner_.ReadLiteral();
      return;
    }
    if (kind != Kind::Object) {
      Mismatch("a member", kind, "an object");
      scanner_.SkipValue();
      return;
    }
    Slot id;
    Slot name;
    Slot stars;
    Slot localScore;
    Slot globalScore;
    Slot starTs;
    scanner_.BeginObject();
    for (bool first = true; scanner_.NextKey(&key_, first); first = false) {
      // Member keys count only when they match exactly; a repeated key overrides.
      if (key_ == "id") {
        ReadSlot(id, nullptr);
      } else if (key_ == "name") {
        ReadSlot(name, &member.Name);
      } else if (key_ == "stars") {
        ReadSlot(stars, nullptr);
      } else if (key_ == "local_score") {
        ReadSlot(localScore, nullptr);
      } else if (key_ == "global_score") {
        ReadSlot(globalScore, nullptr);
      } else if (key_ == "last_star_ts") {
        ReadSlot(starTs, &member.RawStarTs);
      } else {
        scanner_.SkipValue();
      }
    }
    if (scanner_.failed()) {
      return;
    }
    // Only the first mismatch is reported, so the fields after one need not be looked at.
    if (SetInteger(member.ID, id, "id") && SetInteger(member.Stars, stars, "stars") &&
        SetInteger(member.LocalScore, localScore, "local_score") &&
        SetInteger(member.GlobalScore, globalScore, "global_score") && SetName(member.Name, name)) {
      SetStarTime(member, starTs);
    }
  }

  // Keeps the kind of the value and, for a number, its literal; a string goes to *text.
  void ReadSlot(Slot& slot, std::string* text) {
    slot.kind = scanner_.Peek();
    switch (slot.kind) {
      case Kind::Number:
        slot.number = scanner_.ReadNumber();
        break;
      case Kind::String:
        if (text != nullptr) {
          // Built to size and moved in: assigning would round the buffer of a name longer
          // than the inline capacity up to twice that capacity, for every such member.
          *text = std::string(scanner_.ReadString(scratch_));
        } else {
          scanner_.SkipString();
        }
        break;
      default:
        scanner_.SkipValue();
        break;
    }
  }

  static std::string FieldName(std::string_view key) {
    std::string name = "member field \"";
    name += key;
    name += '"';
    return name;
  }

  // A number truncated toward zero; absent or null gives 0.
  bool SetInteger(std::int64_t& field, const Slot& slot, std::string_view key) {
    if (slot.kind == Kind::Number && slot.number.isShortInteger) {
      field = slot.number.integer;
      return true;
    }
    return SetIntegerSlowly(field, slot, key);
  }

  // Anything but a short integer: null, a mismatch, or a number read as a double.
  bool SetIntegerSlowly(std::int64_t& field, const Slot& slot, std::string_view key) {
    if (slot.kind == Kind::Null) {
      field = 0;
      return true;
    }
    if (slot.kind != Kind::Number) {
      Mismatch(FieldName(key), slot.kind, "a number");
      return false;
    }
    const std::optional<double> value = numbers::toDouble(slot.number.literal);
    const std::optional<std::int64_t> truncated =
        value ? numbers::truncateToInt64(*value) : std::nullopt;
    if (!truncated) {
      Record(FieldName(key) + " is out of range");
      return false;
    }
    field = *truncated;
    return true;
  }

  // A string; absent or null gives the empty name.
  bool SetName(std::string& field, const Slot& slot) {
    if (slot.kind == Kind::String) {
      return true;
    }
    field.clear();
    if (slot.kind == Kind::Null) {
      return true;
    }
    Mismatch(FieldName("name"), slot.kind, "a string");
    return false;
  }

  // A number is written as its truncated decimal, a string kept as it is, anything else is "0".
  void SetStarTime(Member& member, const Slot& slot) {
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
        Record(FieldName("last_star_ts") + " is out of range");
        return;
      }
      member.RawStarTs = numbers::truncatedDecimal(*value);
    } else if (slot.kind != Kind::String) {
      member.RawStarTs.assign(1, '0');  // "0"; plain assignment trips a g++ 12 warning bug
    }
    member.LastStarTs =
        std::chrono::sys_seconds{std::chrono::seconds{numbers::parseSeconds(member.RawStarTs)}};
  }

  Scanner scanner_;
  Leaderboard& board_;
  std::size_t bodySize_;
  std::string_view key_;  // reused for every key that is only compared
  std::string scratch_;   // for strings that are not kept as they stand in the body
  std::string mismatch_;
};

}  // namespace

Result<void> DecodeLeaderboard(std::string_view body, Leaderboard& board) {
  return withoutExceptions([&] { return BoardDecoder(body, board).Decode(); });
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
