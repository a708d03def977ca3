// Prints the leader of one year's private board: leader <board id> <session id> <year>

#include <charconv>
#include <cstdint>
#include <iostream>
#include <string_view>

#include <kestry/kestry.h>

int main(int argc, char** argv) {
  std::int64_t year = 0;
  const std::string_view yearText = argc > 3 ? argv[3] : "";
  const auto [end, ec] = std::from_chars(yearText.begin(), yearText.end(), year);
  // from_chars stops at the first character that is not a digit, so "2021x" yields 2021 without an
  // error; comparing end with the end of the text refuses it.
  if (argc < 4 || ec != std::errc() || end != yearText.end()) {
    std::cerr << "Usage: leader <board id> <session id> <year>\n";
    return 2;
  }

  auto client = kestry::NewKestry(argv[1], argv[2]);
  if (!client) {
    std::cerr << client.error().message << '\n';
    return 1;
  }
  auto board = client->GetLeaderboard(year);
  if (!board) {
    std::cerr << board.error().message << '\n';
    return 1;
  }

  // The first star unwraps the result, the second the shared pointer. The board is not moved from,
  // as its Event is printed below.
  auto ranked = kestry::ByStarsThenScore::FromBoard(**board);
  // Calling back() on an empty vector is undefined, so a board without members ends here, as a
  // success.
  if (ranked.Len() == 0) {
    std::cout << "The board has no members\n";
    return 0;
  }
  ranked.Sort();
  // Sort puts the fewest stars first, which makes the last member the leader.
  const kestry::Member& leader = ranked.Members.back();
  std::cout << leader.Name << " leads " << (*board)->Event << " with " << leader.Stars
            << " stars and " << leader.LocalScore << " points\n";
  return 0;
}
