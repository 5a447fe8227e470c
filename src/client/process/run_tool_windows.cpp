// Runs of the device tools (adb, hdc) on Windows.
#include <cstdio>
#include <cwctype>
#include <iostream>

#include "base/text_windows.h"
#include "client/process/process.h"
#include "client/process/windows_util.h"

namespace zel::client::process {

namespace {

bool isBatch(const std::wstring& path) {
  if (path.size() < 4) return false;
  std::wstring ext = path.substr(path.size() - 4);
  for (wchar_t& c : ext) c = static_cast<wchar_t>(std::towlower(c));
  return ext == L".bat" || ext == L".cmd";
}

// cmd.exe reads these even inside quotes (%VAR%, !VAR!) or, with a quote
// in the argument, outside them: such an argument could run commands.
bool safeForCmd(const std::string& arg) {
  return arg.find_first_of("\"%!^&|<>()\r\n") == std::string::npos;
}

}  // namespace

Error RunTool(const std::string& name, const std::vector<std::string>& args, bool discardOutput) {
  const std::wstring program = win::FindProgram(name);
  if (program.empty()) return Error(name, errToolNotFound);
  std::wstring application = program;
  std::wstring line = win::CommandLine(zel::win::Narrow(program), args);
  if (isBatch(program)) {
    // A batch file runs in the command interpreter, which has its own
    // quoting: pass only arguments it cannot misread.
    for (const std::string& a : args) {
      if (!safeForCmd(a)) {
        return Error(fmt::format("{}: refusing to pass '{}' to a batch file", name, a));
      }
    }
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    application = std::wstring(system, n) + L"\\cmd.exe";
    line = L"cmd.exe /d /s /c \"" + line + L"\"";
  }

  std::cout.flush();
  std::fflush(nullptr);
  HANDLE nullIn = win::OpenNull(false);
  HANDLE nullOut = discardOutput ? win::OpenNull(true) : INVALID_HANDLE_VALUE;
  HANDLE out = discardOutput ? nullOut : GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = discardOutput ? nullOut : GetStdHandle(STD_ERROR_HANDLE);
  std::string error;
  const std::wstring env = win::EnvironmentBlock(WithoutToken(CurrentEnvironment()));
  HANDLE process = win::Start(application, line, &env, 0, nullIn, out, err, error);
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
