// Feeds arbitrary bytes to board decoding and checks what must hold for every body:
//  - the same outcome and the same board as a small reference reader written separately from
//    the decoding rules (syntax first, folded board keys, truncation, the last-star reading);
//  - for a syntax error, a message naming the byte and the place of the first error, and the
//    fixed HTML message exactly where a value must begin;
//  - one short printable line for every failure, valid UTF-8 in every decoded text, and the
//    same answer twice;
//  - agreement with Boost.JSON on which bodies are JSON at all.
// A violation aborts with what was expected and what came out.

#include <kestry/leaderboard.h>

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kestry::Leaderboard;
using kestry::Member;

constexpr std::string_view kHtmlMessage = "invalid character '<' looking for beginning of value";
constexpr std::string_view kValueContext = "looking for beginning of value";
constexpr std::size_t kMaxDepth = 10000;
constexpr std::size_t kMaxMessage = 160;

[[noreturn]] void Violation(std::string_view property, std::string_view detail) {
  (void)std::fprintf(stderr, "\nproperty violated: %.*s\n%.*s\n", static_cast<int>(property.size()),
                     property.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void Check(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) {
    Violation(property, detail);
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool StartsNumber(char c) { return c == '-' || IsDigit(c); }

int Hex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An optional sign and one or more decimal digits, nothing else, within int64.
std::optional<std::int64_t> ReadDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  const __int128 limit = static_cast<__int128>(INT64_MAX) + (negative ? 1 : 0);
  __int128 magnitude = 0;
  for (const char c : text) {
    if (!IsDigit(c)) {
      return std::nullopt;
    }
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) {
      return std::nullopt;
    }
  }
  return static_cast<std::int64_t>(negative ? -magnitude : magnitude);
}

std::int64_t StarSeconds(std::string_view raw) { return ReadDecimal(raw).value_or(0); }

// Length of the well-formed UTF-8 sequence at s[i], or 0: decoded, then checked for overlong
// forms, surrogates and code points past U+10FFFF.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t length = 0;
  std::uint32_t cp = 0;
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
  constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0;
  }
  return length;
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = Utf8Length(s, i);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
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

// The first syntax error of a body, reading from its start.
struct SyntaxError {
  enum Kind { kNone, kEnd, kByte, kDepth } kind = kNone;
  std::size_t offset = 0;
  bool valueExpected = false;  // the offending byte stands where a value must begin
};

// RFC 8259 grammar, any bytes of 0x80 and above inside strings, nesting up to kMaxDepth.
class Validator {
 public:
  explicit Validator(std::string_view s) : s_(s) {}

  SyntaxError Run() {
    for (;;) {
      if (!Value()) {
        return error_;
      }
      if (!AfterValue()) {
        return error_;
      }
      if (done_) {
        return {};
      }
    }
  }

 private:
  bool End() { return p_ >= s_.size(); }

  void Space() {
    while (!End() && IsSpace(s_[p_])) ++p_;
  }

  bool Fail(SyntaxError::Kind kind, bool valueExpected = false) {
    error_ = {kind, p_, valueExpected};
    return false;
  }

  bool FailHere(bool valueExpected = false) {
    return End() ? Fail(SyntaxError::kEnd) : Fail(SyntaxError::kByte, valueExpected);
  }

  // Reads one value; after an opening bracket it stops at the first element or key.
  bool Value() {
    Space();
    if (End()) return Fail(SyntaxError::kEnd);
    const char c = s_[p_];
    if (c == '{' || c == '[') {
      if (open_.size() == kMaxDepth) return Fail(SyntaxError::kDepth);
      open_.push_back(c);
      ++p_;
      Space();
      if (c == '[') {
        if (!End() && s_[p_] == ']') {
          ++p_;
          open_.pop_back();
          return true;
        }
        return Value();
      }
      if (!End() && s_[p_] == '}') {
        ++p_;
        open_.pop_back();
        return true;
      }
      return Key() && Value();
    }
    if (c == '"') return String();
    if (StartsNumber(c)) return Number();
    if (c == 't') return Word("true");
    if (c == 'f') return Word("false");
    if (c == 'n') return Word("null");
    return Fail(SyntaxError::kByte, true);
  }

  // A key and its ':'.
  bool Key() {
    if (End() || s_[p_] != '"') return FailHere();
    if (!String()) return false;
    Space();
    if (End() || s_[p_] != ':') return FailHere();
    ++p_;
    return true;
  }

  // Closes what ends here; true with done_ set at the end of the body, or true when the next
  // value is due.
  bool AfterValue() {
    for (;;) {
      Space();
      if (open_.empty()) {
        done_ = End();
        return done_ || Fail(SyntaxError::kByte);
      }
      if (End()) return Fail(SyntaxError::kEnd);
      const char close = open_.back() == '{' ? '}' : ']';
      if (s_[p_] == close) {
        ++p_;
        open_.pop_back();
        continue;
      }
      if (s_[p_] != ',') return Fail(SyntaxError::kByte);
      ++p_;
      if (open_.back() == '{') {
        Space();
        return Key();
      }
      return true;
    }
  }

  bool String() {
    ++p_;
    for (;;) {
      if (End()) return Fail(SyntaxError::kEnd);
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return Fail(SyntaxError::kByte);
      ++p_;
      if (c != '\\') continue;
      if (End()) return Fail(SyntaxError::kEnd);
      const char e = s_[p_];
      if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        ++p_;
        continue;
      }
      if (e != 'u') return Fail(SyntaxError::kByte);
      ++p_;
      for (int k = 0; k < 4; ++k, ++p_) {
        if (End() || Hex(s_[p_]) < 0) return FailHere();
      }
    }
  }

  bool Digits() {
    if (End() || !IsDigit(s_[p_])) return FailHere();
    while (!End() && IsDigit(s_[p_])) ++p_;
    return true;
  }

  bool Number() {
    if (s_[p_] == '-') ++p_;
    if (!End() && s_[p_] == '0') {
      ++p_;
    } else if (!Digits()) {
      return false;
    }
    if (!End() && s_[p_] == '.') {
      ++p_;
      if (!Digits()) return false;
    }
    if (!End() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (!End() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (!Digits()) return false;
    }
    return true;
  }

  bool Word(std::string_view word) {
    for (const char c : word) {
      if (End() || s_[p_] != c) return FailHere();
      ++p_;
    }
    return true;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::vector<char> open_;
  bool done_ = false;
  SyntaxError error_;
};

// Walks a body already known to be valid JSON.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  char Peek() {
    while (IsSpace(s_[p_])) ++p_;
    return s_[p_];
  }

  void Open() {
    Peek();
    ++p_;
  }

  // The next key of the open object, or false at its end.
  bool NextKey(std::string& key) {
    if (Peek() == ',') ++p_;
    if (Peek() == '}') {
      ++p_;
      return false;
    }
    key = String();
    Peek();
    ++p_;  // ':'
    return true;
  }

  std::string String() {
    Peek();
    std::string out;
    ++p_;
    while (s_[p_] != '"') {
      const char c = s_[p_];
      if (c == '\\') {
        Escape(out);
      } else if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
        ++p_;
      } else if (const std::size_t length = Utf8Length(s_, p_); length != 0) {
        out.append(s_.substr(p_, length));
        p_ += length;
      } else {
        AppendUtf8(out, 0xFFFD);
        ++p_;
      }
    }
    ++p_;
    return out;
  }

  std::string_view Number() {
    Peek();
    const std::size_t start = p_;
    while (p_ < s_.size() &&
           std::string_view("+-.0123456789eE").find(s_[p_]) != std::string_view::npos) {
      ++p_;
    }
    return s_.substr(start, p_ - start);
  }

  void Skip() {
    const char c = Peek();
    if (c == '"') {
      String();
      return;
    }
    if (c != '{' && c != '[') {
      while (p_ < s_.size() &&
             std::string_view(",]} \t\r\n").find(s_[p_]) == std::string_view::npos) {
        ++p_;
      }
      return;
    }
    std::size_t depth = 0;
    do {
      const char b = s_[p_];
      if (b == '"') {
        String();
        continue;
      }
      depth += (b == '{' || b == '[') ? 1 : 0;
      depth -= (b == '}' || b == ']') ? 1 : 0;
      ++p_;
    } while (depth != 0);
  }

 private:
  [[nodiscard]] std::uint32_t Hex4(std::size_t at) const {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      value = value * 16 + static_cast<std::uint32_t>(Hex(s_[at + k]));
    }
    return value;
  }

  void Escape(std::string& out) {
    const char e = s_[p_ + 1];
    p_ += 2;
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
    std::uint32_t cp = Hex4(p_);
    p_ += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // In valid JSON a "\u" is always followed by four hex digits.
      const bool pairs = cp < 0xDC00 && s_.substr(p_, 2) == "\\u" && Hex4(p_ + 2) >= 0xDC00 &&
                         Hex4(p_ + 2) <= 0xDFFF;
      if (pairs) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (Hex4(p_ + 2) - 0xDC00);
        p_ += 6;
      } else {
        cp = 0xFFFD;
      }
    }
    AppendUtf8(out, cp);
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

double ToDouble(std::string_view literal) {
  return std::strtod(std::string(literal).c_str(), nullptr);
}

std::optional<std::int64_t> Truncated(std::string_view literal) {
  const double t = std::trunc(ToDouble(literal));
  if (!(t >= -0x1p63 && t < 0x1p63)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t);
}

// Board keys compared without regard to case; U+017F folds to 's'.
std::string Fold(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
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

bool SetInteger(std::int64_t& field, const Slot& slot) {
  if (slot.kind == 'n') {
    field = 0;
    return true;
  }
  if (!StartsNumber(slot.kind)) return false;
  const auto value = Truncated(slot.text);
  field = value.value_or(0);
  return value.has_value();
}

// One value of "members"; false when it fails the board.
bool ModelMember(Reader& r, Member& member) {
  const char kind = r.Peek();
  if (kind != '{') {
    r.Skip();
    return kind == 'n';  // a null member reads like an empty object
  }
  Slot id;
  Slot name;
  Slot stars;
  Slot localScore;
  Slot globalScore;
  Slot starTs;
  r.Open();
  std::string key;
  while (r.NextKey(key)) {
    Slot* slot = key == "id"             ? &id
                 : key == "name"         ? &name
                 : key == "stars"        ? &stars
                 : key == "local_score"  ? &localScore
                 : key == "global_score" ? &globalScore
                 : key == "last_star_ts" ? &starTs
                                         : nullptr;
    if (slot == nullptr) {
      r.Skip();
      continue;
    }
    slot->kind = r.Peek();
    if (slot->kind == '"') {
      slot->text = r.String();
    } else if (StartsNumber(slot->kind)) {
      slot->text = r.Number();
    } else {
      r.Skip();
    }
  }
  bool ok = SetInteger(member.ID, id) && SetInteger(member.Stars, stars) &&
            SetInteger(member.LocalScore, localScore) &&
            SetInteger(member.GlobalScore, globalScore);
  if (name.kind == '"') {
    member.Name = name.text;
  } else if (name.kind != 'n') {
    ok = false;
  }
  if (starTs.kind == '"') {
    member.RawStarTs = starTs.text;
  } else if (StartsNumber(starTs.kind)) {
    const double t = std::trunc(ToDouble(starTs.text));
    if (std::isinf(t)) return false;
    char digits[400];
    (void)std::snprintf(digits, sizeof digits, "%.0f", t);
    member.RawStarTs = t == 0 ? "0" : digits;
  }
  member.LastStarTs = std::chrono::sys_seconds{std::chrono::seconds{StarSeconds(member.RawStarTs)}};
  return ok;
}

struct Expected {
  bool ok = true;
  Leaderboard board;
};

Expected Model(std::string_view body) {
  Expected e;
  Reader r(body);
  if (r.Peek() != '{') {
    e.ok = false;
    return e;
  }
  r.Open();
  std::string key;
  while (r.NextKey(key)) {
    const std::string field = Fold(key);
    const char kind = r.Peek();
    if (field == "owner_id" && StartsNumber(kind)) {
      const auto value = ReadDecimal(r.Number());
      e.ok = e.ok && value.has_value();
      e.board.OwnerID = value.value_or(e.board.OwnerID);
    } else if (field == "event" && kind == '"') {
      e.board.Event = r.String();
    } else if (field == "members" && kind == '{') {
      r.Open();
      std::string memberKey;
      while (r.NextKey(memberKey)) {
        Member member;
        if (ModelMember(r, member)) {
          e.board.Members.insert_or_assign(memberKey, member);
        } else {
          e.ok = false;
        }
      }
    } else {
      if (field == "members" && kind == 'n') {
        e.board.Members.clear();
      } else if ((field == "owner_id" || field == "event" || field == "members") && kind != 'n') {
        e.ok = false;
      }
      r.Skip();
    }
  }
  return e;
}

// A parser that only validates; Boost's own opinion of what is JSON.
struct NullHandler {
  using ec = boost::json::error_code;
  using sv = boost::json::string_view;
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static bool on_document_begin(ec& /*e*/) { return true; }
  static bool on_document_end(ec& /*e*/) { return true; }
  static bool on_object_begin(ec& /*e*/) { return true; }
  static bool on_object_end(std::size_t /*n*/, ec& /*e*/) { return true; }
  static bool on_array_begin(ec& /*e*/) { return true; }
  static bool on_array_end(std::size_t /*n*/, ec& /*e*/) { return true; }
  static bool on_key_part(sv /*s*/, std::size_t /*n*/, ec& /*e*/) { return true; }
  static bool on_key(sv /*s*/, std::size_t /*n*/, ec& /*e*/) { return true; }
  static bool on_string_part(sv /*s*/, std::size_t /*n*/, ec& /*e*/) { return true; }
  static bool on_string(sv /*s*/, std::size_t /*n*/, ec& /*e*/) { return true; }
  static bool on_number_part(sv /*s*/, ec& /*e*/) { return true; }
  static bool on_int64(std::int64_t /*i*/, sv /*s*/, ec& /*e*/) { return true; }
  static bool on_uint64(std::uint64_t /*u*/, sv /*s*/, ec& /*e*/) { return true; }
  static bool on_double(double /*d*/, sv /*s*/, ec& /*e*/) { return true; }
  static bool on_bool(bool /*b*/, ec& /*e*/) { return true; }
  static bool on_null(ec& /*e*/) { return true; }
  static bool on_comment_part(sv /*s*/, ec& /*e*/) { return true; }
  static bool on_comment(sv /*s*/, ec& /*e*/) { return true; }
};

// Boost 1.81 refuses some JSON that the reader accepts on purpose: surrogate escapes that do
// not pair up, and exponents past its range. Surrogate escapes are made plain letters first (the
// syntax stays the same); nesting is left to the reference, which stops at kMaxDepth.
std::string WithoutSurrogateEscapes(std::string_view body) {
  std::string out(body);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != '\\') continue;
    ++i;  // the escaped byte, which cannot start another escape
    if (out[i] != 'u' || i + 4 >= out.size()) continue;
    std::uint32_t cp = 0;
    bool hex = true;
    for (std::size_t k = 1; k <= 4; ++k) {
      hex = hex && Hex(out[i + k]) >= 0;
      cp = cp * 16 + static_cast<std::uint32_t>(hex ? Hex(out[i + k]) : 0);
    }
    if (hex && cp >= 0xD800 && cp <= 0xDFFF) out.replace(i + 1, 4, "0041");
  }
  return out;
}

void CompareWithBoost(std::string_view body, const SyntaxError& syntax) {
  boost::json::parse_options options;
  options.max_depth = 2 * kMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<NullHandler> parser(options);
  boost::json::error_code ec;
  const std::string text = WithoutSurrogateEscapes(body);
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used == text.size()) {
    Check(syntax.kind == SyntaxError::kNone || syntax.kind == SyntaxError::kDepth,
          "Boost.JSON accepts a body the reference rejects");
  } else {
    Check(syntax.kind != SyntaxError::kNone || ec == boost::json::error::exponent_overflow,
          "Boost.JSON rejects a body the reference accepts", ec.message());
  }
}

std::string Quoted(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c >= 0x20 && c < 0x7f) return {'\'', static_cast<char>(c), '\''};
  char buffer[8];
  (void)std::snprintf(buffer, sizeof buffer, "'\\x%02x'", c);
  return buffer;
}

void CheckSyntaxMessage(std::string_view body, const SyntaxError& syntax,
                        const std::string& message) {
  const std::string where = "offset " + std::to_string(syntax.offset) + ", got: " + message;
  switch (syntax.kind) {
    case SyntaxError::kEnd:
      Check(message == "unexpected end of JSON input", "a truncated body says so", where);
      return;
    case SyntaxError::kDepth:
      Check(message == "exceeded max depth", "too deep a body says so", where);
      return;
    case SyntaxError::kByte: {
      const std::string prefix =
          "invalid character " + Quoted(static_cast<unsigned char>(body[syntax.offset])) + " ";
      Check(message.starts_with(prefix), "the message names the first offending byte", where);
      Check((std::string_view(message).substr(prefix.size()) == kValueContext) ==
                syntax.valueExpected,
            "the value-start message appears exactly where a value must begin", where);
      return;
    }
    case SyntaxError::kNone:
      break;
  }
}

bool SameBoard(const Leaderboard& a, const Leaderboard& b) {
  return a.OwnerID == b.OwnerID && a.Event == b.Event && a.Members == b.Members;
}

std::string Describe(const Member& m) {
  return "ID " + std::to_string(m.ID) + " Name \"" + m.Name + "\" Stars " +
         std::to_string(m.Stars) + " RawStarTs \"" + m.RawStarTs + "\" LocalScore " +
         std::to_string(m.LocalScore) + " GlobalScore " + std::to_string(m.GlobalScore) +
         " LastStarTs " + std::to_string(m.LastStarTs.time_since_epoch().count());
}

std::string Describe(const Leaderboard& b) {
  std::string out = "OwnerID " + std::to_string(b.OwnerID) + " Event \"" + b.Event + "\"\n";
  for (const auto& [key, member] : b.Members) {
    out += "  \"" + key + "\": " + Describe(member) + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  Leaderboard board;
  const kestry::Result<void> result = kestry::DecodeLeaderboard(body, board);
  Leaderboard again;
  const kestry::Result<void> second = kestry::DecodeLeaderboard(body, again);
  Check(result.has_value() == second.has_value() &&
            (result ? SameBoard(board, again) : result.error() == second.error()),
        "decoding the same body twice gives the same answer");

  if (result) {
    Check(IsValidUtf8(board.Event), "Event is valid UTF-8");
    for (const auto& [key, member] : board.Members) {
      Check(IsValidUtf8(key) && IsValidUtf8(member.Name) && IsValidUtf8(member.RawStarTs),
            "member keys and texts are valid UTF-8", Describe(member));
      Check(member.LastStarTs.time_since_epoch().count() == StarSeconds(member.RawStarTs),
            "LastStarTs is the reading of RawStarTs", Describe(member));
      Check(member.SlackID.empty(), "SlackID stays empty");
    }
  } else {
    const std::string& message = result.error().message;
    Check(!message.empty() && message.size() <= kMaxMessage, "a failure has a short message",
          message);
    for (const char c : message) {
      Check(c >= 0x20 && c < 0x7f, "a failure message is one printable line", message);
    }
  }

  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && body[first] == '<') {
    Check(!result && result.error().message == kHtmlMessage,
          "a body starting with '<' gives the fixed message");
  }

  const SyntaxError syntax = Validator(body).Run();
  CompareWithBoost(body, syntax);
  if (syntax.kind != SyntaxError::kNone) {
    Check(!result, "a body with a syntax error fails");
    CheckSyntaxMessage(body, syntax, result.error().message);
    return 0;
  }
  const Expected expected = Model(body);
  if (!result) {
    const std::string& message = result.error().message;
    Check(!expected.ok, "valid JSON the rules accept decodes", message);
    Check(!message.starts_with("invalid character") && message != "unexpected end of JSON input" &&
              message != "exceeded max depth",
          "valid JSON never gets a syntax message", message);
    return 0;
  }
  Check(expected.ok, "a body the rules reject fails", Describe(board));
  Check(SameBoard(board, expected.board), "the board is the one the rules give",
        "got:\n" + Describe(board) + "expected:\n" + Describe(expected.board));
  return 0;
}
