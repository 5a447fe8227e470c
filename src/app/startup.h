// The first step of every zel process, which differs per platform
// (startup_posix.cpp, startup_windows.cpp): process-wide settings, and the
// command line as UTF-8 text.
#pragma once

#include <string>
#include <vector>

namespace zel::app {

// Call first in main, before any other thread runs. POSIX: ignores SIGPIPE
// and gives argv unchanged (bytes as the shell passed them). Windows: makes
// console output UTF-8 (the console's previous code page comes back at
// exit) and reads the arguments as UTF-16 (GetCommandLineW), so that text
// outside the ANSI code page reaches zel intact, as UTF-8.
std::vector<std::string> StartProcess(int argc, char** argv);

}  // namespace zel::app
