// Loopback situations the device-link tests set up: a port that refuses, one
// where a dial never completes, a free port.
#pragma once

#include <string>

#include "support/loopback.h"
#include "support/socket.h"

namespace zel::proxy::testing {

namespace sock = zel::testing::sock;

using zel::testing::FullBacklog;
using zel::testing::RefusingPort;

// A loopback port that was free a moment ago (the system picked it).
inline int FreePort() {
  RefusingPort p;
  return p.port();
}

}  // namespace zel::proxy::testing
