// soak: many relays at once through a real zel server, every byte checked.
//
//   soak [--zel PATH] [--conns N] [--total BYTES] [--max-size BYTES] [--seed N]
//        [--threads N] [--farm-threads N] [--bound SECONDS]
//
// Starts the farm simulator in this process (echo mode), links it with
// `zel connect --token=...` (which starts a zel server of its own on a free
// port, in a scratch folder, with a stand-in adb on PATH), then keeps
// --conns local connections open at once until --total bytes have been
// sent: each connection writes a stream of its own size (mixed: small, mid
// and large, drawn with --seed) and reads the echo back while it writes, so
// both directions of every relay carry data at the same time. Every byte
// that comes back is compared with the stream that went out.
//
// Prints the server's open descriptors (/proc/<pid>/fd) and resident memory
// (VmRSS) before, at the peak during, and after the load, then the totals.
// Exit status 0 only when every byte came back intact, no connection failed
// and the server holds no more descriptors after the load than before it;
// 1 otherwise, 2 when the run could not be set up. BYTES take K, M, G.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "farm_sim.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const std::string kToken = "soak-token-5e1f0a93c7d24b68";
constexpr std::size_t kPeriod = 251;  // prime: a shifted or spliced stream never matches
constexpr std::size_t kChunk = 64 * 1024;

struct Args {
  std::string zel = ZEL_BUILT_BIN;
  int conns = 1000;
  std::uint64_t total = 10ull << 30;
  std::uint64_t maxSize = 32ull << 20;
  unsigned seed = 1;
  int threads = 1;
  int farmThreads = 1;
  int boundSeconds = 3600;
};

bool parseBytes(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text) return false;
  std::uint64_t mult = 1;
  if (*end == 'K' || *end == 'k') mult = 1ull << 10;
  if (*end == 'M' || *end == 'm') mult = 1ull << 20;
  if (*end == 'G' || *end == 'g') mult = 1ull << 30;
  if (mult != 1) ++end;
  if (*end != '\0') return false;
  out = v * mult;
  return true;
}

// --- the server process ---

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int descriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

long rssKiB(pid_t pid) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// The process that listens on 127.0.0.1:port: the socket's inode from
// /proc/net/tcp, then the process holding it.
pid_t listenerPid(int port) {
  std::istringstream tcpTable(readFile("/proc/net/tcp"));
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::string line, inode;
  std::getline(tcpTable, line);  // header
  while (std::getline(tcpTable, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local == want && st == "0A") break;
    inode.clear();
  }
  if (inode.empty()) return -1;
  const std::string target = "socket:[" + inode + "]";
  std::error_code ec;
  for (fs::directory_iterator p("/proc", ec), end; !ec && p != end; p.increment(ec)) {
    const std::string name = p->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdEc;
    for (fs::directory_iterator fd(p->path() / "fd", fdEc), fdEnd; !fdEc && fd != fdEnd;
         fd.increment(fdEc)) {
      std::error_code linkEc;
      if (fs::read_symlink(fd->path(), linkEc).string() == target) return std::atoi(name.c_str());
    }
  }
  return -1;
}

int freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Runs zel with the soak's environment in the scratch folder; its output.
std::string runZel(const Args& a, const std::string& scratch, int apiPort, int usbmuxPort,
                   const std::string& args) {
  const std::string cmd = "cd '" + scratch +
                          "' && env -u ZEL_DAEMON ZEL_SERVER_PORT=" + std::to_string(apiPort) +
                          " ZEL_USBMUXD_PORT=" + std::to_string(usbmuxPort) + " PATH='" + scratch +
                          "/bin':\"$PATH\" '" + a.zel + "' " + args + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// --- the load ---

struct Totals {
  std::atomic<std::uint64_t> sent{0}, received{0};
  std::atomic<std::uint64_t> done{0}, failed{0}, corrupted{0}, lost{0};
  std::atomic<int> open{0}, peakOpen{0};
  std::atomic<std::uint64_t> started{0}, budget{0};
  std::string firstError;  // under errorMu
  std::mutex errorMu;
  void error(const std::string& what) {
    std::lock_guard lock(errorMu);
    if (firstError.empty()) firstError = what;
  }
};

// One period-aligned run of the pattern, long enough for any chunk from any
// phase: byte k of stream `s` is pattern[(s + k) % kPeriod].
std::vector<char> makePattern() {
  std::vector<char> p(kChunk + kPeriod);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i % kPeriod);
  return p;
}

// Mixed sizes: 40 % small (1 B to 4 KiB), 40 % mid (4 KiB to 1 MiB), 20 %
// large (1 MiB to maxSize), uniform inside each band.
std::uint64_t drawSize(std::mt19937_64& rng, std::uint64_t maxSize) {
  const unsigned band = rng() % 10;
  auto in = [&](std::uint64_t lo, std::uint64_t hi) {
    hi = std::max(lo, std::min(hi, maxSize));
    lo = std::min(lo, hi);
    return lo + rng() % (hi - lo + 1);
  };
  if (band < 4) return in(1, 4 << 10);
  if (band < 8) return in(4 << 10, 1 << 20);
  return in(1 << 20, maxSize);
}

class Load {
 public:
  Load(const Args& a, int port, Totals& t)
      : a_(a), port_(port), t_(t), pattern_(makePattern()), rng_(a.seed) {}

  // Spawns a.conns connection loops on io; each takes streams until the
  // byte budget is spent.
  void start(asio::io_context& io) {
    for (int i = 0; i < a_.conns; ++i) {
      asio::co_spawn(asio::make_strand(io), loop(), asio::detached);
    }
  }

 private:
  // The next stream's size, or 0 when the budget is spent.
  std::uint64_t claim(std::uint64_t& stream) {
    std::lock_guard lock(mu_);
    if (t_.budget >= a_.total) return 0;
    const std::uint64_t size = std::min(drawSize(rng_, a_.maxSize), a_.total - t_.budget);
    t_.budget += size;
    stream = t_.started++;
    return size;
  }

  asio::awaitable<void> loop() {
    std::uint64_t stream = 0;
    while (const std::uint64_t size = claim(stream)) co_await one(stream, size);
  }

  asio::awaitable<void> one(std::uint64_t stream, std::uint64_t size) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto [cec] = co_await s.async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port_)),
        kTuple);
    if (cec) {
      ++t_.failed;
      t_.lost += size;
      t_.error("connect: " + cec.message());
      co_return;
    }
    const int open = ++t_.open;
    for (int peak = t_.peakOpen.load();
         open > peak && !t_.peakOpen.compare_exchange_weak(peak, open);) {
    }
    const std::size_t phase = stream % kPeriod;
    auto writer = [&]() -> asio::awaitable<bool> {
      for (std::uint64_t at = 0; at < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - at));
        const char* from = pattern_.data() + (phase + at) % kPeriod;
        auto [ec, w] = co_await asio::async_write(s, asio::buffer(from, n), kTuple);
        t_.sent += w;
        if (ec) co_return false;
        at += n;
      }
      co_return true;
    };
    auto reader = [&]() -> asio::awaitable<std::uint64_t> {
      std::vector<char> buf(kChunk);
      std::uint64_t got = 0;
      while (got < size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - got));
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), want), kTuple);
        if (ec) break;
        if (std::memcmp(buf.data(), pattern_.data() + (phase + got) % kPeriod, n) != 0) {
          std::size_t i = 0;
          while (buf[i] == pattern_[(phase + got + i) % kPeriod]) ++i;
          t_.error("stream " + std::to_string(stream) + ": byte " + std::to_string(got + i) +
                   " differs");
          t_.corrupted += n - i;
          got += n;
          t_.received += n;
          co_return got;
        }
        got += n;
        t_.received += n;
      }
      co_return got;
    };
    // Each awaitable in a statement of its own (g++ 12 and temporaries
    // across co_await).
    auto w = writer();
    auto r = reader();
    auto both = std::move(w) && std::move(r);
    auto [wrote, got] = co_await std::move(both);
    boost::system::error_code ignored;  // the stream is over either way
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
    --t_.open;
    if (!wrote || got != size) {
      ++t_.failed;
      if (got < size) t_.lost += size - got;
      t_.error("stream " + std::to_string(stream) + ": " + std::to_string(got) + " of " +
               std::to_string(size) + " bytes came back");
    } else {
      ++t_.done;
    }
  }

  const Args& a_;
  const int port_;
  Totals& t_;
  const std::vector<char> pattern_;
  std::mutex mu_;
  std::mt19937_64 rng_;
};

std::string human(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char out[32];
  std::snprintf(out, sizeof out, "%.2f %s", bytes, units[u]);
  return out;
}

int usage(const char* why) {
  std::fprintf(stderr,
               "soak: %s\nusage: soak [--zel PATH] [--conns N] [--total BYTES] [--max-size BYTES]"
               " [--seed N] [--threads N] [--farm-threads N] [--bound SECONDS]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) return usage(("missing value for " + arg).c_str());
    ++i;
    if (arg == "--zel") {
      a.zel = v;
    } else if (arg == "--conns") {
      a.conns = std::atoi(v);
    } else if (arg == "--total") {
      if (!parseBytes(v, a.total)) return usage("bad --total");
    } else if (arg == "--max-size") {
      if (!parseBytes(v, a.maxSize) || a.maxSize == 0) return usage("bad --max-size");
    } else if (arg == "--seed") {
      a.seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else if (arg == "--threads") {
      a.threads = std::max(1, std::atoi(v));
    } else if (arg == "--farm-threads") {
      a.farmThreads = std::max(1, std::atoi(v));
    } else if (arg == "--bound") {
      a.boundSeconds = std::max(1, std::atoi(v));
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }
  if (a.conns < 1) return usage("--conns must be at least 1");

  // Both ends of every connection live here (the local side and the farm):
  // two descriptors per connection, and some to spare.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(2 * a.conns + 64)) {
    std::fprintf(stderr, "soak: open-file limit %llu is too low for %d connections\n",
                 static_cast<unsigned long long>(lim.rlim_cur), a.conns);
    return 2;
  }

  char tmpl[] = "/tmp/zel-soak-XXXXXX";
  if (!::mkdtemp(tmpl)) return usage("cannot make a scratch folder");
  const std::string scratch = tmpl;
  fs::create_directories(scratch + "/bin");
  {
    std::ofstream adb(scratch + "/bin/adb");
    adb << "#!/bin/sh\nexit 0\n";
  }
  fs::permissions(scratch + "/bin/adb", fs::perms::owner_all);

  zel::farmsim::FarmSim farm(zel::farmsim::Options{0, 256 * 1024, a.farmThreads});
  zel::farmsim::TokenConfig echo;
  echo.mode = zel::farmsim::Mode::kEcho;
  if (!farm.SetToken(kToken, echo).ok() || !farm.start().ok())
    return usage("the farm simulator did not start");

  const int apiPort = freePort();
  const int usbmuxPort = freePort();
  int status = 2;
  pid_t server = -1;
  const std::string linked =
      runZel(a, scratch, apiPort, usbmuxPort,
             "connect --token=" + kToken + " 127.0.0.1:" + std::to_string(farm.port()));
  const std::string mark = "assign port 127.0.0.1:";
  const auto at = linked.find(mark);
  server = listenerPid(apiPort);
  if (at == std::string::npos || server <= 0) {
    std::fprintf(stderr, "soak: zel connect failed:\n%s", linked.c_str());
  } else {
    const int port = std::atoi(linked.c_str() + at + mark.size());
    // Settled: the link's probe and the first check are done.
    for (auto end = Clock::now() + 10s; farm.OpenConnections() > 0 && Clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
    }
    const int fdBefore = descriptors(server);
    const long rssBefore = rssKiB(server);

    Totals t;
    Load load(a, port, t);
    asio::io_context io(a.threads);
    load.start(io);
    std::atomic<int> fdPeak{fdBefore};
    std::atomic<long> rssPeak{rssBefore};
    std::atomic<bool> running{true};
    std::thread sampler([&] {
      while (running) {
        fdPeak = std::max(fdPeak.load(), descriptors(server));
        rssPeak = std::max(rssPeak.load(), rssKiB(server));
        std::this_thread::sleep_for(200ms);
      }
    });
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int i = 1; i < a.threads; ++i)
      pool.emplace_back([&] { io.run_for(std::chrono::seconds(a.boundSeconds)); });
    io.run_for(std::chrono::seconds(a.boundSeconds));
    for (auto& th : pool) th.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const bool timedOut = !io.stopped();
    io.stop();
    running = false;
    sampler.join();

    // Relays end a moment after their local side: wait (bounded) for the
    // server to come back to its idle count.
    int fdAfter = descriptors(server);
    for (auto end = Clock::now() + 15s; fdAfter > fdBefore && Clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      fdAfter = descriptors(server);
    }
    const long rssAfter = rssKiB(server);

    const std::uint64_t unfinished = t.started - t.done - t.failed;
    std::printf("soak: %d simultaneous connections, %s per direction, streams up to %s, seed %u\n",
                a.conns, human(static_cast<double>(a.total)).c_str(),
                human(static_cast<double>(a.maxSize)).c_str(), a.seed);
    std::printf("%-28s %14s %14s %14s\n", "server", "before", "peak during", "after");
    std::printf("%-28s %14d %14d %14d\n", "open descriptors", fdBefore, fdPeak.load(), fdAfter);
    std::printf("%-28s %14ld %14ld %14ld\n", "resident memory (KiB)", rssBefore, rssPeak.load(),
                rssAfter);
    std::printf("%-28s %14s\n", "bytes sent (local->remote)",
                human(static_cast<double>(t.sent)).c_str());
    std::printf("%-28s %14s\n", "bytes echoed back, checked",
                human(static_cast<double>(t.received)).c_str());
    std::printf("%-28s %14s\n", "bytes relayed (both ways)",
                human(static_cast<double>(t.sent + t.received)).c_str());
    std::printf("%-28s %14llu\n", "connections", static_cast<unsigned long long>(t.started.load()));
    std::printf("%-28s %14d\n", "peak simultaneous", t.peakOpen.load());
    std::printf("%-28s %14llu\n", "connections failed",
                static_cast<unsigned long long>(t.failed.load()));
    std::printf("%-28s %14llu\n", "unfinished at the bound",
                static_cast<unsigned long long>(unfinished));
    std::printf("%-28s %14llu\n", "bytes corrupted",
                static_cast<unsigned long long>(t.corrupted.load()));
    std::printf("%-28s %14llu\n", "bytes lost", static_cast<unsigned long long>(t.lost.load()));
    std::printf("%-28s %14.1f\n", "seconds", secs);
    std::printf("%-28s %14.1f\n", "MiB/s relayed (both ways)",
                static_cast<double>(t.sent + t.received) / (1 << 20) / std::max(secs, 1e-9));
    if (!t.firstError.empty()) std::printf("first error: %s\n", t.firstError.c_str());

    const bool leaked = fdAfter > fdBefore;
    if (leaked) std::printf("LEAK: %d descriptors more than before the load\n", fdAfter - fdBefore);
    if (timedOut) std::printf("TIMEOUT: the load did not finish within %d s\n", a.boundSeconds);
    const bool intact = t.corrupted == 0 && t.lost == 0 && t.failed == 0 && unfinished == 0 &&
                        t.received == a.total && t.sent == a.total;
    status = intact && !leaked && !timedOut ? 0 : 1;
    std::printf("%s\n", status == 0 ? "PASS" : "FAIL");
  }

  runZel(a, scratch, apiPort, usbmuxPort, "kill-server");
  for (auto end = Clock::now() + 5s; server > 0 && ::kill(server, 0) == 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  if (server > 0 && ::kill(server, 0) == 0) ::kill(server, SIGKILL);
  farm.stop();
  std::error_code ignored;  // a left-over scratch folder is harmless
  fs::remove_all(scratch, ignored);
  return status;
}
