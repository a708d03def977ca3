#pragma once

// The command's clock and its waits: one seam for show, watch and serve and the client each
// makes, so that the tests can move time instead of sleeping. Only the loopback test build
// installs anything but the real clock.

#include <chrono>
#include <memory>

#include <kestry/clock.h>

namespace kestry::app {

// The library's clock, plus the wait for a stop signal that goes with it.
class CommandClock : public Clock {
 public:
  // Waits up to `timeout` for SIGINT or SIGTERM, which the caller has blocked; returns the
  // signal, or 0 when the time ran out. A timeout of zero only looks for a pending one.
  virtual int waitForSignal(std::chrono::milliseconds timeout) = 0;
};

// The clock in use: the real one unless a test installed another. The client of the command is
// handed this same clock (ClientOptions::Time).
const std::shared_ptr<CommandClock>& commandClock();

// Puts `clock` in place of the real one. For the loopback test build only.
void setCommandClock(std::shared_ptr<CommandClock> clock);

// Waits up to `timeout` for SIGINT or SIGTERM, which the caller has blocked; returns the
// signal, or 0 when the time ran out. What the real clock's waits do.
int waitForStopSignal(std::chrono::milliseconds timeout);

// Blocks SIGINT and SIGTERM in the calling thread, and in the threads it starts from then on,
// so that they are taken only where the command waits for them.
void blockStopSignals();
// Lets them through again: one that came meanwhile is taken at once.
void unblockStopSignals();

// Whether SIGINT or SIGTERM waits, blocked, to be taken; looked at without taking it, so that a
// wait after the step that asks still sees it.
bool stopSignalPending();

// Logs that `signal`, SIGINT or SIGTERM, was taken: "received SIGTERM, stopping".
void logStopSignal(int signal);

}  // namespace kestry::app
