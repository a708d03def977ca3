#pragma once

// Private: a pull reader over one JSON text (RFC 8259), strict about syntax and lenient about
// text encoding. It stops at the first syntax error and keeps that error's message; every call
// after it does nothing, so callers test failed() once at the end of a loop.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestry::json {

enum class Kind { Invalid, Object, Array, String, Number, True, False, Null };

// "a string", "an array", ... for messages.
std::string_view Describe(Kind kind);

class Scanner {
 public:
  // Nesting deeper than this is refused, as common JSON readers do.
  static constexpr std::size_t kMaxDepth = 10000;

  explicit Scanner(std::string_view text) : text_(text) {}

  [[nodiscard]] bool failed() const noexcept { return !error_.empty(); }
  [[nodiscard]] const std::string& error() const noexcept { return error_; }

  // The kind of the value that starts at the next non-white-space byte, without reading it;
  // Kind::Invalid (and failed()) when no value starts there.
  Kind Peek();

  // Reads a string. Its text, unescaped, goes to *out unless out is null. Invalid UTF-8 and
  // unpaired surrogate escapes become U+FFFD, so the text is always valid UTF-8.
  void ReadString(std::string* out);
  // Reads a number and returns its literal text.
  std::string_view ReadNumber();
  // Reads true, false or null.
  void ReadLiteral();
  // Reads and discards any value, however deeply nested, without recursion.
  void SkipValue();

  // Objects: BeginObject() consumes the '{'; then, for each member, NextKey() reads its key
  // (into *key unless null) and the ':' and returns true, after which the caller reads the
  // value; at the closing '}' it returns false. `first` tells it whether a ',' must come first.
  void BeginObject();
  bool NextKey(std::string* key, bool first);
  // Arrays work the same way: NextElement() returns true when an element follows.
  void BeginArray();
  bool NextElement(bool first);

  // After the top-level value only white space may follow.
  void ExpectEnd();

 private:
  void SkipWhiteSpace() noexcept;
  void Fail(std::string_view context);
  void FailAtEnd();
  void Push(char container);
  void ReadEscape(std::string* out);
  unsigned ReadHex4();
  void ReadDigits(std::string_view contextIfNone);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<char> open_;  // '{' or '[' for each open container
  std::string error_;
};

}  // namespace kestry::json
