// bench_relay: what zel's relay costs a user, next to a tool that talks to
// the farm directly and next to two other relays.
//
//   bench_relay [--zel PATH] [--farmsim PATH] [--haproxy PATH] [--reps N] [--mib N]
//               [--rounds N] [--setups N] [--idle N] [--json FILE]
//
// Runs the built programs as a user does: the farm simulator in a process of
// its own, and per repetition a fresh zel server (its own port through
// ZEL_SERVER_PORT, its own working folder) linked to the simulator with
// `zel connect --token=...` once per token. The paths, one row each:
//   direct        a tool that dials the simulator and makes the token handshake itself
//   zel           a tool that dials the port `zel connect` assigned
//   haproxy       Debian's haproxy in TCP mode with default settings in front of the
//                 simulator, started per repetition in the foreground; the tool makes
//                 the handshake itself, as direct does (skipped when not installed)
//   splice relay  a minimal relay in a thread of this process (splice_relay.h) that
//                 makes the handshake itself, as zel does
// Every path runs in the same repetition, one after the other, so each ratio
// compares figures of the same moment. Scenarios:
//   up      MiB/s sent to a sink token, until the simulator counted every byte
//   down    MiB/s read from a source token, every byte compared with its pattern
//   rtt     64-byte messages echoed one at a time: p50 and p99 in microseconds;
//           then 1 KiB and 16 KiB messages, p50
//   beside  the rtt p50 again, while another connection of the same path
//           downloads from the source without pause
//   setup   connections per second: dial (+ handshake), one echoed byte, close
//   idle    the relay's VmRSS added by N relayed connections left idle
//   cpu     the relay's user+system seconds per GiB relayed in up and down
// Prints the figures of every repetition, then medians; nothing is asserted.
// Every wait is bounded; the server, haproxy and the simulator are stopped at
// the end, also when a step fails.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "splice_relay.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kBoundMs = 60'000;  // any single wait of the benchmark

const char* const kSink = "bench-sink-0123456789";
const char* const kSource = "bench-source-0123456789";
const char* const kEcho = "bench-echo-0123456789";

struct Args {
  std::string zel = ZEL_BUILT_BIN;
  std::string farmsim = FARMSIM_BUILT_BIN;
  std::string haproxy;  // empty: not installed, its row is skipped
  int reps = 3;
  std::size_t mib = 1024;
  int rounds = 10'000;
  int setups = 2'000;
  int idle = 1'000;
  std::string json;
};

// What must be stopped however the benchmark ends.
pid_t gServer = -1;
pid_t gFarm = -1;
pid_t gHaproxy = -1;
fs::path gScratch;

void stopServer() {
  if (gServer <= 0) return;
  ::kill(gServer, SIGKILL);
  int status = 0;
  ::waitpid(gServer, &status, 0);
  gServer = -1;
}

void stopHaproxy() {
  if (gHaproxy <= 0) return;
  ::kill(gHaproxy, SIGKILL);
  int status = 0;
  ::waitpid(gHaproxy, &status, 0);
  gHaproxy = -1;
}

void cleanUp() {
  stopServer();
  stopHaproxy();
  if (gFarm > 0) {
    ::kill(gFarm, SIGKILL);
    int status = 0;
    ::waitpid(gFarm, &status, 0);
    gFarm = -1;
  }
  if (!gScratch.empty()) {
    std::error_code ignored;  // a left-over scratch folder is harmless
    fs::current_path(fs::temp_directory_path(), ignored);
    fs::remove_all(gScratch, ignored);
    gScratch.clear();
  }
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_relay: %s\n", what.c_str());
  cleanUp();
  std::exit(1);
}

void onSignal(int) {
  // Only async-signal-safe calls: kill what we started and leave.
  if (gServer > 0) ::kill(gServer, SIGKILL);
  if (gHaproxy > 0) ::kill(gHaproxy, SIGKILL);
  if (gFarm > 0) ::kill(gFarm, SIGKILL);
  std::_Exit(1);
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- processes ---

pid_t spawn(const std::string& program, std::vector<std::string> args, int stdinFd, int stdoutFd,
            const std::vector<std::string>& extraEnv) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : extraEnv) envStore.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdinFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start " + program);
  return pid;
}

// Runs a program to its end (bounded) and gives its standard output.
std::string runForOutput(const std::string& program, std::vector<std::string> args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
  const pid_t pid = spawn(program, std::move(args), -1, out[1], {});
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, kBoundMs) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// --- a tool's connection, blocking, every wait bounded ---

bool waitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, kBoundMs) > 0;
}

int dialOnce(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int dial(int port) {
  const int fd = dialOnce(port);
  if (fd < 0) die("connect to port " + std::to_string(port) + " failed");
  return fd;
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

void sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFd(fd, POLLOUT)) die("send timed out");
      continue;
    }
    if (w <= 0) die("send failed");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void recvAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    if (!waitFd(fd, POLLIN)) die("recv timed out");
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) die("connection ended early");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// The token handshake as the farm expects it (16-byte big-endian frame head,
// then the request body), for the direct path.
void handshake(int fd, const std::string& token) {
  std::string body;
  body += '\x0a';
  body += static_cast<char>(token.size());
  body += token;
  body += std::string("\x12\x03zel\x18\x01", 7);
  std::string frame(16, '\0');
  const auto len = static_cast<std::uint32_t>(body.size());
  frame[4] = static_cast<char>(len >> 24);
  frame[5] = static_cast<char>(len >> 16);
  frame[6] = static_cast<char>(len >> 8);
  frame[7] = static_cast<char>(len);
  frame += body;
  sendAll(fd, frame.data(), frame.size());
  unsigned char head[16];
  recvAll(fd, reinterpret_cast<char*>(head), sizeof head);
  const std::uint32_t cmd = (head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
  const std::uint32_t bodyLen = (head[4] << 24) | (head[5] << 16) | (head[6] << 8) | head[7];
  if (cmd != 200 || bodyLen > 100) die("handshake refused");
  char reply[100];
  recvAll(fd, reply, bodyLen);
}

// --- the farm simulator, driven over its standard input ---

class Farm {
 public:
  explicit Farm(const std::string& program, std::uint64_t sourceBytes) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    gFarm = spawn(
        program,
        {"--token", std::string(kSink) + ",mode=sink", "--token",
         std::string(kSource) + ",mode=source:" + std::to_string(sourceBytes), "--token", kEcho},
        in[0], out[1], {});
    ::close(in[0]);
    ::close(out[1]);
    toFarm_ = in[1];
    fromFarm_ = out[0];
    const std::string first = line();
    const auto colon = first.rfind(':');
    if (first.rfind("farmsim listening on", 0) != 0 || colon == std::string::npos)
      die("farm simulator did not start: " + first);
    port_ = std::stoi(first.substr(colon + 1));
  }
  int port() const { return port_; }

  // Bytes the simulator read from the token's connections.
  std::uint64_t sinkBytes(const std::string& token) {
    const std::string cmd = "sink " + token + "\n";
    if (::write(toFarm_, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size()))
      die("farm simulator gone");
    const std::string answer = line();
    return std::strtoull(answer.c_str() + answer.rfind(' ') + 1, nullptr, 10);
  }

 private:
  std::string line() {
    std::string text;
    for (;;) {
      const auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        text = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return text;
      }
      if (!waitFd(fromFarm_, POLLIN)) die("farm simulator does not answer");
      char buf[512];
      const ssize_t n = ::read(fromFarm_, buf, sizeof buf);
      if (n <= 0) die("farm simulator ended");
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  int toFarm_ = -1;
  int fromFarm_ = -1;
  int port_ = 0;
  std::string pending_;
};

// --- the zel server of one repetition ---

long statusKiB(pid_t pid, const std::string& field) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(field + ":", 0) == 0) return std::strtol(l.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// utime + stime of a process in seconds.
double cpuSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Server {
  int port = 0;
  std::map<std::string, int> localPorts;  // token -> the port zel connect assigned
};

Server startServer(const Args& args, int farmPort) {
  Server s;
  s.port = freeLoopbackPort();
  ::setenv("ZEL_SERVER_PORT", std::to_string(s.port).c_str(), 1);
  gServer = spawn(args.zel, {"-p", std::to_string(s.port), "start-server"}, -1, -1,
                  {"ZEL_DAEMON=SUB_PROCESS"});
  const auto until = Clock::now() + 10s;
  for (;;) {
    const int fd = dialOnce(s.port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (Clock::now() > until) die("zel server did not start");
    std::this_thread::sleep_for(2ms);
  }
  const std::string remote = "127.0.0.1:" + std::to_string(farmPort);
  for (const char* token : {kSink, kSource, kEcho}) {
    const std::string out =
        runForOutput(args.zel, {"connect", std::string("--token=") + token, remote});
    const auto at = out.find("assign port 127.0.0.1:");
    if (at == std::string::npos) die("zel connect failed: " + out);
    s.localPorts[token] = std::atoi(out.c_str() + at + std::strlen("assign port 127.0.0.1:"));
  }
  return s;
}

void endServer(const Args& args) {
  (void)runForOutput(args.zel, {"kill-server"});  // then by process id, whatever it did
  stopServer();
}

// --- haproxy in TCP mode, the peer that does no handshake ---

// The program, looked for where Debian puts it; empty when not installed.
std::string findHaproxy() {
  std::vector<std::string> dirs{"/usr/sbin", "/usr/local/sbin", "/sbin"};
  if (const char* path = std::getenv("PATH")) {
    std::istringstream in(path);
    for (std::string d; std::getline(in, d, ':');) dirs.push_back(d);
  }
  for (const auto& d : dirs) {
    const fs::path p = fs::path(d) / "haproxy";
    if (!d.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Starts haproxy in the foreground in front of the simulator with no
// setting beyond the mode and the timeouts a TCP proxy needs, and gives its
// port once it accepts.
int startHaproxy(const std::string& program, int farmPort) {
  const int port = freeLoopbackPort();
  const fs::path cfg = gScratch / "haproxy.cfg";
  std::ofstream(cfg) << "defaults\n  mode tcp\n  timeout connect 10s\n  timeout client 1h\n"
                        "  timeout server 1h\n"
                        "frontend relay\n  bind 127.0.0.1:"
                     << port << "\n  default_backend farm\nbackend farm\n  server farm 127.0.0.1:"
                     << farmPort << "\n";
  gHaproxy = spawn(program, {"-db", "-f", cfg.string()}, -1, -1, {});
  const auto until = Clock::now() + 10s;
  for (;;) {
    int status = 0;
    if (::waitpid(gHaproxy, &status, WNOHANG) == gHaproxy) {
      gHaproxy = -1;
      die("haproxy ended at start (its configuration: " + cfg.string() + ")");
    }
    const int fd = dialOnce(port);
    if (fd >= 0) {
      ::close(fd);
      return port;
    }
    if (Clock::now() > until) die("haproxy did not start");
    std::this_thread::sleep_for(2ms);
  }
}

// --- the scenarios ---

// One way a tool reaches the simulator's tokens. Direct and haproxy: the
// tool makes the handshake itself; zel and the splice relay make it.
struct Path {
  std::string name;
  bool toolHandshakes = false;
  std::map<std::string, int> ports;  // token -> port to dial
  // The relaying process's (or thread's) CPU seconds and the VmRSS in KiB
  // its idle connections are charged to; unset for direct.
  std::function<double()> cpu;
  std::function<long()> rssKiB;

  int open(const std::string& token) const {
    const int fd = dial(ports.at(token));
    if (toolHandshakes) handshake(fd, token);
    return fd;
  }
};

// The simulator's source pattern: byte k of the stream is k % 251. Twice
// the chunk plus one period, so any offset has a full chunk after it.
std::vector<char> pattern(std::size_t chunk) {
  std::vector<char> p(chunk + 251);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i % 251);
  return p;
}

constexpr std::size_t kChunk = 256 * 1024;

double upMiBs(const Path& path, Farm& farm, std::size_t total) {
  const std::uint64_t before = farm.sinkBytes(kSink);
  const int fd = path.open(kSink);
  const std::vector<char> pat = pattern(kChunk);
  const auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t n = std::min(kChunk, total - sent);
    sendAll(fd, pat.data() + sent % 251, n);
    sent += n;
  }
  const auto until = Clock::now() + std::chrono::milliseconds(kBoundMs);
  std::uint64_t got = 0;
  while ((got = farm.sinkBytes(kSink)) < before + total) {
    if (Clock::now() > until) die("the sink did not receive everything");
    std::this_thread::sleep_for(500us);
  }
  const double s = seconds(Clock::now() - t0);
  ::close(fd);
  if (got != before + total) die("the sink received more than was sent");
  return static_cast<double>(total) / kMiB / s;
}

double downMiBs(const Path& path, std::size_t total) {
  const int fd = path.open(kSource);
  const std::vector<char> pat = pattern(kChunk);
  std::vector<char> buf(kChunk);
  const auto t0 = Clock::now();
  std::size_t got = 0;
  for (;;) {
    if (!waitFd(fd, POLLIN)) die("the source timed out");
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r < 0) die("the source failed");
    if (r == 0) break;
    if (std::memcmp(buf.data(), pat.data() + got % 251, static_cast<std::size_t>(r)) != 0)
      die("a downloaded byte differs from the source's");
    got += static_cast<std::size_t>(r);
  }
  const double s = seconds(Clock::now() - t0);
  ::close(fd);
  if (got != total) die("the download ended after " + std::to_string(got) + " bytes");
  return static_cast<double>(total) / kMiB / s;
}

struct Rtt {
  double p50 = 0, p99 = 0;
};

// Messages of size bytes echoed one at a time. adb packets and lockdown
// property lists are a few hundred bytes to a few KiB.
Rtt roundTrip(const Path& path, int rounds, std::size_t size = 64) {
  const int fd = path.open(kEcho);
  std::vector<char> msg(size), back(size);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    std::memset(msg.data(), 'a' + i % 26, size);
    const auto t0 = Clock::now();
    sendAll(fd, msg.data(), size);
    recvAll(fd, back.data(), size);
    us.push_back(seconds(Clock::now() - t0) * 1e6);
    if (msg != back) die("an echoed message differs");
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// A relay that kept its thread for as long as a bulk transfer's two peers
// keep up would hold the messages of every other connection on that thread
// behind it. The download restarts whenever the source has sent everything.
Rtt roundTripBesideBulk(const Path& path, int rounds) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> moved{0};
  std::thread bulk([&] {
    std::vector<char> buf(kChunk);
    while (!stop.load()) {
      const int fd = path.open(kSource);
      while (!stop.load() && waitFd(fd, POLLIN)) {
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        moved += static_cast<std::uint64_t>(r);
      }
      ::close(fd);
    }
  });
  const auto until = Clock::now() + std::chrono::milliseconds(kBoundMs);
  while (moved.load() < 4 * kChunk && Clock::now() < until) std::this_thread::sleep_for(1ms);
  const bool flowing = moved.load() >= 4 * kChunk;
  const Rtt rtt = flowing ? roundTrip(path, rounds) : Rtt{};
  const std::uint64_t during = moved.load();
  stop = true;
  bulk.join();
  if (!flowing) die("the bulk download beside the round trips did not start");
  if (during < 8 * kChunk) die("the bulk download stalled during the round trips");
  return rtt;
}

void exchangeOne(int fd, char c) {
  char back = 0;
  sendAll(fd, &c, 1);
  recvAll(fd, &back, 1);
  if (back != c) die("an echoed byte differs");
}

double setupsPerSecond(const Path& path, int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const int fd = path.open(kEcho);
    exchangeOne(fd, 's');
    ::close(fd);
  }
  return n / seconds(Clock::now() - t0);
}

// The relay's VmRSS added per relayed connection that has moved one byte
// each way and then idles.
double idleKiBPerConn(const Path& path, int n) {
  {  // one connection first, so that one-off costs are not counted
    const int fd = path.open(kEcho);
    exchangeOne(fd, 'w');
    ::close(fd);
  }
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(n));  // the splice relay's figure is this process's
  std::this_thread::sleep_for(300ms);
  const long before = path.rssKiB();
  for (int i = 0; i < n; ++i) {
    const int fd = path.open(kEcho);
    exchangeOne(fd, 'i');
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  const long after = path.rssKiB();
  for (int fd : fds) ::close(fd);
  return static_cast<double>(after - before) / n;
}

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// One path's figures in one repetition.
struct Figures {
  double up = 0, down = 0;
  Rtt rtt;
  double rtt1k = 0, rtt16k = 0;  // rtt p50 of 1 KiB and 16 KiB messages
  double besideBulk = 0;         // rtt p50 beside a download
  double setups = 0;
  double idleKiB = kNone;
  double cpuPerGiB = kNone;
};

// Figures by path, in the order of the paths.
using Rep = std::vector<Figures>;

Rep runRep(const Args& args, Farm& farm, std::vector<std::string>& names) {
  const Server server = startServer(args, farm.port());
  std::vector<Path> paths;
  const std::map<std::string, int> farmPorts{
      {kSink, farm.port()}, {kSource, farm.port()}, {kEcho, farm.port()}};
  paths.push_back({"direct", true, farmPorts, {}, {}});
  const pid_t server_pid = gServer;
  paths.push_back({"zel", false, server.localPorts, [=] { return cpuSeconds(server_pid); },
                   [=] { return statusKiB(server_pid, "VmRSS"); }});
  if (!args.haproxy.empty()) {
    const int port = startHaproxy(args.haproxy, farm.port());
    const pid_t pid = gHaproxy;
    paths.push_back({"haproxy",
                     true,
                     {{kSink, port}, {kSource, port}, {kEcho, port}},
                     [=] { return cpuSeconds(pid); },
                     [=] { return statusKiB(pid, "VmRSS"); }});
  }
  SpliceRelay splice(farm.port(), {kSink, kSource, kEcho});
  paths.push_back({"splice relay",
                   false,
                   {{kSink, splice.port(0)}, {kSource, splice.port(1)}, {kEcho, splice.port(2)}},
                   [&splice] { return splice.cpuSeconds(); },
                   [] { return statusKiB(::getpid(), "VmRSS"); }});
  names.clear();
  for (const auto& p : paths) names.push_back(p.name);

  // Each scenario runs on every path one after the other, so that each
  // ratio compares figures of the same moment.
  Rep r(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].rssKiB) r[i].idleKiB = idleKiBPerConn(paths[i], args.idle);
  }
  std::this_thread::sleep_for(300ms);  // let the relays drop the idle ones
  const std::size_t total = args.mib * kMiB;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const double cpu0 = paths[i].cpu ? paths[i].cpu() : 0;
    r[i].up = upMiBs(paths[i], farm, total);
    r[i].down = downMiBs(paths[i], total);
    if (paths[i].cpu)
      r[i].cpuPerGiB = (paths[i].cpu() - cpu0) / (2.0 * static_cast<double>(args.mib) / 1024.0);
  }
  for (std::size_t i = 0; i < paths.size(); ++i) r[i].rtt = roundTrip(paths[i], args.rounds);
  for (std::size_t i = 0; i < paths.size(); ++i)
    r[i].rtt1k = roundTrip(paths[i], args.rounds, 1024).p50;
  for (std::size_t i = 0; i < paths.size(); ++i)
    r[i].rtt16k = roundTrip(paths[i], args.rounds, 16 * 1024).p50;
  for (std::size_t i = 0; i < paths.size(); ++i)
    r[i].besideBulk = roundTripBesideBulk(paths[i], args.rounds).p50;
  for (std::size_t i = 0; i < paths.size(); ++i)
    r[i].setups = setupsPerSecond(paths[i], args.setups);
  splice.stop();
  stopHaproxy();
  endServer(args);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The median over the repetitions of f(figures of the path, figures of direct).
template <typename F>
double medianOf(const std::vector<Rep>& reps, std::size_t path, F f) {
  std::vector<double> v;
  for (const auto& r : reps) v.push_back(f(r[path], r[0]));
  return median(v);
}

const char* const kHead =
    "%-6s %-12s %8s %6s %8s %6s %8s %6s %8s %6s %8s %6s %8s %6s %8s %6s %8s %6s %8s %8s\n";
const char* const kRow =
    "%-6s %-12s %8.0f %6.2f %8.0f %6.2f %8.1f %6.2f %8.1f %6.2f %8.1f %6.2f %8.1f %6.2f %8.1f "
    "%6.2f "
    "%8.0f %6.2f %8s %8s\n";

// A figure a path does not have (direct relays nothing) prints as "-".
std::string cell(double v, int decimals) {
  if (std::isnan(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void printRow(const char* rep, const std::string& name, const Figures& f, const Figures& d) {
  std::printf(kRow, rep, name.c_str(), f.up, f.up / d.up, f.down, f.down / d.down, f.rtt.p50,
              f.rtt.p50 / d.rtt.p50, f.rtt.p99, f.rtt.p99 / d.rtt.p99, f.rtt1k, f.rtt1k / d.rtt1k,
              f.rtt16k, f.rtt16k / d.rtt16k, f.besideBulk, f.besideBulk / d.besideBulk, f.setups,
              f.setups / d.setups, cell(f.idleKiB, 2).c_str(), cell(f.cpuPerGiB, 3).c_str());
  std::fflush(stdout);
}

// The median row of a path: medians of the figures, and the medians of each
// repetition's own ratio, which the noise disturbs less than a ratio of
// medians.
void printMedian(const std::vector<Rep>& reps, std::size_t i, const std::string& name) {
  auto m = [&](auto f) { return medianOf(reps, i, f); };
  std::printf(kRow, "median", name.c_str(), m([](auto& f, auto&) { return f.up; }),
              m([](auto& f, auto& d) { return f.up / d.up; }),
              m([](auto& f, auto&) { return f.down; }),
              m([](auto& f, auto& d) { return f.down / d.down; }),
              m([](auto& f, auto&) { return f.rtt.p50; }),
              m([](auto& f, auto& d) { return f.rtt.p50 / d.rtt.p50; }),
              m([](auto& f, auto&) { return f.rtt.p99; }),
              m([](auto& f, auto& d) { return f.rtt.p99 / d.rtt.p99; }),
              m([](auto& f, auto&) { return f.rtt1k; }),
              m([](auto& f, auto& d) { return f.rtt1k / d.rtt1k; }),
              m([](auto& f, auto&) { return f.rtt16k; }),
              m([](auto& f, auto& d) { return f.rtt16k / d.rtt16k; }),
              m([](auto& f, auto&) { return f.besideBulk; }),
              m([](auto& f, auto& d) { return f.besideBulk / d.besideBulk; }),
              m([](auto& f, auto&) { return f.setups; }),
              m([](auto& f, auto& d) { return f.setups / d.setups; }),
              cell(m([](auto& f, auto&) { return f.idleKiB; }), 2).c_str(),
              cell(m([](auto& f, auto&) { return f.cpuPerGiB; }), 3).c_str());
}

std::string jsonNumber(double v) {
  if (std::isnan(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

void writeJson(const std::string& file, const Args& args, const std::vector<std::string>& names,
               const std::vector<Rep>& reps) {
  std::ofstream out(file);
  out << "{\"mib\": " << args.mib << ", \"rounds\": " << args.rounds
      << ", \"setups\": " << args.setups << ", \"idle\": " << args.idle << ",\n \"reps\": [";
  for (std::size_t r = 0; r < reps.size(); ++r) {
    out << (r ? ",\n  {" : "\n  {");
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Figures& f = reps[r][i];
      out << (i ? ", " : "") << "\"" << names[i] << "\": {\"up_mibs\": " << jsonNumber(f.up)
          << ", \"down_mibs\": " << jsonNumber(f.down)
          << ", \"rtt_p50_us\": " << jsonNumber(f.rtt.p50)
          << ", \"rtt_p99_us\": " << jsonNumber(f.rtt.p99)
          << ", \"rtt_1k_p50_us\": " << jsonNumber(f.rtt1k)
          << ", \"rtt_16k_p50_us\": " << jsonNumber(f.rtt16k)
          << ", \"rtt_p50_beside_bulk_us\": " << jsonNumber(f.besideBulk)
          << ", \"setups_per_s\": " << jsonNumber(f.setups)
          << ", \"idle_kib_per_conn\": " << jsonNumber(f.idleKiB)
          << ", \"cpu_s_per_gib\": " << jsonNumber(f.cpuPerGiB) << "}";
    }
    out << "}";
  }
  out << "]}\n";
  if (!out) die("cannot write " + file);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  args.haproxy = findHaproxy();
  const char* const usage =
      "usage: bench_relay [--zel PATH] [--farmsim PATH] [--haproxy PATH] [--reps N] [--mib N] "
      "[--rounds N] [--setups N] [--idle N] [--json FILE]";
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (i + 1 >= argc) die(usage);
    const std::string v = argv[++i];
    if (k == "--zel") {
      args.zel = v;
    } else if (k == "--farmsim") {
      args.farmsim = v;
    } else if (k == "--haproxy") {
      args.haproxy = v;
    } else if (k == "--json") {
      args.json = v;
    } else {
      const long n = std::strtol(v.c_str(), nullptr, 10);
      if (n <= 0) die("bad value for " + k);
      if (k == "--reps") {
        args.reps = static_cast<int>(n);
      } else if (k == "--mib") {
        args.mib = static_cast<std::size_t>(n);
      } else if (k == "--rounds") {
        args.rounds = static_cast<int>(n);
      } else if (k == "--setups") {
        args.setups = static_cast<int>(n);
      } else if (k == "--idle") {
        args.idle = static_cast<int>(n);
      } else {
        die(usage);
      }
    }
  }
  args.zel = fs::absolute(args.zel);
  args.farmsim = fs::absolute(args.farmsim);
  if (!args.json.empty()) args.json = fs::absolute(args.json);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  // A private working folder (the server's log folder lands there) with
  // stand-ins for the tools `zel connect` runs after linking.
  std::string scratch = (fs::temp_directory_path() / "bench_relay.XXXXXX").string();
  if (!::mkdtemp(scratch.data())) die("no scratch folder");
  gScratch = scratch;
  fs::current_path(gScratch);
  fs::create_directory(gScratch / "bin");
  for (const char* tool : {"adb", "hdc"}) {
    const fs::path p = gScratch / "bin" / tool;
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  ::setenv("PATH", (gScratch / "bin").c_str(), 1);
  ::unsetenv("ZEL_DAEMON");
  // Idle relayed connections hold a descriptor each here, two in the server
  // and one in the simulator; the children inherit the raised limit.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  Farm farm(args.farmsim, args.mib * kMiB);
  std::printf(
      "zel: %s\n%d repetitions, each on a fresh server: %zu MiB each way, %d round trips of 64 "
      "bytes (and of 1 and 16 KiB), %d connection set-ups, %d idle connections\n"
      "ratio = path / direct (rtt: lower is better; the others: higher is better); idle and cpu "
      "are the relay's own (the splice relay's: this process and its thread)\n",
      args.zel.c_str(), args.reps, args.mib, args.rounds, args.setups, args.idle);
  if (args.haproxy.empty()) std::printf("haproxy: not installed, its row is skipped\n");
  std::printf(kHead, "", "", "up MiB/s", "", "down", "", "rtt p50", "us", "p99", "us", "1 KiB",
              "p50 us", "16 KiB", "p50 us", "beside", "bulk", "setups/s", "", "idle KiB", "cpu s");
  std::printf(kHead, "rep", "path", "", "ratio", "", "ratio", "", "ratio", "", "ratio", "", "ratio",
              "", "ratio", "p50 us", "ratio", "", "ratio", "per conn", "per GiB");
  std::vector<Rep> reps;
  std::vector<std::string> names;
  for (int r = 0; r < args.reps; ++r) {
    reps.push_back(runRep(args, farm, names));
    for (std::size_t i = 0; i < names.size(); ++i)
      printRow(std::to_string(r + 1).c_str(), names[i], reps.back()[i], reps.back()[0]);
  }
  for (std::size_t i = 0; i < names.size(); ++i) printMedian(reps, i, names[i]);
  std::printf("median rows: medians of the figures and of each repetition's own ratios\n");
  if (!args.json.empty()) writeJson(args.json, args, names, reps);
  cleanUp();
  return 0;
}
