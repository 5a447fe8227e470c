/*
 * Carries out the tests' requests to the system through POSIX calls and std::filesystem. The
 * functions keep no state of their own, but some change what the whole process shares: its
 * environment, time zone and file creation mask. After TZ is changed, ReloadTimeZone() must run
 * before LocalTime(), since localtime_r need not read TZ again. Access lists and SIDs have no
 * counterpart here, so their functions return empty or false.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "support/platform.h"

namespace zel::testing {

namespace fs = std::filesystem;

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) {
  ::unsetenv(name.c_str());
}

void ReloadTimeZone() {
  ::tzset();
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp overwrites the six X's in tmpl's own buffer, so tmpl then holds the real name.
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

long OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // -1 means unlimited, while a failed query gives 0.
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool SetModified(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  // Access and modification time get the same value: 1500000000 ns becomes 1 s and 500000000 ns.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// The targets of /proc/self/fd.
bool IsOpenHere(const std::string& path) {
  // The link targets are resolved paths, so path must be resolved too before comparing.
  const std::string want = fs::weakly_canonical(path).string();
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string() == want) return true;
  }
  return false;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

unsigned Umask() {
  // umask can only be read by setting it, so the old mask is put back at once.
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() {
  ::umask(static_cast<mode_t>(old_));
}

bool GiveToOtherUser(const std::string& path, std::string* whyNot) {
  if (::geteuid() != 0) {
    *whyNot = "only root can give a file to another user (uid 65534)";
    return false;
  }
  if (::lchown(path.c_str(), 65534, 65534) != 0) {
    *whyNot = "lchown " + path + " failed";
    return false;
  }
  return true;
}

bool MakeFifo(const std::string& path, std::string* whyNot) {
  if (::mkfifo(path.c_str(), 0600) == 0) return true;
  *whyNot = "mkfifo " + path + " failed";
  return false;
}

std::string AccessList(const std::string&) {
  return {};
}

bool MakeDirWithAccessList(const std::string&, const std::string&) {
  return false;
}

std::string OwnSid() {
  return {};
}

}  // namespace zel::testing
