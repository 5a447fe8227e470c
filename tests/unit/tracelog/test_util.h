// Helpers shared by the trace log tests: a scratch directory, a time zone
// for the length of a test, file reading.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace zel::tracelog::testing {

namespace fs = std::filesystem;

// A fresh directory, removed again at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tlogXXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs the test inside a fresh working directory.
class InTempDir {
 public:
  InTempDir() : old_(fs::current_path()) { fs::current_path(dir_.path()); }
  ~InTempDir() { fs::current_path(old_); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  fs::path old_;
};

// Sets TZ (and tzset) for the life of the object.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Files this process holds open (the targets of /proc/self/fd).
inline std::set<std::string> OpenFiles() {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec) out.insert(target.string());
  }
  return out;
}

inline bool IsOpen(const std::string& path) {
  return OpenFiles().count(fs::weakly_canonical(path).string()) > 0;
}

inline unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the modification time of path.
inline void SetMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// 2024-05-06 as a UTC day, for building fixed times.
inline std::chrono::system_clock::time_point Utc(int day, std::chrono::nanoseconds time_of_day) {
  using namespace std::chrono;
  return system_clock::time_point(sys_days(year(2024) / May / day).time_since_epoch() +
                                  time_of_day);
}

}  // namespace zel::tracelog::testing

namespace zel::tracelog::testing {
// The process's file creation mask.
inline unsigned Umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}
}  // namespace zel::tracelog::testing
