// Helpers of the end-to-end tests: run a built binary with its own
// environment and working folder and collect its standard output, standard
// error and exit status separately, with every wait bounded; free loopback
// ports; finding whoever listens on a port or runs in a folder; the log.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zel::e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The environment of this process with `set` applied ("" removes a name).
inline std::vector<std::string> MakeEnv(const std::map<std::string, std::string>& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (set.count(name) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : set) {
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

struct Outcome {
  int status = -1;           // exit status; -1 when killed or not ended
  bool exited = false;       // ended by itself within the bound
  bool outputEnded = false;  // both pipes reached their end within the bound
  std::string out;
  std::string err;
  milliseconds elapsed{0};
};

// A started process whose standard output and error are pipes to us and
// whose standard input is the null device (or a pipe, with stdinPipe).
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& cwd, bool stdinPipe = false) {
    int out[2], err[2], in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    if (stdinPipe && ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdinPipe) {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    start_ = Clock::now();
    int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (stdinPipe) ::close(in[0]);
    outFd_ = out[0];
    errFd_ = err[0];
    inFd_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      spawnError_ = std::strerror(rc);
    }
  }
  ~Process() {
    kill();
    closeFds();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& spawnError() const { return spawnError_; }

  // Reads standard output until a full line arrives or the bound passes.
  std::string readLine(milliseconds bound) {
    auto deadline = Clock::now() + bound;
    for (;;) {
      auto nl = outBuf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      if (!pump(deadline, true)) return "";
    }
  }

  void closeStdin() {
    if (inFd_ >= 0) ::close(inFd_);
    inFd_ = -1;
  }

  // Collects both streams until their end and the process's exit, or until
  // the bound passes; then kills the process if it still runs.
  Outcome finish(milliseconds bound) {
    Outcome o;
    auto deadline = Clock::now() + bound;
    while ((outFd_ >= 0 || errFd_ >= 0) && pump(deadline, false)) {
    }
    o.outputEnded = outFd_ < 0 && errFd_ < 0;
    while (pid_ > 0) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        o.exited = true;
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        pid_ = -1;
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    o.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start_);
    kill();
    o.out = outBuf_;
    o.err = errBuf_;
    closeFds();
    return o;
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // One poll round; false when the deadline passed (or, with stopAtOut, the
  // output ended).
  bool pump(Clock::time_point deadline, bool stopAtOut) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = pollfd{outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = pollfd{errFd_, POLLIN, 0};
    if (n == 0) return false;
    if (::poll(fds, n, static_cast<int>(left)) <= 0) return false;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof(buf));
      bool isOut = fds[i].fd == outFd_;
      if (got > 0) {
        (isOut ? outBuf_ : errBuf_).append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        (isOut ? outFd_ : errFd_) = -1;
        if (isOut && stopAtOut) return false;
      }
    }
    return true;
  }
  void closeFds() {
    for (int* fd : {&outFd_, &errFd_, &inFd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1, inFd_ = -1;
  std::string outBuf_, errBuf_;
  std::string spawnError_;
  Clock::time_point start_;
};

inline Outcome RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& cwd, milliseconds bound = milliseconds(20000)) {
  Process p(argv, env, cwd);
  if (p.pid() <= 0) {
    Outcome o;
    o.err = "spawn failed: " + p.spawnError();
    return o;
  }
  return p.finish(bound);
}

// A loopback port that was free a moment ago.
inline int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The socket inodes listening on 127.0.0.1:port (from /proc/net/tcp).
inline std::vector<std::string> ListeningInodes(int port) {
  std::vector<std::string> out;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  char want[32];
  std::snprintf(want, sizeof(want), "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream ss(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
    ss >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
    if (local == want && st == "0A") out.push_back(inode);
  }
  return out;
}

inline bool Listening(int port) {
  return !ListeningInodes(port).empty();
}

// The processes holding a listening socket on 127.0.0.1:port.
inline std::vector<pid_t> ListenerPids(int port) {
  std::vector<pid_t> pids;
  std::vector<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return pids;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdEc;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdEc)) {
      std::error_code linkEc;
      std::string target = std::filesystem::read_symlink(fd.path(), linkEc).string();
      bool hit = false;
      for (const auto& inode : inodes) hit = hit || target == "socket:[" + inode + "]";
      if (hit) {
        pids.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return pids;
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

// Stops a zel server on the port: `zel kill-server`, then, for whatever
// still listens there, SIGKILL by pid.
inline void StopServer(const std::string& zel, int port, const std::string& cwd) {
  if (Listening(port)) {
    RunProcess({zel, "-p", std::to_string(port), "kill-server"}, MakeEnv({{"ZEL_DAEMON", ""}}), cwd,
               milliseconds(10000));
    if (WaitPortFree(port, milliseconds(3000))) return;
  }
  for (pid_t pid : ListenerPids(port)) {
    if (pid != ::getpid()) ::kill(pid, SIGKILL);
  }
  WaitPortFree(port, milliseconds(3000));
}

// The processes running `exe` with the working folder `dir`: a server that
// a test started there, whatever port it took.
inline std::vector<pid_t> ProcessesIn(const std::string& dir, const std::string& exe) {
  std::vector<pid_t> pids;
  std::error_code ec;
  const std::filesystem::path wantExe = std::filesystem::canonical(exe, ec);
  const std::filesystem::path wantDir = std::filesystem::canonical(dir, ec);
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e1, e2;
    if (std::filesystem::read_symlink(proc.path() / "exe", e1) == wantExe &&
        std::filesystem::read_symlink(proc.path() / "cwd", e2) == wantDir) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

// The trace log lines that the processes run in `dir` wrote today.
inline std::string ReadLogIn(const std::string& dir) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &local);
  std::ifstream in(dir + "/zellogs/zel." + day + ".log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How many times `what` occurs in `text`.
inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A fresh temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zel-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zel::e2e
