// The trace log's system calls on Windows.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <io.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/process_user_windows.h"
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

// The SID of this process's user as text; empty when it cannot be read.
const std::wstring& ownSid() {
  static const std::wstring sid = [] {
    const Result<std::string> own = win::ProcessUserSid(GetCurrentProcess());
    return own.ok() ? win::Widen(*own) : std::wstring();
  }();
  return sid;
}

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;

// What a private folder (or file) of the log is made with: full control for
// this user, nothing inherited from the parent, so that a log under a shared
// folder is not readable by the parent's readers. SYSTEM and Administrators
// keep their rights as in a user's own profile: an administrator can take
// any file anyway (as root reads a folder of mode 0700), and without them
// backups and an administrator's clean-up of the folder fail. A folder's
// entries pass on to what is created in it.
Result<SecurityDescriptor> privateDescriptor(bool folder) {
  if (ownSid().empty()) return Error("this process's user cannot be read");
  const wchar_t* inherit = folder ? L"OICI" : L"";
  const std::wstring sddl = L"D:P(A;" + std::wstring(inherit) + L";FA;;;" + ownSid() + L")(A;" +
                            inherit + L";FA;;;SY)(A;" + inherit + L";FA;;;BA)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return lastError();
  }
  return SecurityDescriptor(sd);
}

// The account name of a SID ("BUILTIN\Users", "Everyone"), else its text.
std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
    const std::wstring full = domainLen ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    return win::Narrow(full);
  }
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = win::Narrow(text);
  LocalFree(text);
  return out;
}

// Whether an owner is this process's user, or SYSTEM or Administrators
// (what an elevated process creates belongs to Administrators), who may
// read the log anyway.
bool ownedHere(PSID owner) {
  if (IsWellKnownSid(owner, WinLocalSystemSid) ||
      IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
    return true;
  }
  PSID own = nullptr;
  if (!ConvertStringSidToSidW(ownSid().c_str(), &own)) return true;  // nothing to compare with
  const SecurityDescriptor hold(own);
  return EqualSid(owner, own);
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

Error MakeDir(const std::string& path, unsigned mode) {
  SECURITY_ATTRIBUTES attrs{sizeof attrs, nullptr, FALSE};
  SecurityDescriptor sd;
  if ((mode & 077) == 0) {
    Result<SecurityDescriptor> made = privateDescriptor(true);
    if (!made.ok()) return Error("make it private", made.error());
    sd = std::move(*made);
    attrs.lpSecurityDescriptor = sd.get();
  }
  if (CreateDirectoryW(win::Widen(path).c_str(), &attrs)) return {};
  const DWORD err = GetLastError();
  // A drive ("C:") is no directory to create, and yet exists.
  if (err == ERROR_ALREADY_EXISTS || IsDirectory(path)) return {};
  return Error(win::ErrorText(err));
}

bool IsDirectory(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(win::Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

Openness OpenToOthers(const std::string& dir) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(win::Widen(dir).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return {};
  }
  const SecurityDescriptor hold(sd);
  const std::string remedy = "Properties, Security: only yourself, SYSTEM and Administrators";
  if (!dacl) return {"no access list: everyone has access", remedy};
  PSID own = nullptr;
  if (!ConvertStringSidToSidW(ownSid().c_str(), &own)) own = nullptr;
  const SecurityDescriptor holdOwn(own);
  // Rights that read, change or re-grant what the folder holds; traversing
  // it or reading its attributes alone shows nothing of the log.
  constexpr ACCESS_MASK kUse = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA |
                               FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_READ |
                               GENERIC_WRITE | GENERIC_ALL;
  std::string who;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kUse) == 0) continue;
    PSID sid = &allowed->SidStart;
    if ((own && EqualSid(sid, own)) || IsWellKnownSid(sid, WinLocalSystemSid) ||
        IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
        IsWellKnownSid(sid, WinCreatorOwnerSid)) {
      continue;
    }
    const std::string name = accountName(sid);
    if (who.find(name) != std::string::npos) continue;  // the folder's and its files' entries
    who += who.empty() ? name : ", " + name;
  }
  if (who.empty()) return {};
  return {"access for " + who, remedy};
}

std::string OtherOwner(const std::string& dir) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(win::Widen(dir).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                            &owner, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return {};
  }
  const SecurityDescriptor hold(sd);
  if (!owner || ownedHere(owner)) return {};
  return accountName(owner);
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

Result<AppendFile> AppendFile::Open(const std::string& path, std::string* refused) {
  auto refuse = [&](std::string why) {
    Error err(why);
    if (refused) *refused = std::move(why);
    return err;
  };
  // Append access alone makes every write land at the end of the file.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target;
  // a log path that is one is refused below. The handle is not inheritable.
  // The access list applies only when the file is created, as a mode does.
  Result<SecurityDescriptor> sd = privateDescriptor(false);
  if (!sd.ok()) return Error("make it private", sd.error());
  SECURITY_ATTRIBUTES attrs{sizeof attrs, sd->get(), FALSE};
  HANDLE h =
      CreateFileW(win::Widen(path).c_str(), FILE_APPEND_DATA | READ_CONTROL | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attrs, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  AppendFile f;
  f.handle_ = h;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return lastError();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return refuse("a symbolic link or another reparse point");
  }
  if (GetFileType(h) != FILE_TYPE_DISK) return refuse("not a plain file");
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd2 = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &sd2) == ERROR_SUCCESS) {
    const SecurityDescriptor hold(sd2);
    if (owner && !ownedHere(owner)) return refuse("owned by " + accountName(owner));
  }
  // A second name lets whoever made it read the log there, or points the
  // log at a file of this user's elsewhere.
  if (info.nNumberOfLinks > 1) {
    return refuse("a file with " + std::to_string(info.nNumberOfLinks) + " names (hard links)");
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

std::uint64_t AppendFile::Size() const {
  LARGE_INTEGER size{};
  if (!handle_ || !GetFileSizeEx(static_cast<HANDLE>(handle_), &size)) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

Error CreateExclusive(const std::string& path) {
  Result<SecurityDescriptor> sd = privateDescriptor(false);
  if (!sd.ok()) return Error("make it private", sd.error());
  SECURITY_ATTRIBUTES attrs{sizeof attrs, sd->get(), FALSE};
  HANDLE h = CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, 0, &attrs, CREATE_NEW,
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
