#pragma once

// Where a program gets its board: the service, through the command's client and the disk cache
// it shares, or, with --demo, the built-in demo board, which needs no session and asks no one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <kestry/error.h>
#include <kestry/kestry.h>
#include <kestry/leaderboard.h>

#include "common/options.h"

namespace kestry::app {

class BoardFeed {
 public:
  // For options.demo, the demo board: no session read, no cache directory made. Otherwise
  // makeClient(options, interrupted), whose failures it passes on.
  static Result<BoardFeed> open(const CommonOptions& options,
                                std::function<bool()> interrupted = {});

  // The board of `year`: the client's GetLeaderboard, or the demo board as it stands on the
  // command's clock, made anew on every call.
  Result<std::shared_ptr<Leaderboard>> get(std::int64_t year);

  // How often asking again may bring something new: the service's 15 minutes, or a minute for
  // the demo board, which asks no one and whose stars come in whenever they are due.
  [[nodiscard]] std::chrono::seconds leastInterval() const {
    return client ? kServiceInterval : std::chrono::minutes(1);
  }

  // The least time between two requests to the service, which asks for no more.
  static constexpr std::chrono::minutes kServiceInterval{15};

 private:
  explicit BoardFeed(std::optional<Kestry> client) : client(std::move(client)) {}

  std::optional<Kestry> client;  // none for the demo
};

}  // namespace kestry::app
