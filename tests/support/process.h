// Processes and listening ports for the end-to-end tests, one implementation
// per platform (process_posix.cpp, process_windows.cpp): run a built binary
// with its own environment and working folder, collect its standard output,
// standard error and exit status apart with every wait bounded, find
// whoever listens on a loopback port or runs in a folder, stop it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zel::testing {

using Pid = long;
using std::chrono::milliseconds;

// What separates the folders of PATH.
#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathListSeparator = ':';
#endif

// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

struct Outcome {
  int status = -1;           // exit status; -1 when killed or not ended
  bool exited = false;       // ended by itself within the bound
  bool outputEnded = false;  // both pipes reached their end within the bound
  std::string out;           // line ends read as "\n" on every platform
  std::string err;
  milliseconds elapsed{0};
};

// A started process whose standard output and error are pipes to us and
// whose standard input is the null device (or a pipe, with stdinPipe).
// argv[0] is the program's path. Destroying it kills the process if it
// still runs.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& cwd, bool stdinPipe = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Above 0 once started.
  Pid pid() const;
  const std::string& spawnError() const;
  // Reads standard output until a full line arrives (given without its line
  // end) or the bound passes ("").
  std::string readLine(milliseconds bound);
  // Writes all of text to the standard input pipe; false without one or on
  // a write error.
  bool writeStdin(const std::string& text);
  void closeStdin();
  // Collects both streams until their end and the process's exit, or until
  // the bound passes; then kills the process if it still runs.
  Outcome finish(milliseconds bound);
  void kill();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

Outcome RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& cwd, milliseconds bound = milliseconds(20000));

// A loopback port that was free a moment ago. Taken from below the
// systems' ranges of ports for outgoing connections, so that the
// connections of tests running beside this one (hundreds in the soak) do
// not take it before the test listens on it.
int FreePort();
// Whether a listening socket could be bound to 127.0.0.1:port just now.
bool PortBindable(int port);
// A port the system hands out for port 0 (from its outgoing range).
int SystemFreePort();
// The processes holding a listening socket on 127.0.0.1:port.
std::vector<Pid> ListenerPids(int port);
bool Listening(int port);
// The processes running the program `exe` with the working folder `dir`.
std::vector<Pid> ProcessesIn(const std::string& dir, const std::string& exe);
Pid CurrentPid();
// Ends the process at once (SIGKILL, TerminateProcess).
void KillProcess(Pid pid);
// Waits up to `bound` for a process (not necessarily a child of ours) to
// end; true once it has. An ended process that nobody reaped yet counts as
// ended: it writes nothing more.
bool WaitProcessEnd(Pid pid, milliseconds bound);

// What another process holds, as the system reports it; -1, with *whyNot,
// where the system does not tell. Its open descriptors (POSIX) or handles
// (Windows), named by kHandlesName:
#ifdef _WIN32
inline constexpr const char* kHandlesName = "open handles";
#else
inline constexpr const char* kHandlesName = "open descriptors";
#endif
int OpenHandles(Pid pid, std::string* whyNot);
// Its TCP connections, listeners aside.
int TcpConnections(Pid pid, std::string* whyNot);
// Its resident memory (POSIX: VmRSS; Windows: the working set) in KiB.
long ResidentKiB(Pid pid, std::string* whyNot);

// Another local user, as a test needs one. Only a root process can drop to
// uid 65534 (nobody); otherwise, and on Windows (which would need a second
// account), CanActAsOtherUser is false and says why.
bool CanActAsOtherUser(std::string* whyNot);
// From a child process that dropped to uid/gid 65534: connects to
// 127.0.0.1:port, sends request, and gives all it received until the peer
// closed, with "<no connection>" when the connect failed and "<still open>"
// appended when nothing ended the connection within readBound. Nothing,
// with *why, when the child could not run or failed; it is killed after
// `bound`. The child makes system calls only: a fork of a process with
// threads may copy a lock (the allocator's among them) that another thread
// held, and the child would wait on it for ever.
std::optional<std::string> ExchangeAsOtherUser(int port, const std::string& request,
                                               std::string* whyNot,
                                               milliseconds readBound = milliseconds(5000),
                                               milliseconds bound = milliseconds(20000));

// Writes bin/<name> (bin/<name>.exe on Windows, a copy of the program named
// by FAKE_TOOL_BIN): each run appends "<count>" and one "[arg]" line per
// argument to callsFile, prints "<name> out" and "<name> err", and exits
// with `status`.
bool WriteFakeTool(const std::string& bin, const std::string& name, const std::string& callsFile,
                   int status);

}  // namespace zel::testing
