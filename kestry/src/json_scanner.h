#pragma once

// Private: a pull reader over one JSON text (RFC 8259), strict about syntax and lenient about
// text encoding. It stops at the first syntax error and keeps that error's message; every call
// after it does nothing, so callers test failed() once at the end of a loop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestry::json {

enum class Kind : std::uint8_t { Invalid, Object, Array, String, Number, True, False, Null };

// "a string", "an array", ... for messages.
std::string_view Describe(Kind kind);

// A number literal and, when it is a short integer (at most 15 digits, no fraction, no
// exponent), its value. Such a value is below 2^53, so a double holds it exactly too.
struct Number {
  std::string_view literal;
  bool isShortInteger = false;
  std::int64_t integer = 0;
};

namespace detail {
// The kind of value that each byte starts; white space and every other byte give Invalid.
inline constexpr std::array<Kind, 256> kValueStart = [] {
  std::array<Kind, 256> table{};
  table['{'] = Kind::Object;
  table['['] = Kind::Array;
  table['"'] = Kind::String;
  table['-'] = Kind::Number;
  for (int c = '0'; c <= '9'; ++c) {
    table[c] = Kind::Number;
  }
  table['t'] = Kind::True;
  table['f'] = Kind::False;
  table['n'] = Kind::Null;
  return table;
}();
}  // namespace detail

class Scanner {
 public:
  // Nesting deeper than this is refused, as common JSON readers do.
  static constexpr std::size_t kMaxDepth = 10000;

  explicit Scanner(std::string_view text) : text_(text) {}

  [[nodiscard]] bool failed() const noexcept { return !error_.empty(); }
  [[nodiscard]] const std::string& error() const noexcept { return error_; }

  // The kind of the value that starts at the next non-white-space byte, without reading it;
  // Kind::Invalid (and failed()) when no value starts there.
  Kind Peek() {
    // Values mostly follow their ':' or ',' directly; the rest take the longer way.
    if (pos_ < text_.size() && !failed()) {
      const Kind kind = detail::kValueStart[static_cast<unsigned char>(text_[pos_])];
      if (kind != Kind::Invalid) {
        return kind;
      }
    }
    return PeekAfterWhiteSpace();
  }

  // Reads a string and returns its text, unescaped. Invalid UTF-8 and unpaired surrogate
  // escapes become U+FFFD, so the text is always valid UTF-8. Most strings hold neither escapes
  // nor invalid bytes and are handed out as a view of the JSON text; the others are built in
  // `scratch`, so the result lasts until `scratch` is next used.
  std::string_view ReadString(std::string& scratch);
  // Reads a string and discards it.
  void SkipString();
  // Reads a number.
  Number ReadNumber();
  // Reads true, false or null.
  void ReadLiteral();
  // Reads and discards any value, however deeply nested, without recursion.
  void SkipValue();

  // Objects: BeginObject() consumes the '{'; then, for each member, NextKey() reads its key
  // (into *key unless null; the text lasts until the next key is read) and the ':' and returns
  // true, after which the caller reads the value; at the closing '}' it returns false. `first`
  // tells it whether a ',' must come first.
  void BeginObject();
  bool NextKey(std::string_view* key, bool first);
  // Arrays work the same way: NextElement() returns true when an element follows.
  void BeginArray();
  bool NextElement(bool first);

  // After the top-level value only white space may follow.
  void ExpectEnd();

 private:
  Kind PeekAfterWhiteSpace();
  void SkipWhiteSpace() noexcept;
  void Fail(std::string_view context);
  void FailAtEnd();
  void Push(char container);
  std::string_view ReadStringAfterRun(const char* start, const char* runEnd, std::string& scratch);
  void ReadStringRest(std::string* out);
  void ReadEscape(std::string* out);
  unsigned ReadHex4();
  Number ReadNumberRest(const char* start);
  void ReadDigits(std::string_view contextIfNone);
  bool SkipPlainValue();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<char> open_;  // '{' or '[' for each open container
  std::string keyScratch_;
  std::string error_;
};

}  // namespace kestry::json
