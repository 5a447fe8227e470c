// What the tests need from the operating system, one implementation per
// platform (platform_posix.cpp, platform_windows.cpp), linked into every
// test binary.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace zel::testing {

// POSIX permission bits exist (Windows files take their folder's access
// rules instead): tests of modes run only where they mean something.
#ifdef _WIN32
inline constexpr bool kPermissionBits = false;
#else
inline constexpr bool kPermissionBits = true;
#endif

// Sets or removes an environment variable of this process.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);
// Makes the C library read TZ again.
void ReloadTimeZone();
// t in local time.
std::tm LocalTime(std::time_t t);

// A new empty directory under the system's temporary folder, named from
// prefix; empty on failure.
std::string MakeTempDir(const std::string& prefix);

// The number of files this process may hold open (the soft limit; see
// zel::RaiseOpenFileLimit to raise it); -1 where there is no such limit
// (Windows).
long OpenFileLimit();

// Removes path and everything under it, as far as it can; failures are
// ignored.
void RemoveTree(const std::string& path);

// Sets the modification time of path; false on failure.
bool SetModified(const std::string& path, std::chrono::system_clock::time_point t);

// Whether this process holds path open.
bool IsOpenHere(const std::string& path);

// The permission bits of path (0 when it cannot be read), and the process's
// file creation mask; 0 on Windows.
unsigned Mode(const std::string& path);
unsigned Umask();

// Access-control lists decide who may use a file (Windows).
#ifdef _WIN32
inline constexpr bool kAccessLists = true;
#else
inline constexpr bool kAccessLists = false;
#endif

// The access list of path in the system's text form ("D:P(A;;FA;;;SY)...");
// "" when it cannot be read, or where there are none.
std::string AccessList(const std::string& path);
// Creates the directory path with the access list in that text form (with
// "D:P" nothing is inherited from its parent); false on failure, and where
// there are none. (Wine keeps a list only as the Unix mode it makes of it,
// and only when it creates the file: a list set later is not kept.)
bool MakeDirWithAccessList(const std::string& path, const std::string& sddl);
// This process's user as the text of its SID; "" where users have none.
std::string OwnSid();

// Gives path itself (a link, not its target) to uid and gid 65534, as if
// another local user had made it; only root can. False, with *whyNot, where
// the test cannot (not root; Windows would need a second account).
bool GiveToOtherUser(const std::string& path, std::string* whyNot);
// Makes a FIFO at path; false, with *whyNot, where there are none.
bool MakeFifo(const std::string& path, std::string* whyNot);

// Sets the process's file creation mask for its lifetime (nothing on
// Windows), so that modes are checked as created, not as masked.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_;
};

}  // namespace zel::testing
