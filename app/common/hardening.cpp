/*
 * Clears the process's dumpable flag and sets both core size limits to zero.
 */
#include "common/hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace kestry::app {

void forbidCoreFiles() {
  static_cast<void>(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
  const rlimit none{0, 0};
  static_cast<void>(setrlimit(RLIMIT_CORE, &none));
}

}  // namespace kestry::app
