// Helpers shared by the trace log tests: a scratch directory, a time zone
// for the length of a test, file reading.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/platform.h"
#include "support/temp_dir.h"

namespace zel::tracelog::testing {

namespace fs = std::filesystem;

using zel::testing::TempDir;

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
    if (const char* old = std::getenv("TZ")) old_ = old;
    zel::testing::SetEnv("TZ", tz);
    zel::testing::ReloadTimeZone();
  }
  ~ScopedTZ() {
    if (old_) {
      zel::testing::SetEnv("TZ", *old_);
    } else {
      zel::testing::UnsetEnv("TZ");
    }
    zel::testing::ReloadTimeZone();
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

inline bool IsOpen(const std::string& path) {
  return zel::testing::IsOpenHere(path);
}

using zel::testing::Mode;
using zel::testing::Umask;

// Sets the modification time of path.
inline void SetMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  ASSERT_TRUE(zel::testing::SetModified(path, t)) << path;
}

// 2024-05-06 as a UTC day, for building fixed times.
inline std::chrono::system_clock::time_point Utc(int day, std::chrono::nanoseconds time_of_day) {
  using namespace std::chrono;
  return system_clock::time_point(sys_days(year(2024) / May / day).time_since_epoch() +
                                  time_of_day);
}

}  // namespace zel::tracelog::testing
