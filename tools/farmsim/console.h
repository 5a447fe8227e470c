// farmsim's wait for the end of its run, one implementation per platform
// (console_posix.cpp, console_windows.cpp).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace zel::farmsim {

// Makes the stop requests of the system end RunConsole instead of the
// process: SIGTERM and SIGINT on POSIX; Ctrl+C, Ctrl+Break and the closing
// of the console on Windows. Call once, before any other thread starts.
Error InstallStopHandlers();

// Returns at a stop request or, when readStdin, at the end of standard input
// or once onLine returns true. onLine gets each non-empty line of standard
// input, without its line end, on the calling thread.
void RunConsole(bool readStdin, const std::function<bool(const std::string&)>& onLine);

}  // namespace zel::farmsim
