/*
 * Combines several boards of one event into a single board and ranks its members afresh. The
 * boards are checked first, since the later steps dereference their pointers; then they are
 * ordered by fetch time, and their member records are gathered into one list sorted by id and by
 * that order. Each run of equal ids becomes one merged member, while changed keys and disagreeing
 * records are noted on the side. Standings come last, because they need the complete board. The
 * gathered entries point into the callers' boards, which must stay unchanged until the merge
 * returns.
 */
#include <kestry/merge.h>

#include <kestry/standings.h>
#include <kestry/text.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "no_throw.h"

namespace kestry {
namespace {

// The boards' positions in the span, fetched first to fetched last; boards fetched at one
// instant keep their order in the span.
using Boards = std::span<const Leaderboard* const>;

// Gives indices rather than boards: fetch times 30, 10, 20 give 1, 2, 0, so front() is the
// earliest fetch and back() the latest.
std::vector<std::size_t> fetchOrder(Boards boards) {
  std::vector<std::size_t> order(boards.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&boards](std::size_t a, std::size_t b) {
    return boards[a]->LastFetch.Wall < boards[b]->LastFetch.Wall;
  });
  return order;
}

Result<void> checkBoards(Boards boards) {
  for (std::size_t i = 0; i < boards.size(); ++i) {
    if (boards[i] == nullptr) {
      return tl::unexpected(
          Error{"board " + std::to_string(i + 1) + " is missing", ErrorKind::Usage});
    }
  }
  // Runs only once the whole span is known to hold no null, as both boards are dereferenced here.
  // An empty span passes, since the loop starts at 1 and front() is never reached.
  for (std::size_t i = 1; i < boards.size(); ++i) {
    if (boards[i]->Event == boards.front()->Event) continue;
    return tl::unexpected(
        Error{"boards 1 and " + std::to_string(i + 1) + " are of different events, \"" +
                  PrintableName(boards.front()->Event) + "\" and \"" +
                  PrintableName(boards[i]->Event) + "\": only boards of one " + "event merge",
              ErrorKind::Usage});
  }
  return {};
}

std::int64_t commonOwner(Boards boards) {
  for (const Leaderboard* board : boards) {
    // One differing owner makes the result 0, the same value as for no boards.
    if (board->OwnerID != boards.front()->OwnerID) return 0;
  }
  return boards.empty() ? 0 : boards.front()->OwnerID;
}

// One member of one board.
struct Entry {
  std::int64_t id;
  std::size_t precedence;  // the board's place in the order of fetch
  const std::string* key;
  const Member* member;
  std::size_t board;  // its position in the span
};

// Every board's members, each id's entries together in order of precedence.
std::vector<Entry> entriesById(Boards boards, const std::vector<std::size_t>& order) {
  std::size_t count = 0;
  for (const Leaderboard* board : boards) count += board->Members.size();
  std::vector<Entry> entries;
  entries.reserve(count);
  for (std::size_t place = 0; place < order.size(); ++place) {
    for (const auto& [key, member] : boards[order[place]]->Members) {
      entries.push_back({member.ID, place, &key, &member, order[place]});
    }
  }
  // The key settles ties between records that share an id within one board, so the outcome does
  // not depend on the order in which the map yields them.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.id, a.precedence, *a.key) < std::tie(b.id, b.precedence, *b.key);
  });
  return entries;
}

// What two records of a member are compared on: all of it but LocalScore, which each board
// counts among its own members.
auto comparedFields(const Member& m) {
  // The tuple holds references into the record, so comparing copies nothing, but the record must
  // outlive it.
  return std::tie(m.ID, m.Name, m.Stars, m.RawStarTs, m.GlobalScore, m.LastStarTs, m.SlackID,
                  m.Days);
}

// The entries of one id, in order of precedence, into the merged board.
void mergeMember(std::span<const Entry> entries, MergedBoard& merged) {
  // The last entry wins: the latest fetch and, within one board, the greatest key.
  const Entry& taken = entries.back();
  std::string key = std::to_string(taken.id);
  for (const Entry& entry : entries) {
    // The merged key is the id in plain decimal, so a record with id 7 stored under "007" is noted
    // as rekeyed.
    if (*entry.key != key) merged.Rekeyed.push_back({entry.board, *entry.key, entry.id});
  }
  // Most members are on one board: nothing to compare the record taken with.
  const std::span<const Entry> others = entries.first(entries.size() - 1);
  const bool differ = std::any_of(others.begin(), others.end(), [&taken](const Entry& entry) {
    return comparedFields(*entry.member) != comparedFields(*taken.member);
  });
  if (differ) {
    MemberDifference& difference = merged.Differences.emplace_back();
    difference.ID = taken.id;
    difference.Seen.reserve(entries.size());
    for (const Entry& entry : entries) {
      difference.Seen.push_back({entry.board, *entry.key, entry.member->Name, entry.member->Stars});
    }
  }
  merged.Board.Members.emplace(std::move(key), *taken.member);
}

Result<MergedBoard> merge(Boards boards, std::int64_t year) {
  if (auto usable = checkBoards(boards); !usable) return tl::unexpected(std::move(usable.error()));
  MergedBoard merged;
  merged.BoardCount = boards.size();
  // Returns before front() and back() are used on an empty order.
  if (boards.empty()) return merged;

  const std::vector<std::size_t> order = fetchOrder(boards);
  Leaderboard& board = merged.Board;
  board.OwnerID = commonOwner(boards);
  board.Event = boards.front()->Event;
  board.LastFetch = boards[order.front()]->LastFetch;
  // The calendar follows the latest fetch alone: a value absent there stays absent, even if an
  // earlier board has it.
  board.DayCount = boards[order.back()]->DayCount;
  board.FirstOpening = boards[order.back()]->FirstOpening;

  const std::vector<Entry> entries = entriesById(boards, order);
  board.Members.reserve(entries.size());
  // Each pass takes one run of equal ids: 3, 3, 5 gives the ranges [0, 2) and [2, 3).
  for (std::size_t first = 0; first < entries.size();) {
    std::size_t end = first + 1;
    while (end < entries.size() && entries[end].id == entries[first].id) ++end;
    mergeMember(std::span(entries).subspan(first, end - first), merged);
    first = end;
  }
  std::sort(merged.Rekeyed.begin(), merged.Rekeyed.end(),
            [](const RekeyedMember& a, const RekeyedMember& b) {
              return std::tie(a.Board, a.Key) < std::tie(b.Board, b.Key);
            });
  merged.Standings = ComputeStandings(board, year);
  // The copied LocalScore was counted among the source board's members, so the score computed over
  // the merged members replaces it. A key missing from the standings makes at() throw, which ends
  // as an internal error.
  for (auto& [key, member] : board.Members) {
    MemberStandings& standing = merged.Standings.Members.at(key);
    member.LocalScore = standing.LocalScore;
    standing.ServiceLocalScore = standing.LocalScore;
  }
  return merged;
}

}  // namespace

Result<MergedBoard> MergeBoards(std::span<const Leaderboard* const> boards, std::int64_t year) {
  return withoutExceptions([boards, year] { return merge(boards, year); });
}

Result<MergedBoard> MergeBoards(std::span<const Leaderboard> boards, std::int64_t year) {
  return withoutExceptions([boards, year] {
    // Built inside the guarded call, so a failed allocation here also comes back as a failure.
    std::vector<const Leaderboard*> pointers;
    pointers.reserve(boards.size());
    for (const Leaderboard& board : boards) pointers.push_back(&board);
    return merge(pointers, year);
  });
}

}  // namespace kestry
