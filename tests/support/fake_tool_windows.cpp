// A stand-in for adb and hdc in the Windows end-to-end tests (a shell script
// plays it on POSIX). Copied to bin/<name>.exe, it reads "<name>.fake" beside
// itself: the exit status, then the file to which it appends "<count>" and
// one "[arg]" line per argument; it prints "<name> out" and "<name> err".
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/text_windows.h"

int main() {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  const std::filesystem::path exe(self);
  const std::string name = exe.stem().string();
  std::filesystem::path config = exe;
  config.replace_extension(L".fake");

  int status = 0;
  std::string calls;
  {
    std::ifstream in(config);
    in >> status;
    in.ignore(1);
    std::getline(in, calls);
  }
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::string record = std::to_string(count > 0 ? count - 1 : 0) + "\n";
  for (int i = 1; i < count; ++i) record += "[" + zel::win::Narrow(args[i]) + "]\n";
  LocalFree(args);
  std::ofstream(std::filesystem::path(zel::win::Widen(calls)), std::ios::app | std::ios::binary)
      << record;

  std::printf("%s out\n", name.c_str());
  std::fprintf(stderr, "%s err\n", name.c_str());
  return status;
}
