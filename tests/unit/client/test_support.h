// Helpers of the client tests: the scripted local server
// (support/fake_http_server.h), the trace log's new lines, fake device tools
// on PATH, and a scratch folder.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/log_file.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zel::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines written to the trace log since construction (initLog must
// have run in this process).
class LogTail {
 public:
  LogTail() : start_(ReadLog().size()) {}
  std::string text() const {
    std::string all = ReadLog();
    return all.size() > start_ ? all.substr(start_) : std::string();
  }

 private:
  std::size_t start_;
};

// Writes the fake tool `name` into dir (support/process.h): each run appends
// one line per argument ("[arg]", after a line with the count) to
// dir/<name>.calls, prints "<name> out" and "<name> err", and exits with
// `status`.
inline void WriteFakeTool(const std::string& dir, const std::string& name, int status) {
  (void)WriteFakeTool(dir, name, dir + "/" + name + ".calls", status);
}

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    if (value) {
      SetEnv(name, value);
    } else {
      UnsetEnv(name);
    }
  }
  ~ScopedEnv() {
    if (hadOld_) {
      SetEnv(name_, old_);
    } else {
      UnsetEnv(name_);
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
