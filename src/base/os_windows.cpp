/*
 * Both settings are no-ops here, so callers need no platform branch.
 */
#include "base/os.h"

namespace zel {

void IgnoreBrokenPipe() {}

void RaiseOpenFileLimit() {}

}  // namespace zel
