// The trace log's system calls on Windows.
#include <windows.h>

#include <io.h>

#include <cctype>
#include <utility>

#include "base/text_windows.h"
#include "tracelog/platform.h"

namespace zel::tracelog::platform {

namespace {

Error lastError() {
  return Error(win::ErrorText(GetLastError()));
}

// FILETIME counts 100 ns ticks from 1601-01-01 UTC.
std::chrono::system_clock::time_point fromFileTime(const FILETIME& ft) {
  constexpr long long kTicksTo1970 = 116444736000000000LL;
  const long long ticks =
      static_cast<long long>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) |
                             ft.dwLowDateTime) -
      kTicksTo1970;
  using Ticks = std::chrono::duration<long long, std::ratio<1, 10000000>>;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(ticks)));
}

// Glob matching of one name: '*' and '?'. Windows names compare without
// regard to ASCII case.
bool matches(std::string_view pattern, std::string_view name) {
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  };
  std::size_t p = 0, n = 0;
  std::size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starN = n;
      continue;
    }
    if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n]))) {
      ++p;
      ++n;
      continue;
    }
    if (starP == std::string_view::npos) return false;
    p = starP;
    n = ++starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::tm LocalTime(std::time_t t, long* utcOffsetSeconds) {
  std::tm tm{};
  localtime_s(&tm, &t);
  if (utcOffsetSeconds) {
    std::tm copy = tm;
    *utcOffsetSeconds = static_cast<long>(_mkgmtime(&copy) - t);
  }
  return tm;
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const int n = _write(2, text.data(), static_cast<unsigned>(text.size()));
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

Error MakeDir(const std::string& path, unsigned /*mode*/) {
  if (CreateDirectoryW(win::Widen(path).c_str(), nullptr)) return {};
  const DWORD err = GetLastError();
  // A drive ("C:") is no directory to create, and yet exists.
  if (err == ERROR_ALREADY_EXISTS || IsDirectory(path)) return {};
  return Error(win::ErrorText(err));
}

bool IsDirectory(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(win::Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

unsigned OpenToOthers(const std::string& /*dir*/) {
  return 0;
}

AppendFile::~AppendFile() {
  close();
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void AppendFile::close() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

Result<AppendFile> AppendFile::Open(const std::string& path) {
  // Append access alone makes every write land at the end of the file.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target;
  // a log path that is one is refused below. No security attributes: the
  // handle is not inheritable.
  HANDLE h =
      CreateFileW(win::Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  AppendFile f;
  f.handle_ = h;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return lastError();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Error("is a symbolic link or another reparse point");
  }
  return f;
}

bool AppendFile::IsOpen() const {
  return handle_ != nullptr;
}

Result<std::size_t> AppendFile::Write(std::string_view bytes) {
  DWORD written = 0;
  if (!WriteFile(static_cast<HANDLE>(handle_), bytes.data(), static_cast<DWORD>(bytes.size()),
                 &written, nullptr)) {
    return lastError();
  }
  return static_cast<std::size_t>(written);
}

Error CreateExclusive(const std::string& path) {
  HANDLE h = CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  CloseHandle(h);
  return {};
}

std::vector<FileStamp> Glob(const std::string& pattern) {
  std::vector<FileStamp> out;
  const std::size_t cut = pattern.find_last_of(kPathSeparators);
  // The folder: the current one, the root, or the part before the name.
  const std::string dir = cut == std::string::npos ? std::string(".")
                          : cut == 0               ? pattern.substr(0, 1)
                                                   : pattern.substr(0, cut);
  const std::string_view namePattern = std::string_view(pattern).substr(cut + 1);
  const std::string prefix = pattern.substr(0, cut + 1);

  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(win::Widen(dir + "\\*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    const std::string name = win::Narrow(data.cFileName);
    if (name == "." || name == ".." || !matches(namePattern, name)) continue;
    out.push_back({prefix + name, fromFileTime(data.ftLastWriteTime)});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return out;
}

void Remove(const std::string& path) {
  DeleteFileW(win::Widen(path).c_str());
}

}  // namespace zel::tracelog::platform
