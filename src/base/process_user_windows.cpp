/*
 * Opens the process's token, copies its user record into a buffer and converts the SID found there
 * to text, releasing each system resource on the way.
 */
#include "base/process_user_windows.h"

#include <sddl.h>

#include <vector>

#include "base/text_windows.h"

namespace zel::win {

Result<std::string> ProcessUserSid(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    return Error("open process token", Error(ErrorText(GetLastError())));
  }
  DWORD size = 0;
  // Called without a buffer only to learn the needed size, so its failure is expected.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size ? size : sizeof(TOKEN_USER));
  const bool read =
      GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &size);
  // Saved before CloseHandle, which may overwrite the last error.
  const DWORD readError = GetLastError();
  CloseHandle(token);
  if (!read) return Error("read token user", Error(ErrorText(readError)));
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return Error("write its user's SID", Error(ErrorText(GetLastError())));
  }
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

}  // namespace zel::win
