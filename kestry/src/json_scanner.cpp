#include "json_scanner.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestry::json {
namespace {

// How the string reader treats each byte: most bytes are copied as they are.
enum ByteClass : std::uint8_t { kPlain, kQuote, kBackslash, kControl, kNonAscii };

constexpr std::array<std::uint8_t, 256> kStringBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[c] = kControl;
  }
  table['"'] = kQuote;
  table['\\'] = kBackslash;
  for (int c = 0x80; c < 0x100; ++c) {
    table[c] = kNonAscii;
  }
  return table;
}();

// Where the run of bytes that a string holds as they are, starting at `p`, ends: at `end` or
// at the first byte the string reader must look at (a quote, a backslash, a control byte and,
// unless kAnyHighByte, a byte above 0x7F).
template <bool kAnyHighByte>
const char* PlainRunEnd(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  // Sixteen bytes at a time, one mask bit for each byte to look at. Bytes compare as signed
  // here, so "below 0x20" takes in the bytes above 0x7F too.
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = kAnyHighByte
                                ? _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes)
                                : _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
    const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                                       special);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(marks));
    if (mask != 0) {
      return p + std::countr_zero(mask);
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time. Each term below sets the top bit of every byte that is of one of
    // those kinds (and perhaps of some bytes after it, through borrows; never before it), so
    // the lowest bit set marks the first byte to look at.
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kTops = 0x8080808080808080;
    const auto zeroBytes = [](std::uint64_t x) { return (x - kOnes) & ~x; };
    for (; end - p >= 8; p += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, sizeof word);
      const std::uint64_t below0x20 = (word - kOnes * 0x20) & ~word;
      std::uint64_t marks = zeroBytes(word ^ (kOnes * '"')) | zeroBytes(word ^ (kOnes * '\\')) |
                            below0x20 | (kAnyHighByte ? 0 : word);
      marks &= kTops;
      if (marks != 0) {
        return p + std::countr_zero(marks) / 8;
      }
    }
  }
  const std::uint8_t mask = kAnyHighByte ? static_cast<std::uint8_t>(~kNonAscii) : 0xFF;
  while (p < end && (kStringBytes[static_cast<unsigned char>(*p)] & mask) == kPlain) {
    ++p;
  }
  return p;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsWhiteSpace(char c) noexcept {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Quote(unsigned char c) {
  if (c == '\'') {
    return R"('\'')";
  }
  if (c >= 0x20 && c < 0x7f) {
    return {'\'', static_cast<char>(c), '\''};
  }
  constexpr std::string_view kDigits = "0123456789abcdef";
  return {'\'', '\\', 'x', kDigits[c >> 4], kDigits[c & 0xf], '\''};
}

void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 if there is none.
std::size_t Utf8SequenceLength(std::string_view s) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto inRange = [&](std::size_t i, unsigned lo, unsigned hi) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) {
    return inRange(1, 0x80, 0xBF) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = lead == 0xED ? 0x9F : 0xBF;  // no UTF-16 surrogates
    return inRange(1, lo, hi) && inRange(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return inRange(1, lo, hi) && inRange(2, 0x80, 0xBF) && inRange(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string_view Describe(Kind kind) {
  switch (kind) {
    case Kind::Object:
      return "an object";
    case Kind::Array:
      return "an array";
    case Kind::String:
      return "a string";
    case Kind::Number:
      return "a number";
    case Kind::True:
    case Kind::False:
      return "a boolean";
    case Kind::Null:
      return "null";
    case Kind::Invalid:
      break;
  }
  return "not a value";
}

void Scanner::SkipWhiteSpace() noexcept {
  const char* p = text_.data() + pos_;
  const char* const end = text_.data() + text_.size();
  while (p != end && IsWhiteSpace(*p)) {
    ++p;
  }
  pos_ = static_cast<std::size_t>(p - text_.data());
}

void Scanner::Fail(std::string_view context) {
  if (failed()) {
    return;
  }
  if (pos_ >= text_.size()) {
    FailAtEnd();
    return;
  }
  error_ = "invalid character ";
  error_ += Quote(static_cast<unsigned char>(text_[pos_]));
  error_ += ' ';
  error_ += context;
}

void Scanner::FailAtEnd() {
  if (!failed()) {
    error_ = "unexpected end of JSON input";
  }
}

void Scanner::Push(char container) {
  if (open_.size() >= kMaxDepth) {
    error_ = "exceeded max depth";
    return;
  }
  open_.push_back(container);
  ++pos_;
}

Kind Scanner::PeekAfterWhiteSpace() {
  if (failed()) {
    return Kind::Invalid;
  }
  SkipWhiteSpace();
  if (pos_ >= text_.size()) {
    FailAtEnd();
    return Kind::Invalid;
  }
  const Kind kind = detail::kValueStart[static_cast<unsigned char>(text_[pos_])];
  if (kind == Kind::Invalid) {
    // With '<' here this reads "invalid character '<' looking for beginning of value",
    // the message callers rely on to recognise an HTML page.
    Fail("looking for beginning of value");
  }
  return kind;
}

std::string_view Scanner::ReadString(std::string& scratch) {
  if (failed()) {
    return {};
  }
  const char* const start = text_.data() + pos_ + 1;  // after the opening quote
  const char* const runEnd = PlainRunEnd<false>(start, text_.data() + text_.size());
  if (runEnd != text_.data() + text_.size() && *runEnd == '"') {
    pos_ = static_cast<std::size_t>(runEnd + 1 - text_.data());
    return {start, static_cast<std::size_t>(runEnd - start)};
  }
  return ReadStringAfterRun(start, runEnd, scratch);
}

// The rest of ReadString, from the first byte that is not plain ASCII.
std::string_view Scanner::ReadStringAfterRun(const char* start, const char* runEnd,
                                             std::string& scratch) {
  const char* const end = text_.data() + text_.size();
  const char* p = runEnd;
  // Well-formed UTF-8 can still be handed out as it stands.
  while (p != end && static_cast<unsigned char>(*p) >= 0x80) {
    const std::size_t length = Utf8SequenceLength({p, static_cast<std::size_t>(end - p)});
    if (length == 0) {
      break;
    }
    p = PlainRunEnd<false>(p + length, end);
    if (p != end && *p == '"') {
      pos_ = static_cast<std::size_t>(p + 1 - text_.data());
      return {start, static_cast<std::size_t>(p - start)};
    }
  }
  // An escape, a control byte, invalid UTF-8 or the end: the text has to be built.
  pos_ = static_cast<std::size_t>(p - text_.data());
  scratch.assign(start, p);
  ReadStringRest(&scratch);
  return failed() ? std::string_view{} : std::string_view{scratch};
}

void Scanner::SkipString() {
  if (failed()) {
    return;
  }
  ++pos_;  // the opening quote
  ReadStringRest(nullptr);
}

// Reads the rest of a string up to and including its closing quote, appending its text to *out
// unless out is null.
void Scanner::ReadStringRest(std::string* out) {
  for (;;) {
    const char* const run = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    // Text that is thrown away need not be checked for UTF-8.
    const char* const runEnd =
        out != nullptr ? PlainRunEnd<false>(run, end) : PlainRunEnd<true>(run, end);
    if (out != nullptr) {
      out->append(run, runEnd);
    }
    pos_ = static_cast<std::size_t>(runEnd - text_.data());
    if (pos_ >= text_.size()) {
      FailAtEnd();
      return;
    }
    switch (kStringBytes[static_cast<unsigned char>(text_[pos_])]) {
      case kQuote:
        ++pos_;
        return;
      case kBackslash:
        ReadEscape(out);
        if (failed()) {
          return;
        }
        break;
      case kControl:
        Fail("in string literal");
        return;
      default: {  // kNonAscii, only when the text is kept
        const std::size_t length = Utf8SequenceLength(text_.substr(pos_));
        if (length == 0) {
          out->append(kReplacement);
          ++pos_;
        } else {
          out->append(text_.substr(pos_, length));
          pos_ += length;
        }
      }
    }
  }
}

unsigned Scanner::ReadHex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) {
      FailAtEnd();
      return 0;
    }
    const int digit = HexValue(text_[pos_]);
    if (digit < 0) {
      Fail(R"(in \u hexadecimal character escape)");
      return 0;
    }
    value = value * 16 + static_cast<unsigned>(digit);
    ++pos_;
  }
  return value;
}

void Scanner::ReadEscape(std::string* out) {
  ++pos_;  // the backslash
  if (pos_ >= text_.size()) {
    FailAtEnd();
    return;
  }
  char unescaped = 0;
  switch (text_[pos_]) {
    case '"':
    case '\\':
    case '/':
      unescaped = text_[pos_];
      break;
    case 'b':
      unescaped = '\b';
      break;
    case 'f':
      unescaped = '\f';
      break;
    case 'n':
      unescaped = '\n';
      break;
    case 'r':
      unescaped = '\r';
      break;
    case 't':
      unescaped = '\t';
      break;
    case 'u':
      break;
    default:
      Fail("in string escape code");
      return;
  }
  ++pos_;
  if (unescaped != 0) {
    if (out != nullptr) {
      *out += unescaped;
    }
    return;
  }
  unsigned cp = ReadHex4();
  if (failed()) {
    return;
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    // Only a high surrogate directly followed by an escaped low one makes a character; any
    // other surrogate stands alone and becomes U+FFFD, and what follows is read as usual.
    unsigned low = 0;
    const bool paired = cp <= 0xDBFF && pos_ + 6 <= text_.size() && text_[pos_] == '\\' &&
                        text_[pos_ + 1] == 'u' && [&] {
                          for (std::size_t i = 2; i < 6; ++i) {
                            const int digit = HexValue(text_[pos_ + i]);
                            if (digit < 0) return false;
                            low = low * 16 + static_cast<unsigned>(digit);
                          }
                          return low >= 0xDC00 && low <= 0xDFFF;
                        }();
    if (paired) {
      pos_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else {
      cp = 0xFFFD;
    }
  }
  if (out != nullptr) {
    AppendUtf8(*out, cp);
  }
}

void Scanner::ReadDigits(std::string_view contextIfNone) {
  if (pos_ >= text_.size()) {
    FailAtEnd();
    return;
  }
  if (!IsDigit(text_[pos_])) {
    Fail(contextIfNone);
    return;
  }
  while (pos_ < text_.size() && IsDigit(text_[pos_])) {
    ++pos_;
  }
}

Number Scanner::ReadNumber() {
  if (failed()) {
    return {};
  }
  const char* const start = text_.data() + pos_;
  const char* const end = text_.data() + text_.size();
  const char* p = start;
  const bool negative = *p == '-';
  if (negative) {
    ++p;
  }
  // The integer part, read as a value on the way; unsigned so that long literals wrap harmlessly.
  const char* const digits = p;
  std::uint64_t magnitude = 0;
  if (p != end && *p == '0') {
    ++p;
  } else {
    for (; p != end; ++p) {
      const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (digit > 9) {
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
  }
  pos_ = static_cast<std::size_t>(p - text_.data());
  if (p == digits || (p != end && (*p == '.' || *p == 'e' || *p == 'E'))) {
    return ReadNumberRest(start);
  }
  Number number{{start, static_cast<std::size_t>(p - start)}};
  if (p - digits <= 15) {
    number.isShortInteger = true;
    const auto value = static_cast<std::int64_t>(magnitude);
    number.integer = negative ? -value : value;
  }
  return number;
}

// The rest of a number that is not a plain integer, or not a number after all.
Number Scanner::ReadNumberRest(const char* start) {
  if (text_.data() + pos_ == start + (*start == '-' ? 1 : 0)) {
    ReadDigits("in numeric literal");  // fails: there is no digit here
    return {};
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    ReadDigits("after decimal point in numeric literal");
  }
  if (!failed() && pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      ++pos_;
    }
    ReadDigits("in exponent of numeric literal");
  }
  if (failed()) {
    return {};
  }
  return Number{{start, static_cast<std::size_t>(text_.data() + pos_ - start)}};
}

void Scanner::ReadLiteral() {
  if (failed()) {
    return;
  }
  std::string_view word;
  switch (text_[pos_]) {
    case 't':
      word = "true";
      break;
    case 'f':
      word = "false";
      break;
    default:
      word = "null";
      break;
  }
  ++pos_;
  for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
    if (pos_ < text_.size() && text_[pos_] == word[i]) {
      continue;
    }
    std::string context = "in literal ";
    context += word;
    context += " (expecting ";
    context += Quote(static_cast<unsigned char>(word[i]));
    context += ')';
    Fail(context);
    return;
  }
}

// Skips a value the quick way when it is written plainly: strings without escapes or control
// bytes, nesting up to kQuickDepth levels. On anything else, a syntax error included, it
// returns false having moved nothing, and the value is read the careful way from the same place.
bool Scanner::SkipPlainValue() {
  constexpr std::size_t kQuickDepth = 64;
  if (open_.size() + kQuickDepth > kMaxDepth) {
    return false;  // so that the depth limit is never reached here
  }
  const char* const end = text_.data() + text_.size();
  const char* p = text_.data() + pos_;
  std::array<char, kQuickDepth> closers{};  // what closes each container opened here
  std::size_t depth = 0;

  const auto skipWhiteSpace = [&] {
    while (p != end && IsWhiteSpace(*p)) {
      ++p;
    }
  };
  const auto skipString = [&] {  // at the opening quote
    p = PlainRunEnd<true>(p + 1, end);
    if (p == end || *p != '"') {
      return false;
    }
    ++p;
    return true;
  };
  const auto skipKey = [&] {
    skipWhiteSpace();
    if (p == end || *p != '"' || !skipString()) {
      return false;
    }
    skipWhiteSpace();
    if (p == end || *p != ':') {
      return false;
    }
    ++p;
    return true;
  };
  const auto skipDigits = [&] {
    if (p == end || !IsDigit(*p)) {
      return false;
    }
    while (p != end && IsDigit(*p)) {
      ++p;
    }
    return true;
  };
  const auto skipNumber = [&] {
    if (*p == '-') {
      ++p;
    }
    if (p != end && *p == '0') {
      ++p;
    } else if (!skipDigits()) {
      return false;
    }
    if (p != end && *p == '.') {
      ++p;
      if (!skipDigits()) {
        return false;
      }
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end && (*p == '+' || *p == '-')) {
        ++p;
      }
      return skipDigits();
    }
    return true;
  };
  const auto skipWord = [&](std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::string_view(p, word.size()) != word) {
      return false;
    }
    p += word.size();
    return true;
  };

  bool wantValue = true;
  for (;;) {
    if (wantValue) {
      skipWhiteSpace();
      if (p == end) {
        return false;
      }
      bool ok = true;
      switch (detail::kValueStart[static_cast<unsigned char>(*p)]) {
        case Kind::Object:
        case Kind::Array: {
          if (depth == closers.size()) {
            return false;
          }
          const bool object = *p == '{';
          closers[depth++] = object ? '}' : ']';
          ++p;
          skipWhiteSpace();
          if (p != end && *p == closers[depth - 1]) {
            --depth;
            ++p;
            wantValue = false;
          } else if (object) {
            ok = skipKey();
          }
          break;
        }
        case Kind::String:
          ok = skipString();
          wantValue = false;
          break;
        case Kind::Number:
          ok = skipNumber();
          wantValue = false;
          break;
        case Kind::True:
          ok = skipWord("true");
          wantValue = false;
          break;
        case Kind::False:
          ok = skipWord("false");
          wantValue = false;
          break;
        case Kind::Null:
          ok = skipWord("null");
          wantValue = false;
          break;
        case Kind::Invalid:
          return false;
      }
      if (!ok) {
        return false;
      }
      continue;
    }
    // After a value: the end of the whole value, of its container, or a ',' and the next one.
    if (depth == 0) {
      pos_ = static_cast<std::size_t>(p - text_.data());
      return true;
    }
    skipWhiteSpace();
    if (p == end) {
      return false;
    }
    if (*p == closers[depth - 1]) {
      --depth;
      ++p;
      continue;
    }
    if (*p != ',') {
      return false;
    }
    ++p;
    if (closers[depth - 1] == '}' && !skipKey()) {
      return false;
    }
    wantValue = true;
  }
}

void Scanner::SkipValue() {
  if (failed() || SkipPlainValue()) {
    return;
  }
  const std::size_t base = open_.size();
  while (!failed()) {
    switch (Peek()) {
      case Kind::Object:
        BeginObject();
        if (NextKey(nullptr, true)) {
          continue;  // read the first member's value
        }
        break;
      case Kind::Array:
        BeginArray();
        if (NextElement(true)) {
          continue;
        }
        break;
      case Kind::String:
        SkipString();
        break;
      case Kind::Number:
        ReadNumber();
        break;
      case Kind::True:
      case Kind::False:
      case Kind::Null:
        ReadLiteral();
        break;
      case Kind::Invalid:
        return;
    }
    // A value has ended: close every container that ends with it.
    for (;;) {
      if (failed() || open_.size() == base) {
        return;
      }
      const bool more = open_.back() == '{' ? NextKey(nullptr, false) : NextElement(false);
      if (more) {
        break;
      }
    }
  }
}

void Scanner::BeginObject() {
  if (!failed()) {
    Push('{');
  }
}

bool Scanner::NextKey(std::string_view* key, bool first) {
  if (failed()) {
    return false;
  }
  SkipWhiteSpace();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    open_.pop_back();
    ++pos_;
    return false;
  }
  if (!first) {
    if (pos_ >= text_.size() || text_[pos_] != ',') {
      Fail("after object key:value pair");
      return false;
    }
    ++pos_;
    SkipWhiteSpace();
  }
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    Fail("looking for beginning of object key string");
    return false;
  }
  if (key != nullptr) {
    *key = ReadString(keyScratch_);
  } else {
    SkipString();
  }
  SkipWhiteSpace();
  if (pos_ >= text_.size() || text_[pos_] != ':') {
    Fail("after object key");
    return false;
  }
  ++pos_;
  return !failed();
}

void Scanner::BeginArray() {
  if (!failed()) {
    Push('[');
  }
}

bool Scanner::NextElement(bool first) {
  if (failed()) {
    return false;
  }
  SkipWhiteSpace();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    open_.pop_back();
    ++pos_;
    return false;
  }
  if (first) {
    return true;  // the caller reads the element, and reports what cannot start one
  }
  if (pos_ >= text_.size() || text_[pos_] != ',') {
    Fail("after array element");
    return false;
  }
  ++pos_;
  return true;
}

void Scanner::ExpectEnd() {
  if (failed()) {
    return;
  }
  SkipWhiteSpace();
  if (pos_ < text_.size()) {
    Fail("after top-level value");
  }
}

}  // namespace kestry::json
