// The operating-system calls of the trace log, one implementation per
// platform (platform_posix.cpp, platform_windows.cpp). Paths are UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zel::tracelog::platform {

// Characters that separate the parts of a path, and the characters that
// Glob reads as wildcards or escapes unless a backslash escapes them (none on
// Windows, where '*' and '?' cannot be in a name and '\\' separates).
#ifdef _WIN32
inline constexpr std::string_view kPathSeparators = "/\\";
inline constexpr std::string_view kGlobSpecial = "";
#else
inline constexpr std::string_view kPathSeparators = "/";
inline constexpr std::string_view kGlobSpecial = "*?[\\";
#endif

// Whether writes that threads make at once to one AppendFile land whole,
// one after the other. POSIX: a write to a file opened for appending is.
// Windows under Wine: lines of threads at once overwrite and cut each other
// (seen: 798 of 800 lines, one cut short), so there they take turns.
#ifdef _WIN32
inline constexpr bool kConcurrentAppendsStayWhole = false;
#else
inline constexpr bool kConcurrentAppendsStayWhole = true;
#endif

// t in local time, and how far local time is ahead of UTC then, in seconds.
std::tm LocalTime(std::time_t t, long* utcOffsetSeconds = nullptr);

// Writes text to standard error in as few calls as the system allows;
// failures are ignored (there is nowhere left to report them).
void WriteStderr(std::string_view text);

// Creates one directory with the given permission bits (POSIX). On Windows
// bits that grant group and others nothing give it a protected access list
// (nothing inherited from its parent) that grants only this process's user,
// SYSTEM and Administrators, to it and to what it will hold; other bits
// leave it the parent's rules. One that exists already is success.
Error MakeDir(const std::string& path, unsigned mode);

// Whether path names a directory (following links).
bool IsDirectory(const std::string& path);

// Why a directory's files are not private, and what makes it private.
struct Openness {
  std::string why;     // "mode 0755"; empty when only its owner has rights to it
  std::string remedy;  // "chmod 700 <dir>"
};

// Whether users other than its owner have rights to dir: POSIX group or
// others bits; on Windows an access-list entry that lets anyone but this
// process's user, SYSTEM and Administrators read, write or re-grant it. Not
// open when it does not exist or cannot be examined.
Openness OpenToOthers(const std::string& dir);

// Who owns dir when that is not this process's user ("nobody (uid 65534)";
// on Windows the account, where SYSTEM and Administrators count as this
// user's own); for a symbolic link, the link's owner or else its target's.
// Empty when this user owns it, or when it does not exist or cannot be
// examined.
std::string OtherOwner(const std::string& dir);

// A file opened for appending: created with mode 0600 (less the umask; on
// Windows a protected access list as MakeDir's) if missing, never through a symbolic link or other
// reparse point, never another user's, and not inherited by child processes. Each Write is one
// system call at the end of the file, so the lines of several processes interleave only whole.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // A file that is not this user's own plain file (a symbolic link or
  // other reparse point, another user's, a device or pipe, one with more
  // than one name) is refused: an error, and *refused says why ("a symbolic
  // link", "owned by nobody (uid 65534)").
  static Result<AppendFile> Open(const std::string& path, std::string* refused = nullptr);
  bool IsOpen() const;
  // The number of bytes written, or the error.
  Result<std::size_t> Write(std::string_view bytes);
  // The file's size now (every process's lines in it); 0 when it cannot be
  // read.
  std::uint64_t Size() const;

 private:
  void close();
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Creates path as a new empty file (private as AppendFile's) and closes
// it; fails if anything exists there already, a symbolic link included.
Error CreateExclusive(const std::string& path);

struct FileStamp {
  std::string path;
  std::chrono::system_clock::time_point modified;
};

// The files matching a glob whose wildcards ('*' and '?'; '[' sets too on
// POSIX) stand in the last part of the path, each with its own
// modification time (a symbolic link's own, not its target's).
std::vector<FileStamp> Glob(const std::string& pattern);

// Deletes a file (a link itself, not its target); failures are ignored.
void Remove(const std::string& path);

}  // namespace zel::tracelog::platform
