#include "tracelog/rotating_writer.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zel::tracelog {

namespace {

Error sysError(int err) {
  return Error(std::error_code(err, std::generic_category()).message());
}

std::string globOf(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size()) {
      if (pattern[++i] == '%') {
        out += '%';
      } else if (out.empty() || out.back() != '*') {
        out += '*';
      }
      continue;
    }
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string dirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

}  // namespace

namespace detail {

void WriteNotice(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

Error MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string part = path.substr(0, pos);
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), mode) != 0 &&
        errno != EEXIST) {
      return Error(fmt::format("mkdir {}", part), sysError(errno));
    }
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error(fmt::format("stat {}", path), sysError(errno));
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("mkdir {}", path), sysError(ENOTDIR));
  return {};
}

}  // namespace detail

RotatingWriter::RotatingWriter(std::string pattern, std::chrono::seconds max_age, Clock clock)
    : pattern_(std::move(pattern)),
      glob_(globOf(pattern_)),
      max_age_(max_age),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::FileName(std::chrono::system_clock::time_point t) const {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The day's period starts at local midnight.
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  std::string buf(pattern_.size() + 64, '\0');
  for (;;) {
    const std::size_t n = std::strftime(buf.data(), buf.size(), pattern_.c_str(), &tm);
    if (n > 0 || pattern_.empty()) {
      buf.resize(n);
      return buf;
    }
    if (buf.size() > 4 * pattern_.size() + 4096) return pattern_;
    buf.resize(buf.size() * 2);
  }
}

std::string RotatingWriter::CurrentFile() const {
  std::lock_guard lock(mu_);
  return current_;
}

Error RotatingWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  const std::string name = FileName(now);
  if (fd_ < 0 || name != current_) {
    if (Error err = detail::MakeDirs(dirOf(name), 0755)) {
      return Error(fmt::format("failed to create log directory for {}", name), err);
    }
    const int fd =
        ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Error(fmt::format("failed to open log file {}", name), sysError(errno));
    cleanup(name, now);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    current_ = name;
  }
  ssize_t n;
  do {
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error(fmt::format("failed to write log file {}", current_), sysError(errno));
  if (static_cast<std::size_t>(n) != bytes.size()) {
    return Error(
        fmt::format("short write to log file {}: {} of {} bytes", current_, n, bytes.size()));
  }
  return {};
}

void RotatingWriter::cleanup(const std::string& name, std::chrono::system_clock::time_point now) {
  if (max_age_ <= std::chrono::seconds::zero()) return;
  // Another process cleaning up (or one that died doing so) holds the lock;
  // this clean-up is skipped.
  const std::string lock = name + "_lock";
  const int lfd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lfd < 0) {
    detail::WriteNotice(fmt::format("failed to rotate: cannot create lock file {}: {}\n", lock,
                                    sysError(errno).text()));
    return;
  }
  ::close(lfd);

  const auto cutoff = now - max_age_;
  std::vector<std::string> victims;
  glob_t matches{};
  if (::glob(glob_.c_str(), 0, nullptr, &matches) == 0) {
    for (std::size_t i = 0; i < matches.gl_pathc; ++i) {
      struct stat st {};
      if (::lstat(matches.gl_pathv[i], &st) != 0) continue;
      const auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (mtime <= cutoff) victims.emplace_back(matches.gl_pathv[i]);
    }
  }
  ::globfree(&matches);

  {
    std::lock_guard l(cleanups_->mu);
    ++cleanups_->running;
  }
  auto work = [state = cleanups_, victims = std::move(victims)] {
    for (const auto& path : victims) ::unlink(path.c_str());  // a failed deletion is ignored
    {
      std::lock_guard l(state->mu);
      --state->running;
    }
    state->cv.notify_all();
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    std::lock_guard l(cleanups_->mu);
    --cleanups_->running;
  }
  ::unlink(lock.c_str());
}

bool RotatingWriter::WaitForCleanup(std::chrono::milliseconds limit) const {
  std::unique_lock l(cleanups_->mu);
  return cleanups_->cv.wait_for(l, limit, [&] { return cleanups_->running == 0; });
}

}  // namespace zel::tracelog
