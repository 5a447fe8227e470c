// Process control of the client: the detached start of the server process,
// runs of the device tools, and the server role's standard output. One
// implementation per platform (the *_posix.cpp and *_windows.cpp files).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace zel::client::process {

// The environment marker of the server role.
inline constexpr const char* kDaemonEnv = "ZEL_DAEMON";
inline constexpr const char* kDaemonValue = "SUB_PROCESS";

// `environ` with "ZEL_DAEMON=SUB_PROCESS" appended in place of any inherited
// ZEL_DAEMON entry.
std::vector<std::string> DaemonEnvironment(const std::vector<std::string>& environ);

// This process's environment as "KEY=value" entries.
std::vector<std::string> CurrentEnvironment();

// The running executable's own path, for starting it again.
std::string SelfExecutable();

// Starts `program` with `args` (program name not included) and `env`,
// detached: a session of its own (POSIX) or no console (Windows), standard
// input and error on the null device, standard output the caller's, no other
// inherited descriptor, working directory the caller's. The process is not
// waited for and outlives the caller. Returns its process id.
Result<long> StartDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env);

// True when this process leads a session of its own, as StartDetached
// leaves it (on Windows: never known, false).
bool StartedDetached();

// Runs `name`, found on the search path, with separate arguments (an empty
// one included) and waits for it. Standard input is the null device;
// standard output and error are the caller's, or the null device when
// `discardOutput`. Not starting, a non-zero exit status or a death by
// signal is the error.
Error RunTool(const std::string& name, const std::vector<std::string>& args, bool discardOutput);

// Points standard output at the null device while a server serves, keeping
// the original aside so that it can come back. Not thread-safe: the owner
// serialises its calls.
class QuietStdout {
 public:
  QuietStdout() = default;
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
  ~QuietStdout();

  // Flushes, keeps the original aside, points standard output at the null
  // device. An error leaves standard output as it was.
  Error Quiet();
  // Lets go of the original without restoring it: whoever reads it sees its
  // end once nobody else holds it.
  void Drop();
  // Points standard output back at the original, if it is still held.
  void Restore();

 private:
  int saved_ = -1;
};

}  // namespace zel::client::process
