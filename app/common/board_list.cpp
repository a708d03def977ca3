/*
 * Runs a callback over the boards of a run and builds the list of open feeds on top of it.
 * forEachBoard gives the callback a copy of the options fitted to one board, and reads the shared
 * session when the first board needs it. openBoardFeeds passes a callback that opens a feed and
 * reports the outcome as an exit status.
 */
#include "common/board_list.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <kestry/error.h>
#include <kestry/text.h>

#include "common/output.h"
#include "common/session.h"
#include "wipe.h"

namespace kestry::app {

int forEachBoard(const CommonOptions& common, const EachBoard& each) {
  int status = kExitOk;
  // KESTRY_SESSION is gone once read and the terminal is asked once, so the boards that take
  // either share what came.
  std::optional<Result<std::string>> shared;
  for (const BoardSettings& board : common.boards) {
    CommonOptions one = common;
    one.board = board.id;
    one.sessionFile = board.sessionFile;
    const std::string name = boardName(board, common.year);
    const std::string* session = nullptr;
    if (board.sessionFile.empty()) {
      // A failed read is kept too, so a later board without a file gets the same message and
      // nobody is asked twice.
      if (!shared) shared = readSession("");
      if (!*shared) {
        printError(name + ": " + shared->error().message);
        status = std::max(status, kExitFailure);
        continue;
      }
      session = &**shared;
    }
    // The exit statuses rise with severity, so the maximum is the worst and a later success cannot
    // hide it.
    status = std::max(status, each(one, board, name, session));
  }
  if (shared && *shared) wipe(**shared);
  return status;
}

OpenedBoards openBoardFeeds(const CommonOptions& common, const std::function<bool()>& interrupted) {
  OpenedBoards opened;
  // One failed board makes `all` false while the others still open; with no boards at all it stays
  // true.
  opened.all = forEachBoard(common, [&](const CommonOptions& options, const BoardSettings& board,
                                        const std::string& name, const std::string* session) {
                 Result<BoardFeed> feed = session != nullptr
                                              ? BoardFeed::openWith(options, *session, interrupted)
                                              : BoardFeed::open(options, interrupted);
                 if (!feed) {
                   printError(name + ": " + feed.error().message);
                   return kExitFailure;
                 }
                 opened.boards.push_back({options, board, name, std::move(*feed)});
                 return kExitOk;
               }) == kExitOk;
  return opened;
}

std::string boardName(const BoardSettings& board, std::int64_t year) {
  return (board.title.empty() ? "" : PrintableName(board.title) + ", ") +
         boardLabel(board.id, year);
}

std::string mergedName(std::size_t boards, std::size_t members) {
  return "merged: " + std::to_string(boards) + (boards == 1 ? " board, " : " boards, ") +
         std::to_string(members) + (members == 1 ? " member" : " members");
}

}  // namespace kestry::app
