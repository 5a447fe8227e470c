#include <windows.h>

#include <shellapi.h>

#include <cstdlib>

#include "app/startup.h"
#include "base/text_windows.h"

namespace zel::app {

namespace {

UINT gConsoleOutputCodePage = 0;

void restoreConsoleOutputCodePage() {
  SetConsoleOutputCP(gConsoleOutputCodePage);
}

}  // namespace

std::vector<std::string> StartProcess(int argc, char** argv) {
  // Without a console (the detached server, output to a pipe or a file)
  // there is nothing to set: bytes pass through unchanged.
  gConsoleOutputCodePage = GetConsoleOutputCP();
  if (gConsoleOutputCodePage != 0 && gConsoleOutputCodePage != CP_UTF8 &&
      SetConsoleOutputCP(CP_UTF8)) {
    std::atexit(restoreConsoleOutputCodePage);
  }

  // argv holds the arguments in the ANSI code page, where characters
  // outside it are already lost.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(win::Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace zel::app
