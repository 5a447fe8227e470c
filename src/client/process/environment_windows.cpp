#include <windows.h>

#include <string_view>

#include "base/text_windows.h"
#include "client/process/process.h"

namespace zel::client::process {

// The system's block rather than the C runtime's copy, which holds only what
// the ANSI code page can say.
std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0';) {
    const std::wstring_view entry(e);
    out.push_back(zel::win::Narrow(entry));
    e += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace zel::client::process
