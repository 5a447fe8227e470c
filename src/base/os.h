// Process-wide settings that differ between operating systems, one
// implementation per platform (os_posix.cpp, os_windows.cpp).
#pragma once

namespace zel {

// A write to a peer that went away must be an error value, not the end of
// the process: SIGPIPE is ignored on POSIX. Windows has no such signal (the
// write fails with WSAECONNRESET or WSAECONNABORTED), so nothing is done.
void IgnoreBrokenPipe();

// Raises the soft limit of open files to the hard limit, so that many linked
// devices and connections do not run out of descriptors; failures are
// ignored (the limit stays as it was). Windows has no such limit: nothing.
void RaiseOpenFileLimit();

}  // namespace zel
