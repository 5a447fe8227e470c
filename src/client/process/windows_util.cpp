#include "client/process/windows_util.h"

#include <fmt/format.h>

namespace zel::client::process::win {
namespace {

std::string quote(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) return a;
  std::string out = "\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < a.size() && a[i] == '\\') {
      ++i;
      ++slashes;
    }
    if (i == a.size()) {
      out.append(slashes * 2, '\\');  // they stand before the closing quote
      break;
    }
    if (a[i] == '"') {
      out.append(slashes * 2 + 1, '\\');
      out.push_back('"');
    } else {
      out.append(slashes, '\\');
      out.push_back(a[i]);
    }
  }
  out.push_back('"');
  return out;
}

HANDLE inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return dup;
}

}  // namespace

std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = quote(program);
  for (const std::string& a : args) line += " " + quote(a);
  return line;
}

std::string LastError() {
  DWORD code = GetLastError();
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = n ? std::string(text, n) : fmt::format("error {}", code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

HANDLE OpenNull(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  return CreateFileA("NUL", write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

HANDLE Start(const std::string& commandLine, const std::string* envBlock, DWORD creationFlags,
             HANDLE in, HANDLE out, HANDLE err, std::string& error, HANDLE extra) {
  HANDLE handles[3] = {inheritable(in), inheritable(out), inheritable(err)};
  HANDLE list[4];
  DWORD count = 0;
  for (HANDLE h : handles) {
    if (h) list[count++] = h;
  }
  if (extra && extra != INVALID_HANDLE_VALUE) list[count++] = extra;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  HANDLE process = nullptr;
  if (InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                count * sizeof(HANDLE), nullptr, nullptr)) {
    STARTUPINFOEXA si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = handles[0];
    si.StartupInfo.hStdOutput = handles[1];
    si.StartupInfo.hStdError = handles[2];
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    std::string line = commandLine;  // CreateProcessA may write into it
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE,
                       creationFlags | EXTENDED_STARTUPINFO_PRESENT,
                       envBlock ? const_cast<char*>(envBlock->c_str()) : nullptr, nullptr,
                       &si.StartupInfo, &pi)) {
      CloseHandle(pi.hThread);
      process = pi.hProcess;
    } else {
      error = LastError();
    }
    DeleteProcThreadAttributeList(attrs);
  } else {
    error = LastError();
  }
  for (HANDLE h : handles) {
    if (h) CloseHandle(h);
  }
  return process;
}

}  // namespace zel::client::process::win
