// The trace log file a test binary writes: each test binary runs in its own
// scratch directory and calls initLog(), so its lines land in
// ./zellogs/zel.<local date>.log.
#pragma once

#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "support/platform.h"

namespace zel::testing {

inline std::string TodayLogPath() {
  const std::tm local = LocalTime(std::time(nullptr));
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &local);
  return std::string("zellogs/zel.") + day + ".log";
}

// The whole file, or "" while it does not exist yet.
inline std::string ReadLog() {
  std::ifstream in(TodayLogPath(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zel::testing
