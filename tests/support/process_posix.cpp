/*
 * Starts children with posix_spawn, reads their output through poll, and answers questions about
 * ports and other processes from /proc. A Process keeps its pipes and buffers in Impl: pump moves
 * bytes from the pipes into the buffers, readLine takes lines off the front, and finish pumps
 * until both streams end, reaps the child and returns what is left. Port queries go from a row of
 * the kernel's TCP table to a socket inode, and from there to the processes whose descriptor links
 * name it. Acting as another user happens in a forked child that gives up root and answers through
 * a pipe.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/socket.h"

namespace zel::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  // The array ends with a null entry and may itself be null, which gives an empty list.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// pid is above 0 while there is a child to reap and -1 otherwise; a descriptor is -1 once closed.
// The methods decide by these values, so whoever closes or reaps must reset them: the system may
// hand the same number out again.
struct Process::Impl {
  pid_t pid = -1;
  int outFd = -1, errFd = -1, inFd = -1;
  std::string outBuf, errBuf;
  std::string spawnError;
  Clock::time_point start;

  // One poll round; false when the deadline passed (or, with stopAtOut, the
  // output ended).
  bool pump(Clock::time_point deadline, bool stopAtOut) {
    // Whole milliseconds, rounded towards zero: with less than 1 ms left the round counts as past
    // the deadline.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2];
    int n = 0;
    // An ended stream is left out of the poll; with both ended there is nothing to wait for.
    if (outFd >= 0) fds[n++] = pollfd{outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = pollfd{errFd, POLLIN, 0};
    if (n == 0) return false;
    if (::poll(fds, n, static_cast<int>(left)) <= 0) return false;
    for (int i = 0; i < n; ++i) {
      // Any event leads to a read, not POLLIN alone: once the writers are gone poll may report
      // just POLLHUP, and the read then gives 0, which closes our end.
      if (!fds[i].revents) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof(buf));
      bool isOut = fds[i].fd == outFd;
      if (got > 0) {
        (isOut ? outBuf : errBuf).append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        (isOut ? outFd : errFd) = -1;
        // No further line can come once standard output ended, even if standard error is still
        // open.
        if (isOut && stopAtOut) return false;
      }
    }
    return true;
  }
  void closeFds() {
    for (int* fd : {&outFd, &errFd, &inFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

// Makes the pipes, lists as file actions which ends become the child's descriptors 0, 1 and 2, and
// spawns it. A failed spawn is not thrown: pid() is -1 and spawnError() holds the system's text.
Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& cwd, bool stdinPipe)
    : impl_(std::make_unique<Impl>()) {
  Impl& p = *impl_;
  int out[2], err[2], in[2] = {-1, -1};
  // O_CLOEXEC keeps these descriptors out of other children: one that inherited a writing end
  // would hold the stream open after this child's exit.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  if (stdinPipe && ::pipe2(in, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinPipe) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  // The copies made by dup2 do not carry the close-on-exec flag, so they survive the exec while
  // the originals close.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // These arrays point into the strings of argv and env and need a null entry at the end.
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  p.start = Clock::now();
  int rc = ::posix_spawn(&p.pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data());
  // The child's ends are closed right after the spawn, whether it succeeded or not: as long as we
  // held a writing end of out or err ourselves, read would not report the end of the stream.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (stdinPipe) ::close(in[0]);
  p.outFd = out[0];
  p.errFd = err[0];
  p.inFd = in[1];
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    p.pid = -1;
    p.spawnError = std::strerror(rc);
  }
}

Process::~Process() {
  kill();
  impl_->closeFds();
}

Pid Process::pid() const {
  return impl_->pid;
}

const std::string& Process::spawnError() const {
  return impl_->spawnError;
}

std::string Process::readLine(milliseconds bound) {
  Impl& p = *impl_;
  auto deadline = Clock::now() + bound;
  for (;;) {
    // The buffer is searched before polling, as one read may bring several lines: after "a\nb\n"
    // the first call gives "a" and the second "b" without waiting. Lines taken here no longer
    // appear in the Outcome of finish.
    auto nl = p.outBuf.find('\n');
    if (nl != std::string::npos) {
      std::string line = p.outBuf.substr(0, nl);
      p.outBuf.erase(0, nl + 1);
      return line;
    }
    // An unfinished last line stays in outBuf, where finish still finds it. An empty line also
    // gives "", so callers cannot tell it from a timeout.
    if (!p.pump(deadline, true)) return "";
  }
}

bool Process::writeStdin(const std::string& text) {
  // write may take just a part, so done advances by what it took. Empty text gives true even
  // without a pipe, because the loop does not run.
  for (std::size_t done = 0; done < text.size();) {
    if (impl_->inFd < 0) return false;
    const ssize_t n = ::write(impl_->inFd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A child that reads its input to the end needs this call before finish, which closes the pipe
// only after its waits.
void Process::closeStdin() {
  if (impl_->inFd >= 0) ::close(impl_->inFd);
  impl_->inFd = -1;
}

Outcome Process::finish(milliseconds bound) {
  Impl& p = *impl_;
  Outcome o;
  // One deadline covers both waits: time spent on the output is taken from the wait for the exit.
  auto deadline = Clock::now() + bound;
  while ((p.outFd >= 0 || p.errFd >= 0) && p.pump(deadline, false)) {
  }
  // A grandchild that inherited the pipes can keep them open after the child's exit; then this is
  // false while exited may be true.
  o.outputEnded = p.outFd < 0 && p.errFd < 0;
  while (p.pid > 0) {
    int st = 0;
    // Asked at least once, even when the output used up the bound, so a child that has already
    // ended still gives its status.
    pid_t r = ::waitpid(p.pid, &st, WNOHANG);
    if (r == p.pid) {
      o.exited = true;
      // An exit with 3 gives 3; a child ended by a signal gives -1, though exited is true.
      o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      // Once reaped, the number may go to another process, which the kill below must not hit.
      p.pid = -1;
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Counted from the spawn, not from the call of finish.
  o.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - p.start);
  kill();
  o.out = p.outBuf;
  o.err = p.errBuf;
  p.closeFds();
  return o;
}

void Process::kill() {
  // The guard also matters because kill with -1 signals every process we may signal. The wait
  // after SIGKILL reaps the child, so no zombie stays behind.
  if (impl_->pid <= 0) return;
  ::kill(impl_->pid, SIGKILL);
  ::waitpid(impl_->pid, nullptr, 0);
  impl_->pid = -1;
}

Outcome RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& cwd, milliseconds bound) {
  Process p(argv, env, cwd);
  if (p.pid() <= 0) {
    Outcome o;
    o.err = "spawn failed: " + p.spawnError();
    return o;
  }
  return p.finish(bound);
}

// The port is left at 0, so bind lets the system choose and getsockname reads the choice back. The
// socket is closed before the return, so another process may take the port first.
int SystemFreePort() {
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

bool PortBindable(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(s);
  return ok;
}

namespace {

// The socket inodes listening on 127.0.0.1:port (from /proc/net/tcp).
std::vector<std::string> listeningInodes(int port) {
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
    // 0A is the listening state; accepted connections have the same local address and port and are
    // told apart by it.
    if (local == want && st == "0A") out.push_back(inode);
  }
  return out;
}

}  // namespace

bool Listening(int port) {
  return !listeningInodes(port).empty();
}

std::vector<Pid> ListenerPids(int port) {
  std::vector<Pid> pids;
  std::vector<std::string> inodes = listeningInodes(port);
  if (inodes.empty()) return pids;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::string name = proc.path().filename().string();
    // Processes are the folders of /proc with all-digit names.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process whose fd folder cannot be opened is passed over, so without the rights to it its
    // sockets go unseen.
    std::error_code fdEc;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
      std::error_code linkEc;
      std::string target = fs::read_symlink(fd.path(), linkEc).string();
      bool hit = false;
      for (const auto& inode : inodes) hit = hit || target == "socket:[" + inode + "]";
      // One hit is enough, so a process is listed once; when several processes share the socket
      // after a fork, each readable one is listed.
      if (hit) {
        pids.push_back(std::stol(name));
        break;
      }
    }
  }
  return pids;
}

std::vector<Pid> ProcessesIn(const std::string& dir, const std::string& exe) {
  std::vector<Pid> pids;
  std::error_code ec;
  // The exe and cwd links in /proc show resolved paths, so symbolic links in the arguments are
  // resolved before comparing.
  const fs::path wantExe = fs::canonical(exe, ec);
  const fs::path wantDir = fs::canonical(dir, ec);
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e1, e2;
    if (fs::read_symlink(proc.path() / "exe", e1) == wantExe &&
        fs::read_symlink(proc.path() / "cwd", e2) == wantDir) {
      pids.push_back(std::stol(name));
    }
  }
  return pids;
}

Pid CurrentPid() {
  return ::getpid();
}

void KillProcess(Pid pid) {
  // 0 and negative numbers would address a process group or many processes at once.
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

namespace {

// Gone, or a zombie: the state letter follows the parenthesised name.
bool ended(Pid pid) {
  // Signal 0 delivers nothing and just tests for existence; an error other than ESRCH, such as
  // missing permission, means the process is there.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The name may hold parentheses itself, so the last one counts: in "7 (a) b) Z 1" the state is
  // two characters after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z') {
    return false;
  }
  // The first thread of a killed server is a zombie while its other threads
  // still exit, holding the process's sockets: ended once it is alone.
  std::error_code ec;
  int threads = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++threads;
  }
  // A task folder that cannot be read any more means the process went away between the two looks.
  return ec || threads <= 1;
}

}  // namespace

bool WaitProcessEnd(Pid pid, milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  // Polling, because waitpid works for our own children alone. The state is checked before the
  // deadline, so a bound of 0 still gets one look.
  while (!ended(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

namespace {

// The socket inodes of a process, from the links in /proc/<pid>/fd; false
// when they cannot be read.
bool socketInodes(Pid pid, std::vector<std::string>& out, std::string* whyNot) {
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkEc;
    const std::string target = fs::read_symlink(it->path(), linkEc).string();
    // "socket:[12345]" has 14 characters; 8 before the number and 1 after it leave substr(8, 5),
    // which is "12345".
    if (target.rfind("socket:[", 0) == 0) out.push_back(target.substr(8, target.size() - 9));
  }
  if (ec) *whyNot = dir + ": " + ec.message();
  return !ec;
}

}  // namespace

int OpenHandles(Pid pid, std::string* whyNot) {
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  if (ec) *whyNot = dir + ": " + ec.message();
  // An error part way through discards the count, which would otherwise pass for a complete one.
  return ec ? -1 : n;
}

int TcpConnections(Pid pid, std::string* whyNot) {
  std::vector<std::string> inodes;
  if (!socketInodes(pid, inodes, whyNot)) return -1;
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      // The state leaves listeners out and the inode ties the row to the process. IPv6 sockets,
      // also those carrying IPv4 connections, are found in the second table.
      if (st != "0A" && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) ++n;
    }
  }
  return n;
}

long ResidentKiB(Pid pid, std::string* whyNot) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // atol skips the blanks after the 6 characters of the label and stops at the unit: "VmRSS:
    // 5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  *whyNot = path + " holds no VmRSS";
  return -1;
}

bool WriteFakeTool(const std::string& bin, const std::string& name, const std::string& callsFile,
                   int status) {
  const std::string path = bin + "/" + name;
  std::ofstream f(path, std::ios::trunc);
  // The shell fills in the count and arguments at each run, while name, callsFile and status are
  // fixed here. Called with a and "b c", the tool appends 2, [a] and [b c]. Name and callsFile
  // stand in single quotes, so neither may contain one.
  f << "#!/bin/sh\n"
    << "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> '" << callsFile << "'\n"
    << "echo '" << name << " out'\necho '" << name << " err' >&2\nexit " << status << "\n";
  f.close();
  // Checked after close, so that text which could not be flushed counts as a failure.
  return f.good() && ::chmod(path.c_str(), 0755) == 0;
}

bool CanActAsOtherUser(std::string* whyNot) {
  if (::geteuid() == 0) return true;
  *whyNot = "playing another user needs root (to drop to uid 65534)";
  return false;
}

namespace {

// The other user's side of ExchangeAsOtherUser, in the forked child: no
// allocation, no lock, nothing but system calls, and every wait bounded.
[[noreturn]] void ExchangeInChild(int out, int port, const std::string& request,
                                  milliseconds readBound) {
  // Groups first, then gid, then uid: once the uid is given up, the process may no longer change
  // the other two. _exit skips the exit handlers and stdio buffers copied from the parent.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
      ::setresuid(65534, 65534, 65534) != 0) {
    ::_exit(3);
  }
  auto put = [out](const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(out, p, n);
      if (w <= 0) ::_exit(4);
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  };
  auto putText = [&put](const char* text) { put(text, std::strlen(text)); };
  const sock::Socket fd = sock::ConnectLoopback(port);
  if (fd == sock::kNone) {
    putText("<no connection>");
    ::_exit(0);
  }
  // A refusal may have closed the connection already: what is not sent
  // does not matter then.
  for (std::size_t done = 0; done < request.size();) {
    const long n = sock::Send(fd, request.data() + done, request.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const auto until = Clock::now() + readBound;
  char buf[4096];
  for (;;) {
    // Worked out anew for each wait, so a peer that sends a little at a time does not stretch
    // readBound.
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    if (left <= 0 || !sock::WaitReadable(fd, static_cast<int>(left))) {
      putText("<still open>");
      break;
    }
    const long n = sock::Recv(fd, buf, sizeof buf);
    if (n <= 0) break;  // closed or reset: the end either way
    put(buf, static_cast<std::size_t>(n));
  }
  sock::Close(fd);
  ::_exit(0);
}

}  // namespace

std::optional<std::string> ExchangeAsOtherUser(int port, const std::string& request,
                                               std::string* whyNot, milliseconds readBound,
                                               milliseconds bound) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *whyNot = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    *whyNot = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Does not return, so the child never reaches the parent's code below.
    ExchangeInChild(fds[1], port, request, readBound);
  }
  ::close(fds[1]);
  // With our writing end closed, the child's exit ends the pipe and read gives 0.
  std::string out;
  const auto until = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed at the bound fails this check too, so a partial answer is dropped rather than
  // returned.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *whyNot = "the other user's process failed (status " + std::to_string(status) + ")";
    return std::nullopt;
  }
  return out;
}

}  // namespace zel::testing
