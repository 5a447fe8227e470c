// The switch that turns off the check of who connects to the server's
// local endpoints, read by the server and, for its warning, by the client
// that starts one.
#pragma once

#include "base/env_flag.h"

namespace zel {

// Set to "1" in the server's environment, the check is off (a container on
// the host network running as another user).
inline constexpr const char* kAllowOtherUsersEnv = "ZEL_ALLOW_OTHER_USERS";

// What ZEL_ALLOW_OTHER_USERS says: on for "1"; off for "0", unset or empty;
// any other value keeps the check, with a warning naming it.
inline EnvFlag AllowOtherUsers() {
  return ReadEnvFlag(kAllowOtherUsersEnv, false, "connections from other local users are refused");
}

}  // namespace zel
