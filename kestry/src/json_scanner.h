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
std::string_view describe(Kind kind);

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

  explicit Scanner(std::string_view json) : text(json) {}

  [[nodiscard]] bool failed() const noexcept { return !message.empty(); }
  [[nodiscard]] const std::string& error() const noexcept { return message; }

  // The kind of the value that starts at the next non-white-space byte, without reading it;
  // Kind::Invalid (and failed()) when no value starts there.
  Kind peek() {
    // Values mostly follow their ':' or ',' directly; the rest take the longer way.
    if (pos < text.size() && !failed()) {
      const Kind kind = detail::kValueStart[static_cast<unsigned char>(text[pos])];
      if (kind != Kind::Invalid) {
        return kind;
      }
    }
    return peekAfterWhiteSpace();
  }

  // Reads a string and returns its text, unescaped. Invalid UTF-8 and unpaired surrogate
  // escapes become U+FFFD, so the text is always valid UTF-8. Most strings hold neither escapes
  // nor invalid bytes and are handed out as a view of the JSON text; the others are built in
  // `scratch`, so the result lasts until `scratch` is next used.
  std::string_view readString(std::string& scratch);
  // Reads a string and discards it.
  void skipString();
  // Reads a number.
  Number readNumber();
  // Reads true, false or null.
  void readLiteral();
  // Reads and discards any value, however deeply nested, without recursion: the quick way when
  // it can, else the careful way.
  void skipValue() {
    if (!failed() && !skipValueQuickly()) {
      skipValueCarefully();
    }
  }
  // The two ways of skipping, public so that the suite can hold one against the other. The
  // quick way takes values written plainly (strings without escapes or control bytes, nesting
  // up to 64 levels); on anything else, a syntax error included, it returns false having moved
  // nothing. The careful way takes anything and reports syntax errors.
  bool skipValueQuickly();
  void skipValueCarefully();

  // Reads an object, its braces included, calling onField(key) for each of its fields with the
  // value next, which onField reads or skips. The key's text lasts until the next key is read.
  // A syntax error ends the walk; failed() tells.
  template <typename OnField>
  void readObject(OnField&& onField) {
    beginObject();
    std::string_view key;
    for (bool first = true; nextKey(&key, first); first = false) {
      onField(key);
    }
  }

  // After the top-level value only white space may follow.
  void expectEnd();

  // How far reading has come, in bytes from the start of the text.
  [[nodiscard]] std::size_t position() const noexcept { return pos; }

  // For a caller's own quick path over a value of a shape it expects: the text not yet read,
  // and a way past the bytes of one it has read in full. Such a value must be flat or nearly
  // so: its containers are not counted against kMaxDepth.
  [[nodiscard]] std::string_view rest() const noexcept {
    return failed() ? std::string_view{} : text.substr(pos);
  }
  void advance(std::size_t bytes) noexcept { pos += bytes; }

 private:
  Kind peekAfterWhiteSpace();
  void skipWhiteSpace() noexcept;
  void fail(std::string_view context);
  void failAtEnd();
  void push(char container);
  std::string_view readStringAfterRun(const char* start, const char* runEnd, std::string& scratch);
  void readStringRest(std::string* out);
  void readEscape(std::string* out);
  unsigned readHex4();
  Number readNumberRest(const char* start);
  void readDigits(std::string_view contextIfNone);
  bool readEscapedLowSurrogate(unsigned& low);
  // Objects: beginObject() consumes the '{'; then, for each member, nextKey() reads its key
  // (into *key unless null) and the ':' and returns true, after which the caller reads the
  // value; at the closing '}' it returns false. `first` tells whether a ',' must come first.
  void beginObject();
  bool nextKey(std::string_view* key, bool first);
  bool nextKeyCarefully(std::string_view* key, bool first);
  // Arrays work the same way: nextElement() returns true when an element follows.
  void beginArray();
  bool nextElement(bool first);

  std::string_view text;
  std::size_t pos = 0;
  std::vector<char> open;  // '{' or '[' for each open container
  std::string keyScratch;
  std::string message;
};

}  // namespace kestry::json
