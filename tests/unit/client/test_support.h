// Helpers of the client tests: the scripted local server
// (support/fake_http_server.h), the trace log's new lines, fake device tools
// on PATH, and a scratch folder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace zel::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Today's trace log file (initLog must have run in this process).
inline std::string TodaysLog() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof(day), "%Y%m%d", &tm);
  return std::string("zellogs/zel.") + day + ".log";
}

// The lines written to the trace log since construction.
class LogTail {
 public:
  LogTail() : start_(ReadFile(TodaysLog()).size()) {}
  std::string text() const {
    std::string all = ReadFile(TodaysLog());
    return all.size() > start_ ? all.substr(start_) : std::string();
  }

 private:
  std::size_t start_;
};

// A fresh folder under the test's scratch directory, removed at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    path_ = std::filesystem::absolute("scratch-" + name).string();
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes an executable script `name` into dir that appends one line per
// argument ("[arg]", after a line with the count) to dir/<name>.calls,
// prints "<name> out" and "<name> err", and exits with `status`.
inline void WriteFakeTool(const std::string& dir, const std::string& name, int status) {
  std::string path = dir + "/" + name;
  std::ofstream f(path, std::ios::trunc);
  f << "#!/bin/sh\n"
    << "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> '" << dir << "/" << name
    << ".calls'\n"
    << "echo '" << name << " out'\n"
    << "echo '" << name << " err' >&2\n"
    << "exit " << status << "\n";
  f.close();
  ::chmod(path.c_str(), 0755);
}

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (hadOld_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace zel::testing
