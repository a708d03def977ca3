#include "json_scanner.h"

#include <array>
#include <cstdint>

#include "json_byte_runs.h"

namespace kestry::json {
namespace {

using detail::isDigit;
using detail::isWhiteSpace;
using detail::kStringBytes;
using detail::plainRunEnd;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string quote(unsigned char c) {
  if (c == '\'') {
    return R"('\'')";
  }
  if (c >= 0x20 && c < 0x7f) {
    return {'\'', static_cast<char>(c), '\''};
  }
  constexpr std::string_view kDigits = "0123456789abcdef";
  return {'\'', '\\', 'x', kDigits[c >> 4], kDigits[c & 0xf], '\''};
}

void appendUtf8(std::string& out, unsigned cp) {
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
std::size_t utf8SequenceLength(std::string_view s) noexcept {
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

std::string_view describe(Kind kind) {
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

void Scanner::skipWhiteSpace() noexcept {
  const char* p = text.data() + pos;
  const char* const end = text.data() + text.size();
  while (p != end && isWhiteSpace(*p)) {
    ++p;
  }
  pos = static_cast<std::size_t>(p - text.data());
}

void Scanner::fail(std::string_view context) {
  if (failed()) {
    return;
  }
  if (pos >= text.size()) {
    failAtEnd();
    return;
  }
  message = "invalid character ";
  message += quote(static_cast<unsigned char>(text[pos]));
  message += ' ';
  message += context;
}

void Scanner::failAtEnd() {
  if (!failed()) {
    message = "unexpected end of JSON input";
  }
}

void Scanner::push(char container) {
  if (open.size() >= kMaxDepth) {
    message = "exceeded max depth";
    return;
  }
  open.push_back(container);
  ++pos;
}

Kind Scanner::peekAfterWhiteSpace() {
  if (failed()) {
    return Kind::Invalid;
  }
  skipWhiteSpace();
  if (pos >= text.size()) {
    failAtEnd();
    return Kind::Invalid;
  }
  const Kind kind = detail::kValueStart[static_cast<unsigned char>(text[pos])];
  if (kind == Kind::Invalid) {
    // With '<' here this reads "invalid character '<' looking for beginning of value",
    // the message callers rely on to recognise an HTML page.
    fail("looking for beginning of value");
  }
  return kind;
}

std::string_view Scanner::readString(std::string& scratch) {
  if (failed()) {
    return {};
  }
  const char* const start = text.data() + pos + 1;  // after the opening quote
  const char* const runEnd = plainRunEnd<false>(start, text.data() + text.size());
  if (runEnd != text.data() + text.size() && *runEnd == '"') {
    pos = static_cast<std::size_t>(runEnd + 1 - text.data());
    return {start, static_cast<std::size_t>(runEnd - start)};
  }
  return readStringAfterRun(start, runEnd, scratch);
}

// The rest of readString, from the first byte that is not plain ASCII.
std::string_view Scanner::readStringAfterRun(const char* start, const char* runEnd,
                                             std::string& scratch) {
  const char* const end = text.data() + text.size();
  const char* p = runEnd;
  // Well-formed UTF-8 can still be handed out as it stands.
  while (p != end && static_cast<unsigned char>(*p) >= 0x80) {
    const std::size_t length = utf8SequenceLength({p, static_cast<std::size_t>(end - p)});
    if (length == 0) {
      break;
    }
    p = plainRunEnd<false>(p + length, end);
    if (p != end && *p == '"') {
      pos = static_cast<std::size_t>(p + 1 - text.data());
      return {start, static_cast<std::size_t>(p - start)};
    }
  }
  // An escape, a control byte, invalid UTF-8 or the end: the text has to be built.
  pos = static_cast<std::size_t>(p - text.data());
  scratch.assign(start, p);
  readStringRest(&scratch);
  return failed() ? std::string_view{} : std::string_view{scratch};
}

void Scanner::skipString() {
  if (failed()) {
    return;
  }
  ++pos;  // the opening quote
  readStringRest(nullptr);
}

// Reads the rest of a string up to and including its closing quote, appending its text to *out
// unless out is null.
void Scanner::readStringRest(std::string* out) {
  for (;;) {
    const char* const run = text.data() + pos;
    const char* const end = text.data() + text.size();
    // Text that is thrown away need not be checked for UTF-8.
    const char* const runEnd =
        out != nullptr ? plainRunEnd<false>(run, end) : plainRunEnd<true>(run, end);
    if (out != nullptr) {
      out->append(run, runEnd);
    }
    pos = static_cast<std::size_t>(runEnd - text.data());
    if (pos >= text.size()) {
      failAtEnd();
      return;
    }
    switch (kStringBytes[static_cast<unsigned char>(text[pos])]) {
      case detail::Quote:
        ++pos;
        return;
      case detail::Backslash:
        readEscape(out);
        if (failed()) {
          return;
        }
        break;
      case detail::Control:
        fail("in string literal");
        return;
      default: {  // NonAscii, only when the text is kept
        const std::size_t length = utf8SequenceLength(text.substr(pos));
        if (length == 0) {
          out->append(kReplacement);
          ++pos;
        } else {
          out->append(text.substr(pos, length));
          pos += length;
        }
      }
    }
  }
}

unsigned Scanner::readHex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= text.size()) {
      failAtEnd();
      return 0;
    }
    const int digit = hexValue(text[pos]);
    if (digit < 0) {
      fail(R"(in \u hexadecimal character escape)");
      return 0;
    }
    value = value * 16 + static_cast<unsigned>(digit);
    ++pos;
  }
  return value;
}

void Scanner::readEscape(std::string* out) {
  ++pos;  // the backslash
  if (pos >= text.size()) {
    failAtEnd();
    return;
  }
  char unescaped = 0;
  switch (text[pos]) {
    case '"':
    case '\\':
    case '/':
      unescaped = text[pos];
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
      fail("in string escape code");
      return;
  }
  ++pos;
  if (unescaped != 0) {
    if (out != nullptr) {
      *out += unescaped;
    }
    return;
  }
  unsigned cp = readHex4();
  if (failed()) {
    return;
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    // Only a high surrogate directly followed by an escaped low one makes a character; any
    // other surrogate stands alone and becomes U+FFFD, and what follows is read as usual.
    unsigned low = 0;
    if (cp <= 0xDBFF && readEscapedLowSurrogate(low)) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else {
      cp = 0xFFFD;
    }
  }
  if (out != nullptr) {
    appendUtf8(*out, cp);
  }
}

// Reads "\\uXXXX" if it stands next and XXXX is a low surrogate; otherwise moves nothing.
bool Scanner::readEscapedLowSurrogate(unsigned& low) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') {
    return false;
  }
  unsigned value = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int digit = hexValue(text[pos + i]);
    if (digit < 0) {
      return false;
    }
    value = value * 16 + static_cast<unsigned>(digit);
  }
  if (value < 0xDC00 || value > 0xDFFF) {
    return false;
  }
  low = value;
  pos += 6;
  return true;
}

void Scanner::readDigits(std::string_view contextIfNone) {
  if (pos >= text.size()) {
    failAtEnd();
    return;
  }
  if (!isDigit(text[pos])) {
    fail(contextIfNone);
    return;
  }
  while (pos < text.size() && isDigit(text[pos])) {
    ++pos;
  }
}

Number Scanner::readNumber() {
  if (failed()) {
    return {};
  }
  const char* const start = text.data() + pos;
  const char* const end = text.data() + text.size();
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
  pos = static_cast<std::size_t>(p - text.data());
  if (p == digits || (p != end && (*p == '.' || *p == 'e' || *p == 'E'))) {
    return readNumberRest(start);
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
Number Scanner::readNumberRest(const char* start) {
  if (text.data() + pos == start + (*start == '-' ? 1 : 0)) {
    readDigits("in numeric literal");  // fails: there is no digit here
    return {};
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    readDigits("after decimal point in numeric literal");
  }
  if (!failed() && pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      ++pos;
    }
    readDigits("in exponent of numeric literal");
  }
  if (failed()) {
    return {};
  }
  return Number{{start, static_cast<std::size_t>(text.data() + pos - start)}};
}

void Scanner::readLiteral() {
  if (failed()) {
    return;
  }
  std::string_view word;
  switch (text[pos]) {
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
  ++pos;
  for (std::size_t i = 1; i < word.size(); ++i, ++pos) {
    if (pos < text.size() && text[pos] == word[i]) {
      continue;
    }
    std::string context = "in literal ";
    context += word;
    context += " (expecting ";
    context += quote(static_cast<unsigned char>(word[i]));
    context += ')';
    fail(context);
    return;
  }
}

void Scanner::skipValueCarefully() {
  const std::size_t base = open.size();
  while (!failed()) {
    switch (peek()) {
      case Kind::Object:
        beginObject();
        if (nextKey(nullptr, true)) {
          continue;  // read the first member's value
        }
        break;
      case Kind::Array:
        beginArray();
        if (nextElement(true)) {
          continue;
        }
        break;
      case Kind::String:
        skipString();
        break;
      case Kind::Number:
        readNumber();
        break;
      case Kind::True:
      case Kind::False:
      case Kind::Null:
        readLiteral();
        break;
      case Kind::Invalid:
        return;
    }
    // A value has ended: close every container that ends with it.
    for (;;) {
      if (failed() || open.size() == base) {
        return;
      }
      const bool more = open.back() == '{' ? nextKey(nullptr, false) : nextElement(false);
      if (more) {
        break;
      }
    }
  }
}

void Scanner::beginObject() {
  if (!failed()) {
    push('{');
  }
}

bool Scanner::nextKey(std::string_view* key, bool first) {
  if (failed()) {
    return false;
  }
  // Most keys are plain and have no white space around them, and most objects end right after
  // a value; those are taken here, the rest the careful way from the same place.
  if (pos < text.size() && text[pos] == '}') {
    open.pop_back();
    ++pos;
    return false;
  }
  const std::size_t quote = first ? pos : pos + 1;
  if (quote < text.size() && text[quote] == '"' && (first || text[pos] == ',')) {
    const char* const start = text.data() + quote + 1;
    const char* const end = text.data() + text.size();
    const char* const runEnd = plainRunEnd<false>(start, end);
    if (end - runEnd >= 2 && runEnd[0] == '"' && runEnd[1] == ':') {
      if (key != nullptr) {
        *key = {start, static_cast<std::size_t>(runEnd - start)};
      }
      pos = static_cast<std::size_t>(runEnd + 2 - text.data());
      return true;
    }
  }
  return nextKeyCarefully(key, first);
}

bool Scanner::nextKeyCarefully(std::string_view* key, bool first) {
  if (failed()) {
    return false;
  }
  skipWhiteSpace();
  if (pos < text.size() && text[pos] == '}') {
    open.pop_back();
    ++pos;
    return false;
  }
  if (!first) {
    if (pos >= text.size() || text[pos] != ',') {
      fail("after object key:value pair");
      return false;
    }
    ++pos;
    skipWhiteSpace();
  }
  if (pos >= text.size() || text[pos] != '"') {
    fail("looking for beginning of object key string");
    return false;
  }
  if (key != nullptr) {
    *key = readString(keyScratch);
  } else {
    skipString();
  }
  skipWhiteSpace();
  if (pos >= text.size() || text[pos] != ':') {
    fail("after object key");
    return false;
  }
  ++pos;
  return !failed();
}

void Scanner::beginArray() {
  if (!failed()) {
    push('[');
  }
}

bool Scanner::nextElement(bool first) {
  if (failed()) {
    return false;
  }
  skipWhiteSpace();
  if (pos < text.size() && text[pos] == ']') {
    open.pop_back();
    ++pos;
    return false;
  }
  if (first) {
    return true;  // the caller reads the element, and reports what cannot start one
  }
  if (pos >= text.size() || text[pos] != ',') {
    fail("after array element");
    return false;
  }
  ++pos;
  return true;
}

void Scanner::expectEnd() {
  if (failed()) {
    return;
  }
  skipWhiteSpace();
  if (pos < text.size()) {
    fail("after top-level value");
  }
}

}  // namespace kestry::json
