// The trace log files a test reads: each test binary runs in its own
// scratch directory and calls initLog(), so its lines land in
// ./zellogs/zel.<local date>.log; an end-to-end test's processes write
// theirs in the test's folder.
#pragma once

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "support/platform.h"

namespace zel::testing {

// The local date of t as the daily log files name it (YYYYMMDD).
inline std::string LogDay(std::time_t t) {
  const std::tm local = LocalTime(t);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &local);
  return day;
}

// Today's trace log, relative to the folder that holds zellogs.
inline std::string TodayLogPath() {
  return "zellogs/zel." + LogDay(std::time(nullptr)) + ".log";
}

// Every file matching pattern ("dir/name.*.log": one '*' in the last part),
// concatenated in name order, which for daily files is their order in time:
// a test that runs across local midnight sees the lines of both days, and
// offsets taken before midnight still point into the same text.
inline std::string ReadLogs(const std::string& pattern) {
  namespace fs = std::filesystem;
  const auto slash = pattern.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : pattern.substr(0, slash);
  const std::string name = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  const auto star = name.find('*');
  const std::string head = name.substr(0, star);
  const std::string tail = star == std::string::npos ? "" : name.substr(star + 1);
  std::set<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() >= head.size() + tail.size() && n.compare(0, head.size(), head) == 0 &&
        n.compare(n.size() - tail.size(), tail.size(), tail) == 0) {
      files.insert(dir + "/" + n);
    }
  }
  std::string out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// This binary's trace log, every day of it; "" while none exists yet.
inline std::string ReadLog() {
  return ReadLogs("zellogs/zel.*.log");
}

}  // namespace zel::testing
