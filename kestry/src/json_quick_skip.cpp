// The quick skip: a value written plainly, taken in one pass with no message to keep; the
// careful reader in json_scanner.cpp takes everything else from the same place.

#include "json_scanner.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "json_byte_runs.h"

namespace kestry::json {

using detail::isDigit;
using detail::isWhiteSpace;
using detail::plainRunEnd;

// Walks the value with a local pointer and a small stack of closing brackets, alternating between
// wanting a value and having just ended one. Nothing in the scanner changes until the whole value
// has been taken, so after any false skipValue can start the careful way from the same byte.
bool Scanner::skipValueQuickly() {
  constexpr std::size_t kQuickDepth = 64;
  // With 9936 containers open the sum is exactly 10000 and the walk goes on; with 9937 it is left
  // to the careful way, which counts each level in push().
  if (open.size() + kQuickDepth > kMaxDepth) {
    return false;  // so that the depth limit is never reached here
  }
  const char* const end = text.data() + text.size();
  const char* p = text.data() + pos;
  std::array<char, kQuickDepth> closers{};  // what closes each container opened here
  std::size_t depth = 0;

  const auto skipWhiteSpace = [&] {
    while (p != end && isWhiteSpace(*p)) {
      ++p;
    }
  };
  const auto skipString = [&] {  // at the opening quote
    // Bytes above 0x7F are passed over unchecked because the text is discarded; the run can stop
    // at a backslash or control byte, which the test below turns down.
    p = plainRunEnd<true>(p + 1, end);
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
    if (p == end || !isDigit(*p)) {
      return false;
    }
    while (p != end && isDigit(*p)) {
      ++p;
    }
    return true;
  };
  const auto skipNumber = [&] {
    if (*p == '-') {
      ++p;
    }
    // A leading zero ends the integer part: in "[012]" the number is "0", and the '1' then fails
    // as neither ',' nor ']'.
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
    // The length is tested first so that the view never reaches past the end of the text.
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
          // An empty container may close only here, right after it opens. In "[1,]" the ']' is
          // looked up as the start of a value and is Invalid.
          if (p != end && *p == closers[depth - 1]) {
            --depth;
            ++p;
            wantValue = false;
          } else if (object) {
            // wantValue stays true, so the next round reads this member's value.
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
      // Trailing white space is left unread.
      pos = static_cast<std::size_t>(p - text.data());
      return true;
    }
    skipWhiteSpace();
    if (p == end) {
      return false;
    }
    // A closed container is itself a value that has ended, so wantValue stays false.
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

}  // namespace kestry::json
