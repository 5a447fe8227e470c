// Process control: the detached start of the server process and its start
// signal, runs of the device tools, and the server role's standard output. One
// implementation per platform (the *_posix.cpp and *_windows.cpp files).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zel::client::process {

// The environment marker of the server role.
inline constexpr const char* kDaemonEnv = "ZEL_DAEMON";
inline constexpr const char* kDaemonValue = "SUB_PROCESS";

// The environment entry that hands a started server the writing end of its
// start signal (a descriptor number, a handle value on Windows).
inline constexpr const char* kReadyEnv = "ZEL_READY_FD";
// What the server writes there once it accepts connections.
inline constexpr std::string_view kReadyLine = "ready\n";
// Before that, each line it has for the client's standard output, after
// this prefix: the server never holds the client's output, which a caller
// may read to its end (a pipe) or which it could not write to at all (a
// console the detached server does not belong to).
inline constexpr std::string_view kOutputPrefix = "out ";

// `env` without the farm token's variable (ZEL_TOKEN). The server lives for
// hours and the tools start programs of their own: neither needs the token,
// so neither inherits it.
std::vector<std::string> WithoutToken(std::vector<std::string> env);

// `inherited` with "ZEL_DAEMON=SUB_PROCESS" appended in place of any inherited
// ZEL_DAEMON entry, and without an inherited start-signal or ZEL_TOKEN entry.
std::vector<std::string> DaemonEnvironment(const std::vector<std::string>& inherited);

// This process's environment as "KEY=value" entries.
std::vector<std::string> CurrentEnvironment();

// The running executable's own path, for starting it again.
std::string SelfExecutable();

// Closes one end of the start signal (a descriptor on POSIX, a handle value
// on Windows) unless it is -1, and sets it to -1.
void CloseEnd(std::intptr_t& end);

// The client's end of a started server's start signal: a pipe whose writing
// end goes to the server and nowhere else, so that the reading end sees
// either the ready line or, once the server has exited or let go of it
// without writing, the end of the pipe. Owns both ends; move-only.
class ReadyPipe {
 public:
  enum class Signal {
    kReady,     // the server wrote the ready line
    kClosed,    // the writing end went away without it
    kTimedOut,  // the deadline came first
  };

  ReadyPipe() = default;
  ReadyPipe(ReadyPipe&& other) noexcept;
  ReadyPipe& operator=(ReadyPipe&& other) noexcept;
  ReadyPipe(const ReadyPipe&) = delete;
  ReadyPipe& operator=(const ReadyPipe&) = delete;
  ~ReadyPipe();

  // Takes one line of the server's output, without its line end.
  using OutputSink = std::function<void(const std::string&)>;

  static Result<ReadyPipe> Open();
  // Waits for the ready line or the end of the pipe, until the deadline,
  // handing each output line that comes first to `output` as it arrives.
  // Any other line, or one cut off by the end, counts as the end. Call
  // after StartDetached has handed the writing end over.
  Signal Wait(std::chrono::steady_clock::time_point deadline, const OutputSink& output = {});

  // For StartDetached: the writing end to hand over, then let go of here.
  std::intptr_t WriteEnd() const { return write_; }
  void CloseWriteEnd();

 private:
  void closeAll();
  // Settles what the complete lines received so far say (shared by both
  // platforms): output lines go to `output`; no value while more may come.
  std::optional<Signal> takeLines(const OutputSink& output);

  // Descriptors (POSIX) or handle values (Windows); -1 when closed.
  std::intptr_t read_ = -1;
  std::intptr_t write_ = -1;
  std::string got_;  // what arrived so far
};

// Starts `program` with `args` (program name not included) and `env`,
// detached: a session of its own (POSIX) or no console (Windows), standard
// input, output and error on the null device (whatever it has to say comes
// through `ready`), no other inherited descriptor but the writing end of `ready` when given (named
// by an entry appended to `env`; the caller's copy is closed, started or not), working directory
// the caller's. The process is not waited for and outlives the caller. Returns its process id.
Result<long> StartDetached(const std::string& program, const std::vector<std::string>& args,
                           std::vector<std::string> env, ReadyPipe* ready = nullptr);

// The server's end of its start signal, taken once from the environment
// (the entry is removed). Absent when this process was not started with one
// (a server role started by hand). Closing without NotifyReady tells the
// client that this server will not serve. Move-only.
class ReadyNotifier {
 public:
  ReadyNotifier() = default;
  ReadyNotifier(ReadyNotifier&& other) noexcept;
  ReadyNotifier& operator=(ReadyNotifier&& other) noexcept;
  ReadyNotifier(const ReadyNotifier&) = delete;
  ReadyNotifier& operator=(const ReadyNotifier&) = delete;
  ~ReadyNotifier();  // Close()

  // Only a pipe is taken: a stray variable naming some other descriptor is
  // ignored (and removed).
  static ReadyNotifier FromEnvironment();
  bool Present() const { return end_ != -1; }
  // Writes `line` (a line end inside starts another line) as output for
  // the client to print; nothing when absent or closed.
  void Say(std::string_view line);
  // Writes the ready line and closes; nothing when absent or closed.
  void NotifyReady();
  // Closes without writing; nothing when absent or closed.
  void Close();

 private:
  // All of `bytes`, or as much as a client that went away takes.
  void write(std::string_view bytes);

  std::intptr_t end_ = -1;
};

// The cause RunTool gives when no directory of the search path holds the
// program: the user has a tool to install rather than one that failed.
inline const Error errToolNotFound("executable file not found on PATH");

// Runs `name`, found on the search path, with separate arguments (an empty
// one included) and waits for it, in this process's environment without
// ZEL_TOKEN. Standard input is the null device;
// standard output and error are the caller's, or the null device when
// `discardOutput`. Not starting, a non-zero exit status or a death by
// signal is the error; a program found nowhere is "<name>" caused by
// errToolNotFound (nothing is started then).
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
