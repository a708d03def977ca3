// make_board [--no-days] <members> [seed]: writes a synthetic board to standard output.
// --no-days leaves out each member's "completion_day_level" object.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "board.h"

namespace {

// Succeeds only if the whole text is a decimal number that fits 64 bits: "", "+5" and "12x" all
// fail, though the last still leaves 12 in value.
bool parseNumber(std::string_view text, std::uint64_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  kestry::bench::BoardShape shape;
  int arg = 1;
  if (arg < argc && std::string_view(argv[arg]) == "--no-days") {
    shape.completionDays = false;
    ++arg;
  }
  std::uint64_t members = 0;
  const int left = argc - arg;
  // The count is tested first, so argv[arg] is read only where an argument exists. Without a
  // second number the seed keeps the default from BoardShape.
  if (left < 1 || left > 2 || !parseNumber(argv[arg], members) ||
      (left == 2 && !parseNumber(argv[arg + 1], shape.seed))) {
    static_cast<void>(std::fputs("Usage: make_board [--no-days] <members> [seed]\n", stderr));
    return 2;
  }
  shape.members = members;
  const std::string board = kestry::bench::makeBoard(shape);
  // fwrite may only fill the buffer of stdio, so a full disk can first show at the flush; both are
  // checked before reporting success.
  if (std::fwrite(board.data(), 1, board.size(), stdout) != board.size() ||
      std::fflush(stdout) != 0) {
    std::perror("make_board");
    return 1;
  }
  return 0;
}
