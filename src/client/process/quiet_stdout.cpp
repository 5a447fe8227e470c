// Standard output pointed at the null device while a server started by a
// client serves, the same on every platform.
#include <cstdio>
#include <iostream>

#include "client/process/process.h"
#include "client/process/stdout_fd.h"

namespace zel::client::process {

QuietStdout::~QuietStdout() {
  Restore();
}

Error QuietStdout::Quiet() {
  if (saved_ >= 0) return Error();
  std::cout.flush();
  std::fflush(stdout);
  const int saved = stdout_fd::Keep();
  if (saved < 0) return Error("keep standard output: " + stdout_fd::LastErrorText());
  const int null = stdout_fd::OpenNull();
  if (null < 0 || !stdout_fd::PointAt(null)) {
    Error err("open the null device: " + stdout_fd::LastErrorText());
    if (null >= 0) stdout_fd::Close(null);
    stdout_fd::Close(saved);
    return err;
  }
  stdout_fd::Close(null);
  saved_ = saved;
  return Error();
}

void QuietStdout::Drop() {
  if (saved_ < 0) return;
  stdout_fd::Close(saved_);
  saved_ = -1;
}

void QuietStdout::Restore() {
  if (saved_ < 0) return;
  std::cout.flush();
  std::fflush(stdout);
  // A failed redirection leaves the null device in place: nothing better to do.
  (void)stdout_fd::PointAt(saved_);
  stdout_fd::Close(saved_);
  saved_ = -1;
}

}  // namespace zel::client::process
