#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <random>
#include <vector>

#include "base/process_user_windows.h"
#include "base/text_windows.h"
#include "support/platform.h"

namespace zel::testing {

namespace fs = std::filesystem;

void SetEnv(const std::string& name, const std::string& value) {
  // The C runtime keeps its own copy of the environment; both must agree.
  _putenv_s(name.c_str(), value.c_str());
  SetEnvironmentVariableW(win::Widen(name).c_str(), win::Widen(value).c_str());
}

void UnsetEnv(const std::string& name) {
  _putenv_s(name.c_str(), "");  // an empty value removes the entry
  SetEnvironmentVariableW(win::Widen(name).c_str(), nullptr);
}

void ReloadTimeZone() {
  _tzset();
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

// Private as mkdtemp makes it on POSIX (0700): under Wine a folder made
// with no access list gets the Unix default mode, which lets everyone read.
std::string MakeTempDir(const std::string& prefix) {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    const fs::path p = fs::temp_directory_path() / (prefix + std::to_string(rd() % 1000000000u));
    if (MakeDirWithAccessList(p.string(), "D:P(A;OICI;FA;;;" + OwnSid() + ")")) return p.string();
  }
  return {};
}

long OpenFileLimit() {
  return -1;
}

// One pass, no retries: a file that is still open (the trace log keeps its
// file) stays listed after its deletion until it is closed, and
// std::filesystem::remove_all then loops for ever.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    std::vector<std::string> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path().string());
    }
    for (const std::string& child : children) RemoveTree(child);
  }
  fs::remove(path, ec);
}

// FILETIME keeps 100 ns steps: round up, so that a time just after a limit
// stays after it.
bool SetModified(const std::string& path, std::chrono::system_clock::time_point t) {
  constexpr long long kTicksTo1970 = 116444736000000000LL;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const long long ticks = (ns >= 0 ? (ns + 99) / 100 : ns / 100) + kTicksTo1970;
  FILETIME ft{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(ticks >> 32)};
  HANDLE h = CreateFileW(win::Widen(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = SetFileTime(h, nullptr, &ft, &ft);
  CloseHandle(h);
  return ok;
}

// A file open anywhere without delete sharing refuses an exclusive open;
// the tests' own files are closed when they ask.
bool IsOpenHere(const std::string& path) {
  HANDLE h = CreateFileW(win::Widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

unsigned Mode(const std::string&) {
  return 0;
}

unsigned Umask() {
  return 0;
}

ScopedUmask::ScopedUmask(unsigned /*mask*/) : old_(0) {}

ScopedUmask::~ScopedUmask() = default;

std::string AccessList(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(zel::win::Widen(path).c_str(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return {};
  }
  LPWSTR text = nullptr;
  std::string out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = zel::win::Narrow(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

bool MakeDirWithAccessList(const std::string& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(zel::win::Widen(sddl).c_str(),
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attrs{sizeof attrs, sd, FALSE};
  const bool ok = CreateDirectoryW(zel::win::Widen(path).c_str(), &attrs) != 0;
  LocalFree(sd);
  return ok;
}

std::string OwnSid() {
  const Result<std::string> sid = zel::win::ProcessUserSid(GetCurrentProcess());
  return sid.ok() ? *sid : std::string();
}

bool GiveToOtherUser(const std::string&, std::string* whyNot) {
  *whyNot = "giving a file to another user on Windows needs a second account";
  return false;
}

bool MakeFifo(const std::string&, std::string* whyNot) {
  *whyNot = "Windows has no FIFOs in its file system";
  return false;
}

}  // namespace zel::testing
