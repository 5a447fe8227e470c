// soak: many relays at once through a real zel server, every byte checked.
//
//   soak [--zel PATH] [--conns N] [--total BYTES] [--max-size BYTES] [--seed N]
//        [--threads N] [--farm-threads N] [--bound SECONDS] [--tokens N]
//        [--loops N]
//
// Starts the farm simulator in this process (echo mode), links --tokens
// devices with `zel connect --token=...` (which starts a zel server of its
// own on a free port, in a scratch folder, with a stand-in adb on PATH; with
// --loops event loops, ZEL_LOOPS), then keeps --conns local connections open
// at once, spread over the devices in turn, until --total bytes have been
// sent: each connection writes a stream of its own size (mixed: small, mid
// and large, drawn with --seed) and reads the echo back while it writes, so
// both directions of every relay carry data at the same time. Every byte
// that comes back is compared with the stream that went out.
//
// Prints the server's open descriptors (handles on Windows), TCP connections
// and resident memory before, at the peak during, and after the load, then
// the totals; a figure the system does not give (Wine counts no handles) is
// shown as "-" with the reason, and the run goes on without it. Exit status
// 0 only when every byte came back intact, no connection failed and the
// server holds no more descriptors or connections after the load than
// before it; 1 otherwise, 2 when the run could not be set up. BYTES take K,
// M, G. On Windows the stand-in adb is a copy of the program FAKE_TOOL_BIN
// names.
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/os.h"
#include "farm_sim.h"
#include "support/platform.h"
#include "support/process.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace zt = zel::testing;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The farm token of device i.
std::string tokenOf(int i) {
  return "soak-token-5e1f0a93c7d24b6" + std::to_string(i);
}
constexpr std::size_t kPeriod = 251;  // prime: a shifted or spliced stream never matches
constexpr std::size_t kChunk = 64 * 1024;

struct Args {
  std::string zel = ZEL_BUILT_BIN;
  int conns = 1000;
  std::uint64_t total = 10ull << 30;
  std::uint64_t maxSize = 32ull << 20;
  unsigned seed = 1;
  int threads = 1;
  int farmThreads = 2;
  int boundSeconds = 3600;
  int tokens = 1;
  int loops = 0;  // the server's default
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

// This process's environment with `set` applied ("" removes a name).
std::vector<std::string> makeEnv(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (const std::string& entry : zt::CurrentEnvironment()) {
    const std::string name = entry.substr(0, entry.find('=', 1));
    if (std::none_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; }))
      out.push_back(entry);
  }
  for (const auto& [name, value] : set) {
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

// What the server holds at one moment; -1 where the system does not tell.
struct Held {
  int handles = -1;
  int connections = -1;
  long rssKiB = -1;
};

// Why a measurement could not be taken, once per kind.
struct Unmeasured {
  std::string handles, connections, rss;  // under mu
  std::mutex mu;
};

Held sample(zt::Pid server, Unmeasured& why) {
  Held h;
  std::string handlesWhy, connectionsWhy, rssWhy;
  h.handles = zt::OpenHandles(server, &handlesWhy);
  h.connections = zt::TcpConnections(server, &connectionsWhy);
  h.rssKiB = zt::ResidentKiB(server, &rssWhy);
  std::lock_guard lock(why.mu);
  if (why.handles.empty()) why.handles = handlesWhy;
  if (why.connections.empty()) why.connections = connectionsWhy;
  if (why.rss.empty()) why.rss = rssWhy;
  return h;
}

// A count, or "-" where there is none.
std::string cell(long v) {
  return v < 0 ? "-" : std::to_string(v);
}

// The server: the process listening on its port, or (where the system names
// no owner of a listener, as Wine does) the one zel process in the folder.
zt::Pid findServer(int apiPort, const std::string& scratch, const std::string& zel) {
  std::vector<zt::Pid> pids = zt::ListenerPids(apiPort);
  if (pids.size() != 1 || pids[0] <= 0) pids = zt::ProcessesIn(scratch, zel);
  return pids.size() == 1 ? pids[0] : -1;
}

// Runs zel with the soak's environment in the scratch folder; its output,
// both streams.
std::string runZel(const Args& a, const std::string& scratch, int apiPort, int usbmuxPort,
                   const std::vector<std::string>& args) {
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env =
      makeEnv({{"ZEL_DAEMON", ""},
               {"ZEL_SERVER_PORT", std::to_string(apiPort)},
               {"ZEL_USBMUXD_PORT", std::to_string(usbmuxPort)},
               {"ZEL_LOOPS", a.loops ? std::to_string(a.loops) : ""},
               {"PATH", scratch + "/bin" + zt::kPathListSeparator + (path ? path : "")}});
  std::vector<std::string> argv{a.zel};
  argv.insert(argv.end(), args.begin(), args.end());
  const zt::Outcome o = zt::RunProcess(argv, env, scratch, 30s);
  return o.out + o.err;
}

// The server's ERROR lines (at most max of them), from the log
// folder it writes in its working folder: a failed run says why, for the
// folder is removed at the end.
void printServerTrouble(const std::string& scratch, std::size_t max) {
  std::error_code ec;
  std::size_t shown = 0;
  for (const auto& entry : fs::directory_iterator(scratch + "/zellogs", ec)) {
    std::ifstream in(entry.path());
    for (std::string line; shown < max && std::getline(in, line);) {
      if (line.find(" ERROR ") == std::string::npos) continue;
      if (shown++ == 0) std::printf("server log, ERROR lines:\n");
      std::printf("  %s\n", line.c_str());
    }
  }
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
  Load(const Args& a, std::vector<int> ports, Totals& t)
      : a_(a), ports_(std::move(ports)), t_(t), pattern_(makePattern()), rng_(a.seed) {}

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
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                      static_cast<unsigned short>(ports_[stream % ports_.size()])),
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
  const std::vector<int> ports_;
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
               " [--seed N] [--threads N] [--farm-threads N] [--bound SECONDS] [--tokens N]"
               " [--loops N]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zel::IgnoreBrokenPipe();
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
    } else if (arg == "--tokens") {
      a.tokens = std::atoi(v);
    } else if (arg == "--loops") {
      a.loops = std::atoi(v);
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }
  if (a.conns < 1) return usage("--conns must be at least 1");
  if (a.tokens < 1 || a.tokens > 64) return usage("--tokens must be from 1 to 64");
  if (a.loops != 0 && (a.loops < 2 || a.loops > 64)) return usage("--loops must be from 2 to 64");

  // Both ends of every connection live here (the local side and the farm):
  // two descriptors per connection, and some to spare.
  zel::RaiseOpenFileLimit();
  const long limit = zt::OpenFileLimit();
  if (limit >= 0 && limit < 2L * a.conns + 64) {
    std::fprintf(stderr, "soak: open-file limit %ld is too low for %d connections\n", limit,
                 a.conns);
    return 2;
  }

  const std::string scratch = zt::MakeTempDir("zel-soak-");
  if (scratch.empty()) return usage("cannot make a scratch folder");
  std::error_code binEc;
  fs::create_directories(scratch + "/bin", binEc);
  // zel asks adb to connect to each device it links.
  if (!zt::WriteFakeTool(scratch + "/bin", "adb", scratch + "/adb.calls", 0)) {
    zt::RemoveTree(scratch);
    return usage("cannot write the stand-in adb");
  }

  zel::farmsim::FarmSim farm(zel::farmsim::Options{0, 256 * 1024, a.farmThreads});
  zel::farmsim::TokenConfig echo;
  echo.mode = zel::farmsim::Mode::kEcho;
  bool tokensSet = true;
  for (int i = 0; i < a.tokens; ++i) tokensSet = tokensSet && farm.SetToken(tokenOf(i), echo).ok();
  if (!tokensSet || !farm.start().ok()) {
    zt::RemoveTree(scratch);
    return usage("the farm simulator did not start");
  }

  const int apiPort = zt::FreePort();
  const int usbmuxPort = zt::FreePort();
  int status = 2;
  // Each link answers with its device's port.
  std::vector<int> ports;
  std::string linked;
  const std::string mark = "assign port 127.0.0.1:";
  for (int i = 0; i < a.tokens; ++i) {
    linked =
        runZel(a, scratch, apiPort, usbmuxPort,
               {"connect", "--token=" + tokenOf(i), "127.0.0.1:" + std::to_string(farm.port())});
    const auto at = linked.find(mark);
    if (at == std::string::npos) break;
    ports.push_back(std::atoi(linked.c_str() + at + mark.size()));
  }
  const zt::Pid server = findServer(apiPort, scratch, a.zel);
  if (static_cast<int>(ports.size()) < a.tokens || server <= 0) {
    std::fprintf(stderr, "soak: zel connect failed:\n%s", linked.c_str());
  } else {
    // Settled: the link's probe and the first check are done.
    for (auto end = Clock::now() + 10s; farm.OpenConnections() > 0 && Clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
    }
    Unmeasured why;
    const Held before = sample(server, why);

    Totals t;
    Load load(a, ports, t);
    asio::io_context io(a.threads);
    load.start(io);
    Held peak = before;  // under peakMu
    std::mutex peakMu;
    std::atomic<bool> running{true};
    std::thread sampler([&] {
      while (running) {
        const Held now = sample(server, why);
        {
          std::lock_guard lock(peakMu);
          peak.handles = std::max(peak.handles, now.handles);
          peak.connections = std::max(peak.connections, now.connections);
          peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
        }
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
    // server to come back to its idle counts.
#ifdef __linux__
    // Each of the server's loops (--loops, or one per hardware thread, at
    // least two) keeps up to two empty pipes, four descriptors, for its next burst.
    const int loops =
        a.loops ? a.loops : static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    const int pooled = 4 * loops;
#else
    const int pooled = 0;
#endif
    auto above = [&before, pooled](const Held& h) {
      return h.handles > before.handles + pooled || h.connections > before.connections;
    };
    Held after = sample(server, why);
    for (auto end = Clock::now() + 15s; above(after) && Clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      after = sample(server, why);
    }

    const std::uint64_t unfinished = t.started - t.done - t.failed;
    std::printf("soak: %d simultaneous connections, %s per direction, streams up to %s, seed %u\n",
                a.conns, human(static_cast<double>(a.total)).c_str(),
                human(static_cast<double>(a.maxSize)).c_str(), a.seed);
    std::printf("%-28s %14s %14s %14s\n", "server", "before", "peak during", "after");
    std::printf("%-28s %14s %14s %14s\n", zt::kHandlesName, cell(before.handles).c_str(),
                cell(peak.handles).c_str(), cell(after.handles).c_str());
    std::printf("%-28s %14s %14s %14s\n", "TCP connections", cell(before.connections).c_str(),
                cell(peak.connections).c_str(), cell(after.connections).c_str());
    std::printf("%-28s %14s %14s %14s\n", "resident memory (KiB)", cell(before.rssKiB).c_str(),
                cell(peak.rssKiB).c_str(), cell(after.rssKiB).c_str());
    // A measurement the system does not give is left out, not the run.
    struct Row {
      const char* name;
      long value;
      const std::string& why;
    };
    for (const Row& r : {Row{zt::kHandlesName, after.handles, why.handles},
                         Row{"TCP connections", after.connections, why.connections},
                         Row{"resident memory", after.rssKiB, why.rss}}) {
      if (r.value < 0) std::printf("%s not measured: %s\n", r.name, r.why.c_str());
    }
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

    const bool leaked = above(after);
    if (after.handles > before.handles + pooled) {
      std::printf("LEAK: %d %s more than before the load\n", after.handles - before.handles,
                  zt::kHandlesName);
    }
    if (after.connections > before.connections) {
      std::printf("LEAK: %d TCP connections more than before the load\n",
                  after.connections - before.connections);
    }
    if (timedOut) std::printf("TIMEOUT: the load did not finish within %d s\n", a.boundSeconds);
    const bool intact = t.corrupted == 0 && t.lost == 0 && t.failed == 0 && unfinished == 0 &&
                        t.received == a.total && t.sent == a.total;
    status = intact && !leaked && !timedOut ? 0 : 1;
    std::printf("%s\n", status == 0 ? "PASS" : "FAIL");
  }

  runZel(a, scratch, apiPort, usbmuxPort, {"kill-server"});
  if (server > 0 && !zt::WaitProcessEnd(server, 5s)) {
    std::printf("the server did not end when asked: killed\n");
    zt::KillProcess(server);
    zt::WaitProcessEnd(server, 5s);
  }
  farm.stop();
  if (status != 0) printServerTrouble(scratch, 20);
  zt::RemoveTree(scratch);  // a left-over scratch folder is harmless
  return status;
}
