// Helpers of the end-to-end tests: run a built binary with its own
// environment and working folder and collect its standard output, standard
// error and exit status separately, with every wait bounded; free loopback
// ports; finding whoever listens on a port or runs in a folder; the log.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_file.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zel::e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::FreePort;
using testing::KillProcess;
using testing::ListenerPids;
using testing::Listening;
using testing::Outcome;
using testing::Pid;
using testing::Process;
using testing::ProcessesIn;
using testing::RunProcess;

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The environment of this process with `set` applied ("" removes a name).
inline std::vector<std::string> MakeEnv(const std::map<std::string, std::string>& set) {
  std::vector<std::string> out;
  for (const std::string& entry : testing::CurrentEnvironment()) {
    std::string name = entry.substr(0, entry.find('=', 1));
    if (set.count(name) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : set) {
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

// Waits (bounded) until nothing listens on the port.
inline bool WaitPortFree(int port, milliseconds bound) {
  auto deadline = Clock::now() + bound;
  while (Listening(port)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// How long a server may take to end by itself once asked: its clean-up,
// then a sanitizer's leak check on a loaded machine.
inline constexpr milliseconds kServerExitBound{15000};

// Waits (bounded) for the given processes to end by themselves, then kills
// what still runs. "" when none had to be killed, else which were: a kill
// that was needed is a fault of the test or of the server.
inline std::string AwaitExit(const std::vector<Pid>& pids, milliseconds bound) {
  std::string killed;
  const auto deadline = Clock::now() + bound;
  for (Pid pid : pids) {
    if (pid == testing::CurrentPid()) continue;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (testing::WaitProcessEnd(pid, std::max(left, milliseconds(0)))) continue;
    KillProcess(pid);
    testing::WaitProcessEnd(pid, milliseconds(5000));
    killed += (killed.empty() ? "had to kill " : ", ") + std::to_string(pid);
  }
  return killed;
}

// Stops the zel server on the port with `zel kill-server` and waits
// (bounded) for its process to end, so that whatever it writes on its way
// out (a sanitizer's report) is complete when the test reads it. A server
// that does not end in time is killed: "" when none had to be, else what.
inline std::string StopServer(const std::string& zel, int port, const std::string& cwd) {
  const std::vector<Pid> pids = ListenerPids(port);
  if (pids.empty()) return "";
  RunProcess({zel, "-p", std::to_string(port), "kill-server"}, MakeEnv({{"ZEL_DAEMON", ""}}), cwd,
             milliseconds(10000));
  const std::string killed = AwaitExit(pids, kServerExitBound);
  WaitPortFree(port, milliseconds(3000));
  return killed.empty() ? "" : "server on port " + std::to_string(port) + ": " + killed;
}

// Waits (bounded) for every `exe` process still running in `dir` to end
// (a server that a test stopped itself may still be on its way out); kills
// and names what does not.
inline std::string AwaitExitIn(const std::string& dir, const std::string& exe) {
  const std::string killed = AwaitExit(ProcessesIn(dir, exe), kServerExitBound);
  return killed.empty() ? "" : "processes in the test folder: " + killed;
}

// The trace log lines that the processes run in `dir` wrote, every day.
inline std::string ReadLogIn(const std::string& dir) {
  return testing::ReadLogs(dir + "/zellogs/zel.*.log");
}

// How many times `what` occurs in `text`.
inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What is wrong with the log files that the processes run in `dir` left:
// a token of `tokens` in clear anywhere in them (tokens are written masked),
// or a log folder or file that anyone may write to. "" when nothing is.
inline std::string LogFileProblems(const std::string& dir, const std::vector<std::string>& tokens) {
  namespace fs = std::filesystem;
  std::string problems;
  const fs::path logs = fs::path(dir) / "zellogs";
  std::error_code ec;
  if (!fs::exists(logs, ec)) return problems;
  auto worldWritable = [](const fs::path& p) {
    std::error_code statEc;
    const fs::file_status st = fs::symlink_status(p, statEc);
    return !statEc && testing::kPermissionBits &&
           (st.permissions() & fs::perms::others_write) != fs::perms::none;
  };
  if (worldWritable(logs)) problems += "zellogs is writable by anyone\n";
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;  // a planted link is not ours
    const std::string name = it->path().filename().string();
    if (worldWritable(it->path())) problems += name + " is writable by anyone\n";
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (const std::string& token : tokens) {
      const auto at = text.find(token);
      if (token.empty() || at == std::string::npos) continue;
      const auto from = text.rfind('\n', at);
      const auto begin = from == std::string::npos ? 0 : from + 1;
      problems += name + " holds the token " + token +
                  " in clear: " + text.substr(begin, text.find('\n', at) - begin) + "\n";
    }
  }
  return problems;
}

// Sanitizer reports of the processes a test starts go to files in a folder
// of the test's (log_path) instead of to a standard error that nobody reads:
// a detached server's is the null device. While one of these lives, this
// process's sanitizer options carry that path, so every child inherits it
// (this process read its own options when it started). Reports() gives what
// was written.
class SanitizerLogs {
 public:
  explicit SanitizerLogs(std::string dir) : dir_(std::move(dir)) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v != nullptr, v ? v : ""});
      const std::string opts = v ? v : "";
      testing::SetEnv(name, (opts.empty() ? "" : opts + ":") + "log_path=" + dir_ + "/sanitizer");
    }
  }
  ~SanitizerLogs() {
    for (const Saved& s : saved_) {
      if (s.was) {
        testing::SetEnv(s.name, s.value);
      } else {
        testing::UnsetEnv(s.name);
      }
    }
  }
  SanitizerLogs(const SanitizerLogs&) = delete;
  SanitizerLogs& operator=(const SanitizerLogs&) = delete;

  // Every report file ("sanitizer.<pid>") with its content; "" when none.
  std::string Reports() const {
    namespace fs = std::filesystem;
    std::string out;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().rfind("sanitizer.", 0) != 0) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out += it->path().filename().string() + ":\n" + ss.str() + "\n";
    }
    return out;
  }

 private:
  struct Saved {
    std::string name;
    bool was;
    std::string value;
  };
  std::string dir_;
  std::vector<Saved> saved_;
};

using testing::TempDir;

}  // namespace zel::e2e
