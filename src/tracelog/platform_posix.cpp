// The trace log's system calls on POSIX systems.
#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tracelog/platform.h"

namespace zel::tracelog::platform {

namespace {

Error sysError(int err) {
  return Error(std::error_code(err, std::generic_category()).message());
}

// "nobody (uid 65534)", or the number alone when the name cannot be read.
std::string userText(uid_t uid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  // A return of 0 with found still null means there is no such user. A record too large for the
  // buffer is an error, and both cases fall back to the number.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_name) {
    return fmt::format("{} (uid {})", pw.pw_name, uid);
  }
  return fmt::format("uid {}", uid);
}

}  // namespace

std::tm LocalTime(std::time_t t, long* utcOffsetSeconds) {
  std::tm tm{};
  // Fills the caller's own struct, unlike localtime with its shared one, so several threads can
  // format times at once.
  localtime_r(&t, &tm);
  if (utcOffsetSeconds) *utcOffsetSeconds = tm.tm_gmtoff;
  return tm;
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // An interrupted call is repeated; any other failure, or a write of nothing, ends the loop so
    // that it cannot spin forever. A partial write continues with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

Error MakeDir(const std::string& path, unsigned mode) {
  // EEXIST is reported for anything of that name, a plain file too, so success does not prove that
  // path is a directory.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return sysError(errno);
  }
  return {};
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Openness OpenToOthers(const std::string& dir) {
  struct stat st {};
  // Mode 0750 leaves 050 after the mask and counts as open; 0700 leaves 0.
  if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return {};
  return {fmt::format("mode {:04o}", st.st_mode & 0777), fmt::format("chmod 700 {}", dir)};
}

std::string OtherOwner(const std::string& dir) {
  const uid_t me = ::geteuid();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {};
  if (st.st_uid != me) return userText(st.st_uid);
  // This stat overwrites st with the target's data, so the owner named below is the target's. A
  // dangling link fails here and yields an empty text.
  if (S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) == 0 && st.st_uid != me) {
    return userText(st.st_uid);
  }
  return {};
}

AppendFile::~AppendFile() {
  close();
}

// The source is left at -1, so its destructor does not close the descriptor that has moved here.
AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // Reset so that a second close does nothing; the number may by then belong to another open file.
  fd_ = -1;
}

Result<AppendFile> AppendFile::Open(const std::string& path, std::string* refused) {
  auto refuse = [&](std::string why) {
    Error err(why);
    if (refused) *refused = std::move(why);
    return err;
  };
  // O_NONBLOCK: a FIFO under the day's name would otherwise hold the first
  // line (and its thread) until someone reads it. Plain files ignore it.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link.
  if (fd < 0 && errno == ELOOP) return refuse("a symbolic link");
  if (fd < 0 && errno == ENXIO) return refuse("not a plain file");  // a FIFO nobody reads
  if (fd < 0) return sysError(errno);
  AppendFile f;
  // From here f owns the descriptor, so each early return below closes it.
  f.fd_ = fd;
  struct stat st {};
  // Examines the open descriptor, not the path, so the checks apply to the very file that will be
  // written even if the name is changed meanwhile.
  if (::fstat(fd, &st) != 0) return sysError(errno);
  if (!S_ISREG(st.st_mode)) return refuse("not a plain file");
  if (st.st_uid != ::geteuid()) return refuse("owned by " + userText(st.st_uid));
  // A second name lets whoever made it read the log there, or points the
  // log at a file of this user's elsewhere.
  if (st.st_nlink > 1) return refuse(fmt::format("a file with {} names (hard links)", st.st_nlink));
  return f;
}

bool AppendFile::IsOpen() const {
  return fd_ >= 0;
}

Result<std::size_t> AppendFile::Write(std::string_view bytes) {
  ssize_t n;
  do {
    // Repeated only when interrupted before anything was written. A short write is returned as its
    // count, because a second call for the rest could let another process's line fall in between.
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return sysError(errno);
  return static_cast<std::size_t>(n);
}

std::uint64_t AppendFile::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Error CreateExclusive(const std::string& path) {
  // O_EXCL makes the existence check and the creation one step, so of several processes trying at
  // once only one succeeds.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError(errno);
  ::close(fd);
  return {};
}

std::vector<FileStamp> Glob(const std::string& pattern) {
  std::vector<FileStamp> out;
  glob_t matches{};
  // No match is a non-zero result too, so it gives an empty list just as an error does.
  if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
    for (std::size_t i = 0; i < matches.gl_pathc; ++i) {
      struct stat st {};
      // A file deleted since the glob is left out.
      if (::lstat(matches.gl_pathv[i], &st) != 0) continue;
      const auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      // The path is copied into a string here, because globfree releases the matches.
      out.push_back({matches.gl_pathv[i], mtime});
    }
  }
  ::globfree(&matches);
  return out;
}

void Remove(const std::string& path) {
  ::unlink(path.c_str());
}

}  // namespace zel::tracelog::platform
