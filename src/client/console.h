// The client's console printer: every message goes to standard output as one
// line. (Colour markup would be rendered here; no message carries any.)
// Messages quote text from outside (an address, a token, the server's error
// text that repeats them), so the line is printed with its control and
// format characters escaped (base/escape.h): it stays one line and cannot
// drive or reorder the terminal.
#pragma once

#include <string_view>

namespace zel::client {

void Println(std::string_view line);
// The same, on standard error.
void PrintlnStderr(std::string_view line);
// Flushes both the C++ stream and C stdio, before another process writes
// to the same descriptor.
void FlushStdout();

}  // namespace zel::client
