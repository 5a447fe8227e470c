/*
 * Finds a program on Windows, builds its command line and environment block, and starts it with a
 * restricted set of inherited handles. FindProgram gives a path or an empty string, CommandLine
 * and EnvironmentBlock turn UTF-16 text into the forms CreateProcessW takes, and Start makes that
 * call. Failures are reported through the return value, with the system's error text read right
 * after the failing call.
 */
#include "client/process/windows_util.h"

#include <fmt/format.h>

#include <algorithm>
#include <cwctype>

#include "base/text_windows.h"

namespace zel::client::process::win {
namespace {

// Quotes one argument so that the usual Windows argument parsing gives it back unchanged.
// Backslashes are special there only in front of a quote, so each run is counted before deciding
// whether to double it.
std::wstring quote(const std::wstring& a) {
  // An empty argument must still be quoted, or it would vanish from the line.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < a.size() && a[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == a.size()) {
      out.append(slashes * 2, L'\\');  // they stand before the closing quote
      break;
    }
    if (a[i] == L'"') {
      // One backslash before a quote becomes 1 * 2 + 1 = 3: two stand for the original, the third
      // escapes the quote.
      out.append(slashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      out.append(slashes, L'\\');
      out.push_back(a[i]);
    }
  }
  out.push_back(L'"');
  return out;
}

// Gives an inheritable duplicate that the caller must close, leaving the inherit flag of h alone;
// null when there is no handle or duplication fails.
HANDLE inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return dup;
}

std::wstring upper(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

bool isFile(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::wstring> split(const std::wstring& s, wchar_t sep) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find(sep, start);
    // Without a further separator, npos - start still reaches past the end and substr stops at the
    // last character.
    std::wstring part = s.substr(start, end - start);
    if (!part.empty()) out.push_back(std::move(part));
    if (end == std::wstring::npos) return out;
    start = end + 1;
  }
}

std::wstring variable(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  // The first call counts the terminating null, the second does not: "abc" gives 4, then 3, and
  // the resize trims the spare character.
  value.resize(GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

}  // namespace

std::wstring CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = quote(zel::win::Widen(program));
  for (const std::string& a : args) line += L" " + quote(zel::win::Widen(a));
  return line;
}

std::wstring EnvironmentBlock(std::vector<std::string> env) {
  auto name = [](const std::string& e) {
    // The search for '=' starts at 1 because per-drive entries begin with one: "=C:=C:\dir" has
    // the name "=C:".
    return upper(zel::win::Widen(e.substr(0, e.find('=', 1))));
  };
  // Windows expects the block sorted by name without regard to case; a stable sort keeps entries
  // of equal name in their given order.
  std::stable_sort(env.begin(), env.end(),
                   [&](const std::string& a, const std::string& b) { return name(a) < name(b); });
  std::wstring block;
  for (const std::string& e : env) {
    block += zel::win::Widen(e);
    block.push_back(L'\0');
  }
  // An extra null ends the block: A=1 and B=2 become A=1\0B=2\0\0.
  block.push_back(L'\0');
  return block;
}

std::string LastError() {
  return zel::win::ErrorText(GetLastError());
}

HANDLE OpenNull(bool write) {
  return CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::wstring FindProgram(const std::string& name) {
  const std::wstring wname = zel::win::Widen(name);
  if (wname.empty()) return {};
  std::wstring pathext = variable(L"PATHEXT");
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  const std::vector<std::wstring> exts = split(upper(pathext), L';');
  const std::size_t dot = wname.find_last_of(L'.');
  const std::size_t sep = wname.find_last_of(L"\\/:");
  // The dot must follow the last separator, so the one in "v1.exe\adb" is no extension; "adb.1"
  // has none either unless PATHEXT lists ".1".
  const bool hasExt = dot != std::wstring::npos && (sep == std::wstring::npos || dot > sep) &&
                      std::find(exts.begin(), exts.end(), upper(wname.substr(dot))) != exts.end();

  auto tryIn = [&](const std::wstring& dir) -> std::wstring {
    std::wstring base = dir;
    if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'\\';
    base += wname;
    if (hasExt && isFile(base)) return base;
    for (const std::wstring& ext : exts) {
      if (isFile(base + ext)) return base + ext;
    }
    return {};
  };
  // A name with a path part is tried only where it points, never along PATH.
  if (sep != std::wstring::npos) return tryIn(L"");
  // A command prompt looks in the current folder before PATH.
  if (std::wstring hit = tryIn(L"."); !hit.empty()) return hit;
  for (std::wstring dir : split(variable(L"PATH"), L';')) {
    // PATH entries may be wrapped in quotes, which are not part of the folder's name.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (std::wstring hit = tryIn(dir); !hit.empty()) return hit;
  }
  return {};
}

// Returns the process handle, which the caller must close, or null with `error` set. The standard
// handles are passed as duplicates, but `extra` goes into the list itself, so it must already be
// inheritable and stays open here.
HANDLE Start(const std::wstring& application, const std::wstring& commandLine,
             const std::wstring* envBlock, DWORD creationFlags, HANDLE in, HANDLE out, HANDLE err,
             std::string& error, HANDLE extra) {
  HANDLE handles[3] = {inheritable(in), inheritable(out), inheritable(err)};
  HANDLE list[4];
  DWORD count = 0;
  for (HANDLE h : handles) {
    if (h) list[count++] = h;
  }
  if (extra && extra != INVALID_HANDLE_VALUE) list[count++] = extra;
  SIZE_T size = 0;
  // This call only reports the size needed for the storage.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  HANDLE process = nullptr;
  if (InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                count * sizeof(HANDLE), nullptr, nullptr)) {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = handles[0];
    si.StartupInfo.hStdOutput = handles[1];
    si.StartupInfo.hStdError = handles[2];
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    std::wstring line = commandLine;  // CreateProcessW may write into it
    void* envp = envBlock ? const_cast<wchar_t*>(envBlock->c_str()) : nullptr;
    if (CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                       creationFlags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                       envp, nullptr, &si.StartupInfo, &pi)) {
      CloseHandle(pi.hThread);
      process = pi.hProcess;
    } else {
      error = LastError();
    }
    DeleteProcThreadAttributeList(attrs);
  } else {
    error = LastError();
  }
  // Our duplicates go whether or not the start worked; a started child has its own, and one kept
  // here could hold a pipe open.
  for (HANDLE h : handles) {
    if (h) CloseHandle(h);
  }
  return process;
}

}  // namespace zel::client::process::win
