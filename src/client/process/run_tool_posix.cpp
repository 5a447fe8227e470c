// Runs of the device tools (adb, hdc) on POSIX systems.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "client/process/process.h"
#include "client/process/spawn_posix.h"

namespace zel::client::process {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looked up as the spawn will: a name with a slash as it stands, else in
// each PATH entry (an empty one is the current folder; no PATH at all is
// the C library's default). The spawn's own ENOENT cannot tell a missing
// tool from a script whose interpreter is missing.
bool onSearchPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return isExecutableFile(name);
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/bin:/usr/bin";
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    if (dir.empty()) dir = ".";
    if (isExecutableFile(dir + "/" + name)) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

}  // namespace

Error RunTool(const std::string& name, const std::vector<std::string>& args, bool discardOutput) {
  if (!onSearchPath(name)) return Error(name, errToolNotFound);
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
  Result<long> pid = Spawn(name, argv, WithoutToken(CurrentEnvironment()), attrs, actions, true);
  if (!pid.ok()) return pid.error();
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
