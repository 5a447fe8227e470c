// Runs of the device tools (adb, hdc) on Windows.
#include <cstdio>
#include <iostream>

#include "client/process/process.h"
#include "client/process/windows_util.h"

namespace zel::client::process {

Error RunTool(const std::string& name, const std::vector<std::string>& args, bool discardOutput) {
  std::cout.flush();
  std::fflush(nullptr);
  HANDLE nullIn = win::OpenNull(false);
  HANDLE nullOut = discardOutput ? win::OpenNull(true) : INVALID_HANDLE_VALUE;
  HANDLE out = discardOutput ? nullOut : GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = discardOutput ? nullOut : GetStdHandle(STD_ERROR_HANDLE);
  std::string error;
  // With no application name CreateProcess looks the first word up on the
  // search path, adding ".exe".
  HANDLE process = win::Start(win::CommandLine(name, args), nullptr, 0, nullIn, out, err, error);
  if (nullIn != INVALID_HANDLE_VALUE) CloseHandle(nullIn);
  if (nullOut != INVALID_HANDLE_VALUE) CloseHandle(nullOut);
  if (!process) return Error(fmt::format("{}: {}", name, error));
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  if (code != 0) return Error(fmt::format("{}: exit status {}", name, code));
  return Error();
}

}  // namespace zel::client::process
