/*
 * Parses a leaderboard JSON body in two passes: firstSyntaxError runs Validator, which checks the
 * grammar and records where it first breaks, and expectedBoard runs Reader, which decodes values
 * into a board. Reader does almost no bounds or grammar checking, so a body must have passed the
 * first pass before it reaches the second. Both passes move one cursor forward through the text,
 * and each model function consumes exactly one value so that its caller finds the cursor at the
 * next comma or bracket. A value of the wrong type or range clears Expected::ok, but reading goes
 * on to the end of the body.
 */
#include "reference_model.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reference {
namespace {

using kestry::Leaderboard;
using kestry::Member;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A '+' is left out because JSON numbers cannot begin with one, although readDecimal accepts it in
// text taken from strings.
bool startsNumber(char c) { return c == '-' || isDigit(c); }

}  // namespace

// Returns -1 for a byte that is not a hex digit. Validator tests for that, while Reader::hex4
// relies on it having been ruled out.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// An optional sign and one or more decimal digits, nothing else, within int64.
std::optional<std::int64_t> readDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // The negative range reaches one further, so "-9223372036854775808" is accepted while the same
  // digits without the sign are rejected.
  const __int128 limit = static_cast<__int128>(INT64_MAX) + (negative ? 1 : 0);
  __int128 magnitude = 0;
  for (const char c : text) {
    if (!isDigit(c)) {
      return std::nullopt;
    }
    magnitude = magnitude * 10 + (c - '0');
    // Testing after every digit keeps the magnitude near ten times the limit at most, so even a
    // very long run of digits cannot overflow the 128-bit value.
    if (magnitude > limit) {
      return std::nullopt;
    }
  }
  return static_cast<std::int64_t>(negative ? -magnitude : magnitude);
}

}  // namespace

// Empty, malformed and out-of-range text all give 0, which a caller cannot tell apart from a real
// "0".
std::int64_t starSeconds(std::string_view raw) { return readDecimal(raw).value_or(0); }

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0: decoded, then checked for overlong
// forms, surrogates and code points past U+10FFFF.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  // The lead bytes 0xC0 and 0xC1 pass here and are caught by the overlong test below. Stray
  // continuation bytes, 0x80 to 0xBF, reach the final branch and give 0.
  if (lead >= 0xC0 && lead < 0xE0) {
    length = 2;
    cp = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    cp = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    cp = lead & 0x07U;
  } else {
    return 0;
  }
  if (i + length > s.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(s[i + k]);
    if ((byte & 0xC0U) != 0x80U) {
      return 0;
    }
    cp = (cp << 6) | (byte & 0x3FU);
  }
  // Smallest code point that needs each length, indexed by length, so the first two entries are
  // unused. The bytes C0 AF decode to 0x2F, which is below 0x80 and therefore overlong.
  constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0;
  }
  return length;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII has to be stepped over here because utf8Length returns 0 for it.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8Length(s, i);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

namespace {

// Expects a code point that is no surrogate and is at most 0x10FFFF, which Reader::escape ensures.
// U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  char bytes[4];
  std::size_t n = 0;
  if (cp < 0x800) {
    bytes[n++] = static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    bytes[n++] = static_cast<char>(0xE0 | (cp >> 12));
    bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    bytes[n++] = static_cast<char>(0xF0 | (cp >> 18));
    bytes[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  out.append(bytes, n);
}

// RFC 8259 grammar, any bytes of 0x80 and above inside strings, nesting up to kMaxDepth.
class Validator {
 public:
  explicit Validator(std::string_view s) : text(s) {}

  // Alternates between reading a value and handling what follows it. For "[1,2]", readValue opens
  // the array and reads 1, afterValue takes the comma, readValue reads 2, and afterValue closes
  // the array, finds nothing open and sets done.
  SyntaxError run() {
    for (;;) {
      if (!readValue()) {
        return error;
      }
      if (!afterValue()) {
        return error;
      }
      if (done) {
        return {};
      }
    }
  }

 private:
  bool atEnd() { return pos >= text.size(); }

  void space() {
    while (!atEnd() && isSpace(text[pos])) ++pos;
  }

  // Records the current position, so it must be called while pos still points at the offending
  // byte. It returns false so that callers can return its result directly.
  bool fail(SyntaxError::Kind kind, bool valueExpected = false) {
    error = {kind, pos, valueExpected};
    return false;
  }

  bool failHere(bool valueExpected = false) {
    return atEnd() ? fail(SyntaxError::End) : fail(SyntaxError::Byte, valueExpected);
  }

  // Reads one value; after an opening bracket it stops at the first element or key.
  bool readValue() {
    space();
    if (atEnd()) return fail(SyntaxError::End);
    const char c = text[pos];
    if (c == '{' || c == '[') {
      // Tested before the push, so kMaxDepth open brackets are accepted and the next one fails at
      // its own position.
      if (openings.size() == kMaxDepth) return fail(SyntaxError::Depth);
      openings.push_back(c);
      ++pos;
      space();
      // Empty containers are recognised only right after the opening bracket. That is why "[1,]"
      // fails: after the comma, readValue meets ']' where a value is expected.
      if (c == '[') {
        if (!atEnd() && text[pos] == ']') {
          ++pos;
          openings.pop_back();
          return true;
        }
        // Each recursive call follows a push onto openings, so the depth limit bounds the call
        // stack as well.
        return readValue();
      }
      if (!atEnd() && text[pos] == '}') {
        ++pos;
        openings.pop_back();
        return true;
      }
      return readKey() && readValue();
    }
    if (c == '"') return readString();
    if (startsNumber(c)) return readNumber();
    if (c == 't') return readWord("true");
    if (c == 'f') return readWord("false");
    if (c == 'n') return readWord("null");
    return fail(SyntaxError::Byte, true);
  }

  // A key and its ':'.
  bool readKey() {
    // Callers skip whitespace first; this tests the current byte as it is.
    if (atEnd() || text[pos] != '"') return failHere();
    if (!readString()) return false;
    space();
    if (atEnd() || text[pos] != ':') return failHere();
    ++pos;
    return true;
  }

  // Closes what ends here; true with done set at the end of the body, or true when the next
  // value is due.
  bool afterValue() {
    for (;;) {
      space();
      // With nothing left open, only whitespace may remain. In "1 2" the error falls on the 2.
      if (openings.empty()) {
        done = atEnd();
        return done || fail(SyntaxError::Byte);
      }
      if (atEnd()) return fail(SyntaxError::End);
      const char close = openings.back() == '{' ? '}' : ']';
      if (text[pos] == close) {
        ++pos;
        openings.pop_back();
        continue;
      }
      if (text[pos] != ',') return fail(SyntaxError::Byte);
      ++pos;
      // The innermost open bracket decides what a comma leads to: a key with its colon in an
      // object, or directly a value in an array.
      if (openings.back() == '{') {
        space();
        return readKey();
      }
      return true;
    }
  }

  bool readString() {
    ++pos;
    for (;;) {
      if (atEnd()) return fail(SyntaxError::End);
      // Read as unsigned so that bytes of 0x80 and above do not turn negative where char is signed
      // and fail the control character test.
      const auto c = static_cast<unsigned char>(text[pos]);
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c < 0x20) return fail(SyntaxError::Byte);
      ++pos;
      if (c != '\\') continue;
      if (atEnd()) return fail(SyntaxError::End);
      const char e = text[pos];
      if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        ++pos;
        continue;
      }
      if (e != 'u') return fail(SyntaxError::Byte);
      ++pos;
      // The position advances digit by digit, so an error points at the first byte that is not a
      // hex digit.
      for (int k = 0; k < 4; ++k, ++pos) {
        if (atEnd() || hexValue(text[pos]) < 0) return failHere();
      }
    }
  }

  bool readDigits() {
    if (atEnd() || !isDigit(text[pos])) return failHere();
    while (!atEnd() && isDigit(text[pos])) ++pos;
    return true;
  }

  bool readNumber() {
    if (text[pos] == '-') ++pos;
    // A leading zero ends the integer part. In "01" this method succeeds after the 0, and
    // afterValue then reports the 1.
    if (!atEnd() && text[pos] == '0') {
      ++pos;
    } else if (!readDigits()) {
      return false;
    }
    if (!atEnd() && text[pos] == '.') {
      ++pos;
      if (!readDigits()) return false;
    }
    if (!atEnd() && (text[pos] == 'e' || text[pos] == 'E')) {
      ++pos;
      if (!atEnd() && (text[pos] == '+' || text[pos] == '-')) ++pos;
      if (!readDigits()) return false;
    }
    return true;
  }

  // Matches byte by byte so that the error falls on the first difference: for "nulx" that is the
  // x. Extra letters after a full word are left for afterValue to reject.
  bool readWord(std::string_view word) {
    for (const char c : word) {
      if (atEnd() || text[pos] != c) return failHere();
      ++pos;
    }
    return true;
  }

  std::string_view text;
  std::size_t pos = 0;
  // Brackets still unclosed, outermost first, each stored as its opening character.
  std::vector<char> openings;
  bool done = false;
  SyntaxError error;
};

// Walks a body already known to be valid JSON.
class Reader {
 public:
  explicit Reader(std::string_view s) : text(s) {}

  // Moves the cursor past whitespace as well as looking. There is no end check, so a non-space
  // byte must still lie ahead.
  char peek() {
    while (isSpace(text[pos])) ++pos;
    return text[pos];
  }

  void open() {
    peek();
    ++pos;
  }

  // The next key of the open object, or false at its end.
  bool nextKey(std::string& key) {
    // The same call serves the first key and later ones: a comma is skipped when present. The
    // caller must have consumed the previous value completely. Repeated keys are returned each
    // time they occur.
    if (peek() == ',') ++pos;
    if (peek() == '}') {
      ++pos;
      return false;
    }
    key = readString();
    peek();
    ++pos;  // ':'
    return true;
  }

  // Decodes up to the closing quote. Each byte that starts no well-formed UTF-8 sequence becomes
  // its own U+FFFD, so E2 82 directly before the quote yields two replacement characters.
  std::string readString() {
    peek();
    std::string out;
    ++pos;
    while (text[pos] != '"') {
      const char c = text[pos];
      if (c == '\\') {
        escape(out);
      } else if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
        ++pos;
      } else if (const std::size_t length = utf8Length(text, pos); length != 0) {
        out.append(text.substr(pos, length));
        pos += length;
      } else {
        appendUtf8(out, 0xFFFD);
        ++pos;
      }
    }
    ++pos;
    return out;
  }

  // Takes the longest run of number characters without checking their order. The result is a view
  // into the body, not a copy.
  std::string_view readNumber() {
    peek();
    const std::size_t start = pos;
    while (pos < text.size() &&
           std::string_view("+-.0123456789eE").find(text[pos]) != std::string_view::npos) {
      ++pos;
    }
    return text.substr(start, pos - start);
  }

  void skip() {
    const char c = peek();
    if (c == '"') {
      readString();
      return;
    }
    if (c != '{' && c != '[') {
      while (pos < text.size() &&
             std::string_view(",]} \t\r\n").find(text[pos]) == std::string_view::npos) {
        ++pos;
      }
      return;
    }
    std::size_t depth = 0;
    do {
      const char b = text[pos];
      if (b == '"') {
        // Strings are consumed whole so that brackets inside them do not count towards the depth.
        // The continue jumps to the loop condition, which holds because the first byte was an
        // opening bracket.
        readString();
        continue;
      }
      depth += (b == '{' || b == '[') ? 1 : 0;
      depth -= (b == '}' || b == ']') ? 1 : 0;
      ++pos;
    } while (depth != 0);
  }

 private:
  [[nodiscard]] std::uint32_t hex4(std::size_t at) const {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      value = value * 16 + static_cast<std::uint32_t>(hexValue(text[at + k]));
    }
    return value;
  }

  void escape(std::string& out) {
    const char e = text[pos + 1];
    // Steps over the backslash and the letter after it, leaving pos at the first hex digit in the
    // 'u' case.
    pos += 2;
    switch (e) {
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        break;
      default:
        out += e;
        return;
    }
    std::uint32_t cp = hex4(pos);
    pos += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // In valid JSON a "\u" is always followed by four hex digits.
      const bool pairs = cp < 0xDC00 && text.substr(pos, 2) == "\\u" && hex4(pos + 2) >= 0xDC00 &&
                         hex4(pos + 2) <= 0xDFFF;
      if (pairs) {
        // Each surrogate carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(pos + 2) - 0xDC00);
        pos += 6;
      } else {
        // An unpaired surrogate is replaced on its own; whatever follows it is not consumed and is
        // decoded separately.
        cp = 0xFFFD;
      }
    }
    appendUtf8(out, cp);
  }

  std::string_view text;
  std::size_t pos = 0;
};

// The copy supplies the terminating null that strtod needs and a string_view does not promise. A
// literal too large for a double comes back as infinity.
double toDouble(std::string_view literal) {
  return std::strtod(std::string(literal).c_str(), nullptr);
}

std::optional<std::int64_t> truncated(std::string_view literal) {
  const double t = std::trunc(toDouble(literal));
  // 2^63 is exact as a double while INT64_MAX is not, hence the strict upper bound. "1.9e1" gives
  // 19, but "9223372036854775807" rounds up to 2^63 and is rejected. The negated form also turns
  // away NaN.
  if (!(t >= -0x1p63 && t < 0x1p63)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t);
}

// Board keys compared without regard to case; U+017F folds to 's'.
std::string fold(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    // These two bytes are U+017F in UTF-8; the extra increment skips the second. Other non-ASCII
    // bytes pass through unchanged.
    if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      ++i;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
  }
  return out;
}

struct Slot {
  char kind = 'n';   // the first byte of the value; an absent key reads like null
  std::string text;  // a number's literal or a string's text
};

// Null or absent gives 0 and succeeds. A non-number fails and leaves the field alone, while a
// number outside int64 fails and stores 0.
bool setInteger(std::int64_t& field, const Slot& slot) {
  if (slot.kind == 'n') {
    field = 0;
    return true;
  }
  if (!startsNumber(slot.kind)) return false;
  const auto value = truncated(slot.text);
  field = value.value_or(0);
  return value.has_value();
}

// A day or part key: decimal digits only, leading zeros allowed, 1 to INT64_MAX.
std::optional<std::int64_t> positiveNumber(const std::string& key) {
  // readDecimal would accept a sign, so it is excluded first. "07" and "7" give the same number
  // and so count as the same key.
  if (key.empty() || key[0] == '+' || key[0] == '-') return std::nullopt;
  const auto value = readDecimal(key);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

// An integer literal within int64: no fraction, no exponent.
std::optional<std::int64_t> integerLiteral(const Slot& slot) {
  if (!startsNumber(slot.kind) || slot.text == "-") return std::nullopt;
  return readDecimal(slot.text);
}

// One part object: its star, when "get_star_ts" holds an integer literal.
std::optional<kestry::Star> modelPart(Reader& r) {
  if (r.peek() != '{') {
    r.skip();
    return std::nullopt;
  }
  Slot at;
  Slot index;
  r.open();
  std::string key;
  while (r.nextKey(key)) {
    Slot* slot = key == "get_star_ts" ? &at : key == "star_index" ? &index : nullptr;
    if (slot == nullptr) {
      r.skip();
      continue;
    }
    slot->kind = r.peek();
    // The text is reset on every occurrence, so a repeated key with a non-number value discards
    // the earlier number.
    slot->text = startsNumber(slot->kind) ? std::string(r.readNumber()) : std::string();
    if (!startsNumber(slot->kind)) r.skip();
  }
  const auto seconds = integerLiteral(at);
  if (!seconds) return std::nullopt;
  return kestry::Star{std::chrono::sys_seconds{std::chrono::seconds{*seconds}},
                      integerLiteral(index).value_or(0)};
}

// "completion_day_level": the days in order, a repeated day or part replacing the earlier one
// whole, and a day left out when none of its parts is well formed.
std::vector<kestry::DayStars> modelDays(Reader& r) {
  // An ordered map, so the days come out ascending whatever their order in the body.
  std::map<std::int64_t, kestry::DayStars> days;
  if (r.peek() != '{') {
    r.skip();
    return {};
  }
  r.open();
  std::string dayKey;
  while (r.nextKey(dayKey)) {
    const auto day = positiveNumber(dayKey);
    if (!day) {
      r.skip();
      continue;
    }
    // Erased before the new value is looked at, so a repeated day whose later value is null or has
    // no usable part removes the earlier one too.
    days.erase(*day);
    if (r.peek() != '{') {
      r.skip();
      continue;
    }
    kestry::DayStars stars{*day, {}};
    r.open();
    std::string partKey;
    while (r.nextKey(partKey)) {
      const auto part = positiveNumber(partKey);
      if (!part || *part > 2) {
        r.skip();
        continue;
      }
      // Assigned even when modelPart returns nothing, so a malformed repeat clears the part read
      // before it.
      stars.Parts.at(static_cast<std::size_t>(*part - 1)) = modelPart(r);
    }
    if (stars.Parts[0] || stars.Parts[1]) days[*day] = stars;
  }
  std::vector<kestry::DayStars> out;
  out.reserve(days.size());
  for (const auto& [day, stars] : days) out.push_back(stars);
  return out;
}

// One value of "members"; false when it fails the board.
bool modelMember(Reader& r, Member& member) {
  const char kind = r.peek();
  if (kind != '{') {
    r.skip();
    return kind == 'n';  // a null member reads like an empty object
  }
  // Values are collected first and judged after the loop, so for a repeated key only the last
  // occurrence counts, even if an earlier one had the wrong type. Unlike the board's own keys,
  // these are compared with exact case.
  Slot id;
  Slot name;
  Slot stars;
  Slot localScore;
  Slot globalScore;
  Slot starTs;
  r.open();
  std::string key;
  while (r.nextKey(key)) {
    if (key == "completion_day_level") {
      member.Days = modelDays(r);
      continue;
    }
    Slot* slot = key == "id"             ? &id
                 : key == "name"         ? &name
                 : key == "stars"        ? &stars
                 : key == "local_score"  ? &localScore
                 : key == "global_score" ? &globalScore
                 : key == "last_star_ts" ? &starTs
                                         : nullptr;
    if (slot == nullptr) {
      r.skip();
      continue;
    }
    slot->kind = r.peek();
    if (slot->kind == '"') {
      slot->text = r.readString();
    } else if (startsNumber(slot->kind)) {
      slot->text = r.readNumber();
    } else {
      r.skip();
    }
  }
  // Evaluation stops at the first failure and leaves later fields unset, which does not matter
  // because expectedBoard drops a member that fails.
  bool ok = setInteger(member.ID, id) && setInteger(member.Stars, stars) &&
            setInteger(member.LocalScore, localScore) &&
            setInteger(member.GlobalScore, globalScore);
  if (name.kind == '"') {
    member.Name = name.text;
  } else if (name.kind != 'n') {
    ok = false;
  }
  // A value that is neither string nor number leaves RawStarTs as it was and does not fail the
  // member.
  if (starTs.kind == '"') {
    member.RawStarTs = starTs.text;
  } else if (startsNumber(starTs.kind)) {
    const double t = std::trunc(toDouble(starTs.text));
    // Must come before the formatting: the largest finite double has 309 integer digits, which
    // fits the buffer with a sign and terminator.
    if (std::isinf(t)) return false;
    char digits[400];
    (void)std::snprintf(digits, sizeof digits, "%.0f", t);
    // Truncating -0.4 gives negative zero, which would print as "-0", so zero is written out
    // explicitly.
    member.RawStarTs = t == 0 ? "0" : digits;
  }
  // The raw text may exceed int64: 1e30 keeps all its digits in RawStarTs while the time becomes
  // 0.
  member.LastStarTs = std::chrono::sys_seconds{std::chrono::seconds{starSeconds(member.RawStarTs)}};
  return ok;
}

}  // namespace

SyntaxError firstSyntaxError(std::string_view body) { return Validator(body).run(); }

// Requires a body for which firstSyntaxError finds no error. A top-level value other than an
// object, null included, gives ok as false.
Expected expectedBoard(std::string_view body) {
  Expected e;
  Reader r(body);
  if (r.peek() != '{') {
    e.ok = false;
    return e;
  }
  r.open();
  std::string key;
  while (r.nextKey(key)) {
    const std::string field = fold(key);
    const char kind = r.peek();
    if (field == "owner_id" && startsNumber(kind)) {
      // Read as a plain integer, so 1.0 and 1e3 fail here although setInteger would take them for
      // a member. On failure the previous OwnerID stays.
      const auto value = readDecimal(r.readNumber());
      e.ok = e.ok && value.has_value();
      e.board.OwnerID = value.value_or(e.board.OwnerID);
    } else if (field == "event" && kind == '"') {
      e.board.Event = r.readString();
    } else if (field == "members" && kind == '{') {
      r.open();
      std::string memberKey;
      while (r.nextKey(memberKey)) {
        Member member;
        if (modelMember(r, member)) {
          // Entries are keyed by the JSON key, not by the member's id. A later valid entry
          // replaces an earlier one, a failing repeat leaves it in place, and a second "members"
          // object adds to the first.
          e.board.Members.insert_or_assign(memberKey, member);
        } else {
          e.ok = false;
        }
      }
    } else {
      // Null empties the members gathered so far, but for owner_id and event it changes nothing.
      if (field == "members" && kind == 'n') {
        e.board.Members.clear();
      } else if ((field == "owner_id" || field == "event" || field == "members") && kind != 'n') {
        e.ok = false;
      }
      r.skip();
    }
  }
  return e;
}

}  // namespace reference
