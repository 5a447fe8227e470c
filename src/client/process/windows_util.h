// Helpers of the Windows process code (compiled on Windows only). Text in
// and out is UTF-8; the system is called with UTF-16.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace zel::client::process::win {

// One command line from separate arguments, quoted by the rules of
// CommandLineToArgvW and the C runtime, so that the started program gets
// them back unchanged (an empty argument included).
std::wstring CommandLine(const std::string& program, const std::vector<std::string>& args);

// The environment block for CreateProcessW: "name=value" entries sorted by
// name without regard to case, as Windows expects, each ended by a NUL, and
// one more NUL at the end.
std::wstring EnvironmentBlock(std::vector<std::string> env);

// The text of GetLastError(), with its number.
std::string LastError();

// A handle on the null device (not inheritable; Start passes on copies).
HANDLE OpenNull(bool write);

// The program that `name` runs from a command prompt: name as a path if it
// has a folder part, else the first match in the current folder and on PATH,
// trying name itself when it has an extension listed in PATHEXT, then name
// with each PATHEXT extension (".COM;.EXE;.BAT;.CMD" when unset). Empty when
// there is none.
std::wstring FindProgram(const std::string& name);

// Starts `application` (a full path) with `commandLine`; the process
// inherits exactly its standard handles `in`, `out`, `err` and, when not
// null, `extra` (which must be inheritable already; its value is the same in
// the child) and no other handle. envBlock null: this process's
// environment. Returns the process handle, or null with the error text.
HANDLE Start(const std::wstring& application, const std::wstring& commandLine,
             const std::wstring* envBlock, DWORD creationFlags, HANDLE in, HANDLE out, HANDLE err,
             std::string& error, HANDLE extra = nullptr);

}  // namespace zel::client::process::win
