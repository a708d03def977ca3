#include "json_scanner.h"

#include <array>
#include <cstdint>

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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsWhiteSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
  while (pos_ < text_.size() && IsWhiteSpace(text_[pos_])) {
    ++pos_;
  }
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

Kind Scanner::Peek() {
  if (failed()) {
    return Kind::Invalid;
  }
  SkipWhiteSpace();
  if (pos_ >= text_.size()) {
    FailAtEnd();
    return Kind::Invalid;
  }
  switch (text_[pos_]) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
      return Kind::True;
    case 'f':
      return Kind::False;
    case 'n':
      return Kind::Null;
    default:
      if (text_[pos_] == '-' || IsDigit(text_[pos_])) {
        return Kind::Number;
      }
      // With '<' here this reads "invalid character '<' looking for beginning of value",
      // the message callers rely on to recognise an HTML page.
      Fail("looking for beginning of value");
      return Kind::Invalid;
  }
}

void Scanner::ReadString(std::string* out) {
  if (failed()) {
    return;
  }
  if (out != nullptr) {
    out->clear();
  }
  ++pos_;  // the opening quote
  for (;;) {
    const std::size_t runStart = pos_;
    if (out != nullptr) {
      while (pos_ < text_.size() &&
             kStringBytes[static_cast<unsigned char>(text_[pos_])] == kPlain) {
        ++pos_;
      }
      out->append(text_.substr(runStart, pos_ - runStart));
    } else {
      // Text that is thrown away need not be checked for UTF-8.
      while (pos_ < text_.size() &&
             (kStringBytes[static_cast<unsigned char>(text_[pos_])] & ~kNonAscii) == kPlain) {
        ++pos_;
      }
    }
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

std::string_view Scanner::ReadNumber() {
  if (failed()) {
    return {};
  }
  const std::size_t start = pos_;
  if (text_[pos_] == '-') {
    ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
  } else {
    ReadDigits("in numeric literal");
  }
  if (!failed() && pos_ < text_.size() && text_[pos_] == '.') {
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
  return text_.substr(start, pos_ - start);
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

void Scanner::SkipValue() {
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
        ReadString(nullptr);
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

bool Scanner::NextKey(std::string* key, bool first) {
  if (failed()) {
    return false;
  }
  SkipWhiteSpace();
  if (pos_ < text_.size() && text_[pos_] == '}' && first) {
    open_.pop_back();
    ++pos_;
    return false;
  }
  if (!first) {
    if (pos_ < text_.size() && text_[pos_] == '}') {
      open_.pop_back();
      ++pos_;
      return false;
    }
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
  ReadString(key);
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
