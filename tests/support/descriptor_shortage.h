// The process out of descriptors, for the tests of what a shortage does
// (POSIX only: Windows sockets are handles without a per-process cap).
// Such tests run in binaries of their own: the limit is the whole
// process's, so nothing else may run beside them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace zel::testing {

// Begin() uses up every descriptor number below the highest open one and
// sets the soft limit just above it, so that nothing can open a descriptor
// until Spare() gives some back or the shortage ends. It ends with End() or
// with the object, so an assertion that returns early cannot leave the
// process short. The hard limit stays: only the soft one counts for opening,
// and an unprivileged test could not raise a lowered hard limit again.
class DescriptorShortage {
 public:
  DescriptorShortage() = default;
  ~DescriptorShortage() { End(); }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  bool Begin() {
    if (active_ || ::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return false;
    int highest = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
      }
      ::closedir(d);
    }
    // Open descriptors may have no gap below the highest one: a few are
    // taken above it then, so that Spare() always has some to give back.
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      if (fd > highest && fillers_.size() >= kKept) {
        ::close(fd);
        break;
      }
      fillers_.push_back(fd);
    }
    for (int fd : fillers_) highest = std::max(highest, fd);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    active_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    if (!active_) End();
    return active_;
  }
  bool active() const { return active_; }
  // Takes every descriptor that was closed since Begin(): a task that had
  // one open when the shortage began frees it later.
  void TopUp() {
    for (int fd; active_ && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      fillers_.push_back(fd);
  }
  // Frees n of the taken descriptors for the code under test; false when
  // fewer were taken.
  bool Spare(std::size_t n) {
    if (fillers_.size() < n) return false;
    for (; n > 0; --n) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
    return true;
  }
  void End() {
    if (active_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    active_ = false;
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
  }

 private:
  static constexpr std::size_t kKept = 8;
  rlimit saved_{};
  std::vector<int> fillers_;
  bool active_ = false;
};

// A file read through a descriptor opened beforehand, so that it can be
// read while the process has none to spare (a log during a shortage).
class PreOpenedFile {
 public:
  explicit PreOpenedFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~PreOpenedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PreOpenedFile(const PreOpenedFile&) = delete;
  PreOpenedFile& operator=(const PreOpenedFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string Read() const {
    std::string all;
    char buf[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return all;
  }
  // How many times part occurs in the file.
  std::size_t Count(const std::string& part) const {
    const std::string all = Read();
    std::size_t count = 0;
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++count;
    return count;
  }

 private:
  int fd_;
};

}  // namespace zel::testing
