#pragma once

// Several boards behind one `kestry serve`: a list of them at "/", each board's pages under
// "/b/ID/" and their merged board under "/merged/". One thread drives every board's holder:
// it fetches one board at a time, a board at most once per its interval, and two requests to
// the service at least interval / N apart (N boards), so that the service never sees a burst;
// a board that fails keeps its last board and its banner while the others go on. After each
// fetch it merges the boards held again when one changed and makes the list again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serve/answers.h"
#include "serve/holder.h"
#include "serve/render.h"
#include "serve/request.h"

namespace kestry::app {

class Site {
 public:
  struct Board {
    std::string id;
    std::string title;  // empty: none given
    std::string name;   // for the merged board's note: "Team A, board 4711 (2026)"
    BoardHolder::Fetch fetch;
    BoardHolder::Log log;
    RenderSettings settings;
  };

  // Each board of `given` has its pages under boardBase(id). `merged`: the settings of the merged
  // board's pages (its title and board name are set for each merge); `interval`: the least time
  // between two fetches of one board.
  Site(std::vector<Board> given, RenderSettings merged, ListSettings list,
       std::chrono::seconds interval);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;
  Site(Site&&) = delete;
  Site& operator=(Site&&) = delete;

  // The least time between two requests of different boards: interval / N.
  [[nodiscard]] std::chrono::steady_clock::duration spacing() const { return gap; }

  // Whether every page can answer now (a board not fetched yet has pages that say so).
  bool ready();
  // The answer to a head that parsed; a viewer of the list or the merged board makes every
  // board that is due asked for, a viewer of one board only that one.
  Reply respond(const Request& request, const std::vector<std::string>& acceptedHosts,
                bool mayKeepOpen);
  // Called after each rendering, from the driving thread.
  void onRendered(const std::function<void()>& call);

  // Fetches every board in turn, then whenever one is due and asked for, until stop().
  void run();
  void stop();

 private:
  struct Held;
  struct List;

  void fetch(std::size_t index);
  void merge();
  void renderList();
  // Waits up to `longest` for a holder's wish or stop(); whether to stop.
  bool waitForWork(std::chrono::steady_clock::duration longest);
  const std::shared_ptr<const Document>& listPage();

  std::vector<std::unique_ptr<Held>> boards;
  std::unique_ptr<BoardHolder> merged;
  std::vector<std::string> heldNames;  // of the last merge, for its pages
  RenderSettings mergedSettings;
  ListSettings listSettings;
  std::chrono::steady_clock::duration gap;
  std::function<void()> whenRendered;

  std::unique_ptr<List> list;

  std::mutex wishes;
  std::condition_variable wished;
  bool wishedFlag = false;
  bool stopping = false;
};

}  // namespace kestry::app
