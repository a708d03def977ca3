#pragma once

// The boards of one run: each with its own options and session source, and the names log lines,
// messages and pages give them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/board_feed.h"
#include "common/options.h"

namespace kestry::app {

// What `each` is given for one board of the run: `options` are the run's with this board's id
// and session file; `session`, when not null, is the session read once for every board without
// a file of its own (KESTRY_SESSION, else the terminal), to be taken with BoardFeed::openWith.
using EachBoard = std::function<int(const CommonOptions& options, const BoardSettings& board,
                                    const std::string& name, const std::string* session)>;

// Calls `each` for every board of `common` in turn and returns the worst status. A board whose
// shared session cannot be read gets that failure's line, named, and is passed over. The shared
// session is wiped when the last board is done: a client keeps a copy of its own.
int forEachBoard(const CommonOptions& common, const EachBoard& each);

// One board of a run with its feed open, for a program that follows the boards as long as it runs.
struct OpenedBoard {
  CommonOptions options;  // as forEachBoard gives them
  BoardSettings settings;
  std::string name;  // boardName
  BoardFeed feed;
};

struct OpenedBoards {
  std::vector<OpenedBoard> boards;
  bool all = true;  // whether every board's feed was opened
};

// A feed for every board of `common`, through forEachBoard: a board whose feed cannot be opened
// (its session cannot be had) gets that failure's line, named, and is left out.
OpenedBoards openBoardFeeds(const CommonOptions& common, const std::function<bool()>& interrupted);

// "Team A, board 4711 (2026)", or "board 4711 (2026)" with no title: made printable.
std::string boardName(const BoardSettings& board, std::int64_t year);

// "merged: 3 boards, 412 members", as the merged board is named wherever it is shown.
std::string mergedName(std::size_t boards, std::size_t members);

}  // namespace kestry::app
