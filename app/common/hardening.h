#pragma once

// What the process does to itself at start, before it holds any secret.

namespace kestry::app {

// No core file of this process, and no reading its memory from another process of the user: the
// session is in it from the start. As cmd does, for the same reasons.
void forbidCoreFiles();

}  // namespace kestry::app
