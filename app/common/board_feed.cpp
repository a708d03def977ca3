/*
 * Settles in open whether the board comes from a client or from the demo; an empty client marks
 * the demo from then on, and get branches on nothing else.
 */
#include "common/board_feed.h"

#include <utility>

#include "common/clock.h"
#include "common/demo_board.h"

namespace kestry::app {

Result<BoardFeed> BoardFeed::open(const CommonOptions& options, std::function<bool()> interrupted) {
  if (options.demo) return BoardFeed(std::nullopt);
  auto client = makeClient(options, std::move(interrupted));
  if (!client) return tl::unexpected(client.error());
  return BoardFeed(std::move(*client));
}

Result<std::shared_ptr<Leaderboard>> BoardFeed::get(std::int64_t year) {
  if (!client) return demoBoard(year, *commandClock());
  return client->GetLeaderboard(year);
}

}  // namespace kestry::app
