#include <sys/resource.h>

#include <csignal>

#include "base/os.h"

namespace zel {

void IgnoreBrokenPipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Ignored on purpose: the process still works with the lower limit.
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace zel
