#include "watch/notify_route.h"

namespace kestry::app {

// The shipped command: deliveries go where their URL says, trusting the system's roots.
const NotifyRoute* notifyRoute() { return nullptr; }

void notePost() {}

void notePoll(std::string_view /*board*/) {}

}  // namespace kestry::app
