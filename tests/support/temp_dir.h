// A test's own folder under the system's temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/platform.h"

namespace zel::testing {

// A fresh empty folder named from prefix, removed with everything in it at
// the end; path() is empty (and the test fails) when none could be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zel-test-") : path_(MakeTempDir(prefix)) {
    if (path_.empty()) ADD_FAILURE() << "no temporary folder for " << prefix;
  }
  ~TempDir() {
    if (!path_.empty()) RemoveTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace zel::testing
