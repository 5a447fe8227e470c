// The user a Windows process runs as, by the text of its SID ("S-1-5-21-…"):
// what the log folder's access list grants, and what the owner check
// compares between the server and a peer. Compiled on Windows only.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace zel::win {

// The text of the user SID in the token of `process` (a handle with
// PROCESS_QUERY_LIMITED_INFORMATION). The text stands for the SID in
// comparisons, so a SID without text is an error, never a shared stand-in.
Result<std::string> ProcessUserSid(HANDLE process);

}  // namespace zel::win
