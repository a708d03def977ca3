#pragma once

// Several boards of one event as one: a company or club too large for one board, or someone
// following a few. Members are matched by id, each appears once, and what the boards told
// differently about a member is kept for a program to show.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <kestry/error.h>
#include <kestry/leaderboard.h>
#include <kestry/standings.h>

namespace kestry {

// One board's record of a member whose records differ between boards. Board and Key name the
// record in the merged span, for anything not copied here.
struct MemberSighting {
  std::size_t Board = 0;  // the board's position in the span
  std::string Key;        // the member's key in that board's Members
  std::string Name;
  std::int64_t Stars = 0;

  friend bool operator==(const MemberSighting&, const MemberSighting&) = default;
};

// A member found on several boards (or twice on one) whose records differ in anything but the
// local score, which each board counts among its own members: stars, days, name, ...
struct MemberDifference {
  std::int64_t ID = 0;
  // Every record of the member, in the order of precedence: the one taken comes last.
  std::vector<MemberSighting> Seen;

  friend bool operator==(const MemberDifference&, const MemberDifference&) = default;
};

// A member whose key on a board is not their id in decimal, the key they have when merged (the
// service keys members by id, so this is a board that names one id with another's key, or with
// a spelling of it such as "007").
struct RekeyedMember {
  std::size_t Board = 0;  // the board's position in the span
  std::string Key;        // the key on that board
  std::int64_t ID = 0;

  friend bool operator==(const RekeyedMember&, const RekeyedMember&) = default;
};

struct MergedBoard {
  // One board as the others are: ComputeStandings ranks it over all its members, as if they
  // had all joined one board.
  Leaderboard Board;
  // ComputeStandings(Board, year), which the merge computes for the local scores anyway.
  kestry::Standings Standings;
  std::size_t BoardCount = 0;                 // the boards merged, empty ones included
  std::vector<MemberDifference> Differences;  // by ID
  std::vector<RekeyedMember> Rekeyed;         // by board, then key

  [[nodiscard]] std::size_t MemberCount() const noexcept { return Board.Members.size(); }
};

// The union of `boards` by member id, with its standings by the calendar of the event of
// `year` (the year ComputeStandings takes).
//
// Precedence: a board fetched later (LastFetch.Wall) comes after one fetched earlier, and of
// boards fetched at the same instant the later in the span; on one board, an id under several
// keys goes by key, the greater last. The last record of each id in that order is the merged
// member's, stars, days, name (or none, for an anonymous member) and GlobalScore alike;
// the member is keyed by their id in decimal, which no two members share.
//
// LocalScore, which the service counts per board, is recomputed over the union: the score
// ComputeStandings gives each member on the merged board (and MemberStandings'
// ServiceLocalScore is that score too).
//
// The merged board's Event is the boards' one event; its OwnerID the boards' common owner, 0
// when they have several; its LastFetch that of the board fetched first (for equal instants
// the first in the span), since the merged board is only as fresh as its stalest part. Its
// calendar (DayCount and FirstOpening, either of them none) is that of the board fetched last,
// the service's latest word, as for members: where boards disagree, the others' are not
// consulted, and a star on a day only their calendar has scores nothing. One board merges to
// itself, re-keyed and re-scored as above; no boards to an empty board of no event, fetched at
// the epoch.
//
// Fails with ErrorKind::Usage when the boards are not all of one event (Event compared as
// text), or OutOfMemory. Time is n log n in the members and stars of all boards together.
KESTRY_API Result<MergedBoard> MergeBoards(std::span<const Leaderboard> boards, std::int64_t year);
// The same for boards kept apart, such as the client's shared ones, with Board in the results
// their position here. A null one fails with ErrorKind::Usage.
KESTRY_API Result<MergedBoard> MergeBoards(std::span<const Leaderboard* const> boards,
                                           std::int64_t year);

}  // namespace kestry
