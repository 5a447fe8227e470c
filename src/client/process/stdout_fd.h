// The C runtime's calls on standard output's descriptor, one set per
// platform (in detach_process_posix.cpp and detach_process_windows.cpp), so
// that QuietStdout is written once.
#pragma once

#include <string>

namespace zel::client::process::stdout_fd {

// A copy of standard output's descriptor, not inherited by programs started
// later where the platform allows it; -1 on failure.
int Keep();
// The null device open for writing; -1 on failure.
int OpenNull();
// Points standard output at fd; false on failure.
bool PointAt(int fd);
void Close(int fd);
// What the last failed call above says (errno's text).
std::string LastErrorText();

}  // namespace zel::client::process::stdout_fd
