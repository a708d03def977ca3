/*
 * Answers requests for several boards and their merged board from renderings made ahead, while one
 * driving loop decides which board is fetched next. Viewers reach respond(), which marks boards as
 * asked for and answers from per-thread copies of the latest snapshots. A holder's wish sets a
 * flag under the `wishes` mutex, which wakes run(). That loop makes stale pages again, fetches at
 * most one board per pass, then merges, renders the list and logs, in that order. The names of the
 * last merge carry no lock, as only construction and the driving loop's calls use them.
 */
#include "serve/site.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <kestry/merge.h>

#include "common/board_list.h"
#include "common/clock.h"
#include "serve/routes.h"

namespace kestry::app {
namespace {

// How long the driving thread sleeps at most: a clock a test moves on is read again this often.
constexpr std::chrono::seconds kLongestWait{1};

// "/b/ID/..." to the board's part, "/..."; none for anything else.
std::optional<std::string_view> below(std::string_view path, std::string_view base) {
  // The rest must start with a slash, so that one id is not taken for the start of another:
  // "/b/47/x" under "/b/4" leaves "7/x" and gives none, under "/b/47" it gives "/x". The result
  // views the caller's path and lives no longer than it.
  if (!path.starts_with(base)) return std::nullopt;
  path.remove_prefix(base.size());
  if (!path.starts_with('/')) return std::nullopt;
  return path;
}

}  // namespace

struct Site::Held {
  std::string id;
  std::string base;  // "/b/ID"
  std::string title;
  std::string name;
  std::unique_ptr<BoardHolder> holder;
  bool reached = false;  // the last fetch asked the service, rather than a cache
  BoardHolder::Log log;
  // The last fetch's line, logged once the list and the merged board show it too.
  std::function<void()> logged;
};

// The list page as the driving thread publishes it; the version lets request threads see without
// the mutex that their copy is still current.
struct Site::List {
  std::mutex mutex;
  std::shared_ptr<const Document> page;
  std::atomic<std::uint64_t> version{0};
};

// The gap is taken from the count of boards before they are moved from: 900 s and 3 boards give
// 300 s, and the maximum with 1 keeps an empty list from dividing by zero. In the body the
// parameters hide the members `merged` and `list`, hence `this->merged`.
Site::Site(std::vector<Board> given, RenderSettings merged, ListSettings list,
           std::chrono::seconds interval)
    : mergedSettings(std::move(merged)),
      listSettings(std::move(list)),
      gap(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval) /
          std::max<std::size_t>(given.size(), 1)),
      list(std::make_unique<List>()) {
  for (Board& board : given) {
    auto held = std::make_unique<Held>();
    held->id = board.id;
    held->base = boardBase(board.id);
    held->title = board.title;
    held->name = board.name;
    // The callbacks keep this plain pointer; it stays good while `boards` grows because each Held
    // has its own allocation.
    Held* self = held.get();
    // Whether the service was asked: a board it sent after the request began (the disk cache
    // stamps it in whole seconds), or a failure. A board a cache still held asked no one.
    BoardHolder::Fetch fetch = [self, fetch = std::move(board.fetch)]() {
      // Rounded down to match the stamps: a request begun at 12:00:05.7 may bring a board stamped
      // 12:00:05, which would otherwise count as cached.
      const auto asked = std::chrono::floor<std::chrono::seconds>(commandClock()->WallNow());
      BoardHolder::Fetched fetched = fetch();
      self->reached = !fetched || ((*fetched)->LastFetch.Source == BoardSource::Service &&
                                   (*fetched)->LastFetch.Wall >= asked);
      return fetched;
    };
    RenderSettings settings = std::move(board.settings);
    held->holder = std::make_unique<BoardHolder>(
        std::move(fetch),
        [settings, place = PagePlace{held->base, ""}](const BoardState& state) {
          return renderSnapshot(settings, state, place);
        },
        [self](const BoardState& state, bool changed) {
          // Only stores the line, with its own copy of the state; fetch() runs it later.
          self->logged = [self, state, changed] { self->log(state, changed); };
        },
        interval);
    held->log = std::move(board.log);
    boards.push_back(std::move(held));
  }
  // The merged board uses a holder too, but its fetch asks no service: it merges whatever boards
  // the others hold at that moment.
  this->merged = std::make_unique<BoardHolder>(
      [this]() -> BoardHolder::Fetched {
        // Shares ownership, so that the plain pointers passed to the merge stay valid until it is
        // done.
        std::vector<std::shared_ptr<const Leaderboard>> kept;
        heldNames.clear();
        for (const auto& board : boards) {
          if (auto state = board->holder->current(); state.board) {
            kept.push_back(std::move(state.board));
            heldNames.push_back(board->name);
          }
        }
        if (kept.empty()) {
          return tl::unexpected(
              Failure{FailureAction::Retry, "none of the boards has been fetched yet", "", {}});
        }
        std::vector<const Leaderboard*> pointers;
        pointers.reserve(kept.size());
        for (const auto& board : kept) pointers.push_back(board.get());
        auto result =
            MergeBoards(std::span<const Leaderboard* const>(pointers), mergedSettings.common.year);
        if (!result) {
          return tl::unexpected(Failure{FailureAction::Retry, result.error().message, "", {}});
        }
        return std::make_shared<Leaderboard>(std::move(result->Board));
      },
      [this](const BoardState& state) {
        RenderSettings settings = mergedSettings;
        const std::size_t members = state.board ? state.board->Members.size() : 0;
        settings.title = mergedName(heldNames.size(), members);
        settings.common.board = settings.title;
        // With A and B held and C not, the note ends up as "Holds A; B. Not held yet: C."; with
        // none held it starts at "Not held yet: ".
        std::string note;
        for (const auto& board : boards) {
          if (std::find(heldNames.begin(), heldNames.end(), board->name) != heldNames.end()) {
            note += (note.empty() ? "Holds " : "; ") + board->name;
          }
        }
        std::string missing;
        for (const auto& board : boards) {
          if (std::find(heldNames.begin(), heldNames.end(), board->name) == heldNames.end()) {
            missing += (missing.empty() ? "" : "; ") + board->name;
          }
        }
        if (!missing.empty()) {
          note += (note.empty() ? "Not held yet: " : ". Not held yet: ") + missing;
        }
        return renderSnapshot(settings, state, PagePlace{"/merged", note + "."});
      },
      [](const BoardState&, bool) {}, interval);
  // The flag is set under the mutex, so a wish that comes just before the loop starts waiting is
  // not lost.
  const auto tell = [this] {
    const std::scoped_lock lock(wishes);
    wishedFlag = true;
    wished.notify_all();
  };
  for (const auto& board : boards) board->holder->onWish(tell);
  this->merged->onWish(tell);
  renderList();
}

Site::~Site() = default;

// No lock guards the stored callback, so set it before run() starts on another thread.
void Site::onRendered(const std::function<void()>& call) {
  whenRendered = call;
  for (const auto& board : boards) board->holder->onRendered(call);
  merged->onRendered(call);
}

bool Site::ready() {
  bool all = true;
  // The call stands left of the && so that each holder is asked, even after one has said no.
  for (const auto& board : boards) all = board->holder->upToDate() && all;
  return merged->upToDate() && all;
}

const std::shared_ptr<const Document>& Site::listPage() {
  struct Seen {
    std::uint64_t version = 0;
    std::shared_ptr<const Document> page;
  };
  thread_local Seen seen;
  // Read before the page: if a newer page is published in between, the copy is filed under the
  // older version and merely taken again next time. The other order could keep an old page.
  const std::uint64_t version = list->version.load(std::memory_order_acquire);
  if (version != seen.version || !seen.page) {
    const std::scoped_lock lock(list->mutex);
    seen.page = list->page;
    seen.version = version;
  }
  return seen.page;
}

Reply Site::respond(const Request& request, const std::vector<std::string>& acceptedHosts,
                    bool mayKeepOpen) {
  bool keepOpen = false;
  if (auto refusal = refused(request, acceptedHosts, mayKeepOpen, keepOpen)) return *refusal;
  // One per holder and thread: the boards', then the merged board's.
  thread_local std::vector<SeenSnapshot> seen;
  // The last slot is the merged board's, which is why back() is used for it below.
  if (seen.size() != boards.size() + 1) seen.resize(boards.size() + 1);
  const auto askAll = [this] {
    for (const auto& board : boards) board->holder->askIfDue();
  };

  const std::string_view path = request.path;
  if (path == "/") {
    askAll();
    const auto& page = listPage();
    return answerWith(request, *page, page, keepOpen);
  }
  // Assets come from the merged board's snapshot and make no board asked for.
  if (path.starts_with("/assets/"))
    return answerFrom(request, path, seen.back().get(*merged), keepOpen);
  if (const auto part = below(path, "/merged")) {
    askAll();
    return answerFrom(request, *part, seen.back().get(*merged), keepOpen);
  }
  for (std::size_t index = 0; index < boards.size(); ++index) {
    Held& board = *boards[index];
    if (const auto part = below(path, board.base)) {
      board.holder->askIfDue();
      return answerFrom(request, *part, seen[index].get(*board.holder), keepOpen);
    }
  }
  return notFound(request, keepOpen);
}

void Site::fetch(std::size_t index) {
  BoardHolder& holder = *boards[index]->holder;
  // Compared by pointer, not by content: the merge is made again only when the holder has a
  // different board object.
  const auto before = holder.current().board;
  holder.fetchOnce();
  if (holder.current().board != before) merge();
  renderList();
  // Taken out before the call, so that a line is logged once.
  if (auto logged = std::exchange(boards[index]->logged, nullptr)) logged();
}

void Site::merge() { merged->fetchOnce(); }

void Site::renderList() {
  std::vector<ListedBoard> listed;
  listed.reserve(boards.size());
  for (const auto& board : boards) {
    listed.push_back({board->id, board->title, board->holder->current(),
                      board->holder->attemptedOnce(), board->holder->snapshot()});
  }
  const BoardState mergedState = merged->current();
  const std::string name =
      mergedName(heldNames.size(), mergedState.board ? mergedState.board->Members.size() : 0);
  // Made outside the lock, so that readers wait only for the swap. The `app::` is needed because
  // the member function hides the free one.
  auto page = std::make_shared<const Document>(app::renderList(listSettings, listed, name));
  {
    const std::scoped_lock lock(list->mutex);
    list->page = std::move(page);
    list->version.fetch_add(1, std::memory_order_release);
  }
  if (whenRendered) whenRendered();
}

// One flag stands for any number of wishes; clearing it loses none, since run() then looks at
// every holder itself.
bool Site::waitForWork(std::chrono::steady_clock::duration longest) {
  std::unique_lock lock(wishes);
  wished.wait_for(lock, std::min<std::chrono::steady_clock::duration>(longest, kLongestWait),
                  [this] { return wishedFlag || stopping; });
  wishedFlag = false;
  return stopping;
}

void Site::run() {
  std::size_t next = 0;  // where the turn goes on from
  std::optional<std::chrono::steady_clock::time_point> lastRequest;
  for (;;) {
    {
      const std::scoped_lock lock(wishes);
      if (stopping) return;
    }
    // Pages made again ask no one: at once.
    for (const auto& board : boards) {
      if (board->holder->pending().render) board->holder->renderAgain();
    }
    if (merged->pending().render) merged->renderAgain();

    // The next board in turn that has never been fetched or is asked for and due.
    std::optional<std::size_t> due;
    // Starts after the board fetched last, so that one in steady demand can't starve the others:
    // with 3 boards and `next` at 2 the order is 2, 0, 1.
    for (std::size_t k = 0; k < boards.size() && !due; ++k) {
      const std::size_t index = (next + k) % boards.size();
      const BoardHolder& holder = *boards[index]->holder;
      if (!holder.attemptedOnce() || boards[index]->holder->pending().fetch) due = index;
    }
    std::chrono::steady_clock::duration wait = kLongestWait;
    if (due) {
      const auto now = commandClock()->SteadyNow();
      if (!lastRequest || now >= *lastRequest + gap) {
        fetch(*due);
        // Counted from before the fetch began. A board that came from a cache leaves it alone, so
        // the next board may follow at once.
        if (boards[*due]->reached) lastRequest = now;
        next = *due + 1;
        continue;
      }
      // With a gap of 300 s and a request 100 s ago this is 200 s, though waitForWork() returns
      // after a second at most and the loop looks again.
      wait = *lastRequest + gap - now;
    }
    if (waitForWork(wait)) return;
  }
}

// Doesn't wait for the loop: a fetch under way is finished first, and run() returns at its next
// check.
void Site::stop() {
  const std::scoped_lock lock(wishes);
  stopping = true;
  wished.notify_all();
}

}  // namespace kestry::app
