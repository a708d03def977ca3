/*
 * Copies a name byte by byte, with kReplacement in place of each ASCII control byte and each C1
 * control encoded in UTF-8.
 */
#include <kestry/text.h>

namespace kestry {

std::string PrintableName(std::string_view name) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += kReplacement;
    } else if (byte == 0xC2 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      // Both bytes give one replacement: C2 9B becomes a single mark, while C2 A9 is copied
      // unchanged.
      out += kReplacement;
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace kestry
