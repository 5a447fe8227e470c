// Helpers of the Windows process code (compiled on Windows only).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace zel::client::process::win {

// One command line from separate arguments, quoted so that the C runtime's
// parser gives them back unchanged (an empty argument included).
std::string CommandLine(const std::string& program, const std::vector<std::string>& args);
// The text of GetLastError().
std::string LastError();
// An inheritable handle on the null device.
HANDLE OpenNull(bool write);

// Starts a process that inherits exactly its standard handles `in`, `out`,
// `err` and, when not null, `extra` (which must be inheritable already; its
// value is the same in the child) and no other handle. Returns the process
// handle, or null with the error text.
HANDLE Start(const std::string& commandLine, const std::string* envBlock, DWORD creationFlags,
             HANDLE in, HANDLE out, HANDLE err, std::string& error, HANDLE extra = nullptr);

}  // namespace zel::client::process::win
