// bench_relay: what the relay costs next to talking to the farm directly.
//
//   bench_relay [--mib N] [--rounds N] [--setups N] [--idle N]
//
// Runs the farm simulator and the debug router in this process, on loopback.
// "direct" is a tool that dials the simulator and makes the token handshake
// itself; "router" is a tool that dials a linked device's local port, with
// the relay's buffer size in the row. Figures per row:
//   up      MiB/s the tool sends to a sink (until the simulator counted all)
//   down    MiB/s the tool reads from a source of N MiB
//   rtt     a 64-byte message echoed, median and 99th percentile
//   setup   connections per second: dial (+ handshake), one echoed byte, close
// Then, each in a child process of its own so that one's heap does not hide
// another's: the resident memory added by N idle connections that have each
// relayed one byte.
// Prints figures only; nothing is asserted. Every wait is bounded.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "farm_sim.h"
#include "proxy/debug_router.h"
#include "tracelog/log.h"

namespace {

namespace farmsim = zel::farmsim;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr auto kBound = 60s;  // any single wait of the benchmark

struct Args {
  std::size_t mib = 256;
  int rounds = 5000;
  int setups = 2000;
  int idle = 1000;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_relay: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// --- a tool's connection, blocking, every wait bounded ---

bool waitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) > 0;
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    die("connect failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    if (!waitFd(fd, POLLOUT)) die("send timed out");
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) die("send failed");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void recvAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    if (!waitFd(fd, POLLIN)) die("recv timed out");
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) die("connection ended early");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// The token handshake as the farm expects it, for the direct path.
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

// --- the paths ---

struct Path {
  std::string name;
  bool direct = true;
  zel::proxy::RouterOptions opts;
};

const char* const kSink = "bench-sink-0123456789";
const char* const kSource = "bench-source-0123456789";
const char* const kEcho = "bench-echo-0123456789";

// A simulator with the three tokens, and for a router path a router with
// the three devices linked; open(token) gives a tool's connection that is
// ready to carry the device's stream.
class Bench {
 public:
  Bench(const Path& path, std::size_t sourceBytes) : path_(path) {
    farmsim::Options so;
    sim_ = std::make_unique<farmsim::FarmSim>(so);
    farmsim::TokenConfig sink;
    sink.mode = farmsim::Mode::kSink;
    farmsim::TokenConfig source;
    source.mode = farmsim::Mode::kSource;
    source.sourceBytes = sourceBytes;
    farmsim::TokenConfig echo;
    if (sim_->SetToken(kSink, sink) || sim_->SetToken(kSource, source) ||
        sim_->SetToken(kEcho, echo) || sim_->start()) {
      die("farm simulator did not start");
    }
    if (path.direct) return;
    // Two threads run the device link, as in the server.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    router_ = zel::proxy::NewDebugRoute(ioc_, path.opts);
    const std::string addr = "127.0.0.1:" + std::to_string(sim_->port());
    for (const char* token : {kSink, kSource, kEcho}) {
      using Linked = zel::Result<zel::proxy::LinkedDevice>;
      auto link = [&, token]() -> boost::asio::awaitable<std::optional<Linked>> {
        co_return co_await router_->StartDebug(zel::Context(), addr, token);
      };
      auto row = *boost::asio::co_spawn(ioc_, std::move(link), boost::asio::use_future).get();
      if (!row.ok()) die("link failed: " + row.error().text());
      ports_.push_back(std::stoi(row->LocalSerial.substr(row->LocalSerial.rfind(':') + 1)));
    }
  }
  ~Bench() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    router_.reset();
    sim_->stop();
  }

  int open(const std::string& token) {
    if (path_.direct) {
      int fd = dial(sim_->port());
      handshake(fd, token);
      return fd;
    }
    const int idx = token == kSink ? 0 : token == kSource ? 1 : 2;
    return dial(ports_[static_cast<std::size_t>(idx)]);
  }
  farmsim::FarmSim& sim() { return *sim_; }

 private:
  Path path_;
  std::unique_ptr<farmsim::FarmSim> sim_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<zel::proxy::DebugRouter> router_;
  std::vector<int> ports_;
};

double upMiBs(Bench& b, std::size_t total) {
  const std::uint64_t before = b.sim().Stats(kSink).received;
  int fd = b.open(kSink);
  std::vector<char> chunk(256 * 1024, 'u');
  const auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    sendAll(fd, chunk.data(), std::min(chunk.size(), total - sent));
  }
  const auto until = Clock::now() + kBound;
  while (b.sim().Stats(kSink).received < before + total) {
    if (Clock::now() > until) die("sink did not receive everything");
    std::this_thread::sleep_for(100us);
  }
  const double s = seconds(Clock::now() - t0);
  ::close(fd);
  return static_cast<double>(total) / kMiB / s;
}

double downMiBs(Bench& b, std::size_t total) {
  int fd = b.open(kSource);
  std::vector<char> buf(256 * 1024);
  const auto t0 = Clock::now();
  for (std::size_t got = 0; got < total;) {
    if (!waitFd(fd, POLLIN)) die("source timed out");
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) die("source ended early");
    got += static_cast<std::size_t>(r);
  }
  const double s = seconds(Clock::now() - t0);
  ::close(fd);
  return static_cast<double>(total) / kMiB / s;
}

struct Rtt {
  double p50 = 0, p99 = 0;
};

Rtt roundTrip(Bench& b, int rounds) {
  int fd = b.open(kEcho);
  char msg[64];
  std::memset(msg, 'r', sizeof msg);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    sendAll(fd, msg, sizeof msg);
    recvAll(fd, msg, sizeof msg);
    us.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

double setupsPerSecond(Bench& b, int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = b.open(kEcho);
    char c = 's';
    sendAll(fd, &c, 1);
    recvAll(fd, &c, 1);
    ::close(fd);
  }
  return n / seconds(Clock::now() - t0);
}

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// In a child process: the resident memory that n idle connections add.
void idleChild(const Path& path, int n) {
  Bench b(path, 0);
  {  // one connection first, so that the one-off costs are not counted
    int fd = b.open(kEcho);
    char c = 'w';
    sendAll(fd, &c, 1);
    recvAll(fd, &c, 1);
    ::close(fd);
  }
  std::this_thread::sleep_for(200ms);
  const long before = residentKiB();
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = b.open(kEcho);
    char c = 'i';
    sendAll(fd, &c, 1);
    recvAll(fd, &c, 1);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  const long after = residentKiB();
  std::printf("%-22s %8d %12ld %14.1f\n", path.name.c_str(), n, after - before,
              static_cast<double>(after - before) / n);
  std::fflush(stdout);
  for (int fd : fds) ::close(fd);
}

Path routerPath(std::size_t buffer) {
  Path p;
  p.direct = false;
  p.opts.relayBufferSize = buffer;
  p.name = "router " + std::to_string(buffer / 1024) + "K";
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (v <= 0) die("bad value for " + k);
    if (k == "--mib") {
      args.mib = static_cast<std::size_t>(v);
    } else if (k == "--rounds") {
      args.rounds = static_cast<int>(v);
    } else if (k == "--setups") {
      args.setups = static_cast<int>(v);
    } else if (k == "--idle") {
      args.idle = static_cast<int>(v);
    } else {
      die("usage: bench_relay [--mib N] [--rounds N] [--setups N] [--idle N]");
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The relay logs as the server does, into ./zellogs of a scratch folder.
  namespace fs = std::filesystem;
  std::string scratch = (fs::temp_directory_path() / "bench_relay.XXXXXX").string();
  if (!::mkdtemp(scratch.data())) die("no scratch folder");
  fs::current_path(scratch);
  // Every idle relayed connection holds four descriptors in this process.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  Path direct;
  direct.name = "direct";
  const std::vector<Path> paths = {direct, routerPath(16 * 1024), routerPath(64 * 1024),
                                   routerPath(256 * 1024)};

  // Idle connections first, in children forked before this process has a
  // single thread of its own.
  std::printf("idle connections (resident memory of the process: tool ends, relay, simulator)\n");
  std::printf("%-22s %8s %12s %14s\n", "path", "conns", "added KiB", "KiB per conn");
  std::fflush(stdout);
  for (const auto& p : paths) {
    pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
      zel::tracelog::initLog();
      idleChild(p, args.idle);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      die("idle measurement failed for " + p.name);
  }

  zel::tracelog::initLog();
  std::printf("\nthroughput %zu MiB each way, %d round trips of 64 bytes, %d connection set-ups\n",
              args.mib, args.rounds, args.setups);
  std::printf("%-22s %10s %10s %10s %10s %10s\n", "path", "up MiB/s", "down MiB/s", "rtt p50 us",
              "rtt p99 us", "setups/s");
  for (const auto& p : paths) {
    Bench b(p, args.mib * kMiB);
    const double up = upMiBs(b, args.mib * kMiB);
    const double down = downMiBs(b, args.mib * kMiB);
    const Rtt rtt = roundTrip(b, args.rounds);
    const double setups = setupsPerSecond(b, args.setups);
    std::printf("%-22s %10.0f %10.0f %10.1f %10.1f %10.0f\n", p.name.c_str(), up, down, rtt.p50,
                rtt.p99, setups);
    std::fflush(stdout);
  }
  std::error_code ignored;  // a left-over scratch folder is harmless
  fs::current_path(fs::temp_directory_path(), ignored);
  fs::remove_all(scratch, ignored);
  return 0;
}
