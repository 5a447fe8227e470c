/*
 * Converts between UTF-8 and UTF-16 and words system error codes. Both conversions call the system
 * twice, first to measure and then to fill; ErrorText narrows the system's message and turns to a
 * built-in table when that leaves nothing.
 */
#include "base/text_windows.h"

#include <windows.h>

#include <fmt/format.h>

namespace zel::win {

std::wstring Widen(std::string_view utf8) {
  // The conversion call treats a length of zero as an error, so empty text returns early.
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The explicit length means no terminator is needed in the input or counted in n: the two bytes
  // of "é" give n = 1.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  // Counts bytes, not characters: the single UTF-16 unit of "€" gives n = 3.
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

// Texts for the codes a network program meets most, for systems whose
// message table lacks them (Wine has none of the Winsock ones). Worded as
// the POSIX texts of the same faults, which users search for.
struct FallbackText {
  unsigned long code;
  const char* text;
};
constexpr FallbackText kFallbackTexts[] = {
    {10004, "Interrupted function call"},
    {10009, "Bad file descriptor"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Resource temporarily unavailable"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10040, "Message too long"},
    {10047, "Address family not supported by protocol"},
    {10048, "Address already in use"},
    {10049, "Cannot assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Transport endpoint is already connected"},
    {10057, "Transport endpoint is not connected"},
    {10058, "Cannot send after transport endpoint shutdown"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10093, "Winsock is not initialised"},
    {11001, "Host not found"},
    {11002, "Temporary failure in name resolution"},
    {11004, "No address associated with hostname"},
};

// Linear search, so the table's order does not matter; null means the code has no entry.
const char* fallbackText(unsigned long code) {
  for (const FallbackText& f : kFallbackTexts) {
    if (f.code == code) return f.text;
  }
  return nullptr;
}

}  // namespace

std::string ErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n ? Narrow(std::wstring_view(text, n)) : std::string();
  if (text) LocalFree(text);
  // System messages usually end in a full stop and a line break; trimming them lets the number
  // follow on the same line.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  // Tested after trimming, so a message made up only of trimmed characters also takes the
  // fallback.
  if (message.empty()) {
    if (const char* fallback = fallbackText(code)) message = fallback;
  }
  // With neither source the number stands alone. Otherwise it follows the text: 10048 from the
  // table reads "Address already in use (error 10048)".
  if (message.empty()) return fmt::format("error {}", code);
  return fmt::format("{} (error {})", message, code);
}

}  // namespace zel::win
