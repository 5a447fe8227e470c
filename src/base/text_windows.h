// Text at the edge of the Windows API, which speaks UTF-16, while zel keeps
// UTF-8 everywhere else. Compiled on Windows only.
#pragma once

#include <string>
#include <string_view>

namespace zel::win {

// UTF-8 to UTF-16; a byte that starts no valid sequence becomes U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The system's text for an error code (GetLastError, WSAGetLastError), with
// the number: Wine lacks many of the texts (the common Winsock codes then
// get a short text of our own), and callers compare numbers.
std::string ErrorText(unsigned long code);

}  // namespace zel::win
