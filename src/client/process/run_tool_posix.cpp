// Runs of the device tools (adb, hdc) on POSIX systems.
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "client/process/process.h"
#include "client/process/spawn_posix.h"

namespace zel::client::process {

Error RunTool(const std::string& name, const std::vector<std::string>& args, bool discardOutput) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnAttributes attrs;
  SpawnFileActions actions;
  actions.OpenNull(STDIN_FILENO, O_RDONLY);
  if (discardOutput) {
    actions.OpenNull(STDOUT_FILENO, O_WRONLY);
    actions.OpenNull(STDERR_FILENO, O_WRONLY);
  }
  actions.CloseFrom(STDERR_FILENO + 1);
  // The tool writes to the same descriptors: our lines first.
  std::cout.flush();
  std::fflush(nullptr);
  Result<long> pid = Spawn(name, argv, CurrentEnvironment(), attrs, actions, true);
  if (!pid) return pid.error();
  int status = 0;
  while (::waitpid(static_cast<pid_t>(*pid), &status, 0) < 0) {
    if (errno != EINTR) return Error(fmt::format("{}: wait: {}", name, std::strerror(errno)));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error(fmt::format("{}: exit status {}", name, WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status))
    return Error(fmt::format("{}: killed by signal {}", name, WTERMSIG(status)));
  return Error(fmt::format("{}: ended abnormally", name));
}

}  // namespace zel::client::process
